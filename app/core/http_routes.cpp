/*
 * Keeps a list of routes, each checked and stored by RouteTable::declare before its handler is
 * registered on the httplib server, and turns that list into an OpenAPI 3.1 document. Route paths
 * use {name} placeholders: path_placeholders lists them for checking and parameter docs, and
 * path_pattern rewrites them into regex capture groups for the server. post_local and post_reading
 * register two handlers per path, one given the library's content reader and one without.
 * api_document walks the stored routes through operation(), which adds the answers shared by every
 * route of a kind and refers to the two schemas it puts under components.
 */
#include "app/core/http_routes.h"

#include <cctype>
#include <set>
#include <stdexcept>

#include "app/core/errors.h"

namespace velotrasan::http {

// Scans left to right, each name running from a '{' to the next '}':
// "/api/runs/{run_id}/artifacts/{artifact_id}" gives run_id, then artifact_id. A path without
// braces gives an empty list.
std::vector<std::string> path_placeholders(const std::string& path) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = path.find('{', at)) != std::string::npos) {
    const std::size_t end = path.find('}', at);
    // An unclosed brace throws here; declare calls this first, so path_pattern never meets one
    // from the table's own registrations.
    if (end == std::string::npos) throw std::invalid_argument("unclosed placeholder in route path " + path);
    names.push_back(path.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return names;
}

// Copies the path and puts one capture group in place of each placeholder, so "/api/runs/{run_id}"
// becomes "/api/runs/([^/]+)" and req.matches[1] holds the run id; other characters pass through
// unchanged.
std::string path_pattern(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      // Jumps to the closing brace; the loop's ++i then steps past it.
      i = path.find('}', i);
      out += "([^/]+)";
    } else {
      out += path[i];
    }
  }
  return out;
}

// The bounds only describe the parameter in the API document; nothing is checked here.
ParamDoc year_parameter(std::string name, bool required) {
  return {std::move(name), "Planlama yılı (2000–2100).", OJson{{"type", "integer"}, {"minimum", 2000}, {"maximum", 2100}},
          required};
}

// Throws std::logic_error for a route without a leading '/', tag, summary or at least one answer,
// for a described path parameter missing from the path, and for a second route with the same
// method and path. Only a route that passes is stored.
void RouteTable::declare(MountedRoute route) {
  // A route that cannot be described is a programming error, found at start.
  if (route.path.empty() || route.path[0] != '/' || route.doc.tag.empty() || route.doc.summary.empty() ||
      route.doc.answers.empty())
    throw std::logic_error("route without a description: " + route.method + " " + route.path);
  const auto names = path_placeholders(route.path);
  for (const auto& p : route.doc.path_params) {
    bool known = false;
    for (const auto& n : names) known = known || n == p.name;
    if (!known) throw std::logic_error("described parameter not in the route path: " + route.path + " " + p.name);
  }
  for (const auto& r : routes_)
    if (r.method == route.method && r.path == route.path)
      throw std::logic_error("route mounted twice: " + route.method + " " + route.path);
  routes_.push_back(std::move(route));
}

// declare runs before the server registration, so a route that throws is never reachable.
void RouteTable::get(const std::string& path, RouteDoc doc, httplib::Server::Handler handler) {
  declare({"get", path, false, 0, std::move(doc)});
  server_.Get(path_pattern(path), std::move(handler));
}

// Registers two handlers on one pattern: httplib gives a request it expects a body for to the one
// taking a ContentReader, and other requests to the plain one. Both check the client header first.
void RouteTable::post_local(const std::string& path, RouteDoc doc, BodyHandler handler, std::size_t max_body) {
  declare({"post", path, true, max_body, std::move(doc)});
  const std::string pattern = path_pattern(path);
  // With a body: the header is checked before any byte of it is read.
  server_.Post(pattern, [handler, max_body](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    require_local_client(req);
    // Neither a length nor chunks: the request has no body (nothing is
    // waited for).
    if (!has_body(req)) return handler(req, res, std::string());
    auto body = read_body_within([&reader](const httplib::ContentReceiver& receiver) { return reader(receiver); },
                                 max_body);
    // read_body_within gives nullopt once more than max_body bytes have arrived, leaving the rest
    // unread.
    if (!body) throw HttpError(413, "İstek gövdesi boyut sınırını aşıyor.");
    handler(req, res, *body);
  });
  // Without a body (no Content-Length, or zero).
  server_.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    require_local_client(req);
    handler(req, res, req.body);
  });
}

