#include "app/server/core_routes.h"

#include <charconv>

#include "app/core/errors.h"
#include "app/server/health.h"
#include "app/core/http.h"
#include "app/server/readiness.h"
#include "app/server/run_routes.h"
#include "app/core/runs.h"
#include "app/server/scenarios.h"

namespace velotrasan {

namespace {

ScenarioRequest scenario_body(const std::string& body) {
  return ScenarioRequest::from_json(http::parse_json_body(body));
}

}  // namespace

void mount_core_routes(httplib::Server& server, Application& app, const fs::path& web_root) {
  const Settings& settings = app.settings();
  RunRegistry& registry = app.registry();

  server.Get("/api/health", [&settings](const httplib::Request&, httplib::Response& res) {
    http::send_json(res, 200, system_health(settings).to_json());
  });

  server.Get("/api/data/years", [&settings](const httplib::Request&, httplib::Response& res) {
    http::send_json(res, 200, list_year_readiness(settings).to_json());
  });

  server.Get(R"(/api/data/readiness/([^/]+))", [&settings](const httplib::Request& req, httplib::Response& res) {
    int year = http::path_year(req.matches[1]);
    http::send_json(res, 200, check_year_readiness(settings, year).to_json());
  });

  http::post_local(server, "/api/scenarios/preview",
                   [&settings, &registry](const httplib::Request&, httplib::Response& res, const std::string& body) {
                     ScenarioRequest scenario = scenario_body(body);
                     if (scenario.stage() == RunStage::fleet)
                       throw HttpError(409, "Filo preview icin /api/fleet/scenarios/preview kullanin.");
                     http::send_json(res, 200, preview_scenario(settings, scenario, registry).to_json());
                   });

  http::post_local(server, "/api/runs",
                   [&settings, &registry](const httplib::Request&, httplib::Response& res, const std::string& body) {
                     ScenarioRequest scenario = scenario_body(body);
                     if (scenario.stage() == RunStage::fleet)
                       throw HttpError(409, "Filo kosusu icin /api/fleet/runs kullanin.");
                     ScenarioPreview preview = preview_scenario(settings, scenario, registry);
                     if (!preview.valid || !preview.executable)
                       throw HttpError(409, Json{{"message", preview.message},
                                                 {"preview", Json::parse(preview.to_json().dump())}});
                     try {
                       http::send_json(res, 202, registry.submit(scenario).to_json());
                     } catch (const StageRunnerUnavailable& e) {
                       throw HttpError(503, e.what());
                     }
                   });

  mount_run_routes(server, registry);

  // The UI index is looked up at each request, so a UI built after start is served at once.
  server.Get("/", [web_root](const httplib::Request&, httplib::Response& res) {
    std::error_code ec;
    fs::path index = web_root / "index.html";
    if (fs::is_regular_file(index, ec)) {
      res.status = 200;
      res.set_content(read_file(index), "text/html; charset=utf-8");
      return;
    }
    http::send_json(res, 200,
                    http::OJson{{"status", "ui_not_built"},
                                {"message", "Web arayüzü henüz derlenmemiş. API kullanıma hazır."},
                                {"api_docs", "/docs"}});
  });
}

}  // namespace velotrasan
