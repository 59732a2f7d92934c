// The launcher's start algorithm, driven through a scripted platform.
#include <gtest/gtest.h>

#include <poll.h>

#include "app/core/errors.h"
#include "desktop/launcher.h"
#include "test_support.h"

namespace velotrasan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Answers;
using testing::FakePlatform;
using testing::FakeServerHost;
using testing::ScriptedWindow;
using testing::TempDir;
using testing::TestHttpServer;

// Title the launcher treats as its own app window. The window lists in these tests are built from
// it, sometimes with text appended.
const std::string APP_WINDOW = APP_WINDOW_TITLE;
// Only the start of the foreign-port message is fixed here; ForeignServerOnThePort appends the
// port number and the rest of the sentence.
const std::string FOREIGN_MSG_PREFIX = "Velotrasan başlatılamadı: 127.0.0.1:";
const std::string NOT_READY_MSG =
    "Velotrasan yerel servisi başlatılamadı. Ayrıntılar kullanıcı veri klasöründeki logs\\desktop.log dosyasına "
    "yazıldı.";
const std::string OTHER_STARTING_MSG =
    "Velotrasan'nın diğer örneği başlatılıyor ancak yerel servis hazır duruma gelemedi. Birkaç saniye sonra "
    "yeniden deneyin.";
const std::string WINDOW_NOT_RAISED_MSG =
    "Velotrasan çalışıyor ancak masaüstü penceresi öne getirilemedi. Arayüz varsayılan tarayıcıda açılacak.";
const std::string EDGE_UNAVAILABLE_MSG =
    "Velotrasan masaüstü penceresi açılamadı. Microsoft Edge bulunamadığı veya başlatılamadığı için uygulama "
    "varsayılan tarayıcıda açılacak. Bu yedek modda servisi kapatmak için Görev Yöneticisi'ndeki Velotrasan "
    "işlemini sonlandırın.";
const std::string EDGE_WINDOW_MISSING_MSG =
    "Velotrasan masaüstü penceresi açılamadı. Uygulama varsayılan tarayıcıda açılacak. Bu yedek modda servisi "
    "Görev Yöneticisi'ndeki Velotrasan işleminden kapatabilirsiniz; tanılama kaydı logs\\desktop.log "
    "dosyasındadır.";
// FakePlatform reports this path as an existing file, which lets Edge lookup succeed.
// EdgeHandsTheWindowToARunningEdge also expects it as the first element of the started process's
// argv.
const std::string EDGE_PATH = "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";

// One launcher run: settings on a temporary runtime root and the given port,
// the fake platform, and the fake server host (an own-service answerer).
struct Harness {
  // Holds the project, runtime and data-home folders. Each Harness has its own tree, so logs and
  // the Edge profile never carry over between cases.
  TempDir tmp;
  FakePlatform platform;
  FakeServerHost::Log server_log;
  MapEnvironment env;
  // Free when the harness is built. Tests that start their own server overwrite it before run(),
  // and settings() reads it at call time, so the launcher sees the new value.
  int port = testing::free_port();
  // Counted inside the lambdas given to the launcher, so early-exit tests can prove settings were
  // never loaded or no server was built.
  int settings_loads = 0;
  int servers_made = 0;
  // Passed to every FakeServerHost the factory builds. Set these three before run() to script what
  // the launched service answers, whether it obeys a stop request, and whether its thread ends.
  Answers server_answers = Answers::ours();
  bool server_honours_stop = true;
  bool server_dies = false;

  // Pointing the data-home variable into the temp tree makes UnexpectedErrorGoesToTheFatalLog look
  // for its log below the local folder.
  Harness() { env.set("XDG_DATA_HOME", (tmp.path() / "local").string()); }

  Settings settings() {
    Settings s;
    s.project_root = tmp.path() / "project";
    s.runtime_root = tmp.path() / "runtime";
    s.port = port;
    return s;
  }

