// Stage 1 selection engine benchmark: objective, optimum, gap and time.
//
//   1. OR-Library p-median instances (tools/bench/data/pmed, format, optima
//      and attribution in its README): every vertex a store of weight 1 and a
//      candidate, distances = shortest paths.
//   2. Generated instances (districts and stores spread over a 1 200 x 600 km
//      area, stores clustered around towns, road distances = straight line x
//      1.3 plus noise, integer pallets and deliveries, fixed centres) against
//      the exact optimum of the p-median MIP solved by CBC.
//   3. 1 000 districts x 5 000 stores, k = 16: engine time.
//
// Usage: bench_stage1_engine [--budget SECONDS] [--pmed-dir DIR] [--reps N]
//                            [--skip-pmed] [--skip-generated] [--skip-large]
// The budget (default 1 s) is the engine's improvement budget for the
// first two sections; the large instance runs with the engine's default.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "engines/stage1/selection.h"

#ifndef VELOTRASAN_SOURCE_DIR
// Without a build-time source folder, the pmed data path is taken relative to the working
// directory.
#define VELOTRASAN_SOURCE_DIR "."
#endif

#ifdef VELOTRASAN_BENCH_WITH_CBC
#include "Cbc_C_Interface.h"
#endif

namespace {

using namespace velotrasan::stage1_engine;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The distances are row-major districts x stores, and the pair (j, s) lives at index j * stores +
// s.
struct Instance {
  std::size_t districts = 0, stores = 0;
  std::vector<double> distances; // districts x stores
  std::vector<double> pallets, frequencies;
  std::vector<std::size_t> fixed;

