/*
 * Runs the desktop launcher: it parses the arguments, loads the settings, points missing console
 * streams at a log file, then hands control to a Session. The Session holds the named mutex while
 * it checks who owns the loopback port. It then reuses our running instance, reports a foreign
 * holder, or starts the server host itself. When it starts the server, it waits until the service
 * answers, shows it in an Edge app window or the default browser, and stops the host once that
 * window closes. Every system call and every wait goes through Platform. run_guarded turns any
 * escaping error into a fatal-log entry and a message box.
 */
#include "desktop/launcher.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <typeinfo>

#include <unicode/unistr.h>

#include "app/core/errors.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace velotrasan::desktop {

namespace {

// User-facing texts; each reaches the user through Platform::show_message, with the icon chosen at
// the call site.
constexpr const char* MSG_BOTH_OPTIONS = "--no-browser ve --browser birlikte kullanılamaz.";
constexpr const char* MSG_OTHER_INSTANCE_NOT_READY =
    "Velotrasan'nın diğer örneği başlatılıyor ancak yerel servis hazır duruma gelemedi. Birkaç saniye "
    "sonra yeniden deneyin.";
constexpr const char* MSG_WINDOW_NOT_RAISED =
    "Velotrasan çalışıyor ancak masaüstü penceresi öne getirilemedi. Arayüz varsayılan tarayıcıda açılacak.";
constexpr const char* MSG_SERVICE_NOT_READY =
    "Velotrasan yerel servisi başlatılamadı. Ayrıntılar kullanıcı veri klasöründeki logs\\desktop.log "
    "dosyasına yazıldı.";
constexpr const char* MSG_EDGE_UNAVAILABLE =
    "Velotrasan masaüstü penceresi açılamadı. Microsoft Edge bulunamadığı veya başlatılamadığı için "
    "uygulama varsayılan tarayıcıda açılacak. Bu yedek modda servisi kapatmak için Görev "
    "Yöneticisi'ndeki Velotrasan işlemini sonlandırın.";
constexpr const char* MSG_EDGE_WINDOW_MISSING =
    "Velotrasan masaüstü penceresi açılamadı. Uygulama varsayılan tarayıcıda açılacak. Bu yedek modda "
    "servisi Görev Yöneticisi'ndeki Velotrasan işleminden kapatabilirsiniz; tanılama kaydı "
    "logs\\desktop.log dosyasındadır.";
constexpr const char* MSG_UNEXPECTED =
    "Velotrasan beklenmeyen bir başlatma hatasıyla karşılaştı. Tanılama kaydı:";
constexpr const char* FATAL_LOG_HEADER = "=== Velotrasan fatal startup error ===";

constexpr const char* OPT_NO_BROWSER = "--no-browser";
constexpr const char* OPT_BROWSER = "--browser";
constexpr const char* HELP_NO_BROWSER = "Servisi arayüz açmadan çalıştır (yalnız tanılama/otomasyon).";
constexpr const char* HELP_BROWSER = "Masaüstü kabuğu yerine varsayılan tarayıcıyı kullan.";

// Used to compare Windows paths without case. The unsigned char cast keeps std::tolower's argument
// in range for bytes above 127.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gives the path's UTF-8 bytes in a std::string, so non-ASCII folders reach Edge's command line
// and message boxes as UTF-8.
std::string path_text(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Demangles with the GCC/Clang ABI and frees the malloc'd buffer. If demangling fails, or on other
// compilers, it returns the implementation's raw name.
std::string type_name(const std::type_info& type) {
#if defined(__GNUG__)
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
#endif
  return type.name();
}

// One line per error of a chain of nested errors, outermost first.
void describe_error(std::exception_ptr error, std::ostream& out, int depth = 0) {
  // The depth cap stops the recursion after 17 levels. Every level below the first is prefixed
  // with "caused by".
  if (!error || depth > 16) return;
  try {
    // Rethrown to match the dynamic type. velotrasan::Error is caught before std::exception so
    // that its own kind() is printed instead of a type name.
    std::rethrow_exception(error);
  } catch (const velotrasan::Error& e) {
    out << (depth ? "caused by " : "") << e.kind() << ": " << e.what() << '\n';
    try {
      // Rethrows the nested exception when e carries one. The catch below hands it to the next
      // level down.
      std::rethrow_if_nested(e);
    } catch (...) {
      describe_error(std::current_exception(), out, depth + 1);
    }
  } catch (const std::exception& e) {
    out << (depth ? "caused by " : "") << type_name(typeid(e)) << ": " << e.what() << '\n';
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describe_error(std::current_exception(), out, depth + 1);
    }
  } catch (...) {
    out << (depth ? "caused by " : "") << "unknown error\n";
  }
}

std::string usage_line(const std::string& program) {
  return "usage: " + program + " [-h] [--no-browser] [--browser]";
}

std::string help_text(const std::string& program) {
  std::ostringstream out;
  out << usage_line(program) << "\n\n"
      << "Velotrasan\n\n"
      << "options:\n"
      << "  -h, --help    show this help message and exit\n"
      << "  --no-browser  " << HELP_NO_BROWSER << "\n"
      << "  --browser     " << HELP_BROWSER;
  return out.str();
}

// Holds the named mutex for the launcher's main step.
class MutexHold {
public:
  // The destructor swallows any failure to release, so unwinding through start() can't throw
  // twice.
  explicit MutexHold(Platform& platform) : platform_(platform) {}
  ~MutexHold() {
    try {
      platform_.release_instance_mutex();
    } catch (...) {
    }
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

private:
  Platform& platform_;
};

class Session {
public:
  Session(const LauncherContext& context, LaunchOptions options, Settings settings)
      : context_(context), platform_(context.platform), options_(options), settings_(std::move(settings)),
        url_("http://127.0.0.1:" + std::to_string(settings_.port) + "/") {}

