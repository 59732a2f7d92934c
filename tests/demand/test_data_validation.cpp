/*
 * Exercises demand-workbook validation end to end: the header-key and month-text helpers, the
 * issue collector's cap, the archive container check on crafted .xlsx bytes, parsing one workbook
 * into per-store monthly values, and validating a frequency/pallet pair against a project's store
 * list and any stored baseline. Fixture helpers build workbooks in memory from SheetRows. Vector
 * index 0 is the header, and index i is sheet row i+1. The pair tests share a temporary project
 * directory, and several write the canonical output back into its data directory so that a later
 * call in the same test compares against it.
 */
#include "app/demand/data_validation.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/core/errors.h"
#include "app/io/text_cells.h"
#include "app/io/xlsx_container_check.h"
#include "app/io/xlsx_reader.h"
#include "tests/demand/demand_fixtures.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;
using io::test_support::FixtureEntry;
using io::test_support::make_zip;

// Every test uses this year, so the expected month columns are 2026-01 to 2026-12. The pair
// fixture only prepares network lists for this year, which the 2027 case relies on.
constexpr int YEAR = 2026;

// ---- building blocks ----------------------------------------------------------

TEST(DemandHeaders, KeysAndStoreColumnNames) {
  // Each case pairs a raw header with the key header_key must give, and says whether that key
  // names the store column.
  struct Case {
    std::string header;
    std::string key;
    bool store_column;
  };
  const std::vector<Case> cases{
      {"StoreID", "storeid", true},
      {"  storeid  ", "storeid", true},
      {"MAĞAZA", "mağaza", true},
      {"Magaza", "magaza", true},
      {"\xEF\xBB\xBFStoreID", "storeid", true},
      {"Store ID", "store id", false},
      {"Store\xC2\xA0\xC2\xA0 ID", "store id", false},
      {"İl", "il", false},
      {"IL", "il", false},
      {"ŞEHİR", "şehir", false},
      {"MAĞAZA ADI", "mağaza adi", false},
      {"Mağaza Adı", "mağaza adi", false},
  };
  // The store-column check runs on the computed key, so a fault in header_key shows in both
  // expectations, each tagged with the raw header.
  for (const Case& c : cases) {
    EXPECT_EQ(header_key(c.header), c.key) << c.header;
    EXPECT_EQ(is_store_id_header_key(header_key(c.header)), c.store_column) << c.header;
  }
}

TEST(DemandHeaders, MonthTexts) {
  // expected_months gives the twelve YYYY-MM texts of the year in order.
  const auto months = expected_months(2026);
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months.front(), "2026-01");
  EXPECT_EQ(months.back(), "2026-12");
  // Month headers are accepted after trimming and for any year. Only a four-digit year, a dash and
  // a two-digit month from 01 to 12 pass, so 2026-1, 2026/01 and a full date are refused.
  for (const char* good : {"2026-01", " 2026-12 ", "1999-10"}) EXPECT_TRUE(is_month_header(good)) << good;
  for (const char* bad : {"2026-13", "2026-00", "2026-1", "26-01", "2026/01", "2026-01-01", ""})
    EXPECT_FALSE(is_month_header(bad)) << bad;
}

// The collector keeps the first 200 issues and folds the rest into one trailing
// issue_limit_reached entry whose count is the overflow. Adding 250 leaves 200 kept plus one entry
// with count 50, 201 in all.
TEST(DemandIssueCollector, KeepsTwoHundredAndCountsTheRest) {
  IssueCollector collector;
  for (int i = 0; i < 250; ++i) collector.add(ValidationIssue{"blank_demand", "x"});
  auto issues = collector.finalise();
  ASSERT_EQ(issues.size(), 201u);
  EXPECT_EQ(issues.back().code, "issue_limit_reached");
  EXPECT_EQ(issues.back().count, 50);
  EXPECT_EQ(issues.back().message,
            "50 ek bulgu yanıt boyutunu sınırlamak için gösterilmedi. Dosyayı düzelttikten sonra yeniden doğrulayın.");

  // Below the cap, finalise adds no summary entry.
  IssueCollector few;
  few.add(ValidationIssue{"a", "b"});
  EXPECT_EQ(few.finalise().size(), 1u);
}

// ---- container check -----------------------------------------------------------

std::string valid_sheet() { return sheet_workbook({demand_header(YEAR), demand_row("S1", [](int) { return 1; })}); }

// Builds a one-sheet workbook named Talep with an empty A1:M2 worksheet plus the given archive
// entries. Each hostile case therefore differs from an acceptable workbook only by those entries.
std::string with_extra_entries(std::vector<FixtureEntry> extra) {
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({"Talep", io::test_support::worksheet_xml("", "A1:M2")});
  book.extra_entries = std::move(extra);
  return io::test_support::make_xlsx(book);
}

// Builds the same single-sheet workbook with a chosen dimension record. As the "no dimension" case
// shows, an empty string leaves the sheet without a dimension record.
std::string sheet_with_dimension(const std::string& dimension) {
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({"Talep", io::test_support::worksheet_xml("", dimension)});
  return io::test_support::make_xlsx(book);
}

// Produces count small XML entries with distinct names, used to push the archive's entry count to
// a chosen total.
std::vector<FixtureEntry> filler_entries(int count) {
  std::vector<FixtureEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"docProps/x" + std::to_string(i) + ".xml", "<a/>"});
  return entries;
}

