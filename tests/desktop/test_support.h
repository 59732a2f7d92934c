/*
 * Provides loopback HTTP servers whose replies come from an Answers value, a Platform whose clock
 * moves only when code sleeps or waits on a fake child, and a ServerHost that serves a
 * TestHttpServer on a fixed port. Tests pick an Answers (ours, ours_with_ui or foreign) and hand
 * it to TestHttpServer or FakeServerHost. They set FakePlatform's public script fields before
 * running the launcher. FakePlatform records each call in its public fields, and FakeServerHost
 * records into a Log the caller owns; tests read both afterwards. FakeServerHost reads virtual
 * time from the FakePlatform it is given, so that platform and the Log must outlive it.
 */
#pragma once
// Test doubles for the launcher: a loopback HTTP server that answers like
// this program's service (or like another program), a scripted platform
// with virtual time, and a server host built on the loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop/launcher.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::desktop::testing {

using namespace std::chrono_literals;

// Default root body in Answers, so a server built from Answers::ours() answers "/" with this JSON
// object and an application/json type rather than HTML.
inline std::string fallback_object_text() {
  return R"({"status":"ui_not_built","message":"Web arayüzü henüz derlenmemiş. API kullanıma hazır.","api_docs":"/docs"})";
}

// Serialises a health body from the given version and status; passing a version other than
// VERSION, or another status, gives an answer that differs from the default only in that field.
inline std::string health_text(const std::string& version, const std::string& status = "ok") {
  nlohmann::json body = {{"status", status},
                         {"message", "Yerel optimizasyon servisi çalışmaya hazır."},
                         {"version", version},
                         {"project_root", "/p"},
                         {"runtime_root", "/r"},
                         {"checks", nlohmann::json::array()}};
  return body.dump();
}

// HTML page that Answers::ours_with_ui serves at "/" under an HTML content type instead of the
// JSON default.
inline std::string ui_index_text() {
  return "<!doctype html><html><head><title>Velotrasan | Yerel Lojistik Ağ Tasarımı</title></head>"
         "<body><div id=\"app-shell\"></div><a href=\"#filo-planlama\">Filo</a></body></html>";
}

// A loopback port that nothing listens on (the kernel picked it free).
inline int free_port() {
  // Binding to port 0 makes the kernel assign a free port. getsockname reads the assigned number
  // back, and closing the socket leaves that port unbound for the caller.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  // sin_port is in network byte order, so ntohs converts it before it is returned.
  return ntohs(address.sin_port);
}

// What a test server answers.
struct Answers {
  // /api/health: status and body; status 0 means no route (404).
  int health_status = 200;
  // VERSION is the version compiled into the code under test, so the default health answer carries
  // that same version.
  std::string health_body = health_text(VERSION);
  // "/": status, content type and body.
  int root_status = 200;
  std::string root_content_type = "application/json";
  std::string root_body = fallback_object_text();

  // Every field keeps its default: health 200 with VERSION, and the JSON object at "/".
  static Answers ours() { return {}; }
  // Same health answer as ours(); only the root changes, to the HTML page.
  static Answers ours_with_ui() {
    Answers a;
    a.root_content_type = "text/html; charset=utf-8";
    a.root_body = ui_index_text();
    return a;
  }
  static Answers foreign() {
    Answers a;
    // Status 0 means the health route is never registered, so httplib answers /api/health with
    // 404, and the root is an unrelated HTML page.
    a.health_status = 0;
    a.root_content_type = "text/html";
    a.root_body = "<html><body>It works!</body></html>";
    return a;
  }
};

// An HTTP server on 127.0.0.1 answering /api/health and "/".
class TestHttpServer {
public:
  // The lambdas capture a reference to the stored answers_ member, not to the argument, so routes
  // read the values this object holds for its whole life. When health_status is 0 the health route
  // is skipped entirely.
  explicit TestHttpServer(Answers answers) : answers_(std::move(answers)) {
    const Answers& a = answers_;
    if (a.health_status != 0) {
      server_.Get("/api/health", [&a](const httplib::Request&, httplib::Response& res) {
        res.status = a.health_status;
        res.set_content(a.health_body, "application/json");
      });
    }
    server_.Get("/", [&a](const httplib::Request&, httplib::Response& res) {
      res.status = a.root_status;
      res.set_content(a.root_body, a.root_content_type.c_str());
    });
  }
  ~TestHttpServer() { stop(); }

