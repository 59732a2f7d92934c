// The /api/network routes, served by the whole application.
#include "app/network/network_router.h"

#include <gtest/gtest.h>

#include "app/core/runs.h"
#include "app/network/network_catalog.h"
#include "tests/network/network_fixtures.h"
#include "tests/support/catalog_fixtures.h"
#include "tests/support/live_app.h"
#include "tests/support/run_fixtures.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;

constexpr int YEAR = 2026;
constexpr const char* XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

class NetworkRoutes : public ::testing::Test {
protected:
  // Builds the app with one worker and a held stage one. A submitted run then keeps the only
  // worker until release(), and any later run waits in the queue.
  void SetUp() override {
    settings = catalog_settings(dir);
    settings.max_workers = 1;
    stage1 = std::make_shared<run_fixtures::HeldStage1>();
    RunRegistryOptions options;
    options.stage1 = stage1;
    registry = std::make_shared<RunRegistry>(settings, options);
    app = std::make_unique<LiveApp>(settings, registry);
  }
  // Teardown order: clear the hook, release the held stage so the worker can finish its run, drop
  // the app, and only then shut down the registry the app uses.
  void TearDown() override {
    set_network_validation_hook(nullptr);
    stage1->release();
    app.reset();
    registry->shutdown(true);
  }

  // The header that changing requests must carry; an upload without it is answered with 403.
  static httplib::Headers local() { return {{"X-Velotrasan-Client", "local-ui"}}; }

  httplib::Result upload(const std::string& workbook, const std::string& year = "2026",
                         std::optional<std::string> base_year = std::nullopt,
                         const httplib::Headers& headers = local()) {
    // Each item is name, content, filename and content type. year is a plain field and
    // network_file a file part, while base_year is added only when given, so an absent base year
    // and an empty one are different requests.
    httplib::MultipartFormDataItems items{{"year", year, "", ""}, {"network_file", workbook, "Ağ.xlsx", XLSX_TYPE}};
    if (base_year) items.push_back({"base_year", *base_year, "", ""});
    return app->client().Post("/api/network/imports", headers, items);
  }

  // An upload that must succeed with 201. If the connection fails, it records the failure and
  // returns an empty Json instead of dereferencing the missing result.
  Json uploaded(const std::string& workbook, const std::string& year = "2026",
                std::optional<std::string> base_year = std::nullopt) {
    auto res = upload(workbook, year, base_year);
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, 201) << res->body;
    return Json::parse(res->body);
  }

  // POSTs an empty JSON body with the local header, and checks the status, naming the path in the
  // failure message, before parsing the body.
  Json post(const std::string& path, int expected_status) {
    auto res = app->client().Post(path, local(), "", "application/json");
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, expected_status) << path << " " << res->body;
    return Json::parse(res->body);
  }

  // GETs without the local header; the reads in these tests succeed without it.
  Json get(const std::string& path, int expected_status) {
    auto res = app->client().Get(path);
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, expected_status) << path << " " << res->body;
    return Json::parse(res->body);
  }

  // Counts the entries in the imports directory, which is where an accepted upload leaves its
  // record.
  std::size_t stored_imports() const { return entry_count(settings.network_data_dir() / "imports"); }

  TempDir dir;
  Settings settings;
  std::shared_ptr<run_fixtures::HeldStage1> stage1;
  std::shared_ptr<RunRegistry> registry;
  std::unique_ptr<LiveApp> app;
};

TEST_F(NetworkRoutes, TemplateUploadActivate) {
  // The template comes as an xlsx attachment named after the year, with headers that forbid
  // caching and content sniffing.
  auto download = app->client().Get("/api/network/templates/2026");
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200) << download->body;
  EXPECT_EQ(download->get_header_value("Content-Type"), XLSX_TYPE);
  EXPECT_EQ(download->get_header_value("Content-Disposition"),
            "attachment; filename=\"Velotrasan_Ag_Ana_Verisi_Sablonu_2026.xlsx\"");
  EXPECT_EQ(download->get_header_value("Cache-Control"), "private, no-store");
  EXPECT_EQ(download->get_header_value("X-Content-Type-Options"), "nosniff");

  const Json batch = uploaded(network_workbook({}));
  EXPECT_EQ(batch["status"], "valid");
  EXPECT_EQ(batch["year"], YEAR);
  EXPECT_TRUE(batch["base_year"].is_null());
  EXPECT_TRUE(batch["base_revision_id"].is_null());
  EXPECT_EQ(batch["file"]["original_name"], "Ağ.xlsx");
  EXPECT_EQ(batch["validation"]["summary"]["stores"]["added"], 3);
  const std::string id = batch["id"];
  // Fetching the batch by id returns exactly the JSON the upload returned.
  EXPECT_EQ(get("/api/network/imports/" + id, 200), batch);

  const Json active = post("/api/network/imports/" + id + "/activate", 200);
  EXPECT_EQ(active["status"], "active");
  EXPECT_EQ(active["revision_id"], batch["revision_id"]);
  // The activated revision exposes its CSV files, with the store list named after the year.
  EXPECT_EQ(active["files"]["store_list"]["filename"], "store_list_2026.csv");
  EXPECT_EQ(get("/api/network/active/2026", 200)["revision_id"], batch["revision_id"]);

  // The template of the active network, uploaded unchanged, changes nothing.
  download = app->client().Get("/api/network/templates/2026");
  // Re-uploads the downloaded template of the active network. The batch is based on the active
  // revision, and all 3 stores, the inactive one included, come back unchanged.
  const Json again = uploaded(download->body);
  EXPECT_EQ(again["status"], "valid");
  EXPECT_EQ(again["base_revision_id"], batch["revision_id"]);
  EXPECT_EQ(again["validation"]["summary"]["stores"]["unchanged"], 3);
  EXPECT_EQ(again["validation"]["summary"]["stores"]["changed"], 0);
}

