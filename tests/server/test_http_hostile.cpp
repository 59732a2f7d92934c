// The service against hostile clients at the connection level, over the
// real server: hundreds of slow heads and hundreds of kept-alive clients
// leave /api/health answering, a huge declared body is refused on any path
// before it is sent, heads over the limits are refused while they arrive,
// and every page and document carries its security headers. The UI's files
// go out precompressed with their caching headers, never compressed per
// request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/live_app.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using testing::LiveApp;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string HEALTH = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class HostileClients : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / "web/assets");
    std::ofstream(dir / "web/index.html") << "<!doctype html><title>Velotrasan</title><script>boot()</script>"
                                             "<script type=\"module\" src=\"/assets/app-1a2b.js\"></script>";
    std::ofstream(dir / "web/assets/app-1a2b.js") << "console.log('velotrasan');";
    // Stand-ins for the siblings the UI build makes: their bytes show which file was sent.
    std::ofstream(dir / "web/assets/app-1a2b.js.br") << "BROTLI-BYTES";
    std::ofstream(dir / "web/assets/app-1a2b.js.gz") << "GZIP-BYTES";
    Settings s;
    s.project_root = dir / "project";
    s.runtime_root = dir / "runtime";
    s.web_static_root = dir / "web";
    fs::create_directories(s.project_root / "Data");
    app = std::make_unique<LiveApp>(s);
  }

  int connect_client() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(app->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads one answer whose body has a Content-Length (or until silence or close).
  static std::string receive_answer(int fd, int timeout_ms) {
    std::string answer;
    char buf[4096];
    for (;;) {
      const auto head_end = answer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = answer.find("Content-Length: ");
        const std::size_t length = at < head_end ? std::strtoul(answer.c_str() + at + 16, nullptr, 10) : 0;
        if (answer.size() >= head_end + 4 + length) return answer;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return answer;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return answer;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  // A fresh GET /api/health: answered at all within a generous bound (its
  // speed is measured by bench_http_load).
  bool health_answers() {
    auto client = app->client();
    client.set_read_timeout(20);
    auto res = client.Get("/api/health");
    return res && res->status == 200;
  }
  std::string get(const std::string& path, const std::string& extra_headers = "") {
    return testing::raw_exchange(app->port(),
                                 "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                                     "Connection: close\r\n\r\n",
                                 5000);
  }

  TempDir dir;
  std::unique_ptr<LiveApp> app;
};

TEST_F(HostileClients, ThreeHundredSlowHeadsLeaveHealthAnswering) {
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /api/health HTTP/1.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  // One byte a second on each slow connection, a normal request each time.
  for (int second = 0; second < 3; ++second) {
    for (int fd : slow) send_text(fd, "a");
    EXPECT_TRUE(health_answers()) << "after " << second << " s";
    std::this_thread::sleep_for(1s);
  }
  // Past the head deadline the slow heads are refused and closed.
  for (int fd : slow) send_text(fd, "a");
  std::this_thread::sleep_for(3s);
  std::size_t refused = 0;
  for (int fd : slow) {
    if (receive_answer(fd, 3000).rfind("HTTP/1.1 408", 0) == 0) ++refused;
    ::close(fd);
  }
  EXPECT_EQ(refused, slow.size());
  EXPECT_TRUE(health_answers());
}

TEST_F(HostileClients, TwoHundredFiftySixKeptAliveClientsLeaveHealthAnswering) {
  std::vector<int> clients;
  for (int i = 0; i < 256; ++i) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // Two rounds: all 256 ask at once, then stay connected and idle while a
  // fresh client asks.
  for (int round = 0; round < 2; ++round) {
    for (int fd : clients) send_text(fd, HEALTH);
    std::size_t answered = 0;
    for (int fd : clients)
      if (receive_answer(fd, 20000).rfind("HTTP/1.1 200", 0) == 0) ++answered;
    EXPECT_EQ(answered, clients.size()) << "round " << round;
    EXPECT_TRUE(health_answers());
  }
  for (int fd : clients) ::close(fd);
}

TEST_F(HostileClients, HugeDeclaredBodyIsRefusedOnAnyPathBeforeItIsSent) {
  const std::vector<std::string> targets = {"PUT /api/health",       "POST /no/such/route",
                                            "POST /api/runs",        "POST /api/data/import",
                                            "POST /api/matrices/import", "GET /",
                                            "DELETE /assets/app-1a2b.js"};
  for (const std::string& target : targets) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    // Only the head: the 512 MiB never follow.
    send_text(fd, target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velotrasan-Client: local-ui\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: 536870912\r\n\r\n");
    const std::string answer = receive_answer(fd, 10000);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 413")) << target;
    EXPECT_THAT(answer, HasSubstr("Connection: close")) << target;
    EXPECT_THAT(testing::answer_body(answer), HasSubstr("\"message\"")) << target;
    ::close(fd);
  }
  EXPECT_TRUE(health_answers());
}

TEST_F(HostileClients, HeadsOverTheLimitsAreRefusedWhileArriving) {
  std::string many = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 150; ++i) many += "X-Filler-" + std::to_string(i) + ": a\r\n";
  const std::string big = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(80 * 1024, 'a');
  for (const std::string& head : {many, big}) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    // The blank line that would end the head is never sent.
    send_text(fd, head);
    EXPECT_THAT(receive_answer(fd, 10000), StartsWith("HTTP/1.1 431"));
    ::close(fd);
  }
  // A head within both limits is served.
  std::string within = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 90; ++i) within += "X-Filler-" + std::to_string(i) + ": a\r\n";
  EXPECT_THAT(testing::raw_exchange(app->port(), within + "Connection: close\r\n\r\n", 5000),
              StartsWith("HTTP/1.1 200"));
}

