// The HTTP boundary against hostile and broken requests, over the real
// server: what a request echoes back, bodies that lie about their size or
// nest too deep, kept-alive connections and their closing, header limits.
// Every case ends by checking that the service still answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/runs.h"
#include "tests/support/live_app.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using nlohmann::json;
using testing::LiveApp;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own TempDir and a LiveApp started over it, so requests go through the real
// server on its own port.
class HttpBoundary : public ::testing::Test {
protected:
  // Only Data and src are created, so no year is ready; the tests here exercise request handling,
  // not the data behind it.
  void SetUp() override {
    Settings s;
    s.project_root = dir / "project";
    s.runtime_root = dir / "runtime";
    s.web_static_root = dir / "web";
    fs::create_directories(s.project_root / "Data");
    fs::create_directories(s.project_root / "src");
    // A stage-1 module whose run_stage1 accepts any keyword arguments and returns without doing
    // anything.
    std::ofstream(s.project_root / "src/stage1_depot_selection.py") << "def run_stage1(**kw): pass\n";
    app = std::make_unique<LiveApp>(s);
  }

  // False both when the request gets no response at all and when the status is anything but 200.
  bool alive() {
    auto res = app->client().Get("/api/health");
    return res && res->status == 200;
  }
  // Sends the bytes exactly as given, so heads and bodies can be malformed on purpose; timeout_ms
  // bounds the wait for the answer.
  std::string raw(const std::string& request, int timeout_ms = 2000, bool end_sending = false) {
    return testing::raw_exchange(app->port(), request, timeout_ms, end_sending);
  }
  // Overlapping matches count, since each search restarts one past the last hit: count("aaa",
  // "aa") is 2.
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // dir is declared before app, so the server is destroyed before its directories are removed.
  TempDir dir;
  std::unique_ptr<LiveApp> app;
};

// %FF is a byte that is never valid UTF-8, placed in a query value, a path segment and a run ID;
// each answer must be a 4xx whose body still parses as JSON.
TEST_F(HttpBoundary, InvalidUtf8IsEchoedAsValidJson) {
  for (const char* path : {"/api/runs?limit=%FF", "/api/runs?status=%FF", "/api/data/readiness/%FF",
                           "/api/data/templates/%FF/frequency", "/api/runs/%FF%FE"}) {
    auto res = app->client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_GE(res->status, 400) << path;
    EXPECT_LT(res->status, 500) << path;
    EXPECT_NO_THROW((void)json::parse(res->body)) << path << ": " << res->body;
  }
  EXPECT_TRUE(alive());
}