void RouteTable::post_reading(const std::string& path, RouteDoc doc, ReadingHandler handler) {
  // max_body 0 marks the body as the handler's to read, so the document lists no 413 for this
  // route.
  declare({"post", path, true, 0, std::move(doc)});
  const std::string pattern = path_pattern(path);
  server_.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    require_local_client(req);
    handler(req, res, [&reader](const httplib::ContentReceiver& receiver) { return reader(receiver); });
  });
  server_.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    require_local_client(req);
    // The handler gets a null reader here and must check for it before reading.
    handler(req, res, nullptr);
  });
}

namespace {

// These must name the two schemas api_document puts under components, or the document's references
// point nowhere.
const char* REFUSAL_REF = "#/components/schemas/Refusal";
const char* VALIDATION_REF = "#/components/schemas/ValidationRefusal";

OJson ref(const char* to) { return OJson{{"$ref", to}}; }

// The description key is left out when empty.
OJson parameter(const ParamDoc& p, const char* in, bool required) {
  OJson out{{"name", p.name}, {"in", in}, {"required", required}, {"schema", p.schema}};
  if (!p.description.empty()) out["description"] = p.description;
  return out;
}

// An answer's own schema wins; otherwise a JSON answer of status 400 or more refers to Refusal, so
// {404, "Bilinmeyen çalışma"} gets it, while any other, such as a file, is described by its media
// type alone.
OJson answer(const AnswerDoc& a) {
  OJson media = OJson::object();
  if (!a.schema.is_null())
    media["schema"] = a.schema;
  else if (a.media_type == "application/json" && a.status >= 400)
    media["schema"] = ref(REFUSAL_REF);
  return OJson{{"description", a.description}, {"content", {{a.media_type, std::move(media)}}}};
}

// The answers every route of its kind may give besides its own.
void add_common_answers(const MountedRoute& route, OJson& responses) {
  // Adds an answer only under a status the route has not described itself, so a route's own 404 or
  // 500 text is kept.
  auto add = [&responses](int status, const char* description, const char* to) {
    const std::string key = std::to_string(status);
    if (!responses.contains(key))
      responses[key] = OJson{{"description", description}, {"content", {{"application/json", {{"schema", ref(to)}}}}}};
  };
  if (route.local_client)
    add(403, "Yerel arayüz istemci başlığı veya kaynağı eksik; gövde okunmadan reddedilir.", REFUSAL_REF);
  if (route.max_body > 0) add(413, "İstek gövdesi boyut sınırını aşıyor.", REFUSAL_REF);
  if (!route.doc.body.is_null() && route.doc.body_media_type == "application/json")
    add(422, "İstek gövdesi kayıt kurallarına uymuyor (alan hataları listesi).", VALIDATION_REF);
  // When a route both takes a JSON body and has parameters, this second 422 changes nothing and
  // the body's description stays.
  if (!route.doc.query.empty() || !route.doc.path_params.empty())
    add(422, "Parametre doğrulaması başarısız (alan hataları listesi).", VALIDATION_REF);
  add(500, "Beklenmeyen sunucu hatası (ayrıntısız; nedeni servis günlüğüne yazılır).", REFUSAL_REF);
}

// The method followed by the path with every non-alphanumeric character turned into '_': get and
// "/api/runs/{run_id}" give "get_api_runs__run_id_".
std::string operation_id(const MountedRoute& route) {
  std::string id = route.method;
  for (char c : route.path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

OJson operation(const MountedRoute& route) {
  const RouteDoc& doc = route.doc;
  OJson op{{"tags", OJson::array({doc.tag})}, {"summary", doc.summary}, {"operationId", operation_id(route)}};
  if (!doc.description.empty()) op["description"] = doc.description;

  OJson parameters = OJson::array();
  // Parameters follow placeholder order and are always required; an undescribed placeholder keeps
  // ParamDoc's default string schema, and among described entries of the same name the last wins.
  for (const auto& name : path_placeholders(route.path)) {
    ParamDoc p{name};
    for (const auto& d : doc.path_params)
      if (d.name == name) p = d;
    parameters.push_back(parameter(p, "path", true));
  }
  for (const auto& q : doc.query) parameters.push_back(parameter(q, "query", q.required));
  if (route.local_client)
    parameters.push_back(parameter({CLIENT_HEADER, "Yerel arayüz istemcisi; değişiklik yapan her istekte zorunlu.",
                                    OJson{{"type", "string"}, {"const", LOCAL_CLIENT}}},
                                   "header", true));
  if (!parameters.empty()) op["parameters"] = std::move(parameters);

  if (!doc.body.is_null()) {
    OJson body{{"required", doc.body_required}, {"content", {{doc.body_media_type, {{"schema", doc.body}}}}}};
    // Only a body read by the table, with max_body above zero, states its byte limit.
    if (route.max_body > 0)
      body["description"] = "En fazla " + std::to_string(route.max_body) + " bayt.";
    op["requestBody"] = std::move(body);
  }

  OJson responses = OJson::object();
  for (const auto& a : doc.answers) responses[std::to_string(a.status)] = answer(a);
  add_common_answers(route, responses);
  op["responses"] = std::move(responses);
  return op;
}

}  // namespace

OJson api_document(const RouteTable& routes, const ApiInfo& info) {
  OJson tags = OJson::array();
  std::set<std::string> named;
  // Tags keep the order given in info; a route tag not listed there is appended at its first
  // appearance, without description, as insert reports whether the name was new.
  for (const auto& [name, description] : info.tags) {
    tags.push_back(OJson{{"name", name}, {"description", description}});
    named.insert(name);
  }
  OJson paths = OJson::object();
  for (const auto& route : routes.routes()) {
    if (named.insert(route.doc.tag).second) tags.push_back(OJson{{"name", route.doc.tag}});
    // Routes sharing a path, such as a GET and a POST, become methods of one path item.
    paths[route.path][route.method] = operation(route);
  }
  OJson refusal{{"type", "object"},
                {"description", "Reddin gövdesi: detail bir nesne (en az \"message\") veya bir metin."},
                {"properties", {{"detail", OJson::object()}}},
                {"required", OJson::array({"detail"})}};
  OJson loc_item = OJson::object();
  // A loc element is a text or an integer, as in ["body", 12].
  loc_item["anyOf"] = OJson::array({OJson{{"type", "string"}}, OJson{{"type", "integer"}}});
  OJson item_properties = OJson::object();
  item_properties["type"] = OJson{{"type", "string"}};
  item_properties["loc"] = OJson{{"type", "array"}, {"items", loc_item}};
  item_properties["msg"] = OJson{{"type", "string"}};
  item_properties["input"] = OJson::object();
  OJson item{{"type", "object"}, {"properties", item_properties}, {"required", OJson::array({"type", "loc", "msg"})}};
  OJson validation{{"type", "object"},
                   {"properties", {{"detail", {{"type", "array"}, {"items", item}}}}},
                   {"required", OJson::array({"detail"})}};
  return OJson{{"openapi", "3.1.0"},
               {"info", {{"title", info.title}, {"description", info.description}, {"version", info.version}}},
               {"tags", std::move(tags)},
               {"paths", std::move(paths)},
               {"components", {{"schemas", {{"Refusal", std::move(refusal)}, {"ValidationRefusal", std::move(validation)}}}}}};
}

}  // namespace velotrasan::http
