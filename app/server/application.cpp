#include "app/server/application.h"

#include <httplib.h>

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/http_server.h"
#include "app/core/http_static.h"
#include "app/core/http_upload.h"
#include "app/core/log.h"
#include "app/core/request_guard.h"
#include "app/core/runs.h"
#include "app/core/runtime_sweep.h"
#include "app/demand/data_catalog.h"
#include "app/demand/data_router.h"
#include "app/matrix/matrix_catalog.h"
#include "app/matrix/matrix_job_manager.h"
#include "app/matrix/matrix_router.h"
#include "app/network/network_catalog.h"
#include "app/matrix/matrix_models.h"
#include "app/network/network_router.h"
#include "app/server/api_docs.h"
#include "app/osrm/osrm_router.h"
#include "app/osrm/osrm_runtime.h"
#include "app/server/core_routes.h"
#include "app/server/stage2_routes.h"
#include "app/stage1/stage1_report.h"
#include "app/stage1/stage1_run_adapter.h"
#include "app/stage2/stage2_adapter.h"
#include "app/stage2/stage2_report.h"

namespace velotrasan {

namespace {

// Serving: a queue of pending connections that does not drop them; the
// connection front's limits, with the largest body any route takes (a
// matrix package) as the limit of every request.
constexpr int LISTEN_BACKLOG = 512;

http::ConnectionLimits service_limits() {
  http::ConnectionLimits limits;
  limits.max_body_bytes = std::max<std::uint64_t>(
      {matrix::MAX_IMPORT_UPLOAD_BYTES, MAX_MULTIPART_BYTES, http::MAX_JSON_BODY_BYTES});
  return limits;
}

class ListeningServer : public http::FrontedServer {
public:
  ListeningServer() : http::FrontedServer(service_limits()) {}
};

// The management report of a run, by its stage. Fleet runs have none in
// this version: their report is marked failed and the run keeps its outputs.
class StageReportGenerator : public ReportGenerator {
public:
  GeneratedReport generate(const ScenarioRequest& scenario, const fs::path& run_dir,
                           const RunResult& result) override {
    if (scenario.stage() == RunStage::stage1) return stage1_.generate(scenario, run_dir, result);
    if (scenario.stage() == RunStage::stage2) return stage2_.generate(scenario, run_dir, result);
    throw Error("Bu çalışma türü için yönetim raporu bu sürümde henüz hazırlanamıyor.");
  }

private:
  Stage1ReportGenerator stage1_;
  Stage2ReportGenerator stage2_;
};

}  // namespace

struct Application::State {
  Settings settings;
  // Held for the application's life; declared first so it is released last.
  std::unique_ptr<ExclusiveFileLock> instance_lock;
  std::shared_ptr<RunRegistry> registry;
  bool owns_registry = false;
  fs::path web_root;
  // Shared by the data routes; declared before the server that uses it.
  std::unique_ptr<DataCatalog> data_catalog;
  std::unique_ptr<NetworkCatalog> network_catalog;
  // The matrix catalog recovers interrupted jobs when it is created; the
  // job manager is destroyed before it.
  std::unique_ptr<matrix::MatrixCatalog> matrix_catalog;
  std::unique_ptr<matrix::MatrixJobManager> matrix_jobs;
  std::shared_ptr<osrm::OsrmRuntimeManager> osrm_runtime;
  ListeningServer server;
  http::RouteTable routes{server};
  std::atomic<bool> access_log{false};
  int bound_port = -1;
  std::atomic<bool> running{false};
  std::once_flag stop_hooks_once;

  // At stop, without waiting: the registry (when created here), the matrix
  // job manager, whose jobs still in progress are paused by the recovery at
  // the next start, then the OSRM runtime.
  void shut_down() {
    if (owns_registry && registry) registry->shutdown(false);
    if (matrix_jobs) matrix_jobs->shutdown(false);
    if (osrm_runtime) osrm_runtime->shutdown(false);
  }
};

Application::Application() : state_(std::make_unique<State>()) {}

Application::~Application() {
  stop();
  std::call_once(state_->stop_hooks_once, [this] { state_->shut_down(); });
}

const Settings& Application::settings() const { return state_->settings; }
RunRegistry& Application::registry() { return *state_->registry; }
const http::RouteTable& Application::routes() const { return state_->routes; }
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
      throw IoError(s.settings.host + ":" + std::to_string(s.settings.port) +
                    " adresi dinlenemiyor; port başka bir uygulama tarafından kullanılıyor olabilir.");
    s.bound_port = s.settings.port;
  }
  s.server.widen_backlog(LISTEN_BACKLOG);
}

void Application::listen() {
  auto& s = *state_;
  if (s.bound_port < 0) bind();
  // The OSRM folders are created and interrupted builds recovered only now,
  // so that building the application touches neither the disk nor Docker.
  if (s.osrm_runtime) s.osrm_runtime->startup();
  s.running = true;
  s.server.listen_after_bind();
  s.running = false;
  std::call_once(s.stop_hooks_once, [&] { s.shut_down(); });
}

int serve_until_signalled(Application& app, const sigset_t& stop_signals) {
  std::atomic<bool> served{false};
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (served) return;
    log::info(std::string("Kapatılıyor (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
              "); çalışan ve kuyruktaki çalışmalar bitince servis duracak. Hemen durdurmak için sinyali yineleyin.");
    const timespec step{0, 100'000'000};
    for (;;) {
      // Repeated: a stop that arrives before the server listens is not seen by it.
      app.stop();
      const int again = sigtimedwait(&stop_signals, nullptr, &step);
      if (served) return;
      if (again > 0) {
        log::warning("Servis hemen durduruluyor; tamamlanmamış çalışmalar bir sonraki başlangıçta kesintiye "
                     "uğramış olarak kapatılacak.");
        std::_Exit(130);
      }
    }
  });
  app.listen();
  // The listener is closed: no new work arrives; what was accepted ends.
  app.registry().shutdown(true);
  served = true;
  // Wake the watcher (it consumes this signal, or a real one, and returns).
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return 0;
}

