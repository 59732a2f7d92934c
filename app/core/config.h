#pragma once
// Settings: the one immutable configuration record of the service, the
// derived runtime layout, project-root discovery and path confinement.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/files.h"  // ensure_within, resolve_path

namespace velotrasan {

namespace fs = std::filesystem;

inline constexpr const char* VERSION = "0.1.0-rc8";
inline const std::vector<int> DEFAULT_YEARS = {2026, 2027, 2028, 2029, 2030};
inline const std::vector<std::string> DEFAULT_CORS_ORIGINS = {"http://localhost:3000",
                                                              "http://127.0.0.1:3000"};
inline constexpr const char* LEGACY_OSRM_RUNTIME_ROOT = "C:\\OSRM_RUNTIME";

// True in the Windows build.
#ifdef _WIN32
inline constexpr bool BUILT_FOR_WINDOWS = true;
#else
inline constexpr bool BUILT_FOR_WINDOWS = false;
#endif

// The process environment, injectable for tests. `get` returns nullopt for an
// unset variable and "" for a set-but-empty one.
class Environment {
public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // The real process environment.
  static const Environment& process();
};

class MapEnvironment : public Environment {
public:
  explicit MapEnvironment(std::map<std::string, std::string> values = {}) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }

private:
  std::map<std::string, std::string> values_;
};

// Where the running program lies; decides packaged mode. Injectable so that
// packaged behaviour can be tested with temporary folders.
struct ProgramLocation {
  // Folder that holds the service's own sources (development) — the source
  // checkout's `app` folder. Its parent (the checkout) holds the development
  // runtime root `runtime/` and the browser build `web/dist/client`; it is
  // also the last project-root candidate.
  fs::path service_dir;
  // Packaged mode: the resolved `resources` folder of the unpacked
  // application. Absent in development mode.
  std::optional<fs::path> resource_root;
  // Windows path semantics for the Windows-only parts (Edge, LOCALAPPDATA,
  // the C:\OSRM_RUNTIME folder).
  bool windows = false;

  // The location of this process, detected from its executable's path
  // (/proc/self/exe; the module file name on Windows). Packaged when a
  // `resources` folder beside the executable (a child of the executable's
  // folder, else a child of that folder's parent) holds `Data/`, `src/`,
  // `web/` and the marker file `velotrasan-packaged`.
  static ProgramLocation detect();
};

struct Settings {
  fs::path project_root;
  fs::path runtime_root;
  std::optional<fs::path> web_static_root;
  std::vector<int> supported_years = DEFAULT_YEARS;
  std::string host = "127.0.0.1";
  int port = 8787;
  std::vector<std::string> cors_origins = DEFAULT_CORS_ORIGINS;
  int max_workers = 1;
  int max_log_entries = 500;
  std::string osrm_base_url = "http://127.0.0.1:5000";
  std::optional<std::string> osrm_dataset_fingerprint;
  int matrix_workers = 1;
  std::optional<fs::path> osrm_runtime_root;
  std::string osrm_image = "ghcr.io/project-osrm/osrm-backend:v26.7.3-debian";
  std::string osrm_container_name = "velotrasan-osrm-managed";
  int osrm_docker_desktop_timeout_seconds = 90;
  // Development mode only (OSRM_DOCKER_CLI, an absolute path): the container
  // tool to use instead of the one at its fixed system path, so that browser
  // tests and demos can run against a stand-in. Never read in packaged mode.
  std::optional<fs::path> osrm_docker_cli;
  // Python interpreter that hosts the engine scripts (PYTHON, both modes).
  fs::path python_executable = "/usr/bin/python3";
  // True when built for the packaged distribution (guard on, fixed values).
  bool packaged = false;

  // Builds the record from the environment. Throws ValueError when an integer
  // setting does not parse.
  static Settings from_env(const std::optional<fs::path>& start = std::nullopt,
                           const Environment& env = Environment::process(),
                           const ProgramLocation& location = ProgramLocation::detect());

