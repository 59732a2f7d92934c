/*
 * Mounts the two Stage 2 source routes and their handlers. The handlers read through the stage2
 * source helpers over the RunRegistry and send the resulting records as JSON.
 */
#include "app/server/stage2_routes.h"

#include <regex>

#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/http_routes.h"
#include "app/core/record_fields.h"
#include "app/core/runs.h"
#include "app/stage2/stage2_source.h"

namespace velotrasan {

namespace {

constexpr const char* SOURCE_NOT_FOUND = "Kaynak Stage 1 çalışma kaydı bulunamadı.";

void send_context(RunRegistry& registry, const httplib::Request& req, httplib::Response& res) {
  // The run id must be 32 lowercase hex characters. Anything else is answered as a missing source
  // rather than as a validation error.
  static const std::regex run_id_pattern("^[a-f0-9]{32}$");
  const std::string run_id = req.matches[1];
  if (!std::regex_match(run_id, run_id_pattern)) throw HttpError(404, SOURCE_NOT_FOUND);
  try {
    http::send_json(res, 200, inspect_stage2_source(registry, run_id).context.to_json());
  } catch (const RunNotFound&) {
    throw HttpError(404, SOURCE_NOT_FOUND);
  }
}

void send_sources(RunRegistry& registry, const httplib::Request& req, httplib::Response& res) {
  // A missing year is reported as a "missing" validation error. A present year must be an integer
  // from 2000 to 2100, so the default 0 is never used.
  if (!req.has_param("year"))
    raise_if_errors(http::Json::array(
        {{{"type", "missing"}, {"loc", {"query", "year"}}, {"msg", "Field required"}, {"input", nullptr}}}));
  const int year = static_cast<int>(http::query_integer(req, "year", 0, 2000, 2100));
  http::send_json(res, 200, list_stage2_sources(registry, year).to_json());
}

}  // namespace

// Both handlers capture the registry by reference, so it must outlive the routes.
void mount_stage2_routes(http::RouteTable& routes, RunRegistry& registry) {
  const char* TAG = "Stage 2";
  routes.get("/api/stage2/sources",
             {.tag = TAG,
              .summary = "Stage 2 kaynakları",
              .description = "Yılın Stage 2 için kullanılabilir başarılı Stage 1 çalışmaları.",
              .query = {http::year_parameter("year", true)},
              .answers = {{200, "Kaynak listesi.", http::record_schema<Stage2SourcesResponse>()}}},
             [&registry](const httplib::Request& req, httplib::Response& res) { send_sources(registry, req, res); });
  routes.get("/api/runs/{run_id}/stage2-context",
             {.tag = TAG,
              .summary = "Stage 2 kaynak bağlamı",
              .description = "Bir Stage 1 çalışmasının Stage 2 için ayları ve merkezleri.",
              .path_params = {{"run_id", "Kaynak Stage 1 çalışmasının kimliği."}},
              .answers = {{200, "Kaynak bağlamı.", http::record_schema<Stage2ContextResponse>()},
                          {404, SOURCE_NOT_FOUND}}},
             [&registry](const httplib::Request& req, httplib::Response& res) { send_context(registry, req, res); });
}

}  // namespace velotrasan