TEST_F(NetworkRoutes, BaseYear) {
  // Activates 2026 first, so 2027 has a base-year network to compare with.
  const Json base = uploaded(network_workbook({}));
  post("/api/network/imports/" + base["id"].get<std::string>() + "/activate", 200);
  const Json batch = uploaded(network_workbook({}), "2027", "2026");
  EXPECT_EQ(batch["base_year"], 2026);
  EXPECT_EQ(batch["comparison_revision_id"], base["revision_id"]);
  EXPECT_TRUE(batch["base_revision_id"].is_null());
  EXPECT_EQ(batch["validation"]["summary"]["stores"]["unchanged"], 3);

  // Over HTTP, a base year with no network becomes 422 carrying the catalog's message.
  auto missing = upload(network_workbook({}), "2027", "2031");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(Json::parse(missing->body)["detail"]["message"],
            "Ağ ana veri listesi bulunamadı: store_list_2031.csv, district_list_2031.csv");

  auto templ = app->client().Get("/api/network/templates/2027?base_year=2026");
  ASSERT_TRUE(templ);
  EXPECT_EQ(templ->status, 200);
  EXPECT_EQ(get("/api/network/templates/2027?base_year=2031", 422)["detail"]["message"],
            "Ağ ana veri listesi bulunamadı: store_list_2031.csv, district_list_2031.csv");
  // A base year of 1999 fails query validation and is answered with a list holding loc. A year out
  // of range in the path is answered by the handler with a message object instead.
  EXPECT_EQ(get("/api/network/templates/2027?base_year=1999", 422)["detail"][0]["loc"], Json({"query", "base_year"}));
  EXPECT_EQ(get("/api/network/templates/1999", 422)["detail"]["message"], "Yıl 2000–2100 aralığında olmalıdır.");
  EXPECT_EQ(get("/api/network/active/2101", 422)["detail"]["message"], "Yıl 2000–2100 aralığında olmalıdır.");
}

TEST_F(NetworkRoutes, FormRefusalsStoreNothing) {
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string message;
  };
  const std::string book = network_workbook({});
  // Each case is a whole multipart form, and its message is what comes back under detail.message
  // with status 422. A form field sent as a file part and a missing workbook both get the general
  // required-fields message.
  const std::vector<Case> cases{
      {"empty base year", {{"year", "2026", "", ""}, {"base_year", "", "", ""}, {"network_file", book, "a.xlsx", XLSX_TYPE}},
       "base_year dört basamaklı bir sayı olmalıdır."},
      {"two-digit year", {{"year", "26", "", ""}, {"network_file", book, "a.xlsx", XLSX_TYPE}},
       "year dört basamaklı bir sayı olmalıdır."},
      {"year out of range", {{"year", "2101", "", ""}, {"network_file", book, "a.xlsx", XLSX_TYPE}},
       "Yıl ve baz yıl 2000–2100 aralığında olmalıdır."},
      {"base year out of range",
       {{"year", "2026", "", ""}, {"base_year", "1999", "", ""}, {"network_file", book, "a.xlsx", XLSX_TYPE}},
       "Yıl ve baz yıl 2000–2100 aralığında olmalıdır."},
      {"second file field",
       {{"year", "2026", "", ""}, {"network_file", book, "a.xlsx", XLSX_TYPE}, {"notes_file", book, "b.xlsx", XLSX_TYPE}},
       "Beklenmeyen form alanı: notes_file"},
      {"year sent as a file", {{"year", "2026", "y.xlsx", XLSX_TYPE}, {"network_file", book, "a.xlsx", XLSX_TYPE}},
       "year ve network_file zorunludur; base_year isteğe bağlıdır."},
      {"no workbook", {{"year", "2026", "", ""}}, "year ve network_file zorunludur; base_year isteğe bağlıdır."},
      {"not xlsx", {{"year", "2026", "", ""}, {"network_file", book, "ag.xls", XLSX_TYPE}},
       "Yalnız .xlsx dosyaları kabul edilir: ag.xls"},
  };
  for (const Case& c : cases) {
    auto res = app->client().Post("/api/network/imports", local(), c.items);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 422) << c.name;
    EXPECT_EQ(Json::parse(res->body)["detail"]["message"], c.message) << c.name;
  }
  // Another content type is refused like any other bad form, and the API
  // document says so.
  auto json = app->client().Post("/api/network/imports", local(), "{}", "application/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 422);
  EXPECT_EQ(Json::parse(json->body)["detail"]["message"], "İçe aktarma multipart/form-data biçiminde gönderilmelidir.");
  // The OpenAPI document is read from the same app, so the documented responses are checked
  // against the route as it runs.
  const Json responses = get("/openapi.json", 200)["paths"]["/api/network/imports"]["post"]["responses"];
  EXPECT_TRUE(responses.contains("422"));
  EXPECT_FALSE(responses.contains("415"));
  // With no headers at all, the upload is refused with 403, and the response names the header it
  // requires.
  auto no_header = upload(book, "2026", std::nullopt, {});
  ASSERT_TRUE(no_header);
  EXPECT_EQ(no_header->status, 403);
  EXPECT_EQ(Json::parse(no_header->body)["detail"]["required_header"], "X-Velotrasan-Client: local-ui");
  // None of the refused forms, and not the forbidden upload either, left anything in the imports
  // directory.
  EXPECT_EQ(stored_imports(), 0u);
}

