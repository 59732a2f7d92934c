/*
 * Tests the Stage 2 HTTP routes on a live application: the context and source listing for a
 * finished Stage 1 run, then preview, refused and accepted submissions, and the artifact download.
 * Each test first gets a source run from the fixture. It then opens a LiveApp over the same
 * settings and registry and calls routes through its client, sending kLocal on posts. The year's
 * Stage 1 data is written in SetUp, so the source and preview see a ready year.
 */
#include <gtest/gtest.h>

#include "tests/support/stage2_fixtures.h"
#include "tests/support/older_project.h"
#include "tests/support/live_app.h"

namespace velotrasan {
namespace {

using nlohmann::json;
using stage2_fixtures::Stage2Test;

// Header sent with every post as coming from the local UI.
const httplib::Headers kLocal = {{"X-Velotrasan-Client", "local-ui"}};

class RoutesTest : public Stage2Test {
protected:
  void SetUp() override {
    Stage2Test::SetUp();
    testing::LegacyProject{}.write(settings);  // the year is Stage 1 ready
  }
  // Builds a Stage 2 request for 2026, month 3, with the given source run and mode.
  static std::string body(const std::string& source, const std::string& mode = "all_depots_summary") {
    return json{{"year", 2026},
                {"stage", "stage2"},
                {"mode", mode},
                {"source_run_id", source},
                {"parameters", {{"month", 3}}}}
        .dump();
  }
};

TEST_F(RoutesTest, SourcesAndContext) {
  RunPublic source = source_run();
  testing::LiveApp live(settings, registry);
  auto client = live.client();

  auto context = client.Get("/api/runs/" + source.id + "/stage2-context");
  ASSERT_EQ(context->status, 200);
  json c = json::parse(context->body);
  EXPECT_TRUE(c["eligible"]);
  EXPECT_EQ(c["depots"].size(), 2u);
  // Index 2 is the third month, matching value 3.
  EXPECT_EQ(c["months"][2], (json{{"value", 3}, {"label", "03 - Mart"}}));

  // An unknown hex id and a non-hex id both answer 404 with the same message.
  for (const std::string id : {std::string(32, 'e'), std::string("nicht-hex")}) {
    auto missing = client.Get("/api/runs/" + id + "/stage2-context");
    EXPECT_EQ(missing->status, 404) << id;
    EXPECT_EQ(json::parse(missing->body)["detail"]["message"], "Kaynak Stage 1 çalışma kaydı bulunamadı.");
  }

  json sources = json::parse(client.Get("/api/stage2/sources?year=2026")->body);
  ASSERT_EQ(sources["sources"].size(), 1u);
  EXPECT_EQ(sources["sources"][0]["id"], source.id);
  // A missing, out-of-range or non-numeric year answers 422.
  EXPECT_EQ(client.Get("/api/stage2/sources")->status, 422);
  EXPECT_EQ(client.Get("/api/stage2/sources?year=1999")->status, 422);
  EXPECT_EQ(client.Get("/api/stage2/sources?year=abc")->status, 422);
}

TEST_F(RoutesTest, PreviewSubmissionAndDownload) {
  RunPublic source = source_run();
  testing::LiveApp live(settings, registry);
  auto client = live.client();

  json preview = json::parse(client.Post("/api/scenarios/preview", kLocal, body(source.id), "application/json")->body);
  EXPECT_TRUE(preview["valid"]);
  EXPECT_TRUE(preview["executable"]);
  EXPECT_EQ(preview["message"], "2026 Stage 2 tüm depolar özet senaryosu 03. ay için hazır.");
  EXPECT_EQ(preview["input_files"].size(), 11u);
  EXPECT_EQ(preview["constraints"].front(), "Kaynak çalışma başarıyla tamamlandı.");
  EXPECT_EQ(preview["constraints"].back(), "Stage 2 yalnız kaynak Stage 1 snapshot'ının seçili merkezlerini kullanır.");

  // An unknown source run is refused with 409, not 404, with the reason in the message.
  auto refused = client.Post("/api/runs", kLocal, body(std::string(32, 'e')), "application/json");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(json::parse(refused->body)["detail"]["message"],
            "Stage 2 senaryosu çalıştırılamaz: Kaynak Stage 1 çalışması bulunamadı.");

  auto accepted = client.Post("/api/runs", kLocal, body(source.id), "application/json");
  ASSERT_EQ(accepted->status, 202) << accepted->body;
  RunPublic run = wait(json::parse(accepted->body)["id"].get<std::string>());
  ASSERT_EQ(run.status, RunStatus::succeeded);
  auto file = client.Get("/api/runs/" + run.id + "/artifacts/stage2-vehicle-summary");
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // The downloaded bytes must hash to the sha256 recorded for the run's first artifact.
  EXPECT_EQ(sha256_bytes(file->body), *run.result->artifacts[0].sha256());
  EXPECT_NE(file->body.find("2026,2026-03,TOPLAM,,3,65,9,4,5,6\n"), std::string::npos);
}

}  // namespace
}  // namespace velotrasan
