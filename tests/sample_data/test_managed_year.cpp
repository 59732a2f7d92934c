// The planner's whole path on managed inputs, through the HTTP API of one
// service: a generated year, the road data prepared and the engine started
// through the scripted container tool (its engine is the routing stand-in),
// the network template uploaded and activated, the matrices computed and
// activated, then Stage 1 and a Stage 2 route run on those revisions, each
// with its management report. Skipped while the route engine is not built.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/core/files.h"
#include "app/osrm/osrm_dataset.h"
#include "tests/support/live_app.h"
#include "tests/support/sample_project.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_form.h"

#ifndef VELOTRASAN_ROUTING_STANDIN
#error "VELOTRASAN_ROUTING_STANDIN must name the routing stand-in program"
#endif

namespace velotrasan {
namespace {

using nlohmann::json;
const httplib::Headers kLocal = {{"X-Velotrasan-Client", "local-ui"}};

class ManagedYear : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testing::route_engine_built()) GTEST_SKIP() << "the route engine is not built";
    ASSERT_TRUE(testing::write_sample_project(project.path()));

    settings.project_root = project.path();
    settings.runtime_root = project / "runtime";
    settings.osrm_runtime_root = project / "osrm";
    settings.osrm_docker_cli = fs::path(VELOTRASAN_DOCKER_STANDIN);
    // The container tool's state: a reachable daemon with the pinned image
    // present; an engine container runs the routing stand-in.
    const std::string image_id = "sha256:" + std::string(64, 'b');
    const std::string digest = "ghcr.io/project-osrm/osrm-backend@sha256:" + std::string(64, 'a');
    const json image = {{"Id", image_id}, {"RepoTags", {settings.osrm_image}}, {"RepoDigests", {digest}}};
    standin_state = settings.runtime_root / "docker-config" / "standin-state.json";
    fs::create_directories(standin_state.parent_path());
    atomic_write_bytes(standin_state, json{{"daemon", "running"},
                                           {"server_version", "27.3.1"},
                                           {"registry", {{settings.osrm_image, {{"Id", image_id}, {"RepoDigests", {digest}}}}}},
                                           {"images", json::array({image})},
                                           {"containers", json::object()},
                                           {"engine_program", VELOTRASAN_ROUTING_STANDIN}}
                                          .dump(1));
    const fs::path pbf = osrm::OsrmLayout::from_settings(settings).source_pbf();
    fs::create_directories(pbf.parent_path());
    atomic_write_bytes(pbf, "road data of the test");
    live = std::make_unique<testing::LiveApp>(settings);
  }

  void TearDown() override {
    if (live) live->client().Post("/api/osrm/stop", kLocal, "", "application/json");
    live.reset();
    // An engine the container tool started ends with the test in any case.
    if (!standin_state.empty() && fs::exists(standin_state)) {
      const json state = read_json_file(standin_state);
      for (const auto& [name, container] : state["containers"].items())
        if (container.contains("_pid") && container["_pid"].is_number_integer())
          ::kill(container["_pid"].get<int>(), SIGTERM);
    }
  }

  // The body of a GET answered 200, as JSON.
  json get(const std::string& path) {
    auto answer = live->client().Get(path);
    EXPECT_TRUE(answer && answer->status == 200) << path << ": " << (answer ? answer->body : "no answer");
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  // A local POST with a JSON body; the answer's status must be `expected`.
  json post(const std::string& path, int expected, const json& body = json::object()) {
    auto answer = live->client().Post(path, kLocal, body.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == expected) << path << ": " << (answer ? answer->body : "no answer");
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  // Reads `path` until `done` holds for its answer (a deadline only so that
  // a broken step cannot hang the suite).
  json poll(const std::string& path, const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    for (;;) {
      json current = get(path);
      if (done(current) || std::chrono::steady_clock::now() > deadline) return current;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  json run(const json& scenario) { return testing::run_to_end(*live, scenario); }

  testing::TempDir project;
  Settings settings;
  fs::path standin_state;
  std::unique_ptr<testing::LiveApp> live;
};

TEST_F(ManagedYear, NetworkAndMatricesAsRevisionsThroughStage1AndStage2) {
  // Road data and the engine.
  const std::string build = post("/api/osrm/builds", 202).value("id", "");
  json built = poll("/api/osrm/builds/" + build, [](const json& b) {
    const std::string status = b.value("status", "");
    return status != "queued" && status != "running";
  });
  ASSERT_EQ(built["status"], "completed") << built.dump();
  ASSERT_EQ(post("/api/osrm/start", 200)["ready"], true);

  // The network: the year's template uploaded unchanged and activated.
  auto workbook = live->client().Get("/api/network/templates/2026");
  ASSERT_TRUE(workbook && workbook->status == 200);
  httplib::MultipartFormDataItems form{{"year", "2026", "", ""},
                                       {"network_file", workbook->body, "Ag_2026.xlsx", XLSX_TYPE}};
  auto uploaded = live->client().Post("/api/network/imports", kLocal, form);
  ASSERT_TRUE(uploaded && uploaded->status == 201) << (uploaded ? uploaded->body : "no answer");
  const json batch = json::parse(uploaded->body);
  ASSERT_EQ(batch["status"], "valid") << batch.dump();
  post("/api/network/imports/" + batch["id"].get<std::string>() + "/activate", 200);
  ASSERT_EQ(get("/api/network/active/2026")["status"], "active");

  // The matrices, computed against the managed engine and activated.
  const std::string job = post("/api/matrices/jobs", 202, {{"year", 2026}, {"block_size", 50}}).value("id", "");
  json computed = poll("/api/matrices/jobs/" + job, [](const json& j) {
    const std::string status = j.value("status", "");
    return status != "queued" && status != "running";
  });
  ASSERT_EQ(computed["status"], "completed") << computed.dump();
  const json active = post("/api/matrices/jobs/" + job + "/activate", 200);
  const json readiness = get("/api/data/readiness/2026");
  ASSERT_TRUE(readiness["ready"].get<bool>()) << readiness.dump();

  // Stage 1 on the revisions: its metrics carry the revisions it used.
  json stage1 = run({{"year", 2026}, {"parameters", {{"depot_count", 8}}}});
  ASSERT_EQ(stage1["status"], "succeeded") << stage1.dump();
  EXPECT_EQ(stage1["management_report"]["status"], "ready") << stage1.dump();
  const json& metrics = stage1["result"]["metrics"];
  EXPECT_EQ(metrics["network_revision_id"], batch["revision_id"]) << metrics.dump();
  EXPECT_EQ(metrics["matrix_revision_id"], active["revision_id"]) << metrics.dump();

  // A Stage 2 route run of every centre from that Stage 1 run.
  const std::string source = stage1["id"];
  ASSERT_EQ(get("/api/runs/" + source + "/stage2-context")["eligible"], true);
  json stage2 = run({{"year", 2026},
                     {"stage", "stage2"},
                     {"mode", "all_depots_actual"},
                     {"source_run_id", source},
                     {"parameters", {{"month", 3}, {"time_limit_seconds", 2}}}});
  ASSERT_EQ(stage2["status"], "succeeded") << stage2.dump();
  EXPECT_EQ(stage2["management_report"]["status"], "ready") << stage2.dump();
  EXPECT_GT(stage2["result"]["metrics"]["route_count"].get<int>(), 0);
  for (const json& done : {stage1, stage2}) {
    const std::string report_id = done["management_report"].value("artifact_id", "");
    auto report = live->client().Get("/api/runs/" + done["id"].get<std::string>() + "/artifacts/" + report_id);
    EXPECT_TRUE(report && report->status == 200 && report->body.find("<html") != std::string::npos) << report_id;
  }
}

}  // namespace
}  // namespace velotrasan