  // The view points into distances, so it is valid only while this Instance lives and the vector
  // is not resized.
  DistanceMatrixView view() const { return {distances.data(), districts, stores}; }
};

// `clustered`: most stores around towns; otherwise spread evenly.
Instance generate(std::size_t districts, std::size_t stores, std::size_t fixed_count,
                  std::uint64_t seed, bool clustered = true) {
  // The same seed always yields the same instance, which makes the table rows comparable between
  // runs.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> ux(0.0, 1200.0), uy(0.0, 600.0), unit(0.0, 1.0);
  std::normal_distribution<double> around(0.0, 25.0);
  Instance in;
  in.districts = districts;
  in.stores = stores;
  std::vector<double> dx(districts), dy(districts), sx(stores), sy(stores);
  for (std::size_t j = 0; j < districts; ++j) {
    dx[j] = ux(rng);
    dy[j] = uy(rng);
  }
  // A fifth of the districts are towns; most stores lie around one of them.
  const std::size_t towns = std::max<std::size_t>(1, districts / 5);
  // Each town draws a lognormal size. The running sums in cumulative make a uniform pick in [0,
  // acc) land on town t with probability proportional to its size.
  std::lognormal_distribution<double> town_size(0.0, 1.0);
  std::vector<double> cumulative(towns);
  double acc = 0.0;
  for (std::size_t t = 0; t < towns; ++t) cumulative[t] = acc += town_size(rng);
  for (std::size_t s = 0; s < stores; ++s) {
    if (clustered && unit(rng) < 0.8) {
      const double pick = unit(rng) * acc;
      const std::size_t t = std::lower_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin();
      // Town t is district t * (districts / towns); with 60 districts there are 12 towns, a step
      // of 5, so town 3 is district 15. The min guards the case where lower_bound returns the end.
      const std::size_t j = std::min(t, towns - 1) * (districts / towns);
      // Scatter around a town can leave the area, so the coordinates are clamped back into 1 200 x
      // 600.
      sx[s] = std::clamp(dx[j] + around(rng), 0.0, 1200.0);
      sy[s] = std::clamp(dy[j] + around(rng), 0.0, 600.0);
    } else {
      sx[s] = ux(rng);
      sy[s] = uy(rng);
    }
  }
  in.distances.resize(districts * stores);
  for (std::size_t j = 0; j < districts; ++j) {
    for (std::size_t s = 0; s < stores; ++s) {
      const double straight = std::hypot(dx[j] - sx[s], dy[j] - sy[s]);
      // A straight line of 100 km becomes 130 to 132, rounded to two decimals.
      in.distances[j * stores + s] = std::round((straight * 1.3 + 2.0 * unit(rng)) * 100.0) / 100.0;
    }
  }
  std::lognormal_distribution<double> volume(3.0, 0.8);
  std::uniform_int_distribution<int> visits(4, 30);
  in.pallets.resize(stores);
  in.frequencies.resize(stores);
  for (std::size_t s = 0; s < stores; ++s) {
    // The pallet count is a lognormal volume times 12, rounded to an integer.
    in.pallets[s] = std::round(volume(rng) * 12.0);
    // Frequencies are 4 to 30 visits times 12, which gives 48 to 360.
    in.frequencies[s] = visits(rng) * 12.0;
  }
  std::vector<std::size_t> order(districts);
  for (std::size_t j = 0; j < districts; ++j) order[j] = j;
  // The fixed centres are the first fixed_count of a shuffled order, so they are distinct;
  // fixed_count must not exceed districts.
  std::shuffle(order.begin(), order.end(), rng);
  in.fixed.assign(order.begin(), order.begin() + fixed_count);
  return in;
}

// Wall-clock seconds in *seconds, process CPU seconds in *cpu (the machine
// may be shared: CPU time is the steadier figure).
SelectionResult run_engine(const Instance& in, const std::vector<double>& w, std::size_t k, int passes,
                           double budget, double* seconds, double* cpu = nullptr) {
  SelectionRequest request;
  request.distances = in.view();
  request.weights = w;
  request.fixed_centres = in.fixed;
  request.k_total = k;
  request.swap_max_passes = passes;
  request.time_budget_seconds = budget;
  const auto start = Clock::now();
  // std::clock measures CPU time for the whole process, taken alongside the wall-clock start.
  const std::clock_t cpu_start = std::clock();
  SelectionResult r = select_centres(request);
  *seconds = seconds_since(start);
  if (cpu) *cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  return r;
}

// ---------------------------------------------------------------------------
// OR-Library p-median instances.

struct Pmed {
  std::string name;
  std::size_t n = 0, p = 0;
  double optimum = 0.0;
  Instance instance;
};

// Optima from the README table rows "| name | n | p | optimum |".
std::map<std::string, double> pmed_optima(const std::filesystem::path& dir) {
  std::map<std::string, double> out;
  std::ifstream readme(dir / "README.md");
  std::string line;
  while (std::getline(readme, line)) {
    std::istringstream cells(line);
    std::string bar, name, n, p, opt;
    // Cells are split on whitespace and bar absorbs each "|". The header row is skipped by its
    // name, and a dash separator row has too few tokens to parse. A missing README leaves the map
    // empty.
    if (!(cells >> bar >> name >> bar >> n >> bar >> p >> bar >> opt) || name == "instance") continue;
    char* end = nullptr;
    const double value = std::strtod(opt.c_str(), &end);
    // Only an optimum that parses to the end of its cell is kept, so a row with text in that
    // column is dropped.
    if (end && *end == '\0') out[name] = value;
  }
  return out;
}

// Graph "n m p" then m edges "i j cost" (the last listing of a pair counts);
// distances are shortest paths (Floyd-Warshall).
std::optional<Pmed> read_pmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  Pmed out;
  std::size_t m = 0;
  // A missing header or a graph with no vertices rejects the whole file.
  if (!(in >> out.n >> m >> out.p) || out.n == 0) return std::nullopt;
  const std::size_t n = out.n;
  // Unconnected pairs start at infinity and each vertex is at distance zero from itself.
  std::vector<double> d(n * n, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) d[i * n + i] = 0.0;
  for (std::size_t e = 0; e < m; ++e) {
    std::size_t i = 0, j = 0;
    double c = 0.0;
    // Vertex numbers in the file are 1-based; an unreadable edge or an out-of-range number rejects
    // the whole file.
    if (!(in >> i >> j >> c) || i < 1 || j < 1 || i > n || j > n) return std::nullopt;
    if (i == j) continue;
    // Both directions are set, which keeps the matrix symmetric.
    d[(i - 1) * n + (j - 1)] = d[(j - 1) * n + (i - 1)] = c;
  }
  // The Floyd-Warshall pass is O(n^3), with k as the outer loop; row k is read through dk while
  // the other rows update.
  for (std::size_t k = 0; k < n; ++k) {
    const double* dk = &d[k * n];
    for (std::size_t i = 0; i < n; ++i) {
      const double dik = d[i * n + k];
      double* di = &d[i * n];
      for (std::size_t j = 0; j < n; ++j) di[j] = std::min(di[j], dik + dk[j]);
    }
  }
  out.name = file.stem().string();
  // Every vertex is both a district and a store, and there are no fixed centres.
  out.instance.districts = out.instance.stores = n;
  out.instance.distances = std::move(d);
  return out;
}

