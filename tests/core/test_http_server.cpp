// The connection front on a bare server with small limits: where a request
// head ends, slow and idle clients that must not hold the workers, the head,
// header and body limits refused while reading, bodies cut to their framing,
// and the security headers of every answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/http_server.h"
#include "app/core/http_static.h"
#include "tests/support/raw_http.h"

namespace velotrasan::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(HeadScan, FindsTheEndOfTheHeadOrRefusesIt) {
  ConnectionLimits limits;
  limits.max_head_bytes = 200;
  limits.max_header_count = 3;
  struct Case {
    std::string received;
    HeadScan::Result result;
    std::size_t length;  // with complete
  };
  const std::string three = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadScan::Result::complete, 27},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next", HeadScan::Result::complete, 27},
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadScan::Result::incomplete, 0},
      // Lines ended by LF alone never end the head (nor does the library take them).
      {"GET / HTTP/1.1\nHost: x\n\n", HeadScan::Result::incomplete, 0},
      {three, HeadScan::Result::complete, three.size()},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", HeadScan::Result::too_large, 0},
      {"GET / HTTP/1.1\r\nA: " + std::string(300, 'a'), HeadScan::Result::too_large, 0},
      {"GET / HTTP/1.1\r\nA: " + std::string(150, 'a') + "\r\n\r\n" + std::string(300, 'b'),
       HeadScan::Result::complete, 173},
  };
  for (const Case& c : cases) {
    HeadScan scan;
    EXPECT_EQ(scan.advance(c.received, limits), c.result) << c.received;
    if (c.result == HeadScan::Result::complete) {
      EXPECT_EQ(scan.length, c.length) << c.received;
    }
    // Byte by byte, resuming, gives the same.
    HeadScan resumed;
    HeadScan::Result last = HeadScan::Result::incomplete;
    for (std::size_t n = 1; n <= c.received.size() && last == HeadScan::Result::incomplete; ++n)
      last = resumed.advance(std::string_view(c.received).substr(0, n), limits);
    EXPECT_EQ(last, c.result) << c.received;
  }
}

TEST(StaticPaths, RelativePathsAndCodings) {
  struct PathCase {
    std::string request;
    std::optional<std::string> relative;
  };
  const std::vector<PathCase> paths = {{"/assets/app-1a.js", "assets/app-1a.js"},
                                      {"/index.html", "index.html"},
                                      {"/", std::nullopt},
                                      {"/assets/", std::nullopt},
                                      {"/../secret", std::nullopt},
                                      {"/assets/../../x", std::nullopt},
                                      {"/.env", std::nullopt},
                                      {"/a//b", std::nullopt},
                                      {"/a\\..\\b", std::nullopt}};
  for (const PathCase& c : paths) EXPECT_EQ(static_relative_path(c.request), c.relative) << c.request;

  struct CodingCase {
    std::string accept;
    bool brotli, gzip;
    std::string coding;
  };
  const std::vector<CodingCase> codings = {{"gzip, deflate, br", true, true, "br"},
                                          {"gzip, deflate, br", false, true, "gzip"},
                                          {"gzip, deflate, br", false, false, ""},
                                          {"br;q=0, gzip", true, true, "gzip"},
                                          {"BR ; q=0.5", true, true, "br"},
                                          {"", true, true, ""},
                                          {"identity", true, true, ""}};
  for (const CodingCase& c : codings) EXPECT_EQ(choose_coding(c.accept, c.brotli, c.gzip), c.coding) << c.accept;
}

// A bare fronted server with two workers and short deadlines.
class Front : public ::testing::Test {
protected:
  static ConnectionLimits small_limits() {
    ConnectionLimits limits;
    limits.head_deadline = 1000ms;
    limits.idle_timeout = 60s;
    limits.io_timeout = 2000ms;
    limits.max_head_bytes = 8 * 1024;
    limits.max_header_count = 20;
    limits.max_body_bytes = 64 * 1024;
    limits.worker_threads = 2;
    return limits;
  }
  void SetUp() override { start(small_limits()); }
  void TearDown() override { stop(); }
  void start(const ConnectionLimits& limits) {
    server = std::make_unique<FrontedServer>(limits);
    server->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    server->stop();
    thread.join();
    server.reset();
  }

