// bench_http_load: the service under concurrent load on the loopback port,
// measured with wrk (Debian package "wrk"): GET /api/health and GET /api/runs
// with 50 stored runs, at 1, 16 and 64 connections, 10 s each. Prints
// requests/s, p50, p99 and errors (socket errors, timeouts, non-2xx).
//   bench_http_load [seconds per step]   (default 10)
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/server/application.h"
#include "tools/bench/stored_runs.h"

namespace {

using namespace velotrasan;

struct Figures {
  std::string requests_per_s = "?", p50 = "?", p99 = "?";
  long long errors = 0;
};

// Runs wrk and reads its --latency report.
Figures run_wrk(const std::string& url, int connections, int seconds) {
  const int threads = connections < 2 ? 1 : 2;
  const std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                              std::to_string(seconds) + "s --timeout 5s --latency '" + url + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_s = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) f.p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) f.p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    f.errors += std::stoll(m[1]) + std::stoll(m[2]) + std::stoll(m[3]) + std::stoll(m[4]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.errors += std::stoll(m[1]);
  if (f.requests_per_s == "?") std::fprintf(stderr, "%s\n", out.c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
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
  settings.port = 0;
  fs::create_directories(settings.project_root / "Data");
  for (int n = 0; n < 50; ++n) bench::write_stored_run(settings, random_hex_id(), n);

  auto app = create_app(settings);
  app->bind();
  std::thread server([&] { app->listen(); });
  while (!app->is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(app->port());

  std::printf("%-12s %11s %12s %10s %10s %7s\n", "route", "connections", "requests/s", "p50", "p99", "errors");
  for (const char* route : {"/api/health", "/api/runs"}) {
    for (int connections : {1, 16, 64}) {
      const Figures f = run_wrk(base + route, connections, seconds);
      std::printf("%-12s %11d %12s %10s %10s %7lld\n", route, connections, f.requests_per_s.c_str(), f.p50.c_str(),
                  f.p99.c_str(), f.errors);
      std::fflush(stdout);
    }
  }
  app->stop();
  server.join();
  app.reset();
  remove_tree_quietly(root);
  return 0;
}
