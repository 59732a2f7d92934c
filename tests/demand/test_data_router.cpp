/*
 * Tests the demand import's HTTP side at two levels. parse_import_form is called directly on built
 * multipart requests. The DataRoutes fixture runs a live server over a project whose Data folder
 * holds the 2026 lists for S1–S3. An upload sends a year and two workbooks; the route validates
 * and publishes a batch and answers 201 for both valid and invalid pairs. Form and size refusals
 * answer 4xx and store nothing. Activate and discard require the local client header before any
 * body is read, and activation is refused while a run of the same year is queued or running.
 */
#include "app/demand/data_router.h"


#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/core/runs.h"
#include "app/demand/data_catalog.h"
#include "tests/demand/demand_fixtures.h"
#include "tests/support/live_app.h"
#include "tests/support/raw_http.h"
#include "tests/support/run_fixtures.h"
#include "tests/support/upload_form.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;
using io::test_support::FixtureEntry;

constexpr int YEAR = 2026;

TEST(ImportForm, Rules) {
  // The content need not be a real workbook: the form parser checks fields, names and sizes only.
  const std::string xlsx = "PK-bytes";
  auto good = [&] {
    // Filenames keep only their last component, so the Windows path becomes "Talep.XLSX". The
    // trailing-slash name falls back to "upload.xlsx", as the final checks show.
    return std::vector<FormField>{{"year", "2026", std::nullopt},
                                  {"frequency_file", xlsx, "C:\\Users\\x\\Talep.XLSX"},
                                  {"pallet_file", xlsx, "klasör/"}};
  };
  struct Case {
    std::string name;
    std::vector<FormField> fields;
    std::string message;
    int status = 422;
  };
  std::vector<Case> cases;
  // Copies the good form, applies one change, and records the expected message and status (422
  // unless another is given).
  auto with = [&](std::string name, auto change, std::string message, int status = 422) {
    auto fields = good();
    change(fields);
    cases.push_back({std::move(name), fields, std::move(message), status});
  };
  // The form takes exactly the three fields, each once. An extra or repeated field is refused by
  // name.
  with("fourth field", [](auto& f) { f.push_back({"note", "x", std::nullopt}); }, "Beklenmeyen form alanı: note");
  with("repeated year", [](auto& f) { f.push_back({"year", "2027", std::nullopt}); },
       "Form alanı birden fazla gönderildi: year");
  // The year must first have four digits and then lie in 2000–2100. "26" fails the first check;
  // 1999 and 2101 fail the second.
  with("two-digit year", [](auto& f) { f[0].content = "26"; }, "Yıl dört basamaklı bir sayı olmalıdır.");
  with("year after 2100", [](auto& f) { f[0].content = "2101"; }, "Yıl 2000–2100 aralığında olmalıdır.");
  with("year before 2000", [](auto& f) { f[0].content = "1999"; }, "Yıl 2000–2100 aralığında olmalıdır.");
  // year must be a text part and each workbook a file part. A part of the wrong type is reported
  // like a missing field.
  with("year sent as a file", [](auto& f) { f[0].filename = "year.xlsx"; },
       "year, frequency_file ve pallet_file alanları birlikte zorunludur.");
  with("workbook sent as text", [](auto& f) { f[2].filename.reset(); },
       "year, frequency_file ve pallet_file alanları birlikte zorunludur.");
  with("missing pallets", [](auto& f) { f.pop_back(); },
       "year, frequency_file ve pallet_file alanları birlikte zorunludur.");
  // Only .xlsx is accepted, and "Talep.XLSX" passing shows the comparison ignores case.
  with("not xlsx", [](auto& f) { f[1].filename = "talep.xls"; }, "Yalnız .xlsx dosyaları kabul edilir: talep.xls");
  with("empty file", [](auto& f) { f[1].content.clear(); }, "Yüklenen dosya boş: Talep.XLSX");
  // One byte over MAX_UPLOAD_BYTES gives 413, and the message uses the fallback name.
  with("file over 10 MB", [](auto& f) { f[2].content.assign(MAX_UPLOAD_BYTES + 1, 'x'); },
       "upload.xlsx 10 MB dosya sınırını aşıyor.", 413);

  for (const Case& c : cases) {
    FormRequest r = form_request(form_body(c.fields));
    try {
      parse_import_form(r.req, r.reader());
      ADD_FAILURE() << c.name;
    } catch (const UploadRejected& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      EXPECT_EQ(e.status(), c.status) << c.name;
    }
  }

  // The unchanged form parses, and the pallet part is reported as XLSX_TYPE.
  FormRequest r = form_request(form_body(good()));
  ImportForm form = parse_import_form(r.req, r.reader());
  EXPECT_EQ(form.year, 2026);
  EXPECT_EQ(form.frequency.filename, "Talep.XLSX");
  EXPECT_EQ(form.pallet.filename, "upload.xlsx");
  EXPECT_EQ(form.pallet.content, xlsx);
  EXPECT_EQ(form.pallet.content_type, XLSX_TYPE);
}