TEST_F(NetworkRoutes, InvalidBatchesAndLookups) {
  NetworkBook broken;
  // A latitude of 95 on the first store lies outside world bounds, so the batch is stored as
  // invalid and gets no revision.
  broken.stores[1][4] = "n:95";
  const Json batch = uploaded(network_workbook(broken));
  EXPECT_EQ(batch["status"], "invalid");
  EXPECT_TRUE(batch["revision_id"].is_null());
  EXPECT_EQ(batch["validation"]["errors"][0]["code"], "coordinate_out_of_world_bounds");
  const std::string id = batch["id"];
  EXPECT_EQ(post("/api/network/imports/" + id + "/activate", 409)["detail"]["message"],
            "Doğrulama hataları bulunan ağ verisi etkinleştirilemez.");
  // Discarding the invalid batch succeeds. Activating it afterwards reports the discard rather
  // than the validation errors, so the discarded state is checked first.
  EXPECT_EQ(post("/api/network/imports/" + id + "/discard", 200)["status"], "discarded");
  EXPECT_EQ(post("/api/network/imports/" + id + "/activate", 409)["detail"]["message"],
            "Vazgeçilmiş ağ içe aktarması etkinleştirilemez.");
  // An id of 32 letters gets past the id format check and is then not found, while a malformed id
  // is refused as invalid; both answer 404.
  EXPECT_EQ(get("/api/network/imports/" + std::string(32, 'a'), 404)["detail"]["message"],
            "Ağ içe aktarma kaydı bulunamadı.");
  EXPECT_EQ(post("/api/network/imports/not-an-id/activate", 404)["detail"]["message"],
            "Geçersiz içe aktarma kimliği.");
  // A year with no network is not an error: the answer is 200 with status missing.
  EXPECT_EQ(get("/api/network/active/2030", 200)["status"], "missing");
}

TEST_F(NetworkRoutes, ActivationRefusedWhileRunsOfTheYearWait) {
  const Json first = uploaded(network_workbook({}));
  const std::string id = first["id"];
  // One worker: a run of 2030 holds it, a run of 2026 waits in the queue.
  registry->submit(ScenarioRequest::from_json({{"year", 2030}}));
  registry->submit(ScenarioRequest::from_json({{"year", 2026}}));
  EXPECT_EQ(post("/api/network/imports/" + id + "/activate", 409)["detail"]["message"],
            "2026 için kuyrukta veya çalışan optimizasyon varken veri revizyonu değiştirilemez.");
}

// A network activated while an upload is validated makes that batch stale.
TEST_F(NetworkRoutes, ActivationRefusedWhenTheNetworkMovedDuringValidation) {
  // A second catalog on the same settings activates inside the hook, and the app's own catalog
  // still refuses the batch. The staleness check therefore does not depend on which catalog
  // instance made the change.
  NetworkCatalog catalog(settings);
  set_network_validation_hook([&] {
    // Cleared first, so the import made by activate_network does not fire the hook a second time.
    set_network_validation_hook(nullptr);
    activate_network(catalog, YEAR, small_network(3));
  });
  const Json stale = uploaded(network_workbook({}));
  EXPECT_EQ(post("/api/network/imports/" + stale["id"].get<std::string>() + "/activate", 409)["detail"]["message"],
            "Etkin ağ revizyonu bu dosya yüklendikten sonra değişti. Güncel ağ üzerinden yeniden içe aktarın.");
}

}  // namespace
}  // namespace velotrasan
