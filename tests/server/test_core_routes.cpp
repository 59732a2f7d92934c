/*
 * Drives the data, preview and run-submission routes of a LiveApp on the older project from
 * testing::older_project_settings. The year tests cover the readiness range and a broken distance
 * matrix. The submission tests cover a valid but non-executable scenario, fleet scenarios sent to
 * the generic routes, a mode wrong for the stage, and a missing client header; the final run
 * listing confirms that none of the refused submissions was registered.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/live_app.h"
#include "tests/support/older_project.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using nlohmann::json;
using testing::LiveApp;
using testing::TempDir;

// The client header that mutating routes require; it is sent with every POST except the one that
// must be refused.
const httplib::Headers kLocal = {{"X-Velotrasan-Client", "local-ui"}};


TEST(CoreRoutes, YearsAndReadiness) {
  TempDir dir;
  Settings s = testing::older_project_settings(dir.path());
  // A corrupt store_store_km_2026.npy in the data folder leaves 2026 ready for Stage 1 but not
  // Stage 2.
  std::ofstream(s.data_dir() / "store_store_km_2026.npy") << "corrupt";
  LiveApp live(s);
  auto client = live.client();

  auto years = json::parse(client.Get("/api/data/years")->body);
  EXPECT_EQ(years["message"], "1 yıl kontrol edildi; 1 yıl Stage 1 çalıştırmaya hazır.");

  auto ready = client.Get("/api/data/readiness/2026");
  EXPECT_EQ(ready->status, 200);  // a broken matrix is a failing check, not a failed request
  auto body = json::parse(ready->body);
  EXPECT_TRUE(body["stage1_ready"]);
  EXPECT_FALSE(body["stage2_ready"]);

  // The year must lie in 2000–2100 inclusive. 1999 and 2101 get 422 with a message, 2100 gets 200,
  // and a non-numeric year gets a validation list located at path/year.
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/api/data/readiness/1999", 422}, {"/api/data/readiness/2101", 422},
               {"/api/data/readiness/abc", 422}, {"/api/data/readiness/2100", 200}};
  for (const auto& c : cases) EXPECT_EQ(client.Get(c.path)->status, c.status) << c.path;
  EXPECT_EQ(json::parse(client.Get("/api/data/readiness/1999")->body)["detail"]["message"],
            "Yıl 2000–2100 aralığında olmalıdır.");
  EXPECT_EQ(json::parse(client.Get("/api/data/readiness/abc")->body)["detail"][0]["loc"],
            json::array({"path", "year"}));
}

TEST(CoreRoutes, PreviewAndSubmissionRefusals) {
  TempDir dir;
  Settings s = testing::older_project_settings(dir.path());
  LiveApp live(s);
  auto client = live.client();

  auto preview = client.Post("/api/scenarios/preview", kLocal, R"({"year": 2026, "parameters": {"depot_count": 3}})",
                             "application/json");
  ASSERT_EQ(preview->status, 200);
  EXPECT_TRUE(json::parse(preview->body)["valid"]);

  // Valid but not executable (more centres than candidate districts): 409 with message and preview.
  auto refused = client.Post("/api/runs", kLocal, R"({"year": 2026, "parameters": {"depot_count": 9}})",
                             "application/json");
  ASSERT_EQ(refused->status, 409);
  auto detail = json::parse(refused->body)["detail"];
  EXPECT_EQ(detail["message"], detail["preview"]["message"]);
  EXPECT_FALSE(detail["preview"]["executable"]);

  // Fleet scenarios are redirected: both /api/runs and the generic preview refuse them with a
  // message naming the fleet endpoints.
  const std::string fleet = R"({"year": 2026, "stage": "fleet", "mode": "fleet_schedule", "source_run_id": "r",
                                "operation_revision_id": ")" + std::string(64, 'a') + R"("})";
  auto fleet_run = client.Post("/api/runs", kLocal, fleet, "application/json");
  EXPECT_EQ(fleet_run->status, 409);
  EXPECT_EQ(json::parse(fleet_run->body)["detail"]["message"], "Filo kosusu icin /api/fleet/runs kullanin.");
  auto fleet_preview = client.Post("/api/scenarios/preview", kLocal, fleet, "application/json");
  EXPECT_EQ(json::parse(fleet_preview->body)["detail"]["message"],
            "Filo preview icin /api/fleet/scenarios/preview kullanin.");

  // With no stage given, the scenario is validated as Stage 1, so single_depot fails with a 422
  // whose message names the required mode.
  auto bad = client.Post("/api/runs", kLocal, R"({"year": 2026, "mode": "single_depot"})", "application/json");
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(json::parse(bad->body)["detail"][0]["msg"], "Value error, Stage 1 icin mod 'depot_selection' olmalidir.");

  // Without kLocal the submission is refused with 403. The run listing total of 0 then shows that
  // none of the refused submissions in this test created a run.
  EXPECT_EQ(client.Post("/api/runs", R"({"year": 2026})", "application/json")->status, 403);
  EXPECT_EQ(json::parse(client.Get("/api/runs")->body)["total"], 0);  // nothing was registered
}

}  // namespace
}  // namespace velotrasan