TEST_F(HostileClients, PagesAndDocumentsCarryTheSecurityHeaders) {
  for (const char* path : {"/", "/docs", "/openapi.json", "/assets/app-1a2b.js", "/api/health"}) {
    const std::string answer = get(path);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << path;
    EXPECT_THAT(answer, HasSubstr("X-Content-Type-Options: nosniff")) << path;
    EXPECT_THAT(answer, HasSubstr("frame-ancestors 'none'")) << path;
    EXPECT_THAT(answer, Not(HasSubstr("unsafe-eval"))) << path;
  }
  // Inline scripts of the pages run only by their hashes.
  for (const char* path : {"/", "/docs"}) {
    const std::string answer = get(path);
    const auto at = answer.find("Content-Security-Policy: ");
    ASSERT_NE(at, std::string::npos) << path;
    const std::string policy = answer.substr(at, answer.find("\r\n", at) - at);
    const std::string scripts = policy.substr(policy.find("script-src"));
    EXPECT_THAT(scripts.substr(0, scripts.find(';')), HasSubstr(" 'sha256-")) << policy;
    EXPECT_THAT(scripts.substr(0, scripts.find(';')), Not(HasSubstr("unsafe"))) << policy;
  }
  // index.html's inline script "boot()": its SHA-256, base64.
  EXPECT_THAT(get("/"), HasSubstr("'sha256-MeZS89WlF0u+o0hCvHTBt4q1WHU+U+sJKgbdRUc36mY='"));
  EXPECT_THAT(get("/docs"), Not(HasSubstr("http-equiv")));
}

TEST_F(HostileClients, UiFilesArePrecompressedAndCached) {
  struct Case {
    std::string path;
    std::string accept;
    std::string coding;  // "" = sent as it is
    std::string body;
    std::string cache;
  };
  const std::string js = "console.log('velotrasan');";
  const std::vector<Case> cases = {
      {"/assets/app-1a2b.js", "gzip, deflate, br", "br", "BROTLI-BYTES", "public, max-age=31536000, immutable"},
      {"/assets/app-1a2b.js", "gzip", "gzip", "GZIP-BYTES", "public, max-age=31536000, immutable"},
      {"/assets/app-1a2b.js", "br;q=0, gzip", "gzip", "GZIP-BYTES", "public, max-age=31536000, immutable"},
      {"/assets/app-1a2b.js", "", "", js, "public, max-age=31536000, immutable"},
      // No siblings for index.html: sent as it is, not compressed for the request.
      {"/", "gzip, deflate, br", "", "", "no-cache"},
      {"/index.html", "gzip, deflate, br", "", "", "no-cache"},
  };
  for (const Case& c : cases) {
    const std::string answer = get(c.path, c.accept.empty() ? "" : "Accept-Encoding: " + c.accept + "\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << c.path << " " << c.accept;
    EXPECT_THAT(answer, HasSubstr("Cache-Control: " + c.cache + "\r\n")) << c.path;
    const std::string coding = c.coding.empty() ? "" : "Content-Encoding: " + c.coding + "\r\n";
    EXPECT_EQ(answer.find("Content-Encoding") != std::string::npos, !c.coding.empty()) << c.path << " " << c.accept;
    EXPECT_THAT(answer, HasSubstr(coding)) << c.path << " " << c.accept;
    if (!c.body.empty()) {
      EXPECT_EQ(testing::answer_body(answer), c.body) << c.path << " " << c.accept;
    }
    EXPECT_THAT(answer, HasSubstr("Vary: Accept-Encoding")) << c.path;
  }
  // A sibling older than its file (a rebuild without new siblings) is not sent.
  const fs::path js_file = dir / "web/assets/app-1a2b.js";
  fs::last_write_time(dir / "web/assets/app-1a2b.js.br", fs::last_write_time(js_file) - 1h);
  const std::string stale = get("/assets/app-1a2b.js", "Accept-Encoding: br\r\n");
  EXPECT_THAT(stale, Not(HasSubstr("Content-Encoding")));
  EXPECT_EQ(testing::answer_body(stale), js);
  // The documents of the service are not compressed per request either.
  for (const char* path : {"/docs", "/openapi.json"})
    EXPECT_THAT(get(path, "Accept-Encoding: gzip, br\r\n"), Not(HasSubstr("Content-Encoding"))) << path;
}

}  // namespace
}  // namespace velotrasan
