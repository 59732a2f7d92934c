// The parts that run on the real system: the platform off Windows (process
// creation, the default browser through xdg-open) and the application host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/core/log.h"
#include "desktop/launcher.h"
#include "test_support.h"

namespace velotrasan::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Reads the whole file unchanged. A missing file gives an empty string, because the failed stream
// yields no characters.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const fs::path& p, const std::string& body) {
  // The temporary ofstream is flushed and closed at the end of this statement, before the
  // permissions give the owner execute rights to run the script.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// PATH replaced for the life of the object.
class PathOverride {
public:
  explicit PathOverride(const std::string& value) {
    // An unset PATH is saved as empty, so the destructor sets PATH to an empty string rather than
    // unsetting it.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", saved_.c_str(), 1); }

private:
  std::string saved_;
};

TEST(SystemPlatform, DefaultBrowserThroughXdgOpen) {
  TempDir tmp;
  fs::path opened = tmp.path() / "opened";
  struct Case {
    const char* name;
    std::optional<std::string> script;  // absent: no xdg-open on PATH
    std::optional<std::string> error;   // expected failure text
  };
  // The opening case's script writes its arguments to the file "opened". The failing case exits
  // with 4, and the missing case has an empty directory, so the lookup of xdg-open itself fails.
  // Error texts are compared verbatim.
  std::vector<Case> cases = {
      {"opens", "echo \"$@\" > '" + opened.string() + "'", std::nullopt},
      {"fails", "exit 4", "xdg-open çıkış kodu 4"},
      {"missing", std::nullopt, "xdg-open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory as the whole PATH, so only that case's script, or none, can
    // be found.
    fs::path bin = tmp.path() / c.name;
    fs::create_directories(bin);
    if (c.script) write_script(bin / "xdg-open", *c.script);
    PathOverride path(bin.string());
    auto platform = make_system_platform();
    if (c.error) {
      try {
        platform->open_default_browser("http://127.0.0.1:1/");
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), *c.error);
      }
    } else {
      platform->open_default_browser("http://127.0.0.1:1/");
      // echo ends its output with a newline, so the file holds exactly the one URL argument
      // followed by "\n".
      EXPECT_EQ(read_text(opened), "http://127.0.0.1:1/\n");
    }
  }
}

TEST(SystemPlatform, StartedProcessGetsNoHandlesAndReportsItsExitCode) {
  TempDir tmp;
  fs::path listing = tmp.path() / "fds";
  // A descriptor of ours that a careless spawn would pass on.
  int leaky = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  // Descriptors 0 to 2 are already open, so a valid new one is at least 3.
  ASSERT_GE(leaky, 3);
  // F_DUPFD returns the lowest free descriptor at or above 40 and clears close-on-exec on the
  // copy, so only the spawn code can keep it out of the child.
  int high = ::fcntl(leaky, F_DUPFD, 40);  // no close-on-exec
  auto platform = make_system_platform();
  // $$ is the shell's own pid, so the listing shows the descriptors the child actually inherited.
  // Exit status 7 must come back through wait.
  auto child = platform->start_process(
      {"/bin/sh", "-c", "ls /proc/$$/fd > '" + listing.string() + "'; echo noise; exit 7"},
      hidden_process_kwargs(true, false));
  EXPECT_EQ(child->wait(), 7);
  std::string fds = read_text(listing);
  EXPECT_EQ(fds.find(std::to_string(high) + "\n"), std::string::npos) << fds;
  ::close(high);
  ::close(leaky);
  // A missing executable must fail in start_process itself, not later in wait.
  EXPECT_THROW(platform->start_process({tmp.path().string() + "/does-not-exist"}, {}), std::exception);
}

TEST(SystemPlatform, NoWindowsAndNoMutexOffWindows) {
  auto platform = make_system_platform();
  EXPECT_FALSE(platform->create_instance_mutex(MUTEX_NAME));
  // Both calls answer false, so a second creation is not taken as another instance.
  EXPECT_FALSE(platform->create_instance_mutex(MUTEX_NAME));  // no other instance is assumed
  platform->release_instance_mutex();
  EXPECT_TRUE(platform->visible_windows().empty());
  EXPECT_TRUE(platform->edge_registry_paths().empty());
  EXPECT_TRUE(platform->has_stdout());
  EXPECT_TRUE(platform->has_stderr());
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_text(task.path() / "comm");
    // Each /proc/self/task/<tid>/comm holds one thread's name followed by a newline, which is
    // stripped here.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

Settings host_settings(const TempDir& tmp, int port) {
  // Creates the project directory with its Data and src subdirectories before the settings are
  // read from the map environment.
  fs::create_directories(tmp.path() / "project" / "Data");
  fs::create_directories(tmp.path() / "project" / "src");
  MapEnvironment env({{"VELOTRASAN_PROJECT_ROOT", (tmp.path() / "project").string()},
                      {"VELOTRASAN_APP_RUNTIME_ROOT", (tmp.path() / "runtime").string()},
                      {"VELOTRASAN_WEB_STATIC_ROOT", (tmp.path() / "web").string()},
                      {"VELOTRASAN_API_PORT", std::to_string(port)}});
  return Settings::from_env(std::nullopt, env);
}

TEST(ApplicationHost, ServesOnItsThreadAndStops) {
  TempDir tmp;
  int port = testing::free_port();
  auto host = make_application_server_host(host_settings(tmp, port));
  host->start();
  bool ready = false;
  // Polls up to 200 times at 100 ms, about 20 s in all, until the port answers as this service.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = is_own_service(port);
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << "the application never answered as ours";
  EXPECT_TRUE(host->running());
  // Linux keeps at most 15 characters of a thread name, so the expected name is cut to match what
  // comm shows.
  std::string short_name = std::string(SERVER_THREAD_NAME).substr(0, 15);
  auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), short_name), names.end());

  host->request_stop(false);
  EXPECT_TRUE(host->wait_for_exit(20s));
  EXPECT_FALSE(host->running());
  // After the wait the port must no longer be taken by any instance.
  EXPECT_EQ(inspect_instance(port), InstanceState::Free);
}

TEST(ApplicationHost, StopRequestedBeforeServingBegins) {
  TempDir tmp;
  int port = testing::free_port();
  auto host = make_application_server_host(host_settings(tmp, port));
  host->start();
  // The stop arrives right after start, possibly before the server has bound, and the host must
  // still exit within the wait.
  host->request_stop(false);
  EXPECT_TRUE(host->wait_for_exit(20s));
  EXPECT_EQ(inspect_instance(port), InstanceState::Free);
}

TEST(ApplicationHost, ForegroundServesWithLogLevelInfo) {
  TempDir tmp;
  // Starting from warning makes the check below show that serve_foreground itself raised the level
  // to info. The level is reset afterwards for later tests.
  log::set_level(log::Level::warning);
  auto host = make_application_server_host(host_settings(tmp, testing::free_port()));
  host->request_stop(false);  // serving ends as soon as it begins
  host->serve_foreground();
  EXPECT_EQ(log::level(), log::Level::info);
  log::set_level(log::Level::warning);
}

}  // namespace
}  // namespace velotrasan::desktop
