/*
 * Runs a fixed number of threads that take identifiers from a shared deque under one mutex and
 * pass each to the task. submit and withdraw change the queue under that mutex. close sets the
 * flag and wakes every thread, and the threads keep taking work until the queue is empty. The
 * destructor closes the pool, then joins it.
 */
#include "app/core/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace velotrasan {

std::string pool_thread_name(std::string_view prefix, int index) {
  const std::string suffix = "_" + std::to_string(index);
  std::string full = std::string(prefix) + std::to_string(index);
  if (full.size() <= 15) return full;
  std::string base(prefix);
  if (!base.empty() && base.back() == '_') base.pop_back();
  // Example: prefix "dataset-build_" with index 3 gives "dataset-build_3" (15 bytes) unchanged;
  // with index 12 the base "dataset-build" is cut to 12 bytes, giving "dataset-buil_12".
  return base.substr(0, 15 - std::min<std::size_t>(suffix.size(), 15)) + suffix;
}

WorkerPool::WorkerPool(int workers, std::string_view prefix, Task task, ClosedError closed_error)
    : prefix_(prefix), task_(std::move(task)), closed_error_(std::move(closed_error)) {
  // Threads start at once and capture this; all members are constructed before the constructor
  // body runs.
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { loop(i); });
}

WorkerPool::~WorkerPool() {
  close();
  join();
}

void WorkerPool::submit(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex, so nothing is queued once close() has set the flag.
    if (closed_) std::rethrow_exception(closed_error_());
    queue_.push_back(id);
  }
  ready_.notify_one();
}

bool WorkerPool::withdraw(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(queue_.begin(), queue_.end(), id);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

void WorkerPool::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void WorkerPool::join() {
  std::lock_guard lock(join_mutex_);
  for (auto& thread : threads_)
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void WorkerPool::loop(int index) {
  const std::string name = pool_thread_name(prefix_, index);
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      // The queue can only be empty here when the pool is closed, so a thread ends only after the
      // queue is drained.
      if (queue_.empty()) return;
      id = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task_(id);
    } catch (...) {
      // The task ends its own work; nothing may end the worker.
    }
  }
}

}  // namespace velotrasan
