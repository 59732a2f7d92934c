// The route modes with scripted route engines: the engine contract as the
// host process sees it, and whole runs through the registry.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "app/stage2/stage2_engine.h"
#include "app/stage2/stage2_report.h"
#include "tests/support/stage2_engines.h"
#include "tests/support/stage2_fixtures.h"

namespace velotrasan {
namespace {

using nlohmann::json;
using stage2_fixtures::read_text;
using stage2_fixtures::SourceShape;
using stage2_fixtures::Stage2Test;

using testing::NAIVE_ENGINE;
using testing::NAIVE_SOLVE;

// Counts a process as gone only when signal 0 fails with ESRCH, meaning no such process exists. A
// failure for any other reason, such as EPERM, counts as still present, so the check never passes
// for a process that merely cannot be signalled.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Fixture over Stage2Test that installs a scripted route engine and reads back what each run left
// in its workspace.
class RouteRunTest : public Stage2Test {
protected:
  // Overwrites the engine script under the legacy source directory, so every run submitted
  // afterwards uses this code. Calling it again inside a loop swaps the engine between cases while
  // keeping one source run.
  void engine(const std::string& code) {
    fs::create_directories(settings.legacy_src_dir());
    std::ofstream(settings.legacy_src_dir() / STAGE2_ENGINE_SCRIPT) << code;
  }
  // Parses workspace/engine_calls.jsonl as one JSON object per line. A missing file opens as a
  // failed stream and yields an empty vector, which the cancel test relies on while it polls for
  // the engine to start. A malformed line throws from json::parse.
  std::vector<json> engine_calls(const std::string& run_id) {
    std::vector<json> calls;
    std::ifstream in(run_dir(run_id) / "workspace" / "engine_calls.jsonl");
    for (std::string line; std::getline(in, line);)
      calls.push_back(json::parse(line));
    return calls;
  }
  std::string results_of(const std::string& run_id, const std::string& name) {
    return read_text(run_dir(run_id) / "workspace" / "Results" / name);
  }
  // fs::is_empty throws when the Results folder does not exist, so this fails loudly rather than
  // passing for a run that never created it.
  bool results_empty(const std::string& run_id) { return fs::is_empty(run_dir(run_id) / "workspace" / "Results"); }
};

TEST_F(RouteRunTest, AllDepotsRunWritesVerifiedRoutesAndSummary) {
  // Centre 100: store 1 (40 pallets, frequency 2 → 14, 13, 13) and store 2
  // (5 pallets, frequency 4 → 2, 1, 1, 1); centre 20: store 3 (20 → 10, 10).
  engine(NAIVE_ENGINE + NAIVE_SOLVE);
  RunPublic source = source_run();
  // wait blocks until the submitted run has ended and returns its final public state.
  RunPublic run = wait(registry->submit(stage2_scenario(source.id, "all_depots_actual")).id);
  // The error message is streamed so that an unexpected failure shows why.
  ASSERT_EQ(run.status, RunStatus::succeeded) << (run.error ? run.error->message : "");
  // Order matters: routes come first and the route summary second.
  ASSERT_EQ(run.result->artifacts.size(), 2u);
  const RunArtifact& routes = run.result->artifacts[0];
  const RunArtifact& summary = run.result->artifacts[1];
  EXPECT_EQ(routes.id(), "stage2-routes");
  EXPECT_EQ(routes.kind(), RunArtifactKind::stage2_routes);
  EXPECT_EQ(routes.name(), "stage2_routes_2026_2026-03_all_depots.csv");
  EXPECT_EQ(routes.relative_path(), "workspace/Results/stage2_routes_2026_2026-03_all_depots.csv");
  EXPECT_EQ(summary.id(), "stage2-route-summary");
  EXPECT_EQ(summary.name(), "stage2_route_summary_2026_2026-03_all_depots.csv");
  EXPECT_EQ(summary.media_type(), "text/csv; charset=utf-8");
  // The return value is discarded; the line passes as long as the call does not throw.
  registry->resolve_artifact(run.id, "stage2-routes");  // size and SHA-256 hold

  // rfind(prefix, 0) == 0 is a starts-with test: the search may begin only at position 0, so only
  // the BOM, the header and the first two rows are pinned. Store 1 gets 14 pallets on vehicle
  // 100-V1, then a return row with empty StoreID and VisitNo and 0 pallets, and CumulativeKm
  // reaches 5.0 + 5.0 = 10.0.
  std::string csv = results_of(run.id, routes.name());
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBFYear,Month,Depot,DepotName,Batch,VehicleID,Sequence,StoreID,VisitNo,DeliveredPallet,"
                      "SegmentKm,CumulativeKm\n"
                      "2026,2026-03,100,İlçe 100,1,100-V1,1,1,1,14,5.0,5.0\n"
                      "2026,2026-03,100,İlçe 100,1,100-V1,2,,,0,5.0,10.0\n",
                      0),
            0u)
      << csv;
  // Centre 100: 40 + 5 = 45 pallets and 3 + 4 = 7 visits, each on its own 10 km route, giving 70.0
  // km. The TOPLAM row sums both centres: 3 stores, 65 pallets, 9 visits, 90.0 km and a lower
  // bound of 4 + 2 = 6. It leaves UsedBatchSize empty and reports SOLVED_DEPOTS=2/2.
  EXPECT_EQ(results_of(run.id, summary.name()),
            "\xEF\xBB\xBFYear,Month,DepotID,DepotName,StoreCount,TotalPallet,TotalVisits,RouteCount,TotalDistanceKm,"
            "RequiredVehicles_LB,Status,SolvedBatches,TotalBatches,UsedBatchSize\n"
            "2026,2026-03,100,İlçe 100,2,45,7,7,70.0,4,SOLVED,1,1,250\n"
            "2026,2026-03,20,İlçe 20,1,20,2,2,20.0,2,SOLVED,1,1,250\n"
            "2026,2026-03,TOPLAM,,3,65,9,9,90.0,6,SOLVED_DEPOTS=2/2,2,2,\n");
  // The metrics mirror the TOPLAM row, and batch_count 2 is one solved batch per centre.
  const Json& m = run.result->metrics;
  EXPECT_EQ(m["mode"], "all_depots_actual");
  EXPECT_EQ(m["depot_count"], 2);
  EXPECT_EQ(m["solved_depot_count"], 2);
  EXPECT_EQ(m["failed_depot_count"], 0);
  EXPECT_EQ(m["store_count"], 3);
  EXPECT_EQ(m["total_visits"], 9);
  EXPECT_EQ(m["route_count"], 9);
  EXPECT_EQ(m["total_distance_km"], 90.0);
  EXPECT_EQ(m["required_vehicles_lower_bound"], 6);
  EXPECT_EQ(m["batch_count"], 2);

