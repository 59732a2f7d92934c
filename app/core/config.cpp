// Settings: environment reading, the two modes of operation, the runtime
// layout and project-root discovery.
#include "app/core/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <system_error>

#include "app/core/errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace velotrasan {

namespace {

// Prefix tried first for every setting.
constexpr const char* PRIMARY_PREFIX = "VELOTRASAN_";
// Used only when the primary variable is not set at all.
constexpr const char* FALLBACK_PREFIX = "TAMSEL_";
// Marker file name that detect requires inside a resources folder before it picks packaged mode.
constexpr const char* PACKAGED_MARKER = "velotrasan-packaged";

class ProcessEnvironment : public Environment {
public:
  // Reads the live process environment. On Windows the value is read as a wide string and
  // converted to UTF-8.
  std::optional<std::string> get(const std::string& name) const override {
#ifdef _WIN32
    // Each byte of the name becomes one wide character.
    std::wstring wname(name.begin(), name.end());
    const wchar_t* value = _wgetenv(wname.c_str());
    if (value == nullptr) return std::nullopt;
    std::wstring w(value);
    // Returns early because the sizing call below cannot report a zero length.
    if (w.empty()) return std::string();
    // The first call measures the UTF-8 size; the second fills the buffer of that size.
    int size = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
#else
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
  }
};

// `VELOTRASAN_<name>`, or `TAMSEL_<name>` when the first is not set at all.
// Returns the value and the variable it came from.
struct Setting {
  // Empty optional when neither variable is set.
  std::optional<std::string> value;
  // Name used in error messages: the variable the value came from, or the primary name when
  // neither is set.
  std::string variable;
};

Setting read_setting(const Environment& env, const std::string& name) {
  std::string primary = PRIMARY_PREFIX + name;
  // A primary variable set to an empty string still wins, so the fallback is not consulted.
  if (auto v = env.get(primary)) return {v, primary};
  std::string fallback = FALLBACK_PREFIX + name;
  if (auto v = env.get(fallback)) return {v, fallback};
  return {std::nullopt, primary};
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Keeps empty pieces: "a,,b" gives ["a","","b"] and "" gives [""]. Callers trim each piece and
// drop empties.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

int int_setting(const Environment& env, const std::string& name, int fallback) {
  Setting s = read_setting(env, name);
  // An empty value counts as unset and yields the fallback, even if the fallback-prefixed variable
  // holds a value.
  if (!s.value || s.value->empty()) return fallback;
  return parse_int_setting(s.variable, *s.value);
}

fs::path resolved(const fs::path& p) { return resolve_path(p); }

// The user's home folder: HOME (POSIX) or USERPROFILE (Windows semantics).
std::optional<fs::path> home_folder(const Environment& env, bool windows) {
  if (windows) {
    // An empty USERPROFILE is ignored; HOMEDRIVE and HOMEPATH are used only when both are set.
    if (auto v = env.get("USERPROFILE"); v && !v->empty()) return fs::path(*v);
    auto drive = env.get("HOMEDRIVE");
    auto path = env.get("HOMEPATH");
    if (drive && path) return fs::path(*drive + *path);
    return std::nullopt;
  }
  if (auto v = env.get("HOME"); v && !v->empty()) return fs::path(*v);
#ifndef _WIN32
  // Without HOME, the home folder comes from the password database entry of the current user.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
#endif
  return std::nullopt;
}

// Copies a tree: directories recreated, files copied with their permissions
// and modification times (symbolic links followed). Throws filesystem_error.
void copy_tree(const fs::path& from, const fs::path& to) {
  // The two-argument create_directory copies the attributes of the source folder to the new one.
  fs::create_directory(to, from);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      copy_tree(entry.path(), target);
    } else {
      // copy_options::none throws if the target exists, so the copy never overwrites.
      fs::copy_file(entry.path(), target, fs::copy_options::none);
      fs::last_write_time(target, fs::last_write_time(entry.path()));
      fs::permissions(target, fs::status(entry.path()).permissions(), fs::perm_options::replace);
    }
  }
  // The folder time is set last, because copying its children changes it.
  fs::last_write_time(to, fs::last_write_time(from));
}

bool has_data_and_src(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "Data", ec) && fs::is_directory(dir / "src", ec);
}

