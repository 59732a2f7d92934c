// The Stage 2 management report: the checks of its inputs with their
// messages, the page of a summary run and of a route run (figures, charts,
// tables, map, escaping, search keys) and the atomic write. Each test builds
// a run folder with the CSV outputs of a run, their artifact records and
// the snapshot's master files in a temporary folder.
#include "app/stage2/stage2_report.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/files.h"
#include "app/report/report_page.h"
#include "app/stage2/stage2_outputs.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A 32-hex run id; its first eight characters, upper-cased, appear in the report file name as
// 3F2A9C1D.
const std::string RUN_ID = "3f2a9c1d00112233445566778899aabb";
// The first eight characters of this id, upper-cased, are shown on the page as the Stage 1 source.
const std::string SOURCE_ID = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
// A centre name with angle brackets and double quotes, used to check HTML escaping and the data
// block.
const std::string HOSTILE = "Kadıköy <Merkez> \"A\"";

using Table = std::vector<std::vector<std::string>>;

// Counts non-overlapping occurrences by restarting each search just past the previous match.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The page's data block (a JSON object in a script element that is not run).
Json data_block(const std::string& html) {
  // The data block is found only by this exact opening tag; any change to its attributes in the
  // report makes data_block return null.
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const std::size_t at = html.find(open);
  // A null Json stands for a page without a data block.
  if (at == std::string::npos) return Json();
  const std::size_t end = html.find("</script>", at);
  const std::string text = html.substr(at + open.size(), end - at - open.size());
  // No raw '<' may appear inside the block, so the first "</script>" found is the real end of the
  // element.
  EXPECT_EQ(text.find('<'), std::string::npos);
  return Json::parse(text);
}

// Builds a run folder for one mode. The tables hold data rows only; write() supplies the headers,
// writes the CSVs and records matching artifacts.
struct ReportFixture {
  testing::TempDir tmp;
  fs::path run_dir = tmp / RUN_ID;
  fs::path results = run_dir / "workspace" / "Results";
  std::string mode = "all_depots_summary";

  // D1 has the hostile name and a very large bound, D3 is all zeros, and the last row is the
  // TOPLAM row, which the charts leave out.
  Table vehicle_summary{
      {"2026", "2026-03", "D1", HOSTILE, "3", "12345", "20", "4", "686", "686"},
      {"2026", "2026-03", "D2", "Çankaya", "2", "45", "7", "4", "3", "4"},
      {"2026", "2026-03", "D3", "Isparta", "0", "0", "0", "0", "0", "0"},
      {"2026", "2026-03", "TOPLAM", "", "5", "12390", "27", "4", "689", "690"},
  };
  // D2 routes first: the centre choice follows the first route row.
  Table routes{
      {"2026", "2026-03", "D2", "Çankaya", "1", "V-D2-1", "1", "S3", "1", "14", "10.5", "10.5"},
      {"2026", "2026-03", "D2", "Çankaya", "1", "V-D2-1", "2", "S4", "1.0", "4", "2.25", "12.75"},
      {"2026", "2026-03", "D2", "Çankaya", "1", "V-D2-1", "3", "", "", "0", "11", "23.75"},
      {"2026", "2026-03", "D1", "İSTANBUL Merkez", "1", "V-D1-1", "1", "S1", "1", "18", "5", "5"},
      {"2026", "2026-03", "D1", "İSTANBUL Merkez", "1", "V-D1-1", "2", "", "", "0", "5", "10"},
  };
  // Per-centre route results in summary order, D2 then D1; the TOPLAM status is a free text that
  // the page shows as written.
  Table route_summary{
      {"2026", "2026-03", "D2", "Çankaya", "2", "18", "2", "1", "23.75", "1", "SOLVED", "1", "1", "250"},
      {"2026", "2026-03", "D1", "İSTANBUL Merkez", "1", "18", "1", "1", "10", "2", "SOLVED", "1", "1", "250"},
      {"2026", "2026-03", "TOPLAM", "", "3", "36", "3", "2", "33.75", "3", "SOLVED_DEPOTS=2/2", "2", "2", ""},
  };
  // Figures shown as key figures on the page: 12345 pallets show as 12.345, and the distance
  // appears only on a route page, as 1.234,6 km.
  Json metrics = {{"year", 2026},
                  {"month", "2026-03"},
                  {"source_run_id", SOURCE_ID},
                  {"depot_count", 2},
                  {"store_count", 3},
                  {"total_pallet", 12345},
                  {"total_visits", 27},
                  {"route_count", 2},
                  {"total_distance_km", 1234.56},
                  {"batch_count", 2},
                  {"required_vehicles_lower_bound", 690}};
  // Rebuilt by write() with the artifacts of the current mode.
  RunResult result;

