/*
 * Starts child processes with posix_spawn, giving them standard input on the null device, chosen
 * output descriptors, a reset signal mask and a flat environment block. run_command and
 * StreamingCommand both put the child in its own process group and read from pipes whose write
 * ends the parent closes right after spawning, so end-of-file means every holder has closed them.
 * Time-outs, terminate and the destructor signal the whole group through a negative pid. An exit
 * code is recorded once a child is reaped, so later waits return the same code.
 */
#include "app/core/process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace velotrasan {

namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child unless a file action dup2s one onto 1 or 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
};

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 turns a second close_fd on the same descriptor into a no-op, which the cleanup
  // paths rely on.
  fd = -1;
}

// The children of this module: a new process group, or a new session when
// `detach`.
pid_t spawn(const std::vector<std::string>& argv, const ProcessEnvironment& environment, int out_fd, int err_fd,
            bool detach) {
  SpawnOptions options;
  // The non-detached case asks for Group::own, so the child leads a new group whose id is its own
  // pid.
  options.group = detach ? SpawnOptions::Group::new_session : SpawnOptions::Group::own;
  options.output_fd = out_fd;
  options.error_fd = err_fd;
  options.environment = environment;
  return spawn_process(argv, options);
}

// Waits up to `limit` for the process; its exit code, or nullopt.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll, checked every 20 ms until the deadline; a deadline already past
    // still gets one attempt.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_code_of(status);
    // A wait error other than interruption is reported as exit code 1 rather than as a time-out.
    if (r < 0 && errno != EINTR) return 1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int exit_code_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // For example, a child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

int wait_for_exit(int pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exit_code_of(status);
}

int spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv.front().empty()) throw ProcessError("Boş komut satırı.");
  // Without search_path, a bare name such as "ls" is refused before anything is spawned.
  if (!options.search_path && argv.front().front() != '/') throw ProcessError("Komut mutlak bir yolla verilmelidir.");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input always comes from the null device; descriptor 0 of the parent is never passed
  // through.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [target, fd] : {std::pair{1, options.output_fd}, std::pair{2, options.error_fd}}) {
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // On glibc 2.34 and later every descriptor from 3 up is closed in the child, beyond what
  // O_CLOEXEC already covers.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // These three signals go back to their default action in the child, whatever this process had
  // set for them.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == SpawnOptions::Group::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.group == SpawnOptions::Group::own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A process group of 0 means the child's own pid becomes its group id.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // env_text owns the "name=value" strings that envp points into, so it must stay alive until
  // posix_spawn returns.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.environment ? *options.environment : current_environment())
    env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = options.search_path ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data())
                                     : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  // Both objects are destroyed before any throw, so a failed spawn leaves nothing behind.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn reports failure through its return value, not errno, so rc is passed to strerror.
  if (rc != 0) throw ProcessError(argv.front() + ": " + std::strerror(rc));
  return pid;
}

ProcessEnvironment current_environment() {
  ProcessEnvironment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Entries without '=' are skipped. For a repeated name the later entry overwrites the earlier
    // one.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

CommandResult run_command(const std::vector<std::string>& argv, const ProcessEnvironment& environment,
                          std::chrono::milliseconds timeout) {
  Pipe out, err;
  pid_t pid = 0;
  try {
    pid = spawn(argv, environment, out.write, err.write, false);
  } catch (...) {
    close_fd(out.read), close_fd(out.write), close_fd(err.read), close_fd(err.write);
    throw;
  }
  ::setpgid(pid, pid);
  // The child holds its own copies, so closing the parent's write ends lets read() return 0 once
  // the child closes them.
  close_fd(out.write);
  close_fd(err.write);
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (out.read >= 0 || err.read >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    // Each poll waits at most one second and never past the deadline. Once a descriptor is closed
    // its slot holds -1, which poll ignores.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.output : result.errors).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(i == 0 ? out.read : err.read);
      }
    }
  }
  close_fd(out.read);
  close_fd(err.read);
  // On a time-out the whole group is killed and reaped before throwing, so no zombie is left.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    wait_for_exit(pid);
    throw ProcessTimeout("Komut zaman aşımına uğradı: " + argv.front());
  }
  // Both streams closed; the process may still run (it closed them itself).
  if (auto code = reap_within(
          pid, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    result.exit_code = *code;
    return result;
  }
  ::kill(-pid, SIGKILL);
  wait_for_exit(pid);
  throw ProcessTimeout("Komut zaman aşımına uğradı: " + argv.front());
}