  int connect_client() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  static void send_text(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // Everything the server sends until it closes or stays silent for `timeout_ms`.
  static std::string receive(int fd, int timeout_ms) {
    std::string answer;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  }
  std::string hello() const {
    return testing::raw_exchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20000);
  }

  std::unique_ptr<FrontedServer> server;
  int port = 0;
  std::thread thread;
};

TEST_F(Front, SlowAndIdleClientsDoNotHoldTheWorkers) {
  // Ten connections that never finish their heads and ten idle ones, against
  // two workers: a normal request is answered all the same.
  std::vector<int> slow, idle;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(connect_client());
    send_text(slow.back(), "GET /hello HTTP/1.1\r\nHo");
    idle.push_back(connect_client());
  }
  EXPECT_THAT(hello(), StartsWith("HTTP/1.1 200"));
  // A head still unfinished at its deadline is refused (408), however
  // steadily its bytes trickle in.
  for (int step = 0; step < 6; ++step) {
    for (int fd : slow) send_text(fd, "s");
    std::this_thread::sleep_for(100ms);
  }
  for (int fd : slow) {
    EXPECT_THAT(receive(fd, 5000), StartsWith("HTTP/1.1 408"));
    ::close(fd);
  }
  // Idle connections stay open (until their own time-out) and still serve.
  send_text(idle.front(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(receive(idle.front(), 2000), StartsWith("HTTP/1.1 200"));
  for (int fd : idle) ::close(fd);
}

TEST_F(Front, IdleConnectionsBeyondTheBoundAreClosedFirst) {
  stop();
  ConnectionLimits limits = small_limits();
  limits.max_connections = 4;
  start(limits);

  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(connect_client());
  EXPECT_THAT(hello(), StartsWith("HTTP/1.1 200"));
  // The oldest idle connections were closed to keep at most four open.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(server->open_connections(), 4u);
  EXPECT_EQ(receive(idle.front(), 2000), "");  // closed without an answer
  send_text(idle.back(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(receive(idle.back(), 2000), StartsWith("HTTP/1.1 200"));
  for (int fd : idle) ::close(fd);
}

TEST_F(Front, HeadsOverTheLimitsAreRefusedWhileReading) {
  // Neither head ever ends: the refusal comes while it is still being sent.
  std::string many = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 25; ++i) many += "X-" + std::to_string(i) + ": a\r\n";
  const std::string big = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10 * 1024, 'a');
  for (const std::string& head : {many, big}) {
    const int fd = connect_client();
    send_text(fd, head);
    const std::string answer = receive(fd, 5000);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 431")) << head.substr(0, 60);
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, HasSubstr("\"message\""));
    ::close(fd);
  }
  EXPECT_THAT(hello(), StartsWith("HTTP/1.1 200"));
}

TEST_F(Front, BodiesAreLimitedAndCutToTheirFraming) {
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      // Declared too large: refused before any body byte is sent, on any path.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n", "HTTP/1.1 413"},
      {"PUT /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n", "HTTP/1.1 413"},
      {"POST /no/such/route HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n", "HTTP/1.1 413"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 413"},
      // A client waiting for "100 Continue" gets the refusal instead.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 536870912\r\n\r\n", "HTTP/1.1 413"},
      // No length, no chunks: an empty body, answered at once.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    const int fd = connect_client();
    send_text(fd, c.request);
    EXPECT_THAT(receive(fd, 5000), StartsWith(c.status)) << c.request;
    ::close(fd);
  }
  // A chunked body growing past the limit is refused while it arrives.
  const int fd = connect_client();
  send_text(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  for (int i = 0; i < 40; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    send_text(fd, chunk);
  }
  EXPECT_THAT(receive(fd, 5000), StartsWith("HTTP/1.1 413"));
  ::close(fd);
}

TEST_F(Front, PipelinedRequestsAndSecurityHeaders) {
  const std::string answer = testing::raw_exchange(
      port,
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      5000);
  std::size_t answers = 0;
  for (auto at = answer.find("HTTP/1.1 200"); at != std::string::npos; at = answer.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u) << answer;
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n3"));
  EXPECT_THAT(answer, HasSubstr("X-Content-Type-Options: nosniff"));
  EXPECT_THAT(answer, HasSubstr("Content-Security-Policy: default-src 'none'; frame-ancestors 'none'"));
  EXPECT_THAT(hello(), Not(HasSubstr("Content-Encoding")));
}

}  // namespace
}  // namespace velotrasan::http