std::optional<fs::path> search_upwards(const fs::path& candidate, std::set<fs::path>& tested) {
  fs::path current = candidate;
  while (true) {
    // The tested set is shared across candidates, so a folder already rejected for one start point
    // is not checked again for another; the walk still continues upwards.
    if (tested.insert(current).second && has_data_and_src(current)) return current;
    fs::path parent = current.parent_path();
    // Stops at the filesystem root, where parent_path returns the same path or an empty one.
    if (parent.empty() || parent == current) return std::nullopt;
    current = parent;
  }
}

}  // namespace

const Environment& Environment::process() {
  // A single shared instance for the whole process.
  static const ProcessEnvironment instance;
  return instance;
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Trims blanks, takes an optional sign, then requires at least one digit and nothing else. The
// loop stops once the value exceeds INT_MAX + 1, so the long long never overflows.
int parse_int_setting(const std::string& name, const std::string& text) {
  std::string t = trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i >= t.size()) throw ValueError("Gecersiz tamsayi ayari " + name + ": '" + text + "'");
  long long value = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) {
      throw ValueError("Gecersiz tamsayi ayari " + name + ": '" + text + "'");
    }
    value = value * 10 + (t[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) {
      throw ValueError("Tamsayi ayari sinir disinda " + name + ": '" + text + "'");
    }
  }
  // " -2147483648 " gives INT_MIN, because INT_MAX + 1 is allowed until the sign is applied;
  // "+2147483648" fails the range test below.
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) {
    throw ValueError("Tamsayi ayari sinir disinda " + name + ": '" + text + "'");
  }
  return static_cast<int>(value);
}

fs::path expand_user(const fs::path& p, const Environment& env, bool windows) {
  std::string text = p.string();
  if (text.empty() || text[0] != '~') return p;
  // "~user" forms are returned unchanged; only "~" or "~" followed by a separator expands.
  if (text.size() > 1 && text[1] != '/' && !(windows && text[1] == '\\')) return p;  // "~user": kept
  auto home = home_folder(env, windows);
  if (!home) return p;
  std::string rest = text.substr(1);
  while (!rest.empty() && (rest[0] == '/' || (windows && rest[0] == '\\'))) rest.erase(0, 1);
  return rest.empty() ? *home : *home / rest;
}

ProgramLocation ProgramLocation::detect() {
  ProgramLocation location;
  location.windows = BUILT_FOR_WINDOWS;
  fs::path exe;
  std::error_code ec;
#ifdef _WIN32
  // 32768 wide characters is the buffer size; the returned count trims it to the actual path
  // length.
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  exe = fs::path(buffer);
#else
  exe = fs::read_symlink("/proc/self/exe", ec);
#endif
  // If the executable path cannot be read, the current folder stands in for the executable's
  // folder.
  fs::path exe_dir = exe.empty() ? fs::current_path(ec) : exe.parent_path();

  // Packaged distribution: the unpacked application keeps its read-only
  // resources in a `resources` folder beside the executable — a child of the
  // executable's folder, or else a child of that folder's parent (a `bin/`
  // next to `resources/`). The folder must hold `Data/`, `src/` and `web/`
  // and the marker file `velotrasan-packaged`, which only the packaging step
  // writes; a source checkout never has it, so it runs in development mode.
  for (const fs::path& candidate : {exe_dir / "resources", exe_dir.parent_path() / "resources"}) {
    // All four checks must hold; a missing marker alone makes detect fall through to development
    // mode.
    if (fs::is_directory(candidate / "Data", ec) && fs::is_directory(candidate / "src", ec) &&
        fs::is_directory(candidate / "web", ec) &&
        fs::is_regular_file(candidate / PACKAGED_MARKER, ec)) {
      location.resource_root = resolved(candidate);
      location.service_dir = resolved(exe_dir);
      return location;
    }
  }

#ifdef VELOTRASAN_SOURCE_DIR
  // Development builds with a configured source folder point service_dir at its app folder instead
  // of the executable's folder.
  location.service_dir = resolved(fs::path(VELOTRASAN_SOURCE_DIR) / "app");
#else
  location.service_dir = resolved(exe_dir);
#endif
  return location;
}

