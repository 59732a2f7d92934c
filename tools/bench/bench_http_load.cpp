// bench_http_load: the service under concurrent load on the loopback port,
// measured with wrk (Debian package "wrk"): GET /api/health and GET /api/runs
// with 50 stored runs, at 1, 16, 64 and 256 connections, 10 s each. Prints
// requests/s, p50, p99 and errors (socket errors, timeouts, non-2xx).
// Then hostile steps, each with a probe (fresh-connection GET /api/health,
// one after the other) whose p50, p99 and max latency are printed:
//   - during wrk at 256 connections,
//   - with 200 idle kept-alive connections open,
//   - with 300 connections sending their heads at one byte a second.
//   bench_http_load [seconds per step]   (default 10)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>
#include <regex>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/server/application.h"
#include "tools/bench/stored_runs.h"

namespace {

using namespace velotrasan;

// Each figure keeps wrk's own text, such as "1.23ms", and stays "?" when the report lacks that
// line.
struct Figures {
  std::string requests_per_s = "?", p50 = "?", p99 = "?";
  long long errors = 0;
};

// Runs wrk and reads its --latency report.
Figures run_wrk(const std::string& url, int connections, int seconds) {
  // A single connection gets a single wrk thread, because each wrk thread needs at least one
  // connection.
  const int threads = connections < 2 ? 1 : 2;
  const std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                              std::to_string(seconds) + "s --timeout 5s --latency '" + url + "' 2>&1";
  // stderr is merged into the pipe so that wrk's error text is captured. If popen fails, every
  // figure stays "?".
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_s = m[1];
  // The percentiles come from lines of the --latency distribution, which start after a newline and
  // indentation.
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) f.p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) f.p99 = m[1];
  // Errors add up the connect, read, write and timeout socket counts and then the non-2xx/3xx
  // response count.
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    f.errors += std::stoll(m[1]) + std::stoll(m[2]) + std::stoll(m[3]) + std::stoll(m[4]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.errors += std::stoll(m[1]);
  // When no rate was found, the whole wrk output goes to stderr so the failed step can be read.
  if (f.requests_per_s == "?") std::fprintf(stderr, "%s\n", out.c_str());
  return f;
}

// Makes a blocking TCP connection to the loopback address. It returns the descriptor, which the
// caller must close, or -1 when connect fails.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Probe {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int failed = 0;
};

// Fresh-connection GET /api/health, one after the other, for `seconds`.
Probe probe_health(int port, int seconds) {
  std::vector<double> ms;
  Probe p;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/api/health");
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!res || res->status != 200) ++p.failed;
    ms.push_back(took);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  // The median is at index size/2, and the p99 index is capped at the last sample. For example,
  // 150 samples give index 75 and index 148.
  p.p50_ms = ms[ms.size() / 2];
  p.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  p.max_ms = ms.back();
  return p;
}

void print_probe(const char* step, const Probe& p) {
  std::printf("%-34s %9.1f %9.1f %9.1f %7d\n", step, p.p50_ms, p.p99_ms, p.max_ms, p.failed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument makes atoi give 0 or less, which is raised to 1 second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // The shell check exits non-zero when wrk is not on PATH, and the bench then stops with code 2.
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk bulunamadı (apt-get install wrk).\n");
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("velotrasan-bench-http-" + random_hex_id());
  Settings settings;
  settings.project_root = root / "project";
  settings.runtime_root = root / "runtime";
  settings.web_static_root = root / "web";
  settings.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which app->port() reports after bind.
  settings.port = 0;
  fs::create_directories(settings.project_root / "Data");
  // Fifty stored runs give GET /api/runs a non-empty list to return.
  for (int n = 0; n < 50; ++n) bench::write_stored_run(settings, random_hex_id(), n);

  auto app = create_app(settings);
  app->bind();
  // listen blocks on its own thread, so the loop waits until the server runs before wrk starts.
  std::thread server([&] { app->listen(); });
  while (!app->is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(app->port());

  std::printf("%-12s %11s %12s %10s %10s %7s\n", "route", "connections", "requests/s", "p50", "p99", "errors");
  for (const char* route : {"/api/health", "/api/runs"}) {
    for (int connections : {1, 16, 64, 256}) {
      const Figures f = run_wrk(base + route, connections, seconds);
      std::printf("%-12s %11d %12s %10s %10s %7lld\n", route, connections, f.requests_per_s.c_str(), f.p50.c_str(),
                  f.p99.c_str(), f.errors);
      std::fflush(stdout);
    }
  }

  const int port = app->port();
  std::printf("\n%-34s %9s %9s %9s %7s\n", "health probe during", "p50 ms", "p99 ms", "max ms", "failed");
  print_probe("nothing", probe_health(port, 3));
  {
    // wrk runs for the full step while the probe starts one second later and lasts seconds−2 (at
    // least 1). The probe therefore mostly overlaps the load.
    std::thread load([&] { run_wrk(base + "/api/health", 256, seconds); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    print_probe("wrk, 256 connections", probe_health(port, std::max(1, seconds - 2)));
    load.join();
  }
  {
    std::vector<int> idle;
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Up to 200 connections each send one request and make a single recv for the answer, then stay
    // open without further traffic. Failed connects are skipped.
    for (int i = 0; i < 200; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) continue;
      // One request each, answered, then the connection stays idle.
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      [[maybe_unused]] const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      idle.push_back(fd);
    }
    print_probe("200 idle kept-alive connections", probe_health(port, 3));
    for (int fd : idle) ::close(fd);
  }
  {
    // In each round the thread sends one byte on every open connection and drops those whose send
    // fails. It then tops the set back up to 300 and waits about a second in 100 ms slices, so it
    // notices the stop flag quickly.
    std::atomic<bool> attacking{true};
    std::thread attack([&] {
      std::vector<int> slow;
      const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      while (attacking) {
        // Keep 300 slow connections open: those closed by the server are replaced.
        for (auto it = slow.begin(); it != slow.end();) {
          if (::send(*it, "a", 1, MSG_NOSIGNAL) != 1) {
            ::close(*it);
            it = slow.erase(it);
          } else {
            ++it;
          }
        }
        while (slow.size() < 300) {
          const int fd = connect_to(port);
          if (fd < 0) break;
          ::send(fd, head.data(), 1, MSG_NOSIGNAL);
          slow.push_back(fd);
        }
        for (int i = 0; i < 10 && attacking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (int fd : slow) ::close(fd);
    });
    // The two-second delay lets the 300 connections open before the probe starts timing.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    print_probe("300 slow heads, 1 byte/s", probe_health(port, seconds));
    attacking = false;
    attack.join();
  }

  // The app is stopped, its thread joined and the app released before the folder is removed.
  app->stop();
  server.join();
  app.reset();
  remove_tree_quietly(root);
  return 0;
}