// Every case must yield a container problem. The expected text is compared exactly unless it
// starts with ~, in which case the rest is a case-insensitive regex. That covers messages with a
// computed ratio or ones that come from a lower reading layer.
TEST(DemandContainerCheck, RefusesHostileArchives) {
  struct Case {
    std::string name;
    std::string content;
    std::string expected;  // exact reason, or a regex when it starts with "~"
  };
  // Two MiB of zero bytes compresses far past the accepted ratio.
  const std::string zeros(2u << 20, '\0');
  const std::string small_zeros(900u << 10, '\0');
  std::string bomb_sheet = io::test_support::worksheet_xml("", "A1:M2");
  // Inserts 2 MiB of spaces before sheetData, so the worksheet itself, not a media entry, trips
  // the ratio check.
  bomb_sheet.insert(bomb_sheet.find("<sheetData>"), std::string(2u << 20, ' '));
  // Stores the sheet part under worksheets/data.xml; the check then reports that no worksheet
  // entry was found.
  io::test_support::FixtureWorkbook renamed;
  renamed.sheets.push_back({"Talep", io::test_support::worksheet_xml("", "A1:M2"), "", "worksheets/data.xml",
                            "xl/worksheets/data.xml"});
  io::test_support::FixtureWorkbook doctype;
  // A worksheet carrying a DOCTYPE with an entity declaration is refused; the regex matches the
  // message loosely.
  doctype.sheets.push_back({"Talep", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><worksheet/>"});
  io::test_support::FixtureWorkbook bomb;
  bomb.sheets.push_back({"Talep", bomb_sheet});

  // The base workbook plus 510 fillers totals 513 entries, one past the 512 accepted below.
  // Renaming a second worksheet onto sheet1.xml gives two entries with one name. Column BM and row
  // 20001 are each one past the largest accepted dimension, A1:BL20000, and row 0 lies outside the
  // range.
  const std::vector<Case> cases{
      {"513 entries", with_extra_entries(filler_entries(513 - 3)), "Arşivde olağandışı sayıda öğe var: 513"},
      {"duplicate worksheet entry",
       io::test_support::with_renamed_entry(
           with_extra_entries({{"xl/worksheets/sheet9.xml", io::test_support::worksheet_xml("", "A1:M2")}}),
           "xl/worksheets/sheet9.xml", "xl/worksheets/sheet1.xml"),
       "Arşivde yinelenen dosya adı var."},
      {"ratio above 100", with_extra_entries({{"xl/media/big.bin", zeros}}),
       "~^Şüpheli sıkıştırma oranı \\(\\d+\\.\\d:1\\): xl/media/big\\.bin$"},
      {"zip bomb worksheet", io::test_support::make_xlsx(bomb),
       "~^Şüpheli sıkıştırma oranı \\(\\d+\\.\\d:1\\): xl/worksheets/sheet1\\.xml$"},
      {"parent component", with_extra_entries({{"xl/../../evil.xml", "<a/>"}}),
       "Çalışma kitabında güvenli olmayan arşiv yolu var."},
      {"absolute path", with_extra_entries({{"/etc/evil.xml", "<a/>"}}),
       "Çalışma kitabında güvenli olmayan arşiv yolu var."},
      {"symbolic link", with_extra_entries({{"xl/media/link", "/etc/passwd", false, 0120777}}),
       "Çalışma kitabında güvenli olmayan arşiv yolu var."},
      {"encrypted entry", with_extra_entries({{"xl/media/secret.bin", "x", false, 0, "parola"}}),
       "Parola ile şifrelenmiş çalışma kitabı desteklenmiyor."},
      {"worksheet part named otherwise", io::test_support::make_xlsx(renamed),
       "Çalışma kitabında worksheet XML kaydı bulunamadı."},
      {"no dimension", sheet_with_dimension(""), "Worksheet dimension kaydı bulunamadı: xl/worksheets/sheet1.xml"},
      {"whole columns", sheet_with_dimension("A:M"),
       "Geçersiz worksheet dimension kaydı: xl/worksheets/sheet1.xml: A:M"},
      {"column 65", sheet_with_dimension("A1:BM10"),
       "Worksheet boyutu güvenli sınırı aşıyor: xl/worksheets/sheet1.xml: A1:BM10"},
      {"row 20001", sheet_with_dimension("A1:M20001"),
       "Worksheet boyutu güvenli sınırı aşıyor: xl/worksheets/sheet1.xml: A1:M20001"},
      {"row 0", sheet_with_dimension("A0:M5"),
       "Worksheet boyutu güvenli sınırı aşıyor: xl/worksheets/sheet1.xml: A0:M5"},
      {"doctype", io::test_support::make_xlsx(doctype), "~DOCTYPE|DTD|entit"},
      {"not a zip", "just text", "~."},
      {"OLE (password-protected workbook)", std::string(io::kOleSignature) + std::string(600, '\0'), "~."},
  };
  for (const Case& c : cases) {
    auto problem = io::xlsx_container_problem(c.content);
    ASSERT_TRUE(problem.has_value()) << c.name;
    // rfind at position 0 only matches a prefix, so this is a starts-with test for the regex
    // marker.
    if (c.expected.rfind("~", 0) == 0) {
      EXPECT_TRUE(std::regex_search(*problem, std::regex(c.expected.substr(1), std::regex::icase)))
          << c.name << ": " << *problem;
    } else {
      EXPECT_EQ(*problem, c.expected) << c.name;
    }
    // The validating wrapper must return false and record exactly one invalid_xlsx_container
    // issue. That issue carries the kind passed in and the same problem text after a fixed prefix.
    IssueCollector errors;
    EXPECT_FALSE(validate_xlsx_container(c.content, DataKind::pallet, errors)) << c.name;
    auto issues = errors.finalise();
    ASSERT_EQ(issues.size(), 1u) << c.name;
    EXPECT_EQ(issues[0].code, "invalid_xlsx_container");
    EXPECT_EQ(issues[0].kind, DataKind::pallet);
    EXPECT_EQ(issues[0].message, "Dosya geçerli ve güvenli bir .xlsx değil: " + *problem);
  }
}

// Each limit's own value passes, so the refusals above are strict comparisons. Entry sizes this
// small are not refused for ratio even though the zeros compress very well.
TEST(DemandContainerCheck, AcceptsTheLimitsThemselves) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"512 entries", with_extra_entries(filler_entries(512 - 3))},
      {"900 KiB at a high ratio", with_extra_entries({{"xl/media/small.bin", std::string(900u << 10, '\0')}})},
      {"largest dimension", sheet_with_dimension("A1:BL20000")},
      {"single cell dimension", sheet_with_dimension("A1")},
      {"ordinary workbook", valid_sheet()},
  };
  for (const auto& [name, content] : cases) EXPECT_EQ(io::xlsx_container_problem(content), std::nullopt) << name;
}