  // Binds (port 0: any free port) and serves on a thread. The port accepts
  // connections when this returns.
  int start(int port = 0) {
    // bind_to_any_port returns the chosen port or -1. bind_to_port returns a bool, which is mapped
    // to the given port or -1, so a failure in either branch leaves port_ non-positive and reaches
    // the throw below.
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    // Binding already happened above, so only the accept loop runs on the thread, and start can
    // return the port before that thread is scheduled.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port_;
  }
  void stop() {
    // thread_ is joinable only between a successful start and the join. Calling stop twice, or the
    // destructor after an explicit stop, therefore does nothing. server_.stop must come before
    // join because listen_after_bind blocks until it is called.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }

private:
  Answers answers_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

using velotrasan::testing::TempDir;

// A window that exists from `appear` to `close` (virtual time since start).
struct ScriptedWindow {
  std::uint64_t id;
  std::string title;
  std::chrono::milliseconds appear{0};
  // A close of 1000 hours keeps the window open for any test that never moves the clock that far.
  std::chrono::milliseconds close = std::chrono::hours(1000);
};

// One start_process call as FakePlatform records it, including the virtual time at which the call
// happened.
struct StartedProcess {
  std::vector<std::string> argv;
  HiddenProcessOptions options;
  std::chrono::milliseconds started_at{0};
};

// The platform with virtual time: sleeping advances the clock at once.
class FakePlatform : public Platform {
public:
  // Script.
  bool mutex_exists = false;
  bool stdout_present = true;
  bool stderr_present = true;
  std::vector<ScriptedWindow> windows;
  std::vector<std::string> registry_paths;
  std::set<std::string> existing_files;
  std::map<std::string, std::string> link_targets;  // resolve_path
  bool process_start_fails = false;
  // How far each wait() on a child moves the virtual clock; process_exit_code is what that wait
  // returns.
  std::chrono::milliseconds process_runs_for{0};
  int process_exit_code = 0;
  bool browser_fails = false;
  // Called after each sleep with the new virtual time.
  std::function<void(std::chrono::milliseconds)> on_sleep;

  // Record.
  int mutex_creations = 0;
  int mutex_releases = 0;
  std::vector<std::pair<std::string, MessageIcon>> messages;
  std::vector<std::string> error_lines;
  std::vector<std::string> output_lines;
  // The outer optional stays empty until redirect_missing_streams is called. The inner one holds
  // the log file that was passed, and is itself empty when the caller gave none.
  std::optional<std::optional<fs::path>> redirected;
  std::vector<std::uint64_t> raised;
  std::vector<StartedProcess> processes;
  std::vector<std::string> browser_urls;
  int termination_watches = 0;

  std::chrono::milliseconds elapsed() const { return elapsed_; }

  // Virtual time starts at the TimePoint epoch and moves only through sleep_for and
  // FakeChild::wait, never by itself.
  TimePoint now() override { return TimePoint{} + elapsed_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    elapsed_ += duration;
    // The callback runs after the clock has moved, so it sees the new time. It can change the
    // script before the sleeping code resumes.
    if (on_sleep) on_sleep(elapsed_);
  }
  bool create_instance_mutex(const std::string& name) override {
    // Fails the current test if the launcher asks for a name other than MUTEX_NAME. The scripted
    // mutex_exists answer is still returned, and every call is counted.
    EXPECT_EQ(name, MUTEX_NAME);
    ++mutex_creations;
    return mutex_exists;
  }
  void release_instance_mutex() override { ++mutex_releases; }
  void show_message(const std::string& text, MessageIcon icon) override { messages.emplace_back(text, icon); }
  void write_error_line(const std::string& text) override { error_lines.push_back(text); }
  void write_output_line(const std::string& text) override { output_lines.push_back(text); }
  bool has_stdout() override { return stdout_present; }
  bool has_stderr() override { return stderr_present; }
  void redirect_missing_streams(const std::optional<fs::path>& log_file) override { redirected = log_file; }
  std::vector<WindowInfo> visible_windows() override {
    std::vector<WindowInfo> open;
    for (const ScriptedWindow& w : windows) {
      // Visible on the half-open span [appear, close): with appear 2s and close 5s, a window shows
      // at 2000 ms and 4999 ms but not at 5000 ms.
      if (w.appear <= elapsed_ && elapsed_ < w.close) open.push_back({w.id, w.title});
    }
    return open;
  }
  bool is_window_open(std::uint64_t id) override {
    // Goes through visible_windows, so an id counts as open only while the clock is inside its
    // scripted window's span.
    for (const WindowInfo& w : visible_windows()) {
      if (w.id == id) return true;
    }
    return false;
  }
  void bring_to_front(std::uint64_t id) override { raised.push_back(id); }
  std::vector<std::string> edge_registry_paths() override { return registry_paths; }
  std::string resolve_path(const std::string& path) override {
    auto it = link_targets.find(path);
    // Paths missing from link_targets resolve to themselves.
    return it == link_targets.end() ? path : it->second;
  }
  bool is_file(const std::string& path) override { return existing_files.count(path) > 0; }

  class FakeChild : public ChildProcess {
  public:
    FakeChild(FakePlatform& p) : platform_(p) {}
    int wait() override {
      // Each wait moves the shared virtual clock by process_runs_for: a child scripted to run 3 s
      // and waited on twice advances time by 6 s. The child holds a reference to the platform, so
      // it must not outlive it.
      platform_.elapsed_ += platform_.process_runs_for;
      return platform_.process_exit_code;
    }

  private:
    FakePlatform& platform_;
  };

  std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv,
                                              const HiddenProcessOptions& options) override {
    // Throws before recording, so processes lists only starts that succeeded.
    if (process_start_fails) throw std::runtime_error("cannot start");
    processes.push_back({argv, options, elapsed_});
    return std::make_unique<FakeChild>(*this);
  }
  void open_default_browser(const std::string& url) override {
    // The URL is recorded before the scripted failure, so browser_urls also holds attempts that
    // threw.
    browser_urls.push_back(url);
    if (browser_fails) throw std::runtime_error("no browser");
  }
  // The callback is dropped, so no termination request can ever reach the launcher; only the
  // number of registrations is kept.
  void watch_termination_requests(std::function<void()>) override { ++termination_watches; }

private:
  std::chrono::milliseconds elapsed_{0};
};

// A server host whose "application" is a TestHttpServer on the configured
// port. It records the launcher's requests; waiting for ever ends the
// server (standing in for the user ending the process).
class FakeServerHost : public ServerHost {
public:
  // Held by reference and owned by the test, so it stays readable after the host is gone.
  // stop_requests and stop_request_times grow together, one entry for each request_stop.
  struct Log {
    int starts = 0;
    int foreground_serves = 0;
    std::vector<bool> stop_requests;  // immediate?
    std::vector<std::chrono::milliseconds> stop_request_times;
    std::vector<std::optional<std::chrono::milliseconds>> waits;
  };