  // Any mode other than the summary mode writes route outputs.
  bool route_mode() const { return mode != "all_depots_summary"; }

  // Any stage other than stage2 yields a request with only the year, which is how the "not a Stage
  // 2 run" case is made.
  ScenarioRequest scenario(const std::string& stage = "stage2") const {
    Json parameters = {{"month", 3}, {"vehicle_capacity", 18}};
    // Only single_depot carries a centre, always D2 here.
    if (mode == "single_depot") parameters["depot_id"] = "D2";
    if (stage != "stage2") return ScenarioRequest::from_json({{"year", 2026}});
    return ScenarioRequest::from_json(
        {{"year", 2026}, {"stage", stage}, {"mode", mode}, {"source_run_id", SOURCE_ID}, {"parameters", parameters}});
  }

  // Writes the CSV and records an artifact with the file's real size and SHA-256, so the report's
  // hash check passes until a test changes the file.
  void add_csv(const char* id, RunArtifactKind kind, const std::string& name, const std::vector<std::string>& header,
               const Table& rows) {
    const fs::path file = tmp.write(RUN_ID + "/workspace/Results/" + name, stage2_csv_text(header, rows));
    result.artifacts.emplace_back(id, kind, name, "workspace/Results/" + name,
                                  static_cast<std::int64_t>(fs::file_size(file)), STAGE2_CSV_MEDIA_TYPE,
                                  sha256_file(file));
  }

  // Writes the outputs of the mode, their artifact records and the masters.
  void write() {
    // Resetting the result keeps artifacts from an earlier call from piling up.
    result = RunResult{};
    result.metrics = metrics;
    // Route runs record routes first and the route summary second; one check case relies on this
    // by dropping the last artifact to remove the summary.
    if (route_mode()) {
      add_csv("stage2-routes", RunArtifactKind::stage2_routes, "stage2_routes_2026_2026-03_all_depots.csv",
              {"Year", "Month", "Depot", "DepotName", "Batch", "VehicleID", "Sequence", "StoreID", "VisitNo",
               "DeliveredPallet", "SegmentKm", "CumulativeKm"},
              routes);
      add_csv("stage2-route-summary", RunArtifactKind::stage2_route_summary,
              "stage2_route_summary_2026_2026-03_all_depots.csv",
              {"Year", "Month", "DepotID", "DepotName", "StoreCount", "TotalPallet", "TotalVisits", "RouteCount",
               "TotalDistanceKm", "RequiredVehicles_LB", "Status", "SolvedBatches", "TotalBatches", "UsedBatchSize"},
              route_summary);
    } else {
      add_csv("stage2-vehicle-summary", RunArtifactKind::stage2_vehicle_summary,
              "stage2_vehicle_summary_2026_2026-03.csv",
              {"Year", "Month", "DepotID", "Ilce", "StoreCount", "TotalPallet", "TotalVisits", "MaxVisitsSameStore",
               "TrucksByCapacity", "RequiredVehicles_LB"},
              vehicle_summary);
    }
    // The store master starts with a byte order mark and the district master does not; their
    // coordinates place the centres and stores on the map.
    tmp.write(RUN_ID + "/workspace/Data/store_master.csv",
              "\xEF\xBB\xBFStoreID,StoreName,Province,Latitude,Longitude\nS1,Bir,İstanbul,41.0,29.0\n"
              "S2,İki,Ankara,39.9,32.9\nS3,Üç,Ankara,39.8,32.7\nS4,Dört,Ankara,40.0,32.6\n");
    tmp.write(RUN_ID + "/workspace/Data/district_master.csv",
              "DistrictID,District,Province,Latitude,Longitude\nD1,Kadıköy,İstanbul,40.99,29.03\n"
              "D2,Çankaya,Ankara,39.9,32.86\nD3,Merkez,Isparta,37.76,30.55\n");
  }

  GeneratedReport generate(const ScenarioRequest& s) const {
    return generate_stage2_management_report(s, run_dir, result);
  }