  // One host for the run: both centres in processing order, in one process,
  // under a module named after the run, with the time limit capped at 30 s.
  std::vector<json> calls = engine_calls(run.id);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["depot_id"], "100");
  EXPECT_EQ(calls[1]["depot_id"], "20");
  // Equal pids show that a single host process served both centres.
  EXPECT_EQ(calls[0]["pid"], calls[1]["pid"]);
  EXPECT_EQ(calls[0]["module"], "velotrasan_stage2_run_" + run.id);
  // 30 is the cap applied by solver_time_limit, as the last test shows with 120 becoming 30.
  EXPECT_EQ(calls[0]["time_limit_seconds"], 30);
  EXPECT_EQ(calls[0]["batch_size"], 250);
  EXPECT_EQ(calls[0]["cancel"], false);
  // The host process has ended by the time the run reports success.
  EXPECT_TRUE(process_gone(calls[0]["pid"].get<int>()));
  // The management report reads the two files as they were written.
  GeneratedReport report =
      generate_stage2_management_report(stage2_scenario(source.id, "all_depots_actual"), run_dir(run.id), *run.result);
  EXPECT_TRUE(fs::is_regular_file(run_dir(run.id) / report.relative_path));
  std::vector<std::string> logs;
  for (const auto& entry : registry->get(run.id).logs)
    logs.push_back(entry.message);
  // A completion log line is expected for the last centre solved, carrying its status.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Stage 2 merkez çözümü tamamlandı: 20 (SOLVED)"), logs.end());
}