  int start() {
    // Returns true when another launcher already holds the mutex. The hold is built right after,
    // so every return and exception in start() releases it.
    bool other_launcher = platform_.create_instance_mutex(MUTEX_NAME);
    MutexHold hold(platform_);
    InstanceState state = inspect_instance(settings_.port);
    // The other launcher may still be starting its service. This polls every 250 ms for up to 60
    // s; if the port is still Free at the end, the result is MSG_OTHER_INSTANCE_NOT_READY and exit
    // 3.
    if (other_launcher && state == InstanceState::Free) {
      // Another launcher of this session is starting its service: wait for it.
      auto deadline = platform_.now() + READINESS_WAIT;
      while (state == InstanceState::Free && platform_.now() < deadline) {
        platform_.sleep_for(READINESS_INTERVAL);
        state = inspect_instance(settings_.port);
      }
    }
    switch (state) {
      case InstanceState::Ours:
        // With --no-browser, a running instance is only acknowledged: exit 0 and nothing is shown.
        if (!options_.no_browser) open_existing_instance();
        return EXIT_OK;
      case InstanceState::Foreign:
        platform_.show_message("Velotrasan başlatılamadı: 127.0.0.1:" + std::to_string(settings_.port) +
                                   " portu başka bir uygulama tarafından kullanılıyor.",
                               MessageIcon::Error);
        return EXIT_USAGE_OR_PORT_TAKEN;
      case InstanceState::Free:
        if (other_launcher) {
          platform_.show_message(MSG_OTHER_INSTANCE_NOT_READY, MessageIcon::Error);
          return EXIT_NOT_READY;
        }
        return run_server();
    }
    // Reached only if state holds a value outside the three enumerators.
    return EXIT_UNEXPECTED;
  }

private:
  void open_browser() {
    try {
      platform_.open_default_browser(url_);
    } catch (const std::exception& e) {
      platform_.write_error_line(std::string("Tarayıcı otomatik açılamadı: ") + e.what());
    }
  }

  // Moves the matching entries out of the platform's fresh copy of the window list.
  std::vector<WindowInfo> app_windows() {
    std::vector<WindowInfo> matching;
    for (WindowInfo& window : platform_.visible_windows()) {
      if (!window.title.empty() && is_app_window_title(window.title)) matching.push_back(std::move(window));
    }
    return matching;
  }

  // With --browser it always uses a browser tab. Otherwise it raises the first matching window,
  // and only if none is found does it inform the user and fall back to the browser.
  void open_existing_instance() {
    if (options_.browser) {
      open_browser();
      return;
    }
    std::vector<WindowInfo> windows = app_windows();
    if (!windows.empty()) {
      platform_.bring_to_front(windows.front().id);
      return;
    }
    platform_.show_message(MSG_WINDOW_NOT_RAISED, MessageIcon::Information);
    open_browser();
  }

