// A generated year driven through the HTTP API: Stage 1 with the shipped
// selection engine, then the Stage 2 route modes with the shipped route
// engine. Skipped while the route engine (script and module) is not there.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/core/files.h"
#include "tests/support/live_app.h"
#include "tests/support/sample_project.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using nlohmann::json;

// Fixture: each test gets a fresh temporary project holding the sample data, a runtime folder
// under it, and a LiveApp serving that project over HTTP.
class SampleYearRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp returns before the project is written, and the test body is then not
    // run.
    if (!testing::route_engine_built()) GTEST_SKIP() << "the route engine is not built";
    ASSERT_TRUE(testing::write_sample_project(project.path()));
    settings.project_root = project.path();
    settings.runtime_root = project / "runtime";
    live = std::make_unique<testing::LiveApp>(settings);
  }

  // Hands the scenario to testing::run_to_end and returns the JSON it yields; the test reads
  // "status", "id" and "result" from that.
  json submit(const json& scenario) { return testing::run_to_end(*live, scenario); }

  // Downloads an artifact of a run and checks it against the run record.
  std::string download(const json& run, const std::string& artifact_id) {
    // Looks the id up in the run's artifact list and downloads only a listed artifact. The hash
    // check ties the served bytes to the sha256 the run recorded. With no match, the test is
    // marked failed but keeps going with an empty string, so the content checks that follow fail
    // too instead of crashing.
    for (const auto& a : run["result"]["artifacts"])
      if (a["id"] == artifact_id) {
        auto file = live->client().Get("/api/runs/" + run["id"].get<std::string>() + "/artifacts/" + artifact_id);
        EXPECT_EQ(file->status, 200);
        EXPECT_EQ(sha256_bytes(file->body), a["sha256"]);
        return file->body;
      }
    ADD_FAILURE() << "no artifact " << artifact_id;
    return "";
  }

  testing::TempDir project;
  Settings settings;
  std::unique_ptr<testing::LiveApp> live;
};

TEST_F(SampleYearRoutes, Stage1ThenBothRouteModes) {
  // Stage 1 with 8 depots. Its run id becomes the source of both Stage 2 runs, so the ASSERT stops
  // the test when Stage 1 does not succeed.
  json stage1 = submit({{"year", 2026}, {"parameters", {{"depot_count", 8}}}});
  ASSERT_EQ(stage1["status"], "succeeded") << stage1.dump();
  const std::string source = stage1["id"];

  for (const auto& [mode, extra] : {std::pair<std::string, json>{"all_depots_actual", json::object()},
                                    std::pair<std::string, json>{"single_depot", json::object()}}) {
    // Each mode is a separate Stage 2 run from the same source; the trace labels any failure with
    // its mode.
    SCOPED_TRACE(mode);
    json parameters = {{"month", 3}, {"time_limit_seconds", 5}};
    if (mode == "single_depot") {
      // single_depot needs a depot id, taken as the first depot in the source run's
      // stage2-context.
      auto context = json::parse(live->client().Get("/api/runs/" + source + "/stage2-context")->body);
      parameters["depot_id"] = context["depots"][0]["id"];
    }
    json run = submit({{"year", 2026},
                       {"stage", "stage2"},
                       {"mode", mode},
                       {"source_run_id", source},
                       {"parameters", parameters}});
    ASSERT_EQ(run["status"], "succeeded") << run.dump();
    std::string routes = download(run, "stage2-routes");
    std::string summary = download(run, "stage2-route-summary");
    // rfind(..., 0) == 0 is a prefix test: the routes CSV must start with the UTF-8 byte order
    // mark followed by these header columns.
    EXPECT_EQ(routes.rfind("\xEF\xBB\xBFYear,Month,Depot,DepotName,Batch,VehicleID,", 0), 0u);
    EXPECT_NE(summary.find("TOPLAM"), std::string::npos);
    const json& m = run["result"]["metrics"];
    EXPECT_GT(m["route_count"].get<int>(), 0);
    // The route count may not fall below the reported lower bound on vehicles. all_depots_actual
    // must cover all 8 Stage 1 depots, and single_depot exactly 1.
    EXPECT_GE(m["route_count"].get<int>(), m["required_vehicles_lower_bound"].get<int>());
    EXPECT_EQ(m["depot_count"], mode == "single_depot" ? 1 : 8);
  }
}

}  // namespace
}  // namespace velotrasan