// Windows: LOCALAPPDATA (home expanded), else <home>/AppData/Local. Off
// Windows the packaged layout is kept under the XDG data folder instead:
// XDG_DATA_HOME, else <home>/.local/share.
fs::path local_application_data_folder(const Environment& env, bool windows) {
  if (windows) {
    // Configured folders may start with "~", which is expanded.
    if (auto v = env.get("LOCALAPPDATA"); v && !v->empty()) return expand_user(*v, env, windows);
  } else {
    if (auto v = env.get("XDG_DATA_HOME"); v && !v->empty()) return expand_user(*v, env, windows);
  }
  std::error_code ec;
  // Without a home folder the current folder is used.
  fs::path home = home_folder(env, windows).value_or(fs::current_path(ec));
  return windows ? home / "AppData" / "Local" : home / ".local" / "share";
}

std::optional<fs::path> frozen_resource_root(const ProgramLocation& location) {
  return location.resource_root;
}

fs::path default_runtime_root(const Environment& env, const ProgramLocation& location) {
  if (!location.resource_root) {
    // Development: `runtime` beside the service sources, in the checkout root.
    return resolved(location.service_dir.parent_path() / "runtime");
  }
  fs::path local = local_application_data_folder(env, location.windows);
  fs::path runtime_root = local / "Velotrasan" / "runtime";
  fs::path older_root = local / "Tamsel" / "Dervonika" / "runtime";
  std::error_code ec;
  // Migration runs only when the new root is absent and the older root is a folder; otherwise the
  // new root is returned even if it does not exist yet.
  if (fs::exists(runtime_root, ec) || !fs::is_directory(older_root, ec)) return runtime_root;

  // One-time migration of the older runtime root: a full copy under a
  // temporary sibling, then one rename. The older tree is never touched.
  fs::path migration;
  // If the copy or the rename fails, the partial copy is removed and the older root is used as it
  // is.
  try {
    fs::create_directories(runtime_root.parent_path());
    migration = runtime_root.parent_path() / (".runtime-migration-" + random_hex_id());
    copy_tree(older_root, migration);
    fs::rename(migration, runtime_root);
    return runtime_root;
  } catch (const fs::filesystem_error&) {
    if (!migration.empty()) remove_tree_quietly(migration);
    return older_root;
  }
}

fs::path default_osrm_runtime_root(const fs::path& runtime_root, const ProgramLocation& location) {
  if (location.windows) {
    std::error_code ec;
    fs::path shared(LEGACY_OSRM_RUNTIME_ROOT);
    // On Windows an existing LEGACY_OSRM_RUNTIME_ROOT folder takes precedence over the per-runtime
    // folder.
    if (fs::is_directory(shared, ec)) return resolved(shared);
  }
  return resolved(runtime_root / "osrm-runtime");
}

fs::path default_web_static_root(const ProgramLocation& location) {
  if (location.resource_root) return resolved(*location.resource_root / "web");
  // Development: the browser project lies beside the service project.
  return resolved(location.service_dir.parent_path() / "web" / "dist" / "client");
}

fs::path discover_project_root(const std::optional<fs::path>& start, const Environment& env,
                               const ProgramLocation& location) {
  // Precedence: packaged resource root, then PROJECT_ROOT, then an upward search from start, the
  // current folder and the service folder.
  if (location.resource_root) return *location.resource_root;
  Setting configured = read_setting(env, "PROJECT_ROOT");
  if (configured.value && !configured.value->empty()) {
    return resolved(expand_user(*configured.value, env, location.windows));
  }
  std::optional<fs::path> start_path;
  if (start) start_path = resolved(expand_user(*start, env, location.windows));
  fs::path cwd = resolved(fs::current_path());

  std::vector<fs::path> candidates;
  if (start_path) candidates.push_back(*start_path);
  candidates.push_back(cwd);
  candidates.push_back(resolved(location.service_dir));
  std::set<fs::path> tested;
  for (const fs::path& candidate : candidates) {
    if (auto found = search_upwards(candidate, tested)) return *found;
  }
  // Without a match, the start path is returned when given, else the current folder.
  return start_path ? *start_path : cwd;
}