TEST(ImportForm, RequestLevelRefusals) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string content_length;  // "" leaves the header out
    std::string body;
    std::string message;
    int status;
  };
  // One byte over the multipart limit, sent without a declared length.
  const std::string over(MAX_MULTIPART_BYTES + 1, 'x');
  // Each case fails before any field is parsed: a wrong media type, no boundary, a non-numeric
  // length, declared lengths over the limit (one beyond 64 bits), and an undeclared body that
  // grows past the limit. The last case also shows the media type is matched regardless of case.
  const std::vector<Case> cases{
      {"not multipart", "application/json", "2", "{}", "İçe aktarma multipart/form-data biçiminde gönderilmelidir.",
       422},
      {"no boundary", "multipart/form-data", "5", "--b\r\n", "Multipart yükleme çözümlenemedi.", 422},
      {"length not a number", "multipart/form-data; boundary=b", "abc", "", "Geçersiz Content-Length başlığı.", 422},
      {"declared one byte over", "multipart/form-data; boundary=b", std::to_string(MAX_MULTIPART_BYTES + 1), "",
       "Yükleme paketi boyut sınırını aşıyor.", 413},
      {"declared beyond 64 bits", "multipart/form-data; boundary=b", "99999999999999999999999", "",
       "Yükleme paketi boyut sınırını aşıyor.", 413},
      {"undeclared body growing past the limit", "MULTIPART/Form-Data; boundary=b", "", over,
       "Yükleme paketi boyut sınırını aşıyor.", 413},
  };
  for (const Case& c : cases) {
    FormRequest r;
    r.req.headers.emplace("Content-Type", c.content_type);
    if (!c.content_length.empty()) r.req.headers.emplace("Content-Length", c.content_length);
    // A body without a declared length comes in chunks.
    if (c.content_length.empty() && !c.body.empty()) r.req.headers.emplace("Transfer-Encoding", "chunked");
    r.body = c.body;
    // The reader hands the body out 1 MiB at a time and counts what it has delivered.
    r.chunk = 1 << 20;
    try {
      parse_import_form(r.req, r.reader());
      ADD_FAILURE() << c.name;
    } catch (const UploadRejected& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      EXPECT_EQ(e.status(), c.status) << c.name;
    }
    // Reading stops at the chunk that passes the limit.
    EXPECT_LE(r.delivered, MAX_MULTIPART_BYTES + r.chunk) << c.name;
    // Lengths longer than two characters with status 413 are the two declared-too-large cases, so
    // nothing may be read for them. "abc" has three characters too, but its status is 422.
    if (c.content_length.size() > 2 && c.status == 413) EXPECT_EQ(r.delivered, 0u) << c.name;
  }
}