// with_declared_size rewrites the size recorded for an entry and leaves its data unchanged.
TEST(DemandContainerCheck, LyingEntrySizesAreRefused) {
  using io::test_support::with_declared_size;
  const std::string book = valid_sheet();
  // Declared far above the limits: refused from the directory alone.
  EXPECT_EQ(io::xlsx_container_problem(with_declared_size(book, "xl/worksheets/sheet1.xml", 30u << 20)),
            "Açılmış çalışma kitabı 25 MB sınırını aşıyor.");
  // At 21 MiB the declaration stays under the whole-workbook limit that the 30 MiB case tripped,
  // so only the per-entry limit is reported, naming the entry.
  EXPECT_EQ(io::xlsx_container_problem(with_declared_size(book, "xl/worksheets/sheet1.xml", 21u << 20)),
            "Arşiv öğesi 20 MB sınırını aşıyor: xl/worksheets/sheet1.xml");
  // Declared smaller than the data: the workbook cannot be read and nothing is taken from it.
  IssueCollector errors;
  // Here the failure comes through parse_demand, which must return normally and record an issue
  // instead of propagating an error out of the test.
  ParsedDemand parsed = parse_demand(with_declared_size(book, "xl/worksheets/sheet1.xml", 40), DataKind::frequency,
                                     YEAR, {"S1"}, errors);
  EXPECT_FALSE(parsed.complete);
  EXPECT_TRUE(parsed.values.empty() || !errors.empty());
  EXPECT_FALSE(errors.empty());
}

// ---- one workbook ---------------------------------------------------------------

struct Parsed {
  // Parse result together with the finalised issue list, so each test sees the capped list.
  ParsedDemand demand;
  std::vector<ValidationIssue> errors;
};

// Parses as frequency data for YEAR against an expected store list that defaults to S1, S2 and S3.
Parsed parse(const std::string& content, const std::vector<std::string>& expected = {"S1", "S2", "S3"}) {
  IssueCollector errors;
  // parse_demand writes into the collector, so finalise has to follow it; the issues are filled in
  // after construction.
  Parsed out{parse_demand(content, DataKind::frequency, YEAR, expected, errors), {}};
  out.errors = errors.finalise();
  return out;
}

TEST(DemandParse, CompleteWorkbookGivesEveryValue) {
  // The value is s*100+m, with s the store's position and m the month index from 0. S2 is position
  // 1 and March is index 2, which gives 102.
  auto p = parse(demand_workbook(YEAR, {"S1", "S2", "S3"}, [](std::size_t s, int m) { return s * 100 + m; }));
  EXPECT_TRUE(p.errors.empty());
  EXPECT_TRUE(p.demand.complete);
  EXPECT_EQ(p.demand.sheet, "Talep");
  EXPECT_EQ(p.demand.values.at("S2").at("2026-03"), 102);
  EXPECT_EQ(p.demand.values.at("S3").size(), 12u);
}

// Each header variant goes through a full parse. A refused header gives exactly one
// store_id_column_invalid issue that names the sheet, and no cell findings follow it.
TEST(DemandParse, StoreColumnHeaderRules) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"StoreID", true}, {"  storeid ", true}, {"MAĞAZA", true}, {"Store ID", false}};
  for (const auto& [header, accepted] : cases) {
    // The second argument to demand_header replaces the store column's header text.
    SheetRows rows{demand_header(YEAR, header)};
    for (const char* s : {"S1", "S2", "S3"}) rows.push_back(demand_row(s, [](int) { return 1; }));
    auto p = parse(sheet_workbook(rows));
    EXPECT_EQ(p.demand.complete, accepted) << header;
    if (!accepted) {
      ASSERT_EQ(p.errors.size(), 1u);
      EXPECT_EQ(p.errors[0].code, "store_id_column_invalid");
      EXPECT_EQ(p.errors[0].message, "İlk sayfada tam olarak bir StoreID kolonu bulunmalıdır.");
      EXPECT_EQ(p.errors[0].sheet, "Talep");
    }
  }
}

// Each defective header must put its own code first, with the given count and examples.
TEST(DemandParse, HeaderDefects) {
  struct Case {
    std::string name;
    std::vector<std::string> header;
    std::string code;
    std::optional<std::int64_t> count;
    Json examples;
  };
  std::vector<std::string> dated = demand_header(YEAR);
  dated[3] = "n:46082";  // 2026-03 entered as a date serial: a number, not the month text
  std::vector<std::string> other_year = demand_header(YEAR);
  // 2025-12 is added before 2025-01, yet the examples come out as 2025-01, 2025-12, so wrong-year
  // examples are sorted.
  other_year.push_back("2025-12");
  other_year.push_back("2025-01");
  std::vector<std::string> duplicated = demand_header(YEAR);
  // Ad and AD both key to "ad". Duplicates are found on keys and reported once with the key.
  duplicated.push_back("Ad");
  duplicated.push_back(" AD ");
  const std::vector<Case> cases{
      {"date-valued month", dated, "missing_month_columns", 1, Json::array({"2026-03"})},
      {"months of another year", other_year, "wrong_year_month_columns", 2, Json::array({"2025-01", "2025-12"})},
      {"duplicate headers", duplicated, "duplicate_columns", 1, Json::array({"ad"})},
  };
  for (const Case& c : cases) {
    SheetRows rows{c.header};
    for (const char* s : {"S1", "S2", "S3"}) rows.push_back(demand_row(s, [](int) { return 1; }));
    auto p = parse(sheet_workbook(rows));
    EXPECT_FALSE(p.demand.complete) << c.name;
    ASSERT_FALSE(p.errors.empty()) << c.name;
    EXPECT_EQ(p.errors[0].code, c.code) << c.name;
    EXPECT_EQ(p.errors[0].count, c.count) << c.name;
    EXPECT_EQ(p.errors[0].examples, c.examples) << c.name;
  }
  // Only 2026-01 is present, so eleven months are missing; the message names the year and no
  // values are taken.
  SheetRows missing{{"StoreID", "2026-01"}};
  auto p = parse(sheet_workbook(missing));
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0].message, "2026 için 12 ay kolonunun tamamı zorunludur.");
  EXPECT_EQ(p.errors[0].count, 11);
  EXPECT_TRUE(p.demand.values.empty());
}

