#pragma once
// The route table: every route of the service is declared once, with the
// description the API document is generated from (group, summary,
// parameters, body, answers), and registered on the server in the same
// step. Routers receive only the table, never the server, so no route can
// be mounted without being described.
//
//   routes.get("/api/runs/{run_id}",
//              {.tag = "çalışmalar", .summary = "Çalışma kaydı",
//               .answers = {{200, "Çalışma", record_schema<RunPublic>()}, {404, "Bilinmeyen çalışma"}}},
//              [](const httplib::Request& req, httplib::Response& res) { ... req.matches[1] ... });
//
// A path's {placeholders} become the route's capture groups in order (one
// path segment each).
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/core/http.h"
#include "app/core/record_fields.h"

namespace velotrasan::http {

struct ParamDoc {
  std::string name;
  std::string description = "";
  OJson schema = OJson{{"type", "string"}};
  bool required = false;  // path parameters are always required
};

struct AnswerDoc {
  int status = 200;
  std::string description;
  // Schema of a JSON body; null for a refusal ({"detail": ...}) or for a
  // body described by its media type only (a file).
  OJson schema = nullptr;
  std::string media_type = "application/json";
};

struct RouteDoc {
  std::string tag;  // the route group of the API description
  std::string summary;
  std::string description = "";
  std::vector<ParamDoc> path_params = {};  // undescribed placeholders are texts
  std::vector<ParamDoc> query = {};
  OJson body = nullptr;  // schema of the request body, when the route takes one
  std::string body_media_type = "application/json";
  bool body_required = true;
  std::vector<AnswerDoc> answers = {};
};

struct MountedRoute {
  std::string method;  // "get" | "post"
  std::string path;    // "/api/runs/{run_id}"
  bool local_client = false;  // the X-Velotrasan-Client header is required
  std::size_t max_body = 0;   // largest body read by the table (0: read by the handler)
  RouteDoc doc;
};

// A year parameter: an integer 2000..2100.
ParamDoc year_parameter(std::string name = "year", bool required = true);

// The schema of a declared record, for route descriptions.
template <class R>
OJson record_schema(RecordForm form = RecordForm::stored) {
  return R::field_table().schema(form);
}

// Handler of a POST whose body the handler reads itself through `read`
// (nullptr when the request has no body).
using ReadingHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const BodyChunkReader& read)>;

class RouteTable {
public:
  explicit RouteTable(httplib::Server& server) : server_(server) {}
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  void get(const std::string& path, RouteDoc doc, httplib::Server::Handler handler);
  // A POST that first requires the local client header (before any body
  // byte is read), then reads at most `max_body` bytes (413 beyond) and
  // calls the handler with the body.
  void post_local(const std::string& path, RouteDoc doc, BodyHandler handler,
                  std::size_t max_body = MAX_JSON_BODY_BYTES);
  // A POST that requires the local client header, then lets the handler
  // read the body (uploads).
  void post_reading(const std::string& path, RouteDoc doc, ReadingHandler handler);

  const std::vector<MountedRoute>& routes() const { return routes_; }

private:
  void declare(MountedRoute route);

  httplib::Server& server_;
  std::vector<MountedRoute> routes_;
};

// "/api/runs/{run_id}/artifacts/{artifact_id}" → its placeholders in order.
std::vector<std::string> path_placeholders(const std::string& path);
// The server pattern of a path: each placeholder one captured segment.
std::string path_pattern(const std::string& path);

// The API document (OpenAPI 3.1) of the mounted routes.
struct ApiInfo {
  std::string title;
  std::string description;
  std::string version;
  std::vector<std::pair<std::string, std::string>> tags;  // name, description; in this order
};
OJson api_document(const RouteTable& routes, const ApiInfo& info);

}  // namespace velotrasan::http
