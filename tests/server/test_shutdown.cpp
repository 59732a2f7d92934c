// Stopping the service by signal: the first SIGTERM closes the listener and
// lets the accepted runs end; a second one stops at once and leaves them to
// the next start's recovery. Each case serves in a child process, which the
// signals are sent to.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/core/engine_host.h"
#include "app/server/application.h"
#include "tests/support/run_fixtures.h"

namespace velotrasan {
namespace {

using namespace run_fixtures;

// An engine that runs until its gate file exists.
constexpr const char* GATED_ENGINE = R"PY(
import os, time
def run(gate):
    while not os.path.exists(gate):
        time.sleep(0.02)
    return 1
)PY";

// Runs the gated engine script in an EngineProcess, so the run stays running until the test writes
// the gate file; it then returns one artifact.
class GatedEngineStage1 : public Stage1Runner {
public:
  GatedEngineStage1(fs::path script, fs::path gate) : script_(std::move(script)), gate_(std::move(gate)) {}
  RunResult run_stage1(const ScenarioRequest& s, const fs::path& run_dir, const RunCallbacks& cb) override {
    EngineProcess engine(EngineHostOptions{});
    engine.load(script_, "run");
    engine.call({{"gate", gate_.string()}});
    return one_artifact_result(s, run_dir, cb);
  }

private:
  fs::path script_;
  fs::path gate_;
};

struct Served {
  // A pid of -1 means there is no child left to kill or reap.
  pid_t pid = -1;
  int port = 0;
  std::string running_id;
  std::string queued_id;
};

class SignalShutdownTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings = make_settings(tmp.path());
    settings.host = "127.0.0.1";
    // Port 0 lets the child bind a free port and report it through the pipe.
    settings.port = 0;
    script = tmp / "engine.py";
    write_text(script, GATED_ENGINE);
  }
  void TearDown() override {
    // The gate is written first so a blocked engine can finish; the child is then killed and
    // reaped so none outlives the test.
    write_text(gate(), "");
    if (served.pid > 0) {
      ::kill(served.pid, SIGKILL);
      ::waitpid(served.pid, nullptr, 0);
    }
  }
  fs::path gate() const { return tmp / "gate"; }

  // A child serving an application with one running and one queued run.
  void serve_in_child() {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGINT);
      sigaddset(&stop, SIGTERM);
      // The signals are blocked before the registry and app start their threads, so those threads
      // inherit the block and the signals stay pending for serve_until_signalled, which gets the
      // same set.
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
      RunRegistryOptions options;
      options.stage1 = std::make_shared<GatedEngineStage1>(script, gate());
      options.report_generator = std::make_shared<ScriptedReport>();
      auto registry = std::make_shared<RunRegistry>(settings, std::move(options));
      auto app = create_app(settings, registry);
      app->bind();
      // The first run takes the engine and blocks on the gate; the second waits queued behind it.
      std::string first = registry->submit(stage1_scenario()).id;
      std::string second = registry->submit(stage1_scenario()).id;
      // Reports "port first second\n" to the parent before serving.
      std::string line = std::to_string(app->port()) + " " + first + " " + second + "\n";
      (void)!::write(report[1], line.data(), line.size());
      int code = serve_until_signalled(*app, stop);
      // The app and registry are released explicitly because _exit skips destructors of the forked
      // child.
      app.reset();
      registry.reset();
      ::_exit(code);
    }
    ::close(report[1]);
    char buffer[128] = {};
    std::size_t got = 0;
    ssize_t n;
    // Reads until a newline arrives or the pipe closes, keeping one byte of the buffer free.
    while ((n = ::read(report[0], buffer + got, sizeof buffer - 1 - got)) > 0) {
      got += static_cast<std::size_t>(n);
      if (std::string(buffer, got).find('\n') != std::string::npos) break;
    }
    ::close(report[0]);
    served.pid = pid;
    char first[40] = {}, second[40] = {};
    // %32s caps each id at 32 characters, within the 40-byte arrays; any other count fails the
    // test.
    ASSERT_EQ(std::sscanf(buffer, "%d %32s %32s", &served.port, first, second), 3);
    served.running_id = first;
    served.queued_id = second;
  }

  std::string status(const std::string& id) const {
    auto text = read_text(settings.runs_dir() / id / "run.json");
    // An empty file gives "", so polling tolerates run.json not being written yet.
    return text.empty() ? "" : Json::parse(text)["run"]["status"].get<std::string>();
  }
  void wait_until_running() {
    while (status(served.running_id) != "running") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void wait_until_listener_closed() {
    for (;;) {
      httplib::Client client("127.0.0.1", served.port);
      client.set_connection_timeout(1);
      // The loop ends on the first request that fails, with a one-second connection timeout each
      // try.
      if (!client.Get("/api/health")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int wait_for_exit() {
    int wstatus = 0;
    ::waitpid(served.pid, &wstatus, 0);
    served.pid = -1;
    // A normal exit gives its code; a death by signal gives 128 plus the signal number.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  TempDir tmp;
  Settings settings;
  fs::path script;
  Served served;
};

TEST_F(SignalShutdownTest, FirstSignalClosesTheListenerAndLetsAcceptedRunsEnd) {
  serve_in_child();
  wait_until_running();
  ::kill(served.pid, SIGTERM);
  wait_until_listener_closed();
  // After the first signal the listener is closed but the run keeps running until the gate opens.
  EXPECT_EQ(status(served.running_id), "running");
  write_text(gate(), "");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_EQ(status(served.running_id), "succeeded");
  EXPECT_EQ(status(served.queued_id), "succeeded");
}

TEST_F(SignalShutdownTest, SecondSignalStopsAtOnceAndLeavesRunsToRecovery) {
  serve_in_child();
  wait_until_running();
  ::kill(served.pid, SIGTERM);
  wait_until_listener_closed();
  ::kill(served.pid, SIGTERM);
  // The second signal must make the child exit with code 130 without waiting for the gate.
  EXPECT_EQ(wait_for_exit(), 130);
  // Nothing was recorded as failed by the stop itself.
  EXPECT_EQ(status(served.running_id), "running");
  EXPECT_EQ(status(served.queued_id), "queued");
  // A fresh registry over the same settings must recover both runs as failed with InterruptedRun.
  RunRegistry restarted(settings, {});
  for (const auto& id : {served.running_id, served.queued_id}) {
    RunPublic run = restarted.get(id);
    EXPECT_EQ(run.status, RunStatus::failed);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->type, "InterruptedRun");
  }
}

}  // namespace
}  // namespace velotrasan
