// Settings: environment rules of both modes, list parsing, clamping, the
// runtime-root migration and project-root discovery.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using velotrasan::testing::TempDir;

// Creates the parent folders first so a test can write a file deep inside a fresh tree in one
// call; binary mode writes the text byte for byte.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, not an
// exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A development checkout (<tmp>/checkout/app) and a project folder with
// Data/ and src/ (<tmp>/project).
struct DevLayout {
  // Declared before checkout and project because their initialisers call tmp.path(); members are
  // built in declaration order, so moving tmp below them would read an unconstructed TempDir.
  TempDir tmp;
  fs::path checkout = tmp.path() / "checkout";
  fs::path project = tmp.path() / "project";
  ProgramLocation location;
  // Only project holds Data/ and src/, while service_dir points into checkout/app, so defaults
  // derived from the service folder (runtime, web/dist/client) land under checkout and stay
  // distinct from the project root.
  DevLayout() {
    fs::create_directories(checkout / "app");
    fs::create_directories(project / "Data");
    fs::create_directories(project / "src");
    location.service_dir = checkout / "app";
  }
  // Takes vars by value so HOME can be added without touching the caller's map; emplace leaves an
  // explicit HOME alone. HOME inside tmp makes "~" expand there, so "~/rt" becomes <tmp>/home/rt.
  Settings build(std::map<std::string, std::string> vars) const {
    vars.emplace("HOME", (tmp.path() / "home").string());
    return Settings::from_env(project, MapEnvironment(vars), location);
  }
};

// An unpacked packaged application (<tmp>/App/resources) and a local data
// folder (<tmp>/local).
struct PackagedLayout {
  // Same ordering rule as DevLayout: tmp must stay the first member because resources and local
  // are built from it.
  TempDir tmp;
  fs::path resources = tmp.path() / "App" / "resources";
  fs::path local = tmp.path() / "local";
  ProgramLocation location;
  // Setting resource_root is what the packaged tests pair with s.packaged being true;
  // ProgramLocationDetect shows a development build has none.
  PackagedLayout() {
    for (const char* sub : {"Data", "src", "web"}) fs::create_directories(resources / sub);
    location.service_dir = tmp.path() / "App";
    location.resource_root = resources;
  }
  // XDG_DATA_HOME points at local, so on a non-Windows location the default runtime root becomes
  // <local>/Velotrasan/runtime; callers can still override either variable because emplace keeps
  // existing keys.
  MapEnvironment env(std::map<std::string, std::string> vars = {}) const {
    vars.emplace("HOME", (tmp.path() / "home").string());
    vars.emplace("XDG_DATA_HOME", local.string());
    return MapEnvironment(vars);
  }
};

TEST(SettingsDevelopment, DefaultsWithEmptyEnvironment) {
  DevLayout d;
  // The map is empty, but build still adds HOME, so nothing here reads the real user's home.
  Settings s = d.build({});
  EXPECT_FALSE(s.packaged);
  EXPECT_EQ(s.project_root, d.project);
  // The runtime root defaults beside the service folder's parent (the checkout), not under the
  // project root passed to from_env.
  EXPECT_EQ(s.runtime_root, d.checkout / "runtime");
  ASSERT_TRUE(s.web_static_root);
  EXPECT_EQ(*s.web_static_root, d.checkout / "web" / "dist" / "client");
  EXPECT_EQ(s.supported_years, (std::vector<int>{2026, 2027, 2028, 2029, 2030}));
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8787);
  EXPECT_EQ(s.cors_origins, (std::vector<std::string>{"http://localhost:3000", "http://127.0.0.1:3000"}));
  EXPECT_EQ(s.max_workers, 1);
  EXPECT_EQ(s.max_log_entries, 500);
  EXPECT_EQ(s.osrm_base_url, "http://127.0.0.1:5000");
  EXPECT_FALSE(s.osrm_dataset_fingerprint);
  EXPECT_EQ(s.matrix_workers, 1);
  ASSERT_TRUE(s.osrm_runtime_root);
  EXPECT_EQ(*s.osrm_runtime_root, d.checkout / "runtime" / "osrm-runtime");
  EXPECT_EQ(s.osrm_docker_desktop_timeout_seconds, 90);
  EXPECT_EQ(s.osrm_container_name, "velotrasan-osrm-managed");
  EXPECT_NE(s.osrm_image.find("project-osrm/osrm-backend:v26.7.3-debian"), std::string::npos);
  EXPECT_EQ(s.python_executable, fs::path("/usr/bin/python3"));
  EXPECT_FALSE(fs::exists(s.runtime_root));  // building settings creates nothing
  EXPECT_EQ(s.resolved_web_static_root(), d.checkout / "web" / "dist" / "client");
}

