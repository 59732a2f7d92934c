// The Stage 1 management report: cross-checks with their tolerances and
// messages, number formats, percentile, escaping and the written page. Each
// test builds a small run workspace (workbooks, CSV masters and lists, a
// distance matrix) in a temporary folder.
#include "app/stage1/stage1_report.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/files.h"
#include "app/io/npy.h"
#include "app/io/xlsx_writer.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int YEAR = 2026;
// The report file name uses the first eight characters of this identifier in upper case, so every
// expected name below ends in "_A1B2C3D4.html".
const std::string RUN_ID = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Creates any missing parent folders and truncates the file. Binary mode writes the text bytes as
// given, including the UTF-8 byte order mark and Turkish characters.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One store row of the assignment workbook. The distance must equal the matrix entry for the store
// and its assigned district, and the four weights of 0.25 add up to the required total of 1.
struct StoreSpec {
  std::string id, name, province;
  std::string assigned;
  double distance;
  double pallets, freq, weight;
};

// A run of three candidate districts (D1, D2 selected; D3 not) and four stores.
struct Fixture {
  // Each Fixture gets its own temporary folder, so tests never see one another's workspaces.
  testing::TempDir tmp;
  fs::path run_dir = tmp / RUN_ID;
  fs::path results = run_dir / "workspace" / "Results";
  fs::path data = run_dir / "workspace" / "Data";

  // The order of the district identifiers matches the rows of the matrix below. A cell is read as
  // matrix[district * 4 + store].
  std::vector<std::string> districts{"D1", "D2", "D3"};
  // rows: districts, columns: stores S1..S4
  std::vector<double> matrix{10, 200, 50, 300,  //
                             120, 20, 60, 30,   //
                             5, 5, 5, 5};
  std::vector<StoreSpec> stores{
      {"S1", "İSTANBUL Işık Mağaza", "İstanbul", "D1", 10, 100, 10, 0.25},
      {"S2", "Mağaza <b>\"Bir\"</b>", "Ankara", "D2", 20, 200, 20, 0.25},
      {"S3", "Kadıköy", "İstanbul", "D1", 50, 300, 30, 0.25},
      {"S4", "Çankaya", "Ankara", "D2", 30, 1234, 40, 0.25},
  };
  std::vector<std::string> fixed_cells{"1", "0"};  // IsFixed of D1, D2 (text; "" writes nothing)
  // Overrides of the KPI values; NaN keeps the value computed from the stores.
  double kpi_objective = NAN;
  // NaN keeps the pallet total summed from the stores. Any other value is written as the KPI total
  // instead.
  double kpi_pallets = NAN;
  int kpi_year = YEAR;
  // Matches the two selected depots and the fixed "k_total" of 2. Raising it makes the selected
  // count disagree with the scenario.
  int depot_count = 2;

  ScenarioRequest scenario() const {
    return ScenarioRequest::from_json({{"year", YEAR}, {"parameters", {{"depot_count", depot_count}}}});
  }

  // Sum of distance times weight: (10 + 20 + 50 + 30) * 0.25 = 27.5 with the default stores.
  double objective() const {
    double total = 0;
    for (const auto& s : stores) total += s.distance * s.weight;
    return total;
  }

  // The run record the report checks against. Its objective and store count must agree with the
  // workbooks on disk.
  RunResult run_result() const {
    RunResult r;
    r.metrics = {{"year", YEAR}, {"objective", objective()}, {"store_count", stores.size()}};
    return r;
  }

