#pragma once
// The desktop launcher: makes sure one copy of the service owns the loopback
// port, serves the HTTP application on a background thread and shows the
// browser UI in a dedicated Microsoft Edge app window (or the default
// browser), then stops the service when that window closes.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "desktop/platform.h"
#include "desktop/probe.h"
#include "desktop/server_host.h"

namespace velotrasan::desktop {

inline constexpr const char* APP_TITLE = "Velotrasan";
inline constexpr const char* APP_WINDOW_TITLE = "Velotrasan | Yerel Lojistik Ağ Tasarımı";
inline constexpr const char* MUTEX_NAME = "Local\\Velotrasan.Desktop.8787";
inline constexpr const char* EDGE_EXECUTABLE = "msedge.exe";
inline constexpr std::uintmax_t DESKTOP_LOG_ROTATE_BYTES = 2097152;

// Waits of the launcher.
inline constexpr std::chrono::milliseconds READINESS_WAIT{60000};
inline constexpr std::chrono::milliseconds READINESS_INTERVAL{250};
inline constexpr std::chrono::milliseconds READINESS_HTTP_TIMEOUT{750};
inline constexpr std::chrono::milliseconds EDGE_HANDOFF_THRESHOLD{2000};
inline constexpr std::chrono::milliseconds NEW_WINDOW_SEARCH{5000};
inline constexpr std::chrono::milliseconds NEW_WINDOW_INTERVAL{100};
inline constexpr std::chrono::milliseconds WINDOW_WATCH_INTERVAL{500};
inline constexpr std::chrono::milliseconds STOP_AFTER_FAILED_START{10000};
inline constexpr std::chrono::milliseconds GRACEFUL_STOP_WAIT{20000};
inline constexpr std::chrono::milliseconds IMMEDIATE_STOP_WAIT{5000};

// Exit codes.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE_OR_PORT_TAKEN = 2;
inline constexpr int EXIT_NOT_READY = 3;
inline constexpr int EXIT_SERVER_DID_NOT_STOP = 4;
inline constexpr int EXIT_UNEXPECTED = 5;

struct LaunchOptions {
  bool no_browser = false;
  bool browser = false;
};

// Outcome of reading the command line: the options, or an exit code with the
// text for standard error (usage errors) or standard output (help).
struct ParsedArguments {
  std::optional<LaunchOptions> options;
  int exit_code = 0;
  std::string error_text;
  std::string output_text;
};
ParsedArguments parse_arguments(const std::vector<std::string>& arguments,
                                const std::string& program = "velotrasan-desktop");

// What the launcher runs on; the defaults are the real system.
struct LauncherContext {
  Platform& platform;
  const Environment& env;
  std::function<Settings()> load_settings;
  std::function<std::unique_ptr<ServerHost>(const Settings&)> make_server;
};

// `arguments` without the program name. Returns the exit code; errors that
// are not part of the launch rules propagate.
int run(const std::vector<std::string>& arguments, const LauncherContext& context);

// `run` with unexpected errors written to the fatal log and reported with a
// message; exit code 5 for them.
int run_guarded(const std::vector<std::string>& arguments, const LauncherContext& context);

// Windowed logging: creates <runtime root>/logs, moves a desktop.log larger
// than 2 MiB to desktop.previous.log (replacing it) and checks that
// desktop.log can be opened for appending. Returns its path, or nothing when
// any step fails.
std::optional<fs::path> prepare_desktop_log(const fs::path& runtime_root);

// <local application data>/Velotrasan/runtime/logs/desktop.log.
fs::path fatal_log_path(const Environment& env, bool windows = BUILT_FOR_WINDOWS);
// Appends an empty line, the header line and the error's description to the
// fatal log; failures to write are ignored.
void append_fatal_log(const fs::path& log_file, std::exception_ptr error);

// Whether a window title contains APP_WINDOW_TITLE, compared without case.
bool is_app_window_title(const std::string& title);

// The Edge executable to start: the fixed install folders, the user's
// LOCALAPPDATA folder, then the registry values; each resolved, duplicates
// skipped, the first existing file named msedge.exe (without case).
std::optional<std::string> find_edge(Platform& platform, const Environment& env);

// Edge's command line for the app window.
std::vector<std::string> edge_command_line(const std::string& edge, const std::string& url,
                                           const fs::path& profile_dir);

}  // namespace velotrasan::desktop
