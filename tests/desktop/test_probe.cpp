// Recognising the service on the loopback port.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/probe.h"
#include "test_support.h"

namespace velotrasan::desktop {
namespace {

using testing::Answers;
using testing::TestHttpServer;

// A port counts as ours only when the health answer and the root answer are both recognised. A
// mismatched version, an unknown status, a foreign root page, a root status of 500 or a health
// status of 503 each make it Foreign.
TEST(InspectInstance, StatesOfThePort) {
  struct Case {
    const char* name;
    Answers answers;
    InstanceState expected;
  };
  Answers other_version = Answers::ours();
  other_version.health_body = testing::health_text("0.0.9");
  Answers degraded = Answers::ours();
  degraded.health_body = testing::health_text(VERSION, "degraded");
  Answers unknown_status = Answers::ours();
  unknown_status.health_body = testing::health_text(VERSION, "starting");
  Answers health_ok_root_foreign = Answers::ours();
  health_ok_root_foreign.root_content_type = "text/html";
  health_ok_root_foreign.root_body = "<html>nginx</html>";
  Answers root_not_200 = Answers::ours();
  root_not_200.root_status = 500;
  Answers health_503 = Answers::ours();
  health_503.health_status = 503;
  std::vector<Case> cases = {
      {"foreign web server", Answers::foreign(), InstanceState::Foreign},
      {"ours, fallback object", Answers::ours(), InstanceState::Ours},
      {"ours, UI index", Answers::ours_with_ui(), InstanceState::Ours},
      {"ours, degraded health", degraded, InstanceState::Ours},
      {"ours with another version text", other_version, InstanceState::Foreign},
      {"health with unknown status", unknown_status, InstanceState::Foreign},
      {"health ours, root foreign", health_ok_root_foreign, InstanceState::Foreign},
      {"root answers 500 with the fallback object", root_not_200, InstanceState::Foreign},
      {"health answers 503", health_503, InstanceState::Foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(c.answers);
    int port = server.start();
    EXPECT_EQ(inspect_instance(port), c.expected);
  }
}

TEST(InspectInstance, NothingListeningIsFree) {
  // Nothing accepts connections on a free port, so the state is Free.
  EXPECT_EQ(inspect_instance(testing::free_port()), InstanceState::Free);
  EXPECT_STREQ(to_string(InstanceState::Free), "free");
  EXPECT_STREQ(to_string(InstanceState::Ours), "ours");
  EXPECT_STREQ(to_string(InstanceState::Foreign), "foreign");
}

// Each proxy variable points at port 9 on loopback. A client that honoured them could not reach
// the server, so Ours proves the probe connects directly.
TEST(InspectInstance, ProxyVariablesAreNotUsed) {
  TestHttpServer server(Answers::ours());
  int port = server.start();
  // A proxy that does not exist: a client that used it could not connect.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  // Clearing both spellings of no_proxy means an exemption list cannot explain the direct
  // connection.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  InstanceState state = inspect_instance(port);
  // The variables are removed before the assertion, so a failure cannot leave them set for later
  // tests.
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(state, InstanceState::Ours);
}

// The connection succeeds but no reply ever comes, so the result is Foreign after the probe times
// out, not Free.
TEST(InspectInstance, SilentServerIsForeignAfterTimeOut) {
  // Accepts connections but never answers.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(inspect_instance(ntohs(address.sin_port)), InstanceState::Foreign);
  ::close(s);
}

// Status must be exactly 200 and the version must match exactly; a trailing space fails. Status
// must be ok or degraded. checks must be an array, and project_root and runtime_root must both be
// present strings. A body that is not a JSON object, empty text, or a project_root containing a
// raw non-UTF-8 byte are all rejected.
TEST(HealthAnswer, RecognitionTable) {
  struct Case {
    int status;
    std::string body;
    bool ours;
  };
  std::string v = VERSION;
  std::vector<Case> cases = {
      {200, testing::health_text(v), true},
      {200, testing::health_text(v, "degraded"), true},
      {201, testing::health_text(v), false},
      {200, testing::health_text(v + " "), false},
      {200, testing::health_text(v, "error"), false},
      {200, R"({"status":"ok","version":")" + v + R"(","checks":{},"project_root":"/p","runtime_root":"/r"})", false},
      {200, R"({"status":"ok","version":")" + v + R"(","checks":[],"project_root":1,"runtime_root":"/r"})", false},
      {200, R"({"status":"ok","version":")" + v + R"(","checks":[],"runtime_root":"/r"})", false},
      {200, R"({"status":"ok","version":")" + v + R"(","checks":[],"project_root":"/p"})", false},
      {200, R"(["ok"])", false},
      {200, "not json", false},
      {200, "{\"status\":\"ok\",\"version\":\"" + v + "\",\"checks\":[],\"project_root\":\"\xff\",\"runtime_root\":\"/r\"}",
       false},
      {200, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(health_answer_is_ours({c.status, "application/json", c.body}, v), c.ours);
  }
}

// The fallback object counts only as JSON with status 200. The media type is compared without
// case, and parameters are allowed. api_docs must be the expected path, and the object must not be
// wrapped in an array. Otherwise any content type passes if the body holds the full marker text
// with exact case, even inside JSON.
TEST(IndexAnswer, RecognitionTable) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    bool ours;
  };
  std::vector<Case> cases = {
      {200, "application/json", testing::fallback_object_text(), true},
      {200, "Application/JSON; charset=utf-8", testing::fallback_object_text(), true},
      {200, "text/plain", testing::fallback_object_text(), false},
      {200, "application/json", R"({"status":"ui_not_built","api_docs":"/redoc"})", false},
      {200, "application/json", R"({"status":"ok","api_docs":"/docs"})", false},
      {200, "application/json", R"([{"status":"ui_not_built","api_docs":"/docs"}])", false},
      {404, "application/json", testing::fallback_object_text(), false},
      {200, "text/html", testing::ui_index_text(), true},
      {200, "application/octet-stream", "Velotrasan app-shell filo-planlama", true},
      {200, "text/html", "Velotrasan app-shell", false},
      {200, "text/html", "velotrasan app-shell filo-planlama", false},
      {200, "application/json", R"({"x":"Velotrasan app-shell filo-planlama"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    EXPECT_EQ(index_answer_is_ours({c.status, c.content_type, c.body}), c.ours);
  }
}

TEST(ProbeGet, BodyReadUpToTheLimit) {
  // The recognition strings after the first 512 KiB are never read.
  std::string padding(HTTP_PROBE_MAX_BODY, ' ');
  struct Case {
    std::string body;
    bool ours;
  };
  std::vector<Case> cases = {
      {testing::ui_index_text() + padding, true},
      {padding + testing::ui_index_text(), false},
  };
  for (const Case& c : cases) {
    Answers answers = Answers::ours();
    answers.root_content_type = "text/html";
    answers.root_body = c.body;
    TestHttpServer server(answers);
    int port = server.start();
    auto answer = probe_get(port, "/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Both bodies are longer than the limit, so each read stops exactly at HTTP_PROBE_MAX_BODY.
    EXPECT_EQ(answer->body.size(), HTTP_PROBE_MAX_BODY);
    EXPECT_EQ(index_answer_is_ours(*answer), c.ours);
    // inspect_instance reaches the same verdict as the direct check on the truncated body.
    EXPECT_EQ(inspect_instance(port) == InstanceState::Ours, c.ours);
  }
}

TEST(ProbeGet, SendsTheLauncherHeaders) {
  httplib::Server server;
  std::string accept, agent;
  server.Get("/api/health", [&](const httplib::Request& req, httplib::Response& res) {
    accept = req.get_header_value("Accept");
    agent = req.get_header_value("User-Agent");
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks, so it runs on its own thread. stop() and then join() end it after
  // the single probe.
  std::thread t([&] { server.listen_after_bind(); });
  auto answer = probe_get(port, "/api/health");
  server.stop();
  t.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(accept, "application/json,text/html");
  EXPECT_EQ(agent, "VelotrasanDesktop/1");
}

}  // namespace
}  // namespace velotrasan::desktop