  // Waits until the service on the port is recognised as ours. Gives up
  // early when the server thread has ended (it could not start).
  bool wait_until_ready(ServerHost& host) {
    auto deadline = platform_.now() + READINESS_WAIT;
    while (true) {
      // The service is probed before the deadline and thread checks, so one last probe still runs
      // on the pass where the deadline has already passed.
      if (is_own_service(settings_.port, READINESS_HTTP_TIMEOUT)) return true;
      if (!host.running() || platform_.now() >= deadline) return false;
      platform_.sleep_for(READINESS_INTERVAL);
    }
  }

  // Blocks without a timeout until the server thread ends, and reports success whatever ended it.
  int serve_until_thread_ends(ServerHost& host) {
    host.wait_for_exit(std::nullopt);
    return EXIT_OK;
  }

  // Polls every 100 ms for up to 5 s for an app window whose id was not recorded in `before`. The
  // first pass always runs.
  std::optional<std::uint64_t> find_new_window(const std::set<std::uint64_t>& before) {
    auto deadline = platform_.now() + NEW_WINDOW_SEARCH;
    while (true) {
      for (const WindowInfo& window : app_windows()) {
        if (!before.count(window.id)) return window.id;
      }
      if (platform_.now() >= deadline) return std::nullopt;
      platform_.sleep_for(NEW_WINDOW_INTERVAL);
    }
  }

  std::unique_ptr<ChildProcess> start_edge() {
    std::optional<std::string> edge = find_edge(platform_, context_.env);
    if (!edge) return nullptr;
    try {
      // Edge gets its own profile folder under the runtime root. A failure to create it is
      // reported and treated like no Edge at all.
      fs::path profile = settings_.runtime_root / "desktop-shell" / "edge-profile";
      fs::create_directories(profile);
      return platform_.start_process(edge_command_line(*edge, url_, profile),
                                     hidden_process_kwargs(/*new_process_group=*/true, /*hide_window=*/false));
    } catch (const std::exception& e) {
      platform_.write_error_line(std::string("Microsoft Edge başlatılamadı: ") + e.what());
      return nullptr;
    }
  }

  int run_server() {
    std::shared_ptr<ServerHost> host = context_.make_server(settings_);
    if (options_.no_browser) {
      // Registered before serve_foreground starts any thread, as Platform requires. A Ctrl+C or
      // SIGTERM then asks for a graceful stop.
      platform_.watch_termination_requests([host] { host->request_stop(false); });
      host->serve_foreground();
      return EXIT_OK;
    }

    host->start();
    // On failure it asks the thread to stop, waits at most 10 s, then reports the problem and
    // exits with 3.
    if (!wait_until_ready(*host)) {
      host->request_stop(false);
      host->wait_for_exit(STOP_AFTER_FAILED_START);
      platform_.show_message(MSG_SERVICE_NOT_READY, MessageIcon::Error);
      return EXIT_NOT_READY;
    }

    if (options_.browser) {
      open_browser();
      return serve_until_thread_ends(*host);
    }

    // Existing app windows are recorded before Edge starts, so find_new_window can tell Edge's new
    // window from them.
    std::set<std::uint64_t> before;
    for (const WindowInfo& window : app_windows()) before.insert(window.id);

    std::unique_ptr<ChildProcess> edge = start_edge();
    if (!edge) {
      platform_.show_message(MSG_EDGE_UNAVAILABLE, MessageIcon::Information);
      open_browser();
      return serve_until_thread_ends(*host);
    }

    // wait() blocks until the started Edge process ends. If it ends within 2 s, it handed the
    // window to an Edge that was already running. If it runs longer, its exit means the window
    // closed.
    auto started = platform_.now();
    int edge_exit_code = edge->wait();
    if (platform_.now() - started < EDGE_HANDOFF_THRESHOLD) {
      // Edge handed the window to an Edge process that was already running.
      std::optional<std::uint64_t> window = find_new_window(before);
      if (!window) {
        // The Error icon is used only when the short-lived Edge exited with a non-zero code.
        platform_.show_message(MSG_EDGE_WINDOW_MISSING,
                               edge_exit_code != 0 ? MessageIcon::Error : MessageIcon::Information);
        open_browser();
        return serve_until_thread_ends(*host);
      }
      while (platform_.is_window_open(*window)) platform_.sleep_for(WINDOW_WATCH_INTERVAL);
    }

    // Tries a graceful stop with 20 s to finish, then an immediate one with 5 s. If the thread
    // still runs, the result is exit 4, which main ends with _Exit.
    host->request_stop(false);
    if (host->wait_for_exit(GRACEFUL_STOP_WAIT)) return EXIT_OK;
    host->request_stop(true);
    return host->wait_for_exit(IMMEDIATE_STOP_WAIT) ? EXIT_OK : EXIT_SERVER_DID_NOT_STOP;
  }

