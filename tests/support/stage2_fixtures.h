/*
 * Sets up Stage 1 source runs for the Stage 2 tests. Stage2Test builds one RunRegistry over
 * temporary settings, with a ScriptedStage1 runner and a LegacyStage2Adapter. source_run hands a
 * SourceShape to the runner and submits a Stage 1 scenario; the runner writes the workspace,
 * applies any tamper, seals it and reports three result workbooks. Stage 2 runs then name that run
 * through stage2_scenario and are awaited with wait.
 */
#pragma once
// Stage 1 source runs for the Stage 2 tests: a registry whose scripted
// Stage 1 runner writes a small sealed workspace (older data layout, schema
// 1) with three centres and four stores, and a Stage 2 adapter beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/core/runs.h"
#include "app/stage1/snapshot_manifest.h"
#include "app/stage2/stage2_adapter.h"
#include "tests/support/stage2_workspace.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::stage2_fixtures {

using testing::SourceShape;
using testing::write_workspace;

// Size and hash are read from the file on disk, so the workbook must already exist.
inline RunArtifact result_artifact(const fs::path& run_dir, const char* id, RunArtifactKind kind,
                                   const std::string& name) {
  fs::path file = run_dir / "workspace" / "Results" / name;
  return RunArtifact(id, kind, name, "workspace/Results/" + name, static_cast<std::int64_t>(fs::file_size(file)),
                     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", sha256_file(file));
}

// The three result workbooks of a Stage 1 run written into its workspace.
inline std::vector<RunArtifact> stage1_result_artifacts(const fs::path& run_dir, int year) {
  // For year 2026 the names are selected_depots_2026.xlsx, store_assignment_2026.xlsx and
  // kpi_stage1_2026.xlsx, the same names write_workspace gives them.
  const std::string y = std::to_string(year);
  return {result_artifact(run_dir, "selected-depots", RunArtifactKind::selected_depots, "selected_depots_" + y + ".xlsx"),
          result_artifact(run_dir, "store-assignment", RunArtifactKind::store_assignment,
                          "store_assignment_" + y + ".xlsx"),
          result_artifact(run_dir, "stage1-kpi", RunArtifactKind::stage1_kpi, "kpi_stage1_" + y + ".xlsx")};
}

class ScriptedStage1 : public Stage1Runner {
public:
  SourceShape shape;
  RunResult run_stage1(const ScenarioRequest&, const fs::path& run_dir, const RunCallbacks&) override {
    const fs::path ws = run_dir / "workspace";
    write_workspace(ws, shape);
    // Tampering comes before the manifest so that the changed files are what gets sealed.
    if (shape.tamper) shape.tamper(ws);
    write_snapshot_manifest(ws, shape.year, std::nullopt);
    RunResult result;
    result.metrics = {{"year", shape.year}, {"selected_depot_count", shape.selected.size()}};
    // The artifacts are described after sealing, so their sizes and hashes match the tampered
    // files.
    result.artifacts = stage1_result_artifacts(run_dir, shape.year);
    return result;
  }
};

class Stage2Test : public ::testing::Test {
protected:
  void SetUp() override {
    settings.supported_years = {2026};
    settings.project_root = dir / "project";
    settings.runtime_root = dir / "runtime";
    settings.max_workers = 1;
    fs::create_directories(settings.project_root);
    stage1 = std::make_shared<ScriptedStage1>();
    adapter = std::make_shared<LegacyStage2Adapter>(settings);
    RunRegistryOptions options;
    options.stage1 = stage1;
    options.stage2 = adapter;
    // The runner and the adapter are kept as fields so that tests can set the shape and reach the
    // adapter after the registry owns them.
    registry = std::make_shared<RunRegistry>(settings, std::move(options));
  }
  void TearDown() override { registry.reset(); }

  RunPublic wait(const std::string& run_id) {
    // A deadline only so that a broken run cannot hang the suite.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      RunPublic current = registry->get(run_id);
      // A run only counts as done once its status is terminal and its management report is no
      // longer being generated.
      if (is_terminal(current.status) && current.management_report.status != ManagementReportStatus::generating)
        return current;
      // When the deadline passes, the last state is returned as it is, and the test's own checks
      // then fail on it.
      if (std::chrono::steady_clock::now() > deadline) return current;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A finished Stage 1 run written from `shape`.
  RunPublic source_run(SourceShape shape = {}) {
    // The shape must be set before submitting, because the runner reads it only when the run
    // executes.
    stage1->shape = std::move(shape);
    return wait(registry->submit(ScenarioRequest::from_json({{"year", stage1->shape.year}})).id);
  }

  static ScenarioRequest stage2_scenario(const std::string& source, const std::string& mode = "all_depots_summary",
                                         int month = 3, Json extra = Json::object()) {
    Json parameters = {{"month", month}};
    // Keys in `extra` override `month`; for example, {"month": 5} replaces the default 3.
    parameters.update(extra);
    return ScenarioRequest::from_json(
        {{"year", 2026}, {"stage", "stage2"}, {"mode", mode}, {"source_run_id", source}, {"parameters", parameters}});
  }

  fs::path run_dir(const std::string& id) const { return settings.runs_dir() / id; }

  testing::TempDir dir;
  Settings settings;
  std::shared_ptr<ScriptedStage1> stage1;
  std::shared_ptr<LegacyStage2Adapter> adapter;
  std::shared_ptr<RunRegistry> registry;
};

// A missing file yields an empty string.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velotrasan::stage2_fixtures