  fs::path data_dir() const { return project_root / "Data"; }
  fs::path legacy_src_dir() const { return project_root / "src"; }
  fs::path runs_dir() const { return runtime_root / "runs"; }
  // The service's own temporary files (workbooks being built).
  fs::path temp_dir() const { return runtime_root / "tmp"; }
  // Lock file held by the one service that uses this runtime root.
  fs::path instance_lock_file() const { return runtime_root / "velotrasan.lock"; }
  fs::path managed_data_dir() const { return runtime_root / "data"; }
  fs::path data_imports_dir() const { return managed_data_dir() / "imports"; }
  fs::path data_import_states_dir() const { return managed_data_dir() / "states"; }
  fs::path data_revisions_dir() const { return managed_data_dir() / "revisions"; }
  fs::path data_active_dir() const { return managed_data_dir() / "active"; }
  fs::path network_data_dir() const { return managed_data_dir() / "network"; }
  fs::path network_imports_dir() const { return network_data_dir() / "imports"; }
  fs::path network_import_states_dir() const { return network_data_dir() / "states"; }
  fs::path network_revisions_dir() const { return network_data_dir() / "revisions"; }
  fs::path network_active_dir() const { return network_data_dir() / "active"; }
  fs::path matrix_data_dir() const { return managed_data_dir() / "matrices"; }
  fs::path matrix_jobs_dir() const { return matrix_data_dir() / "jobs"; }
  fs::path matrix_job_states_dir() const { return matrix_data_dir() / "states"; }
  fs::path matrix_revisions_dir() const { return matrix_data_dir() / "revisions"; }
  fs::path matrix_active_dir() const { return matrix_data_dir() / "active"; }
  // web_static_root when present, else default_web_static_root() of this
  // process; home expanded and resolved.
  fs::path resolved_web_static_root() const;
};

std::optional<fs::path> frozen_resource_root(const ProgramLocation& location = ProgramLocation::detect());
fs::path default_runtime_root(const Environment& env = Environment::process(),
                              const ProgramLocation& location = ProgramLocation::detect());
// The per-user local folder of packaged mode: with Windows semantics
// LOCALAPPDATA (home expanded), else <home>/AppData/Local; elsewhere
// XDG_DATA_HOME, else <home>/.local/share. The packaged runtime root is
// <local>/Velotrasan/runtime.
fs::path local_application_data_folder(const Environment& env = Environment::process(),
                                       bool windows = BUILT_FOR_WINDOWS);
fs::path default_osrm_runtime_root(const fs::path& runtime_root,
                                   const ProgramLocation& location = ProgramLocation::detect());
fs::path default_web_static_root(const ProgramLocation& location = ProgramLocation::detect());
fs::path discover_project_root(const std::optional<fs::path>& start = std::nullopt,
                               const Environment& env = Environment::process(),
                               const ProgramLocation& location = ProgramLocation::detect());

// Windows process-creation values (named apart from the <windows.h> macros).
inline constexpr unsigned long WIN_CREATE_NO_WINDOW = 0x08000000UL;
inline constexpr unsigned long WIN_CREATE_NEW_PROCESS_GROUP = 0x00000200UL;
inline constexpr int WIN_SW_HIDE = 0;

// Process-creation options for auxiliary processes. Off Windows: none. On
// Windows the creation flags always hold CREATE_NO_WINDOW (plus
// CREATE_NEW_PROCESS_GROUP on request); `hide_window` adds start-up
// information with STARTF_USESHOWWINDOW and SW_HIDE. `windows` selects the
// Windows values (the default is the build platform).
struct HiddenProcessOptions {
  unsigned long creation_flags = 0;
  bool use_show_window = false;
  int show_state = 0;
  bool empty() const { return creation_flags == 0 && !use_show_window; }
};
HiddenProcessOptions hidden_process_kwargs(bool new_process_group = false, bool hide_window = true,
                                           bool windows = BUILT_FOR_WINDOWS);

// Integer setting text: decimal, optional sign, surrounding white space.
// Throws ValueError naming `name` when the text does not parse.
int parse_int_setting(const std::string& name, const std::string& text);
// "~" and "~/..." replaced by the user's home folder (HOME; USERPROFILE with
// Windows semantics).
fs::path expand_user(const fs::path& p, const Environment& env = Environment::process(),
                     bool windows = BUILT_FOR_WINDOWS);

}  // namespace velotrasan
