#pragma once
// Independent pieces of work (whole files to hash, arrays to scan) spread
// over a few threads.
#include <cstddef>
#include <functional>

namespace velotrasan {

// Calls work(i) for every i in [0, count) on at most `threads` threads (the
// calling one among them; 0 counts as 1) and returns when all calls have
// ended. Indices are taken in increasing order. When calls throw, the
// exception of the lowest such index is rethrown; the other calls still run.
void for_each_index_in_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

// The threads worth using for such work on this machine (1 to 4).
std::size_t parallel_threads() noexcept;

}  // namespace velotrasan
