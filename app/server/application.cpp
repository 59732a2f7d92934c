#include "app/server/application.h"

#include <httplib.h>

#include <atomic>
#include <mutex>

#include "app/core/engine_host.h"
#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/log.h"
#include "app/core/request_guard.h"
#include "app/core/runs.h"
#include "app/demand/data_catalog.h"
#include "app/demand/data_router.h"
#include "app/server/core_routes.h"
#include "app/stage1/stage1_report.h"
#include "app/stage1/stage1_run_adapter.h"

namespace velotrasan {

struct Application::State {
  Settings settings;
  std::shared_ptr<RunRegistry> registry;
  bool owns_registry = false;
  fs::path web_root;
  // Shared by the data routes; declared before the server that uses it.
  std::unique_ptr<DataCatalog> data_catalog;
  httplib::Server server;
  int bound_port = -1;
  std::atomic<bool> running{false};
  std::once_flag stop_hooks_once;
};

Application::Application() : state_(std::make_unique<State>()) {}

Application::~Application() {
  stop();
  std::call_once(state_->stop_hooks_once, [this] {
    if (state_->owns_registry && state_->registry) state_->registry->shutdown(false);
  });
}

const Settings& Application::settings() const { return state_->settings; }
RunRegistry& Application::registry() { return *state_->registry; }
httplib::Server& Application::server() { return state_->server; }
int Application::port() const { return state_->bound_port; }
bool Application::is_running() const { return state_->running.load(); }

void Application::bind() {
  auto& s = *state_;
  if (s.settings.port == 0) {
    s.bound_port = s.server.bind_to_any_port(s.settings.host);
    if (s.bound_port < 0) throw IoError("Adres bağlanamadı: " + s.settings.host);
    // The record names the port actually served, which the guard compares with.
    s.settings.port = s.bound_port;
  } else {
    if (!s.server.bind_to_port(s.settings.host, s.settings.port))
      throw IoError("Adres bağlanamadı: " + s.settings.host + ":" + std::to_string(s.settings.port));
    s.bound_port = s.settings.port;
  }
}

void Application::listen() {
  auto& s = *state_;
  if (s.bound_port < 0) bind();
  s.running = true;
  s.server.listen_after_bind();
  s.running = false;
  std::call_once(s.stop_hooks_once, [&] {
    if (s.owns_registry && s.registry) s.registry->shutdown(false);
    // Engines of runs still executing are ended with the service.
    EngineProcess::terminate_all();
  });
}

void Application::enable_access_log() {
  state_->server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log::info(req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" + req.method + " " + req.path + " " +
              req.version + "\" " + std::to_string(res.status));
  });
}

void Application::stop() {
  if (state_) state_->server.stop();
}

std::unique_ptr<Application> create_app(std::optional<Settings> settings, std::shared_ptr<RunRegistry> registry) {
  std::unique_ptr<Application> app(new Application());
  auto& s = *app->state_;
  s.settings = settings ? std::move(*settings) : Settings::from_env();
  if (registry) {
    s.registry = std::move(registry);
  } else {
    RunRegistryOptions runners;
    runners.stage1 = std::make_shared<LegacyStage1Adapter>(s.settings);
    runners.report_generator = std::make_shared<Stage1ReportGenerator>();
    s.registry = std::make_shared<RunRegistry>(s.settings, std::move(runners));
    s.owns_registry = true;
  }
  s.web_root = s.settings.resolved_web_static_root();

  httplib::Server& server = s.server;
  // One request per connection. Several answers (a refused client header, a
  // declared body over the limit) are given without reading the body; on a
  // kept-alive connection those unread bytes would be parsed as the next
  // request, so a refused request could carry a second one past the checks.
  server.set_keep_alive_max_count(1);
  const Settings* cfg = &app->settings();
  server.set_pre_routing_handler([cfg](const httplib::Request& req, httplib::Response& res) {
    if (guard_refuses(req, res, *cfg)) return httplib::Server::HandlerResponse::Handled;
    http::keep_multipart_raw(req);
    if (apply_cors(req, res, *cfg)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http::install_error_handling(server);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) http::send_json(res, 404, http::OJson{{"detail", "Not Found"}});
  });

  mount_core_routes(server, *app, s.web_root);
  s.data_catalog = std::make_unique<DataCatalog>(s.settings);
  mount_data_routes(server, app->settings(), *s.data_catalog, *s.registry);

  std::error_code ec;
  if (fs::is_directory(s.web_root, ec)) server.set_mount_point("/", s.web_root.string());
  return app;
}

}  // namespace velotrasan
