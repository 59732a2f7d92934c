/*
 * Drives the older-layout Stage 1 adapter in two ways. Stage1Fixture writes a project in the older
 * Data/ layout, installs either the engine script from the source tree or a scripted Python text,
 * and submits runs to a RunRegistry. It then polls each run until it is terminal and its
 * management report has finished generating. DirectRun calls run_stage1 without a registry and
 * supplies callbacks that record logs and count cancel queries, so cancellation can be triggered
 * on a chosen query. Checks cover copied inputs, workspace sealing, error types and messages, log
 * levels and failures caught before the engine runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/core/runs.h"
#include "app/stage1/stage1_run_adapter.h"
#include "tests/support/older_project.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using testing::LegacyProject;
using testing::TempDir;

// A project in the older Data/ layout with our engine script, and a registry
// running Stage 1 through the adapter.
struct Stage1Fixture {
  TempDir dir;
  Settings settings;
  std::unique_ptr<RunRegistry> registry;

  // An absent engine text copies the engine script from the source tree. Otherwise the given text
  // replaces the script, and an empty text is also written.
  explicit Stage1Fixture(LegacyProject project = {}, std::optional<std::string> engine = std::nullopt) {
    settings.project_root = dir / "project";
    settings.runtime_root = dir / "runtime";
    project.write(settings);
    // The script must be in place before the adapter is built, because runs load it from this
    // path.
    fs::path script = settings.legacy_src_dir() / "stage1_depot_selection.py";
    if (engine)
      std::ofstream(script) << *engine;
    else
      fs::copy_file(fs::path(VELOTRASAN_SOURCE_DIR) / "src/stage1_depot_selection.py", script);
    RunRegistryOptions options;
    // The registry runs Stage 1 through this adapter, which shares the fixture's settings.
    options.stage1 = std::make_shared<LegacyStage1Adapter>(settings);
    registry = std::make_unique<RunRegistry>(settings, std::move(options));
  }

  // Polls every 20 ms. A run counts as done only when it is terminal and its management report is
  // no longer generating. After two minutes the current state is returned, whatever it is.
  RunPublic run(int depot_count = 2) {
    auto scenario = ScenarioRequest::from_json({{"year", 2026}, {"parameters", {{"depot_count", depot_count}}}});
    RunPublic queued = registry->submit(scenario);
    // A deadline only so that a broken run cannot hang the suite.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      RunPublic current = registry->get(queued.id);
      if (is_terminal(current.status) &&
          current.management_report.status != ManagementReportStatus::generating)
        return current;
      if (std::chrono::steady_clock::now() > deadline) return current;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Run workspaces live under runs_dir() in a folder named by the run's identifier.
  fs::path workspace(const RunPublic& run) const { return settings.runs_dir() / run.id / "workspace"; }
};

// Messages of the given level, in log order.
std::vector<std::string> log_messages(const RunPublic& run, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : run.logs)
    if (l.level == level) out.push_back(l.message);
  return out;
}

TEST(Stage1Adapter, OurEngineOnOlderDataSucceedsWithoutSeal) {
  // Skipped when the engine module cannot be located.
  if (LegacyStage1Adapter::engine_module_dir().empty()) GTEST_SKIP() << "engine module not built";
  Stage1Fixture f;
  RunPublic run = f.run(2);
  ASSERT_EQ(run.status, RunStatus::succeeded) << (run.error ? run.error->message : "");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->metrics["store_count"], 6);
  EXPECT_EQ(run.result->metrics["selected_depot_count"], 2);
  EXPECT_TRUE(run.result->metrics["objective"].is_number());
  std::vector<std::string> ids;
  for (const auto& a : run.result->artifacts) ids.push_back(a.id());
  // The artifacts are expected in this order: selected depots, store assignment, then KPI.
  EXPECT_EQ(ids, (std::vector<std::string>{"selected-depots", "store-assignment", "stage1-kpi"}));
  EXPECT_EQ(run.result->artifacts[0].relative_path(), "workspace/Results/selected_depots_2026.xlsx");
  // Every input, including fixed_depots.txt from the project root, must be copied into the run's
  // own workspace.
  for (const char* input : {"Data/district_store_km_2026.npy", "Data/store_store_km_2026.npy",
                            "Data/district_list_2026.csv", "Data/store_list_2026.csv", "Data/faz4_palet_2026.xlsx",
                            "Data/faz4_frakans_2026.xlsx", "fixed_depots.txt"})
    EXPECT_TRUE(fs::is_regular_file(f.workspace(run) / input)) << input;
  // Without the two .xlsm masters the workspace is not sealed.
  EXPECT_FALSE(fs::exists(f.workspace(run) / "stage2_snapshot_manifest.json"));
  auto info = log_messages(run, "info");
  EXPECT_NE(std::find(info.begin(), info.end(), "Girdiler yalıtılmış çalışma alanına kopyalandı."), info.end());
}

TEST(Stage1Adapter, OlderDataWithMastersIsSealed) {
  if (LegacyStage1Adapter::engine_module_dir().empty()) GTEST_SKIP() << "engine module not built";
  Stage1Fixture f;
  for (const char* master : {"store-store.xlsm", "district-store.xlsm"})
    std::ofstream(f.settings.data_dir() / master) << "master bytes";
  RunPublic run = f.run(2);
  ASSERT_EQ(run.status, RunStatus::succeeded) << (run.error ? run.error->message : "");
  // With both masters present, the manifest verifies and lists 11 entries.
  EXPECT_EQ(verify_snapshot_manifest(f.workspace(run), 2026).size(), 11u);
}

TEST(Stage1Adapter, ScriptedEngineOutcomes) {
  // Python helper that writes a one-byte placeholder into Results for each named output.
  const std::string writer = R"(
import os
def _write(root, names):
    for n in names:
        with open(os.path.join(root, "Results", n), "wb") as f:
            f.write(b"x")
)";
  struct Case {
    const char* label;
    std::string engine;
    RunStatus status;
    const char* error_type;
    const char* error_message;
    // Lines are expected in trimmed form. An empty print adds no expected line.
    std::vector<std::string> info_logs;  // engine lines expected among the info logs
    std::vector<std::string> warnings;
  } cases[] = {
      {"writes only two workbooks",
       writer + "def run_stage1(root, year, k_total, alpha, swap_max_passes):\n"
                "    _write(root, ['selected_depots_2026.xlsx', 'kpi_stage1_2026.xlsx'])\n"
                "    return {'objective': 1.0, 'store_assignment_df': []}\n",
       RunStatus::failed, "Stage1Error", "Stage 1 beklenen çıktıları üretmedi: ['store_assignment_2026.xlsx']", {}, {}},
      {"raises",
       "def run_stage1(**kw):\n    print('görülmez')\n    raise RuntimeError('motor hatası')\n",
       RunStatus::failed, "RuntimeError", "motor hatası", {}, {}},
      {"no entry point", "def other():\n    pass\n", RunStatus::failed, "Stage1Error",
       "Eski Stage 1 betiğinde run_stage1 fonksiyonu bulunamadı.", {}, {}},
      {"prints lines",
       writer + "import sys\ndef run_stage1(root, year, k_total, alpha, swap_max_passes):\n"
                "    print('  birinci  ')\n    print('')\n    print('ikinci')\n    print('dikkat', file=sys.stderr)\n"
                "    _write(root, ['selected_depots_2026.xlsx', 'store_assignment_2026.xlsx', "
                "'kpi_stage1_2026.xlsx'])\n"
                "    return {'objective': 3.5, 'store_assignment_df': [1, 2, 3]}\n",
       RunStatus::succeeded, nullptr, nullptr, {"birinci", "ikinci"}, {"dikkat"}},
  };
  // Each case gets a fresh fixture, so no output of an earlier case can satisfy a later one.
  for (const auto& c : cases) {
    Stage1Fixture f({}, c.engine);
    RunPublic run = f.run();
    EXPECT_EQ(run.status, c.status) << c.label << (run.error ? ": " + run.error->message : "");
    if (c.error_type) {
      ASSERT_TRUE(run.error) << c.label;
      EXPECT_EQ(run.error->type, c.error_type) << c.label;
      EXPECT_EQ(run.error->message, c.error_message) << c.label;
      auto info = log_messages(run, "info");
      // Output printed before the engine raises must not appear among the info logs.
      EXPECT_EQ(std::find(info.begin(), info.end(), "görülmez"), info.end()) << c.label;
    }
    auto info = log_messages(run, "info");
    for (const auto& line : c.info_logs)
      EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << c.label << ": " << line;
    auto warnings = log_messages(run, "warning");
    for (const auto& line : c.warnings)
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), line), warnings.end()) << c.label << ": " << line;
    if (c.status == RunStatus::succeeded) {
      // The store count of 3 matches the length of the returned store_assignment_df, and the
      // objective comes from the returned dict.
      EXPECT_EQ(run.result->metrics["store_count"], 3) << c.label;
      EXPECT_EQ(run.result->metrics["objective"], 3.5) << c.label;
    }
  }
}

TEST(Stage1Adapter, MissingInputsFailBeforeTheEngine) {
  LegacyProject project;
  // The engine raises if it is reached, so each expected message proves the input check ran first.
  Stage1Fixture f(project, "def run_stage1(**kw):\n    raise RuntimeError('should not run')\n");
  fs::remove(f.settings.data_dir() / "store_store_km_2026.npy");
  RunPublic run = f.run();
  ASSERT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.error->message, "Girdi dosyası bulunamadı: store_store_km_2026.npy");
  fs::remove(f.settings.project_root / "fixed_depots.txt");
  // A copy of a CSV file stands in for the missing matrix, so the existence check passes and the
  // next check, for fixed_depots.txt, is reached.
  fs::copy_file(f.settings.data_dir() / "store_list_2026.csv", f.settings.data_dir() / "store_store_km_2026.npy");
  RunPublic second = f.run();
  EXPECT_EQ(second.error->message, "fixed_depots.txt bulunamadı.");
}

TEST(Stage1Adapter, MissingScriptMessage) {
  Stage1Fixture f({}, "");
  fs::remove(f.settings.legacy_src_dir() / "stage1_depot_selection.py");
  RunPublic run = f.run();
  ASSERT_EQ(run.status, RunStatus::failed);
  // The message must start with this prefix.
  EXPECT_EQ(run.error->message.rfind("Stage 1 betiği bulunamadı: ", 0), 0u);
  // No absolute path of the machine in a run's error.
  EXPECT_EQ(run.error->message.find(f.dir.path().string()), std::string::npos) << run.error->message;
}

}  // namespace
}  // namespace velotrasan

namespace velotrasan {
namespace {

// The adapter called directly, with scripted callbacks.
struct DirectRun {
  TempDir dir;
  Settings settings;
  fs::path run_dir;
  std::vector<std::pair<std::string, std::string>> logs;
  // Counts every cancel query, across all runs of this object.
  int cancel_queries = 0;
  int cancel_from = 1 << 30;  // the query number from which a cancel is reported

  DirectRun() {
    settings.project_root = dir / "project";
    settings.runtime_root = dir / "runtime";
    LegacyProject{}.write(settings);
    std::ofstream(settings.legacy_src_dir() / "stage1_depot_selection.py")
        << "def run_stage1(**kw):\n    raise RuntimeError('engine reached')\n";
    // The run folder name is 32 'b' characters, and the folder exists before the adapter runs.
    run_dir = settings.runs_dir() / std::string(32, 'b');
    fs::create_directories(run_dir);
  }
  RunCallbacks callbacks() {
    RunCallbacks c;
    c.progress = [](int, const std::string&, const std::string&) {};
    c.log = [this](const std::string& level, const std::string& message) { logs.emplace_back(level, message); };
    // The first query is number 1. With cancel_from = 2 the first query passes and the second
    // reports a cancel.
    c.cancel_requested = [this] { return ++cancel_queries >= cancel_from; };
    return c;
  }
  std::string failure(LegacyStage1Adapter& adapter) {
    try {
      adapter.run_stage1(ScenarioRequest::from_json({{"year", 2026}}), run_dir, callbacks());
      return "no error";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST(Stage1Adapter, CancelPointsBeforeStartAndAfterInputs) {
  {
    DirectRun r;
    // A cancel on the very first query stops the run before any workspace folder is created.
    r.cancel_from = 1;
    LegacyStage1Adapter adapter(r.settings);
    EXPECT_EQ(r.failure(adapter), "Çalışma başlamadan iptal edildi.");
    EXPECT_FALSE(fs::exists(r.run_dir / "workspace"));
  }
  {
    DirectRun r;
    // The second query comes after the inputs are copied, so the copied pallet workbook stays in
    // the workspace.
    r.cancel_from = 2;
    LegacyStage1Adapter adapter(r.settings);
    EXPECT_EQ(r.failure(adapter), "Girdiler hazırlandıktan sonra çalışma iptal edildi.");
    EXPECT_TRUE(fs::is_regular_file(r.run_dir / "workspace/Data/faz4_palet_2026.xlsx"));
  }
}

TEST(Stage1Adapter, ManagedInputsRules) {
  DirectRun r;
  // Managed sources: the older files stand in for the thirteen revision files.
  auto managed = [&](bool with_fixed, bool complete) {
    // The provider takes the year and returns 13 files pointing to an existing CSV, along with a
    // district master whose D1 IsFixed value depends on with_fixed.
    return [&r, with_fixed, complete](int) -> std::optional<ManagedStage1Inputs> {
      ManagedStage1Inputs in;
      fs::path master = r.dir / "district_master.csv";
      std::ofstream(master) << "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\n"
                            << "D1,Ankara,Çankaya,39.9,32.8,1," << (with_fixed ? "1" : "0") << "\nD2,Ankara,Keçiören,40,32.9,1,0\n";
      for (int i = 0; i < 13; ++i)
        in.files.emplace_back("Data/input_" + std::to_string(i) + ".bin",
                              complete || i < 12 ? r.settings.data_dir() / "store_list_2026.csv" : fs::path());
      in.district_master = master;
      return in;
    };
  };
  {
    LegacyStage1Adapter adapter(r.settings, managed(true, false));
    EXPECT_EQ(r.failure(adapter), "Etkin matris revizyonunda yön/süre dosyası eksik.");
    // The incomplete revision is rejected before any file is copied into the workspace.
    EXPECT_FALSE(fs::exists(r.run_dir / "workspace/Data/input_0.bin"));  // nothing copied
  }
  {
    DirectRun fresh;
    // Every file is present but no district is fixed, so the run fails on the missing fixed
    // centre.
    LegacyStage1Adapter adapter(fresh.settings, [&](int y) { return managed(false, true)(y); });
    EXPECT_EQ(fresh.failure(adapter), "Etkin ağ ana verisinde sabit aktarma merkezi bulunamadı.");
  }
}

}  // namespace
}  // namespace velotrasan
