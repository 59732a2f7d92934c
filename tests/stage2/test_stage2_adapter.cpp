/*
 * Exercises the Stage 2 adapter in two ways: through the run registry, and by calling it directly
 * on a hand-made run folder. It checks a summary run's single CSV artifact, its metrics and its
 * workspace, the order of the summary rows, the four cancellation checkpoints, the run-folder
 * checks, and route modes that fail without their engine script. AdapterTest reuses Stage2Test,
 * which supplies source_run, registry, adapter, run_dir and wait, so each test first creates a
 * Stage 1 source run and then runs a Stage 2 scenario against it. InputsTest instead moves a
 * fixture's Data and Results folders into a workspace as Data and Stage1 and calls
 * load_stage2_inputs directly to check each contract message.
 */
#include <gtest/gtest.h>

#include "app/stage2/stage2_adapter.h"
#include "app/stage2/stage2_source.h"
#include "tests/support/stage2_fixtures.h"

namespace velotrasan {
namespace {

using stage2_fixtures::read_text;
using stage2_fixtures::SourceShape;
using stage2_fixtures::Stage2Test;

using AdapterTest = Stage2Test;

// Callbacks that record progress and answer the cancel query true from its
// `cancel_at`-th call on (0: never).
struct Recorder {
  // One-based index of the cancel query that first answers true; any value of 0 or below disables
  // cancellation.
  int cancel_at = 0;
  // Counts cancel queries only while cancel_at is positive, because the short-circuit in the
  // lambda skips the increment otherwise.
  int cancel_calls = 0;
  std::vector<int> percents;
  std::vector<std::string> logs;
  // The lambdas capture this, so the Recorder must outlive every run that uses these callbacks;
  // they are given in the order progress, log, cancel.
  RunCallbacks callbacks() {
    return RunCallbacks{
        [this](int percent, const std::string&, const std::string&) { percents.push_back(percent); },
        [this](const std::string&, const std::string& message) { logs.push_back(message); },
        [this] { return cancel_at > 0 && ++cancel_calls >= cancel_at; }};
  }
};

TEST_F(AdapterTest, SummaryRunThroughTheRegistry) {
  // Centre 100: stores (40, 2) and (5, 4) → 7 visits, bounds 3 and 4.
  // Centre 20: store (20, 1) → 2 visits; store 4 has no pallets.
  RunPublic source = source_run();
  // Submitting through the registry means status, progress and artifact records are read from the
  // registry's stored run rather than from the adapter's return value.
  RunPublic run = wait(registry->submit(stage2_scenario(source.id)).id);
  // On failure the streamed run error message explains why, instead of only the status mismatch.
  ASSERT_EQ(run.status, RunStatus::succeeded) << (run.error ? run.error->message : "");
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.result->artifacts.size(), 1u);
  const RunArtifact& a = run.result->artifacts[0];
  EXPECT_EQ(a.id(), "stage2-vehicle-summary");
  EXPECT_EQ(a.kind(), RunArtifactKind::stage2_vehicle_summary);
  // The file name carries the scenario year and the selected month.
  EXPECT_EQ(a.name(), "stage2_vehicle_summary_2026_2026-03.csv");
  EXPECT_EQ(a.media_type(), "text/csv; charset=utf-8");
  // The artifact id is resolved back to its file on disk, so the CSV content is read from where
  // the registry says it lives.
  auto [artifact, path] = registry->resolve_artifact(run.id, "stage2-vehicle-summary");
  // Centre 100 totals 40+5=45 pallets and 3+4=7 visits, with a capacity bound of 3 and a largest
  // single-store visit count of 4, so its bound is the larger, 4; the TOPLAM row sums every column
  // except MaxVisitsSameStore, which is the maximum: 45+20=65, 7+2=9, 3+2=5, 4+2=6.
  EXPECT_EQ(read_text(path),
            "\xEF\xBB\xBF"
            "Year,Month,DepotID,Ilce,StoreCount,TotalPallet,TotalVisits,MaxVisitsSameStore,TrucksByCapacity,"
            "RequiredVehicles_LB\n"
            "2026,2026-03,100,İlçe 100,2,45,7,4,3,4\n"
            "2026,2026-03,20,İlçe 20,1,20,2,2,2,2\n"
            "2026,2026-03,TOPLAM,,3,65,9,4,5,6\n");
  // The metrics repeat the TOPLAM row; a summary run produces no routes, so route_count is 0.
  const Json& m = run.result->metrics;
  EXPECT_EQ(m["month"], "2026-03");
  EXPECT_EQ(m["source_run_id"], source.id);
  EXPECT_EQ(m["mode"], "all_depots_summary");
  EXPECT_EQ(m["depot_count"], 2);
  EXPECT_EQ(m["solved_depot_count"], 2);
  EXPECT_EQ(m["total_visits"], 9);
  EXPECT_EQ(m["required_vehicles_lower_bound"], 6);
  EXPECT_EQ(m["route_count"], 0);
  // The adapter's own progress callbacks end at 98 in the next test, so 100 here is the registry's
  // completed state.
  EXPECT_EQ(run.progress.percent, 100);

