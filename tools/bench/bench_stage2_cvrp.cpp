// Stage 2 route engine benchmark on CVRP instances (tools/bench/data/cvrplib,
// format, best-known values and attribution in its README): one store per
// customer with frequency 1, its demand as pallets, the file's capacity,
// every customer in one batch; Euclidean distances rounded to the nearest
// integer. The routing core is called directly, on one core; the time limit
// counts the search thread's CPU time (30 s of one core however busy the
// machine is; --wall for wall-clock time).
//
// Every instance runs twice: with no fixed cost (the benchmark's own
// objective) and with the product's default fixed vehicle cost
// (10 000 000 per tour: fewest tours first, then distance).
//
// Prints per instance and fixed cost: customers, best-known distance, our
// distance and gap after the full time limit, the gaps at the checkpoints
// (5 s and 10 s by default), the tours (against the instance's minimum
// number of vehicles, the k of its name), and the seconds used (less than
// the limit when the search stagnated).
//
// The search ends early when it has converged (the product's rule; "conv"
// in the last column); --full searches the whole time limit.
//
// Usage: bench_stage2_cvrp [--seconds S] [--iterations N] [--dir DIR] [--seed N] [--wall]
//                          [--fixed-cost F] [--full] [INSTANCE...]
// (--iterations caps the generations: a comparison independent of the load;
// --fixed-cost runs only that fixed cost.)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engines/stage2/routing.h"

#ifndef VELOTRASAN_SOURCE_DIR
#define VELOTRASAN_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using namespace velotrasan::stage2_engine;

// The scenario's default fixed_vehicle_cost.
constexpr double kProductFixedCost = 10000000.0;

// The minimum number of vehicles of an X instance: the k of its name.
int name_vehicles(const std::string& name) {
  const auto k = name.rfind("-k");
  return k == std::string::npos ? 0 : std::atoi(name.c_str() + k + 2);
}

struct Instance {
  std::string name;
  RoutingProblem problem;
};

Instance read_vrplib(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string line;
  std::size_t dimension = 0;
  std::int64_t capacity = 0;
  std::vector<double> x, y;
  std::vector<std::int64_t> demand;
  std::string section;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key.empty()) continue;
    if (key.back() == ':') key.pop_back();
    if (key == "DIMENSION" || key == "CAPACITY") {
      std::string value;
      words >> value;
      if (value == ":") words >> value;
      if (key == "CAPACITY") {
        capacity = std::stoll(value);
      } else {
        dimension = std::stoul(value);
        x.assign(dimension, 0);
        y.assign(dimension, 0);
        demand.assign(dimension, 0);
      }
      continue;
    }
    if (key == "NODE_COORD_SECTION" || key == "DEMAND_SECTION" || key == "DEPOT_SECTION" || key == "EOF") {
      section = key;
      continue;
    }
    if (section == "NODE_COORD_SECTION") {
      const std::size_t id = std::stoul(key) - 1;
      words >> x.at(id) >> y.at(id);
    } else if (section == "DEMAND_SECTION") {
      const std::size_t id = std::stoul(key) - 1;
      words >> demand.at(id);
    }
  }
  Instance instance;
  instance.name = path.stem().string();
  RoutingProblem& p = instance.problem;
  p.visits = dimension - 1;
  p.capacity = capacity;
  p.fixed_cost = 0.0;
  p.distances.assign(dimension * dimension, 0.0);
  for (std::size_t i = 0; i < dimension; ++i) {
    for (std::size_t j = 0; j < dimension; ++j) {
      p.distances[i * dimension + j] = std::nearbyint(std::hypot(x[i] - x[j], y[i] - y[j]));
    }
  }
  p.demand = demand;
  p.demand[0] = 0;
  p.group.resize(dimension);
  for (std::size_t i = 0; i < dimension; ++i) p.group[i] = i == 0 ? -1 : static_cast<std::int64_t>(i);
  return instance;
}