void Application::enable_access_log() { state_->access_log = true; }

void Application::stop() {
  if (state_) state_->server.stop();
}

std::unique_ptr<Application> create_app(std::optional<Settings> settings, std::shared_ptr<RunRegistry> registry) {
  std::unique_ptr<Application> app(new Application());
  auto& s = *app->state_;
  s.settings = settings ? std::move(*settings) : Settings::from_env();
  // One service per runtime root, whatever its port: a second one would
  // recover (and fail) the first one's running runs.
  try {
    s.instance_lock = std::make_unique<ExclusiveFileLock>(s.settings.instance_lock_file());
  } catch (const ConflictError&) {
    throw ConflictError("Çalışma alanı " + s.settings.runtime_root.string() +
                        " başka bir Velotrasan servisi tarafından kullanılıyor.");
  }
  // What a killed predecessor left behind (temporaries, staging folders).
  sweep_runtime_leftovers(s.settings);
  if (registry) {
    s.registry = std::move(registry);
  } else {
    RunRegistryOptions runners;
    runners.stage1 = std::make_shared<LegacyStage1Adapter>(s.settings);
    runners.stage2 = std::make_shared<LegacyStage2Adapter>(s.settings);
    runners.report_generator = std::make_shared<StageReportGenerator>();
    s.registry = std::make_shared<RunRegistry>(s.settings, std::move(runners));
    s.owns_registry = true;
  }
  s.web_root = s.settings.resolved_web_static_root();

  httplib::Server& server = s.server;
  // The library's default also sets SO_REUSEPORT, with which a second
  // service could bind the same port and share its requests.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Connections are kept alive by the connection front; an answer given
  // before the body was read closes its connection
  // (http::close_after_answer), so unread bytes are never parsed as a next
  // request. Small answers go out at once instead of waiting for the peer's
  // delayed acknowledgement (40 ms per request on a kept-alive connection).
  server.set_tcp_nodelay(true);
  const Settings* cfg = &app->settings();
  // The UI's files, when their folder exists at start; "/" is the index route's.
  std::shared_ptr<const http::StaticFiles> ui_files;
  std::error_code ec;
  if (fs::is_directory(s.web_root, ec)) ui_files = std::make_shared<const http::StaticFiles>(s.web_root);
  // Head and body limits are the connection front's; then the guard, CORS and the UI's files.
  s.server.set_request_filter([cfg, ui_files](const httplib::Request& req, httplib::Response& res) {
    if (guard_refuses(req, res, *cfg)) {
      if (http::has_body(req)) http::close_after_answer(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    http::keep_multipart_raw(req);
    if (apply_cors(req, res, *cfg)) return httplib::Server::HandlerResponse::Handled;
    if (ui_files && (req.method == "GET" || req.method == "HEAD") && req.path.rfind("/api/", 0) != 0) {
      const auto relative = http::static_relative_path(req.path);
      if (relative && ui_files->serve(req, res, *relative)) return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http::install_error_handling(server);
  // Runs once each answer has been written.
  server.set_logger([state = &s](const httplib::Request& req, const httplib::Response& res) {
    if (state->access_log)
      log::info(req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" + req.method + " " + req.path +
                " " + req.version + "\" " + std::to_string(res.status));
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) http::send_json(res, 404, http::OJson{{"detail", "Not Found"}});
  });

  s.data_catalog = std::make_unique<DataCatalog>(s.settings, true);
  mount_data_routes(s.routes, app->settings(), *s.data_catalog, *s.registry);
  s.network_catalog = std::make_unique<NetworkCatalog>(s.settings, true);
  s.matrix_catalog = std::make_unique<matrix::MatrixCatalog>(s.settings, true);
  s.matrix_jobs = std::make_unique<matrix::MatrixJobManager>(
      s.settings, *s.matrix_catalog,
      [networks = s.network_catalog.get()](int year) { return networks->network_snapshot(year, false); });
  // The local routing engine: changed only while no matrix job works, and
  // asked by the matrix jobs whether it serves their dataset.
  osrm::OsrmRuntimeOptions osrm_options;
  for (const auto& file : matrix::MATRIX_FILES) osrm_options.matrix_output_files.emplace_back(file.filename);
  if (s.settings.osrm_docker_cli)
    osrm_options.platform =
        std::make_shared<osrm::PosixOsrmPlatform>(std::vector<fs::path>{*s.settings.osrm_docker_cli});
  osrm_options.lifecycle_guard = [jobs = s.matrix_jobs.get()] { return jobs->provider_lifecycle_guard(); };
  s.osrm_runtime = std::make_shared<osrm::OsrmRuntimeManager>(s.settings, std::move(osrm_options));
  s.matrix_jobs->attach_osrm_runtime(s.osrm_runtime);

  osrm::mount_osrm_routes(s.routes, app->settings(), *s.osrm_runtime);
  mount_network_routes(s.routes, app->settings(), *s.network_catalog, *s.registry);
  matrix::mount_matrix_routes(s.routes, app->settings(), *s.matrix_catalog, *s.matrix_jobs, *s.network_catalog,
                              *s.registry);
  mount_core_routes(s.routes, *app, s.web_root);
  mount_stage2_routes(s.routes, *s.registry);
  mount_api_docs(s.routes);

  return app;
}

}  // namespace velotrasan
