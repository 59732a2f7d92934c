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
  enum class Reason { missing_script, load_failed, missing_function };
  EngineLoadError(Reason reason, std::string detail)
      : Error(reason_text(reason) + ": " + detail), reason_(reason), detail_(std::move(detail)) {}
  const char* kind() const noexcept override { return "EngineLoadError"; }
  Reason reason() const noexcept { return reason_; }
  const std::string& detail() const noexcept { return detail_; }

private:
  static std::string reason_text(Reason r) {
    switch (r) {
      case Reason::missing_script: return "missing script";
      case Reason::load_failed: return "load failed";
      default: return "missing function";
    }
  }
  Reason reason_;
  std::string detail_;
};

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

  // Loads `script` afresh and checks that `function` is callable.
  // Throws EngineLoadError (missing script, load failure, missing function).
  void load(const fs::path& script, const std::string& function);

  // Handles a request the engine sends during a call; returns the reply.
  using RequestHandler = std::function<nlohmann::json(const nlohmann::json& request)>;

  // Calls the loaded function with named arguments. Values of `kwargs` are
  // plain JSON, except two markers the host turns into Python objects:
  //   {"__npy__": "<path>"}        a read-only memory-mapped numpy array
  //   {"__callback__": "<name>"}   a function that sends {"callback": name,
  //                                "args": [...]} to `on_request` and returns
  //                                its reply
  // The result is the function's return value described as JSON (numbers,
  // texts, lists, mappings; a data frame as {"__dataframe__": {"rows": n,
  // "columns": [...]}}, an array as {"__ndarray__": {"shape": [...]}}).
  // Throws EngineCallError when the engine raised, EngineHostError when the
  // process failed. `output` receives what the engine printed during the call.
  nlohmann::json call(const nlohmann::json& kwargs, CapturedOutput* output = nullptr,
                      const RequestHandler& on_request = {});

  // Ends the process now (any thread); a running call fails with EngineHostError.
  void terminate();
  bool alive() const;

  // Ends every live host process (service shutdown).
  static void terminate_all();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `python` can import `module` (run without a shell, output discarded).
bool python_can_import(const fs::path& python, const std::string& module);

}  // namespace velotrasan