TEST_F(RouteRunTest, SingleDepotRunAndCentreWithoutDemand) {
  engine(NAIVE_ENGINE + NAIVE_SOLVE);
  SourceShape shape;
  // The fixture's March demand is changed so that centre 20 gets no pallets.
  shape.march["3"] = {0, 1};  // centre 20 has no pallets in March
  RunPublic source = source_run(shape);
  // The padded depot id " 20 " still selects centre 20, so the id is trimmed before lookup. The 3
  // matches the 2026-03 in the expected file names. A time limit of 10 is under the cap and
  // reaches the engine unchanged.
  RunPublic run = wait(
      registry
          ->submit(stage2_scenario(source.id, "single_depot", 3, {{"depot_id", " 20 "}, {"time_limit_seconds", 10}}))
          .id);
  ASSERT_EQ(run.status, RunStatus::succeeded) << (run.error ? run.error->message : "");
  EXPECT_EQ(run.result->artifacts[0].name(), "stage2_routes_2026_2026-03_depot_20.csv");
  // With no demand, the routes file holds only the BOM and the header.
  EXPECT_EQ(results_of(run.id, "stage2_routes_2026_2026-03_depot_20.csv"),
            "\xEF\xBB\xBFYear,Month,Depot,DepotName,Batch,VehicleID,Sequence,StoreID,VisitNo,DeliveredPallet,"
            "SegmentKm,CumulativeKm\n");
  // A NO_DEMAND centre still counts as solved in SOLVED_DEPOTS=1/1, with zero batches but the
  // batch size 250 reported.
  EXPECT_EQ(results_of(run.id, "stage2_route_summary_2026_2026-03_depot_20.csv"),
            "\xEF\xBB\xBFYear,Month,DepotID,DepotName,StoreCount,TotalPallet,TotalVisits,RouteCount,TotalDistanceKm,"
            "RequiredVehicles_LB,Status,SolvedBatches,TotalBatches,UsedBatchSize\n"
            "2026,2026-03,20,İlçe 20,0,0,0,0,0.0,0,NO_DEMAND,0,0,250\n"
            "2026,2026-03,TOPLAM,,0,0,0,0,0.0,0,SOLVED_DEPOTS=1/1,0,0,\n");
  EXPECT_EQ(run.result->metrics["depot_count"], 1);
  // Even without demand, the single centre produces one engine call.
  std::vector<json> calls = engine_calls(run.id);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["time_limit_seconds"], 10);
}

TEST_F(RouteRunTest, FailuresLeaveNoOutputs) {
  RunPublic source = source_run();
  // An empty message means only the error type is compared.
  struct Case {
    const char* name;
    std::string code;
    std::string type, message;
  };
  // The first case appends a second _vehicle definition, which replaces the earlier one in Python,
  // so both centres produce the same vehicle ids and validation rejects the run. The other cases
  // cover, in turn, an engine answering with ok false, an engine raising, a non-triple answer, a
  // missing solve_single_depot, a failed OR-Tools import and a script that does not parse.
  const Case cases[] = {
      {"vehicle names restart per centre",
       NAIVE_ENGINE + NAIVE_SOLVE + "\ndef _vehicle(depot_id, n):\n    return f'V{n}'\n", "Stage2ValidationError",
       "Aynı VehicleID birden çok merkeze bağlanmış."},
      {"engine reports failure", "def solve_single_depot(**kw):\n    return False, [], {}\n", "Error",
       "Stage 2 rota çözümü başarısız: Depot=100"},
      {"engine raises", "def solve_single_depot(**kw):\n    raise KeyError('Pallet')\n", "KeyError", "'Pallet'"},
      {"not a triple", "def solve_single_depot(**kw):\n    return None\n", "Stage2ValidationError",
       "Stage 2 çekirdeği beklenmeyen yanıt döndürdü: Depot=100"},
      {"no solve function", "def solve(**kw):\n    pass\n", "Stage2ValidationError",
       "Stage 2 motorunda solve_single_depot fonksiyonu yok."},
      {"OR-Tools missing", "from ortools.constraint_solver import pywrapcp\n", "Stage2EngineUnavailable",
       "Gerçek rota çözümü için OR-Tools kurulmalıdır."},
      {"broken script", "def solve_single_depot(:\n", "SyntaxError", ""},
  };
  // All cases reuse one source run; each case submits a fresh Stage 2 run against it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine(c.code);
    RunPublic run = wait(registry->submit(stage2_scenario(source.id, "all_depots_actual")).id);
    EXPECT_EQ(run.status, RunStatus::failed);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->type, c.type);
    if (!c.message.empty()) {
      EXPECT_EQ(run.error->message, c.message);
    }
    // This holds even when the failure is found after both centres were solved, as in the
    // vehicle-name case, so no partial file survives a failed run.
    EXPECT_TRUE(results_empty(run.id));
  }
}

