#pragma once
// Running outside programs without a shell: an argument vector whose first
// item is an absolute path (never looked up on the search path), an explicit
// environment, standard input on the null device, and the child in a
// process group of its own so that a time-out or a stop ends everything it
// started in that group.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/errors.h"

namespace velotrasan {

// The command could not be started, or did not end within its time-out.
VELOTRASAN_ERROR_KIND(ProcessError, Error)
VELOTRASAN_ERROR_KIND(ProcessTimeout, ProcessError)

using ProcessEnvironment = std::map<std::string, std::string>;

// This process's environment as a map.
ProcessEnvironment current_environment();

struct CommandResult {
  int exit_code = 0;   // 128 + signal number when ended by a signal
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs the command to its end and captures both streams. After `timeout`
// the process group is killed and ProcessTimeout thrown.
CommandResult run_command(const std::vector<std::string>& argv, const ProcessEnvironment& environment,
                          std::chrono::milliseconds timeout);

// A command whose standard output and error are read together, line by
// line, while it runs. `terminate` may be called from another thread.
class StreamingCommand {
public:
  StreamingCommand(const std::vector<std::string>& argv, const ProcessEnvironment& environment);
  ~StreamingCommand();  // kills the group if still running, then reaps it
  StreamingCommand(const StreamingCommand&) = delete;
  StreamingCommand& operator=(const StreamingCommand&) = delete;

  // The next line without its line end; nullopt once the output is closed.
  std::optional<std::string> next_line();
  // Waits for the end; the exit code.
  int wait();
  // SIGTERM to the group, up to `grace` for the end, then SIGKILL and up to
  // `kill_wait` more. Failures are ignored.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(10),
                 std::chrono::milliseconds kill_wait = std::chrono::seconds(5)) noexcept;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SpawnOptions {
  enum class Group { inherit, own, new_session };
  Group group = Group::own;  // the child's process group
  int output_fd = -1;        // standard output; -1: the null device
  int error_fd = -1;         // standard error; -1: the null device
  // Look the program up on the search path (only for the desktop's system
  // openers); otherwise argv[0] must be an absolute path.
  bool search_path = false;
  // Absent: this process's environment.
  std::optional<ProcessEnvironment> environment;
};
// Starts a child: standard input on the null device, every descriptor above
// 2 closed, signal mask and stop-signal dispositions reset. Throws ProcessError.
int spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options);

// The exit code of a wait status: 128 + signal number when ended by a signal.
int exit_code_of(int wait_status) noexcept;
// Waits for the child (retrying on interruption); its exit code, 1 when it
// cannot be waited for.
int wait_for_exit(int pid) noexcept;

// Starts the command detached (standard streams on the null device, a new
// session) and does not wait for it; it is reaped in the background.
void start_detached(const std::vector<std::string>& argv, const ProcessEnvironment& environment);

}  // namespace velotrasan