TEST(SettingsDevelopment, ConfiguredValues) {
  DevLayout d;
  fs::path other_project = d.tmp.path() / "other";
  fs::create_directories(other_project);
  // Exercises the parsing rules at once: " 9100 " is trimmed, "+75" is accepted, "~/rt" expands
  // against HOME, and the web root's "ui/.." is collapsed even though "ui" does not exist.
  Settings s = d.build({{"VELOTRASAN_PROJECT_ROOT", other_project.string()},
                        {"VELOTRASAN_APP_RUNTIME_ROOT", "~/rt"},
                        {"VELOTRASAN_WEB_STATIC_ROOT", (d.tmp.path() / "ui" / ".." / "webroot").string()},
                        {"VELOTRASAN_API_HOST", "0.0.0.0"},
                        {"VELOTRASAN_API_PORT", " 9100 "},
                        {"VELOTRASAN_CORS_ORIGINS", "http://a.test"},
                        {"VELOTRASAN_RUN_WORKERS", "3"},
                        {"VELOTRASAN_MAX_LOG_ENTRIES", "+75"},
                        {"VELOTRASAN_OSRM_DATASET_FINGERPRINT", "abc123"},
                        {"VELOTRASAN_MATRIX_WORKERS", "2"},
                        {"VELOTRASAN_OSRM_DOCKER_DESKTOP_TIMEOUT", "120"},
                        {"VELOTRASAN_PYTHON", "/opt/py/bin/python3"},
                        {"VELOTRASAN_OSRM_DOCKER_CLI", "/opt/standin/docker"}});
  EXPECT_EQ(s.project_root, other_project);
  EXPECT_EQ(s.runtime_root, d.tmp.path() / "home" / "rt");
  EXPECT_EQ(*s.web_static_root, d.tmp.path() / "webroot");
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 9100);
  EXPECT_EQ(s.cors_origins, (std::vector<std::string>{"http://a.test"}));
  EXPECT_EQ(s.max_workers, 3);
  EXPECT_EQ(s.max_log_entries, 75);
  EXPECT_EQ(s.osrm_dataset_fingerprint, std::optional<std::string>("abc123"));
  EXPECT_EQ(s.matrix_workers, 2);
  EXPECT_EQ(s.osrm_docker_desktop_timeout_seconds, 120);
  // The OSRM runtime root follows the configured runtime root rather than keeping its own default.
  EXPECT_EQ(*s.osrm_runtime_root, d.tmp.path() / "home" / "rt" / "osrm-runtime");
  EXPECT_EQ(s.python_executable, fs::path("/opt/py/bin/python3"));
  EXPECT_EQ(s.osrm_docker_cli, std::optional<fs::path>("/opt/standin/docker"));
  EXPECT_FALSE(d.build({{"VELOTRASAN_OSRM_DOCKER_CLI", "docker"}}).osrm_docker_cli.has_value());  // no search path
}

// The configured runtime root is resolved through the symbolic link, so the stored path names the
// real folder.
TEST(SettingsDevelopment, RuntimeRootThroughSymbolicLinkIsResolved) {
  DevLayout d;
  fs::create_directories(d.tmp.path() / "real-rt");
  fs::create_directory_symlink(d.tmp.path() / "real-rt", d.tmp.path() / "link-rt");
  Settings s = d.build({{"VELOTRASAN_APP_RUNTIME_ROOT", (d.tmp.path() / "link-rt").string()}});
  EXPECT_EQ(s.runtime_root, d.tmp.path() / "real-rt");
}

