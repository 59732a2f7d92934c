#include "app/osrm/osrm_router.h"

#include <functional>

#include "app/core/catalog_store.h"
#include "app/core/http.h"
#include "app/core/request_guard.h"
#include "app/osrm/osrm_build.h"
#include "app/osrm/osrm_runtime.h"

namespace velotrasan::osrm {

namespace {

using Handler = std::function<http::OJson(const httplib::Request&)>;

// Runs an operation and maps the runtime's refusals to their statuses.
http::OJson mapped(const Handler& operation, const httplib::Request& req) {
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

void get_route(httplib::Server& server, const std::string& pattern, Handler operation, bool wrap = true) {
  server.Get(pattern, [operation, wrap](const httplib::Request& req, httplib::Response& res) {
    http::send_json(res, 200, wrap ? mapped(operation, req) : operation(req));
  });
}

void post_route(httplib::Server& server, const Settings& settings, const std::string& pattern, int status,
                Handler operation) {
  http::post_local(
      server, pattern,
      [&settings, operation, status](const httplib::Request& req, httplib::Response& res, const std::string&) {
        require_local_mutation(req, settings);
        http::send_json(res, status, mapped(operation, req));
      });
}

int limit_of(const httplib::Request& req) { return static_cast<int>(http::query_integer(req, "limit", 200, 1, 1000)); }

}  // namespace

void require_local_mutation(const httplib::Request& req, const Settings& settings) {
  http::require_local_client(req);
  if (req.remote_addr != "::1" && req.remote_addr != "127.0.0.1")
    throw HttpError(403, "OSRM yönetimi yalnız loopback istemciden yapılabilir.");
  if (req.has_header("Origin") && !trusted_mutation_origin(req.get_header_value("Origin"), settings))
    throw HttpError(403, "OSRM yönetim isteğinin Origin değeri izinli değil.");
}

void mount_osrm_routes(httplib::Server& server, const Settings& settings, OsrmRuntimeManager& manager) {
  OsrmRuntimeManager* m = &manager;
  get_route(
      server, "/api/osrm/status", [m](const httplib::Request&) { return m->status().to_json(); }, false);
  post_route(server, settings, "/api/osrm/docker/start", 200,
             [m](const httplib::Request&) { return m->start_docker_desktop().to_json(); });
  post_route(server, settings, "/api/osrm/start", 200, [m](const httplib::Request&) { return m->start().to_json(); });
  post_route(server, settings, "/api/osrm/stop", 200, [m](const httplib::Request&) { return m->stop().to_json(); });
  post_route(server, settings, "/api/osrm/restart", 200,
             [m](const httplib::Request&) { return m->restart().to_json(); });
  get_route(server, "/api/osrm/logs", [m](const httplib::Request& req) { return m->logs(limit_of(req)).to_json(); });
  for (const char* key : {"source", "working", "revisions", "matrices"}) {
    const std::string name = key;
    post_route(server, settings, "/api/osrm/folders/" + name + "/open", 200,
               [m, name](const httplib::Request&) { return m->open_location(name).to_json(); });
  }
  post_route(server, settings, "/api/osrm/builds", 202,
             [m](const httplib::Request&) { return m->builds().submit().to_json(); });
  get_route(
      server, "/api/osrm/builds", [m](const httplib::Request&) { return m->builds().list().to_json(); }, false);
  get_route(server, R"(/api/osrm/builds/([^/]+))",
            [m](const httplib::Request& req) { return m->builds().get(req.matches[1]).to_json(); });
  get_route(server, R"(/api/osrm/builds/([^/]+)/logs)",
            [m](const httplib::Request& req) { return m->builds().logs(req.matches[1], limit_of(req)).to_json(); });
  post_route(server, settings, R"(/api/osrm/builds/([^/]+)/cancel)", 200,
             [m](const httplib::Request& req) { return m->builds().cancel(req.matches[1]).to_json(); });
  for (const char* action : {"resume", "retry"})
    post_route(server, settings, std::string(R"(/api/osrm/builds/([^/]+)/)") + action, 200,
               [m](const httplib::Request& req) { return m->builds().resume(req.matches[1]).to_json(); });
}

}  // namespace velotrasan::osrm
