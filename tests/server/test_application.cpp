/*
 * Exercises the service end to end through LiveApp on temporary layouts built by project_settings.
 * The tests cover the health report, the UI index and static mount, the request guard in packaged
 * and development modes, CORS, error bodies, the single-instance rules and OSRM route mounting.
 * Host, origin, API-path, error-body and download-filename helpers are also called in process,
 * with no server. Each test makes its own TempDir, so no runtime state passes between tests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/request_guard.h"
#include "tests/support/live_app.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using testing::LiveApp;
using testing::TempDir;

// Only project/Data is created; with_sources adds a one-line src/stage1_depot_selection.py. The
// web folder is never created here, so UI tests start without it unless they build it themselves,
// either before starting the app or while it runs.
Settings project_settings(const TempDir& dir, bool with_sources) {
  Settings s;
  s.project_root = dir / "project";
  s.runtime_root = dir / "runtime";
  s.web_static_root = dir / "web";
  fs::create_directories(s.project_root / "Data");
  if (with_sources) {
    fs::create_directories(s.project_root / "src");
    std::ofstream(s.project_root / "src/stage1_depot_selection.py") << "def run_stage1(**kw): pass\n";
  }
  return s;
}

// Without sources, the legacy and adapter checks report error and the overall status is
// "degraded", yet the answer is still 200. The checks are compared as a key→status map, so their
// order does not matter here.
TEST(Health, DegradedWithoutSourcesButAlways200) {
  TempDir dir;
  LiveApp live(project_settings(dir, false));
  auto res = live.client().Get("/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["status"], "degraded");
  EXPECT_EQ(body["message"], "Servis çalışıyor; bazı proje bileşenleri hazır değil.");
  EXPECT_EQ(body["version"], "0.1.0-rc8");
  std::map<std::string, std::string> statuses;
  for (const auto& c : body["checks"]) statuses[c["key"]] = c["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"project_root", "ok"},
                                                          {"data_directory", "ok"},
                                                          {"legacy_source", "error"},
                                                          {"stage1_adapter_source", "error"},
                                                          {"runtime_writable", "ok"}}));
  // No probe file is left in the runtime root.
  for (const auto& e : fs::directory_iterator(dir / "runtime"))
    EXPECT_EQ(e.path().filename().string().rfind("health-", 0), std::string::npos);
}

TEST(Health, OkWhenProjectComplete) {
  TempDir dir;
  LiveApp live(project_settings(dir, true));
  auto body = nlohmann::json::parse(live.client().Get("/api/health")->body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"], "Yerel optimizasyon servisi çalışmaya hazır.");
  // Reads the fifth check by position, so the order of checks is part of what this test pins.
  EXPECT_EQ(body["checks"][4]["message"], "Senaryo klasörü oluşturulabilir ve yazılabilir.");
}

// The index is looked up on each request to "/": before the file exists the JSON fallback is
// served, and once it is written the same running app serves it as text/html.
TEST(UiIndex, FallbackThenIndexWithoutRestart) {
  TempDir dir;
  LiveApp live(project_settings(dir, true));
  auto client = live.client();
  auto first = client.Get("/");
  ASSERT_TRUE(first);
  auto body = nlohmann::json::parse(first->body);
  EXPECT_EQ(body, (nlohmann::json{{"status", "ui_not_built"},
                                  {"message", "Web arayüzü henüz derlenmemiş. API kullanıma hazır."},
                                  {"api_docs", "/docs"}}));
  fs::create_directories(dir / "web");
  std::ofstream(dir / "web/index.html") << "<title>Velotrasan</title>";
  std::ofstream(dir / "web/app.js") << "x";
  auto second = client.Get("/");
  EXPECT_EQ(second->body, "<title>Velotrasan</title>");
  EXPECT_EQ(second->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  // Other UI files need the static mount, which exists only when the folder existed at start.
  EXPECT_EQ(client.Get("/app.js")->status, 404);
}

// secret.txt sits beside the web folder. Neither a literal ".." nor the percent-encoded "%2e%2e"
// may reach it, and a directory path answers 404 instead of a listing.
TEST(UiIndex, StaticMountServesFilesButNoTraversal) {
  TempDir dir;
  fs::create_directories(dir / "web/assets");
  std::ofstream(dir / "web/assets/app.js") << "console.log(1)";
  std::ofstream(dir / "secret.txt") << "secret";
  LiveApp live(project_settings(dir, true));
  auto client = live.client();
  EXPECT_EQ(client.Get("/assets/app.js")->body, "console.log(1)");
  EXPECT_NE(client.Get("/../secret.txt")->body, "secret");
  EXPECT_NE(client.Get("/assets/%2e%2e/%2e%2e/secret.txt")->body, "secret");
  EXPECT_EQ(client.Get("/assets/")->status, 404);  // no directory listing
}

TEST(RequestGuard, TrustedHostTable) {
  struct Case {
    const char* host;  // nullptr: header absent
    bool trusted;
  } cases[] = {
      {"localhost", true},       {"localhost:8787", true},  {"LOCALHOST", true},      {"127.0.0.1:8787", true},
      {"[::1]:8787", true},      {"[::1]", true},           {"localhost:", true},     {"localhost:9999", false},
      {"evil.com", false},       {"localhost@evil", false}, {"local/host", false},    {"", false},
      {nullptr, false},          {"127.0.0.1:99999", false}, {"127.0.0.1:80a", false}, {"::1", false},
      {"localhost\r\nX: y", false}, {"127.0.0.2", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    // A nullptr maps to an empty optional, which is kept distinct from an empty string.
    if (c.host) h = c.host;
    EXPECT_EQ(trusted_local_host(h, 8787), c.trusted) << (c.host ? c.host : "(absent)");
  }
}

// Loopback origins on the service port, with trailing slashes ignored, and the configured
// cors_origins are trusted. Another port, https, another host, an empty origin and the literal
// "null" are not, and an absent origin is refused.
TEST(RequestGuard, MutationOriginTable) {
  Settings s;
  s.port = 8787;
  s.cors_origins = {"http://localhost:3000"};
  struct Case {
    const char* origin;
    bool trusted;
  } cases[] = {
      {"http://127.0.0.1:8787", true},  {"http://127.0.0.1:8787/", true}, {"http://localhost:8787//", true},
      {"http://localhost:3000", true},  {"http://127.0.0.1:8788", false}, {"https://127.0.0.1:8787", false},
      {"http://evil.com", false},       {"", false},                      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_mutation_origin(std::string_view(c.origin), s), c.trusted) << c.origin;
  EXPECT_FALSE(trusted_mutation_origin(std::nullopt, s));
}

// Per these cases, matching ignores case and repeated slashes, and the bare "/api" counts. "/apix"
// does not, since the prefix must end at a segment boundary, and neither does "/api" found deeper
// in a path.
TEST(RequestGuard, ApiPathSpellings) {
  for (const char* p : {"/api/health", "/API/health", "//api/health", "/api//runs", "/Api/x", "/api"})
    EXPECT_TRUE(is_api_path(p)) << p;
  for (const char* p : {"/", "/index.html", "/apix", "/assets/api/x"}) EXPECT_FALSE(is_api_path(p)) << p;
}

struct GuardCase {
  const char* label;
  const char* method;
  std::string path;
  httplib::Headers headers;
  // Expected status with packaged mode on, the only mode this struct is used with.
  int packaged_status;     // status with the guard on
  const char* code;        // refusal code, or nullptr
};

TEST(RequestGuard, PackagedModeOverHttp) {
  TempDir dir;
  Settings s = project_settings(dir, true);
  s.packaged = true;
  LiveApp live(s);
  const std::string port = std::to_string(live.port());
  const std::string loopback = "http://127.0.0.1:" + port;
  GuardCase cases[] = {
      {"localhost without port", "GET", "/api/health", {{"Host", "localhost"}}, 200, nullptr},
      {"localhost other port", "GET", "/api/health", {{"Host", "localhost:1"}}, 400, "untrusted_host"},
      {"ipv6 with port", "GET", "/api/health", {{"Host", "[::1]:" + port}}, 200, nullptr},
      {"at sign", "GET", "/api/health", {{"Host", "localhost@evil.com"}}, 400, "untrusted_host"},
      {"upper case", "GET", "/api/health", {{"Host", "LOCALHOST:" + port}}, 200, nullptr},
      {"upper-case path", "GET", "/API/health", {{"Host", "evil.com"}}, 400, "untrusted_host"},
      {"doubled slash", "GET", "//api/health", {{"Host", "evil.com"}}, 400, "untrusted_host"},
      {"encoded slash", "GET", "/api%2Fhealth", {{"Host", "evil.com"}}, 400, "untrusted_host"},
      {"UI outside the guard", "GET", "/", {{"Host", "evil.com"}}, 200, nullptr},
      {"cancel with header, origin and slash", "POST", "/api/runs/" + std::string(32, 'a') + "/cancel",
       {{"Host", "127.0.0.1:" + port}, {"Origin", loopback + "/"}, {"X-Velotrasan-Client", "local-ui"}}, 404,
       nullptr},
      {"post without client header", "POST", "/api/runs/" + std::string(32, 'a') + "/cancel",
       {{"Host", "127.0.0.1:" + port}, {"Origin", loopback}}, 403, "local_origin_required"},
      {"post from another origin", "POST", "/api/runs/" + std::string(32, 'a') + "/cancel",
       {{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.com"}, {"X-Velotrasan-Client", "local-ui"}}, 403,
       "local_origin_required"},
  };
  auto client = live.client();
  for (const auto& c : cases) {
    httplib::Result res = std::string(c.method) == "GET" ? client.Get(c.path, c.headers)
                                                         : client.Post(c.path, c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << c.label;
    EXPECT_EQ(res->status, c.packaged_status) << c.label << ": " << res->body;
    if (c.code) {
      auto body = nlohmann::json::parse(res->body);
      EXPECT_EQ(body["detail"]["code"], c.code) << c.label;
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.label;
    }
  }
}

// The request has no client header or Origin, so the guard refuses it with 403. Content-Length
// promises 64 MiB while the provider stops after a little over 1 MiB; a server that waited for the
// whole body would run into the 5-second read timeout. The status is checked only when a response
// arrived, because the connection may close while the client is still writing.
TEST(RequestGuard, RefusesBeforeReadingTheBody) {
  TempDir dir;
  Settings s = project_settings(dir, true);
  s.packaged = true;
  LiveApp live(s);
  // Declares a large body and sends none of it: the refusal must come without waiting for it.
  httplib::Client client = live.client();
  client.set_read_timeout(5);
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/runs/" + std::string(32, 'a') + "/cancel";
  req.set_header("Host", "127.0.0.1:" + std::to_string(live.port()));
  req.set_header("Content-Type", "application/json");
  std::size_t sent = 0;
  req.content_provider_ = [&](std::size_t, std::size_t, httplib::DataSink& sink) {
    // Refused requests never ask for the body beyond the first chunk.
    if (sent > (1u << 20)) return false;
    std::string chunk(64 * 1024, ' ');
    sink.write(chunk.data(), chunk.size());
    sent += chunk.size();
    return true;
  };
  req.content_length_ = 64u << 20;
  auto res = client.send(req);
  if (res) EXPECT_EQ(res->status, 403);
}

// With packaged off, a foreign Host is accepted. A POST without the client header is still refused
// with 403, even with an Origin, and the body names the required header. Adding the header lets it
// reach the handler, which answers 404 for the unknown run.
TEST(DevelopmentMode, GuardOffButCoreMutationsNeedClientHeader) {
  TempDir dir;
  LiveApp live(project_settings(dir, true));
  auto client = live.client();
  EXPECT_EQ(client.Get("/api/health", {{"Host", "evil.com"}})->status, 200);
  auto path = "/api/runs/" + std::string(32, 'a') + "/cancel";
  auto refused = client.Post(path, {{"Origin", "http://evil.com"}}, "", "application/json");
  EXPECT_EQ(refused->status, 403);
  auto body = nlohmann::json::parse(refused->body);
  EXPECT_EQ(body["detail"]["required_header"], "X-Velotrasan-Client: local-ui");
  EXPECT_EQ(client.Post(path, {{"X-Velotrasan-Client", "local-ui"}}, "", "application/json")->status, 404);
}

// The configured origin is echoed in Access-Control-Allow-Origin, and any other origin gets no
// such header. A preflight from the allowed origin answers 200 without allowing credentials; a
// preflight from another origin answers 400.
TEST(Cors, AllowedOriginAndPreflight) {
  TempDir dir;
  Settings s = project_settings(dir, true);
  s.cors_origins = {"http://localhost:3000"};
  LiveApp live(s);
  auto client = live.client();
  auto res = client.Get("/api/health", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_FALSE(client.Get("/api/health", {{"Origin", "http://evil.com"}})->has_header("Access-Control-Allow-Origin"));
  auto pre = client.Options("/api/runs", {{"Origin", "http://localhost:3000"},
                                          {"Access-Control-Request-Method", "POST"},
                                          {"Access-Control-Request-Headers", "content-type,x-velotrasan-client"}});
  EXPECT_EQ(pre->status, 200);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Credentials"));
  auto bad = client.Options("/api/runs", {{"Origin", "http://evil.com"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(bad->status, 400);
}

// Malformed JSON throws RecordValidationError. answer_error turns it into 422 with a detail array
// whose first entry has type json_invalid located at "body".
TEST(Errors, ValidationAndJsonBodyShape) {
  EXPECT_THROW(http::parse_json_body("{not json"), RecordValidationError);
  httplib::Response res;
  try {
    http::parse_json_body("{");
  } catch (...) {
    http::answer_error(res, std::current_exception());
  }
  EXPECT_EQ(res.status, 422);
  auto body = nlohmann::json::parse(res.body);
  ASSERT_TRUE(body["detail"].is_array());
  EXPECT_EQ(body["detail"][0]["type"], "json_invalid");
  EXPECT_EQ(body["detail"][0]["loc"][0], "body");
}

// An exception of no known kind becomes 500, and its message (here a file path) is not copied into
// the body.
TEST(Errors, UnknownFailureIs500WithoutDetail) {
  httplib::Response res;
  http::answer_error(res, std::make_exception_ptr(std::runtime_error("/secret/path broke")));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body.find("secret"), std::string::npos);
}

// create_app succeeds for the second service; it is bind that throws IoError, with a message
// naming the port. The first service keeps answering afterwards.
TEST(SingleInstance, SecondServiceOnTheSamePortFailsToBind) {
  TempDir dir;
  LiveApp first(project_settings(dir, true));
  TempDir other;
  Settings second_settings = project_settings(other, true);
  second_settings.host = "127.0.0.1";
  second_settings.port = first.port();
  auto second = create_app(second_settings);
  try {
    second->bind();
    FAIL() << "a second service bound the same port";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos);
  }
  EXPECT_EQ(first.client().Get("/api/health")->status, 200);
}

// The runtime-root conflict is raised by create_app itself, before any bind, while the first
// LiveApp is alive. The block scope destroys that LiveApp, after which create_app on the same
// settings succeeds.
TEST(SingleInstance, SecondServiceOnTheSameRuntimeRootIsRefusedUntilTheFirstEnds) {
  TempDir dir;
  Settings settings = project_settings(dir, true);
  {
    auto live = std::make_unique<LiveApp>(settings);
    try {
      create_app(settings);
      FAIL() << "a second service shared the runtime root";
    } catch (const ConflictError& e) {
      EXPECT_NE(std::string(e.what()).find("başka bir Velotrasan servisi"), std::string::npos);
    }
    EXPECT_EQ(live->client().Get("/api/health")->status, 200);
  }
  // Once the first service has ended, the root is free again.
  EXPECT_NO_THROW(create_app(settings));
}

// A plain ASCII name goes in a quoted filename. A non-ASCII name uses filename*=utf-8'' with its
// UTF-8 bytes and spaces percent-encoded, for example ö → %C3%B6 and space → %20.
TEST(Downloads, AttachmentDispositionTable) {
  EXPECT_EQ(http::attachment_disposition("report.html"), "attachment; filename=\"report.html\"");
  EXPECT_EQ(http::attachment_disposition("Yönetim raporu.html"),
            "attachment; filename*=utf-8''Y%C3%B6netim%20raporu.html");
}

}  // namespace
}  // namespace velotrasan

namespace velotrasan {
namespace {

// The local routing-engine routes are mounted; serving creates the OSRM
// folders (only then), and neither route below runs the container tool.
TEST(OsrmRoutes, MountedAndFoldersCreatedWhenServing) {
  // The scoped app is destroyed before LiveApp starts, which also frees the runtime root it held.
  // Serving then creates managed/jobs, the listing reports zero builds, and cancelling an unknown
  // build id answers 404.
  TempDir dir;
  Settings settings = project_settings(dir, true);
  {
    auto app = create_app(settings);
    EXPECT_FALSE(fs::exists(dir / "runtime" / "osrm-runtime"));
  }
  LiveApp live(settings);
  auto list = live.client().Get("/api/osrm/builds");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(nlohmann::json::parse(list->body)["message"], "0 OSRM build işi listelendi.");
  EXPECT_TRUE(fs::is_directory(dir / "runtime" / "osrm-runtime" / "managed" / "jobs"));
  auto cancel = live.client().Post("/api/osrm/builds/xyz/cancel", {{"X-Velotrasan-Client", "local-ui"}}, "",
                                   "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 404);
}

}  // namespace
}  // namespace velotrasan