  // Kept separate from write() so that a test can rewrite only the assignment workbook after the
  // full workspace exists.
  void write_assignment() const {
    io::write_xlsx_file(results / "store_assignment_2026.xlsx", [&](io::XlsxWriter& w) {
      auto& sh = w.add_sheet("StoreAssignment");
      const char* headers[] = {"StoreID",    "AssignedDistrictID", "AssignedProvince", "AssignedDistrict", "DistanceKm",
                               "TotalPallet_2026", "TotalFreq_2026", "Weight_w", "WeightedKm"};
      // Cell coordinates are one-based {row, column}. Row 1 holds the nine headers and stores
      // start on row 2.
      for (std::uint32_t c = 0; c < 9; ++c) sh.write_string({1, c + 1}, headers[c]);
      std::uint32_t r = 2;
      for (const auto& s : stores) {
        sh.write_string({r, 1}, s.id);
        sh.write_string({r, 2}, s.assigned);
        // Province and district names are derived only from whether the store is assigned to D1.
        // Every other assignment is labelled Ankara · Çankaya.
        sh.write_string({r, 3}, s.assigned == "D1" ? "İstanbul" : "Ankara");
        sh.write_string({r, 4}, s.assigned == "D1" ? "Kadıköy" : "Çankaya");
        sh.write_number({r, 5}, s.distance);
        sh.write_number({r, 6}, s.pallets);
        sh.write_number({r, 7}, s.freq);
        sh.write_number({r, 8}, s.weight);
        // WeightedKm is derived from the spec, so it always agrees with DistanceKm times Weight_w.
        sh.write_number({r, 9}, s.distance * s.weight);
        ++r;
      }
    });
  }

  // Builds the whole run workspace from the current field values. Tests change fields first and
  // then call this.
  void write() const {
    fs::create_directories(results);
    fs::create_directories(data);
    // Only the identifiers in these lists carry meaning. The second column holds placeholders.
    write_text(data / "store_list_2026.csv", "StoreID,StoreName\nS1,a\nS2,b\nS3,c\nS4,d\n");
    write_text(data / "district_list_2026.csv", "DistrictID,Province\nD1,x\nD2,y\nD3,z\n");
    // Saves the 3 × 4 distances row-major: one row per district, one column per store.
    io::write_npy(data / "district_store_km_2026.npy", matrix, {3, 4});
    // The store master starts with a UTF-8 byte order mark. Names are quoted, with any embedded
    // quote doubled as CSV requires, so S2's name survives the round trip.
    std::string sm = "\xEF\xBB\xBFStoreID,StoreName,Province,Latitude,Longitude\n";
    for (const auto& s : stores) sm += s.id + ",\"" + [&] {
      std::string q;
      for (char c : s.name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
      return q;
    }() + "\"," + s.province + ",40.1,32.5\n";
    write_text(data / "store_master.csv", sm);
    write_text(data / "district_master.csv",
               "DistrictID,District,Province,Latitude,Longitude\nD1,Kadıköy,İstanbul,40.99,29.03\n"
               "D2,Çankaya,Ankara,39.9,32.86\nD3,Merkez,Sivas,39.75,37.02\n");

    // Only D1 and D2 are selected. D3 stays a candidate whose row in the matrix holds 5 km to
    // every store.
    io::write_xlsx_file(results / "selected_depots_2026.xlsx", [&](io::XlsxWriter& w) {
      auto& sh = w.add_sheet("SelectedDepots");
      sh.write_string({1, 1}, "DistrictID");
      sh.write_string({1, 2}, "Province");
      sh.write_string({1, 3}, "District");
      sh.write_string({1, 4}, "IsFixed");
      sh.write_string({2, 1}, "D1");
      sh.write_string({2, 2}, "İstanbul");
      sh.write_string({2, 3}, "Kadıköy");
      // An empty entry leaves the IsFixed cell absent rather than writing an empty string.
      if (!fixed_cells[0].empty()) sh.write_string({2, 4}, fixed_cells[0]);
      sh.write_string({3, 1}, "D2");
      sh.write_string({3, 2}, "Ankara");
      sh.write_string({3, 3}, "Çankaya");
      if (!fixed_cells[1].empty()) sh.write_string({3, 4}, fixed_cells[1]);
    });
    write_assignment();
    // Totals of the store columns, used as KPI values unless overridden.
    double pallets = 0, freq = 0;
    for (const auto& s : stores) {
      pallets += s.pallets;
      freq += s.freq;
    }
    // Each KPI value is read from column 2, with its label in column 1.
    io::write_xlsx_file(results / "kpi_stage1_2026.xlsx", [&](io::XlsxWriter& w) {
      auto& sh = w.add_sheet("KPI");
      sh.write_string({1, 1}, "Metric");
      sh.write_string({1, 2}, "Value");
      sh.write_string({2, 1}, "year");
      sh.write_number({2, 2}, kpi_year);
      sh.write_string({3, 1}, "k_total");
      // "k_total" stays 2 whatever depot_count is set to.
      sh.write_number({3, 2}, 2);
      sh.write_string({4, 1}, "Objective (sum distance * w)");
      sh.write_number({4, 2}, std::isnan(kpi_objective) ? objective() : kpi_objective);
      sh.write_string({5, 1}, "Total pallet (2026)");
      sh.write_number({5, 2}, std::isnan(kpi_pallets) ? pallets : kpi_pallets);
      sh.write_string({6, 1}, "Total frequency (2026)");
      sh.write_number({6, 2}, freq);
    });
  }

  // Runs the free function with the scenario, the run folder and the run record built from the
  // current fields.
  GeneratedReport generate() const { return generate_stage1_management_report(scenario(), run_dir, run_result()); }

  // The message of the report failure, or "" when the report was written.
  std::string failure() const {
    // Only Stage1ReportError is caught. Any other exception escapes and fails the calling test.
    try {
      generate();
      return "";
    } catch (const Stage1ReportError& e) {
      return e.what();
    }
  }

  // Used after a failed report. It confirms that neither a finished page nor a temporary file is
  // left in Results.
  bool html_left_behind() const {
    for (const auto& entry : fs::directory_iterator(results)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".html") || name.ends_with(".tmp")) return true;
    }
    return false;
  }
};

