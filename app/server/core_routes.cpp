/*
 * Mounts the service's core HTTP routes: health, planning-year readiness, scenario preview, run
 * submission, the run routes and the UI index. Each route pairs its API description (tag, summary,
 * parameters, answers) with a handler lambda. The handlers capture the application's settings and
 * registry by reference, so the Application must outlive the route table. Handlers report failures
 * by throwing HttpError with the status to answer. Preview and submission share the same body
 * parsing and both refuse fleet scenarios with 409 before doing any other work.
 */
#include "app/server/core_routes.h"

#include <charconv>

#include "app/core/errors.h"
#include "app/server/health.h"
#include "app/core/http.h"
#include "app/core/http_static.h"
#include "app/core/http_routes.h"
#include "app/server/readiness.h"
#include "app/server/run_routes.h"
#include "app/core/runs.h"
#include "app/server/scenarios.h"
#include "app/stage2/stage2_source.h"

namespace velotrasan {

namespace {

// Parses the body with http::parse_json_body and builds the scenario from that JSON; a malformed
// body fails here, before any handler logic runs.
ScenarioRequest scenario_body(const std::string& body) {
  return ScenarioRequest::from_json(http::parse_json_body(body));
}

}  // namespace

// settings and registry are references into the Application; every handler below captures them by
// reference, so they must stay alive as long as the mounted routes.
void mount_core_routes(http::RouteTable& routes, Application& app, const fs::path& web_root) {
  const Settings& settings = app.settings();
  RunRegistry& registry = app.registry();
  // Tag names that group the routes in the generated API description.
  const char* SERVICE = "servis";
  const char* SCENARIOS = "senaryolar";

  routes.get("/api/health",
             {.tag = SERVICE,
              .summary = "Servis sağlığı",
              .description = "Proje klasörleri, hesaplama betiği ve çalışma alanı denetimleri; her zaman 200.",
              .answers = {{200, "Sağlık durumu.", http::record_schema<HealthResponse>()}}},
             [&settings](const httplib::Request&, httplib::Response& res) {
               http::send_json(res, 200, system_health(settings).to_json());
             });

  routes.get("/api/data/years",
             {.tag = SERVICE,
              .summary = "Planlama yılları",
              .answers = {{200, "Bilinen yılların hazırlık durumu.", http::record_schema<YearsResponse>()}}},
             [&settings](const httplib::Request&, httplib::Response& res) {
               http::send_json(res, 200, list_year_readiness(settings).to_json());
             });

  routes.get("/api/data/readiness/{year}",
             {.tag = SERVICE,
              .summary = "Yıl hazırlığı",
              .description = "Yılın girdilerinin denetimleri ve hangi çalışma türleri için yeterli oldukları.",
              .path_params = {http::year_parameter()},
              .answers = {{200, "Yılın hazırlık durumu.", http::record_schema<YearReadiness>()},
                          {422, "Yıl 2000–2100 aralığında olmalıdır."}}},
             [&settings](const httplib::Request& req, httplib::Response& res) {
               // req.matches[1] is the {year} capture. The description promises 422 for a year
               // outside 2000–2100, which path_year is left to enforce.
               int year = http::path_year(req.matches[1]);
               http::send_json(res, 200, check_year_readiness(settings, year).to_json());
             });

  routes.post_local("/api/scenarios/preview",
                    {.tag = SCENARIOS,
                     .summary = "Senaryo ön izlemesi",
                     .description = "Senaryonun geçerliliği, çalıştırılabilirliği ve girdileri; hiçbir şey başlatılmaz.",
                     .body = http::record_schema<ScenarioRequest>(),
                     .answers = {{200, "Ön izleme.", http::record_schema<ScenarioPreview>()},
                                 {409, "Filo senaryoları kendi yolunu kullanır."}}},
                    [&settings, &registry](const httplib::Request&, httplib::Response& res, const std::string& body) {
                      // The fleet check needs the parsed scenario, so a body that is not a valid
                      // scenario fails first, and a fleet scenario answers 409 with a pointer to
                      // its own route.
                      ScenarioRequest scenario = scenario_body(body);
                      if (scenario.stage() == RunStage::fleet)
                        throw HttpError(409, "Filo preview icin /api/fleet/scenarios/preview kullanin.");
                      http::send_json(res, 200, preview_scenario(settings, scenario, registry).to_json());
                    });

  routes.post_local(
      "/api/runs",
      {.tag = SCENARIOS,
       .summary = "Çalışma başlat",
       .description = "Ön izlemesi geçerli ve çalıştırılabilir senaryoyu kuyruğa alır.",
       .body = http::record_schema<ScenarioRequest>(),
       .answers = {{202, "Kuyruğa alınan çalışma.", http::record_schema<RunPublic>()},
                   {409, "Ön izleme geçerli veya çalıştırılabilir değil (detail: message ve preview), filo senaryosu "
                         "ya da kaynak değişti."},
                   {503, "Bu çalışma türü için hesaplama bileşeni kullanılamıyor."}}},
      [&settings, &registry](const httplib::Request&, httplib::Response& res, const std::string& body) {
        ScenarioRequest scenario = scenario_body(body);
        if (scenario.stage() == RunStage::fleet) throw HttpError(409, "Filo kosusu icin /api/fleet/runs kullanin.");
        // Submission recomputes the preview instead of trusting one the client fetched earlier, so
        // inputs that changed since then are caught. A preview that is invalid or not executable
        // answers 409 carrying both the message and the whole preview.
        ScenarioPreview preview = preview_scenario(settings, scenario, registry);
        if (!preview.valid || !preview.executable)
          throw HttpError(409, Json{{"message", preview.message}, {"preview", Json::parse(preview.to_json().dump())}});
        // Only two submission failures are mapped: a stage without a usable runner answers 503,
        // and a Stage 2 source that changed answers 409. Other exceptions propagate unchanged.
        try {
          http::send_json(res, 202, registry.submit(scenario).to_json());
        } catch (const StageRunnerUnavailable& e) {
          throw HttpError(503, e.what());
        } catch (const Stage2SourceError& e) {
          // The source changed between the preview and the submission.
          throw HttpError(409, e.what());
        }
      });

  // The run routes share the same registry that accepts submissions above.
  mount_run_routes(routes, registry);

  // The UI index is looked up at each request, so a UI built after start is served at once.
  routes.get("/",
             {.tag = SERVICE,
              .summary = "Web arayüzü",
              .description = "Arayüz derlenmişse index.html, değilse API'nin hazır olduğunu söyleyen nesne.",
              .answers = {{200, "Arayüz sayfası veya {status, message, api_docs} nesnesi.", nullptr, "text/html"}}},
             [ui = http::StaticFiles(web_root)](const httplib::Request& req, httplib::Response& res) {
               // When index.html cannot be served, the route still answers 200, but with a JSON
               // object pointing to /docs rather than a 404. This keeps "/" usable before the UI
               // is built.
               if (ui.serve(req, res, "index.html")) return;
               http::send_json(res, 200,
                               http::OJson{{"status", "ui_not_built"},
                                           {"message", "Web arayüzü henüz derlenmemiş. API kullanıma hazır."},
                                           {"api_docs", "/docs"}});
             });
}

}  // namespace velotrasan
