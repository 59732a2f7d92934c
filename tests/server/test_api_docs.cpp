/*
 * Checks that the OpenAPI document served at /openapi.json lists exactly the (method, path) pairs
 * in the app's mounted route table, and that each one reaches a handler. It also checks that every
 * operation carries one declared group, a unique operationId, path parameters that match its
 * placeholders, and the client-header rule with its 403 answer. The /docs page must load nothing
 * from other hosts. A direct http::RouteTable test shows that a registration the table could not
 * document throws instead of being mounted. The HTTP tests each start a LiveApp on a temporary
 * older project.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/core/http_routes.h"
#include "tests/support/live_app.h"
#include "tests/support/older_project.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using nlohmann::json;
using testing::LiveApp;
using testing::TempDir;


// A concrete path for a described one: years become 2026, other
// placeholders a plausible but unknown identifier.
std::string concrete(const std::string& path) {
  // The {year} replacement has to run first; otherwise the general placeholder pattern would turn
  // it into the hex identifier. For example, "/api/data/readiness/{year}" becomes ".../2026", and
  // "/api/runs/{run_id}/cancel" becomes "/api/runs/0123456789abcdef0123456789abcdef/cancel".
  return std::regex_replace(std::regex_replace(path, std::regex(R"(\{year\})"), "2026"), std::regex(R"(\{[^}]+\})"),
                            "0123456789abcdef0123456789abcdef");
}

TEST(ApiDocs, TheDocumentDescribesExactlyTheMountedRoutesAndEachIsServed) {
  TempDir dir;
  LiveApp live(testing::older_project_settings(dir.path()));
  auto client = live.client();
  auto res = client.Get("/openapi.json");
  ASSERT_EQ(res->status, 200);
  const json doc = json::parse(res->body);

  // Pairs are (method, path) exactly as spelled in the document, such as ("get",
  // "/api/runs/{run_id}"). The set equality below therefore needs the route table to store
  // lower-case methods and brace placeholders in the same spelling.
  std::set<std::pair<std::string, std::string>> documented, mounted;
  for (const auto& [path, item] : doc["paths"].items())
    for (const auto& [method, op] : item.items()) documented.emplace(method, path);
  const auto& table = live.app().routes();
  for (const auto& route : table.routes()) mounted.emplace(route.method, route.path);
  EXPECT_EQ(documented, mounted);
  // The floor stops the equality from passing when both sides are empty or equally truncated.
  EXPECT_GE(mounted.size(), 20u);

  // Each documented route reaches its handler: the answer is never the
  // fallback of an unknown path.
  const httplib::Headers local = {{"X-Velotrasan-Client", "local-ui"}};
  for (const auto& [method, path] : documented) {
    const std::string target = concrete(path);
    // Only "get" is sent as GET; every other documented method is sent as a POST with an empty
    // JSON object body. Each request carries the local client header, so the guard does not stand
    // in for the handler.
    auto answer = method == "get" ? client.Get(target, local) : client.Post(target, local, "{}", "application/json");
    ASSERT_TRUE(answer) << method << " " << target;
    // A bare 404 is not enough to call this the fallback, because the placeholder id is unknown
    // and handlers may answer 404 themselves. Only the exact {"detail":"Not Found"} body counts.
    // Parsing without exceptions turns a non-JSON body into a discarded value, which never equals
    // that object.
    const bool fallback = answer->status == 404 && json::parse(answer->body, nullptr, false) == json{{"detail", "Not Found"}};
    EXPECT_FALSE(fallback) << method << " " << target << " is not served";
  }
  // Pins the fallback body that the loop above relies on, using a path that no route matches.
  EXPECT_EQ(json::parse(client.Get("/api/no/such/route")->body), (json{{"detail", "Not Found"}}));
}

TEST(ApiDocs, OperationsCarryGroupsParametersBodiesAndTheClientHeader) {
  TempDir dir;
  LiveApp live(testing::older_project_settings(dir.path()));
  const json doc = json::parse(live.client().Get("/openapi.json")->body);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Velotrasan Optimizasyon API");
  EXPECT_EQ(doc["info"]["version"], VERSION);

  std::set<std::string> tags, operation_ids;
  for (const auto& t : doc["tags"]) tags.insert(t["name"].get<std::string>());
  // Each of these group names must be declared in the top-level tags list; operations may only use
  // declared groups.
  for (const char* group : {"veri", "ağ ana verisi", "servis", "çalışmalar", "senaryolar", "Stage 2"})
    EXPECT_TRUE(tags.count(group)) << group;

  for (const auto& [path, item] : doc["paths"].items())
    for (const auto& [method, op] : item.items()) {
      const std::string where = method + " " + path;
      // Exactly one tag per operation. insert(...).second is false for an operationId seen before,
      // so any duplicate across the whole document fails.
      ASSERT_EQ(op["tags"].size(), 1u) << where;
      EXPECT_TRUE(tags.count(op["tags"][0].get<std::string>())) << where;
      EXPECT_TRUE(operation_ids.insert(op["operationId"].get<std::string>()).second) << where;
      EXPECT_TRUE(op["responses"].contains("500")) << where;
      std::set<std::string> path_params;
      bool client_header = false;
      // An operation with no "parameters" key is treated as having none, rather than indexing a
      // missing member.
      for (const auto& p : op.value("parameters", json::array())) {
        if (p["in"] == "path") {
          EXPECT_TRUE(p["required"].get<bool>()) << where;
          path_params.insert(p["name"].get<std::string>());
        }
        if (p["in"] == "header" && p["name"] == "X-Velotrasan-Client") {
          // The header counts only when it is both required and fixed to the constant "local-ui";
          // an optional or free-form header does not count.
          client_header = p["required"].get<bool>() && p["schema"]["const"] == "local-ui";
        }
      }
      // The comparison runs both ways: a placeholder with no parameter, or a parameter with no
      // placeholder, fails. For example, "/api/runs/{run_id}" must document exactly {"run_id"}.
      const auto placeholders = http::path_placeholders(path);
      EXPECT_EQ(path_params, std::set<std::string>(placeholders.begin(), placeholders.end())) << where;
      // Every mutating route requires the local client header.
      if (method == "post") EXPECT_TRUE(client_header) << where;
      if (client_header) EXPECT_TRUE(op["responses"].contains("403")) << where;
    }

  // The bodies come from the records' field tables.
  const json preview = doc["paths"]["/api/scenarios/preview"]["post"];
  const json scenario = preview["requestBody"]["content"]["application/json"]["schema"];
  EXPECT_EQ(scenario["type"], "object");
  EXPECT_TRUE(scenario["properties"].contains("stage"));
  EXPECT_TRUE(preview["responses"].contains("422"));
  // For the multipart upload, year must be a 32-bit integer and each file part a binary string.
  // The required list is compared as a JSON array, so its order matters as well as its members.
  const json upload = doc["paths"]["/api/data/imports"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"];
  EXPECT_EQ(upload["properties"]["year"], (json{{"type", "integer"}, {"format", "int32"}}));
  EXPECT_EQ(upload["properties"]["pallet_file"], (json{{"type", "string"}, {"format", "binary"}}));
  EXPECT_EQ(upload["required"], (json{"year", "frequency_file", "pallet_file"}));
  const json runs = doc["paths"]["/api/runs"]["get"];
  EXPECT_EQ(runs["responses"]["200"]["content"]["application/json"]["schema"]["type"], "object");
}

TEST(ApiDocs, TheDocsPageIsSelfContained) {
  TempDir dir;
  LiveApp live(testing::older_project_settings(dir.path()));
  auto res = live.client().Get("/docs");
  ASSERT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(res->body.find("/openapi.json"), std::string::npos);
  // Its policy is sent as a header (a <meta> policy cannot forbid framing).
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // Nothing is loaded from elsewhere.
  EXPECT_EQ(res->body.find("src=\"http"), std::string::npos);
  EXPECT_EQ(res->body.find("href=\"http"), std::string::npos);
}

// Each bad registration must throw std::logic_error and leave the table unchanged, so only the
// first "/a/{id}" survives. "mounted twice" repeats the same method and path. The other cases lack
// a required doc field, name a path parameter the path does not contain, or use a path without a
// leading slash.
TEST(RouteTable, RefusesRoutesItCannotDescribe) {
  httplib::Server server;
  http::RouteTable routes(server);
  auto noop = [](const httplib::Request&, httplib::Response&) {};
  const http::RouteDoc ok{.tag = "t", .summary = "s", .answers = {{200, "ok"}}};
  routes.get("/a/{id}", ok, noop);
  struct Case {
    const char* what;
    std::string path;
    http::RouteDoc doc;
  } cases[] = {
      {"no group", "/b", {.summary = "s", .answers = {{200, "ok"}}}},
      {"no summary", "/b", {.tag = "t", .answers = {{200, "ok"}}}},
      {"no answers", "/b", {.tag = "t", .summary = "s"}},
      {"parameter not in path", "/b/{id}", {.tag = "t", .summary = "s", .path_params = {{"other"}}, .answers = {{200, "ok"}}}},
      {"mounted twice", "/a/{id}", ok},
      {"relative path", "b", ok},
  };
  for (const auto& c : cases) EXPECT_THROW(routes.get(c.path, c.doc, noop), std::logic_error) << c.what;
  EXPECT_EQ(routes.routes().size(), 1u);
  // Each {name} placeholder becomes a capture group that matches one non-empty segment without
  // slashes, in left-to-right order.
  EXPECT_EQ(http::path_pattern("/api/runs/{run_id}/artifacts/{artifact_id}"), "/api/runs/([^/]+)/artifacts/([^/]+)");
}

}  // namespace
}  // namespace velotrasan