Settings Settings::from_env(const std::optional<fs::path>& start, const Environment& env,
                            const ProgramLocation& location) {
  Settings s;
  s.packaged = location.resource_root.has_value();
  s.project_root = discover_project_root(start, env, location);

  // Packaged mode ignores the host, port, CORS, runtime, web and Docker settings and uses fixed
  // loopback values on port 8787.
  if (s.packaged) {
    s.runtime_root = default_runtime_root(env, location);
    s.web_static_root = resolved(*location.resource_root / "web");
    s.host = "127.0.0.1";
    s.port = 8787;
    s.cors_origins = {"http://127.0.0.1:8787", "http://localhost:8787"};
  } else {
    Setting runtime = read_setting(env, "APP_RUNTIME_ROOT");
    s.runtime_root = runtime.value && !runtime.value->empty()
                         ? resolved(expand_user(*runtime.value, env, location.windows))
                         : default_runtime_root(env, location);
    Setting web = read_setting(env, "WEB_STATIC_ROOT");
    s.web_static_root = web.value && !web.value->empty()
                            ? resolved(expand_user(*web.value, env, location.windows))
                            : default_web_static_root(location);
    Setting host = read_setting(env, "API_HOST");
    s.host = host.value && !host.value->empty() ? *host.value : "127.0.0.1";
    s.port = int_setting(env, "API_PORT", 8787);
    Setting origins = read_setting(env, "CORS_ORIGINS");
    if (origins.value && !origins.value->empty()) {
      s.cors_origins.clear();
      for (const std::string& item : split_commas(*origins.value)) {
        std::string origin = trim(item);
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (!origin.empty()) s.cors_origins.push_back(origin);
      }
    } else {
      s.cors_origins = DEFAULT_CORS_ORIGINS;
    }
    Setting docker = read_setting(env, "OSRM_DOCKER_CLI");
    if (docker.value && !docker.value->empty()) {
      const fs::path tool = expand_user(*docker.value, env, location.windows);
      // Only an absolute path is taken; a relative tool name leaves the setting unchanged.
      if (tool.is_absolute()) s.osrm_docker_cli = tool;
    }
  }

  Setting years = read_setting(env, "SUPPORTED_YEARS");
  if (years.value && !years.value->empty()) {
    std::set<int> unique;
    // Years are parsed strictly, deduplicated and sorted: "2030, 2025,2030" gives [2025, 2030]. A
    // bad item throws ValueError naming the variable actually read.
    for (const std::string& item : split_commas(*years.value)) {
      std::string year = trim(item);
      if (!year.empty()) unique.insert(parse_int_setting(years.variable, year));
    }
    s.supported_years.assign(unique.begin(), unique.end());
  } else {
    s.supported_years = DEFAULT_YEARS;
  }

  // Lower bounds apply after parsing: RUN_WORKERS 0 gives 1, and MAX_LOG_ENTRIES 10 gives 50.
  s.max_workers = std::max(1, int_setting(env, "RUN_WORKERS", 1));
  s.max_log_entries = std::max(50, int_setting(env, "MAX_LOG_ENTRIES", 500));
  s.osrm_base_url = "http://127.0.0.1:5000";
  Setting fingerprint = read_setting(env, "OSRM_DATASET_FINGERPRINT");
  if (fingerprint.value && !fingerprint.value->empty()) s.osrm_dataset_fingerprint = *fingerprint.value;
  s.matrix_workers = std::max(1, int_setting(env, "MATRIX_WORKERS", 1));
  s.osrm_runtime_root = default_osrm_runtime_root(s.runtime_root, location);
  s.osrm_docker_desktop_timeout_seconds =
      std::clamp(int_setting(env, "OSRM_DOCKER_DESKTOP_TIMEOUT", 90), 10, 300);

  Setting python = read_setting(env, "PYTHON");
  s.python_executable = python.value && !python.value->empty()
                            ? expand_user(*python.value, env, location.windows)
                            : fs::path("/usr/bin/python3");
  return s;
}

fs::path Settings::resolved_web_static_root() const {
  // The default web root is used when no explicit one is set; the result is then home-expanded and
  // resolved.
  fs::path root = web_static_root ? *web_static_root : default_web_static_root();
  return resolve_path(expand_user(root));
}

HiddenProcessOptions hidden_process_kwargs(bool new_process_group, bool hide_window, bool windows) {
  HiddenProcessOptions options;
  // Off Windows no flags are set and the defaults are returned.
  if (!windows) return options;
  // On Windows the no-window flag is always set; the process-group flag and the hidden show state
  // are added on request.
  options.creation_flags = WIN_CREATE_NO_WINDOW;
  if (new_process_group) options.creation_flags |= WIN_CREATE_NEW_PROCESS_GROUP;
  if (hide_window) {
    options.use_show_window = true;
    options.show_state = WIN_SW_HIDE;
  }
  return options;
}

}  // namespace velotrasan
