// Run routes over a real HTTP server on the loopback interface: query
// validation, identifier checks, the local client header of cancel, and the
// verified artifact download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/core/http.h"
#include "app/server/run_routes.h"
#include "tests/support/run_fixtures.h"

namespace velotrasan {
namespace {

using namespace run_fixtures;

// The response head exactly as sent (the client library decodes percent
// escapes in header values).
std::string raw_response_head(int port, const std::string& path) {
  // A raw socket is used so the bytes are read before any decoding; on a failed connect the head
  // stays empty.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      // Reading stops once the blank line ending the head has arrived, or when recv returns 0 or
      // an error. Any body bytes read along with it are cut off by the substr below.
      for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        head.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // When no terminator arrived, find gives npos and substr returns everything read.
  return head.substr(0, head.find("\r\n\r\n"));
}

class RunRoutesTest : public RegistryTest {
protected:
  void serve() {
    http::install_error_handling(server_);
    mount_run_routes(routes_, *registry);
    // Binding to a free loopback port lets tests run side by side; a non-positive result aborts
    // the fixture.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The server listens on its own thread so the test thread can act as the client.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  void TearDown() override {
    // thread_ is joinable only if serve() ran; stop() must come first, or join would wait on a
    // listen loop that never ends.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
    RegistryTest::TearDown();
  }

  httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }
  httplib::Result post(const std::string& path, bool local = true) {
    httplib::Headers headers;
    // The cancel route refuses posts without this header, so post(path, false) exercises the
    // refusal.
    if (local) headers.emplace("X-Velotrasan-Client", "local-ui");
    return client_->Post(path.c_str(), headers, "", "application/json");
  }
  static Json body(const httplib::Result& r) { return Json::parse(r->body); }
  // Parses the error body and expects the shape detail.message.
  static std::string detail_message(const httplib::Result& r) { return body(r)["detail"]["message"]; }

  // A finished run with one artifact of the given name and content.
  std::string finished_run(const std::string& name, const std::string& content) {
    // The script writes one artifact under the key store-assignment with the given file name and
    // bytes.
    stage1->script = [name, content](const ScenarioRequest&, const fs::path& dir, const RunCallbacks&) {
      RunResult result;
      result.artifacts.push_back(write_artifact(dir, "store-assignment", name, content, "text/csv; charset=utf-8"));
      return result;
    };
    start();
    std::string id = registry->submit(stage1_scenario()).id;
    // shutdown(true) is called before serving, and the tests then treat the run as finished, so
    // its artifact exists when the routes are hit.
    registry->shutdown(true);
    serve();
    return id;
  }

