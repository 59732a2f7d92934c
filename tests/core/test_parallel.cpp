// Work spread over threads: every index runs once whatever the thread
// count, and the failure of the lowest index is the one reported.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/parallel.h"

namespace velotrasan {
namespace {

TEST(ParallelWork, EveryIndexRunsOnceForAnyThreadCount) {
  for (const std::size_t threads : {0u, 1u, 2u, 7u}) {
    for (const std::size_t count : {0u, 1u, 5u, 100u}) {
      std::vector<std::atomic<int>> runs(count);
      for_each_index_in_parallel(count, threads, [&](std::size_t i) { runs[i]++; });
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(runs[i].load(), 1) << "threads " << threads << ", count " << count << ", index " << i;
    }
  }
}

TEST(ParallelWork, TheLowestFailingIndexIsReportedAfterAllRan) {
  for (const std::size_t threads : {1u, 3u}) {
    std::atomic<int> ran{0};
    try {
      for_each_index_in_parallel(6, threads, [&](std::size_t i) {
        ++ran;
        if (i == 4 || i == 2) throw std::runtime_error("index " + std::to_string(i));
      });
      FAIL() << "a failure should be reported";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "index 2") << threads;
    }
    EXPECT_EQ(ran.load(), 6) << threads;
  }
}

}  // namespace
}  // namespace velotrasan