// Every setting name falls back to TAMSEL_<NAME> only when VELOTRASAN_<NAME>
// is not set at all; a set-but-empty value keeps the fallback out.
struct FallbackCase {
  // Setting suffix shared by both prefixes, e.g. "API_PORT" gives VELOTRASAN_API_PORT and
  // TAMSEL_API_PORT.
  std::string name;
  std::string value;
  // Turns the field under test into a string so cases of different types share one comparison.
  std::function<std::string(const Settings&)> observe;
  std::string expected_from_fallback;
  // Expected when VELOTRASAN_ is set to "" beside the fallback: the plain default, since the empty
  // primary blocks the fallback.
  std::string expected_when_primary_empty;
};

TEST(SettingsDevelopment, OlderVariableNamesAreTheFallback) {
  DevLayout d;
  fs::path other = d.tmp.path() / "other";
  fs::create_directories(other);
  std::vector<FallbackCase> cases = {
      {"API_PORT", "9001", [](const Settings& s) { return std::to_string(s.port); }, "9001", "8787"},
      {"API_HOST", "127.0.0.2", [](const Settings& s) { return s.host; }, "127.0.0.2", "127.0.0.1"},
      {"CORS_ORIGINS", "http://x.test/", [](const Settings& s) { return s.cors_origins.front(); },
       "http://x.test", "http://localhost:3000"},
      {"SUPPORTED_YEARS", "2031", [](const Settings& s) { return std::to_string(s.supported_years.front()); },
       "2031", "2026"},
      {"RUN_WORKERS", "4", [](const Settings& s) { return std::to_string(s.max_workers); }, "4", "1"},
      {"MAX_LOG_ENTRIES", "60", [](const Settings& s) { return std::to_string(s.max_log_entries); }, "60", "500"},
      {"MATRIX_WORKERS", "5", [](const Settings& s) { return std::to_string(s.matrix_workers); }, "5", "1"},
      {"OSRM_DOCKER_DESKTOP_TIMEOUT", "30",
       [](const Settings& s) { return std::to_string(s.osrm_docker_desktop_timeout_seconds); }, "30", "90"},
      {"OSRM_DATASET_FINGERPRINT", "fp",
       [](const Settings& s) { return s.osrm_dataset_fingerprint.value_or("<none>"); }, "fp", "<none>"},
      {"PROJECT_ROOT", other.string(), [](const Settings& s) { return s.project_root.string(); }, other.string(),
       d.project.string()},
      {"APP_RUNTIME_ROOT", other.string(), [](const Settings& s) { return s.runtime_root.string(); },
       other.string(), (d.checkout / "runtime").string()},
      {"WEB_STATIC_ROOT", other.string(), [](const Settings& s) { return s.web_static_root->string(); },
       other.string(), (d.checkout / "web" / "dist" / "client").string()},
      {"PYTHON", "/opt/python", [](const Settings& s) { return s.python_executable.string(); }, "/opt/python",
       "/usr/bin/python3"},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the fallback name is set, so its value must reach the setting.
    EXPECT_EQ(c.observe(d.build({{"TAMSEL_" + c.name, c.value}})), c.expected_from_fallback);
    // For PROJECT_ROOT the expected value is d.project because that is the start folder build
    // passes to from_env.
    EXPECT_EQ(c.observe(d.build({{"VELOTRASAN_" + c.name, ""}, {"TAMSEL_" + c.name, c.value}})),
              c.expected_when_primary_empty);
  }
}

// With both names set, 9002 from VELOTRASAN_ wins and 9003 is ignored.
TEST(SettingsDevelopment, PrimaryVariableWinsOverFallback) {
  DevLayout d;
  Settings s = d.build({{"VELOTRASAN_API_PORT", "9002"}, {"TAMSEL_API_PORT", "9003"}});
  EXPECT_EQ(s.port, 9002);
}

