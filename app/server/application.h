#pragma once
// The HTTP application: composition root of the service. It owns the shared
// catalogs and managers, the request guard, the core routes and the UI mount.
#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config.h"

namespace velotrasan::http {
class RouteTable;
}

namespace httplib {
class Server;
}

namespace velotrasan {

class RunRegistry;

class Application {
public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const Settings& settings() const;
  RunRegistry& registry();

  // Binds settings().host:settings().port (port 0 picks a free port). Throws
  // IoError when the address cannot be bound.
  void bind();
  // The bound port (valid after bind()).
  int port() const;
  // Serves until stop() is called. Runs the start-up hooks first and the
  // stop hooks when serving ends. Blocks the calling thread.
  void listen();
  // Asks the server to stop accepting requests and return from listen().
  // Safe from any thread and from a signal-watching thread.
  void stop();
  bool is_running() const;
  // Logs one line per request on standard error (log level info).
  void enable_access_log();

  // The mounted routes with their descriptions.
  const http::RouteTable& routes() const;

  friend std::unique_ptr<Application> create_app(std::optional<Settings> settings,
                                                 std::shared_ptr<RunRegistry> registry);

private:
  Application();
  struct State;
  std::unique_ptr<State> state_;
};

// Serves `app` until SIGINT or SIGTERM, which the caller blocked in every
// thread before creating the application (`stop_signals`). The first signal
// closes the listener; the executing run and the queued runs then go on to
// their end, and the call returns 0 once they have. A second signal ends the
// process at once (exit code 130) and leaves the unfinished runs to the
// start-up recovery of the next start.
int serve_until_signalled(Application& app, const sigset_t& stop_signals);

// Builds the application on the given settings (else Settings::from_env())
// and registry (else a new one, owned by the application).
std::unique_ptr<Application> create_app(std::optional<Settings> settings = std::nullopt,
                                        std::shared_ptr<RunRegistry> registry = nullptr);

}  // namespace velotrasan