TEST_F(HttpBoundary, BodiesThatCannotBeRecords) {
  // 100000 opening brackets then as many closing ones: a single array nested 100000 levels.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // label names the case in failure output; error is the exact text expected in
  // detail[0].ctx.error.
  struct Case {
    std::string label;
    std::string body;
    std::string error;
  } cases[] = {
      {"100 000 levels deep", "{\"year\":" + deep + "}", "Nesting too deep"},
      {"65 levels deep", "{\"year\":" + std::string(64, '[') + std::string(64, ']') + "}", "Nesting too deep"},
      {"number out of range", "{\"year\":1e400}", "Number out of range"},
      {"no JSON at all", "year=2026", "Expecting value"},
  };
  // The 64 brackets plus the enclosing object make 65 levels and are refused; the check below with
  // 63 (64 levels) is accepted, so the limit is 64 levels.
  for (const auto& c : cases) {
    auto res = app->client().Post("/api/scenarios/preview", {{"X-Velotrasan-Client", "local-ui"}}, c.body,
                                   "application/json");
    ASSERT_TRUE(res) << c.label;
    EXPECT_EQ(res->status, 422) << c.label;
    const json detail = json::parse(res->body)["detail"];
    EXPECT_EQ(detail[0]["type"], "json_invalid") << c.label;
    EXPECT_EQ(detail[0]["ctx"]["error"], c.error) << c.label;
  }
  // Within the limit the body is parsed and judged as a record.
  auto res = app->client().Post("/api/scenarios/preview", {{"X-Velotrasan-Client", "local-ui"}},
                                "{\"year\":" + std::string(63, '[') + std::string(63, ']') + "}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  // 422 again, but not json_invalid: parsing succeeded and the array was refused as a value for
  // year.
  EXPECT_NE(json::parse(res->body)["detail"][0]["type"], "json_invalid");
  EXPECT_TRUE(alive());
}

// Calls answer_error directly, without a request: the echoed input holds 5001 bytes ending in 0xFF
// and a nested array [[1, 2], 3].
TEST_F(HttpBoundary, EchoedInputIsAShortExcerpt) {
  httplib::Response res;
  json huge = json::object();
  huge["text"] = std::string(5000, 'x') + "\xFF";
  huge["nested"] = json::array({json::array({1, 2}), 3});
  http::answer_error(res, std::make_exception_ptr(RecordValidationError(json::array(
                              {json{{"type", "model_type"}, {"loc", {"body"}}, {"msg", "m"}, {"input", huge}}}))));
  ASSERT_EQ(res.status, 422);
  const json input = json::parse(res.body)["detail"][0]["input"];
  EXPECT_LT(input["text"].get<std::string>().size(), 300u);
  // The nested array is not echoed at all but replaced by an empty one.
  EXPECT_EQ(input["nested"], json::array());
}

// The body sent is 30 bytes against a declared 500.
TEST_F(HttpBoundary, TruncatedBodyIsRefusedAndNothingIsDone) {
  const std::string body = "{\"year\":2026,\"stage\":\"stage1\"}";
  // The client keeps the connection open; the server gives up waiting for
  // the rest after its read time-out.
  const std::string answer = raw("POST /api/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velotrasan-Client: local-ui\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 500\r\n\r\n" + body,
                                 15000);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400")) << answer;
  // An empty registry shows the incomplete request started no run.
  EXPECT_EQ(app->app().registry().list(100, std::nullopt).total, 0);
  EXPECT_TRUE(alive());
}

TEST_F(HttpBoundary, PostWithoutLengthHasAnEmptyBodyAtOnce) {
  // The connection stays open: an answer that waited for the body would
  // never come.
  const std::string answer = raw("POST /api/scenarios/preview HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "X-Velotrasan-Client: local-ui\r\nContent-Type: application/json\r\n\r\n",
                                 3000);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 422")) << answer;
  EXPECT_THAT(answer, HasSubstr("json_invalid"));
}

// Reads one connection's whole output, so the answers are counted by their status lines.
TEST_F(HttpBoundary, ConnectionsAreKeptAliveUntilARefusal) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Three requests, one after the other, on one connection: three answers.
  std::string answer = testing::raw_sequence(app->port(), {health, health, health}, 3000);
  EXPECT_EQ(count(answer, "HTTP/1.1 200"), 3u) << answer;
  EXPECT_EQ(count(answer, "Connection: close"), 0u) << answer;

  // A request refused before its body was read closes its connection: the
  // body, though it is a request, is never answered.
  for (const std::string& refused : {std::string("POST /api/runs HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
                                     std::string("POST /api/scenarios/preview HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 "Origin: http://evil.example\r\n")}) {
    // The declared body is itself a complete health request of exactly Content-Length bytes; had
    // the server kept reading the connection, a second status line would follow. The first head
    // lacks X-Velotrasan-Client, the second carries a foreign Origin, and both are answered 403.
    answer = raw(refused + "Content-Type: application/json\r\nContent-Length: " + std::to_string(health.size()) +
                     "\r\n\r\n" + health,
                 3000);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 403")) << answer;
    EXPECT_THAT(answer, HasSubstr("Connection: close")) << answer;
    EXPECT_EQ(count(answer, "HTTP/1.1"), 1u) << answer;
  }
  EXPECT_TRUE(alive());
}

// Host plus 500 filler headers in one head, answered 431 while the service keeps running.
TEST_F(HttpBoundary, TooManyHeadersAreRefused) {
  std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 500; ++i) request += "X-Filler-" + std::to_string(i) + ": a\r\n";
  const std::string answer = raw(request + "\r\n", 3000);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 431")) << answer;
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace velotrasan
