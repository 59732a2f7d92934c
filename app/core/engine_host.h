#pragma once
// Out-of-process hosting of the Python engine scripts.
//
// One host process per run: the configured interpreter runs a small host
// program of ours that loads an engine file afresh under a module name unique
// to the process and calls one of its functions with named arguments. The
// engine's standard output and error are captured through their own pipes;
// requests and results travel on a separate channel (two extra pipes, one
// JSON message per line), so nothing the engine prints can be mistaken for a
// result. A process serves any number of calls, and an engine may call back
// into the service during a call (for example to ask whether the run was
// cancelled).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/errors.h"
#include "app/core/files.h"

namespace velotrasan {

// The engine file is missing, cannot be loaded, or lacks the function.
class EngineLoadError : public Error {
public:
  enum class Reason { missing_script, cannot_start, load_failed, missing_function };
  // What the engine raised while it was being loaded (load_failed only).
  struct Raised {
    std::string type;     // the Python error type name
    std::string message;  // its text
    std::string missing_module;  // the module an ImportError could not find, or empty
  };
  EngineLoadError(Reason reason, std::string detail, Raised raised = {})
      : Error(reason_text(reason) + ": " + detail),
        reason_(reason),
        detail_(std::move(detail)),
        raised_(std::move(raised)) {}
  const char* kind() const noexcept override { return "EngineLoadError"; }
  Reason reason() const noexcept { return reason_; }
  const std::string& detail() const noexcept { return detail_; }
  const Raised& raised() const noexcept { return raised_; }

private:
  static std::string reason_text(Reason r) {
    switch (r) {
      case Reason::missing_script: return "missing script";
      case Reason::cannot_start: return "cannot start";
      case Reason::load_failed: return "load failed";
      default: return "missing function";
    }
  }
  Reason reason_;
  std::string detail_;
  Raised raised_;
};

// One declared parameter of the loaded function: its name and its kind as
// Python names it ("POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
// "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD").
struct EngineParameter {
  std::string name;
  std::string kind;
};
// The declared parameters, or nothing when they cannot be inspected.
using EngineSignature = std::optional<std::vector<EngineParameter>>;

// The engine raised during a call: kind is the engine's error type name.
class EngineCallError : public Error {
public:
  EngineCallError(std::string type, const std::string& message, std::string traceback)
      : Error(message), type_(std::move(type)), traceback_(std::move(traceback)) {}
  const char* kind() const noexcept override { return type_.c_str(); }
  const std::string& traceback() const noexcept { return traceback_; }

private:
  std::string type_;
  std::string traceback_;
};

// The host process died, was stopped, or broke the channel protocol.
VELOTRASAN_ERROR_KIND(EngineHostError, Error)

struct EngineHostOptions {
  fs::path python = "/usr/bin/python3";
  // Prepended to the engine's import path (e.g. the folder of our extension modules).
  std::vector<fs::path> import_paths;
  fs::path working_directory;  // empty: inherit
};

// Output the engine printed during one call, split into lines.
struct CapturedOutput {
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
};

class EngineProcess {
public:
  // Starts the host. It ends with the service: the kernel kills it when the
  // thread that created it ends (parent-death signal), so an EngineProcess is
  // created on the thread that runs it (a run's worker thread).
  explicit EngineProcess(const EngineHostOptions& options);
  ~EngineProcess();  // ends the process (and its process group) if still alive
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Loads `script` afresh under the module name `module` (a generated name
  // unique to the process when empty) and checks that `function` is
  // callable; returns its declared parameters. Throws EngineLoadError
  // (missing script, a load that cannot start, load failure, missing
  // function).
  EngineSignature load(const fs::path& script, const std::string& function, const std::string& module = {});

  // Handles a request the engine sends during a call; returns the reply.
  using RequestHandler = std::function<nlohmann::json(const nlohmann::json& request)>;

  // Calls the loaded function with named arguments. Values of `kwargs` are
  // plain JSON, except two markers the host turns into Python objects:
  //   {"__npy__": "<path>"}        a read-only memory-mapped numpy array
  //   {"__callback__": "<name>"}   a function that sends {"callback": name,
  //                                "args": [...]} to `on_request` and returns
  //                                its reply
  //   {"__flag__": "<path>"}       a function that returns whether the first
  //                                byte of the file is not zero, read through
  //                                a shared memory map (see EngineFlag)
  //   {"__dataframe__": {"columns": [[name, [values...]], ...],
  //                      "index": [labels...]}}
  //                                a pandas DataFrame with these columns (in
  //                                this order) and row labels
  // The result is the function's return value described as JSON (numbers,
  // texts, lists, mappings; a data frame as {"__dataframe__": {"rows": n,
  // "columns": [...]}}, an array as {"__ndarray__": {"shape": [...]}}).
  // Throws EngineCallError when the engine raised, EngineHostError when the
  // process failed. `output` receives what the engine printed during the call.
  //
  // `on_idle`, when given, is called on the calling thread at least every
  // IDLE_INTERVAL while the call waits; it may call terminate().
  using IdleHandler = std::function<void()>;
  static constexpr int IDLE_INTERVAL_MS = 20;
  nlohmann::json call(const nlohmann::json& kwargs, CapturedOutput* output = nullptr,
                      const RequestHandler& on_request = {}, const IdleHandler& on_idle = {});

  // Ends the process now (any thread); a running call fails with EngineHostError.
  void terminate();
  bool alive() const;

  // Ends every live host process (service shutdown).
  static void terminate_all();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-byte flag shared with engine processes through a memory map of a
// private temporary file: the service raises it, an engine reads it with the
// function the {"__flag__": path()} argument gives it, at the cost of a
// memory read. The file is removed with the flag.
class EngineFlag {
public:
  EngineFlag();  // throws IoError
  ~EngineFlag();
  EngineFlag(const EngineFlag&) = delete;
  EngineFlag& operator=(const EngineFlag&) = delete;
  const fs::path& path() const noexcept { return path_; }
  void raise() noexcept;
  nlohmann::json argument() const { return {{"__flag__", path_.string()}}; }

private:
  fs::path path_;
  volatile unsigned char* byte_ = nullptr;
};

// Whether `python` can import `module` with `import_paths` in front of its
// import path (run without a shell, output discarded).
bool python_can_import(const fs::path& python, const std::string& module,
                       const std::vector<fs::path>& import_paths = {});

}  // namespace velotrasan