// pending holds bytes read past the last returned newline. closed is set once read reports
// end-of-file or an error. exit_code is set only by wait().
struct StreamingCommand::Impl {
  pid_t pid = -1;
  int read_fd = -1;
  std::string pending;
  bool closed = false;
  std::mutex mutex;  // guards pid / exit_code against terminate from another thread
  std::optional<int> exit_code;
};

StreamingCommand::StreamingCommand(const std::vector<std::string>& argv, const ProcessEnvironment& environment)
    : impl_(std::make_unique<Impl>()) {
  Pipe merged;
  try {
    // The same write end serves as both standard output and standard error, so the two streams
    // reach next_line interleaved in one pipe.
    impl_->pid = spawn(argv, environment, merged.write, merged.write, false);
  } catch (...) {
    close_fd(merged.read);
    close_fd(merged.write);
    throw;
  }
  ::setpgid(impl_->pid, impl_->pid);
  close_fd(merged.write);
  impl_->read_fd = merged.read;
}

StreamingCommand::~StreamingCommand() {
  {
    std::lock_guard lock(impl_->mutex);
    // The group is killed only while no exit code has been recorded; wait() then reaps the leader,
    // so the destructor always blocks until the process has ended.
    if (!impl_->exit_code && impl_->pid > 0) ::kill(-impl_->pid, SIGKILL);
  }
  wait();
  close_fd(impl_->read_fd);
}

std::optional<std::string> StreamingCommand::next_line() {
  for (;;) {
    const auto end = impl_->pending.find('\n');
    if (end != std::string::npos) {
      std::string line = impl_->pending.substr(0, end);
      impl_->pending.erase(0, end + 1);
      // A trailing carriage return is dropped, so "a\r\n" yields "a".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (impl_->closed) {
      // After the stream closes, a last line without a newline is returned once, and later calls
      // return nullopt.
      if (impl_->pending.empty()) return std::nullopt;
      std::string line = std::move(impl_->pending);
      impl_->pending.clear();
      return line;
    }
    char buffer[8192];
    const ssize_t got = ::read(impl_->read_fd, buffer, sizeof buffer);
    if (got > 0) {
      impl_->pending.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      impl_->closed = true;
    }
  }
}

int StreamingCommand::wait() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->exit_code) return *impl_->exit_code;
  const pid_t pid = impl_->pid;
  // The lock is released while blocking in waitpid so that terminate() on another thread can still
  // take it.
  lock.unlock();
  const int code = wait_for_exit(pid);
  lock.lock();
  if (!impl_->exit_code) impl_->exit_code = code;
  return *impl_->exit_code;
}

void StreamingCommand::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) noexcept {
  try {
    std::unique_lock lock(impl_->mutex);
    if (impl_->exit_code || impl_->pid <= 0) return;
    const pid_t pid = impl_->pid;
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      // Whether it ended, without reaping it (wait() does that).
      siginfo_t info{};
      // WNOWAIT only checks for the end without reaping, leaving the exit code for wait(). A
      // nonzero return, such as when the child is already reaped, also stops the loop.
      if (impl_->exit_code || ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid == pid)
        return;
      // The lock is dropped while sleeping so that a concurrent wait() can record the exit code.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lock.lock();
    }
    if (!impl_->exit_code) ::kill(-pid, SIGKILL);
    (void)kill_wait;
  } catch (...) {
  }
}

void start_detached(const std::vector<std::string>& argv, const ProcessEnvironment& environment) {
  const pid_t pid = spawn(argv, environment, -1, -1, true);
  // The detached thread reaps the child so it does not linger as a zombie; nothing reads its exit
  // code.
  std::thread([pid] { wait_for_exit(pid); }).detach();
}

}  // namespace velotrasan
