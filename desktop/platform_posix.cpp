// The launcher's platform off Windows: no named mutex (no other instance is
// assumed), no window enumeration, messages on standard error (errors) or
// standard output (information), the default browser through `xdg-open`.
#ifndef _WIN32

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "app/core/process_run.h"
#include "desktop/platform.h"

extern char** environ;

namespace velotrasan::desktop {

namespace {

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A system program found on the search path, standard streams on the null
// device, every other descriptor closed, optionally in its own process group.
pid_t spawn(const std::vector<std::string>& argv, bool own_group) {
  SpawnOptions options;
  options.group = own_group ? SpawnOptions::Group::own : SpawnOptions::Group::inherit;
  options.search_path = true;
  return spawn_process(argv, options);
}

class PosixChild : public ChildProcess {
public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (!waited_) {
      // Reap it in the background when it ends.
      pid_t pid = pid_;
      std::thread([pid] { wait_for_exit(pid); }).detach();
    }
  }
  int wait() override {
    waited_ = true;
    return wait_for_exit(pid_);
  }

private:
  pid_t pid_;
  bool waited_ = false;
};

class PosixPlatform : public Platform {
public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  bool create_instance_mutex(const std::string&) override { return false; }
  void release_instance_mutex() override {}

  void show_message(const std::string& text, MessageIcon icon) override {
    if (icon == MessageIcon::Error) {
      write_error_line(text);
    } else {
      write_output_line(text);
    }
  }
  void write_error_line(const std::string& text) override {
    if (fd_is_open(2)) std::cerr << text << std::endl;
  }
  void write_output_line(const std::string& text) override {
    if (fd_is_open(1)) std::cout << text << std::endl;
  }

  bool has_stdout() override { return fd_is_open(1); }
  bool has_stderr() override { return fd_is_open(2); }

  void redirect_missing_streams(const std::optional<fs::path>& log_file) override {
    bool out_missing = !fd_is_open(1);
    bool err_missing = !fd_is_open(2);
    if (!out_missing && !err_missing) return;
    int fd = -1;
    if (log_file) fd = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (out_missing) {
      ::dup2(fd, 1);
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    if (err_missing) {
      ::dup2(fd, 2);
      std::setvbuf(stderr, nullptr, _IOLBF, 0);
    }
    if (fd > 2) ::close(fd);
  }

  std::vector<WindowInfo> visible_windows() override { return {}; }
  bool is_window_open(std::uint64_t) override { return false; }
  void bring_to_front(std::uint64_t) override {}

  std::vector<std::string> edge_registry_paths() override { return {}; }
  std::string resolve_path(const std::string& path) override {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : resolved.string();
  }
  bool is_file(const std::string& path) override {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }
  std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv,
                                              const HiddenProcessOptions& options) override {
    bool own_group = (options.creation_flags & WIN_CREATE_NEW_PROCESS_GROUP) != 0;
    return std::make_unique<PosixChild>(spawn(argv, own_group));
  }

  // xdg-open hands the URL to the desktop's default browser. It usually
  // returns at once; a non-zero exit code is a failure. When it keeps
  // running (it started the browser itself), the browser is taken as open.
  void open_default_browser(const std::string& url) override {
    pid_t pid = spawn({"xdg-open", url}, true);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        int code = exit_code_of(status);
        if (code != 0) throw std::runtime_error("xdg-open çıkış kodu " + std::to_string(code));
        return;
      }
      if (done < 0 && errno != EINTR) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::thread([pid] { wait_for_exit(pid); }).detach();
  }

  // SIGINT, SIGTERM and SIGHUP are blocked here (and so in every thread
  // started later) and taken by a watcher thread: the first asks for the
  // stop, a second one ends the process at once.
  void watch_termination_requests(std::function<void()> on_request) override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_request = std::move(on_request)] {
      set_current_thread_name("velotrasan-signals");
      int requests = 0;
      while (true) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        if (++requests > 1) std::_Exit(128 + signal_number);
        on_request();
      }
    }).detach();
  }
};

}  // namespace

std::unique_ptr<Platform> make_system_platform() { return std::make_unique<PosixPlatform>(); }

void set_current_thread_name(const std::string& name) {
  // Linux limits thread names to 15 bytes; the rest is cut.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace velotrasan::desktop

#endif  // !_WIN32