// ---- over HTTP ------------------------------------------------------------------------


using run_fixtures::HeldStage1;

// Each test runs a live server on a fresh project with the 2026 lists for S1, S2 and S3, and a run
// registry whose first stage is held.
class DataRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    settings = demand_project(dir, YEAR, stores);
    // With one worker, a single held run fills the registry and later runs wait in the queue.
    settings.max_workers = 1;
    stage1 = std::make_shared<HeldStage1>();
    RunRegistryOptions options;
    options.stage1 = stage1;
    registry = std::make_shared<RunRegistry>(settings, options);
    app = std::make_unique<LiveApp>(settings, registry);
  }
  // The held stage is released before the app is dropped and the registry is shut down, so any run
  // it holds can move on.
  void TearDown() override {
    stage1->release();
    app.reset();
    registry->shutdown(true);
  }

  // Activate and discard demand this header with exactly this value. A differently cased value is
  // answered with 403.
  static httplib::Headers local() { return {{"X-Velotrasan-Client", "local-ui"}}; }

  // Each cell is 1 + store index + month + offset. For example, S3 (index 2) in December (month
  // 11) with offset 10 gives 24, so any change of offset changes every cell.
  std::string book(std::int64_t offset = 0) {
    return demand_workbook(YEAR, stores, [&](std::size_t s, int m) { return 1 + static_cast<std::int64_t>(s) + m + offset; });
  }

  // Posts the year as a text part and the workbooks under fixed file names, which then appear in
  // records and messages.
  httplib::Result upload(const std::string& frequency, const std::string& pallet, const std::string& year = "2026",
                         const httplib::Headers& headers = local()) {
    httplib::MultipartFormDataItems items{{"year", year, "", ""},
                                          {"frequency_file", frequency, "Frekans.xlsx", XLSX_TYPE},
                                          {"pallet_file", pallet, "Palet.xlsx", XLSX_TYPE}};
    return app->client().Post("/api/data/imports", headers, items);
  }

  // Posts an empty JSON body with the local header, checks the status, and returns the parsed
  // answer. If no answer arrives it returns null JSON.
  Json post(const std::string& path, int expected_status) {
    auto res = app->client().Post(path, local(), "", "application/json");
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, expected_status) << path << " " << res->body;
    return Json::parse(res->body);
  }

  std::size_t stored_imports() const { return entry_count(settings.managed_data_dir() / "imports"); }
  // The 2026 revisions folder appears only with the first published revision, so a missing folder
  // counts as zero.
  std::size_t stored_revisions() const {
    const auto dir = settings.managed_data_dir() / "revisions" / std::to_string(YEAR);
    return std::filesystem::exists(dir) ? entry_count(dir) : 0;
  }

  TempDir dir;
  std::vector<std::string> stores{"S1", "S2", "S3"};
  Settings settings;
  std::shared_ptr<HeldStage1> stage1;
  std::shared_ptr<RunRegistry> registry;
  std::unique_ptr<LiveApp> app;
};

