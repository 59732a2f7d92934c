#pragma once
// Best-of-n timing of a step for the benchmark programs: wall-clock and
// process CPU time, each the smallest over the repeats.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <sys/resource.h>

namespace velotrasan::bench {

struct Timing {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Timing best_of(int repeats, F&& f) {
  Timing best{1e300, 1e300};
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    f();
    best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    best.cpu = std::min(best.cpu, static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  }
  return best;
}

// One line: the step, its times and its rows per second.
inline void report(const char* what, std::uint64_t rows, const Timing& t) {
  std::printf("%-44s %8.1f ms wall %10.0f rows/s | %8.1f ms CPU %10.0f rows/s\n", what, t.wall * 1e3,
              rows / t.wall, t.cpu * 1e3, rows / t.cpu);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's largest resident set so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace velotrasan::bench