  httplib::Server server_;
  http::RouteTable routes_{server_};
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RunRoutesTest, ListValidatesItsQuery) {
  start();
  serve();
  struct Case {
    const char* query;
    int status;
    const char* loc;  // of the first error item
  };
  // limit is accepted from 1 to 500, and status must be one of the lowercase names exactly. Each
  // error item locates its field as ["query", name].
  for (const Case& c : {Case{"", 200, nullptr}, Case{"?limit=1", 200, nullptr}, Case{"?limit=500", 200, nullptr},
                        Case{"?limit=0", 422, "limit"}, Case{"?limit=501", 422, "limit"},
                        Case{"?limit=x", 422, "limit"}, Case{"?status=succeeded", 200, nullptr},
                        Case{"?status=done", 422, "status"}, Case{"?status=Succeeded", 422, "status"}}) {
    auto r = get(std::string("/api/runs") + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    if (c.loc) {
      EXPECT_EQ(body(r)["detail"][0]["loc"], Json::array({"query", c.loc})) << c.query;
    }
  }
  // Both invalid parameters are reported together, with the status error second.
  auto both = get("/api/runs?limit=0&status=done");
  EXPECT_EQ(body(both)["detail"].size(), 2u);
  EXPECT_EQ(body(both)["detail"][1]["msg"],
            "Input should be 'queued', 'running', 'cancelling', 'cancelled', 'succeeded' or 'failed'");
}

TEST_F(RunRoutesTest, ListAnswersTheFilteredRuns) {
  stage1->script = [](const ScenarioRequest& s, const fs::path& d, const RunCallbacks& cb) -> RunResult {
    // The 2027 run fails, leaving two succeeded runs among three.
    if (s.year() == 2027) throw ValueError("Girdi eksik.");
    return one_artifact_result(s, d, cb);
  };
  start();
  registry->submit(stage1_scenario(2026));
  registry->submit(stage1_scenario(2026));
  registry->submit(stage1_scenario(2027));
  registry->shutdown(true);
  serve();
  auto r = get("/api/runs?status=succeeded&limit=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Json answer = body(r);
  // total counts every matching run while runs is cut to the limit: two found, one shown.
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(answer["message"], "2 çalışma kaydı bulundu.");
  ASSERT_EQ(answer["runs"].size(), 1u);
  EXPECT_EQ(answer["runs"][0]["status"], "succeeded");
  // The API form never shows where files lie.
  EXPECT_FALSE(answer["runs"][0]["result"]["artifacts"][0].contains("relative_path"));
}

// The list's answer is kept while no run changes; every change shows at once.
TEST_F(RunRoutesTest, ListFollowsEveryChangeOfARun) {
  start();
  serve();
  // Two equal empty lists first; the submit after them must show in the very next list.
  EXPECT_EQ(body(get("/api/runs"))["total"], 0);
  EXPECT_EQ(body(get("/api/runs"))["total"], 0);
  const std::string id = registry->submit(stage1_scenario()).id;
  registry->shutdown(true);
  const Json answer = body(get("/api/runs"));
  ASSERT_EQ(answer["total"], 1);
  EXPECT_EQ(answer["runs"][0]["id"], id);
  EXPECT_EQ(answer["runs"][0]["status"], registry->get(id).to_json()["status"]);
  EXPECT_EQ(body(get("/api/runs?status=queued"))["total"], 0);
}

TEST_F(RunRoutesTest, RunDetailChecksTheIdentifier) {
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  registry->shutdown(true);
  serve();
  auto found = get("/api/runs/" + id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(body(found)["id"], id);
  // An unused all-zero id, uppercase hex, a short id, dots and an id one character too long all
  // answer 404 with the same message.
  for (const std::string& bad : {std::string(32, '0'), std::string("ABCDEF0123456789ABCDEF0123456789"),
                                 std::string("0123"), std::string("..."), id + "0"}) {
    auto r = get("/api/runs/" + bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(detail_message(r), "Çalışma kaydı bulunamadı.") << bad;
  }
}

TEST_F(RunRoutesTest, CancelNeedsTheLocalClientHeader) {
  // The held script keeps the run in running, and waiting on started makes sure it got there
  // before any cancel is posted.
  stage1->script = held();
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  ASSERT_TRUE(started.wait());
  serve();

  auto foreign = post("/api/runs/" + id + "/cancel", false);
  ASSERT_TRUE(foreign);
  // Without the header the post is refused with 403 and the run keeps running.
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(registry->get(id).status, RunStatus::running);

  auto unknown = post("/api/runs/" + std::string(32, 'f') + "/cancel");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(detail_message(unknown), "Çalışma kaydı bulunamadı.");
  // A malformed id on cancel answers 404, like an unknown one.
  EXPECT_EQ(post("/api/runs/nothex/cancel")->status, 404);

  auto cancelled = post("/api/runs/" + id + "/cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200);
  // A cancel answers cancelling with cancel_requested set, not cancelled.
  EXPECT_EQ(body(cancelled)["status"], "cancelling");
  EXPECT_EQ(body(cancelled)["cancel_requested"], true);
}

TEST_F(RunRoutesTest, DownloadStreamsTheVerifiedFile) {
  std::string content;
  // Appends lines such as "magaza-0;merkez\n" until the content reaches 300 * 1024 bytes, so the
  // download is a large body.
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "magaza-" + std::to_string(i) + ";merkez\n";
  std::string id = finished_run("mağaza_atama.csv", content);

  auto r = get("/api/runs/" + id + "/artifacts/store-assignment");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, content);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // The non-ASCII name is sent as an extended filename* value with UTF-8 percent escapes: the two
  // bytes of ğ become %C4%9F.
  EXPECT_THAT(raw_response_head(port_, "/api/runs/" + id + "/artifacts/store-assignment"),
              ::testing::HasSubstr("\r\nContent-Disposition: attachment; filename*=utf-8''ma%C4%9Faza_atama.csv\r\n"));
  EXPECT_EQ(r->get_header_value("Cache-Control"), "private, no-store");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(RunRoutesTest, DownloadOfAnEmptyFile) {
  std::string id = finished_run("bos.csv", "");
  auto r = get("/api/runs/" + id + "/artifacts/store-assignment");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // An ASCII name is sent as a plain quoted filename instead.
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"bos.csv\"");
}

TEST_F(RunRoutesTest, DownloadRefusesWhatCannotBeVerified) {
  std::string id = finished_run("atama.csv", "a;b\n1;2\n");
  // The file is rewritten after the run, so its bytes no longer match the recorded artifact.
  write_text(run_dir(id) / "workspace" / "Results" / "atama.csv", "a;b\n1;3\n");  // changed after the run
  // A changed file, an unknown artifact key, an unknown run and a malformed id all answer 404 with
  // one message.
  for (const std::string& path :
       {"/api/runs/" + id + "/artifacts/store-assignment", "/api/runs/" + id + "/artifacts/selected-depots",
        "/api/runs/" + std::string(32, 'e') + "/artifacts/store-assignment",
        std::string("/api/runs/NOT-A-RUN/artifacts/store-assignment")}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(detail_message(r), "Çalışma çıktısı bulunamadı.") << path;
  }
}

}  // namespace
}  // namespace velotrasan