TEST_F(DataRoutes, UploadValidateActivateAndReadinessSeesIt) {
  // The two workbooks differ by an offset of 10 and form a valid pair for the three listed stores.
  auto res = upload(book(), book(10));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  Json batch = Json::parse(res->body);
  EXPECT_EQ(batch["status"], "valid");
  EXPECT_EQ(batch["year"], YEAR);
  EXPECT_TRUE(batch["revision_id"].is_string());
  EXPECT_TRUE(batch["base_revision_id"].is_null());
  EXPECT_TRUE(batch["base_network_revision_id"].is_null());  // the Data folder lists
  EXPECT_EQ(batch["files"]["frequency"]["original_name"], "Frekans.xlsx");
  // size_bytes is the byte count of the uploaded workbook.
  EXPECT_EQ(batch["files"]["pallet"]["size_bytes"], book(10).size());
  // With no active revision there is nothing to compare against, so the first upload warns that
  // the comparison is unavailable.
  EXPECT_EQ(batch["validation"]["warnings"][0]["code"], "baseline_comparison_unavailable");
  const std::string id = batch["id"];

  auto again = app->client().Get("/api/data/imports/" + id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(Json::parse(again->body), batch);

  // Activation is a POST with the local header, and it returns the year's active record.
  Json active = post("/api/data/imports/" + id + "/activate", 200);
  EXPECT_EQ(active["status"], "active");
  EXPECT_EQ(active["revision_id"], batch["revision_id"]);
  EXPECT_EQ(active["files"]["frequency"]["filename"], "faz4_frakans_2026.xlsx");

  // The readiness report lists checks by key. The frequency check must be ok once managed data is
  // active.
  auto readiness = app->client().Get("/api/data/readiness/2026");
  ASSERT_TRUE(readiness);
  bool seen = false;
  const Json report = Json::parse(readiness->body);
  for (const Json& check : report["checks"]) {
    if (check["key"] != "frequency_demand") continue;
    seen = true;
    EXPECT_EQ(check["status"], "ok") << check.dump();
    EXPECT_EQ(check["path"], "faz4_frakans_2026.xlsx") << check.dump();  // managed: the bare name
  }
  EXPECT_TRUE(seen);

  auto current = app->client().Get("/api/data/active/2026");
  ASSERT_TRUE(current);
  EXPECT_EQ(Json::parse(current->body)["revision_id"], batch["revision_id"]);

  // The next upload is compared with the active revision.
  auto second = upload(book(1), book(10));
  ASSERT_EQ(second->status, 201);
  Json next = Json::parse(second->body);
  EXPECT_EQ(next["base_revision_id"], batch["revision_id"]);
  EXPECT_TRUE(next["validation"]["warnings"].empty()) << next["validation"]["warnings"].dump();
  // book(1) raises every frequency cell by one while the pallet workbook is unchanged: 3 stores ×
  // 12 months = 36 changed frequency cells, 0 for pallets.
  EXPECT_EQ(next["validation"]["summary"]["changes"]["frequency_changed_cells"], 36);
  EXPECT_EQ(next["validation"]["summary"]["changes"]["pallet_changed_cells"], 0);
}

TEST_F(DataRoutes, InvalidPairIsKeptForInspectionButNeverActive) {
  SheetRows rows{demand_header(YEAR)};
  for (const auto& s : stores) rows.push_back(demand_row(s, [](int) { return 1; }));
  // Row index 2 is sheet row 3 (S2, after the header and S1), and column index 4 is its fourth
  // month.
  rows[2][4] = "";  // a blank month cell
  // The invalid pair is still stored with 201, but it gets no revision identifier and no revision
  // folder.
  auto res = upload(sheet_workbook(rows), book());
  ASSERT_EQ(res->status, 201);
  Json batch = Json::parse(res->body);
  EXPECT_EQ(batch["status"], "invalid");
  EXPECT_TRUE(batch["revision_id"].is_null());
  EXPECT_EQ(batch["validation"]["errors"][0]["code"], "blank_demand");
  EXPECT_EQ(batch["validation"]["errors"][0]["row"], 3);
  EXPECT_EQ(stored_revisions(), 0u);
  const std::string id = batch["id"];
  // Activating an invalid batch is a conflict. Discarding it works, and the year stays on the Data
  // folder files.
  post("/api/data/imports/" + id + "/activate", 409);
  Json discarded = post("/api/data/imports/" + id + "/discard", 200);
  EXPECT_EQ(discarded["status"], "discarded");
  auto current = app->client().Get("/api/data/active/2026");
  EXPECT_EQ(Json::parse(current->body)["status"], "legacy");
}

TEST_F(DataRoutes, ContainerAttacksAreFindingsAndPublishNoRevision) {
  // Only the frequency upload is broken in each case. The answer must be a stored invalid batch
  // with an invalid_xlsx_container error for frequency, not an HTTP refusal.
  std::string bomb_sheet = io::test_support::worksheet_xml("", "A1:M4");
  // Inserts 3 MiB of spaces before the sheet data, which makes a highly compressible sheet part.
  bomb_sheet.insert(bomb_sheet.find("<sheetData>"), std::string(3u << 20, ' '));
  io::test_support::FixtureWorkbook bomb, doctype, link, encrypted;
  bomb.sheets.push_back({"Talep", bomb_sheet});
  doctype.sheets.push_back({"Talep", "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x \"y\">]><worksheet/>"});
  link.sheets.push_back({"Talep", io::test_support::worksheet_xml("", "A1:M4")});
  // Mode 0120777 marks this entry as a symbolic link in its zip attributes.
  link.extra_entries.push_back({"xl/media/image1.png", "/etc/passwd", false, 0120777});
  encrypted.sheets.push_back({"Talep", io::test_support::worksheet_xml("", "A1:M4")});
  encrypted.extra_entries.push_back({"xl/media/a.bin", "gizli", false, 0, "parola"});
  // The list also holds a sheet whose declared size is 30 MiB, and a file that starts with the OLE
  // compound signature instead of a zip.
  const std::vector<std::pair<std::string, std::string>> attacks{
      {"zip bomb", io::test_support::make_xlsx(bomb)},
      {"doctype", io::test_support::make_xlsx(doctype)},
      {"symbolic link entry", io::test_support::make_xlsx(link)},
      {"encrypted entry", io::test_support::make_xlsx(encrypted)},
      {"lying size", io::test_support::with_declared_size(book(), "xl/worksheets/sheet1.xml", 30u << 20)},
      {"password-protected workbook", std::string(io::kOleSignature) + std::string(1024, '\0')},
  };
  for (const auto& [name, content] : attacks) {
    auto res = upload(content, book());
    ASSERT_TRUE(res) << name;
    ASSERT_EQ(res->status, 201) << name;
    Json batch = Json::parse(res->body);
    EXPECT_EQ(batch["status"], "invalid") << name;
    ASSERT_FALSE(batch["validation"]["errors"].empty()) << name;
    EXPECT_EQ(batch["validation"]["errors"][0]["code"], "invalid_xlsx_container") << name;
    EXPECT_EQ(batch["validation"]["errors"][0]["kind"], "frequency") << name;
  }
  // No case published a revision.
  EXPECT_EQ(stored_revisions(), 0u);
}

TEST_F(DataRoutes, MissingClientHeaderIsRefusedBeforeTheBody) {
  // Headers announce a body that never comes: the answer cannot wait for it.
  for (const std::string& header : {std::string(), std::string("X-Velotrasan-Client: Local-UI\r\n")}) {
    // Content-Length promises 5000 bytes but only 13 follow, so the 403 must come without waiting.
    // Both a missing header and "Local-UI" are refused.
    const std::string answer = raw_exchange(app->port(),
                                            "POST /api/data/imports HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header +
                                                "Content-Type: multipart/form-data; boundary=x\r\n"
                                                "Content-Length: 5000\r\n\r\nnot multipart",
                                            20000);
    ASSERT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    Json body = Json::parse(answer_body(answer));
    EXPECT_EQ(body["detail"]["message"], "Bu işlem yalnız yerel uygulama arayüzünden yapılabilir.");
    EXPECT_EQ(body["detail"]["required_header"], "X-Velotrasan-Client: local-ui");
  }
  // The unread body never counts as a request of its own, even when it is one.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velotrasan-Client: local-ui\r\n\r\n";
  // The body is itself a complete GET request.
  const std::string answer = raw_exchange(
      app->port(), "POST /api/data/imports HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                   "boundary=x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  // Only one status line may appear, which shows the body was discarded rather than answered.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;

  // Without the header these routes answer 403 even for an identifier that would otherwise be not
  // found, so the header is checked first.
  for (const char* path : {"/api/data/imports/0123456789abcdef0123456789abcdef/activate",
                           "/api/data/imports/0123456789abcdef0123456789abcdef/discard"}) {
    auto res = app->client().Post(path, "", "application/json");
    EXPECT_EQ(res->status, 403) << path;
  }
  EXPECT_EQ(stored_imports(), 0u);
}

TEST_F(DataRoutes, OversizedBodiesGetTheirOwnAnswer) {
  const std::string head =
      "POST /api/data/imports HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velotrasan-Client: local-ui\r\n"
      "Content-Type: multipart/form-data; boundary=x\r\n";
  // Declared one byte over the limit: refused before reading.
  std::string answer = raw_exchange(app->port(), head + "Content-Length: " +
                                                     std::to_string(MAX_MULTIPART_BYTES + 1) + "\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(Json::parse(answer_body(answer))["detail"]["message"], "Yükleme paketi boyut sınırını aşıyor.");

  // Chunked, without a declared length: refused once the bytes read pass the limit.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Full 1 MiB chunks are added while they fit under the limit, then a final chunk brings the
  // total to one byte over. For example, with a 2.5 MiB limit: two full chunks, then 0.5 MiB plus
  // one byte.
  const std::size_t chunk = 1 << 20;
  std::size_t total = 0;
  while (total + chunk <= MAX_MULTIPART_BYTES) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    chunked += size + std::string(chunk, 'x') + "\r\n";
    total += chunk;
  }
  const std::size_t last = MAX_MULTIPART_BYTES + 1 - total;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", last);
  chunked += size + std::string(last, 'x');  // the server stops inside this chunk
  answer = raw_exchange(app->port(), chunked);
  ASSERT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(Json::parse(answer_body(answer))["detail"]["message"], "Yükleme paketi boyut sınırını aşıyor.");

  // A non-numeric Content-Length is a 422, not a size refusal.
  answer = raw_exchange(app->port(), head + "Content-Length: 12x\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 422", 0), 0u) << answer;
  EXPECT_EQ(Json::parse(answer_body(answer))["detail"]["message"], "Geçersiz Content-Length başlığı.");

  // A file part over 10 MB inside an acceptable body.
  auto res = upload(std::string(MAX_UPLOAD_BYTES + 1, 'x'), book());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // The body is within the multipart limit, but its frequency part is over 10 MB. The part is
  // refused with 413 under its own file name.
  EXPECT_EQ(Json::parse(res->body)["detail"]["message"], "Frekans.xlsx 10 MB dosya sınırını aşıyor.");

  EXPECT_EQ(stored_imports(), 0u);
  // The service still answers.
  EXPECT_EQ(app->client().Get("/api/health")->status, 200);
}

TEST_F(DataRoutes, FormRefusalsStoreNothing) {
  // A year of "26" is refused at form level with 422.
  auto res = upload(book(), book(), "26");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(Json::parse(res->body)["detail"]["message"], "Yıl dört basamaklı bir sayı olmalıdır.");
  // A JSON body also gets 422, not 415.
  res = app->client().Post("/api/data/imports", local(), "{}", "application/json");
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(Json::parse(res->body)["detail"]["message"], "İçe aktarma multipart/form-data biçiminde gönderilmelidir.");
  // The API document declares what the route answers.
  const Json doc = Json::parse(app->client().Get("/openapi.json")->body);
  const Json& responses = doc["paths"]["/api/data/imports"]["post"]["responses"];
  EXPECT_TRUE(responses.contains("422"));
  // The API document matches this: it lists 422 for the route and no 415.
  EXPECT_FALSE(responses.contains("415"));
  EXPECT_EQ(stored_imports(), 0u);
}

TEST_F(DataRoutes, BatchLookupsAndYearChecks) {
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  // An unknown well-formed identifier is not found, and a malformed one is refused by its shape.
  // Years outside 2000–2100 get 422 on both data and template routes. A valid year without network
  // lists gets 422 naming both missing files.
  const std::vector<Case> cases{
      {"POST", "/api/data/imports/0123456789abcdef0123456789abcdef/activate", 404, "İçe aktarma kaydı bulunamadı."},
      {"POST", "/api/data/imports/not-an-id/discard", 404, "Geçersiz içe aktarma kimliği."},
      {"GET", "/api/data/imports/0123456789abcdef0123456789abcdef", 404, "İçe aktarma kaydı bulunamadı."},
      {"GET", "/api/data/active/1999", 422, "Yıl 2000–2100 aralığında olmalıdır."},
      {"GET", "/api/data/templates/1999/frequency", 422, "Yıl 2000–2100 aralığında olmalıdır."},
      {"GET", "/api/data/templates/2030/pallet", 422,
       "Ağ ana veri listesi bulunamadı: store_list_2030.csv, district_list_2030.csv"},
  };
  for (const Case& c : cases) {
    auto res = c.method == "GET" ? app->client().Get(c.path) : app->client().Post(c.path, local(), "", "text/plain");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(Json::parse(res->body)["detail"]["message"], c.message) << c.path;
  }
  // An unknown kind or a non-numeric year fails path parameter validation.
  for (const char* path : {"/api/data/templates/2026/other", "/api/data/templates/abc/pallet"}) {
    auto res = app->client().Get(path);
    EXPECT_EQ(res->status, 422) << path;
    // For these refusals, detail is a list rather than a message object.
    EXPECT_TRUE(Json::parse(res->body)["detail"].is_array()) << path;
  }
}

TEST_F(DataRoutes, TemplateDownload) {
  auto res = app->client().Get("/api/data/templates/2026/pallet");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), XLSX_TYPE);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"Velotrasan_Palet_Sablonu_2026.xlsx\"");
  IssueCollector errors;
  // The template must parse as a pallet workbook for the project's stores, with blank demand cells
  // as its only errors.
  parse_demand(res->body, DataKind::pallet, YEAR, stores, errors);
  for (const auto& e : errors.finalise()) EXPECT_EQ(e.code, "blank_demand");
}