// Each case puts one cell at S2's 2026-05. Accepted cells give their integer value; refused cells
// give exactly one issue that points at that cell.
TEST(DemandParse, MonthCellRules) {
  struct Case {
    std::string cell;
    std::string code;  // "" when accepted
    std::int64_t value = 0;
  };
  // Whole values from 0 to 1000000000 pass, and 3.0 reads as 3. One above that, or 1e300, is too
  // large. 1e400 and -1e400 lie beyond double range and are non-finite, while 1e-400 reads as 0
  // and passes. The b:, s: and e: cells are non-numeric, and whitespace-only text counts as blank.
  const std::vector<Case> cases{
      {"n:3", "", 3},
      {"n:3.0", "", 3},
      {"n:0", "", 0},
      {"n:1000000000", "", 1000000000},
      {"n:3.5", "fractional_demand"},
      {"n:-1", "negative_demand"},
      {"n:1e300", "demand_value_too_large"},
      {"n:1000000001", "demand_value_too_large"},
      {"n:1e400", "non_finite_demand"},
      {"n:-1e400", "non_finite_demand"},
      {"n:1e-400", "", 0},
      {"b:1", "non_numeric_demand"},
      {"s:5", "non_numeric_demand"},
      {"e:#N/A", "non_numeric_demand"},
      {"f:1+2", "formula_not_allowed"},
      {"", "blank_demand"},
      {"s:   ", "blank_demand"},
  };
  for (const Case& c : cases) {
    SheetRows rows{demand_header(YEAR), demand_row("S1", [](int) { return 1; }),
                   demand_row("S2", [](int) { return 1; }), demand_row("S3", [](int) { return 1; })};
    // Row index 2 is sheet row 3 and holds S2. Index 5 is column F: A holds StoreID and B to M the
    // months, so F is 2026-05.
    rows[2][5] = c.cell;  // S2, 2026-05, column F
    auto p = parse(sheet_workbook(rows));
    if (c.code.empty()) {
      EXPECT_TRUE(p.errors.empty()) << c.cell;
      EXPECT_TRUE(p.demand.complete) << c.cell;
      EXPECT_EQ(p.demand.values.at("S2").at("2026-05"), c.value) << c.cell;
      continue;
    }
    ASSERT_EQ(p.errors.size(), 1u) << c.cell;
    const ValidationIssue& e = p.errors[0];
    EXPECT_EQ(e.code, c.code) << c.cell;
    EXPECT_EQ(e.row, 3);
    EXPECT_EQ(e.column, "F");
    EXPECT_EQ(e.store_id, "S2");
    EXPECT_EQ(e.month, "2026-05");
    EXPECT_EQ(e.kind, DataKind::frequency);
    EXPECT_FALSE(p.demand.complete);
    // The refused cell is left out of the values, while the store's other eleven months remain.
    EXPECT_EQ(p.demand.values.at("S2").count("2026-05"), 0u);
    EXPECT_EQ(p.demand.values.at("S2").size(), 11u);
  }
}

TEST(DemandParse, RowRules) {
  // A row with only a name filled is skipped; a store with twelve empty
  // months gives twelve blank cells; numbers and texts normalise alike.
  SheetRows rows{{"StoreID", "Ad"}, {}};
  // The header is StoreID, Ad and then the months, so the month columns start at C here, one later
  // than with demand_header.
  for (const auto& m : expected_months(YEAR)) rows[0].push_back(m);
  // Builds a row of store cell, name cell and the same value in all twelve months.
  auto row = [](std::string store, std::string name, std::string month_value) {
    std::vector<std::string> r{std::move(store), std::move(name)};
    for (int m = 0; m < 12; ++m) r.push_back(month_value);
    return r;
  };
  rows[1] = row("", "Yalnız ad", "");
  rows.push_back(row("S1", "", ""));
  rows.push_back(row("n:1001", "", "n:1"));
  rows.push_back(row("s:01001", "", "n:1"));
  rows.push_back(row("f:A1", "", "n:1"));
  rows.push_back(row("s:  ", "", "n:1"));
  rows.push_back(row("S9", "", "n:1"));
  // Expected stores are S1, 1001 and S2. Sheet row 2 has only a name and is skipped. Row 3 is S1
  // with twelve blank cells. Rows 4 (number 1001) and 5 (text 01001) both normalise to 1001, and
  // the duplicate is reported at row 5 with both rows. Row 6 has a formula id and row 7 a blank
  // id. S9 is extra and S2 missing, for 12+5 = 17 issues.
  auto p = parse(sheet_workbook(rows), {"S1", "1001", "S2"});
  std::map<std::string, int> counts;
  for (const auto& e : p.errors) ++counts[e.code];
  EXPECT_EQ(counts["blank_demand"], 12);
  EXPECT_EQ(counts["duplicate_store_id"], 1);
  EXPECT_EQ(counts["formula_not_allowed"], 1);
  EXPECT_EQ(counts["blank_store_id"], 1);
  EXPECT_EQ(counts["missing_store_ids"], 1);
  EXPECT_EQ(counts["extra_store_ids"], 1);
  EXPECT_EQ(p.errors.size(), 17u);
  for (const auto& e : p.errors) {
    if (e.code == "duplicate_store_id") {
      EXPECT_EQ(e.message, "StoreID birden fazla satırda bulunuyor: 1001");
      EXPECT_EQ(e.examples, Json::array({4, 5}));
      EXPECT_EQ(e.row, 5);
      EXPECT_EQ(e.column, "StoreID");
    }
    if (e.code == "formula_not_allowed") EXPECT_EQ(e.message, "StoreID formül olamaz.");
    if (e.code == "missing_store_ids") EXPECT_EQ(e.examples, Json::array({"S2"}));
    if (e.code == "extra_store_ids") EXPECT_EQ(e.examples, Json::array({"S9"}));
    if (e.code == "blank_demand") {
      EXPECT_EQ(e.row, 3);
      EXPECT_EQ(e.message, "Aylık talep hücresi boş bırakılamaz; talep yoksa 0 yazın.");
    }
  }
  // The first row that normalises to 1001 still provides values despite the duplicate.
  EXPECT_EQ(p.demand.values.at("1001").at("2026-01"), 1);
}

// A raw identifier text past the raw text limit is refused as it stands,
// before normalising (padded with spaces it would otherwise name S2).
TEST(DemandParse, OverLongStoreIdIsRefusedBeforeNormalising) {
  // The second id is S2 padded with MAX_RAW_CELL_TEXT_BYTES spaces, which exceeds the raw limit.
  // The errors are invalid_store_id at row 3 and then missing_store_ids, so the padded row is not
  // counted as S2.
  SheetRows rows{{"StoreID"}};
  for (const auto& m : expected_months(YEAR)) rows[0].push_back(m);
  for (const std::string& id : {std::string("S1"), "s:S2" + std::string(io::MAX_RAW_CELL_TEXT_BYTES, ' ')}) {
    rows.push_back({id});
    for (int m = 0; m < 12; ++m) rows.back().push_back("n:1");
  }
  auto p = parse(sheet_workbook(rows), {"S1", "S2"});
  ASSERT_EQ(p.errors.size(), 2u);
  EXPECT_EQ(p.errors[0].code, "invalid_store_id");
  EXPECT_EQ(p.errors[0].message, "StoreID geçersiz veya çok uzun metin içeriyor.");
  EXPECT_EQ(p.errors[0].row, 3);
  EXPECT_EQ(p.errors[1].code, "missing_store_ids");
  EXPECT_FALSE(p.demand.complete);
}

