/*
 * Mounts the HTTP routes that report on and control the local OSRM runtime and its
 * data-preparation builds. Each route wraps a lambda that calls the OsrmRuntimeManager, and mapped
 * turns the runtime's refusal exceptions into HTTP errors with status 404, 409 or 503. GET routes
 * go through get_route; POST routes go through post_route, which registers them as local posts and
 * runs require_local_mutation before the operation. The lambdas hold a raw pointer to the manager
 * and a reference to the settings, so both must outlive the route table.
 */
#include "app/osrm/osrm_router.h"

#include <functional>

#include "app/core/catalog_store.h"
#include "app/core/http.h"
#include "app/core/http_routes.h"
#include "app/core/request_guard.h"
#include "app/osrm/osrm_build.h"
#include "app/osrm/osrm_runtime.h"

namespace velotrasan::osrm {

namespace {

using Handler = std::function<http::OJson(const httplib::Request&)>;

// Runs an operation and maps the runtime's refusals to their statuses.
http::OJson mapped(const Handler& operation, const httplib::Request& req) {
  // Catch clauses are tried in order, so a refusal matching an earlier type gets that status, not
  // the 503 of OsrmRuntimeError. Any other exception passes through unchanged.
  try {
    return operation(req);
  } catch (const OsrmNotFound& e) {
    throw HttpError(404, e.what());
  } catch (const OsrmConflict& e) {
    throw HttpError(409, e.what());
  } catch (const DataConflict& e) {
    throw HttpError(409, e.what());
  } catch (const OsrmRuntimeError& e) {
    throw HttpError(503, e.what());
  }
}

// Every route documented here shares this one tag.
const char* TAG = "yerel OSRM";

http::RouteDoc described(std::string summary, std::vector<http::AnswerDoc> answers,
                         std::vector<http::ParamDoc> path_params = {}, std::vector<http::ParamDoc> query = {}) {
  return {.tag = TAG,
          .summary = std::move(summary),
          .path_params = std::move(path_params),
          .query = std::move(query),
          .answers = std::move(answers)};
}

// The refusals every runtime operation may give.
std::vector<http::AnswerDoc> with_refusals(http::AnswerDoc success) {
  // The success answer comes first, followed by the three statuses that mapped can produce.
  return {std::move(success),
          {404, "Bulunamadı veya bu sistemde kullanılamıyor."},
          {409, "Çakışma (süren matris işi, veri hazırlığı veya güvenilmeyen konteyner)."},
          {503, "Konteyner aracı veya rota motoru yanıt vermiyor."}};
}

// With wrap false, the operation's exceptions reach the route table unmapped. The status route and
// the build list use this.
void get_route(http::RouteTable& routes, const std::string& path, http::RouteDoc doc, Handler operation,
               bool wrap = true) {
  // The operation and wrap are captured by value, so the handler stays valid after get_route
  // returns.
  routes.get(path, std::move(doc), [operation, wrap](const httplib::Request& req, httplib::Response& res) {
    http::send_json(res, 200, wrap ? mapped(operation, req) : operation(req));
  });
}

void post_route(http::RouteTable& routes, const Settings& settings, const std::string& path, http::RouteDoc doc,
                int status, Handler operation) {
  // This replaces any description already set in doc.
  doc.description = "Yalnız loopback istemciden, izinli Origin ile.";
  routes.post_local(
      path, std::move(doc),
      [&settings, operation, status](const httplib::Request& req, httplib::Response& res, const std::string&) {
        // The check runs before the operation, so a refused request changes nothing.
        require_local_mutation(req, settings);
        http::send_json(res, status, mapped(operation, req));
      });
}

// Passes a default of 200 and bounds of 1 and 1000, matching the documented limit parameter.
int limit_of(const httplib::Request& req) { return static_cast<int>(http::query_integer(req, "limit", 200, 1, 1000)); }

}  // namespace

void require_local_mutation(const httplib::Request& req, const Settings& settings) {
  http::require_local_client(req);
  if (req.remote_addr != "::1" && req.remote_addr != "127.0.0.1")
    throw HttpError(403, "OSRM yönetimi yalnız loopback istemciden yapılabilir.");
  // A request without an Origin header passes. Only a present Origin must be trusted by
  // trusted_mutation_origin.
  if (req.has_header("Origin") && !trusted_mutation_origin(req.get_header_value("Origin"), settings))
    throw HttpError(403, "OSRM yönetim isteğinin Origin değeri izinli değil.");
}

void mount_osrm_routes(http::RouteTable& routes, const Settings& settings, OsrmRuntimeManager& manager) {
  // Every route lambda copies this pointer instead of holding the manager by reference.
  OsrmRuntimeManager* m = &manager;
  const http::OJson object{{"type", "object"}};
  const http::AnswerDoc status_answer{200, "Araç, arka plan hizmeti, imaj, veri kümesi, konteyner, servis ve çalışma "
                                           "alanı durumu.", object};
  const http::ParamDoc build_id{"build_id", "Veri hazırlığı kimliği."};
  const http::ParamDoc limit{"limit", "En fazla kaç satır (varsayılan 200).",
                             http::OJson{{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"default", 200}}};
  const http::AnswerDoc build_answer{200, "Veri hazırlığı işi.", object};
  const http::AnswerDoc logs_answer{200, "Günlük satırları.", object};

  // Status is unwrapped, so the request succeeds with 200 whenever status() returns normally.
  get_route(
      routes, "/api/osrm/status", described("Rota motoru durumu", {status_answer}),
      [m](const httplib::Request&) { return m->status().to_json(); }, false);
  post_route(routes, settings, "/api/osrm/docker/start", described("Docker Desktop'ı başlat", with_refusals(status_answer)),
             200, [m](const httplib::Request&) { return m->start_docker_desktop().to_json(); });
  post_route(routes, settings, "/api/osrm/start", described("Rota motorunu başlat", with_refusals(status_answer)), 200,
             [m](const httplib::Request&) { return m->start().to_json(); });
  post_route(routes, settings, "/api/osrm/stop", described("Rota motorunu durdur", with_refusals(status_answer)), 200,
             [m](const httplib::Request&) { return m->stop().to_json(); });
  post_route(routes, settings, "/api/osrm/restart", described("Rota motorunu yeniden başlat", with_refusals(status_answer)),
             200, [m](const httplib::Request&) { return m->restart().to_json(); });
  get_route(routes, "/api/osrm/logs", described("Rota motoru günlüğü", with_refusals(logs_answer), {}, {limit}),
            [m](const httplib::Request& req) { return m->logs(limit_of(req)).to_json(); });
  post_route(routes, settings, "/api/osrm/folders/{folder}/open",
             described("Klasörü dosya yöneticisinde aç",
                       with_refusals({200, "Açılan klasör.", object}),
                       {{"folder", "Klasör.",
                         http::OJson{{"type", "string"}, {"enum", {"source", "working", "revisions", "matrices"}}}}}),
             200, [m](const httplib::Request& req) {
               // matches[1] is the {folder} path segment. The check mirrors the documented enum,
               // so a name such as "cache" becomes a 404 through mapped.
               const std::string name = req.matches[1];
               if (name != "source" && name != "working" && name != "revisions" && name != "matrices")
                 throw OsrmNotFound("Klasör bulunamadı.");
               return m->open_location(name).to_json();
             });
  // A successful submission answers 202, not 200, because the build is only queued.
  post_route(routes, settings, "/api/osrm/builds",
             described("Veri hazırlığını başlat", with_refusals({202, "Kuyruğa alınan veri hazırlığı.", object})), 202,
             [m](const httplib::Request&) { return m->builds().submit().to_json(); });
  get_route(
      routes, "/api/osrm/builds", described("Veri hazırlıkları", {{200, "Veri hazırlığı işleri.", object}}),
      [m](const httplib::Request&) { return m->builds().list().to_json(); }, false);
  get_route(routes, "/api/osrm/builds/{build_id}", described("Veri hazırlığı", with_refusals(build_answer), {build_id}),
            [m](const httplib::Request& req) { return m->builds().get(req.matches[1]).to_json(); });
  get_route(routes, "/api/osrm/builds/{build_id}/logs",
            described("Veri hazırlığı günlüğü", with_refusals(logs_answer), {build_id}, {limit}),
            [m](const httplib::Request& req) { return m->builds().logs(req.matches[1], limit_of(req)).to_json(); });
  post_route(routes, settings, "/api/osrm/builds/{build_id}/cancel",
             described("Veri hazırlığını iptal et", with_refusals(build_answer), {build_id}), 200,
             [m](const httplib::Request& req) { return m->builds().cancel(req.matches[1]).to_json(); });
  // Both the resume and retry routes call builds().resume; only their documented summaries differ.
  for (const char* action : {"resume", "retry"})
    post_route(routes, settings, std::string("/api/osrm/builds/{build_id}/") + action,
               described(std::string(action) == "resume" ? "Veri hazırlığını sürdür" : "Veri hazırlığını yeniden dene",
                         with_refusals(build_answer), {build_id}),
               200, [m](const httplib::Request& req) { return m->builds().resume(req.matches[1]).to_json(); });
}

}  // namespace velotrasan::osrm