  FakeServerHost(FakePlatform& platform, Log& log, int port, Answers answers, bool honours_stop, bool dies)
      : platform_(platform), log_(log), port_(port), server_(std::move(answers)), honours_stop_(honours_stop),
        dies_(dies) {}

  void start() override {
    ++log_.starts;
    // With dies_ set the server never binds, so running() stays false and nothing answers on the
    // port.
    if (dies_) return;  // could not bind: the thread ended at once
    server_.start(port_);
    serving_ = true;
  }
  bool running() override { return serving_; }
  void request_stop(bool immediate) override {
    log_.stop_requests.push_back(immediate);
    // The time comes from the platform's virtual clock. The server ends only when honours_stop_ is
    // set, so a host can be scripted to ignore stop requests.
    log_.stop_request_times.push_back(platform_.elapsed());
    if (honours_stop_) end();
  }
  bool wait_for_exit(std::optional<std::chrono::milliseconds> timeout) override {
    log_.waits.push_back(timeout);
    // A wait with no timeout ends the server. A timed wait changes nothing and returns true only
    // if an earlier stop already ended it.
    if (!timeout) end();
    return !serving_;
  }
  // Only counted: nothing is served, and the call returns at once.
  void serve_foreground() override { ++log_.foreground_serves; }

private:
  void end() {
    server_.stop();
    serving_ = false;
  }
  FakePlatform& platform_;
  Log& log_;
  int port_;
  TestHttpServer server_;
  bool honours_stop_;
  bool dies_;
  bool serving_ = false;
};

}  // namespace velotrasan::desktop::testing
