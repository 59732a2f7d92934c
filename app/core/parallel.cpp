/*
 * Spreads work(i) over the calling thread and helper threads, which all claim indices from one
 * shared atomic counter. Each index's exception goes into its own slot, and after every thread
 * joins the lowest failed index is rethrown.
 */
#include "app/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace velotrasan {

void for_each_index_in_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
  // There is one slot per index and each index is claimed by exactly one thread, so writes to
  // failures need no lock.
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  const auto take_work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  // The caller counts as one of the threads, so threads=4 with count=2 gives 1 helper, and count=0
  // gives none.
  const std::size_t helper_count = std::min(std::max<std::size_t>(threads, 1), std::max<std::size_t>(count, 1)) - 1;
  helpers.reserve(helper_count);
  for (std::size_t k = 0; k < helper_count; ++k)
    helpers.emplace_back(take_work);
  take_work();
  for (std::thread& helper : helpers)
    helper.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

std::size_t parallel_threads() noexcept { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

}  // namespace velotrasan
