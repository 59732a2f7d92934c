// The stand-in routing engine as its own process: it prints its address,
// answers the health probe, takes fault modes over its control route and
// ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/osrm/osrm_provider.h"

extern char** environ;

namespace velotrasan::osrm {
namespace {

class StandinProcess {
public:
  explicit StandinProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), VELOTRASAN_ROUTING_STANDIN);
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    out_ = fdopen(fds[0], "r");
  }
  ~StandinProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  std::string first_line() {
    char buffer[256] = {};
    if (!fgets(buffer, sizeof buffer, out_)) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(StandinProcess, ServesUntilTerminated) {
  StandinProcess process({"--port", "0", "--data-version", "demo-2026"});
  const std::string line = process.first_line();
  const std::string prefix = "routing stand-in listening on ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string base_url = line.substr(prefix.size());
  const OsrmProvider provider(base_url, "driving", 10.0);

  const ProviderTestResponse health = provider.health();
  EXPECT_TRUE(health.ok) << health.message;
  EXPECT_EQ(health.version, std::optional<std::string>("demo-2026"));

  const std::size_t port_at = base_url.rfind(':');
  httplib::Client control("127.0.0.1", std::stoi(base_url.substr(port_at + 1)));
  auto queued = control.Post("/standin/queue", "status:429\n", "text/plain");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 200);
  EXPECT_EQ(provider.health().message, "OSRM HTTP 429 hatası döndürdü.");
  EXPECT_TRUE(provider.health().ok);  // a queued fault is used once
  auto refused = control.Post("/standin/fault", "no_such_mode", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  EXPECT_EQ(process.terminate(), 0);
}

TEST(StandinProcess, RefusesBadOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--host", "0.0.0.0"}, std::vector<std::string>{"--fault", "bogus"},
        std::vector<std::string>{"--speed-kmh", "-3"}, std::vector<std::string>{"--port"}}) {
    StandinProcess process(args);
    EXPECT_EQ(process.first_line(), "");
    EXPECT_EQ(process.terminate(), 2) << args.front();
  }
}

}  // namespace
}  // namespace velotrasan::osrm
