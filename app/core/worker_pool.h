#pragma once
// A fixed set of named threads taking work identifiers from one queue in
// submission order. A queued identifier can be withdrawn until a thread takes
// it. After close() the queue is still drained; the threads end when it is
// empty. The run registry, matrix jobs and dataset builds each own one.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velotrasan {

// The thread name of worker `index` of a pool named `prefix` ("name_"),
// as the operating system shows it: names there hold at most 15 bytes, so
// the prefix is shortened until the index fits ("velotrasan-op_0").
std::string pool_thread_name(std::string_view prefix, int index);

class WorkerPool {
public:
  using Task = std::function<void(const std::string&)>;
  // The error submit() throws once the pool is closed.
  using ClosedError = std::function<std::exception_ptr()>;

  // Starts `workers` threads named pool_thread_name(prefix, i) running
  // `task` for each identifier. `task` handles its own failures; anything it
  // throws is dropped so that no failure ends a worker.
  template <class Closed>
  WorkerPool(int workers, std::string_view prefix, Task task, Closed closed_error)
      : WorkerPool(workers, prefix, std::move(task),
                   ClosedError([closed_error] { return std::make_exception_ptr(closed_error()); })) {}
  WorkerPool(int workers, std::string_view prefix, Task task, ClosedError closed_error);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues an identifier; throws the pool's closed error after close().
  void submit(const std::string& id);
  // Removes a queued identifier; false when a thread already took it (or it
  // was never queued).
  bool withdraw(const std::string& id);
  // Accepts no new work; what is queued still runs.
  void close();
  // Waits until every thread ended (the caller closed the pool first).
  void join();

private:
  void loop(int index);

  std::string prefix_;
  Task task_;
  ClosedError closed_error_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace velotrasan