// Year lists are split on commas, trimmed, sorted and deduplicated: "2030, 2026 ,2030," gives
// {2026, 2030}. Unset or "" gives the default range, but a list of only blanks such as "," gives
// an empty list.
TEST(SettingsParsing, YearLists) {
  DevLayout d;
  struct Case {
    std::optional<std::string> value;
    std::vector<int> expected;
  };
  std::vector<Case> cases = {
      {std::nullopt, {2026, 2027, 2028, 2029, 2030}},
      {"", {2026, 2027, 2028, 2029, 2030}},
      {"2030, 2026 ,2030,", {2026, 2030}},
      {",", {}},
      {" , ,", {}},
      {"2027", {2027}},
      {"\t2029 ,\n2028", {2028, 2029}},
      {"+2031,2031", {2031}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (c.value) vars["VELOTRASAN_SUPPORTED_YEARS"] = *c.value;
    EXPECT_EQ(d.build(vars).supported_years, c.expected);
  }
  // Any entry that is not a whole integer throws ValueError, including a semicolon separator, an
  // inner space and "2026.0".
  for (const char* bad : {"2026,abc", "2026;2027", "20 26", "2026.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(d.build({{"VELOTRASAN_SUPPORTED_YEARS", bad}}), ValueError);
  }
}

TEST(SettingsParsing, OriginLists) {
  DevLayout d;
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {std::nullopt, {"http://localhost:3000", "http://127.0.0.1:3000"}},
      {"", {"http://localhost:3000", "http://127.0.0.1:3000"}},
      {"http://b.test/, ,http://a.test//", {"http://b.test", "http://a.test"}},
      {"http://a.test,http://a.test", {"http://a.test", "http://a.test"}},
      {" / ,", {}},
      {",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (c.value) vars["VELOTRASAN_CORS_ORIGINS"] = *c.value;
    EXPECT_EQ(d.build(vars).cors_origins, c.expected);
  }
}

TEST(SettingsParsing, IntegerTexts) {
  DevLayout d;
  struct Case {
    std::string text;
    int port;
  };
  // Surrounding white space and a leading "+" are accepted, "-1" passes because the port is not
  // clamped, and "007" reads as decimal 7.
  for (const Case& c : std::vector<Case>{{"8000", 8000}, {"  8001\t", 8001}, {"+8002", 8002}, {"-1", -1},
                                         {"007", 7}, {"\n0\n", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(d.build({{"VELOTRASAN_API_PORT", c.text}}).port, c.port);
  }
  // Rejected: lone signs or blanks, inner spaces, hex prefixes, doubled signs, trailing letters,
  // and "99999999999", which exceeds int.
  for (const char* bad : {"abc", " ", "+", "-", "1.5", "8 000", "0x10", "--1", "12a", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(d.build({{"VELOTRASAN_API_PORT", bad}}), ValueError);
  }
  // Every integer setting reports a non-number as ValueError, whether it arrives through the
  // primary or the fallback name.
  for (const char* name : {"RUN_WORKERS", "MAX_LOG_ENTRIES", "MATRIX_WORKERS", "OSRM_DOCKER_DESKTOP_TIMEOUT"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(d.build({{std::string("VELOTRASAN_") + name, "many"}}), ValueError);
    EXPECT_THROW(d.build({{std::string("TAMSEL_") + name, "many"}}), ValueError);
  }
}

// Observed bounds: both worker counts are raised to at least 1, log entries to at least 50, and
// the desktop timeout is kept within 10 to 300; the tested large worker and log values pass
// unchanged.
TEST(SettingsParsing, Clamping) {
  DevLayout d;
  struct Case {
    std::string name;
    std::string value;
    int expected;
  };
  std::vector<Case> cases = {
      {"RUN_WORKERS", "0", 1},        {"RUN_WORKERS", "-4", 1},        {"RUN_WORKERS", "8", 8},
      {"MATRIX_WORKERS", "0", 1},     {"MATRIX_WORKERS", "6", 6},      {"MAX_LOG_ENTRIES", "10", 50},
      {"MAX_LOG_ENTRIES", "50", 50},  {"MAX_LOG_ENTRIES", "100000", 100000},
      {"OSRM_DOCKER_DESKTOP_TIMEOUT", "5", 10},
      {"OSRM_DOCKER_DESKTOP_TIMEOUT", "999", 300},
      {"OSRM_DOCKER_DESKTOP_TIMEOUT", "10", 10},
      {"OSRM_DOCKER_DESKTOP_TIMEOUT", "300", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Settings s = d.build({{"VELOTRASAN_" + c.name, c.value}});
    // Picks the field matching the case name; any name not listed falls through to the timeout.
    int actual = c.name == "RUN_WORKERS"        ? s.max_workers
                 : c.name == "MATRIX_WORKERS"   ? s.matrix_workers
                 : c.name == "MAX_LOG_ENTRIES"  ? s.max_log_entries
                                                : s.osrm_docker_desktop_timeout_seconds;
    EXPECT_EQ(actual, c.expected);
  }
}

// Port, host, origins and all three roots are fixed in a packaged build; they are set here under
// both prefixes, and a start folder outside the layout is passed, to show none of them is read.
TEST(SettingsPackaged, FixedValuesIgnoreTheirVariables) {
  PackagedLayout p;
  TempDir elsewhere;
  std::map<std::string, std::string> vars;
  for (const char* prefix : {"VELOTRASAN_", "TAMSEL_"}) {
    vars[std::string(prefix) + "API_PORT"] = "9999";
    vars[std::string(prefix) + "API_HOST"] = "0.0.0.0";
    vars[std::string(prefix) + "CORS_ORIGINS"] = "http://evil.test";
    vars[std::string(prefix) + "APP_RUNTIME_ROOT"] = elsewhere.path().string();
    vars[std::string(prefix) + "WEB_STATIC_ROOT"] = elsewhere.path().string();
    vars[std::string(prefix) + "PROJECT_ROOT"] = elsewhere.path().string();
  }
  Settings s = Settings::from_env(elsewhere.path(), p.env(vars), p.location);
  EXPECT_TRUE(s.packaged);
  EXPECT_EQ(s.port, 8787);
  EXPECT_EQ(s.host, "127.0.0.1");
  // Packaged origins are built from the fixed host names and port 8787, not from the default
  // development origins.
  EXPECT_EQ(s.cors_origins, (std::vector<std::string>{"http://127.0.0.1:8787", "http://localhost:8787"}));
  EXPECT_EQ(s.project_root, p.resources);
  // The runtime root comes from XDG_DATA_HOME (local) because env() supplies it, not from the
  // variables above.
  EXPECT_EQ(s.runtime_root, p.local / "Velotrasan" / "runtime");
  EXPECT_EQ(*s.web_static_root, p.resources / "web");
  EXPECT_EQ(*s.osrm_runtime_root, p.local / "Velotrasan" / "runtime" / "osrm-runtime");
  EXPECT_EQ(s.data_dir(), p.resources / "Data");
  EXPECT_EQ(frozen_resource_root(p.location), std::optional<fs::path>(p.resources));
}

// The start folder is nullopt, and the other settings keep the development rules: the TAMSEL_
// fallback still counts, and the timeout of "1" is raised to the minimum of 10.
TEST(SettingsPackaged, ConfigurableValuesStillRead) {
  PackagedLayout p;
  Settings s = Settings::from_env(std::nullopt,
                                  p.env({{"VELOTRASAN_SUPPORTED_YEARS", "2028"},
                                         {"VELOTRASAN_RUN_WORKERS", "2"},
                                         {"TAMSEL_MAX_LOG_ENTRIES", "70"},
                                         {"VELOTRASAN_OSRM_DATASET_FINGERPRINT", "fp"},
                                         {"VELOTRASAN_MATRIX_WORKERS", "3"},
                                         {"VELOTRASAN_OSRM_DOCKER_DESKTOP_TIMEOUT", "1"}}),
                                  p.location);
  EXPECT_EQ(s.supported_years, std::vector<int>{2028});
  EXPECT_EQ(s.max_workers, 2);
  EXPECT_EQ(s.max_log_entries, 70);
  EXPECT_EQ(s.osrm_dataset_fingerprint, std::optional<std::string>("fp"));
  EXPECT_EQ(s.matrix_workers, 3);
  EXPECT_EQ(s.osrm_docker_desktop_timeout_seconds, 10);
}

TEST(SettingsPackaged, LocalFolderSources) {
  PackagedLayout p;
  fs::path home = p.tmp.path() / "home";
  struct Case {
    bool windows;
    std::map<std::string, std::string> vars;
    fs::path expected;
  };
  // Non-Windows uses XDG_DATA_HOME, else HOME/.local/share; Windows uses LOCALAPPDATA (with "~"
  // expanded against USERPROFILE), else USERPROFILE/AppData/Local. In both, an empty variable
  // counts as unset.
  std::vector<Case> cases = {
      {false, {{"HOME", home.string()}, {"XDG_DATA_HOME", (p.tmp.path() / "xdg").string()}},
       p.tmp.path() / "xdg" / "Velotrasan" / "runtime"},
      {false, {{"HOME", home.string()}}, home / ".local" / "share" / "Velotrasan" / "runtime"},
      {false, {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}}, home / ".local" / "share" / "Velotrasan" / "runtime"},
      {true, {{"USERPROFILE", home.string()}, {"LOCALAPPDATA", (p.tmp.path() / "lad").string()}},
       p.tmp.path() / "lad" / "Velotrasan" / "runtime"},
      {true, {{"USERPROFILE", home.string()}, {"LOCALAPPDATA", "~/lad"}}, home / "lad" / "Velotrasan" / "runtime"},
      {true, {{"USERPROFILE", home.string()}, {"LOCALAPPDATA", ""}},
       home / "AppData" / "Local" / "Velotrasan" / "runtime"},
      {true, {{"USERPROFILE", home.string()}}, home / "AppData" / "Local" / "Velotrasan" / "runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.string());
    // A copy, so each case flips windows without altering the layout shared across iterations.
    ProgramLocation location = p.location;
    location.windows = c.windows;
    EXPECT_EQ(default_runtime_root(MapEnvironment(c.vars), location), c.expected);
  }
}

// The older runtime tree lives under local/Tamsel/Dervonika; the first call copies it into the new
// root, including empty folders and file times.
TEST(RuntimeMigration, OlderRootIsCopiedOnce) {
  PackagedLayout p;
  fs::path older = p.local / "Tamsel" / "Dervonika" / "runtime";
  write_text(older / "runs" / "r1" / "run.json", "{\"id\": 1}");
  write_text(older / "data" / "active" / "2026.json", "active");
  fs::create_directories(older / "empty");
  // Backdating by 48 hours gives a time a fresh copy would not have, so the check at the new root
  // proves the time was carried over.
  auto stamp = fs::last_write_time(older / "runs" / "r1" / "run.json") - std::chrono::hours(48);
  fs::last_write_time(older / "runs" / "r1" / "run.json", stamp);

  fs::path root = default_runtime_root(p.env(), p.location);
  fs::path expected = p.local / "Velotrasan" / "runtime";
  EXPECT_EQ(root, expected);
  EXPECT_EQ(read_text(expected / "runs" / "r1" / "run.json"), "{\"id\": 1}");
  EXPECT_EQ(read_text(expected / "data" / "active" / "2026.json"), "active");
  EXPECT_TRUE(fs::is_directory(expected / "empty"));
  EXPECT_EQ(fs::last_write_time(expected / "runs" / "r1" / "run.json"), stamp);
  // The older tree is unchanged.
  EXPECT_EQ(read_text(older / "runs" / "r1" / "run.json"), "{\"id\": 1}");
  EXPECT_TRUE(fs::is_directory(older / "empty"));
  // Only "runtime" may remain in the Velotrasan folder, so any staging folder used during the copy
  // must be gone.
  for (const auto& entry : fs::directory_iterator(p.local / "Velotrasan")) {
    EXPECT_EQ(entry.path().filename(), "runtime");
  }

  // Once the new root exists it is used as it is, without a second copy.
  write_text(older / "late.txt", "late");
  EXPECT_EQ(default_runtime_root(p.env(), p.location), expected);
  EXPECT_FALSE(fs::exists(expected / "late.txt"));
}

TEST(RuntimeMigration, FailedCopyFallsBackToOlderRoot) {
  PackagedLayout p;
  fs::path older = p.local / "Tamsel" / "Dervonika" / "runtime";
  write_text(older / "runs" / "keep.txt", "keep");
  // A link whose target is missing cannot be copied.
  fs::create_symlink(p.tmp.path() / "missing", older / "runs" / "broken");

  // When the copy fails the older root is used as the runtime root, and its contents, the broken
  // link included, are left as they were.
  fs::path root = default_runtime_root(p.env(), p.location);
  EXPECT_EQ(root, older);
  EXPECT_FALSE(fs::exists(p.local / "Velotrasan" / "runtime"));
  // directory_iterator throws if the folder is absent, so this loop also expects the Velotrasan
  // folder to exist yet hold no entry from the failed copy.
  for (const auto& entry : fs::directory_iterator(p.local / "Velotrasan")) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  EXPECT_EQ(read_text(older / "runs" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(older / "runs" / "broken"));
}

TEST(RuntimeMigration, NothingToMigrate) {
  PackagedLayout p;
  // With no older root the default path is returned without creating it; not even the local folder
  // appears.
  EXPECT_EQ(default_runtime_root(p.env(), p.location), p.local / "Velotrasan" / "runtime");
  EXPECT_FALSE(fs::exists(p.local));
  // An older root that is a file, not a folder, is not migrated.
  write_text(p.local / "Tamsel" / "Dervonika" / "runtime", "file");
  EXPECT_EQ(default_runtime_root(p.env(), p.location), p.local / "Velotrasan" / "runtime");
  EXPECT_FALSE(fs::exists(p.local / "Velotrasan"));
}

class ProjectRootSearch : public ::testing::Test {
protected:
  // Changes the process working directory so "cwd" candidates are predictable; TearDown must
  // restore it, or every later test would run inside a deleted temporary folder.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::create_directories(tmp_.path() / "cwd");
    fs::current_path(tmp_.path() / "cwd");
    location_.service_dir = tmp_.path() / "service" / "app";
    fs::create_directories(location_.service_dir);
  }
  void TearDown() override { fs::current_path(saved_cwd_); }
  // Adds HOME inside the temporary tree so "~" in a start path or variable expands there.
  fs::path find(const std::optional<fs::path>& start, std::map<std::string, std::string> vars = {}) {
    vars.emplace("HOME", (tmp_.path() / "home").string());
    return discover_project_root(start, MapEnvironment(vars), location_);
  }
  // Declared first so it is destroyed last, after TearDown has moved the working directory out of
  // it.
  TempDir tmp_;
  fs::path saved_cwd_;
  ProgramLocation location_;
};

// A root needs both Data/ and src/; level1 has only Data/ and is passed over on the way up from
// level2, and a ".." in the start path still leads to the same root.
TEST_F(ProjectRootSearch, FindsFolderTwoLevelsUpAndPassesOverDataOnly) {
  fs::path project = tmp_.path() / "project";
  fs::create_directories(project / "Data");
  fs::create_directories(project / "src");
  fs::path middle = project / "level1";
  fs::create_directories(middle / "Data");  // only Data/: not a project root
  fs::path start = middle / "level2";
  fs::create_directories(start);
  EXPECT_EQ(find(start), project);
  EXPECT_EQ(find(start / ".." / "level2"), project);
}

// Builds the candidates up one by one so each later step proves its candidate beats the ones
// already present.
TEST_F(ProjectRootSearch, CandidateOrder) {
  fs::path start = tmp_.path() / "start";
  fs::create_directories(start);
  // Nothing qualifies: the start folder, else the working directory.
  EXPECT_EQ(find(start), start);
  EXPECT_EQ(find(std::nullopt), tmp_.path() / "cwd");
  // The service folder's ancestors are the last candidate.
  fs::create_directories(tmp_.path() / "service" / "Data");
  fs::create_directories(tmp_.path() / "service" / "src");
  EXPECT_EQ(find(start), tmp_.path() / "service");
  // The working directory comes before the service folder.
  fs::create_directories(tmp_.path() / "cwd" / "Data");
  fs::create_directories(tmp_.path() / "cwd" / "src");
  EXPECT_EQ(find(start), tmp_.path() / "cwd");
  // The start folder comes first.
  fs::create_directories(start / "Data");
  fs::create_directories(start / "src");
  EXPECT_EQ(find(start), start);
}

// "~" expands for both a configured root and a start path; an empty primary variable hides
// TAMSEL_PROJECT_ROOT and the search ends at the working directory.
TEST_F(ProjectRootSearch, ConfiguredRootAndHomeExpansion) {
  fs::create_directories(tmp_.path() / "home" / "proj");
  EXPECT_EQ(find(std::nullopt, {{"VELOTRASAN_PROJECT_ROOT", "~/proj"}}), tmp_.path() / "home" / "proj");
  EXPECT_EQ(find(fs::path("~/x"), {}), tmp_.path() / "home" / "x");
  // Empty counts as unset for the search, and hides the older variable.
  EXPECT_EQ(find(std::nullopt, {{"VELOTRASAN_PROJECT_ROOT", ""}, {"TAMSEL_PROJECT_ROOT", "/elsewhere"}}),
            tmp_.path() / "cwd");
}

// The test binary runs from the build tree, so detection finds no resource root and places the
// service folder at the source tree's app folder.
TEST(ProgramLocationDetect, TestProgramRunsInDevelopmentMode) {
  ProgramLocation location = ProgramLocation::detect();
  EXPECT_FALSE(location.resource_root);
  EXPECT_EQ(location.service_dir, fs::weakly_canonical(fs::path(VELOTRASAN_SOURCE_DIR) / "app"));
  EXPECT_EQ(default_web_static_root(location),
            fs::weakly_canonical(fs::path(VELOTRASAN_SOURCE_DIR) / "web" / "dist" / "client"));
}

// Only on Windows are flags set: one bit in every Windows case, a second bit added when new_group
// is true; use_show_window follows hide, and show_state stays 0 in every row.
TEST(HiddenProcessOptions, FlagTable) {
  struct Case {
    bool new_group;
    bool hide;
    bool windows;
    unsigned long flags;
    bool use_show_window;
  };
  std::vector<Case> cases = {
      {false, true, false, 0, false},
      {true, false, false, 0, false},
      {false, true, true, 0x08000000UL, true},
      {false, false, true, 0x08000000UL, false},
      {true, true, true, 0x08000200UL, true},
      {true, false, true, 0x08000200UL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.new_group) + std::to_string(c.hide) + std::to_string(c.windows));
    HiddenProcessOptions o = hidden_process_kwargs(c.new_group, c.hide, c.windows);
    EXPECT_EQ(o.creation_flags, c.flags);
    EXPECT_EQ(o.use_show_window, c.use_show_window);
    EXPECT_EQ(o.show_state, 0);
    // Options count as empty exactly when windows is false, whatever new_group and hide are.
    EXPECT_EQ(o.empty(), !c.windows);
  }
  EXPECT_TRUE(hidden_process_kwargs().empty());  // this build is not for Windows
}

}  // namespace
}  // namespace velotrasan
