#pragma once
// Fixtures of the run-registry tests: temporary runtime folders, scripted
// stage runners and report generators, gates that hold a runner until the
// test lets it go.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/core/models.h"
#include "app/core/runs.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::run_fixtures {

using velotrasan::testing::TempDir;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A one-shot signal. wait() gives up after a minute so that a broken test
// fails instead of hanging; the duration is a safety net, not a measurement.
class Gate {
public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline Settings make_settings(const fs::path& root) {
  Settings s;
  s.project_root = root / "project";
  s.runtime_root = root / "runtime";
  fs::create_directories(s.project_root);
  fs::create_directories(s.runtime_root);
  s.max_workers = 1;
  s.max_log_entries = 500;
  return s;
}

inline ScenarioRequest stage1_scenario(int year = 2026) { return ScenarioRequest::from_json({{"year", year}}); }

// Writes <run dir>/workspace/Results/<name> and describes it as the runner
// contract asks.
inline RunArtifact write_artifact(const fs::path& run_dir, const std::string& id, const std::string& name,
                                  const std::string& content, const std::string& media_type = "text/csv") {
  write_text(run_dir / "workspace" / "Results" / name, content);
  return RunArtifact(id, RunArtifactKind::selected_depots, name, "workspace/Results/" + name,
                     static_cast<std::int64_t>(content.size()), media_type, sha256_bytes(content));
}

using Stage1Script = std::function<RunResult(const ScenarioRequest&, const fs::path&, const RunCallbacks&)>;

// Writes one artifact "selected-depots" (selected_depots.csv) and returns.
inline RunResult one_artifact_result(const ScenarioRequest&, const fs::path& run_dir, const RunCallbacks&) {
  RunResult result;
  result.metrics = {{"selected", 2}};
  result.artifacts.push_back(write_artifact(run_dir, "selected-depots", "selected_depots.csv", "id\n1\n2\n"));
  return result;
}

class ScriptedStage1 : public Stage1Runner {
public:
  Stage1Script script = one_artifact_result;
  RunResult run_stage1(const ScenarioRequest& scenario, const fs::path& run_dir,
                       const RunCallbacks& callbacks) override {
    return script(scenario, run_dir, callbacks);
  }
};

using ReportScript = std::function<GeneratedReport(const ScenarioRequest&, const fs::path&, const RunResult&)>;

// Writes workspace/Results/yonetim_raporu.html and describes it truthfully.
inline GeneratedReport truthful_report(const ScenarioRequest&, const fs::path& run_dir, const RunResult&) {
  std::string html = "<html><body>Rapor</body></html>";
  write_text(run_dir / "workspace" / "Results" / "yonetim_raporu.html", html);
  return GeneratedReport{"yonetim_raporu.html", "text/html; charset=utf-8", static_cast<std::int64_t>(html.size()),
                         sha256_bytes(html), "workspace/Results/yonetim_raporu.html"};
}

class ScriptedReport : public ReportGenerator {
public:
  ReportScript script = truthful_report;
  GeneratedReport generate(const ScenarioRequest& scenario, const fs::path& run_dir,
                           const RunResult& result) override {
    return script(scenario, run_dir, result);
  }
};

// A registry over temporary folders with a scripted Stage 1 runner and
// report generator. Gates are opened before the registry goes away, so a
// test that fails early does not leave a worker waiting.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override { settings = make_settings(tmp.path()); }
  void TearDown() override {
    release.open();
    registry.reset();
  }

  RunRegistry& start(RunRegistryOptions options = {}) {
    if (!options.stage1) options.stage1 = stage1;
    if (!options.report_generator) options.report_generator = report;
    registry = std::make_unique<RunRegistry>(settings, std::move(options));
    return *registry;
  }
  // Lets every queued and running run end.
  void drain() {
    release.open();
    registry->shutdown(true);
  }
  // A Stage 1 script that tells `started` it runs, then waits for `release`.
  Stage1Script held(Stage1Script then = one_artifact_result) {
    return [this, then](const ScenarioRequest& s, const fs::path& dir, const RunCallbacks& cb) {
      started.open();
      release.wait();
      return then(s, dir, cb);
    };
  }
  fs::path run_dir(const std::string& id) const { return settings.runs_dir() / id; }
  Json manifest(const std::string& id) const { return Json::parse(read_text(run_dir(id) / "run.json")); }

  TempDir tmp;
  Settings settings;
  Gate started;
  Gate release;
  std::shared_ptr<ScriptedStage1> stage1 = std::make_shared<ScriptedStage1>();
  std::shared_ptr<ScriptedReport> report = std::make_shared<ScriptedReport>();
  std::unique_ptr<RunRegistry> registry;
};

}  // namespace velotrasan::run_fixtures
