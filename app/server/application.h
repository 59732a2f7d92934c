#pragma once
// The HTTP application: composition root of the service. It owns the shared
// catalogs and managers, the request guard, the core routes and the UI mount.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config.h"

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

  // The server, for routers that mount themselves.
  httplib::Server& server();

  friend std::unique_ptr<Application> create_app(std::optional<Settings> settings,
                                                 std::shared_ptr<RunRegistry> registry);

private:
  Application();
  struct State;
  std::unique_ptr<State> state_;
};

// Builds the application on the given settings (else Settings::from_env())
// and registry (else a new one, owned by the application).
std::unique_ptr<Application> create_app(std::optional<Settings> settings = std::nullopt,
                                        std::shared_ptr<RunRegistry> registry = nullptr);

}  // namespace velotrasan
