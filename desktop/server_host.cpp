#include "desktop/server_host.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/core/log.h"
#include "app/server/application.h"
#include "desktop/platform.h"

namespace velotrasan::desktop {

namespace {

// Shared between the host object and the server thread, so that a thread
// that outlives the host (the server did not stop) keeps valid state.
struct HostState {
  explicit HostState(Settings s) : settings(std::move(s)) {}
  Settings settings;
  std::mutex mutex;
  std::condition_variable finished_changed;
  std::unique_ptr<Application> app;
  bool stop_requested = false;
  bool finished = false;

  // Builds, binds and serves the application on the calling thread.
  void serve() {
    std::unique_ptr<Application> created = create_app(settings);
    Application* raw = created.get();
    {
      std::lock_guard lock(mutex);
      app = std::move(created);
      if (stop_requested) return;
    }
    raw->bind();
    {
      std::lock_guard lock(mutex);
      if (stop_requested) return;
    }
    raw->listen();
  }

  void request_stop() {
    Application* raw = nullptr;
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
      raw = app.get();
    }
    if (raw != nullptr) raw->stop();
  }
};

// The stop request of the HTTP server only takes effect once it listens; a
// request that arrives just before is repeated until serving has ended.
constexpr std::chrono::milliseconds STOP_REPEAT_INTERVAL{100};

class ApplicationServerHost : public ServerHost {
public:
  explicit ApplicationServerHost(const Settings& settings) : state_(std::make_shared<HostState>(settings)) {}

  ~ApplicationServerHost() override {
    if (!thread_.joinable()) return;
    bool finished;
    {
      std::lock_guard lock(state_->mutex);
      finished = state_->finished;
    }
    if (finished) {
      thread_.join();
    } else {
      // The server did not stop: leave the thread with its own reference to
      // the state; the process ends without waiting for it.
      thread_.detach();
    }
  }

  void start() override {
    std::shared_ptr<HostState> state = state_;
    thread_ = std::thread([state] {
      set_current_thread_name(SERVER_THREAD_NAME);
      try {
        state->serve();
      } catch (const std::exception& e) {
        log::error(std::string("Velotrasan yerel servisi durdu: ") + e.what());
      } catch (...) {
        log::error("Velotrasan yerel servisi bilinmeyen bir hatayla durdu.");
      }
      {
        std::lock_guard lock(state->mutex);
        state->finished = true;
      }
      state->finished_changed.notify_all();
    });
  }

  bool running() override {
    std::lock_guard lock(state_->mutex);
    return thread_.joinable() && !state_->finished;
  }

  // The HTTP server offers one stop request: it closes the listening socket
  // and lets the requests in progress finish. An immediate stop repeats it;
  // a handler that never returns keeps the thread alive (exit code 4).
  void request_stop(bool immediate) override { state_->request_stop(); }

  bool wait_for_exit(std::optional<std::chrono::milliseconds> timeout) override {
    if (!thread_.joinable()) return true;
    auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    std::unique_lock lock(state_->mutex);
    while (!state_->finished) {
      auto step = std::chrono::steady_clock::now() + STOP_REPEAT_INTERVAL;
      if (deadline && *deadline < step) step = *deadline;
      state_->finished_changed.wait_until(lock, step);
      if (state_->finished) break;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
      if (state_->stop_requested) {
        lock.unlock();
        state_->request_stop();
        lock.lock();
      }
    }
    lock.unlock();
    thread_.join();
    return true;
  }

  void serve_foreground() override {
    state_->serve();
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }

private:
  std::shared_ptr<HostState> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ServerHost> make_application_server_host(const Settings& settings) {
  return std::make_unique<ApplicationServerHost>(settings);
}

}  // namespace velotrasan::desktop
