#pragma once
// The operating-system facilities the desktop launcher needs, behind one
// interface: the named instance mutex, message boxes, the standard streams,
// top-level window enumeration and activation, the registry look-up of Edge,
// process creation, the default browser, termination requests and time.
//
// The Windows implementation (platform_windows.cpp) uses the Win32 calls; the
// implementation for other systems (platform_posix.cpp) behaves as the
// launcher expects off Windows: no mutex (no other instance is assumed), no
// windows, messages on standard error/output, the default browser through
// `xdg-open`. Tests drive the launcher with a scripted implementation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.h"

namespace velotrasan::desktop {

namespace fs = std::filesystem;

enum class MessageIcon { Error, Information };

// A visible top-level window with a non-empty title (UTF-8).
struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;
};

// A started process.
class ChildProcess {
public:
  virtual ~ChildProcess() = default;
  // Blocks until the process ends; returns its exit code.
  virtual int wait() = 0;
};

class Platform {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Platform() = default;

  // Monotonic time and sleeping (every wait of the launcher goes through these).
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // Creates or opens the session-local named mutex. Returns true when it
  // already existed (another launcher of this session holds it). Throws when
  // the mutex cannot be created.
  virtual bool create_instance_mutex(const std::string& name) = 0;
  // Releases the mutex created above (no-op when none).
  virtual void release_instance_mutex() = 0;

  // A message box with the application title; falls back to standard error
  // (errors) or standard output (information).
  virtual void show_message(const std::string& text, MessageIcon icon) = 0;
  // A line of diagnostics on standard error (no-op without one).
  virtual void write_error_line(const std::string& text) = 0;
  // A line on standard output (no-op without one).
  virtual void write_output_line(const std::string& text) = 0;

  // Whether the process has usable standard output / error streams (a
  // windowed build has none).
  virtual bool has_stdout() = 0;
  virtual bool has_stderr() = 0;
  // Points each missing standard stream at `log_file` (opened for appending,
  // line-buffered), or at the null device when absent or when it cannot be
  // opened.
  virtual void redirect_missing_streams(const std::optional<fs::path>& log_file) = 0;

  // Visible top-level windows with a non-empty title, in enumeration order.
  virtual std::vector<WindowInfo> visible_windows() = 0;
  // A tracked window is open while it exists and is visible.
  virtual bool is_window_open(std::uint64_t id) = 0;
  // Restores the window and brings it to the foreground.
  virtual void bring_to_front(std::uint64_t id) = 0;

  // The default values of the `App Paths\msedge.exe` registry keys (machine
  // and user, 64-bit then 32-bit view); unreadable keys are skipped.
  virtual std::vector<std::string> edge_registry_paths() = 0;
  // Resolves a path (absolute, links followed); returns it unchanged when it
  // cannot be resolved.
  virtual std::string resolve_path(const std::string& path) = 0;
  virtual bool is_file(const std::string& path) = 0;
  // Starts a process without a shell, standard streams on the null device,
  // no inherited handles, with the given creation options. Throws on failure.
  virtual std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv,
                                                      const HiddenProcessOptions& options) = 0;
  // Opens the URL with the system's default browser (a new tab where
  // possible). Throws std::exception with the reason on failure.
  virtual void open_default_browser(const std::string& url) = 0;

  // Calls `on_request` (from another thread) when the user or the system asks
  // the process to end (Ctrl+C, SIGTERM, console close). Call before any
  // other thread is started.
  virtual void watch_termination_requests(std::function<void()> on_request) = 0;
};

// The implementation for the system this program was built for.
std::unique_ptr<Platform> make_system_platform();

// Names the calling thread (truncated where the system limits the length).
void set_current_thread_name(const std::string& name);

}  // namespace velotrasan::desktop