  // Generates the report again and returns the written page text.
  std::string page() const {
    GeneratedReport report = generate(scenario());
    const fs::path file = run_dir / report.relative_path;
    // VELOTRASAN_KEEP_REPORT=<folder> keeps a copy of each page (for a
    // screenshot with tools/report_screenshot.sh).
    if (const char* keep = std::getenv("VELOTRASAN_KEEP_REPORT"))
      fs::copy_file(file, fs::path(keep) / (mode + ".html"), fs::copy_options::overwrite_existing);
    // The page is read from the file on disk, not from the generator's return value.
    return read_file(file);
  }

  // "{kind}: {message}" of the failure, or "" when a report was written.
  std::string failure(const ScenarioRequest& s) const {
    try {
      generate(s);
      return "";
    } catch (const Error& e) {
      // Error::kind() prefixes the message, so tests can tell a not-found failure from a
      // validation failure.
      return std::string(e.kind()) + ": " + e.what();
    }
  }

  // True when an HTML page or a .tmp file is left in Results; a missing Results folder counts as
  // nothing left.
  bool page_or_temporary_left() const {
    std::error_code ec;
    if (!fs::is_directory(results, ec)) return false;
    for (const auto& entry : fs::directory_iterator(results)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".html") || name.ends_with(".tmp")) return true;
    }
    return false;
  }
};

// ---- names ---------------------------------------------------------------------------

TEST(Stage2ReportName, FileNameAndModeLabels) {
  // The name joins the year, the month and the upper-cased first eight characters of the run id.
  EXPECT_EQ(stage2_report_file_name(2026, "2026-03", RUN_ID),
            "Velotrasan_Stage2_Yonetim_Raporu_2026_2026-03_3F2A9C1D.html");
  EXPECT_EQ(stage2_mode_label(ScenarioMode::all_depots_summary), "Hızlı kapasite özeti");
  EXPECT_EQ(stage2_mode_label(ScenarioMode::all_depots_actual), "Tüm merkezler gerçek rota");
  EXPECT_EQ(stage2_mode_label(ScenarioMode::single_depot), "Tek merkez gerçek rota");
}

// ---- checks of the inputs ------------------------------------------------------------

struct CheckCase {
  const char* name;
  std::string mode;
  // Applied after write(), so the change acts on a complete, valid run folder.
  std::function<void(ReportFixture&)> change;  // after write()
  // Compared with the text built by failure().
  std::string expected;                        // "{kind}: {message}"
  // When set, the request is built with only the year instead of a Stage 2 request.
  bool stage1_scenario = false;
};