TEST(DemandParse, DeclaredRowsAgainstTheStoreCount) {
  // Three expected stores: up to row 1003 is accepted, row 1004 is too large.
  for (const auto& [dimension, accepted] : std::vector<std::pair<std::string, bool>>{{"A1:M1003", true},
                                                                                   {"A1:M1004", false}}) {
    SheetRows rows{demand_header(YEAR)};
    for (const char* s : {"S1", "S2", "S3"}) rows.push_back(demand_row(s, [](int) { return 1; }));
    // sheet_workbook's second argument overrides the declared dimension while the real rows stay
    // at four, so the refusal rests on the declaration alone.
    auto p = parse(sheet_workbook(rows, dimension));
    EXPECT_EQ(p.demand.complete, accepted) << dimension;
    if (!accepted) {
      ASSERT_EQ(p.errors.size(), 1u);
      EXPECT_EQ(p.errors[0].code, "workbook_dimensions_exceeded");
    }
  }
}

// The first sheet, Boş, is empty. Its missing store column is the only issue, and its name is
// reported, so the parse does not move on to the Talep sheet.
TEST(DemandParse, OnlyTheFirstSheetIsRead) {
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({"Boş", io::test_support::worksheet_xml("", "A1")});
  book.sheets.push_back({"Talep", io::test_support::worksheet_xml("", "A1:M2")});
  auto p = parse(io::test_support::make_xlsx(book));
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0].code, "store_id_column_invalid");
  EXPECT_EQ(p.errors[0].sheet, "Boş");
}

// chart_first_workbook places a chart sheet before the data sheet; the parse passes over it and
// reads the data without issues.
TEST(DemandParse, ChartSheetsBeforeTheDataArePassedOver) {
  SheetRows rows{demand_header(YEAR)};
  for (const char* s : {"S1", "S2", "S3"}) rows.push_back(demand_row(s, [](int m) { return m; }));
  auto p = parse(chart_first_workbook(rows));
  // The ternary keeps the message from indexing an empty list when the expectation holds.
  EXPECT_TRUE(p.errors.empty()) << (p.errors.empty() ? "" : p.errors[0].message);
}

TEST(DemandParse, FindingsAreCapped) {
  // 20 stores with twelve empty months and one with ten: 250 blank cells.
  std::vector<std::string> stores;
  SheetRows rows{demand_header(YEAR)};
  for (int s = 0; s < 21; ++s) {
    stores.push_back("S" + std::to_string(s));
    std::vector<std::string> row{stores.back()};
    // Store 20 fills months 0 and 1 and leaves ten blank.
    for (int m = 0; m < 12; ++m) row.push_back(s == 20 && m < 2 ? "n:1" : "");
    rows.push_back(row);
  }
  auto p = parse(sheet_workbook(rows), stores);
  // 250 blank cells give 200 kept plus a summary with count 50, and index 199 is still an ordinary
  // finding.
  ASSERT_EQ(p.errors.size(), 201u);
  EXPECT_EQ(p.errors[199].code, "blank_demand");
  EXPECT_EQ(p.errors[200].code, "issue_limit_reached");
  EXPECT_EQ(p.errors[200].count, 50);
}

// ---- the pair -----------------------------------------------------------------------

class DemandPair : public ::testing::Test {
protected:
  // stores is deliberately unsorted so that order-dependent outputs can be checked. settings is
  // built from dir and stores, and members initialise in declaration order, so those two must stay
  // above it.
  TempDir dir;
  std::vector<std::string> stores{"S3", "S1", "S2"};
  Settings settings = demand_project(dir, YEAR, stores);

  // Builds a workbook with rows in the given store order; each month value comes from value(store,
  // month index).
  std::string book(const std::vector<std::string>& order, std::function<std::int64_t(const std::string&, int)> value) {
    SheetRows rows{demand_header(YEAR)};
    for (const std::string& s : order) rows.push_back(demand_row(s, [&](int m) { return value(s, m); }));
    return sheet_workbook(rows);
  }
  // freq is 1, plus 1 for S2, plus 1 on odd month indexes, giving 1 to 3. pallets is 10 plus the
  // month index, plus 5 for S1, giving 10 to 26, so every pallet exceeds its frequency.
  static std::int64_t freq(const std::string& s, int m) { return 1 + (s == "S2") + m % 2; }
  static std::int64_t pallets(const std::string& s, int m) { return 10 + m + (s == "S1" ? 5 : 0); }

  // emplace keeps the first issue of each code when a code repeats.
  std::map<std::string, ValidationIssue> by_code(const std::vector<ValidationIssue>& issues) {
    std::map<std::string, ValidationIssue> out;
    for (const auto& i : issues) out.emplace(i.code, i);
    return out;
  }
};