void pmed_instances(const std::filesystem::path& dir, double budget) {
  std::printf("OR-Library p-median instances (%s), improvement budget %.2f s\n", dir.string().c_str(), budget);
  const auto optima = pmed_optima(dir);
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code makes a missing folder yield no files, so only the table header prints.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // Files are sorted by the number after the four-letter stem prefix, so pmed2 comes before
    // pmed10.
    const auto number = [](const std::filesystem::path& f) { return std::atoi(f.stem().string().c_str() + 4); };
    return number(a) < number(b);
  });
  std::printf("%-8s %5s %4s %10s %10s %8s %8s %8s %10s %6s %6s\n", "instance", "n", "p", "optimum", "ours",
              "gap %", "seconds", "CPU s", "bound", "proven", "iter");
  double total_gap = 0.0, worst_gap = 0.0, worst_seconds = 0.0;
  int counted = 0;
  for (const auto& file : files) {
    std::optional<Pmed> pm = read_pmed(file);
    if (!pm) {
      std::printf("%-8s unreadable\n", file.stem().string().c_str());
      continue;
    }
    // Each vertex has weight 1, so the objective is the plain sum of shortest distances.
    const std::vector<double> w(pm->n, 1.0);
    double seconds = 0.0, cpu = 0.0;
    const SelectionResult r = run_engine(pm->instance, w, pm->p, 5, budget, &seconds, &cpu);
    const auto opt = optima.find(pm->name);
    // An instance with no README optimum prints "?" and is left out of the summary line.
    if (opt == optima.end()) {
      std::printf("%-8s %5zu %4zu %10s %10.0f %8s %8.3f %8.3f %10.1f %6s %6zu\n", pm->name.c_str(), pm->n, pm->p,
                  "?", r.objective, "?", seconds, cpu, r.lower_bound, r.proven_optimal ? "yes" : "no", r.iterations);
      continue;
    }
    // For example, an objective of 5826 against an optimum of 5819 gives a gap of about 0.1203 %.
    const double gap = (r.objective - opt->second) / opt->second * 100.0;
    total_gap += gap;
    worst_gap = std::max(worst_gap, gap);
    // The worst time is tracked on CPU seconds, not wall-clock seconds.
    worst_seconds = std::max(worst_seconds, cpu);
    ++counted;
    std::printf("%-8s %5zu %4zu %10.0f %10.0f %8.4f %8.3f %8.3f %10.1f %6s %6zu\n", pm->name.c_str(), pm->n,
                pm->p, opt->second, r.objective, gap, seconds, cpu, r.lower_bound, r.proven_optimal ? "yes" : "no",
                r.iterations);
  }
  if (counted > 0)
    std::printf("p-median: mean gap %.4f %%, max gap %.4f %%, max CPU time %.3f s over %d instances\n\n",
                total_gap / counted, worst_gap, worst_seconds, counted);
}