  // Only a reference: the LauncherContext must outlive the Session. platform_ aliases
  // context.platform.
  const LauncherContext& context_;
  Platform& platform_;
  LaunchOptions options_;
  Settings settings_;
  // settings_ is declared before url_, so url_'s initialiser can already read settings_.port.
  std::string url_;
};

}  // namespace

ParsedArguments parse_arguments(const std::vector<std::string>& arguments, const std::string& program) {
  ParsedArguments parsed;
  LaunchOptions options;
  std::vector<std::string> unrecognised;
  bool options_ended = false;
  for (const std::string& argument : arguments) {
    // There are no positional arguments. Anything not starting with '-', a bare "-", and
    // everything after "--" count as unrecognised.
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      unrecognised.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    // Help returns at once, so arguments after it, and unrecognised ones before it, are never
    // reported.
    if (argument == "-h" || argument == "--help") {
      parsed.exit_code = EXIT_OK;
      parsed.output_text = help_text(program);
      return parsed;
    }
    // Long options may be abbreviated to any unique prefix.
    std::vector<const char*> matches;
    // A long option is matched when its full name starts with the argument. For example, "--no"
    // matches --no-browser, while "--browserx" matches nothing.
    if (argument.size() > 2 && argument.rfind("--", 0) == 0) {
      for (const char* name : {OPT_NO_BROWSER, OPT_BROWSER, "--help"}) {
        if (std::string(name).rfind(argument, 0) == 0) matches.push_back(name);
      }
    }
    if (matches.size() > 1) {
      std::string names;
      for (const char* name : matches) names += std::string(names.empty() ? "" : ", ") + name;
      parsed.exit_code = EXIT_USAGE_OR_PORT_TAKEN;
      parsed.error_text = usage_line(program) + "\n" + program + ": error: ambiguous option: " + argument +
                          " could match " + names;
      return parsed;
    }
    if (matches.size() == 1 && std::string(matches[0]) == "--help") {
      parsed.exit_code = EXIT_OK;
      parsed.output_text = help_text(program);
      return parsed;
    }
    if (matches.size() == 1 && std::string(matches[0]) == OPT_NO_BROWSER) {
      options.no_browser = true;
    } else if (matches.size() == 1 && std::string(matches[0]) == OPT_BROWSER) {
      options.browser = true;
    } else {
      unrecognised.push_back(argument);
    }
  }
  // Every unrecognised argument is listed in one error with exit 2. Giving both --no-browser and
  // --browser passes here and is rejected later in run.
  if (!unrecognised.empty()) {
    std::string list;
    for (const std::string& item : unrecognised) list += (list.empty() ? "" : " ") + item;
    parsed.exit_code = EXIT_USAGE_OR_PORT_TAKEN;
    parsed.error_text = usage_line(program) + "\n" + program + ": error: unrecognized arguments: " + list;
    return parsed;
  }
  parsed.options = options;
  return parsed;
}

bool is_app_window_title(const std::string& title) {
  icu::UnicodeString folded_title = icu::UnicodeString::fromUTF8(title);
  icu::UnicodeString folded_needle = icu::UnicodeString::fromUTF8(APP_WINDOW_TITLE);
  // Both sides are case-folded with ICU, so titles that differ only in letter case still match.
  folded_title.foldCase();
  folded_needle.foldCase();
  return folded_title.indexOf(folded_needle) >= 0;
}

std::optional<std::string> find_edge(Platform& platform, const Environment& env) {
  std::vector<std::string> candidates = {
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
  };
  if (auto local = env.get("LOCALAPPDATA"); local && !local->empty()) {
    std::string folder = *local;
    // A separator is added only when missing, so "X\AppData\Local" and "X\AppData\Local\" give the
    // same candidate.
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    candidates.push_back(folder + "Microsoft\\Edge\\Application\\msedge.exe");
  }
  for (std::string& value : platform.edge_registry_paths()) candidates.push_back(std::move(value));

  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string resolved = platform.resolve_path(candidate);
    // Duplicates are skipped by their lowercased resolved path, so one file named by both a fixed
    // folder and the registry is checked only once.
    if (!seen.insert(lower_ascii(resolved)).second) continue;
    // Registry values may name any file; only an existing file whose base name is msedge.exe, in
    // any case, is accepted.
    if (lower_ascii(base_name(resolved)) == EDGE_EXECUTABLE && platform.is_file(resolved)) return resolved;
  }
  return std::nullopt;
}