// No baseline exists in the data directory yet. The pair is valid with a single
// baseline_comparison_unavailable warning and no monthly changes.
TEST_F(DemandPair, FirstUploadIsValidWithoutComparison) {
  auto outcome = validate_import_pair(settings, YEAR, book({"S1", "S2", "S3"}, freq), book({"S2", "S3", "S1"}, pallets));
  const ImportValidation& v = outcome.validation;
  EXPECT_TRUE(v.valid);
  EXPECT_TRUE(v.errors.empty());
  ASSERT_EQ(v.warnings.size(), 1u);
  EXPECT_EQ(v.warnings[0].code, "baseline_comparison_unavailable");
  EXPECT_EQ(v.warnings[0].message,
            "Eski–yeni karşılaştırması hazırlanamadı: Karşılaştırma tabanı bulunamadı: faz4_frakans_2026.xlsx");
  EXPECT_EQ(v.summary.store_count, 3);
  EXPECT_EQ(v.summary.month_columns, expected_months(YEAR));
  // January frequency is S1 1, S2 1+1 and S3 1.
  EXPECT_EQ(v.summary.frequency.monthly_totals.at("2026-01"), 1 + 2 + 1);
  // Each store's yearly pallets are 12×10 plus the month indexes 0 to 11, which sum to 66; S1 adds
  // 5 in each month.
  EXPECT_EQ(v.summary.pallet.annual_total, 3 * (12 * 10 + 66) + 12 * 5);
  EXPECT_TRUE(v.summary.changes.monthly.empty());

  // The canonical workbooks follow the store list's order and read back complete.
  ASSERT_EQ(outcome.canonical_files.size(), 2u);
  for (DataKind kind : DATA_KINDS) {
    const std::string& bytes = outcome.canonical_files.at(kind);
    // The canonical bytes are re-read with the reader to check their layout, not only that they
    // parse.
    io::XlsxWorkbook wb = io::XlsxWorkbook::from_bytes(bytes, 1 << 24);
    ASSERT_EQ(wb.sheets().size(), 1u);
    EXPECT_EQ(wb.sheets()[0].name, kind == DataKind::frequency ? "Frekans" : "pallet");
    std::vector<std::string> ids;
    auto reader = wb.read_sheet(std::size_t{0});
    // Header plus three store rows, over columns A to M.
    EXPECT_EQ(reader.dimension(), "A1:M4");
    while (const io::Row* row = reader.next()) {
      if (row->index == 1) {
        EXPECT_EQ(row->cells[0].text, "StoreID");
        EXPECT_EQ(row->cells[12].text, "2026-12");
        // The month header is written as text, so it passes is_month_header when re-read.
        EXPECT_TRUE(row->cells[12].is_string());
      } else {
        ids.emplace_back(row->cells[0].text);
      }
    }
    // Both uploads used other row orders, yet the canonical rows follow the settings' list S3, S1,
    // S2.
    EXPECT_EQ(ids, stores);
    IssueCollector errors;
    EXPECT_TRUE(parse_demand(bytes, kind, YEAR, stores, errors).complete);
  }
}

// S1 January has frequency 5 with pallet 0, which is a warning. S1 February has pallet 3 with
// frequency 0, the single error; that makes the pair invalid and withholds the canonical files. S3
// is zero all year. Elsewhere frequency is 1 and pallet 2, so frequency exceeds pallet only at S1
// January.
TEST_F(DemandPair, CrossChecks) {
  auto f = [](const std::string& s, int m) -> std::int64_t {
    if (s == "S1" && m == 0) return 5;  // pallets 0 here
    if (s == "S1" && m == 1) return 0;  // pallets 3 here
    return s == "S3" ? 0 : 1;
  };
  auto p = [](const std::string& s, int m) -> std::int64_t {
    if (s == "S1" && m == 0) return 0;
    if (s == "S1" && m == 1) return 3;
    return s == "S3" ? 0 : 2;
  };
  auto outcome = validate_import_pair(settings, YEAR, book(stores, f), book(stores, p));
  const ImportValidation& v = outcome.validation;
  EXPECT_FALSE(v.valid);
  EXPECT_TRUE(outcome.canonical_files.empty());
  auto errors = by_code(v.errors);
  auto warnings = by_code(v.warnings);
  ASSERT_TRUE(errors.count("pallet_without_frequency"));
  EXPECT_EQ(errors["pallet_without_frequency"].count, 1);
  EXPECT_EQ(errors["pallet_without_frequency"].examples,
            Json::array({Json{{"store_id", "S1"}, {"month", "2026-02"}, {"frequency", 0}, {"pallet", 3}}}));
  EXPECT_EQ(warnings["frequency_without_pallet"].count, 1);
  EXPECT_EQ(warnings["frequency_exceeds_pallet"].count, 1);
  EXPECT_EQ(warnings["all_year_zero"].examples, Json::array({"S3"}));
  EXPECT_EQ(v.summary.cross_checks.all_year_zero_stores, 1);
  EXPECT_EQ(v.summary.cross_checks.frequency_gt_pallet, 1);
}

TEST_F(DemandPair, ComparesWithTheCurrentDemand) {
  // The first valid pair is written as the current demand so that the second call has a baseline.
  auto first = validate_import_pair(settings, YEAR, book(stores, freq), book(stores, pallets));
  ASSERT_TRUE(first.validation.valid);
  for (DataKind kind : DATA_KINDS)
    write_text(settings.data_dir() / demand_filename(kind, YEAR), first.canonical_files.at(kind));

  // 3 stores x 12 months x 2 kinds = 72 changed cells, 36 of each kind.
  auto second = validate_import_pair(settings, YEAR, book(stores, [](auto& s, int m) { return freq(s, m) + 1; }),
                                     book(stores, [](auto& s, int m) { return pallets(s, m) + 2; }));
  // Frequency +1 in 36 cells gives 36 and pallets +2 give 72. January pallets before were S3 10,
  // S1 15 and S2 10, which is 35. Change cells list frequency first, in store-list order, so the
  // first is S3's and the last is a pallet cell with delta 2.
  const ChangeSummary& c = second.validation.summary.changes;
  EXPECT_TRUE(second.validation.warnings.empty());
  EXPECT_EQ(c.frequency_changed_cells, 36);
  EXPECT_EQ(c.pallet_changed_cells, 36);
  EXPECT_EQ(c.frequency_annual_delta, 36);
  EXPECT_EQ(c.pallet_annual_delta, 72);
  ASSERT_EQ(c.monthly.size(), 12u);
  EXPECT_EQ(c.monthly[0].frequency_delta, 3);
  EXPECT_EQ(c.monthly[0].pallet_before, 35);
  EXPECT_EQ(c.cells.size(), 72u);
  EXPECT_FALSE(c.cells_truncated);
  EXPECT_EQ(c.cells.front().kind, DataKind::frequency);
  EXPECT_EQ(c.cells.front().store_id, "S3");  // store list order
  EXPECT_EQ(c.cells.back().kind, DataKind::pallet);
  EXPECT_EQ(c.cells.back().delta, 2);
}

