/*
 * Starts the engine host as a child Python process and talks to it over a pair of pipes with one
 * JSON object per line, while collecting the engine's standard output and error from two more
 * pipes. An EngineProcess is built with its options, which forks the host at once; `load` then
 * names a script and function, and each `call` sends keyword arguments, answers any requests the
 * host makes mid-call through the caller's handler, and returns the result or throws. Every live
 * process is kept in a registry so that `terminate_all` can kill them together. EngineFlag is a
 * one-byte shared file mapping, and `python_can_import` probes an interpreter separately.
 */
#include "app/core/engine_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "app/core/engine_host_program.h"
#include "app/core/text.h"

extern char** environ;

namespace velotrasan {

using nlohmann::json;

namespace {

// Guards `live_processes`; the constructor, the destructor and `terminate_all` each take it, so a
// process cannot be erased while it is being terminated.
std::mutex live_mutex;
std::set<EngineProcess*> live_processes;

// Numbers generated module names so that two loads in one process never share a name, even if the
// random part repeats.
std::atomic<unsigned> module_counter{0};

// Idempotent: closes only an open descriptor and always leaves -1, so the same field can be closed
// on several paths.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}


}  // namespace

struct EngineProcess::Impl {
  EngineHostOptions options;
  pid_t pid = -1;
  // Our write end of the requests pipe; closing it gives the host end of input.
  int to_host = -1;    // our end of the host's fd 4
  int from_host = -1;  // our end of the host's fd 3
  int out_fd = -1;     // engine standard output
  int err_fd = -1;     // engine standard error
  std::string channel_buffer;
  std::string out_buffer;
  std::string err_buffer;
  // Set from another thread by `terminate`; `receive` checks it on each pass so a blocked wait
  // ends with the stopped error.
  std::atomic<bool> terminated{false};
  // Serialises reading `pid` in `kill_group` and `alive` with clearing it after a reap.
  std::mutex kill_mutex;

  void start();
  void send(const json& message);
  // Next channel message; drains output meanwhile and calls `on_idle` (when
  // given) at least every IDLE_INTERVAL_MS.
  json receive(const IdleHandler* on_idle = nullptr);
  void drain_output(bool block_until_eof);
  void kill_group();
  void reap();
};

void EngineProcess::Impl::start() {
  // Each pipe is created close-on-exec, so in the child only the copies that dup2 places on 0..4
  // survive exec, because dup2 does not carry that flag over.
  int channel_in[2], channel_out[2], out_pipe[2], err_pipe[2];
  if (::pipe2(channel_in, O_CLOEXEC) != 0) throw EngineHostError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(channel_out, O_CLOEXEC) != 0) throw EngineHostError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw EngineHostError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw EngineHostError(std::string("pipe: ") + std::strerror(errno));
  // Move every end above the descriptors the child uses (0..4), so that the
  // dup2 actions below never overwrite one another.
  for (int* fd : {&channel_in[0], &channel_in[1], &channel_out[0], &channel_out[1], &out_pipe[0], &out_pipe[1],
                  &err_pipe[0], &err_pipe[1]}) {
    // For example, a read end at 3 would be overwritten by dup2 onto 3 before it is itself copied
    // to 4; moving it to 10 or above first avoids that.
    if (*fd < 10) {
      int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      if (moved < 0) throw EngineHostError(std::string("fcntl: ") + std::strerror(errno));
      ::close(*fd);
      *fd = moved;
    }
  }