  // The workspace holds the verified copies and exactly the one output.
  const fs::path ws = run_dir(run.id) / "workspace";
  // The inputs are copied into the run's own workspace, with the Stage 1 assignment placed under
  // Stage1 rather than Results.
  EXPECT_TRUE(fs::is_regular_file(ws / "Data" / "faz4_palet_2026.xlsx"));
  EXPECT_TRUE(fs::is_regular_file(ws / "Stage1" / "store_assignment_2026.xlsx"));
  EXPECT_TRUE(fs::is_regular_file(ws / "Data" / "store-store.xlsm"));
  std::vector<std::string> results;
  // Directory order is unspecified, but exactly one entry is expected here, so no sort is needed.
  for (const auto& e : fs::directory_iterator(ws / "Results")) results.push_back(e.path().filename().string());
  EXPECT_EQ(results, std::vector<std::string>{"stage2_vehicle_summary_2026_2026-03.csv"});
}

TEST_F(AdapterTest, SummaryRowsTieBreakOnTheCentreIdentifierAsText) {
  // Equal bounds and pallets: "100" sorts before "20".
  SourceShape shape;
  // The only stocked stores are 1 and 3, with 10 pallets and frequency 1 each. The expected row
  // for centre 20 shows one store, 10 pallets, one visit and bounds of 1, and centre 100 ties with
  // it on every figure.
  shape.march = {{"1", {10, 1}}, {"2", {0, 0}}, {"3", {10, 1}}, {"4", {0, 0}}};
  RunPublic source = source_run(shape);
  Recorder r;
  // Calling the adapter directly bypasses the registry, so the run folder with a 32-character id
  // must be created by hand.
  fs::path dir = run_dir("0123456789abcdef0123456789abcdef");
  fs::create_directories(dir);
  RunResult result = adapter->run_stage2(stage2_scenario(source.id), dir, run_dir(source.id), r.callbacks());
  std::string csv = read_text(dir / "workspace" / "Results" / "stage2_vehicle_summary_2026_2026-03.csv");
  // With bounds and pallets equal, order falls to the identifier compared as text, where "1"
  // precedes "2" even though 100 > 20 numerically.
  EXPECT_LT(csv.find("2026-03,100,"), csv.find("2026-03,20,"));
  // Stores without pallets are not counted.
  EXPECT_NE(csv.find("2026-03,20,İlçe 20,1,10,1,1,1,1\n"), std::string::npos);
  // Progress never goes down and stays below 100.
  EXPECT_TRUE(std::is_sorted(r.percents.begin(), r.percents.end()));
  // The adapter leaves the final step to 100 to its caller, so its last reported value is 98.
  EXPECT_EQ(r.percents.back(), 98);
}

TEST_F(AdapterTest, CancelAtEveryCheckpoint) {
  RunPublic source = source_run();
  const std::string messages[] = {"Stage 2 hazırlık öncesinde iptal edildi.",
                                  "Stage 2 snapshot hazırlığından sonra iptal edildi.",
                                  "Stage 2 veri doğrulamasından sonra iptal edildi.",
                                  "Stage 2 özet çıktısından önce iptal edildi."};
  // Each value of at makes the at-th cancel query answer true, and the queries come in checkpoint
  // order, so messages[at - 1] is the message of that checkpoint.
  for (int at = 1; at <= 4; ++at) {
    SCOPED_TRACE(at);
    Recorder r;
    r.cancel_at = at;
    // Each iteration uses its own 32-character run folder: 31 'c' characters followed by the digit
    // of the checkpoint.
    fs::path dir = run_dir(std::string(31, 'c') + std::to_string(at));
    fs::create_directories(dir);
    try {
      adapter->run_stage2(stage2_scenario(source.id), dir, run_dir(source.id), r.callbacks());
      // Reached only if run_stage2 returned normally, which means the cancel request was ignored.
      ADD_FAILURE() << "not cancelled";
    } catch (const RunCancelled& e) {
      EXPECT_EQ(e.what(), messages[at - 1]);
    }
    // Nothing is ever written to Results before the writing step.
    std::error_code ec;
    // At the earliest checkpoints the Results folder may not exist yet, so both a missing and an
    // empty folder count as nothing written.
    EXPECT_TRUE(!fs::exists(dir / "workspace" / "Results") || fs::is_empty(dir / "workspace" / "Results"));
  }
}

TEST_F(AdapterTest, RunFolderChecksComeBeforeAnyCopy) {
  RunPublic source = source_run();
  RunPublic other = source_run();
  Recorder r;
  fs::path dir = run_dir(std::string(32, 'd'));
  fs::create_directories(dir);
  // Every call uses the scenario of source.id and varies only the Stage 2 run folder and the Stage
  // 1 folder; the result is the exception message, or "" when nothing was thrown.
  auto message_of = [&](const fs::path& run, const fs::path& src) -> std::string {
    try {
      adapter->run_stage2(stage2_scenario(source.id), run, src, r.callbacks());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // The Stage 1 folder belongs to a different run than the scenario's source_run_id.
  EXPECT_EQ(message_of(dir, run_dir(other.id)), "Seçilen source_run_id ile Stage 1 koşu klasörü uyuşmuyor.");
  // Using the source run's own folder as the Stage 2 folder is refused.
  EXPECT_EQ(message_of(run_dir(source.id), run_dir(source.id)), "Stage 1 ve Stage 2 koşu klasörleri aynı olamaz.");
  fs::create_directories(dir / "x");
  // The path climbs out of the run folder, out of the runs root and one level further. x is
  // created so that every component of the path exists.
  EXPECT_EQ(message_of(dir / "x" / ".." / ".." / "..", run_dir(source.id)), "Stage 2 koşu klasörü runtime/runs dışında.");
  // None of the three refusals created a workspace, so the folder checks run before anything is
  // copied.
  EXPECT_FALSE(fs::exists(dir / "workspace"));

  // An existing workspace is never reused.
  fs::create_directories(dir / "workspace");
  // A workspace folder already present in the run folder is refused with a validation error
  // instead of being written into.
  EXPECT_THROW(adapter->run_stage2(stage2_scenario(source.id), dir, run_dir(source.id), r.callbacks()),
               Stage2ValidationError);
}

TEST_F(AdapterTest, RouteModeWithoutEngineScriptFailsWithoutOutputs) {
  RunPublic source = source_run();
  // The route modes are tried in turn, each with its extra parameters; single_depot also names the
  // centre in depot_id.
  for (const auto& [mode, extra] : {std::pair<std::string, Json>{"all_depots_actual", Json::object()},
                                    std::pair<std::string, Json>{"single_depot", Json{{"depot_id", "20"}}}}) {
    SCOPED_TRACE(mode);
    RunPublic run = wait(registry->submit(stage2_scenario(source.id, mode, 3, extra)).id);
    EXPECT_EQ(run.status, RunStatus::failed);
    ASSERT_TRUE(run.error);
    // Both modes report the missing all_depots_actual script, with the project root shown as
    // [proje] rather than as an absolute path.
    EXPECT_EQ(run.error->message, "Stage 2 gerçek rota motoru bulunamadı: [proje]/src/stage2_all_depots_actual.py");
    EXPECT_FALSE(run.result);
    // Results exists but is empty: the workspace was prepared before the missing engine was
    // detected, and the failure left no output behind.
    EXPECT_TRUE(fs::is_empty(run_dir(run.id) / "workspace" / "Results"));
  }
}

TEST_F(AdapterTest, RouteFileSuffix) {
  // In all_depots_actual mode the centre id is ignored.
  EXPECT_EQ(route_file_suffix(ScenarioMode::all_depots_actual, "20"), "all_depots");
  // Runs of characters other than letters, digits, '-' and '_' become one '_': the '/' gives one,
  // and the two spaces together give one more.
  EXPECT_EQ(route_file_suffix(ScenarioMode::single_depot, "A/B  c-1_x"), "depot_A_B_c-1_x");
  // The two-byte UTF-8 "İ" collapses to a single '_', so only the ASCII letter z survives after
  // the "depot_" prefix.
  EXPECT_EQ(route_file_suffix(ScenarioMode::single_depot, "İz"), "depot__z");
}

// ---- input loading on a hand-made workspace -------------------------------------

class InputsTest : public ::testing::Test {
protected:
  // The source workspace layout, rearranged as a Stage 2 workspace.
  void write(const SourceShape& shape = {}) {
    // The fixture writes a Stage 1 style workspace under dir/source, and its folders are then
    // moved into the Stage 2 layout.
    fs::path source = dir / "source";
    stage2_fixtures::write_workspace(source, shape);
    fs::create_directories(ws);
    // Renaming moves the folders, so dir/source keeps neither Data nor Results afterwards.
    fs::rename(source / "Data", ws / "Data");
    fs::rename(source / "Results", ws / "Stage1");
  }
  // Returns the loader's exception message for the given month, or "" when the inputs load.
  std::string load_error(int month = 3) {
    try {
      // The source_run_id in the request and the third argument are both "x", so any failure comes
      // from the files rather than from a mismatched id.
      load_stage2_inputs(ws, ScenarioRequest::from_json({{"year", 2026},
                                                         {"stage", "stage2"},
                                                         {"mode", "all_depots_summary"},
                                                         {"source_run_id", "x"},
                                                         {"parameters", {{"month", month}}}}),
                         "x");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  testing::TempDir dir;
  fs::path ws = dir / "workspace";
};

TEST_F(InputsTest, ContractViolations) {
  struct Case {
    const char* name;
    std::function<void(SourceShape&)> change;
    std::function<void(const fs::path&)> after;
    std::string message;
  };
  // The unchanged shape must load without error, so every other case differs from it only by its
  // change or after step.
  const Case cases[] = {
      {"fine", [](SourceShape&) {}, {}, ""},
      {"centre not in the district list", [](SourceShape& s) { s.selected = {"100", "999"}; }, {},
       "Seçilen merkezler ilçe listesinde yok: ['999']"},
      {"month missing", [](SourceShape& s) { s.months = 2; }, {}, "Seçilen ay talep dosyalarında yok: 2026-03"},
      {"demand of another year", [](SourceShape& s) { s.demand_year = 2025; }, {},
       "Palet talebi geçersiz ay sütunu içeriyor: 2025-01"},
      {"negative distance", [](SourceShape& s) { s.ds_value = -1; }, {},
       "İlçe-mağaza matrisi negatif, NaN veya sonsuz mesafe içeriyor."},
      {"assignment not one-to-one", [](SourceShape& s) { s.assignment.erase("4"); }, {},
       "Stage 1 atamasında boş merkez kimliği var."},
      {"partial managed set", [](SourceShape&) {},
       [](const fs::path& ws) { io::write_npy(ws / "Data" / "store_district_km_2026.npy", std::vector<double>(12, 1.0), {4, 3}); },
       "Yönetilen snapshot yön/süre matrislerinin bir bölümü eksik."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are removed first so that each case starts on empty paths rather than on the
    // previous case's files.
    remove_tree_quietly(dir / "source");
    remove_tree_quietly(ws);
    SourceShape shape;
    c.change(shape);
    write(shape);
    // A case's after step edits the finished workspace, for changes that the fixture shape cannot
    // express.
    if (c.after) c.after(ws);
    EXPECT_EQ(load_error(), c.message);
  }
}

TEST_F(InputsTest, DateHeadersAndTheMonthlyTable) {
  SourceShape shape;
  shape.date_headers = true;
  write(shape);
  Stage2Inputs in = load_stage2_inputs(ws, ScenarioRequest::from_json({{"year", 2026},
                                                                       {"stage", "stage2"},
                                                                       {"mode", "all_depots_summary"},
                                                                       {"source_run_id", "x"},
                                                                       {"parameters", {{"month", 3}}}}),
                                       "x");
  EXPECT_EQ(in.month, "2026-03");
  ASSERT_EQ(in.monthly.size(), 4u);
  // Index 0 is the store with 40 pallets and frequency 2, read here from date-typed headers.
  EXPECT_EQ(in.monthly[0].pallet, 40);
  EXPECT_EQ(in.monthly[0].frequency, 2);
  EXPECT_EQ(in.monthly[3].assigned_district_id, "20");
  EXPECT_EQ(in.district_names.at("300"), "İlçe 300");
  // No managed snapshot matrices were written, so the inputs are not in managed mode.
  EXPECT_FALSE(in.managed());
  // Both stores assigned to centre 100 are in its scope.
  EXPECT_EQ(in.scope("100").size(), 2u);
}

}  // namespace
}  // namespace velotrasan