// The frequency workbook uploaded as pallets and the other way round: flagged
// by a warning before anyone makes the pair active, against the current
// demand (which it matches once exchanged) and, without current demand, by
// the frequency exceeding the pallets nearly everywhere.
TEST_F(DemandPair, ExchangedFilesAreFlagged) {
  const std::string prefix = "Frekans ve palet dosyaları yer değiştirmiş olabilir: ";
  // Pallets sent as frequency exceed the real pallets in all 36 filled cells. The warning fires
  // without any baseline, and the pair stays valid.
  auto first_upload = validate_import_pair(settings, YEAR, book(stores, pallets), book(stores, freq)).validation;
  EXPECT_TRUE(first_upload.valid);
  auto warnings = by_code(first_upload.warnings);
  ASSERT_TRUE(warnings.count("possible_swapped_files"));
  EXPECT_EQ(warnings["possible_swapped_files"].message,
            prefix + "dolu 36 hücrenin 36 tanesinde sevkiyat frekansı palet talebinden büyük. Dosyaları kontrol edip "
                     "doğru alanlara yükleyin.");

  // The pair in the right fields is not flagged; it is then stored as the current demand.
  auto current = validate_import_pair(settings, YEAR, book(stores, freq), book(stores, pallets));
  ASSERT_TRUE(current.validation.valid);
  EXPECT_FALSE(by_code(current.validation.warnings).count("possible_swapped_files"));
  for (DataKind kind : DATA_KINDS)
    write_text(settings.data_dir() / demand_filename(kind, YEAR), current.canonical_files.at(kind));

  // Next year's figures, a little higher, sent in the wrong fields.
  auto exchanged = validate_import_pair(settings, YEAR, book(stores, [](auto& s, int m) { return pallets(s, m) + 1; }),
                                        book(stores, freq))
                       .validation;
  // With a baseline present, the message continues with the comparison against exchanged files
  // instead of the cell count, and the examples carry difference_exchanged 36.
  warnings = by_code(exchanged.warnings);
  ASSERT_TRUE(warnings.count("possible_swapped_files"));
  EXPECT_EQ(warnings["possible_swapped_files"].message.rfind(prefix + "dosyalar yer değiştirildiğinde", 0), 0u)
      << warnings["possible_swapped_files"].message;
  EXPECT_EQ(warnings["possible_swapped_files"].examples[0]["difference_exchanged"], 36);
  EXPECT_EQ(exchanged.summary.changes.frequency_changed_cells, 36);  // every cell changes

  // The same figures in the right fields are not flagged.
  auto right = validate_import_pair(settings, YEAR, book(stores, freq),
                                    book(stores, [](auto& s, int m) { return pallets(s, m) + 1; }));
  // The raised pallets in their proper field differ from the baseline but raise no swap warning.
  EXPECT_FALSE(by_code(right.validation.warnings).count("possible_swapped_files"));
}

TEST_F(DemandPair, BaselineStartingWithAChartSheetIsRead) {
  auto first = validate_import_pair(settings, YEAR, book(stores, freq), book(stores, pallets));
  ASSERT_TRUE(first.validation.valid);
  // The baseline is rewritten with a chart sheet first and the same values. Reading it yields no
  // warnings and zero changed cells.
  for (DataKind kind : DATA_KINDS) {
    SheetRows rows{demand_header(YEAR)};
    for (const std::string& s : stores)
      rows.push_back(demand_row(s, [&](int m) { return kind == DataKind::frequency ? freq(s, m) : pallets(s, m); }));
    write_text(settings.data_dir() / demand_filename(kind, YEAR), chart_first_workbook(rows));
  }
  auto second = validate_import_pair(settings, YEAR, book(stores, freq), book(stores, pallets));
  EXPECT_TRUE(second.validation.valid);
  // The streamed message is only evaluated when the expectation fails, so indexing warnings[0]
  // runs only when a warning exists.
  EXPECT_TRUE(second.validation.warnings.empty()) << second.validation.warnings[0].message;
  EXPECT_EQ(second.validation.summary.changes.frequency_changed_cells, 0);
}

TEST_F(DemandPair, ChangeExamplesAreCapped) {
  const std::vector<std::string> many{"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10"};
  TempDir other;
  // Ten stores in a separate project. Their baseline is written to that project's root and passed
  // explicitly as the baseline map.
  Settings s = demand_project(other, YEAR, many);
  auto ones = [](auto&, int) { return 1; };
  auto first = validate_import_pair(s, YEAR, book(many, ones), book(many, ones));
  ASSERT_TRUE(first.validation.valid);
  std::map<DataKind, std::filesystem::path> baseline;
  for (DataKind kind : DATA_KINDS) {
    baseline[kind] = other.path() / demand_filename(kind, YEAR);
    write_text(baseline[kind], first.canonical_files.at(kind));
  }
  // 120 frequency changes and 30 pallet changes: 150 in all.
  auto second = validate_import_pair(s, YEAR, book(many, [](auto&, int) { return 2; }),
                                     book(many, [](auto&, int m) { return m < 3 ? 3 : 1; }), baseline);
  const ChangeSummary& c = second.validation.summary.changes;
  // Frequency goes from 1 to 2 in 10×12 = 120 cells, and pallets from 1 to 3 in months 0 to 2,
  // 10×3 = 30 cells. Kept change cells are capped at 100 and marked truncated. Frequency cells
  // come first and number 120, so all 100 kept are frequency.
  EXPECT_EQ(c.frequency_changed_cells + c.pallet_changed_cells, 150);
  EXPECT_EQ(c.cells.size(), 100u);
  EXPECT_TRUE(c.cells_truncated);
  EXPECT_TRUE(std::all_of(c.cells.begin(), c.cells.end(), [](auto& x) { return x.kind == DataKind::frequency; }));
}

TEST_F(DemandPair, BaselineOfAnotherStoreListIsNamed) {
  auto first = validate_import_pair(settings, YEAR, book(stores, freq), book(stores, pallets));
  for (DataKind kind : DATA_KINDS)
    write_text(settings.data_dir() / demand_filename(kind, YEAR), first.canonical_files.at(kind));
  // The network's store list changes: S2 leaves, S4 comes.
  const std::vector<std::string> changed{"S3", "S1", "S4"};
  // A new store list in the data directory changes the expected set. The stored baseline no longer
  // matches it, so the only warning names the missing and extra ids while the pair itself is
  // valid.
  write_text(settings.data_dir() / "store_list_2026.csv", "StoreID\nS3\nS1\nS4\n");
  auto second = validate_import_pair(settings, YEAR, book(changed, freq), book(changed, pallets));
  EXPECT_TRUE(second.validation.valid);
  ASSERT_EQ(second.validation.warnings.size(), 1u);
  EXPECT_EQ(second.validation.warnings[0].message,
            "Eski–yeni karşılaştırması hazırlanamadı: faz4_frakans_2026.xlsx karşılaştırma tabanı geçersiz: StoreID "
            "kümesi referans listeyle eşleşmiyor; eksik=['S4'], fazla=['S2'].");
}