std::vector<std::string> edge_command_line(const std::string& edge, const std::string& url,
                                           const fs::path& profile_dir) {
  return {edge,
          "--app=" + url,
          "--user-data-dir=" + path_text(profile_dir),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-mode",
          "--disable-session-crashed-bubble",
          "--start-maximized"};
}

std::optional<fs::path> prepare_desktop_log(const fs::path& runtime_root) {
  try {
    fs::path logs = runtime_root / "logs";
    fs::create_directories(logs);
    fs::path log = logs / "desktop.log";
    fs::path previous = logs / "desktop.previous.log";
    // The log is rotated only above 2097152 bytes. The old previous log is removed first so that
    // the rename replaces it.
    if (fs::is_regular_file(log) && fs::file_size(log) > DESKTOP_LOG_ROTATE_BYTES) {
      fs::remove(previous);
      fs::rename(log, previous);
    }
    // Opening in append mode creates the file if absent and proves it is writable. The stream
    // closes again on return.
    std::ofstream probe(log, std::ios::binary | std::ios::app);
    if (!probe) return std::nullopt;
    return log;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path fatal_log_path(const Environment& env, bool windows) {
  return local_application_data_folder(env, windows) / "Velotrasan" / "runtime" / "logs" / "desktop.log";
}

void append_fatal_log(const fs::path& log_file, std::exception_ptr error) {
  try {
    std::error_code ec;
    // The error_code overload keeps a failure here from throwing; the ofstream below then simply
    // fails to open.
    fs::create_directories(log_file.parent_path(), ec);
    std::ostringstream text;
    text << '\n' << FATAL_LOG_HEADER << '\n';
    describe_error(error, text);
    std::ofstream out(log_file, std::ios::binary | std::ios::app);
    out << text.str();
  } catch (...) {
  }
}

int run(const std::vector<std::string>& arguments, const LauncherContext& context) {
  Platform& platform = context.platform;
  ParsedArguments parsed = parse_arguments(arguments);
  if (!parsed.options) {
    if (!parsed.error_text.empty()) platform.write_error_line(parsed.error_text);
    if (!parsed.output_text.empty()) platform.write_output_line(parsed.output_text);
    return parsed.exit_code;
  }
  LaunchOptions options = *parsed.options;

  // Settings come first because the desktop log lives under runtime_root. Any exception from
  // loading them reaches run_guarded.
  Settings settings = context.load_settings();

  // The windowed build has no console streams: they go to the launcher log.
  if (!platform.has_stdout() || !platform.has_stderr()) {
    platform.redirect_missing_streams(prepare_desktop_log(settings.runtime_root));
  }

  // This is checked after the redirection, so the message's stream fallback in windowed builds
  // lands in desktop.log.
  if (options.no_browser && options.browser) {
    platform.show_message(MSG_BOTH_OPTIONS, MessageIcon::Error);
    return EXIT_USAGE_OR_PORT_TAKEN;
  }

  return Session(context, options, std::move(settings)).start();
}

int run_guarded(const std::vector<std::string>& arguments, const LauncherContext& context) {
  try {
    return run(arguments, context);
  } catch (...) {
    // The path comes from the environment rather than the settings, because loading the settings
    // may be what failed.
    fs::path log_file = fatal_log_path(context.env);
    append_fatal_log(log_file, std::current_exception());
    // A failing message box is swallowed too, so run_guarded itself returns 5 instead of throwing.
    try {
      context.platform.show_message(std::string(MSG_UNEXPECTED) + "\n" + path_text(log_file),
                                    MessageIcon::Error);
    } catch (...) {
    }
    return EXIT_UNEXPECTED;
  }
}

}  // namespace velotrasan::desktop
