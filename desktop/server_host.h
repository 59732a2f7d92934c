#pragma once
// Hosting the HTTP application for the launcher: in the foreground
// (--no-browser) or on the background thread `velotrasan-local-server`,
// with graceful and immediate stop requests.
#include <chrono>
#include <memory>
#include <optional>

#include "app/core/config.h"

namespace velotrasan::desktop {

inline constexpr const char* SERVER_THREAD_NAME = "velotrasan-local-server";

class ServerHost {
public:
  virtual ~ServerHost() = default;
  // Starts serving on the background thread (non-daemon: the process waits
  // for it). Errors of the server are written to standard error and end the
  // thread.
  virtual void start() = 0;
  // Whether the background thread still runs.
  virtual bool running() = 0;
  // Asks the server to stop: gracefully (finish the requests in progress) or
  // immediately. Safe from any thread, also before the server listens.
  virtual void request_stop(bool immediate) = 0;
  // Waits for the background thread to end; `timeout` absent waits for ever.
  // Returns true when it has ended.
  virtual bool wait_for_exit(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Serves on the calling thread until a stop request.
  virtual void serve_foreground() = 0;
};

// The real host: the application of app/server/application.h built on `settings`.
// The application is created when serving starts.
std::unique_ptr<ServerHost> make_application_server_host(const Settings& settings);

}  // namespace velotrasan::desktop