TEST_F(DemandPair, BaselineDefectsAreReported) {
  struct Case {
    std::string name;
    SheetRows rows;
    std::string reason;
  };
  SheetRows good{demand_header(YEAR)};
  for (const auto& s : stores) good.push_back(demand_row(s, [](int) { return 1; }));
  // Each copy corrupts the frequency baseline at one spot. Row index 1 is S3 and 2 is S1, and
  // column index 1 is 2026-01. So formula[1][2] hits S3/2026-02, text[1][12] hits S3/2026-12,
  // negative[2][1] hits S1/2026-01, blank_id[2][0] is sheet row 3, and months swaps April and May.
  SheetRows formula = good, blank_id = good, repeated = good, text = good, negative = good, months = good;
  formula[1][2] = "f:1+1";
  blank_id[2][0] = "";
  repeated[3][0] = "S3";
  text[1][12] = "s:x";
  negative[2][1] = "n:-2";
  months[0][4] = "2026-05";
  months[0][5] = "2026-04";
  const std::vector<Case> cases{
      {"formula", formula, "S3/2026-02 hücresi formül içeriyor."},
      {"blank id", blank_id, "3. satırda StoreID boş."},
      {"repeated id", repeated, "Yinelenen StoreID var: S3"},
      {"text", text, "S3/2026-12 hücresi sayısal değil."},
      {"negative", negative, "S1/2026-01 hücresi negatif veya kesirli."},
      {"month order", months, "2026 için ay kolonları eksik, fazla veya sırasız."},
      {"short header", {{"StoreID", "2026-01"}}, "İlk kolon kimlik ve ardından tam 12 ay kolonu bulunmalıdır."},
  };
  for (const Case& c : cases) {
    // The baseline is passed explicitly as f.xlsx and p.xlsx. The pair stays valid, and the single
    // warning names the file by base name and gives the reason.
    std::map<DataKind, std::filesystem::path> baseline{{DataKind::frequency, dir.path() / "f.xlsx"},
                                                       {DataKind::pallet, dir.path() / "p.xlsx"}};
    write_text(baseline[DataKind::frequency], sheet_workbook(c.rows));
    write_text(baseline[DataKind::pallet], sheet_workbook(good));
    auto outcome = validate_import_pair(settings, YEAR, book(stores, freq), book(stores, pallets), baseline);
    EXPECT_TRUE(outcome.validation.valid) << c.name;
    ASSERT_EQ(outcome.validation.warnings.size(), 1u) << c.name;
    EXPECT_EQ(outcome.validation.warnings[0].message,
              "Eski–yeni karşılaştırması hazırlanamadı: f.xlsx karşılaştırma tabanı geçersiz: " + c.reason)
        << c.name;
  }
}

TEST_F(DemandPair, YearWithoutNetworkListsIsReported) {
  // The project has no 2027 lists, so validation stops with one store_list_unavailable error, no
  // warnings and a store count of 0, though the twelve month columns are still listed.
  auto outcome = validate_import_pair(settings, 2027, book(stores, freq), book(stores, pallets));
  EXPECT_FALSE(outcome.validation.valid);
  ASSERT_EQ(outcome.validation.errors.size(), 1u);
  EXPECT_EQ(outcome.validation.errors[0].code, "store_list_unavailable");
  EXPECT_EQ(outcome.validation.errors[0].message,
            "Referans mağaza listesi doğrulanamadı: Ağ ana veri listesi bulunamadı: store_list_2027.csv, "
            "district_list_2027.csv");
  EXPECT_TRUE(outcome.validation.warnings.empty());
  EXPECT_EQ(outcome.validation.summary.month_columns.size(), 12u);
  EXPECT_EQ(outcome.validation.summary.store_count, 0);
}

TEST(DemandStoreList, IdentifierRules) {
  struct Case {
    std::string list;
    std::vector<std::string> ids;  // empty: refused with `message`
    std::string message;
  };
  // In the first list, an escaped leading prefix and an extra column are ignored. " 007 " trims
  // and drops its leading zeros to give 7, the empty line is skipped, and A-1 is kept. A
  // whitespace-only line among the ids is refused, a header alone is empty, 001 and 1 collide
  // after normalising, and an empty file has no columns.
  const std::vector<Case> cases{
      {"\xEF\xBB\xBFStoreID,Ad\n 007 ,x\n\nA-1,y\n", {"7", "A-1"}, ""},
      {"StoreID\nS1\n  \n", {}, "Mağaza listesi boş veya geçersiz kimlik içeriyor."},
      {"StoreID\n", {}, "Mağaza listesi boş veya geçersiz kimlik içeriyor."},
      {"StoreID\n001\n1\n", {}, "Mağaza listesi normalizasyon sonrasında yinelenen kimlik içeriyor."},
      {"", {}, "Mağaza listesinde kolon bulunamadı."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "store_list.csv";
    write_text(path, c.list);
    // Empty ids mean the list must be refused with a ValueError carrying the message.
    if (!c.ids.empty()) {
      EXPECT_EQ(read_store_list_ids(path), c.ids) << c.list;
      continue;
    }
    try {
      read_store_list_ids(path);
      // Reached only if no exception was thrown for a list that must be refused.
      ADD_FAILURE() << c.list;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.list;
    }
  }
}

TEST_F(DemandPair, InvalidPairStillSummarisesWhatWasRead) {
  auto bad = book(stores, freq);
  SheetRows rows{demand_header(YEAR)};
  for (const auto& s : stores) rows.push_back(demand_row(s, [](int) { return 4; }));
  // S3's January frequency becomes text, giving one error, an invalid pair and no canonical files.
  // The summary still totals the other 35 cells of 4, which is 140, and with pallets at 10 or more
  // no frequency exceeds its pallet.
  rows[1][1] = "s:x";
  auto outcome = validate_import_pair(settings, YEAR, sheet_workbook(rows), book(stores, pallets));
  EXPECT_FALSE(outcome.validation.valid);
  EXPECT_EQ(outcome.validation.errors.size(), 1u);
  EXPECT_EQ(outcome.validation.summary.frequency.annual_total, 4 * 35);
  EXPECT_EQ(outcome.validation.summary.cross_checks.frequency_gt_pallet, 0);
  EXPECT_TRUE(outcome.canonical_files.empty());
}

}  // namespace
}  // namespace velotrasan