TEST(Stage2ReportChecks, EachCheckFailsWithItsMessageAndLeavesNothing) {
  const std::string summary_name = "stage2_vehicle_summary_2026_2026-03.csv";
  const std::string routes_name = "stage2_routes_2026_2026-03_all_depots.csv";
  // RunArtifact is rebuilt with a new name and path, keeping the recorded size, media type and
  // hash, so only the location check can fail.
  auto replace_artifact = [](ReportFixture& f, std::size_t i, const std::string& name, const std::string& path) {
    const RunArtifact& a = f.result.artifacts[i];
    f.result.artifacts[i] = RunArtifact(a.id(), a.kind(), name, path, a.size_bytes(), a.media_type(), a.sha256());
  };
  const std::vector<CheckCase> cases{
      {"not a Stage 2 run", "all_depots_summary", [](ReportFixture&) {},
       "ValueError: Stage 2 raporu yalnız Stage 2 koşuları için üretilebilir.", true},
      {"Results folder missing", "all_depots_summary", [](ReportFixture& f) { fs::remove_all(f.results); },
       "NotFoundError: Stage 2 Results klasörü bulunamadı."},
      {"no summary artifact", "all_depots_summary", [](ReportFixture& f) { f.result.artifacts.clear(); },
       "NotFoundError: Stage 2 merkez özeti artifact kaydı bulunamadı."},
      {"route run without route summary", "all_depots_actual", [](ReportFixture& f) { f.result.artifacts.pop_back(); },
       "NotFoundError: Stage 2 merkez özeti artifact kaydı bulunamadı."},
      {"summary file missing", "all_depots_summary", [&](ReportFixture& f) { fs::remove(f.results / summary_name); },
       "NotFoundError: Stage 2 rapor girdisi bulunamadı: " + summary_name},
      {"artifact outside Results", "all_depots_summary",
       [&](ReportFixture& f) {
         // The file exists with its recorded hash, but its recorded path lies outside Results, so
         // it is reported as not found.
         fs::copy_file(f.results / summary_name, f.run_dir / "workspace" / summary_name);
         replace_artifact(f, 0, summary_name, "workspace/" + summary_name);
       },
       "NotFoundError: Stage 2 rapor girdisi bulunamadı: " + summary_name},
      {"artifact name differs from its file", "all_depots_summary",
       [&](ReportFixture& f) { replace_artifact(f, 0, "other.csv", "workspace/Results/" + summary_name); },
       "NotFoundError: Stage 2 rapor girdisi bulunamadı: other.csv"},
      {"summary changed after the run", "all_depots_summary",
       [&](ReportFixture& f) { f.tmp.write(RUN_ID + "/workspace/Results/" + summary_name, "DepotID\nD9\n"); },
       "ValueError: Stage 2 rapor girdisi hash doğrulamasını geçemedi: " + summary_name},
      {"route file changed after the run", "all_depots_actual",
       [&](ReportFixture& f) { f.tmp.write(RUN_ID + "/workspace/Results/" + routes_name, "Depot\nD9\n"); },
       "ValueError: Stage 2 rapor girdisi hash doğrulamasını geçemedi: " + routes_name},
      {"summary without header", "all_depots_summary",
       [&](ReportFixture& f) {
         // Only the three-byte byte order mark is left. The artifact is recorded without a hash,
         // so the hash check is skipped and the header check is what fails.
         f.tmp.write(RUN_ID + "/workspace/Results/" + summary_name, "\xEF\xBB\xBF");
         f.result.artifacts[0] = RunArtifact("stage2-vehicle-summary", RunArtifactKind::stage2_vehicle_summary,
                                             summary_name, "workspace/Results/" + summary_name, 3,
                                             STAGE2_CSV_MEDIA_TYPE);  // no hash recorded
       },
       "ValueError: " + summary_name + " başlık içermiyor."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportFixture f;
    f.mode = c.mode;
    f.write();
    c.change(f);
    // The case's failure text is compared, including the error kind.
    EXPECT_EQ(f.failure(f.scenario(c.stage1_scenario ? "stage1" : "stage2")), c.expected);
    // No failing check may leave a page or a temporary file behind.
    EXPECT_FALSE(f.page_or_temporary_left());
  }
}

// ---- the summary page ----------------------------------------------------------------

TEST(Stage2ReportPage, SummaryRun) {
  ReportFixture f;
  f.write();
  // The generator class yields the same report as the free function used by the fixture.
  Stage2ReportGenerator generator;
  const GeneratedReport report = generator.generate(f.scenario(), f.run_dir, f.result);
  EXPECT_EQ(report.name, "Velotrasan_Stage2_Yonetim_Raporu_2026_2026-03_3F2A9C1D.html");
  EXPECT_EQ(report.media_type, "text/html; charset=utf-8");
  EXPECT_EQ(report.relative_path, "workspace/Results/" + report.name);
  const fs::path file = f.run_dir / report.relative_path;
  // The returned size and hash describe the file that was actually written.
  EXPECT_EQ(report.size_bytes, static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_EQ(report.sha256, sha256_file(file));

  // A second generation overwrites the same file name before the page is read.
  const std::string html = f.page();
  const std::vector<std::string> parts{
      "<html lang=\"tr\">",
      "content=\"default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline';\"",
      "<title>Velotrasan Stage 2 Yönetim Raporu · 2026-03</title>",
      "<h1>Stage 2 Yönetim Raporu · 2026-03</h1>",
      "Hızlı kapasite özeti sonuçlarını merkez, araç/tur, ziyaret, palet ve mesafe göstergeleriyle özetler.",
      "<span class=\"chip\">Koşu: " + RUN_ID + "</span>",
      "<span class=\"chip\">Kaynak Stage 1: A1B2C3D4</span>",
      // key figures
      "<div class=\"k\">Aylık palet</div><div class=\"v\">12.345</div>",
      "<div class=\"k\">Araç/tur alt sınırı</div><div class=\"v\">690</div>",
      "<div class=\"k\">Toplam mesafe</div><div class=\"v\">—</div>",
      "<div class=\"k\">Araç kapasitesi</div><div class=\"v\">18 palet</div>",
      // charts: the largest bar is full, a zero still shows 1 percent, the total row is left out
      "<h3>Araç/tur alt sınırı</h3>",
      "<h3>Aylık palet</h3>",
      "width:100.00%\"></span></span><span class=\"bar-value\">686 alt sınır</span>",
      // the capacity bound as a tick where the store visits set a higher bound
      "<span class=\"bar-ref\" style=\"left:0.44%\"></span></span><span class=\"bar-value\">4 alt sınır <span "
      "class=\"bar-note\">· kapasite 3</span>",
      "title=\"Isparta\">Isparta</span><span class=\"bar-track\"><span class=\"bar\" "
      "style=\"display:block;width:1.00%\">",
  };
  // D1's bound of 686 fills its bar; D2's capacity bound of 3 sits at 3/686 ≈ 0.44% as a tick,
  // because its store visits set the higher bound of 4; D3's zero still shows a 1.00% bar.
  for (const auto& part : parts)
    EXPECT_THAT(html, HasSubstr(part));
  // Two charts with three centres each; the TOPLAM row adds no bar.
  EXPECT_EQ(count(html, "class=\"bar-row\""), 6u);
  // the centre table with its total row; no route section, one source
  EXPECT_THAT(html, HasSubstr("<tr class=\"total\"><th>TOPLAM</th><th></th><th class=\"num\">5</th>"));
  EXPECT_THAT(html, Not(HasSubstr("Rota ve teslimat planı")));
  EXPECT_THAT(html, Not(HasSubstr("Önemli:")));
  // A summary run has a single CSV source.
  EXPECT_EQ(count(html, " bayt</td>"), 1u);
  // Each source's hash is shown as its first 16 hex characters followed by an ellipsis.
  EXPECT_THAT(html, HasSubstr("<code>" + f.result.artifacts[0].sha256()->substr(0, 16) + "…</code>"));
  // headings in order
  std::size_t last = 0;
  // Each heading must come after the one before it; the last entry is the page footer.
  for (const char* heading : {"Yönetici özeti", "Merkez karşılaştırması", "Merkez sonuçları", "Merkez haritası",
                              "Yorumlama ve izlenebilirlik", "Raporun teknik çıktı kaynakları",
                              "Velotrasan yerel optimizasyon uygulaması · Stage 2 · Koşu "}) {
    const std::size_t at = html.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  // nothing loaded from outside
  EXPECT_THAT(html, Not(HasSubstr("src=\"http")));
  EXPECT_THAT(html, Not(HasSubstr("<link")));
}

TEST(Stage2ReportPage, HostileNamesAreEscaped) {
  ReportFixture f;
  f.write();
  const std::string html = f.page();
  // Angle brackets and double quotes are escaped as HTML entities in the text.
  EXPECT_THAT(html, HasSubstr("Kadıköy &lt;Merkez&gt; &quot;A&quot;"));
  EXPECT_THAT(html, Not(HasSubstr("<Merkez>")));
  EXPECT_THAT(html, Not(HasSubstr("\"A\"")));
  // in the data block of a route page, a name that would close the script
  // element is kept as written, with "<" escaped
  ReportFixture r;
  // In route mode, the centre names also travel in the data block used by the page's script.
  r.mode = "all_depots_actual";
  const std::string closing = HOSTILE + "</script><b>";
  // Column 3 of a route row is DepotName.
  for (auto& row : r.routes) row[3] = closing;
  r.write();
  const std::string route_html = r.page();
  EXPECT_THAT(route_html, Not(HasSubstr("<Merkez>")));
  EXPECT_THAT(route_html, Not(HasSubstr("</script><b>")));
  // data_block has already checked that no raw '<' is in the block; parsing returns the name
  // exactly as written.
  EXPECT_EQ(data_block(route_html).at("centres")[0][1], closing);
}

TEST(Stage2ReportPage, AllZeroValuesGiveOnePercentBars) {
  ReportFixture f;
  // Columns from StoreCount onward are zeroed in every row, TOPLAM included.
  for (auto& row : f.vehicle_summary)
    for (std::size_t c = 4; c < row.size(); ++c)
      row[c] = "0";
  f.write();
  const std::string html = f.page();
  // With every value zero, each of the six bars falls back to the 1% minimum width.
  EXPECT_EQ(count(html, "display:block;width:1.00%"), 6u);
}

TEST(Stage2ReportPage, MonthFromScenarioWhenTheRecordHasNone) {
  // A missing month, a path-like string and a number all make the report take the month from the
  // scenario, 3, giving 2026-03.
  for (const Json& month : {Json(nullptr), Json("../../../escape"), Json(7)}) {
    SCOPED_TRACE(month.dump());
    ReportFixture f;
    if (month.is_null())
      f.metrics.erase("month");
    else
      f.metrics["month"] = month;
    f.write();
    const GeneratedReport report = f.generate(f.scenario());
    EXPECT_EQ(report.name, "Velotrasan_Stage2_Yonetim_Raporu_2026_2026-03_3F2A9C1D.html");
    // The report stays inside Results even when the recorded month looks like a path.
    EXPECT_TRUE(fs::is_regular_file(f.results / report.name));
  }
}

// ---- the route page ------------------------------------------------------------------

TEST(Stage2ReportPage, RouteRun) {
  ReportFixture f;
  f.mode = "all_depots_actual";
  f.write();
  const std::string html = f.page();
  EXPECT_THAT(html, HasSubstr("<span class=\"chip\">Tüm merkezler gerçek rota</span>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"k\">Üretilen rota/tur</div><div class=\"v\">2</div>"));
  // 1234.56 km is shown in Turkish format: a dot groups thousands, a comma marks decimals, and one
  // decimal is kept.
  EXPECT_THAT(html, HasSubstr("<div class=\"k\">Toplam mesafe</div><div class=\"v\">1.234,6 km</div>"));
  EXPECT_THAT(html, HasSubstr("<h3>Üretilen rota/tur</h3>"));
  EXPECT_THAT(html, HasSubstr("<h3>Toplam mesafe</h3>"));
  // The chart label rounds D2's 23.75 km to 24.
  EXPECT_THAT(html, HasSubstr("<span class=\"bar-value\">24 km"));  // 23.75 as a whole number
  // D1's RequiredVehicles_LB of 2 is shown as a note beside its route figure.
  EXPECT_THAT(html, HasSubstr("· alt sınır 2</span>"));
  // centre table: route columns, the total status as written
  EXPECT_THAT(html, HasSubstr("<td class=\"num\">23,8</td><td>SOLVED</td><td class=\"num\">1</td>"));
  EXPECT_THAT(html, HasSubstr("<th>SOLVED_DEPOTS=2/2</th>"));
  // centres in the order of their first route row; the counter
  const std::size_t d2 = html.find("<option value=\"D2\">D2 · Çankaya</option>");
  const std::size_t d1 = html.find("<option value=\"D1\">D1 · İSTANBUL Merkez</option>");
  ASSERT_NE(d2, std::string::npos);
  ASSERT_NE(d1, std::string::npos);
  EXPECT_LT(d2, d1);
  EXPECT_THAT(html, HasSubstr("<option value=\"\">Tüm merkezler</option><option value=\"D2\">"));
  // The counter shows the five route rows, and the table body is left empty for the script to
  // fill.
  EXPECT_THAT(html, HasSubstr("id=\"route-counter\">5 adım</span>"));
  EXPECT_THAT(html, HasSubstr("<tbody id=\"route-body\"></tbody>"));
  // every route row in the data block: centre, vehicle and store as indices
  // (-1: the return to the centre), whole numbers and tenths of km as
  // integers rounded as the page shows them (VisitNo "1.0" is 1; 2.25 km
  // is 2,2 and 12.75 km is 12,8, ties to even), an empty visit as written
  const Json data = data_block(html);
  // Each key is one column of the rows in route order: c centre, v vehicle, b batch, q sequence, s
  // store, n visit number, p pallets, k and u segment and cumulative distance in tenths of a km.
  const Json rows = data.at("rows");
  EXPECT_EQ(rows.at("c"), Json::parse("[0,0,0,1,1]"));
  EXPECT_EQ(rows.at("v"), Json::parse("[0,0,0,1,1]"));
  EXPECT_EQ(rows.at("b"), Json::parse("[1,1,1,1,1]"));
  EXPECT_EQ(rows.at("q"), Json::parse("[1,2,3,1,2]"));
  // Stores are indexed in their order of first appearance, S3 0, S4 1, S1 2, and each return to
  // the centre is -1.
  EXPECT_EQ(rows.at("s"), Json::parse("[0,1,-1,2,-1]"));
  EXPECT_EQ(rows.at("n"), Json::parse("[1,1,\"\",1,\"\"]"));
  EXPECT_EQ(rows.at("p"), Json::parse("[14,4,0,18,0]"));
  EXPECT_EQ(rows.at("k"), Json::parse("[105,22,110,50,50]"));
  // Rounded to even in tenths: 12.75 becomes 128 and 23.75 becomes 238, while 10 stays 100.
  EXPECT_EQ(rows.at("u"), Json::parse("[105,128,238,50,100]"));
  // Vehicle and store names are listed once each, in the order their indices refer to.
  EXPECT_EQ(data.at("vehicles"), Json::parse("[\"V-D2-1\",\"V-D1-1\"]"));
  EXPECT_EQ(data.at("stores"), Json::parse("[\"S3\",\"S4\",\"S1\"]"));
  // centres: identifier, name, search key, map position (x 10) and colour (summary order)
  const Json& centres = data.at("centres");
  ASSERT_EQ(centres.size(), 2u);
  EXPECT_EQ(centres[0][0], "D2");
  EXPECT_EQ(centres[0][1], "Çankaya");
  // The colour index follows the route summary order, where D2 comes first.
  EXPECT_EQ(centres[0][5], 0);
  EXPECT_EQ(centres[1][1], "İSTANBUL Merkez");
  EXPECT_EQ(centres[1][5], 1);
  // D1's map x comes from its district master longitude, 29.03, scaled by 10 and rounded.
  EXPECT_EQ(centres[1][3].get<long long>(), std::llround(report::map_x(29.03) * 10));
  // search keys: Turkish lower case with one i, so "istanbul" and "ISTANBUL"
  // both find the centre; a row's key joins its centre, vehicle and store keys
  EXPECT_EQ(centres[1][2].get<std::string>() + " " + data.at("vehicleKeys")[1].get<std::string>() + " " +
                data.at("storeKeys")[2].get<std::string>(),
            "d1 istanbul merkez v-d1-1 s1");
  // The same lowering and number formatting are done in the page script for the rows it draws.
  EXPECT_THAT(html, HasSubstr("function searchKey("));
  EXPECT_THAT(html, HasSubstr("function trScaled("));
  // the map: two tours over three stores, one colour per centre
  EXPECT_THAT(html, HasSubstr("<span>2 tur · 3 mağaza</span>"));
  EXPECT_THAT(html, HasSubstr("id=\"route-map\""));
  const Json& map = data.at("map");
  // One marker per centre and one screen x per store.
  EXPECT_EQ(map.at("markers").size(), 2u);
  EXPECT_EQ(map.at("sx").size(), 3u);
  EXPECT_EQ(map.at("dots").size(), 6u);
  EXPECT_EQ(map.at("colours").size(), 2u);
  // The two centres get different colours, and the legend uses the same colour for D1.
  EXPECT_NE(map.at("colours")[0], map.at("colours")[1]);
  EXPECT_THAT(html, HasSubstr("<i style=\"background:" + map.at("colours")[1].get<std::string>() +
                              "\"></i>İSTANBUL Merkez</span>"));
  // two sources and the note of the route modes
  EXPECT_EQ(count(html, " bayt</td>"), 2u);
  // Route modes add a note warning that the tour count is not the number of vehicles to buy.
  EXPECT_THAT(html, HasSubstr("<strong>Önemli:</strong> Toplam tur sayısını doğrudan satın alınacak araç sayısı "
                              "olarak kullanmayın."));
}

TEST(Stage2ReportPage, MapLeftOutWithoutMasters) {
  ReportFixture f;
  f.mode = "single_depot";
  f.write();
  // Without the district master there are no centre positions, so the map is left out while the
  // route section stays.
  fs::remove(f.run_dir / "workspace" / "Data" / "district_master.csv");
  const std::string html = f.page();
  EXPECT_THAT(html, Not(HasSubstr("id=\"route-map\"")));
  EXPECT_THAT(html, HasSubstr("Rota ve teslimat planı"));
  EXPECT_THAT(html, HasSubstr("<span class=\"chip\">Tek merkez gerçek rota</span>"));
}

// ---- the page in a browser ------------------------------------------------------------

// The document after the page's script ran, as Debian's headless Chromium
// dumps it (a throw-away profile, no network services); nothing when the
// browser is not installed.
std::optional<std::string> rendered(const fs::path& page) {
  // Only this fixed browser path is tried; without it the browser test is skipped.
  const fs::path browser = "/usr/bin/chromium";
  std::error_code ec;
  if (!fs::exists(browser, ec)) return std::nullopt;
  // The profile folder is temporary and is removed with the TempDir when the function returns.
  testing::TempDir profile;
  const fs::path dom = profile / "dom.html";
  // timeout caps the run at 120 seconds; the dumped DOM goes to dom.html, and stderr is discarded.
  const std::string command = "timeout 120 " + browser.string() +
                              " --headless --no-sandbox --disable-gpu --disable-background-networking "
                              "--disable-component-update --disable-sync --no-first-run --user-data-dir='" +
                              (profile / "profile").string() + "' --dump-dom 'file://" + page.string() + "' > '" +
                              dom.string() + "' 2>/dev/null";
  // A non-zero exit, a timeout for example, fails the test, but the dump is still read and
  // returned.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(dom);
}

TEST(Stage2ReportBrowser, RouteRowsAreDrawnFromTheDataWithTurkishNumbers) {
  ReportFixture f;
  f.mode = "all_depots_actual";
  // Column 9 is DeliveredPallet, so D1's stop renders as 12.345.
  f.routes[3][9] = "12345";    // pallets of D1's stop
  // Column 11 is CumulativeKm, so D1's return renders as 1.234,6; write() runs afterwards, so the
  // recorded hash matches the edited rows.
  f.routes[4][11] = "1234.56";  // km of D1's return
  f.write();
  const GeneratedReport report = f.generate(f.scenario());
  const auto dom = rendered(f.run_dir / report.relative_path);
  // Skipped rather than failed when no browser is installed.
  if (!dom) GTEST_SKIP() << "/usr/bin/chromium is not installed";
  // The ready class is expected only once the script has run to its end.
  EXPECT_THAT(*dom, HasSubstr("<body class=\"ready\">"));  // the script ran to its end
  // Three store stops and two returns to the centre are drawn from the data block.
  EXPECT_EQ(count(*dom, "<tr class=\"r\" data-i=\""), 3u);
  EXPECT_EQ(count(*dom, "<tr class=\"r return\" data-i=\""), 2u);
  EXPECT_EQ(count(*dom, "Merkeze dönüş</td>"), 2u);
  const std::vector<std::string> rows{
      "<td><strong>D2</strong><div class=\"id\">Çankaya</div></td><td class=\"num\">1</td><td>V-D2-1</td><td "
      "class=\"num\">1</td><td class=\"stop\">S3</td><td class=\"num\">1</td><td class=\"num\">14</td><td "
      "class=\"num\">10,5</td><td class=\"num\">10,5</td>",
      // VisitNo "1.0", 4 pallets, 2.25 and 12.75 km
      "<td class=\"stop\">S4</td><td class=\"num\">1</td><td class=\"num\">4</td><td class=\"num\">2,2</td><td "
      "class=\"num\">12,8</td>",
      "<td class=\"num\">3</td><td class=\"stop\">Merkeze dönüş</td><td class=\"num\"></td><td "
      "class=\"num\">0</td><td class=\"num\">11,0</td><td class=\"num\">23,8</td>",
      "<td><strong>D1</strong><div class=\"id\">İSTANBUL Merkez</div></td>",
      "<td class=\"stop\">S1</td><td class=\"num\">1</td><td class=\"num\">12.345</td><td "
      "class=\"num\">5,0</td><td class=\"num\">5,0</td>",
      "<td class=\"num\">0</td><td class=\"num\">5,0</td><td class=\"num\">1.234,6</td>",
  };
  for (const auto& row : rows)
    EXPECT_THAT(*dom, HasSubstr(row));
  EXPECT_THAT(*dom, HasSubstr("id=\"route-counter\">5 adım</span>"));
}

// ---- writing ------------------------------------------------------------------------------

TEST(Stage2ReportWrite, FailedWriteLeavesNoPartialFile) {
  ReportFixture f;
  f.write();
  const std::string name = "Velotrasan_Stage2_Yonetim_Raporu_2026_2026-03_3F2A9C1D.html";
  // A folder in the report's place: the final rename fails.
  fs::create_directories(f.results / name / "x");
  // The final rename onto the non-empty folder fails and is reported as an Error.
  EXPECT_THROW(f.generate(f.scenario()), Error);
  // Even after the failure, no temporary file is left in Results.
  for (const auto& entry : fs::directory_iterator(f.results))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  // Once the place is free, a new report replaces an older one whole.
  fs::remove_all(f.results / name);
  // A file already in the report's place is replaced in one step by the new report.
  f.tmp.write(RUN_ID + "/workspace/Results/" + name, "older report");
  const GeneratedReport report = f.generate(f.scenario());
  // The returned hash matches the new file, and none of the older text is left in it.
  EXPECT_EQ(report.sha256, sha256_file(f.results / name));
  EXPECT_THAT(read_file(f.results / name), Not(HasSubstr("older report")));
}

}  // namespace
}  // namespace velotrasan
