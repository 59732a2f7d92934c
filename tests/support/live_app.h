#pragma once
// The real application served on a free loopback port for the duration of a test.
#include <httplib.h>

#include <memory>
#include <thread>

#include "app/server/application.h"

namespace velotrasan::testing {

class LiveApp {
public:
  explicit LiveApp(Settings settings, std::shared_ptr<RunRegistry> registry = nullptr) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    // Never the machine's container tool: without a stand-in named by the
    // test, the routing-engine routes see no tool at all.
    if (!settings.osrm_docker_cli) settings.osrm_docker_cli = "/nonexistent/velotrasan-test/docker";
    app_ = create_app(std::move(settings), std::move(registry));
    app_->bind();
    thread_ = std::thread([this] { app_->listen(); });
    while (!app_->is_running()) std::this_thread::yield();
  }
  ~LiveApp() {
    app_->stop();
    thread_.join();
  }
  Application& app() { return *app_; }
  int port() const { return app_->port(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", app_->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    return c;
  }

private:
  std::unique_ptr<Application> app_;
  std::thread thread_;
};

}  // namespace velotrasan::testing