std::string read(const fs::path& p) { return read_file(p); }

// ---- helpers -----------------------------------------------------------------

TEST(Stage1ReportFormat, FileName) {
  // The file name is built from the year and the upper-cased first eight characters of the run
  // identifier.
  EXPECT_THAT(stage1_report_file_name(2026, "a1b2c3d4e5f6"), EndsWith("_A1B2C3D4.html"));
  EXPECT_EQ(stage1_report_file_name(2026, "a1b2c3d4e5f6"), "Velotrasan_Stage1_Yonetim_Raporu_2026_A1B2C3D4.html");
}

// ---- the written report ------------------------------------------------------------

TEST(Stage1Report, WritesSelfContainedPage) {
  Fixture f;
  f.write();
  // The generator class is exercised here, while the other tests use the free function.
  Stage1ReportGenerator generator;
  GeneratedReport report = generator.generate(f.scenario(), f.run_dir, f.run_result());
  EXPECT_THAT(report.name, EndsWith("_A1B2C3D4.html"));
  EXPECT_EQ(report.name, "Velotrasan_Stage1_Yonetim_Raporu_2026_A1B2C3D4.html");
  EXPECT_EQ(report.media_type, "text/html; charset=utf-8");
  EXPECT_EQ(report.relative_path, "workspace/Results/" + report.name);
  const fs::path file = f.run_dir / report.relative_path;
  ASSERT_TRUE(fs::is_regular_file(file));
  // Size and hash in the result must describe the bytes actually on disk.
  EXPECT_EQ(report.size_bytes, static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_EQ(report.sha256, sha256_file(file));
  // A successful write leaves no temporary file behind.
  for (const auto& entry : fs::directory_iterator(f.results))
    EXPECT_THAT(entry.path().filename().string(), Not(EndsWith(".tmp")));

  // VELOTRASAN_KEEP_REPORT=<path> keeps a copy of the page (for a screenshot
  // with tools/report_screenshot.sh).
  if (const char* keep = std::getenv("VELOTRASAN_KEEP_REPORT"))
    fs::copy_file(file, keep, fs::copy_options::overwrite_existing);

  const std::string html = read(file);
  EXPECT_THAT(html, HasSubstr("<html lang=\"tr\">"));
  EXPECT_THAT(html, HasSubstr("default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:"));
  EXPECT_THAT(html, HasSubstr("<title>Velotrasan Stage 1 Yönetim Raporu · 2026</title>"));
  EXPECT_THAT(html, HasSubstr("Koşu: " + RUN_ID));
  // Only D1 has IsFixed "1".
  EXPECT_THAT(html, HasSubstr("1 sabit merkez"));
  EXPECT_THAT(html, HasSubstr("Yıllık palet"));
  // Total pallets 100 + 200 + 300 + 1234 = 1834, printed with a dot as the thousands separator.
  EXPECT_THAT(html, HasSubstr("1.834"));  // total pallets
  EXPECT_THAT(html, HasSubstr("%50"));    // pallet weight
  // outline rings and one marker per centre, the fixed one marked
  EXPECT_THAT(html, HasSubstr("<path class=\"country\" d=\"M 803.1 306.5 L "));
  // The marker for D1 carries the extra "fixed" class because its IsFixed cell is "1".
  EXPECT_THAT(html, HasSubstr("class=\"map-marker fixed\""));
  // D1 serves S1 and S3, hence two stores.
  EXPECT_THAT(html, HasSubstr("İstanbul · Kadıköy · 2 mağaza"));
  // The page must not reference any external resource: no namespace URL, no remote source and no
  // linked stylesheet.
  EXPECT_THAT(html, Not(HasSubstr("http://www.w3.org/1999")));
  EXPECT_THAT(html, Not(HasSubstr("src=\"http")));
  EXPECT_THAT(html, Not(HasSubstr("<link")));
  // sections in order
  std::size_t last = 0;
  for (const char* heading : {"Yönetici özeti", "Türkiye aktarma merkezi ağı", "Merkez dağılımı", "Merkez karnesi",
                              "Mağaza–merkez besleme planı", "Metodoloji ve izlenebilirlik",
                              "Velotrasan yerel optimizasyon uygulaması · Stage 1 · Koşu"}) {
    std::size_t at = html.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  // the filter keys both sides with the shared search rule
  EXPECT_THAT(html, HasSubstr("function searchKey("));
  EXPECT_THAT(html, HasSubstr("var q=searchKey(search.value.trim())"));
  // rows carry their filter data; search text keyed (Turkish lower case, one i)
  EXPECT_THAT(html, HasSubstr("data-centre=\"D1\" data-risk=\"normal\" data-search=\"s1 istanbul işik mağaza istanbul "
                              "istanbul · kadiköy çankaya\""));
  // The "<" in this label must be written as an entity.
  EXPECT_THAT(html, HasSubstr("&lt; 150 km"));
  // sources: eight inputs
  EXPECT_THAT(html, HasSubstr(sha256_file(f.data / "store_master.csv").substr(0, 16) + "…"));
  EXPECT_THAT(html, HasSubstr("district_store_km_2026.npy"));
}

TEST(Stage1Report, EscapesStoreNamesInTextAndAttributes) {
  Fixture f;
  f.write();
  const std::string html = read(f.run_dir / f.generate().relative_path);
  // S2's name must be escaped both in table text and in the data-search attribute. The attribute
  // holds the lower-cased form of the name.
  EXPECT_THAT(html, HasSubstr("<td>Mağaza &lt;b&gt;&quot;Bir&quot;&lt;/b&gt;</td>"));
  EXPECT_THAT(html, HasSubstr("data-search=\"s2 mağaza &lt;b&gt;&quot;bir&quot;&lt;/b&gt; ankara"));
  EXPECT_THAT(html, Not(HasSubstr("<b>\"Bir\"")));
  EXPECT_THAT(html, Not(HasSubstr("<b>\"bir\"")));
}

TEST(Stage1Report, SecondCentreTieGoesToSmallestIdentifierWithZeroExtra) {
  Fixture f;
  // Cell 1 * 4 + 2 is D2's distance to S3. Setting it to 50 ties D1, so D2 becomes S3's second
  // centre with 0,0 km extra.
  f.matrix[1 * 4 + 2] = 50;  // D2 to S3 equals D1 to S3
  f.write();
  const std::string html = read(f.run_dir / f.generate().relative_path);
  // S3 row: second centre Ankara · Çankaya at 50,0 with 0,0 extra and low dependency
  EXPECT_THAT(html, HasSubstr("<td>Ankara · Çankaya</td><td class=\"num\">50,0</td><td class=\"num\">0,0</td><td><span "
                              "class=\"badge normal\">Normal</span></td><td><span class=\"badge normal\">Düşük</span>"));
}

// ---- cross-checks --------------------------------------------------------------------

TEST(Stage1Report, DistanceToleranceAgainstMatrix) {
  {
    Fixture f;
    // 0.01 km off the matrix value of 10 is accepted, while 0.03 km off is rejected.
    f.stores[0].distance = 10.01;
    f.write();
    EXPECT_EQ(f.failure(), "");
  }
  {
    Fixture f;
    f.stores[0].distance = 10.03;
    f.write();
    EXPECT_EQ(f.failure(), "Mağaza S1 atama mesafesi koşu matrisiyle uyuşmuyor.");
    // A rejected report must not leave a page or temporary file in Results.
    EXPECT_FALSE(f.html_left_behind());
  }
}

TEST(Stage1Report, AssignmentToSecondNearestCentre) {
  {
    Fixture f;
    // D2 at 49.99 km is nearer to S3 than D1 at 50, yet the 0.01 km difference passes.
    f.matrix[1 * 4 + 2] = 49.99;  // D2 is 0.01 km closer to S3 than its centre D1
    f.write();
    EXPECT_EQ(f.failure(), "");
  }
  {
    Fixture f;
    // A 0.05 km gap is too large, so S3 counts as not assigned to its nearest selected centre.
    f.matrix[1 * 4 + 2] = 49.95;
    f.write();
    EXPECT_EQ(f.failure(), "Mağaza S3 en yakın seçili merkeze atanmamış.");
  }
}

TEST(Stage1Report, WeightSumBounds) {
  {
    Fixture f;
    // The weights sum to 0.9999995, which passes. With 0.24999 the sum is 0.99999, which fails,
    // and the message prints the sum with nine decimals.
    f.stores[3].weight = 0.2499995;
    f.write();
    EXPECT_EQ(f.failure(), "");
  }
  {
    Fixture f;
    f.stores[3].weight = 0.24999;
    f.write();
    EXPECT_EQ(f.failure(), "Mağaza ağırlıkları toplamı 1 olmalı; bulunan 0.999990000.");
  }
}

TEST(Stage1Report, EmptyFixedFlagFails) {
  Fixture f;
  // D2's IsFixed cell is left out of the workbook, which is not a valid true/false value.
  f.fixed_cells[1] = "";
  f.write();
  EXPECT_EQ(f.failure(), "Merkez D2 sabit bilgisi doğru/yanlış değeri değil.");
}

TEST(Stage1Report, KpiAndRunMetricsChecks) {
  {
    Fixture f;
    // The KPI objective is 0.05 above the sum from the assignment workbook.
    f.kpi_objective = f.objective() + 0.05;
    f.write();
    EXPECT_EQ(f.failure(), "Objective toplamı teknik KPI çıktısıyla uyuşmuyor.");
  }
  {
    Fixture f;
    f.kpi_year = 2025;
    f.write();
    EXPECT_EQ(f.failure(), "Teknik KPI yılı senaryo yılıyla uyuşmuyor.");
  }
  {
    Fixture f;
    f.write();
    RunResult r = f.run_result();
    // Only the run record is changed here. The workbooks still agree with each other.
    r.metrics["objective"] = f.objective() + 1;
    // The rethrow lets EXPECT_THROW confirm the type after EXPECT_STREQ has checked the message.
    EXPECT_THROW(
        {
          try {
            generate_stage1_management_report(f.scenario(), f.run_dir, r);
          } catch (const Stage1ReportError& e) {
            EXPECT_STREQ(e.what(), "Amaç değeri çalışma kaydıyla uyuşmuyor.");
            throw;
          }
        },
        Stage1ReportError);
  }
  {
    Fixture f;
    // The scenario asks for three centres while the workbook selects two.
    f.depot_count = 3;
    f.write();
    EXPECT_EQ(f.failure(), "Seçilen merkez sayısı senaryo parametresiyle uyuşmuyor.");
  }
}

TEST(Stage1Report, WorkbookChangedAfterRunFails) {
  Fixture f;
  f.write();
  // The assignment workbook is rewritten after the run: one store's pallets
  // no longer add up to the KPI workbook's total.
  f.stores[1].pallets = 250;
  // S2's pallets go from 200 to 250, so the assignment sums to 1884 while the KPI workbook still
  // says 1834.
  f.write_assignment();
  EXPECT_EQ(f.failure(), "Total pallet toplamı teknik KPI çıktısıyla uyuşmuyor.");
  EXPECT_FALSE(f.html_left_behind());
}

TEST(Stage1Report, MissingInputs) {
  {
    Fixture f;
    f.write();
    fs::remove(f.results / "kpi_stage1_2026.xlsx");
    EXPECT_EQ(f.failure(), "Stage 1 rapor girdisi bulunamadı: kpi_stage1_2026.xlsx");
  }
  {
    Fixture f;
    f.write();
    fs::remove(f.data / "store_master.csv");
    EXPECT_EQ(f.failure(), "Koşu veri anlık görüntüsünde dosya bulunamadı: store_master.csv");
  }
  {
    Fixture f;
    // Without write() not even the Results folder exists.
    EXPECT_EQ(f.failure(), "Koşu Results klasörü bulunamadı.");
  }
}

TEST(Stage1Report, OlderWorkbookMasters) {
  Fixture f;
  f.write();
  // With the CSV masters removed, the report reads the .xlsm masters instead. Their data starts on
  // row 5 under a title row, and each coordinate pair sits in one cell split by ";" or ",", with
  // or without a space.
  fs::remove(f.data / "store_master.csv");
  fs::remove(f.data / "district_master.csv");
  io::write_xlsx_file(f.data / "store-store.xlsm", [&](io::XlsxWriter& w) {
    auto& sh = w.add_sheet("Stores");
    sh.write_string({1, 1}, "title row");
    std::uint32_t r = 5;
    for (const auto& s : f.stores) {
      sh.write_string({r, 1}, s.id);
      sh.write_string({r, 2}, s.name);
      sh.write_string({r, 3}, s.province);
      sh.write_string({r, 4}, "40.1; 32.5");
      ++r;
    }
  });
  io::write_xlsx_file(f.data / "district-store.xlsm", [&](io::XlsxWriter& w) {
    auto& sh = w.add_sheet("Districts");
    sh.write_string({5, 1}, "D1");
    sh.write_string({5, 2}, "İstanbul");
    sh.write_string({5, 3}, "Kadıköy");
    sh.write_string({5, 4}, "40.99, 29.03");
    sh.write_string({6, 1}, "D2");
    sh.write_string({6, 2}, "Ankara");
    sh.write_string({6, 3}, "Çankaya");
    sh.write_string({6, 4}, "39.9,32.86");
  });
  EXPECT_EQ(f.failure(), "");
  // A coordinate outside the world fails.
  io::write_xlsx_file(f.data / "district-store.xlsm", [&](io::XlsxWriter& w) {
    auto& sh = w.add_sheet("Districts");
    sh.write_string({5, 1}, "D1");
    sh.write_string({5, 2}, "İstanbul");
    sh.write_string({5, 3}, "Kadıköy");
    // A latitude of 95 lies beyond the 90-degree limit.
    sh.write_string({5, 4}, "95, 29.03");
  });
  EXPECT_EQ(f.failure(), "Merkez D1 koordinatı dünya sınırları dışında.");
}

}  // namespace
}  // namespace velotrasan