#ifdef VELOTRASAN_BENCH_WITH_CBC
struct Exact {
  bool optimal = false;
  double objective = 0.0;
  double bound = 0.0;
  double seconds = 0.0;
};

// p-median MIP: min sum w_s d_js x_js; sum_j x_js = 1; x_js <= y_j;
// sum_j y_j = k; y_j = 1 for fixed centres; y binary, x in [0, 1].
Exact solve_exact(const Instance& in, const std::vector<double>& w, std::size_t k, double time_limit) {
  // Columns are y_j at 0 to D - 1, then x_js at D + j * S + s. Rows are assignment row s, link row
  // S + j * S + s, and the cardinality row last. For D = 60 and S = 300 that is 18 060 columns and
  // 18 301 rows.
  const int D = static_cast<int>(in.districts), S = static_cast<int>(in.stores);
  const int cols = D + D * S;
  const int rows = S + D * S + 1; // assignment rows, link rows, cardinality row
  std::vector<CoinBigIndex> start;
  std::vector<int> index;
  std::vector<double> value, collb(cols, 0.0), colub(cols, 1.0), obj(cols, 0.0);
  std::vector<double> rowlb(rows), rowub(rows);
  const auto link_row = [&](int j, int s) { return S + j * S + s; };
  const int card_row = S + D * S;
  // The matrix is loaded column by column. y_j has -1 in each of its S link rows and 1 in the
  // cardinality row, so each link row reads x_js - y_j <= 0.
  for (int j = 0; j < D; ++j) { // y_j
    start.push_back(static_cast<CoinBigIndex>(index.size()));
    for (int s = 0; s < S; ++s) {
      index.push_back(link_row(j, s));
      value.push_back(-1.0);
    }
    index.push_back(card_row);
    value.push_back(1.0);
  }
  // A fixed centre's y has its lower bound raised to 1, which forces it open.
  for (std::size_t f : in.fixed) collb[f] = 1.0;
  for (int j = 0; j < D; ++j) { // x_js
    for (int s = 0; s < S; ++s) {
      const int col = D + j * S + s;
      start.push_back(static_cast<CoinBigIndex>(index.size()));
      // x_js has 1 in assignment row s and 1 in its link row.
      index.push_back(s);
      value.push_back(1.0);
      index.push_back(link_row(j, s));
      value.push_back(1.0);
      obj[col] = w[s] * in.distances[static_cast<std::size_t>(j) * S + s];
    }
  }
  // The final start entry closes the last column, so start has cols + 1 entries.
  start.push_back(static_cast<CoinBigIndex>(index.size()));
  for (int s = 0; s < S; ++s) rowlb[s] = rowub[s] = 1.0;
  // The link rows have no real lower bound (-1e30) and an upper bound of 0.
  for (int r = S; r < card_row; ++r) {
    rowlb[r] = -1e30;
    rowub[r] = 0.0;
  }
  rowlb[card_row] = rowub[card_row] = static_cast<double>(k);

  Cbc_Model* model = Cbc_newModel();
  Cbc_loadProblem(model, cols, rows, start.data(), index.data(), value.data(), collb.data(), colub.data(),
                  obj.data(), rowlb.data(), rowub.data());
  // Only the y columns are integer. With y fixed, sending each store wholly to its nearest open
  // district is optimal, so x can stay continuous.
  for (int j = 0; j < D; ++j) Cbc_setInteger(model, j);
  Cbc_setLogLevel(model, 0);
  Cbc_setParameter(model, "threads", "1");
  // The time limit counts elapsed time, on one thread.
  Cbc_setParameter(model, "timeMode", "elapsed");
  Cbc_setMaximumSeconds(model, time_limit);
  const auto t0 = Clock::now();
  Cbc_solve(model);
  Exact out;
  out.seconds = seconds_since(t0);
  out.optimal = Cbc_isProvenOptimal(model) != 0;
  out.objective = Cbc_getObjValue(model);
  // When CBC stops at its limit unproven, objective is its best solution found and bound is its
  // lower bound.
  out.bound = Cbc_getBestPossibleObjValue(model);
  Cbc_deleteModel(model);
  return out;
}
#endif