std::map<std::string, double> read_bks(const fs::path& path) {
  std::map<std::string, double> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    std::string cell;
    while (std::getline(row, cell, ',')) cells.push_back(cell);
    if (cells.size() >= 4) out[cells[0]] = std::stod(cells[3]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30.0;
  long long iterations = -1;
  bool wall = false;
  bool full = false;
  std::uint64_t seed = 1;
  fs::path dir = fs::path(VELOTRASAN_SOURCE_DIR) / "tools/bench/data/cvrplib";
  std::vector<std::string> only;
  std::vector<double> fixed_costs = {0.0, kProductFixedCost};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: bench_stage2_cvrp [--seconds S] [--iterations N] [--seed N] [--wall] [--dir DIR]\n"
          "                         [--fixed-cost F] [INSTANCE...]\n"
          "  --seconds S     time limit per instance (default 30, CPU time of the search thread)\n"
          "  --iterations N  cap on the generations (a comparison independent of the load)\n"
          "  --seed N        search seed (default 1)\n"
          "  --wall          count wall-clock time instead of CPU time\n"
          "  --dir DIR       instance folder with bks.csv (default tools/bench/data/cvrplib)\n"
          "  --fixed-cost F  only this fixed cost per tour (default: 0, then the product's 10000000)\n"
          "  --full          no early stop at convergence: the whole time limit\n"
          "  INSTANCE...     names (e.g. X-n401-k29) to run only those\n");
      return 0;
    }
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--wall") wall = true;
    else if (arg == "--iterations" && i + 1 < argc) iterations = std::atoll(argv[++i]);
    else if (arg == "--fixed-cost" && i + 1 < argc) fixed_costs = {std::atof(argv[++i])};
    else if (arg == "--full") full = true;
    else only.push_back(arg);
  }
  const auto bks = read_bks(dir / "bks.csv");
  std::vector<double> checkpoints;
  for (double c : {5.0, 10.0}) {
    if (c < seconds) checkpoints.push_back(c);
  }
  std::printf("Stage 2 routing core on CVRP instances: %.0f s (%s) per instance, one core, seed %llu%s%s\n", seconds,
              wall ? "wall-clock" : "CPU time", static_cast<unsigned long long>(seed),
              iterations >= 0 ? (", at most " + std::to_string(iterations) + " generations").c_str() : "",
              full ? ", no early stop" : ", early stop at convergence");
  for (const double fixed_cost : fixed_costs) {
    std::printf("\nfixed cost per tour %.0f (gaps on distance)\n", fixed_cost);
    std::printf("%-12s %5s %9s %9s %7s", "instance", "n", "best", "ours", "gap%");
    for (double c : checkpoints) std::printf(" gap@%-3.0fs", c);
    std::printf(" %5s %4s %7s %7s %8s %4s\n", "tours", "k", wall ? "seconds" : "cpu s", "wall s", "iters", "rest");
    double gap_sum = 0.0, gap_max = 0.0;
    int count = 0, above_k = 0;
    for (const auto& [name, best] : bks) {
      if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
      const fs::path file = dir / (name + ".vrp");
      if (!fs::exists(file)) continue;
      Instance instance = read_vrplib(file);
      instance.problem.fixed_cost = fixed_cost;
      RoutingOptions options;
      options.time_limit_seconds = seconds;
      options.seed = seed;
      options.checkpoints = checkpoints;
      options.max_iterations = iterations;
      options.cpu_time = !wall;
      if (full) options.convergence_gain = 0.0;
      const auto started = std::chrono::steady_clock::now();
      const RoutingResult result = solve_routing(instance.problem, options);
      const double wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double gap = 100.0 * (result.distance - best) / best;
      const int k = name_vehicles(name);
      const double tour_cost = fixed_cost * static_cast<double>(result.tours.size());
      gap_sum += gap;
      gap_max = std::max(gap_max, gap);
      ++count;
      if (static_cast<int>(result.tours.size()) > k) ++above_k;
      std::printf("%-12s %5zu %9.0f %9.0f %7.2f", name.c_str(), instance.problem.visits, best, result.distance, gap);
      for (std::size_t c = 0; c < checkpoints.size(); ++c) {
        // A checkpoint's cost, less the tours' fixed cost at the end (a
        // checkpoint with more tours than the end shows a larger gap).
        const double v = result.checkpoint_costs[c] < 0 ? result.cost : result.checkpoint_costs[c];
        std::printf(" %8.2f", 100.0 * (v - tour_cost - best) / best);
      }
      std::printf(" %5zu %4d %7.1f %7.1f %8lld %4d%s\n", result.tours.size(), k, result.seconds, wall_seconds,
                  static_cast<long long>(result.iterations), result.restarts, result.converged ? " conv" : "");
      std::fflush(stdout);
    }
    if (count) {
      std::printf("average gap %.2f %%, largest %.2f %% over %d instances; %d with more tours than k\n",
                  gap_sum / count, gap_max, count, above_k);
    }
  }
  return 0;
}