  // Environment: ours, plus unbuffered output, no byte-code files beside the
  // scripts, and the service's process id for the host's own check.
  const pid_t service = ::getpid();
  // Any inherited entry with one of the four forced names is dropped, so each appears exactly once
  // with our value.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("PYTHONUNBUFFERED=", 0) == 0 || entry.rfind("PYTHONDONTWRITEBYTECODE=", 0) == 0 ||
        entry.rfind("PYTHONIOENCODING=", 0) == 0 || entry.rfind("VELOTRASAN_SERVICE_PID=", 0) == 0)
      continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back("PYTHONUNBUFFERED=1");
  env_strings.push_back("PYTHONDONTWRITEBYTECODE=1");
  env_strings.push_back("PYTHONIOENCODING=utf-8");
  env_strings.push_back("VELOTRASAN_SERVICE_PID=" + std::to_string(service));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string python = options.python.string();
  std::string program = engine_host::PROGRAM;
  std::string workdir = options.working_directory.string();
  // The host program is passed inline with `-c`; execve does not modify argv, so the cast away
  // from const is only to fit its signature.
  std::vector<char*> argv{python.data(), const_cast<char*>("-c"), program.data(), nullptr};

  // The child reports a failure before exec (errno) on this pipe; exec closes it.
  int exec_report[2];
  // The write end is close-on-exec: a successful exec closes it and the parent reads end-of-file,
  // while a failure writes the errno value first.
  if (::pipe2(exec_report, O_CLOEXEC) != 0) throw EngineHostError(std::string("pipe: ") + std::strerror(errno));
  for (int* fd : {&exec_report[0], &exec_report[1]}) {
    if (*fd < 10) {
      int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      if (moved < 0) throw EngineHostError(std::string("fcntl: ") + std::strerror(errno));
      ::close(*fd);
      *fd = moved;
    }
  }
  // After fork only async-signal-safe calls are made in the child, which is why argv, envp and
  // workdir are all prepared beforehand.
  pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    auto fail = [&](int error) {
      // Sends the errno of the failing step to the parent, then exits with 127 without running
      // atexit handlers or flushing buffers.
      ssize_t ignored = ::write(exec_report[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    // The host ends with the service: the kernel kills it when the service
    // (the thread that started it) dies, and a service that died before
    // this point is seen here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // If the service has already died, the child has been reparented and the death signal will
    // never come, so it leaves at once.
    if (::getppid() != service) ::_exit(127);
    // Its own process group lets `kill_group` reach every process the engine starts, not only the
    // interpreter.
    if (::setpgid(0, 0) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored dispositions and a blocked mask would survive exec; restoring defaults lets the host
    // die on these signals and on a broken pipe.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    // Standard input is /dev/null so the engine never reads the service's input.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) fail(errno);
    // Descriptor layout seen by the host: 1 and 2 are the output pipes, 3 writes replies to us, 4
    // reads our requests.
    if (::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0 || ::dup2(channel_out[1], 3) < 0 ||
        ::dup2(channel_in[0], 4) < 0)
      fail(errno);
    // A descriptor at 0..4 is either standard input itself or is replaced by a later dup2, so only
    // a higher one needs closing.
    if (null_fd > 4) ::close(null_fd);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) fail(errno);
    ::execve(python.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  // Zero means the exec succeeded; otherwise it holds the errno of fork or of the child's failed
  // step.
  int rc = 0;
  if (pid < 0) {
    rc = errno;
  } else {
    // Also here, so that the group exists before kill_group can be called.
    ::setpgid(pid, pid);
    ::close(exec_report[1]);
    exec_report[1] = -1;
    int child_error = 0;
    ssize_t n;
    // Blocks until the child either execs (end-of-file, n is 0) or reports an error; EINTR only
    // retries.
    while ((n = ::read(exec_report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    // A full errno was written, so the child is exiting with 127; it is reaped here so no zombie
    // remains.
    if (n == static_cast<ssize_t>(sizeof child_error)) {
      rc = child_error;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close_fd(exec_report[0]);
  close_fd(exec_report[1]);

  ::close(channel_in[0]);
  ::close(channel_out[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's ends are closed above so that our reads see end-of-file once the host exits; what
  // remains are ours.
  to_host = channel_in[1];
  from_host = channel_out[0];
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  // The constructor propagates this throw, so the object is never registered in `live_processes`.
  if (rc != 0) {
    pid = -1;
    close_fd(to_host);
    close_fd(from_host);
    close_fd(out_fd);
    close_fd(err_fd);
    throw EngineHostError("Motor yorumlayıcısı başlatılamadı: " + python + ": " + std::strerror(rc));
  }
}

void EngineProcess::Impl::send(const json& message) {
  // Compact dump with no indentation, non-ASCII kept as UTF-8 and invalid bytes replaced; strings
  // escape their newlines, so the trailing newline is the only one and frames the message.
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // Loops over partial writes; any error other than EINTR, such as a closed pipe once the host
    // has gone, becomes EngineHostError.
    ssize_t n = ::write(to_host, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineHostError("Motor süreci isteği alamadı.");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// With false, polls with zero timeout and reads whatever is already available; with true, keeps
// reading until both pipes reach end-of-file or a second passes with nothing to read.
void EngineProcess::Impl::drain_output(bool block_until_eof) {
  for (;;) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, block_until_eof ? 1000 : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      // A closed descriptor is -1, which poll skips and which this test skips as well.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out_buffer : err_buffer).append(buf, static_cast<std::size_t>(r));
        any = true;
      } else if (r == 0) {
        close_fd(i == 0 ? out_fd : err_fd);
      }
    }
    // Without blocking, the first pass that reads nothing ends the drain.
    if (!any && (!block_until_eof || (out_fd < 0 && err_fd < 0))) return;
    if (out_fd < 0 && err_fd < 0) return;
  }
}

// Returns the next complete line from `channel_buffer` before reading more, so several messages
// delivered in one read are handed out one by one.
json EngineProcess::Impl::receive(const IdleHandler* on_idle) {
  for (;;) {
    std::size_t newline = channel_buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = channel_buffer.substr(0, newline);
      channel_buffer.erase(0, newline + 1);
      try {
        return json::parse(line);
      } catch (const json::exception&) {
        throw EngineHostError("Motor süreci geçersiz yanıt gönderdi.");
      }
    }
    if (on_idle && *on_idle) (*on_idle)();
    if (terminated) throw EngineHostError("Motor süreci durduruldu.");
    pollfd fds[3] = {{from_host, POLLIN, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // With an idle handler the wait is IDLE_INTERVAL_MS; otherwise 500 ms, so the `terminated`
    // flag is still rechecked at least twice a second.
    int n = ::poll(fds, 3, on_idle && *on_idle ? IDLE_INTERVAL_MS : 500);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineHostError(std::string("poll: ") + std::strerror(errno));
    }
    // Output pipes are read while waiting so that a talkative engine never blocks on a full pipe
    // before it can answer on the channel.
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0)
          (i == 1 ? out_buffer : err_buffer).append(buf, static_cast<std::size_t>(r));
        else if (r == 0)
          close_fd(i == 1 ? out_fd : err_fd);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t r = ::read(from_host, buf, sizeof buf);
      if (r > 0) {
        channel_buffer.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0) {
        // The channel closed: the host is gone or unusable. End and reap it,
        // so that it is no longer alive once this error is seen.
        drain_output(true);
        kill_group();
        reap();
        // Keeps only the last 2000 bytes of standard error; the tail is appended only to the
        // unexpected-end message, not to the stopped one.
        std::string tail = err_buffer.size() > 2000 ? err_buffer.substr(err_buffer.size() - 2000) : err_buffer;
        throw EngineHostError(terminated ? "Motor süreci durduruldu." : "Motor süreci beklenmedik biçimde sonlandı." +
                                                                            (tail.empty() ? "" : " " + tail));
      }
    }
  }
}

void EngineProcess::Impl::kill_group() {
  // kill with a negative pid signals the whole process group created in `start`.
  std::lock_guard lock(kill_mutex);
  if (pid > 0) ::kill(-pid, SIGKILL);
}

void EngineProcess::Impl::reap() {
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The lock is taken only after waitpid, so a concurrent `kill_group` is not held up while the
    // reap waits.
    std::lock_guard lock(kill_mutex);
    pid = -1;
  }
}

EngineProcess::EngineProcess(const EngineHostOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->start();
  std::lock_guard lock(live_mutex);
  live_processes.insert(this);
}

EngineProcess::~EngineProcess() {
  {
    std::lock_guard lock(live_mutex);
    live_processes.erase(this);
  }
  // Closing the request pipe first lets the host end by itself before it is killed.
  close_fd(impl_->to_host);  // the host ends itself at end of input
  if (impl_->pid > 0) {
    // Give a well-behaved host a moment, then end the whole group.
    for (int i = 0; i < 20; ++i) {
      int status = 0;
      pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
      if (r == impl_->pid) {
        std::lock_guard lock(impl_->kill_mutex);
        impl_->pid = -1;
        break;
      }
      ::usleep(10000);
    }
    impl_->kill_group();
    impl_->reap();
  }
  close_fd(impl_->from_host);
  close_fd(impl_->out_fd);
  close_fd(impl_->err_fd);
}

EngineSignature EngineProcess::load(const fs::path& script, const std::string& function, const std::string& module) {
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    throw EngineLoadError(EngineLoadError::Reason::missing_script, script.string());
  json paths = json::array();
  for (const auto& p : impl_->options.import_paths) paths.push_back(p.string());
  // Without a given name, one is generated as "velotrasan_engine_", the first 16 characters of a
  // random hex id, "_" and the counter, e.g. a counter of 0 gives a trailing "_0".
  std::string name = !module.empty() ? module
                                     : "velotrasan_engine_" + random_hex_id().substr(0, 16) + "_" +
                                           std::to_string(module_counter.fetch_add(1));
  impl_->send({{"op", "load"}, {"path", script.string()}, {"module", name}, {"function", function},
               {"import_paths", paths}});
  json reply = impl_->receive();
  // Output printed while loading is discarded, so the next call captures only its own output.
  impl_->out_buffer.clear();
  impl_->err_buffer.clear();
  if (reply.value("loaded", false)) {
    const json& declared = reply.contains("parameters") ? reply["parameters"] : json(nullptr);
    // A loaded function that reports no parameter list yields no signature (nullopt) rather than
    // an empty one; non-object entries are skipped.
    if (!declared.is_array()) return std::nullopt;
    std::vector<EngineParameter> parameters;
    for (const auto& p : declared)
      if (p.is_object()) parameters.push_back(EngineParameter{p.value("name", ""), p.value("kind", "")});
    return parameters;
  }
  auto text = [&](const char* key) {
    return reply.contains(key) && reply[key].is_string() ? reply[key].get<std::string>() : std::string();
  };
  std::string reason = text("reason");
  std::string message = text("message");
  // Known reasons map to their own error kinds; any other reason, or none, becomes load_failed
  // with the exception's type, text and missing module from the reply.
  if (reason == "missing_script") throw EngineLoadError(EngineLoadError::Reason::missing_script, message);
  if (reason == "cannot_start") throw EngineLoadError(EngineLoadError::Reason::cannot_start, message);
  if (reason == "missing_function") throw EngineLoadError(EngineLoadError::Reason::missing_function, message);
  throw EngineLoadError(EngineLoadError::Reason::load_failed, message,
                        EngineLoadError::Raised{text("type"), text("text"), text("missing_module")});
}

json EngineProcess::call(const json& kwargs, CapturedOutput* output, const RequestHandler& on_request,
                         const IdleHandler& on_idle) {
  impl_->out_buffer.clear();
  impl_->err_buffer.clear();
  impl_->send({{"op", "call"}, {"kwargs", kwargs}});
  for (;;) {
    json message = impl_->receive(on_idle ? &on_idle : nullptr);
    // A message with "request" is a question asked mid-call; it is answered, with null when no
    // handler is given, and the loop waits again for the final message.
    if (message.contains("request")) {
      json reply = on_request ? on_request(message["request"]) : json(nullptr);
      impl_->send({{"reply", reply}});
      continue;
    }
    // Everything the engine printed before answering is already in the pipes.
    impl_->drain_output(false);
    if (output) {
      output->stdout_lines = split_lines(impl_->out_buffer);
      output->stderr_lines = split_lines(impl_->err_buffer);
    }
    impl_->out_buffer.clear();
    impl_->err_buffer.clear();
    // Success returns "result" or null; a failure without "error" throws with type "EngineError"
    // and empty message and traceback.
    if (message.value("ok", false)) return message.contains("result") ? message["result"] : json(nullptr);
    const json& error = message.contains("error") ? message["error"] : json::object();
    throw EngineCallError(error.value("type", "EngineError"), error.value("message", ""),
                          error.value("traceback", ""));
  }
}

// Safe to call from another thread while `call` waits: the flag makes `receive` report the stopped
// error and the kill closes the channel.
void EngineProcess::terminate() {
  impl_->terminated = true;
  impl_->kill_group();
}

bool EngineProcess::alive() const {
  std::lock_guard lock(impl_->kill_mutex);
  if (impl_->pid <= 0) return false;
  int status = 0;
  // A nonblocking reap that finds the host ended records it by clearing `pid`, so later checks and
  // kills skip it.
  if (::waitpid(impl_->pid, &status, WNOHANG) == impl_->pid) {
    impl_->pid = -1;  // reaped: it has ended
    return false;
  }
  return true;
}

EngineFlag::EngineFlag() {
  // Up to 5 random names are tried; only a name collision (EEXIST) retries, and any other open
  // failure throws at once.
  for (int attempt = 0; attempt < 5 && !byte_; ++attempt) {
    path_ = fs::temp_directory_path() / ("velotrasan-flag-" + random_hex_id());
    // Created exclusively with owner-only permissions, so an existing file is never reused.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw IoError("Motor bayrağı oluşturulamadı: " + std::string(std::strerror(errno)));
    }
    void* map = MAP_FAILED;
    // The file is grown to one byte and mapped shared, so writes through `byte_` reach the file
    // and any other mapping of `path_`.
    if (::ftruncate(fd, 1) == 0) map = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close, which may change errno; when ftruncate fails, map stays MAP_FAILED and
    // this holds the ftruncate error.
    const int error = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
      std::error_code ec;
      fs::remove(path_, ec);
      throw IoError("Motor bayrağı oluşturulamadı: " + std::string(std::strerror(error)));
    }
    byte_ = static_cast<volatile unsigned char*>(map);
  }
  if (!byte_) throw IoError("Motor bayrağı oluşturulamadı.");
}

EngineFlag::~EngineFlag() {
  ::munmap(const_cast<unsigned char*>(byte_), 1);
  std::error_code ec;
  fs::remove(path_, ec);
}

void EngineFlag::raise() noexcept { *byte_ = 1; }

// Runs the interpreter once with all standard streams on /dev/null, puts `import_paths` ahead of
// sys.path, and imports `module` by name.
bool python_can_import(const fs::path& python, const std::string& module, const std::vector<fs::path>& import_paths) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string exe = python.string();
  std::string code = "import importlib, sys; sys.path[:0] = sys.argv[2:]; importlib.import_module(sys.argv[1])";
  std::string name = module;
  std::vector<std::string> paths;
  for (const auto& p : import_paths) paths.push_back(p.string());
  std::vector<char*> argv{exe.data(), const_cast<char*>("-c"), code.data(), name.data()};
  for (auto& p : paths) argv.push_back(p.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure counts as not importable, as does any nonzero exit or death by signal.
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Terminates while holding `live_mutex`, so a process being destroyed waits until the loop is
// done.
void EngineProcess::terminate_all() {
  std::lock_guard lock(live_mutex);
  for (auto* p : live_processes) p->terminate();
}

}  // namespace velotrasan