TEST_F(DataRoutes, ActivationWaitsForTheYearsRuns) {
  TempDir other;
  // The 2027 lists let a 2027 upload validate against the same three stores.
  write_text(settings.data_dir() / "store_list_2027.csv", "StoreID\nS1\nS2\nS3\n");
  write_text(settings.data_dir() / "district_list_2027.csv", "DistrictID\nD1\n");
  auto first = upload(book(), book(10));
  const std::string id2026 = Json::parse(first->body)["id"];
  auto other_year = upload(demand_workbook(2027, stores, [](std::size_t, int) { return 1; }),
                           demand_workbook(2027, stores, [](std::size_t, int) { return 2; }), "2027");
  ASSERT_EQ(other_year->status, 201) << other_year->body;
  const std::string id2027 = Json::parse(other_year->body)["id"];

  // One worker: a run of 2030 holds it, a run of 2026 waits in the queue.
  registry->submit(ScenarioRequest::from_json({{"year", 2030}}));
  registry->submit(ScenarioRequest::from_json({{"year", 2026}}));
  // A queued 2026 run is enough to block 2026 activation.
  Json refused = post("/api/data/imports/" + id2026 + "/activate", 409);
  EXPECT_EQ(refused["detail"]["message"],
            "2026 için kuyrukta veya çalışan optimizasyon varken veri revizyonu değiştirilemez.");
  // The 2027 batch activates, since no 2027 run exists.
  EXPECT_EQ(post("/api/data/imports/" + id2027 + "/activate", 200)["status"], "active");
}

}  // namespace
}  // namespace velotrasan