  // Builds a new context on every call, with lambdas that capture this. Port and server options
  // changed after construction therefore still reach the launcher. Returns run_guarded's exit
  // code.
  int run(const std::vector<std::string>& args) {
    LauncherContext context{
        platform, env,
        [this] {
          ++settings_loads;
          return settings();
        },
        [this](const Settings& s) -> std::unique_ptr<ServerHost> {
          ++servers_made;
          // A server built for any other port would mean the settings did not come from this
          // harness.
          EXPECT_EQ(s.port, port);
          return std::make_unique<FakeServerHost>(platform, server_log, s.port, server_answers,
                                                  server_honours_stop, server_dies);
        }};
    return run_guarded(args, context);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Each row gives the arguments and the expected (no_browser, browser) pair, or nullopt when
// parsing ends early. Early-ending rows also give an exit code and an error fragment. Rows show
// that prefixes such as --no and --b are accepted. Repeats and both flags together still parse.
// --help ends with 0 even when an unknown option follows it.
TEST(LauncherArguments, ParsingTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::pair<bool, bool>> options;  // no_browser, browser
    int exit_code;
    std::string error_contains;
  };
  std::vector<Case> cases = {
      {{}, std::pair{false, false}, 0, ""},
      {{"--no-browser"}, std::pair{true, false}, 0, ""},
      {{"--browser"}, std::pair{false, true}, 0, ""},
      {{"--browser", "--no-browser"}, std::pair{true, true}, 0, ""},
      {{"--browser", "--browser"}, std::pair{false, true}, 0, ""},
      {{"--no"}, std::pair{true, false}, 0, ""},
      {{"--b"}, std::pair{false, true}, 0, ""},
      {{"--foo"}, std::nullopt, 2, "unrecognized arguments: --foo"},
      {{"extra"}, std::nullopt, 2, "unrecognized arguments: extra"},
      {{"--browser", "-x", "y"}, std::nullopt, 2, "unrecognized arguments: -x y"},
      {{"--browser=1"}, std::nullopt, 2, "unrecognized arguments: --browser=1"},
      {{"--", "--browser"}, std::nullopt, 2, "unrecognized arguments: --browser"},
      {{"--help"}, std::nullopt, 0, ""},
      {{"-h", "--foo"}, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined text only labels the trace and is never given to the parser.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ParsedArguments parsed = parse_arguments(c.args);
    EXPECT_EQ(parsed.options.has_value(), c.options.has_value());
    if (parsed.options && c.options) {
      EXPECT_EQ(parsed.options->no_browser, c.options->first);
      EXPECT_EQ(parsed.options->browser, c.options->second);
    }
    // The exit code is only defined when parsing stopped, so it is compared only then.
    if (!parsed.options) {
      EXPECT_EQ(parsed.exit_code, c.exit_code);
    }
    if (!c.error_contains.empty()) {
      EXPECT_NE(parsed.error_text.find(c.error_contains), std::string::npos) << parsed.error_text;
      // rfind at position 0 checks that the error text begins with the usage line.
      EXPECT_EQ(parsed.error_text.rfind("usage: velotrasan-desktop", 0), 0u);
    }
  }
  ParsedArguments help = parse_arguments({"--help"});
  EXPECT_NE(help.output_text.find("--no-browser  Servisi arayüz açmadan çalıştır (yalnız tanılama/otomasyon)."),
            std::string::npos);
  EXPECT_NE(help.output_text.find("--browser     Masaüstü kabuğu yerine varsayılan tarayıcıyı kullan."),
            std::string::npos);
}

// Exit 2 for an unknown option comes before settings are loaded or the single-instance mutex is
// made; both counters stay zero.
TEST(Launcher, UnknownOptionEndsBeforeAnythingElse) {
  Harness h;
  EXPECT_EQ(h.run({"--fast"}), 2);
  ASSERT_EQ(h.platform.error_lines.size(), 1u);
  EXPECT_NE(h.platform.error_lines[0].find("unrecognized arguments: --fast"), std::string::npos);
  EXPECT_EQ(h.settings_loads, 0);
  EXPECT_EQ(h.platform.mutex_creations, 0);
}

TEST(Launcher, BothOptionsRefusedWithoutTouchingThePort) {
  Harness h;
  // A listening socket on the port: any probe would leave a connection in
  // its queue.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  // Binding to port 0 let the system pick a port, and getsockname reads it back so the launcher is
  // pointed at this socket.
  h.port = ntohs(address.sin_port);

  EXPECT_EQ(h.run({"--no-browser", "--browser"}), 2);
  ASSERT_EQ(h.platform.messages.size(), 1u);
  EXPECT_EQ(h.platform.messages[0].first, "--no-browser ve --browser birlikte kullanılamaz.");
  EXPECT_EQ(h.platform.messages[0].second, MessageIcon::Error);
  // The conflict is refused before the mutex or the server factory is reached.
  EXPECT_EQ(h.platform.mutex_creations, 0);
  EXPECT_EQ(h.servers_made, 0);
  // accept is never called, so POLLIN within 100 ms would mean a probe connection sat in the
  // backlog.
  pollfd fd{s, POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 100), 0) << "a connection was made to the port";
  ::close(s);
}

// The port holder does not answer as ours. Expected result: exit 2, one error message naming the
// port, no server built, and the mutex created and released exactly once.
TEST(Launcher, ForeignServerOnThePort) {
  Harness h;
  TestHttpServer foreign(Answers::foreign());
  h.port = foreign.start();
  EXPECT_EQ(h.run({}), 2);
  ASSERT_EQ(h.platform.messages.size(), 1u);
  EXPECT_EQ(h.platform.messages[0].first, FOREIGN_MSG_PREFIX + std::to_string(h.port) +
                                              " portu başka bir uygulama tarafından kullanılıyor.");
  EXPECT_EQ(h.platform.messages[0].second, MessageIcon::Error);
  EXPECT_EQ(h.servers_made, 0);
  EXPECT_EQ(h.platform.mutex_creations, 1);
  EXPECT_EQ(h.platform.mutex_releases, 1);
}

// A health answer carrying a different version makes the running service count as foreign, so the
// same message prefix is shown.
TEST(Launcher, OwnServiceWithAnotherVersionIsForeign) {
  Harness h;
  Answers older = Answers::ours();
  older.health_body = testing::health_text("0.0.1");
  TestHttpServer service(older);
  h.port = service.start();
  EXPECT_EQ(h.run({}), 2);
  ASSERT_EQ(h.platform.messages.size(), 1u);
  EXPECT_EQ(h.platform.messages[0].first.rfind(FOREIGN_MSG_PREFIX, 0), 0u);
}

// Our service already answers on the port, so no server is built and the exit code is 0. Each case
// gives the windows present, the windows expected to be raised, the informational messages, and
// whether the URL goes to the default browser.
TEST(Launcher, RunningInstanceOfOurs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<ScriptedWindow> windows;
    std::vector<std::uint64_t> raised;
    std::vector<std::string> messages;
    bool browser;
  };
  std::vector<Case> cases = {
      {"window present",
       {},
       {{1, "Notepad"}, {2, "VELOTRASAN | YEREL lojistik AĞ tasarımı - Microsoft Edge"}, {3, APP_WINDOW}},
       {2},
       {},
       false},
      {"no window", {}, {{1, "Velotrasan"}}, {}, {WINDOW_NOT_RAISED_MSG}, true},
      {"--browser", {"--browser"}, {{3, APP_WINDOW}}, {}, {}, true},
      {"--no-browser", {"--no-browser"}, {{3, APP_WINDOW}}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    TestHttpServer service(Answers::ours());
    h.port = service.start();
    h.platform.windows = c.windows;
    EXPECT_EQ(h.run(c.args), 0);
    EXPECT_EQ(h.platform.raised, c.raised);
    std::vector<std::string> texts;
    for (const auto& m : h.platform.messages) {
      texts.push_back(m.first);
      EXPECT_EQ(m.second, MessageIcon::Information);
    }
    EXPECT_EQ(texts, c.messages);
    EXPECT_EQ(h.platform.browser_urls, c.browser ? std::vector<std::string>{h.url()} : std::vector<std::string>{});
    EXPECT_EQ(h.servers_made, 0);
  }
}

// Another launcher holds the mutex and nothing answers on the port. The launcher waits at least
// READINESS_WAIT on the fake platform's clock, then exits with 3 without building a server.
TEST(Launcher, OtherLauncherStartingButNeverReady) {
  Harness h;
  h.platform.mutex_exists = true;
  EXPECT_EQ(h.run({}), 3);
  ASSERT_EQ(h.platform.messages.size(), 1u);
  EXPECT_EQ(h.platform.messages[0].first, OTHER_STARTING_MSG);
  EXPECT_GE(h.platform.elapsed(), READINESS_WAIT);
  EXPECT_EQ(h.servers_made, 0);
}

TEST(Launcher, OtherLauncherBecomesReadyWhileWaiting) {
  Harness h;
  h.platform.mutex_exists = true;
  h.platform.windows = {{7, APP_WINDOW}};
  TestHttpServer other(Answers::ours());
  // The hook starts the other instance's server on the harness port the first time it is called
  // with at least 2 s. The check on port() == 0 keeps it from starting twice.
  h.platform.on_sleep = [&](std::chrono::milliseconds t) {
    if (t >= 2s && other.port() == 0) other.start(h.port);
  };
  EXPECT_EQ(h.run({}), 0);
  EXPECT_EQ(h.platform.raised, std::vector<std::uint64_t>{7});
  EXPECT_EQ(h.servers_made, 0);
  // Finishing under 3 s shows the wait ended shortly after the server appeared, and did not run on
  // to a fixed limit.
  EXPECT_LT(h.platform.elapsed(), 3s);
}

// With --no-browser the service is served in the foreground rather than started in the background.
// A termination watch is registered, and no browser or Edge process is used.
TEST(Launcher, ForegroundServiceWithNoBrowser) {
  Harness h;
  EXPECT_EQ(h.run({"--no-browser"}), 0);
  EXPECT_EQ(h.server_log.foreground_serves, 1);
  EXPECT_EQ(h.server_log.starts, 0);
  EXPECT_EQ(h.platform.termination_watches, 1);
  EXPECT_TRUE(h.platform.browser_urls.empty());
  EXPECT_TRUE(h.platform.processes.empty());
}

// Edge exists, but --browser skips it. The service is started once, the URL opens in the default
// browser, and the launcher waits on the server once with no time limit and never asks it to stop.
TEST(Launcher, DefaultBrowserModeServesUntilTheThreadEnds) {
  Harness h;
  h.platform.existing_files = {EDGE_PATH};
  EXPECT_EQ(h.run({"--browser"}), 0);
  EXPECT_EQ(h.server_log.starts, 1);
  EXPECT_EQ(h.platform.browser_urls, std::vector<std::string>{h.url()});
  EXPECT_TRUE(h.platform.processes.empty());
  ASSERT_EQ(h.server_log.waits.size(), 1u);
  EXPECT_FALSE(h.server_log.waits[0]);  // waited for ever
  EXPECT_TRUE(h.server_log.stop_requests.empty());
  EXPECT_TRUE(h.platform.messages.empty());
}

// A browser that fails to open only produces an error line; the exit code stays 0.
TEST(Launcher, BrowserFailureIsWrittenToStandardError) {
  Harness h;
  h.platform.browser_fails = true;
  EXPECT_EQ(h.run({"--browser"}), 0);
  EXPECT_EQ(h.platform.error_lines, std::vector<std::string>{"Tarayıcı otomatik açılamadı: no browser"});
}

// Edge exits after 300 ms, as it does when handing a window to an Edge that is already running.
// Windows 11 and 13 both match, but window 11 was present from the start, so only window 13,
// appearing at 1.2 s, counts as the new app window.
TEST(Launcher, EdgeHandsTheWindowToARunningEdge) {
  Harness h;
  h.platform.existing_files = {EDGE_PATH};
  h.platform.process_runs_for = 300ms;
  // An app window of an earlier session, a foreign window, and the new app
  // window that appears 1.2 s after Edge started and is closed at 4 s.
  h.platform.windows = {{11, APP_WINDOW + " - Profil 1"},
                        {12, "Belgeler"},
                        {13, APP_WINDOW, 1200ms, 4000ms}};
  EXPECT_EQ(h.run({}), 0);

  ASSERT_EQ(h.platform.processes.size(), 1u);
  // The Edge profile lives under the runtime root and must exist as a directory after the run.
  fs::path profile = h.tmp.path() / "runtime" / "desktop-shell" / "edge-profile";
  EXPECT_EQ(h.platform.processes[0].argv,
            (std::vector<std::string>{EDGE_PATH, "--app=" + h.url(), "--user-data-dir=" + profile.string(),
                                      "--no-first-run", "--no-default-browser-check", "--disable-background-mode",
                                      "--disable-session-crashed-bubble", "--start-maximized"}));
  // The start options must equal what hidden_process_kwargs(true, false) returns.
  HiddenProcessOptions expected = hidden_process_kwargs(true, false);
  EXPECT_EQ(h.platform.processes[0].options.creation_flags, expected.creation_flags);
  EXPECT_EQ(h.platform.processes[0].options.use_show_window, expected.use_show_window);
  EXPECT_TRUE(fs::is_directory(profile));

  // The launcher watched the new window until it closed, then stopped the
  // service gracefully.
  ASSERT_EQ(h.server_log.stop_requests, std::vector<bool>{false});
  // Window 13 closes at 4000 ms and is polled every WINDOW_WATCH_INTERVAL, so the stop comes at
  // the first poll at or after closing. false marks a graceful request: ServerThatDoesNotStop
  // pairs it with GRACEFUL_STOP_WAIT.
  EXPECT_GE(h.server_log.stop_request_times[0], 4000ms);
  EXPECT_LT(h.server_log.stop_request_times[0], 4000ms + WINDOW_WATCH_INTERVAL + 1ms);
  EXPECT_TRUE(h.platform.messages.empty());
  EXPECT_TRUE(h.platform.browser_urls.empty());
  EXPECT_TRUE(h.platform.raised.empty());
}

// Edge itself runs for 2 s. The stop request comes at exactly 2000 ms, when the process ended, not
// at a window-poll tick.
TEST(Launcher, EdgeOwnWindowClosedAfterLongRun) {
  Harness h;
  h.platform.existing_files = {EDGE_PATH};
  h.platform.process_runs_for = 2000ms;
  // A new app window exists, but Edge ran for 2 s: its window is closed.
  h.platform.windows = {{21, APP_WINDOW, 100ms}};
  EXPECT_EQ(h.run({}), 0);
  ASSERT_EQ(h.server_log.stop_requests, std::vector<bool>{false});
  EXPECT_EQ(h.server_log.stop_request_times[0], 2000ms);
  EXPECT_TRUE(h.platform.messages.empty());
}

// Only the window from before the start exists, so no new window is found. Edge exit code 0 gives
// an informational message and 1 an error. Either way the URL goes to the browser and the service
// keeps running with an unlimited wait.
TEST(Launcher, EdgeHandoffWithoutNewWindowFallsBack) {
  struct Case {
    int edge_exit_code;
    MessageIcon icon;
  };
  for (const Case& c : {Case{0, MessageIcon::Information}, Case{1, MessageIcon::Error}}) {
    SCOPED_TRACE(c.edge_exit_code);
    Harness h;
    h.platform.existing_files = {EDGE_PATH};
    h.platform.process_runs_for = 500ms;
    h.platform.process_exit_code = c.edge_exit_code;
    h.platform.windows = {{31, APP_WINDOW}};  // only the earlier one
    EXPECT_EQ(h.run({}), 0);
    ASSERT_EQ(h.platform.messages.size(), 1u);
    EXPECT_EQ(h.platform.messages[0].first, EDGE_WINDOW_MISSING_MSG);
    EXPECT_EQ(h.platform.messages[0].second, c.icon);
    EXPECT_EQ(h.platform.browser_urls, std::vector<std::string>{h.url()});
    EXPECT_TRUE(h.server_log.stop_requests.empty());
    ASSERT_EQ(h.server_log.waits.size(), 1u);
    EXPECT_FALSE(h.server_log.waits[0]);
    // The search for a new window runs for the full NEW_WINDOW_SEARCH after Edge's 500 ms run.
    EXPECT_GE(h.platform.elapsed(), 500ms + NEW_WINDOW_SEARCH);
  }
}

// Edge is either not found or fails to start. Both give the same informational message and the
// same browser fallback with an unlimited server wait.
TEST(Launcher, EdgeUnavailableFallsBack) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    bool start_fails;
  };
  for (const Case& c : {Case{"not installed", {}, false}, Case{"cannot start", {EDGE_PATH}, true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.platform.existing_files = c.files;
    h.platform.process_start_fails = c.start_fails;
    EXPECT_EQ(h.run({}), 0);
    ASSERT_EQ(h.platform.messages.size(), 1u);
    EXPECT_EQ(h.platform.messages[0].first, EDGE_UNAVAILABLE_MSG);
    EXPECT_EQ(h.platform.messages[0].second, MessageIcon::Information);
    EXPECT_EQ(h.platform.browser_urls, std::vector<std::string>{h.url()});
    EXPECT_TRUE(h.server_log.stop_requests.empty());
    ASSERT_EQ(h.server_log.waits.size(), 1u);
    EXPECT_FALSE(h.server_log.waits[0]);
  }
}

// The Edge process runs for 10 s with no matching window, then ends. The server ignores the
// graceful stop, so an immediate stop follows, each with its own wait limit, and the launcher
// exits with 4.
TEST(Launcher, ServerThatDoesNotStop) {
  Harness h;
  h.platform.existing_files = {EDGE_PATH};
  h.platform.process_runs_for = 10s;
  h.server_honours_stop = false;
  EXPECT_EQ(h.run({}), 4);
  EXPECT_EQ(h.server_log.stop_requests, (std::vector<bool>{false, true}));
  ASSERT_EQ(h.server_log.waits.size(), 2u);
  EXPECT_EQ(h.server_log.waits[0], std::optional(GRACEFUL_STOP_WAIT));
  EXPECT_EQ(h.server_log.waits[1], std::optional(IMMEDIATE_STOP_WAIT));
}

// The service started by the launcher never answers as ours, either because of a wrong version or
// because its thread ended. The launcher exits with 3, asks for one graceful stop with wait
// STOP_AFTER_FAILED_START, and never starts Edge.
TEST(Launcher, OwnServiceNeverReady) {
  struct Case {
    const char* name;
    Answers answers;
    bool dies;
  };
  Answers wrong_version = Answers::ours();
  wrong_version.health_body = testing::health_text("9.9.9");
  for (const Case& c : {Case{"answers as another version", wrong_version, false},
                        Case{"server thread ended", Answers::ours(), true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server_answers = c.answers;
    h.server_dies = c.dies;
    EXPECT_EQ(h.run({}), 3);
    ASSERT_EQ(h.platform.messages.size(), 1u);
    EXPECT_EQ(h.platform.messages[0].first, NOT_READY_MSG);
    EXPECT_EQ(h.server_log.stop_requests, std::vector<bool>{false});
    EXPECT_EQ(h.server_log.waits, std::vector<std::optional<std::chrono::milliseconds>>{STOP_AFTER_FAILED_START});
    EXPECT_TRUE(h.platform.processes.empty());
    // Only the wrong-version case is required to use up the full readiness wait.
    if (!c.dies) {
      EXPECT_GE(h.platform.elapsed(), READINESS_WAIT);
    }
  }
}

// The settings loader throws, so run_guarded returns 5. The log is looked for below the
// XDG_DATA_HOME folder the harness set.
TEST(Launcher, UnexpectedErrorGoesToTheFatalLog) {
  Harness h;
  fs::path log = h.tmp.path() / "local" / "Velotrasan" / "runtime" / "logs" / "desktop.log";
  fs::create_directories(log.parent_path());
  { std::ofstream(log) << "earlier\n"; }
  LauncherContext context{h.platform, h.env, []() -> Settings { throw ValueError("VELOTRASAN_API_PORT: 'x'"); },
                          [](const Settings&) -> std::unique_ptr<ServerHost> { return nullptr; }};
  EXPECT_EQ(run_guarded({}, context), 5);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The earlier content is kept. The report is appended after a blank line as a header plus
  // "ExceptionType: message".
  EXPECT_EQ(text, "earlier\n\n=== Velotrasan fatal startup error ===\nValueError: VELOTRASAN_API_PORT: 'x'\n");
  ASSERT_EQ(h.platform.messages.size(), 1u);
  EXPECT_EQ(h.platform.messages[0].first,
            "Velotrasan beklenmeyen bir başlatma hatasıyla karşılaştı. Tanılama kaydı:\n" + log.string());
  EXPECT_EQ(h.platform.messages[0].second, MessageIcon::Error);
}

// When stdout or stderr is missing, output is redirected to the runtime log, and the 3 MiB log
// found there is first moved to desktop.previous.log. With both streams present, nothing is
// redirected and the log is left as it was.
TEST(Launcher, WindowedBuildLogsToRuntimeRoot) {
  struct Case {
    bool out, err;
    bool redirected;
  };
  for (const Case& c : {Case{true, true, false}, Case{false, true, true}, Case{true, false, true},
                        Case{false, false, true}}) {
    SCOPED_TRACE(std::to_string(c.out) + std::to_string(c.err));
    Harness h;
    fs::path log = h.tmp.path() / "runtime" / "logs" / "desktop.log";
    fs::create_directories(log.parent_path());
    { std::ofstream(log, std::ios::binary) << std::string(3 * 1024 * 1024, 'x'); }
    h.platform.stdout_present = c.out;
    h.platform.stderr_present = c.err;
    // The conflicting options end the run with 2 before the port is touched, yet the redirect has
    // already happened by then.
    EXPECT_EQ(h.run({"--no-browser", "--browser"}), 2);
    EXPECT_EQ(h.platform.redirected.has_value(), c.redirected);
    if (c.redirected) {
      EXPECT_EQ(*h.platform.redirected, std::optional<fs::path>(log));
      EXPECT_EQ(fs::file_size(log.parent_path() / "desktop.previous.log"), 3u * 1024 * 1024);
    } else {
      EXPECT_EQ(fs::file_size(log), 3u * 1024 * 1024);
    }
  }
}

// Rotation happens only when the current log is larger than DESKTOP_LOG_ROTATE_BYTES; a log
// exactly that size stays. After rotation the old log replaces desktop.previous.log, whose "old"
// content is lost, and desktop.log is empty.
TEST(DesktopLog, RotationTable) {
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> current;
    bool previous_exists;
    bool rotated;
  };
  std::vector<Case> cases = {
      {"3 MiB", 3u * 1024 * 1024, true, true},
      {"3 MiB, no previous", 3u * 1024 * 1024, false, true},
      {"one byte over", DESKTOP_LOG_ROTATE_BYTES + 1, true, true},
      {"exactly 2 MiB", DESKTOP_LOG_ROTATE_BYTES, true, false},
      {"small", 10, true, false},
      {"no log yet", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path logs = tmp.path() / "runtime" / "logs";
    // Folders are made only when a file is written here, so the "no log yet" row also checks that
    // prepare_desktop_log creates the folder and an empty log.
    if (c.current || c.previous_exists) fs::create_directories(logs);
    if (c.current) std::ofstream(logs / "desktop.log", std::ios::binary) << std::string(*c.current, 'n');
    if (c.previous_exists) std::ofstream(logs / "desktop.previous.log", std::ios::binary) << "old";
    auto log = prepare_desktop_log(tmp.path() / "runtime");
    ASSERT_EQ(log, std::optional<fs::path>(logs / "desktop.log"));
    ASSERT_TRUE(fs::exists(logs / "desktop.log"));
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(logs / "desktop.previous.log"), *c.current);
      EXPECT_EQ(fs::file_size(logs / "desktop.log"), 0u);
    } else {
      EXPECT_EQ(fs::file_size(logs / "desktop.log"), c.current.value_or(0));
      if (c.previous_exists) {
        EXPECT_EQ(fs::file_size(logs / "desktop.previous.log"), 3u);
      }
    }
  }
}

// The runtime root is a regular file, so no logs folder can be made and nullopt is returned.
TEST(DesktopLog, UnusableRuntimeRootGivesNothing) {
  TempDir tmp;
  std::ofstream(tmp.path() / "runtime") << "a file, not a folder";
  EXPECT_FALSE(prepare_desktop_log(tmp.path() / "runtime"));
}

// Rows show that appended text still matches and that letter case is ignored, including for Ğ.
// Plain ASCII letters in place of ğ and ı do not match. "Velotrasan" alone and an empty title do
// not match either.
TEST(AppWindowTitle, MatchingTable) {
  struct Case {
    std::string title;
    bool matches;
  };
  std::vector<Case> cases = {
      {APP_WINDOW, true},
      {APP_WINDOW + " - Microsoft Edge", true},
      {"Velotrasan | Yerel Lojistik Ağ Tasarımı ve Filo", true},
      {"velotrasan | YEREL lojistik AĞ tasarımı", true},
      {"Velotrasan | Yerel Lojistik Ag Tasarimi", false},
      {"Velotrasan", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(is_app_window_title(c.title), c.matches);
  }
}

// Rows show the lookup order and its rules. The x86 folder wins over the 64-bit one. The per-user
// folder is only tried when LOCALAPPDATA is set. A registry path counts only if its resolved file
// name is msedge.exe, compared without case, and the resolved path is the one returned. A later
// registry entry is tried when an earlier one names a missing file.
TEST(EdgeLookup, CandidateTable) {
  const std::string x86 = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string x64 = EDGE_PATH;
  const std::string user = "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    const char* name;
    std::optional<std::string> localappdata;
    std::vector<std::string> registry;
    std::set<std::string> files;
    std::map<std::string, std::string> links;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {"nothing installed", "C:\\Users\\u\\AppData\\Local", {}, {}, {}, std::nullopt},
      {"x86 folder first", std::nullopt, {}, {x86, x64}, {}, x86},
      {"64-bit folder", std::nullopt, {}, {x64}, {}, x64},
      {"user folder", "C:\\Users\\u\\AppData\\Local", {}, {user}, {}, user},
      {"user folder needs the variable", std::nullopt, {}, {user}, {}, std::nullopt},
      {"registry value", std::nullopt, {"D:\\Edge\\MSEDGE.EXE"}, {"D:\\Edge\\MSEDGE.EXE"}, {}, "D:\\Edge\\MSEDGE.EXE"},
      {"registry value with another file name", std::nullopt, {"D:\\Edge\\edge.exe"}, {"D:\\Edge\\edge.exe"}, {},
       std::nullopt},
      {"resolved name counts", std::nullopt, {"D:\\link.exe"}, {"D:\\Edge\\msedge.exe"},
       {{"D:\\link.exe", "D:\\Edge\\msedge.exe"}}, "D:\\Edge\\msedge.exe"},
      {"later registry views after a missing file", std::nullopt, {"D:\\a\\msedge.exe", "E:\\b\\msedge.exe"},
       {"E:\\b\\msedge.exe"}, {}, "E:\\b\\msedge.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.registry_paths = c.registry;
    platform.existing_files = c.files;
    platform.link_targets = c.links;
    MapEnvironment env;
    if (c.localappdata) env.set("LOCALAPPDATA", *c.localappdata);
    EXPECT_EQ(find_edge(platform, env), c.expected);
  }
}

}  // namespace
}  // namespace velotrasan::desktop