struct Generated {
  // Rows of the table with five values keep clustered = true.
  std::size_t districts, stores, fixed, k;
  std::uint64_t seed;
  bool clustered = true;
};

void generated_instances(double budget) {
  std::printf("Generated instances against the exact optimum (CBC), improvement budget %.2f s\n", budget);
  const Generated table[] = {
      {60, 300, 2, 8, 100},   {60, 300, 2, 8, 101},   {60, 300, 2, 8, 102},  {100, 300, 2, 20, 103},
      {150, 300, 6, 30, 104}, {150, 300, 6, 30, 105}, {150, 300, 0, 30, 106},
      {150, 300, 6, 30, 107, false}, {150, 300, 6, 30, 108, false}, {200, 400, 6, 40, 109, false},
  };
#ifdef VELOTRASAN_BENCH_WITH_CBC
  std::printf("(u: stores spread evenly; local opt: where the interchange alone stops)\n");
  std::printf("%-14s %5s %3s %14s %14s %9s %8s %8s %8s %6s %6s %9s\n", "instance", "fixed", "k", "optimum", "ours",
              "gap %", "seconds", "CPU s", "CBC s", "proven", "iter", "local %");
#else
  std::printf("(CBC not available: engine figures only)\n");
  std::printf("%-14s %5s %3s %14s %14s %8s %8s %6s %6s\n", "instance", "fixed", "k", "first local opt", "ours",
              "seconds", "CPU s", "proven", "iter");
#endif
  int matched = 0, proven = 0;
  double worst_gap = 0.0;
  for (const Generated& g : table) {
    const Instance in = generate(g.districts, g.stores, g.fixed, g.seed, g.clustered);
    // The weights come from pallets and frequencies through store_weights with 0.5, and the engine
    // and the MIP use the same weights, so both minimise the same objective.
    const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
    double engine_s = 0.0, cpu = 0.0;
    const SelectionResult r = run_engine(in, w, g.k, 5, budget, &engine_s, &cpu);
    char name[32];
    // The name looks like "60x300#100", with a "u" appended for evenly spread stores, as in
    // "150x300#107u".
    std::snprintf(name, sizeof name, "%zux%zu#%llu%s", g.districts, g.stores, static_cast<unsigned long long>(g.seed),
                  g.clustered ? "" : "u");
#ifdef VELOTRASAN_BENCH_WITH_CBC
    // CBC gets up to 600 s per instance.
    const Exact ex = solve_exact(in, w, g.k, 600.0);
    const double gap = (r.objective - ex.objective) / ex.objective * 100.0;
    // Only instances that CBC proved optimal count toward matched, proven and the worst gap; a gap
    // of at most 1e-7 % counts as matched.
    if (ex.optimal) {
      ++proven;
      if (gap <= 1e-7) ++matched;
      worst_gap = std::max(worst_gap, gap);
    }
    // This gap compares where the interchange alone stopped with the optimum.
    const double local_gap = (r.local_search_objective - ex.objective) / ex.objective * 100.0;
    std::printf("%-14s %5zu %3zu %14.6f %14.6f %9.4f %8.3f %8.3f %8.2f %6s %6zu %9.4f%s\n", name, g.fixed, g.k,
                ex.objective, r.objective, gap, engine_s, cpu, ex.seconds, r.proven_optimal ? "yes" : "no",
                r.iterations, local_gap, ex.optimal ? "" : "  (CBC not proven optimal)");
#else
    // Without CBC, the first local optimum takes the place of the optimum column.
    std::printf("%-14s %5zu %3zu %14.6f %14.6f %8.3f %8.3f %6s %6zu\n", name, g.fixed, g.k,
                r.local_search_objective, r.objective, engine_s, cpu, r.proven_optimal ? "yes" : "no", r.iterations);
#endif
  }
#ifdef VELOTRASAN_BENCH_WITH_CBC
  std::printf("engine reached the proven optimum on %d of %d; worst gap %.4f %%\n\n", matched, proven, worst_gap);
#else
  std::printf("\n");
#endif
}