// Cancelling while the engine works on the first centre: an engine that
// polls the query gives up; one that never asks, or has no cancel keyword,
// is ended with its process group. Either way the run ends cancelled and
// no engine process is left.
TEST_F(RouteRunTest, CancelWhileTheEngineWorks) {
  RunPublic source = source_run();
  // The pid line is appended through a relative path, which lands in the file engine_calls reads
  // only because the engine runs with the run's workspace as its working directory.
  const std::string started =
      "import os, time\n"
      "def _started():\n"
      "    with open('engine_calls.jsonl', 'a') as f:\n"
      "        f.write('{\"pid\": %d}\\n' % os.getpid())\n";
  // Only the first engine returns on cancel. The second takes is_cancel_requested but sleeps for
  // 600 s, and the third takes no cancel parameter and spins forever. Those two can only end by
  // having their process ended.
  const std::pair<const char*, std::string> engines[] = {
      {"polls", started + "def solve_single_depot(cancel_callback, **kw):\n"
                          "    _started()\n"
                          "    while not cancel_callback():\n"
                          "        time.sleep(0.001)\n"
                          "    raise InterruptedError('iptal')\n"},
      {"never polls", started + "def solve_single_depot(is_cancel_requested, **kw):\n"
                                "    _started()\n"
                                "    time.sleep(600)\n"},
      {"no cancel keyword", started +
                                "def solve_single_depot(depot_id, depot_name, depot_row, g, store_index, SS, DS,\n"
                                "                       capacity, time_limit_seconds, batch_size, fixed_cost):\n"
                                "    _started()\n"
                                "    while True:\n"
                                "        pass\n"},
  };
  for (const auto& [name, code] : engines) {
    SCOPED_TRACE(name);
    engine(code);
    std::string id = registry->submit(stage2_scenario(source.id, "all_depots_actual")).id;
    std::vector<json> calls;
    // Polls every 10 ms, up to 6000 times (about 60 s), so the cancel is sent only once the engine
    // is inside the first centre's solve.
    for (int i = 0; i < 6000 && calls.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      calls = engine_calls(id);
    }
    // Exactly one line shows that only the first of the two centres was started.
    ASSERT_EQ(calls.size(), 1u);
    registry->cancel(id);
    RunPublic run = wait(id);
    EXPECT_EQ(run.status, RunStatus::cancelled);
    // The progress message names centre 1 of 2, the centre that was running when the cancel
    // arrived.
    EXPECT_EQ(run.progress.message, "Stage 2 merkez 1/2 solver çalışması sırasında iptal edildi.");
    EXPECT_TRUE(process_gone(calls[0]["pid"].get<int>()));
    EXPECT_TRUE(results_empty(id));
  }
}

// ---- the engine contract, one call at a time ----------------------------------------

class RouteEngineTest : public ::testing::Test {
protected:
  // Builds an engine for a freshly written script under a fixed module name and records its cancel
  // keyword before solving centre "100". Exceptions from construction or from solve propagate to
  // the caller. The default cancel query never requests a cancel.
  std::optional<EngineCentreAnswer> call(
      const std::string& code, bool managed, const json& kwargs, std::function<bool()> cancel = [] { return false; }) {
    fs::path script = dir.write("engine.py", code);
    Stage2RouteEngine engine(stage2_engine_host_options("/usr/bin/python3", dir.path()), script, "engine_under_test",
                             managed);
    keyword = engine.cancel_keyword();
    return engine.solve(kwargs, "100", cancel);
  }
  testing::TempDir dir;
  // Holds the keyword detected for the most recent engine built by call.
  std::optional<std::string> keyword;
};

