// Stage 1 selection engine benchmark.
//
// Generated instances (districts and stores spread over a 1 200 x 600 km
// area, stores clustered around towns, road distances = straight line x 1.3
// plus noise, integer pallets and deliveries, two fixed centres):
//   1. small instances: objective and time of the engine against the exact
//      optimum of the p-median MIP solved by CBC;
//   2. 1 000 districts x 5 000 stores, k = 16: engine time (greedy only and
//      with interchange).
//
// Usage: bench_stage1_engine [small instance count] [large repetitions]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engines/stage1/selection.h"

#ifdef VELOTRASAN_BENCH_WITH_CBC
#include "Cbc_C_Interface.h"
#endif

namespace {

using namespace velotrasan::stage1_engine;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Instance {
  std::size_t districts = 0, stores = 0;
  std::vector<double> distances; // districts x stores
  std::vector<double> pallets, frequencies;
  std::vector<std::size_t> fixed;

  DistanceMatrixView view() const { return {distances.data(), districts, stores}; }
};

Instance generate(std::size_t districts, std::size_t stores, std::size_t fixed_count,
                  std::uint64_t seed) {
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
  std::lognormal_distribution<double> town_size(0.0, 1.0);
  std::vector<double> cumulative(towns);
  double acc = 0.0;
  for (std::size_t t = 0; t < towns; ++t) cumulative[t] = acc += town_size(rng);
  for (std::size_t s = 0; s < stores; ++s) {
    if (unit(rng) < 0.8) {
      const double pick = unit(rng) * acc;
      const std::size_t t = std::lower_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin();
      const std::size_t j = std::min(t, towns - 1) * (districts / towns);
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
      in.distances[j * stores + s] = std::round((straight * 1.3 + 2.0 * unit(rng)) * 100.0) / 100.0;
    }
  }
  std::lognormal_distribution<double> volume(3.0, 0.8);
  std::uniform_int_distribution<int> visits(4, 30);
  in.pallets.resize(stores);
  in.frequencies.resize(stores);
  for (std::size_t s = 0; s < stores; ++s) {
    in.pallets[s] = std::round(volume(rng) * 12.0);
    in.frequencies[s] = visits(rng) * 12.0;
  }
  std::vector<std::size_t> order(districts);
  for (std::size_t j = 0; j < districts; ++j) order[j] = j;
  std::shuffle(order.begin(), order.end(), rng);
  in.fixed.assign(order.begin(), order.begin() + fixed_count);
  return in;
}

// Wall-clock seconds in *seconds, process CPU seconds in *cpu (the machine
// may be shared: CPU time is the steadier figure).
SelectionResult run_engine(const Instance& in, const std::vector<double>& w, std::size_t k, int passes,
                           double* seconds, double* cpu = nullptr) {
  SelectionRequest request;
  request.distances = in.view();
  request.weights = w;
  request.fixed_centres = in.fixed;
  request.k_total = k;
  request.swap_max_passes = passes;
  const auto start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  SelectionResult r = select_centres(request);
  *seconds = seconds_since(start);
  if (cpu) *cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  return r;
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
  const int D = static_cast<int>(in.districts), S = static_cast<int>(in.stores);
  const int cols = D + D * S;
  const int rows = S + D * S + 1; // assignment rows, link rows, cardinality row
  std::vector<CoinBigIndex> start;
  std::vector<int> index;
  std::vector<double> value, collb(cols, 0.0), colub(cols, 1.0), obj(cols, 0.0);
  std::vector<double> rowlb(rows), rowub(rows);
  const auto link_row = [&](int j, int s) { return S + j * S + s; };
  const int card_row = S + D * S;
  for (int j = 0; j < D; ++j) { // y_j
    start.push_back(static_cast<CoinBigIndex>(index.size()));
    for (int s = 0; s < S; ++s) {
      index.push_back(link_row(j, s));
      value.push_back(-1.0);
    }
    index.push_back(card_row);
    value.push_back(1.0);
  }
  for (std::size_t f : in.fixed) collb[f] = 1.0;
  for (int j = 0; j < D; ++j) { // x_js
    for (int s = 0; s < S; ++s) {
      const int col = D + j * S + s;
      start.push_back(static_cast<CoinBigIndex>(index.size()));
      index.push_back(s);
      value.push_back(1.0);
      index.push_back(link_row(j, s));
      value.push_back(1.0);
      obj[col] = w[s] * in.distances[static_cast<std::size_t>(j) * S + s];
    }
  }
  start.push_back(static_cast<CoinBigIndex>(index.size()));
  for (int s = 0; s < S; ++s) rowlb[s] = rowub[s] = 1.0;
  for (int r = S; r < card_row; ++r) {
    rowlb[r] = -1e30;
    rowub[r] = 0.0;
  }
  rowlb[card_row] = rowub[card_row] = static_cast<double>(k);

  Cbc_Model* model = Cbc_newModel();
  Cbc_loadProblem(model, cols, rows, start.data(), index.data(), value.data(), collb.data(), colub.data(),
                  obj.data(), rowlb.data(), rowub.data());
  for (int j = 0; j < D; ++j) Cbc_setInteger(model, j);
  Cbc_setLogLevel(model, 0);
  Cbc_setParameter(model, "threads", "1");
  Cbc_setParameter(model, "timeMode", "elapsed");
  Cbc_setMaximumSeconds(model, time_limit);
  const auto t0 = Clock::now();
  Cbc_solve(model);
  Exact out;
  out.seconds = seconds_since(t0);
  out.optimal = Cbc_isProvenOptimal(model) != 0;
  out.objective = Cbc_getObjValue(model);
  out.bound = Cbc_getBestPossibleObjValue(model);
  Cbc_deleteModel(model);
  return out;
}
#endif

void small_instances(int count) {
  std::printf("Small instances: engine (greedy + interchange, 5 passes) vs exact optimum\n");
#ifdef VELOTRASAN_BENCH_WITH_CBC
  std::printf("%-4s %-12s %3s %14s %10s %14s %10s %9s %6s %5s\n", "#", "size", "k", "engine obj",
              "engine s", "exact obj", "CBC s", "gap %", "swaps", "opt");
#else
  std::printf("(CBC not available: engine figures only)\n");
  std::printf("%-4s %-12s %3s %14s %10s %14s %6s\n", "#", "size", "k", "engine obj", "engine s",
              "greedy obj", "swaps");
#endif
  int matched = 0, proven = 0;
  double worst_gap = 0.0, total_gap = 0.0;
  for (int t = 0; t < count; ++t) {
    const std::size_t D = 60, S = 300, k = 8;
    const Instance in = generate(D, S, 2, 100 + t);
    const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
    double engine_s = 0.0;
    const SelectionResult r = run_engine(in, w, k, 5, &engine_s);
#ifdef VELOTRASAN_BENCH_WITH_CBC
    const Exact ex = solve_exact(in, w, k, 300.0);
    const double gap = (r.objective - ex.objective) / ex.objective * 100.0;
    if (ex.optimal) {
      ++proven;
      if (gap <= 1e-7) ++matched;
      worst_gap = std::max(worst_gap, gap);
      total_gap += gap;
    }
    std::printf("%-4d %4zux%-7zu %3zu %14.6f %10.4f %14.6f %10.2f %9.4f %6zu %5s\n", t + 1, D, S, k,
                r.objective, engine_s, ex.objective, ex.seconds, gap, r.swaps, ex.optimal ? "yes" : "no");
#else
    std::printf("%-4d %4zux%-7zu %3zu %14.6f %10.4f %14.6f %6zu\n", t + 1, D, S, k, r.objective, engine_s,
                r.greedy_objective, r.swaps);
#endif
  }
#ifdef VELOTRASAN_BENCH_WITH_CBC
  std::printf("engine reached the proven optimum on %d of %d; mean gap %.4f %%, worst gap %.4f %%\n\n",
              matched, proven, proven ? total_gap / proven : 0.0, worst_gap);
#else
  std::printf("\n");
#endif
}

void large_instance(int repetitions) {
  const std::size_t D = 1000, S = 5000, k = 16;
  std::printf("Large instance: %zu districts x %zu stores, k = %zu (2 fixed)\n", D, S, k);
  const auto g0 = Clock::now();
  const Instance in = generate(D, S, 2, 7);
  std::printf("  generated in %.2f s (matrix %.0f MB)\n", seconds_since(g0),
              in.distances.size() * sizeof(double) / 1e6);
  const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
  for (const int passes : {0, 5, 100}) {
    std::vector<double> times, cpus;
    SelectionResult r;
    for (int i = 0; i < repetitions; ++i) {
      double wall = 0.0, cpu = 0.0;
      r = run_engine(in, w, k, passes, &wall, &cpu);
      times.push_back(wall);
      cpus.push_back(cpu);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpus.begin(), cpus.end());
    std::printf("  swap_max_passes %3d: wall min %.3f s, median %.3f s, max %.3f s; CPU min %.3f s | "
                "objective %.6f (greedy %.6f, %.3f %% better), passes %d, swaps %zu\n",
                passes, times.front(), times[times.size() / 2], times.back(), cpus.front(), r.objective,
                r.greedy_objective, (r.greedy_objective - r.objective) / r.greedy_objective * 100.0,
                r.passes, r.swaps);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 5;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  small_instances(small);
  large_instance(reps);
  return 0;
}