void large_instance(int repetitions) {
  const std::size_t D = 1000, S = 5000, k = 16;
  std::printf("Large instance: %zu districts x %zu stores, k = %zu (2 fixed)\n", D, S, k);
  const auto g0 = Clock::now();
  const Instance in = generate(D, S, 2, 7);
  // 1 000 x 5 000 doubles is 5 million entries of 8 bytes, about 40 MB.
  std::printf("  generated in %.2f s (matrix %.0f MB)\n", seconds_since(g0),
              in.distances.size() * sizeof(double) / 1e6);
  const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
  struct Mode {
    const char* name;
    int passes;
    double budget;
  };
  // The three labelled modes are passes = 0 with no budget, 100 passes with no budget, and 5
  // passes with the engine's default budget.
  for (const Mode mode : {Mode{"greedy only", 0, 0.0}, Mode{"first local optimum", 100, 0.0},
                          Mode{"default (improvement)", 5, kDefaultTimeBudgetSeconds}}) {
    std::vector<double> times, cpus;
    // r keeps the result of the last repetition, and that result is the one printed.
    SelectionResult r;
    for (int i = 0; i < repetitions; ++i) {
      double wall = 0.0, cpu = 0.0;
      r = run_engine(in, w, k, mode.passes, mode.budget, &wall, &cpu);
      times.push_back(wall);
      cpus.push_back(cpu);
    }
    // After sorting, front, middle (size / 2) and back give the minimum, median and maximum.
    std::sort(times.begin(), times.end());
    std::sort(cpus.begin(), cpus.end());
    // A greedy objective of 100 improved to 97 prints 3 % better.
    std::printf("  %-22s wall min %.3f s, median %.3f s, max %.3f s; CPU min %.3f s | objective %.6f "
                "(greedy %.6f, %.3f %% better), iterations %zu, bound %.6f%s\n",
                mode.name, times.front(), times[times.size() / 2], times.back(), cpus.front(), r.objective,
                r.greedy_objective, (r.greedy_objective - r.objective) / r.greedy_objective * 100.0, r.iterations,
                r.lower_bound, r.proven_optimal ? " (proven optimal)" : "");
  }
}

} // namespace

int main(int argc, char** argv) {
  double budget = 1.0;
  int reps = 3;
  std::filesystem::path pmed_dir = std::filesystem::path(VELOTRASAN_SOURCE_DIR) / "tools/bench/data/pmed";
  bool pmed = true, generated = true, large = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An unknown argument, or an option at the end without its value, prints the usage and exits
    // with 2. reps is raised to at least 1.
    if (arg == "--budget" && i + 1 < argc) budget = std::atof(argv[++i]);
    else if (arg == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--pmed-dir" && i + 1 < argc) pmed_dir = argv[++i];
    else if (arg == "--skip-pmed") pmed = false;
    else if (arg == "--skip-generated") generated = false;
    else if (arg == "--skip-large") large = false;
    else {
      std::fprintf(stderr, "usage: %s [--budget S] [--pmed-dir DIR] [--reps N] [--skip-pmed] [--skip-generated] "
                           "[--skip-large]\n", argv[0]);
      return 2;
    }
  }
  // The enabled sections run in a fixed order: p-median, then generated, then large.
  if (pmed) pmed_instances(pmed_dir, budget);
  if (generated) generated_instances(budget);
  if (large) large_instance(reps);
  return 0;
}