TEST_F(RouteEngineTest, CancelQueryReachesTheEngineUnderItsKeyword) {
  struct Case {
    const char* name;
    std::string code;
    std::optional<std::string> keyword;
  };
  // An explicit cancel_callback parameter is used as the keyword, **kw receives
  // is_cancel_requested, and an engine with neither gets no keyword at all.
  const Case cases[] = {
      {"cancel_callback",
       "def solve_single_depot(depot_id, cancel_callback):\n"
       "    return True, [], {'asked': cancel_callback()}\n",
       "cancel_callback"},
      {"arbitrary keywords",
       "def solve_single_depot(depot_id, **kw):\n"
       "    return True, [], {'asked': kw['is_cancel_requested'](), 'keys': sorted(kw)}\n",
       "is_cancel_requested"},
      {"neither", "def solve_single_depot(depot_id):\n    return True, [], {}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cancel already requested: an engine with a keyword is asked and
    // answers; one without any is not called with an unknown keyword.
    const bool requested = c.keyword.has_value();
    // The "neither" engine would raise a Python TypeError on any extra keyword argument, so its
    // success shows that no cancel argument was passed to it.
    auto answer = call(c.code, false, {{"depot_id", "100"}}, [requested] { return requested; });
    EXPECT_EQ(keyword, c.keyword);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    if (c.keyword) {
      // asked being true shows that the host-side query crossed into the engine and returned the
      // host's value.
      EXPECT_EQ(answer->summary["asked"], true);
    }
  }
}

TEST_F(RouteEngineTest, ManagedSnapshotNeedsAnEngineThatTakesSD) {
  const std::pair<std::string, bool> cases[] = {
      {"def solve_single_depot(depot_id, SD=None):\n    return True, [], {}\n", true},
      {"def solve_single_depot(depot_id, **kw):\n    return True, [], {}\n", true},
      {"def solve_single_depot(depot_id, DS=None):\n    return True, [], {}\n", false},
  };
  for (const auto& [code, accepted] : cases) {
    SCOPED_TRACE(code);
    // A case passes when the call returns and the case is marked accepted, or when it throws
    // Stage2ValidationError with this message and the case is not accepted. Any other exception
    // fails the test.
    try {
      call(code, true, {{"depot_id", "100"}});
      EXPECT_TRUE(accepted);
    } catch (const Stage2ValidationError& e) {
      EXPECT_FALSE(accepted);
      EXPECT_STREQ(e.what(), "Yönetilen yönlü snapshot için solver SD (mağaza→ilçe) matrisi kabul etmiyor.");
    }
  }
}

TEST(Stage2EngineRules, CancelKeywordAndSD) {
  using P = EngineParameter;
  struct Case {
    const char* name;
    EngineSignature signature;
    std::optional<std::string> keyword;
    bool sd;
  };
  // In "both declared", is_cancel_requested wins even though cancel_callback is listed first, so
  // the choice goes by name, not by order. A positional-only parameter cannot be passed by keyword
  // and is skipped. VAR_KEYWORD accepts both the cancel keyword and SD, while a signature that
  // cannot be inspected gets neither.
  const Case cases[] = {
      {"not inspectable", std::nullopt, std::nullopt, false},
      {"both declared",
       std::vector<P>{{"cancel_callback", "KEYWORD_ONLY"}, {"is_cancel_requested", "POSITIONAL_OR_KEYWORD"}},
       "is_cancel_requested", false},
      {"positional-only is skipped",
       std::vector<P>{{"is_cancel_requested", "POSITIONAL_ONLY"}, {"cancel_callback", "POSITIONAL_OR_KEYWORD"}},
       "cancel_callback", false},
      {"arbitrary keywords", std::vector<P>{{"depot_id", "POSITIONAL_OR_KEYWORD"}, {"kw", "VAR_KEYWORD"}},
       "is_cancel_requested", true},
      {"SD declared", std::vector<P>{{"SD", "KEYWORD_ONLY"}}, std::nullopt, true},
      {"SD positional-only", std::vector<P>{{"SD", "POSITIONAL_ONLY"}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(solver_cancel_keyword(c.signature), c.keyword);
    EXPECT_EQ(solver_accepts_sd(c.signature), c.sd);
  }
}

// 120 is capped to 30, values from 1 to 30 pass unchanged, and anything under 1, such as 0.5,
// throws.
TEST(Stage2EngineRules, TimeLimitIsCappedAndRefusedBelowOneSecond) {
  EXPECT_EQ(solver_time_limit(120), 30);
  EXPECT_EQ(solver_time_limit(10), 10);
  EXPECT_EQ(solver_time_limit(1), 1);
  try {
    solver_time_limit(0.5);
    // Reached only if the call above returned without throwing.
    ADD_FAILURE() << "accepted";
  } catch (const Stage2ValidationError& e) {
    EXPECT_STREQ(e.what(), "Solver süre sınırı en az 1 saniye olmalıdır.");
  }
}

}  // namespace
}  // namespace velotrasan
