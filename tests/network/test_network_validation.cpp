/*
 * Checks the validation of uploaded network workbooks: the findings of broken books, accepted
 * variants and warnings, the canonical CSV files of a valid book, the caps on findings and on diff
 * samples, the zip and XML checks of the container, and the comparison with baseline master files.
 * Workbooks come from NetworkBook. Its default holds three stores, the third inactive, and two
 * districts, and any of its cells can be edited before network_workbook writes the xlsx. validate
 * runs the validator with or without baseline masters. As the case names show, cell texts with a
 * prefix such as n:, d:, f: or b: are written as typed cells.
 */
#include "app/network/network_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/io/csv.h"
#include "app/io/text_cells.h"
#include "tests/network/hostile_workbooks.h"
#include "tests/network/network_fixtures.h"
#include "tests/support/catalog_fixtures.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;
using io::test_support::FixtureEntry;

// ---- findings of broken workbooks ---------------------------------------------------

TEST(NetworkValidation, BrokenWorkbooksGetTheirFindings) {
  // One case per broken book: change edits a default book, errors lists the expected codes in
  // order, and check, when given, looks more closely at the findings.
  struct Case {
    std::string name;
    std::function<void(NetworkBook&)> change;
    std::vector<std::string> errors;  // codes in order
    std::function<void(const NetworkValidation&)> check = nullptr;
  };
  const std::vector<Case> cases{
      {"sheets in the wrong order",
       [](NetworkBook& b) {
         // The same three sheets in another order still break the contract. Since no sheet is then
         // read, the store and district requirements fail as well.
         b.names = {"İlçeler", "Mağazalar", "Kullanım ve Kontrol"};
       },
       {"invalid_sheet_contract", "active_store_required", "district_required"},
       [](const NetworkValidation& v) {
         EXPECT_EQ(v.errors[0].examples, Json({"İlçeler", "Mağazalar", "Kullanım ve Kontrol"}));
         EXPECT_EQ(v.errors[0].message,
                   "Sayfalar tam ve sıralı olarak Mağazalar, İlçeler, Kullanım ve Kontrol olmalıdır.");
       }},
      {"a fourth sheet", [](NetworkBook& b) { b.names.push_back("Notlar"); },
       {"invalid_sheet_contract", "active_store_required", "district_required"}},
      {"missing column",
       [](NetworkBook& b) {
         // Erasing index 5 drops Longitude from the heading and from every row. The store sheet is
         // then not parsed, so only the store requirement follows, while the districts stay valid.
         for (auto& row : b.stores) row.erase(row.begin() + 5);  // Longitude
       },
       {"missing_columns", "active_store_required"},
       [](const NetworkValidation& v) {
         EXPECT_EQ(v.errors[0].examples, Json({"Longitude"}));
         EXPECT_EQ(v.errors[0].sheet, "Mağazalar");
         EXPECT_EQ(v.errors[0].row, 1);
         EXPECT_EQ(v.summary.store_count, 0);  // the sheet is not parsed
       }},
      {"extra column",
       [](NetworkBook& b) {
         // Adds an extra heading and value on the district sheet. That sheet is then not parsed,
         // which is why district_required follows.
         b.districts[0].push_back("Notlar");
         b.districts[1].push_back("x");
       },
       {"unexpected_columns", "district_required"},
       [](const NetworkValidation& v) { EXPECT_EQ(v.errors[0].examples, Json({"Notlar"})); }},
      {"renamed column (lower case)", [](NetworkBook& b) { b.stores[0][0] = "storeid"; },
       {"missing_columns", "unexpected_columns", "active_store_required"}},
      {"repeated column",
       [](NetworkBook& b) {
         // Province ends up three times in the heading, once in place of District and once
         // appended after CloseDate. Only duplicate_columns is reported, not the lost District.
         b.stores[0].push_back("Province");
         b.stores[0][3] = "Province";
       },
       {"duplicate_columns", "active_store_required"}},
      {"coordinate outside the world", [](NetworkBook& b) { b.stores[1][4] = "n:95"; },
       {"coordinate_out_of_world_bounds"},
       [](const NetworkValidation& v) {
         // Row numbers count the heading as row 1, so the first store is row 2.
         EXPECT_EQ(v.errors[0].row, 2);
         EXPECT_EQ(v.errors[0].column, "Latitude");
         EXPECT_EQ(v.errors[0].entity_type, "store");
         EXPECT_EQ(v.errors[0].entity_id, "S1");
       }},
      {"coordinate typed as text", [](NetworkBook& b) { b.districts[2][3] = "40.98"; },
       {"numeric_coordinate_required"},
       [](const NetworkValidation& v) { EXPECT_EQ(v.errors[0].message, "Latitude Excel sayısı olarak girilmelidir."); }},
      {"duplicate StoreID", [](NetworkBook& b) { b.stores[2][0] = "S1"; }, {"duplicate_id"},
       [](const NetworkValidation& v) {
         // A duplicate is reported once for the identifier and is not tied to a single entity, so
         // entity_id stays empty.
         EXPECT_EQ(v.errors[0].message, "StoreID birden fazla satırda bulunuyor: S1");
         EXPECT_EQ(v.errors[0].entity_id, std::nullopt);
       }},
      {"duplicate DistrictID", [](NetworkBook& b) { b.districts[2][0] = "D1"; }, {"duplicate_id"},
       [](const NetworkValidation& v) {
         EXPECT_EQ(v.errors[0].message, "DistrictID birden fazla satırda bulunuyor: D1");
       }},
      {"identifiers equal after normalisation",
       [](NetworkBook& b) {
         // 00123 and 123 are different texts but the same identifier after downstream
         // normalisation. The examples hold both row numbers and the shared normalised value.
         b.stores[1][0] = "00123";
         b.stores[2][0] = "123";
       },
       {"normalized_duplicate_id"},
       [](const NetworkValidation& v) {
         EXPECT_EQ(v.errors[0].message,
                   "StoreID değerleri downstream normalizasyonundan sonra çakışıyor: 00123 / 123");
         EXPECT_EQ(v.errors[0].examples, Json({2, 3, "123"}));
       }},
      {"identifier that normalises to nothing", [](NetworkBook& b) { b.stores[1][0] = "null"; },
       {"invalid_normalized_id"}, [](const NetworkValidation& v) { EXPECT_EQ(v.errors[0].entity_id, "null"); }},
      {"identifier typed as a number", [](NetworkBook& b) { b.stores[1][0] = "n:1001"; }, {"text_required"}},
      {"fixed centre that is not a candidate", [](NetworkBook& b) { b.districts[1][5] = "n:0"; },
       {"fixed_requires_candidate"},
       [](const NetworkValidation& v) { EXPECT_EQ(v.errors[0].column, "IsCandidate"); }},
      {"text in a flag column", [](NetworkBook& b) { b.stores[1][6] = "evet"; }, {"invalid_flag"}},
      {"boolean flag", [](NetworkBook& b) { b.districts[2][6] = "b:1"; }, {"invalid_flag"}},
      {"date with slashes", [](NetworkBook& b) { b.stores[1][7] = "2026/05/01"; }, {"invalid_date"}},
      {"closing before opening",
       [](NetworkBook& b) {
         // A closing date earlier than the opening date is refused as a range, even though each
         // date alone is valid.
         b.stores[1][7] = "2026-05-01";
         b.stores[1][8] = "d:46142";  // 2026-04-30
       },
       {"invalid_date_range"}},
      {"blank and over-long texts",
       [](NetworkBook& b) {
         // A name made only of spaces is blank once trimmed, and a province of 251 characters is
         // over the text limit.
         b.stores[1][1] = "   ";
         b.stores[2][2] = std::string(251, 'x');
       },
       {"blank_required_value", "invalid_text_value"}},
      {"short text padded past the raw text limit (refused before cleaning)",
       [](NetworkBook& b) { b.stores[1][1] = "Mağaza" + std::string(io::MAX_RAW_CELL_TEXT_BYTES, ' ') + "x"; },
       {"invalid_text_value"},
       [](const NetworkValidation& v) { EXPECT_EQ(v.errors[0].column, "StoreName"); }},
      {"empty store sheet", [](NetworkBook& b) { b.stores.clear(); }, {"missing_columns", "active_store_required"}},
      {"no district rows", [](NetworkBook& b) { b.districts.resize(1); }, {"district_required"}},
      {"no active store",
       [](NetworkBook& b) {
         // Every row stays valid on its own; only the sheet-level rule of at least one active
         // store fails.
         for (std::size_t r = 1; r < b.stores.size(); ++r) b.stores[r][6] = "n:0";
       },
       {"active_store_required"}},
      {"value right of the columns",
       [](NetworkBook& b) {
         // Grows the first store row to 12 cells and puts a value in the twelfth, column L, past
         // the last heading.
         b.stores[1].resize(12);
         b.stores[1][11] = "not";
       },
       {"unexpected_data_cells"},
       [](const NetworkValidation& v) {
         EXPECT_EQ(v.errors[0].examples, Json({"L"}));
         EXPECT_EQ(v.errors[0].count, 1);
       }},
      {"formula in a data sheet",
       [](NetworkBook& b) {
         // Formulas in both data sheets give a single finding with count 2 and the two worksheet
         // parts as examples. They are caught before any row is parsed.
         b.stores[1][4] = "f:40+1";
         b.districts[1][3] = "f:40+1";
       },
       {"formula_not_allowed"},
       [](const NetworkValidation& v) {
         EXPECT_EQ(v.errors[0].count, 2);
         EXPECT_EQ(v.errors[0].examples, Json({"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
         EXPECT_EQ(v.summary.store_count, 0);  // no row-level findings
       }},
      {"macro part",
       [](NetworkBook& b) { b.extra_entries.push_back({"xl/vbaProject.bin", "x"}); },
       {"invalid_xlsx_container"},
       [](const NetworkValidation& v) {
         // A macro part alone, with nothing in the workbook referring to it, is enough to refuse
         // the container.
         EXPECT_EQ(v.errors[0].message, "Dosya geçerli ve güvenli bir .xlsx değil: Harici bağlantı veya makro içeren "
                                        "dosyalar desteklenmiyor.");
       }},
      {"external link part",
       [](NetworkBook& b) { b.extra_entries.push_back({"xl/externalLinks/externalLink1.xml", "<a/>"}); },
       {"invalid_xlsx_container"}},
  };
  // Each case starts from a fresh default book, and the canonical files must be empty on failure.
  // check runs only when the codes match, so its use of errors[0] stays inside the list.
  for (const Case& c : cases) {
    NetworkBook book;
    c.change(book);
    NetworkValidationOutcome outcome = validate(network_workbook(book));
    const NetworkValidation& v = outcome.validation;
    EXPECT_FALSE(v.valid) << c.name;
    EXPECT_TRUE(outcome.canonical_files.empty()) << c.name;
    EXPECT_EQ(codes_of(v.errors), c.errors) << c.name;
    if (c.check && codes_of(v.errors) == c.errors) c.check(v);
  }
}

TEST(NetworkValidation, AcceptedVariantsAndWarnings) {
  // Every change below is accepted: the book stays valid and only warnings appear.
  NetworkBook book;
  book.stores[2][4] = "n:52.5";      // outside Turkey, inside the world
  book.stores[2][6] = " 1 ";         // a flag as text
  book.stores[2][7] = "d:46144";     // a date cell: 2026-05-02
  book.stores[3][7] = "20260301";    // compact ISO date
  book.stores[3][3] = "";            // District of a store is optional
  // CloseDate is optional as a column: dropping the heading and cutting every row to 8 cells still
  // passes.
  book.stores[0].erase(book.stores[0].begin() + 8);  // CloseDate column left out
  for (std::size_t r = 1; r < book.stores.size(); ++r) book.stores[r].resize(8);
  // The blank row is skipped rather than reported. With D3 added the sheet has 3 districts, which
  // gives the district-count warning with count 3.
  book.districts.push_back({});      // a blank row is skipped
  book.districts.push_back(district_row("D3"));
  NetworkValidationOutcome outcome = validate(network_workbook(book));
  const NetworkValidation& v = outcome.validation;
  ASSERT_TRUE(v.valid) << (v.errors.empty() ? "" : v.errors[0].message);
  EXPECT_EQ(codes_of(v.warnings), (std::vector<std::string>{"coordinate_outside_turkey_bounds", "district_count_not_922"}));
  EXPECT_EQ(v.warnings[0].examples, Json({52.5}));
  EXPECT_EQ(v.warnings[1].message, "İlçe sayısı 3; beklenen referans sayı 922.");
  EXPECT_EQ(v.warnings[1].count, 3);
  const io::CsvTable master = io::parse_csv_table(outcome.canonical_files.at("store_master"));
  ASSERT_EQ(master.rows.size(), 3u);
  // The master still gets all nine columns, with CloseDate written as empty.
  EXPECT_EQ(master.rows[0], (io::CsvRow{"S1", "Mağaza S1", "İstanbul", "Kadıköy", "41.01", "29.02", "1", "2026-01-15", ""}));
  // Row 1 of the master is S2. Its number cell is written as plain text, and its date cell as an
  // ISO date.
  EXPECT_EQ(master.rows[1][4], "52.5");
  EXPECT_EQ(master.rows[1][7], "2026-05-02");
  EXPECT_EQ(master.rows[2][7], "2026-03-01");
  EXPECT_EQ(master.rows[2][3], "");
}

TEST(NetworkValidation, CanonicalFilesOfAValidWorkbook) {
  NetworkBook book;
  // Keeps only the heading, then adds M1 to M10 with M1 to M3 inactive, so the store list ends up
  // with 7 rows.
  book.stores.resize(1);
  for (int i = 1; i <= 10; ++i) book.stores.push_back(store_row("M" + std::to_string(i), "n:41.5", i <= 3 ? "n:0" : "n:1"));
  // stores[4] is M4. Its comma and quotes make the CSV writer quote the whole field and double the
  // inner quotes.
  book.stores[4][1] = "Çarşı, \"Yeni\"";  // quoted in CSV
  NetworkValidationOutcome outcome = validate(network_workbook(book));
  ASSERT_TRUE(outcome.validation.valid);
  const auto& files = outcome.canonical_files;
  ASSERT_EQ(files.size(), 4u);
  // Four files come out: store master, store list, district master and district list, with the two
  // district files identical.
  EXPECT_EQ(files.at("district_master"), files.at("district_list"));
  // The store master starts with a byte order mark and the full nine-column heading.
  EXPECT_EQ(files.at("store_master").rfind("\xEF\xBB\xBFStoreID,StoreName,Province,District,Latitude,Longitude,"
                                           "IsActive,OpenDate,CloseDate\n",
                                           0),
            0u);
  EXPECT_NE(files.at("store_master").find("M4,\"Çarşı, \"\"Yeni\"\"\",İstanbul"), std::string::npos);
  EXPECT_EQ(io::parse_csv_table(files.at("store_master")).rows.size(), 10u);
  EXPECT_EQ(io::parse_csv_table(files.at("store_list")).rows.size(), 7u);
  EXPECT_EQ(outcome.validation.summary.store_count, 10);
  EXPECT_EQ(outcome.validation.summary.active_store_count, 7);
  // The counts come from the default districts: both are candidates and one is fixed.
  EXPECT_EQ(outcome.validation.summary.candidate_district_count, 2);
  EXPECT_EQ(outcome.validation.summary.fixed_district_count, 1);
}

TEST(NetworkValidation, IssueListsAreCapped) {
  NetworkBook book;
  // Adds 250 rows with a text latitude, giving one finding each. 200 findings are listed and one
  // more, issue_limit_reached, reports the other 50, so 201 in all.
  for (int i = 0; i < 250; ++i) book.stores.push_back(store_row("X" + std::to_string(i), "abc"));
  const auto errors = validate(network_workbook(book)).validation.errors;
  ASSERT_EQ(errors.size(), 201u);
  EXPECT_EQ(errors.back().code, "issue_limit_reached");
  EXPECT_EQ(errors.back().count, 50);
  EXPECT_EQ(errors.back().message,
            "50 ek bulgu yanıt boyutunu sınırlamak için gösterilmedi. Dosyayı düzeltip yeniden içe aktarın.");
}

// One long shared string shown by four text cells of every row: judged once,
// refused as too long in every cell, the findings capped as usual.
TEST(NetworkValidation, SharedStringBombIsRefusedInEveryCell) {
  // 2000 rows with 4 findings each give 8000 findings. 200 are listed, and the limit entry reports
  // 8000 − 200 = 7800.
  const int rows = 2000;
  const NetworkValidation v = validate(shared_string_bomb_workbook(1u << 16, rows)).validation;
  EXPECT_FALSE(v.valid);
  // Every row is still counted, although each one is refused.
  EXPECT_EQ(v.summary.store_count, rows);
  ASSERT_EQ(v.errors.size(), 201u);
  // The first four findings all belong to M1: three text cells that are too long, and the date
  // column that shows the same string.
  EXPECT_EQ(codes_of({v.errors.begin(), v.errors.begin() + 4}),
            (std::vector<std::string>{"invalid_text_value", "invalid_text_value", "invalid_text_value", "invalid_date"}));
  EXPECT_EQ(v.errors[0].column, "StoreName");
  EXPECT_EQ(v.errors[0].entity_id, "M1");
  EXPECT_EQ(v.errors.back().code, "issue_limit_reached");
  EXPECT_EQ(v.errors.back().count, 4 * rows - 200);
}

// ---- container ----------------------------------------------------------------------

TEST(NetworkContainer, StricterThanTheDemandCheck) {
  // An empty reason means the content must pass. Otherwise exactly one finding is expected: either
  // a formula finding, or an invalid container whose message ends with the reason.
  struct Case {
    std::string name;
    std::string content;
    std::string reason;  // empty: accepted
  };
  // Builds the default book's three sheets as fixture parts, so one case can change a part's XML,
  // target or path before the xlsx is written.
  auto book_with = [](const std::function<void(io::test_support::FixtureWorkbook&)>& change) {
    NetworkBook book;
    io::test_support::FixtureWorkbook fixture;
    for (std::size_t i = 0; i < 3; ++i)
      fixture.sheets.push_back(
          {book.names[i], sheet_part(i == 0 ? book.stores : i == 1 ? book.districts : book.guide, true)});
    change(fixture);
    return io::test_support::make_xlsx(fixture);
  };
  // 19231 rows of 13 cells make 250003 cells, just over 250 000, while staying under both the row
  // limit and the column limit tested below.
  std::string too_many_cells;
  for (int r = 1; r <= 19231; ++r) {
    too_many_cells += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 1; c <= 13; ++c) too_many_cells += "<c r=\"" + io::column_letters(c) + std::to_string(r) + "\"/>";
    too_many_cells += "</row>";
  }
  const std::vector<Case> cases{
      {"more than 250 000 cells",
       book_with([&](auto& f) { f.sheets[2].xml = io::test_support::worksheet_xml(too_many_cells); }),
       "Worksheet hücre sayısı güvenli sınırı aşıyor: xl/worksheets/sheet3.xml"},
      {"data sheet in a part of another name",
       book_with([](auto& f) {
         // The data sheet lives in data.xml, yet the formula is still found, so sheets are reached
         // through their relationships and not through assumed part names.
         f.sheets[0].target = "/xl/worksheets/data.xml";
         f.sheets[0].part = "xl/worksheets/data.xml";
         f.sheets[0].xml = io::test_support::worksheet_xml("<row r=\"1\"><c r=\"A1\"><f>1</f></c></row>");
       }),
       "formula"},
      {"data sheet outside the worksheet folder", book_with([](auto& f) { f.sheets[1].target = "../evil.xml"; }),
       "Veri sayfası ilişkisi güvenli veya geçerli değil."},
      {"dimension smaller than the cells",
       book_with([](auto& f) { f.sheets[0].xml = io::test_support::worksheet_xml("<row r=\"5\"><c r=\"C5\"/></row>", "A1:B4"); }),
       "Worksheet dimension kaydı gerçek hücre referanslarını kapsamıyor: xl/worksheets/sheet1.xml: A1:B4"},
      {"cell without reference",
       book_with([](auto& f) { f.sheets[0].xml = io::test_support::worksheet_xml("<row r=\"1\"><c><v>1</v></c></row>"); }),
       "Geçersiz worksheet hücre referansı: xl/worksheets/sheet1.xml: None"},
      {"cell in column 65",
       book_with([](auto& f) { f.sheets[2].xml = io::test_support::worksheet_xml("<row r=\"1\"><c r=\"BM1\"/></row>"); }),
       "Worksheet hücre referansı güvenli sınırı aşıyor: xl/worksheets/sheet3.xml: BM1"},
      {"row 20001",
       book_with([](auto& f) { f.sheets[2].xml = io::test_support::worksheet_xml("<row r=\"20001\"/>"); }),
       "Worksheet satır referansı güvenli sınırı aşıyor: xl/worksheets/sheet3.xml: 20001"},
      {"no dimension anywhere", book_with([](auto& f) {
         // Removes the dimension element from every sheet. The case expects acceptance, so a
         // missing dimension is allowed, while one that does not cover the cells is refused.
         for (auto& s : f.sheets) s.xml.erase(s.xml.find("<dimension"), s.xml.find("<sheetData") - s.xml.find("<dimension"));
       }),
       ""},
  };
  for (const Case& c : cases) {
    NetworkIssueCollector errors;
    const bool passed = validate_network_container(c.content, errors);
    const auto issues = errors.finalise();
    if (c.reason.empty()) {
      EXPECT_TRUE(passed) << c.name << ": " << (issues.empty() ? "" : issues[0].message);
      continue;
    }
    EXPECT_FALSE(passed) << c.name;
    ASSERT_EQ(issues.size(), 1u) << c.name;
    if (c.reason == "formula") {
      EXPECT_EQ(issues[0].code, "formula_not_allowed") << c.name;
      EXPECT_EQ(issues[0].examples, Json({"xl/worksheets/data.xml"})) << c.name;
    } else {
      EXPECT_EQ(issues[0].code, "invalid_xlsx_container") << c.name;
      EXPECT_EQ(issues[0].message, "Dosya geçerli ve güvenli bir .xlsx değil: " + c.reason) << c.name;
    }
  }
}

TEST(NetworkContainer, DuplicateEntryNamesAreRefused) {
  NetworkBook book;
  // An extra entry is added and then renamed to sheet1.xml, which leaves the archive with two
  // entries of that name.
  book.extra_entries.push_back({"xl/worksheets/sheetX.xml", "<a/>"});
  const std::string content = io::test_support::with_renamed_entry(network_workbook(book), "xl/worksheets/sheetX.xml",
                                                                    "xl/worksheets/sheet1.xml");
  NetworkIssueCollector errors;
  EXPECT_FALSE(validate_network_container(content, errors));
  EXPECT_EQ(errors.finalise().at(0).message, "Dosya geçerli ve güvenli bir .xlsx değil: Arşivde yinelenen dosya adı var.");
}

// ---- comparison with the baseline ---------------------------------------------------------

TEST(NetworkValidation, DiffAgainstTheBaseline) {
  TempDir dir;
  // The baseline masters are written by hand, so the comparison can be traced field by field.
  const auto store_master = dir.path() / "store_master.csv";
  const auto district_master = dir.path() / "district_master.csv";
  // S1 moves by half a micro-degree (unchanged), S2 by ten (changed), S3 gets
  // another name, S9 is gone, S4 is new; districts are the same.
  write_text(store_master,
             "\xEF\xBB\xBF storeid ,StoreName,Province,District,Latitude,Longitude,IsActive,OpenDate,CloseDate\n"
             "S1,Mağaza S1,İstanbul,Kadıköy,41.0100005,29.02,1,2026-01-15,\n"
             "S2,Mağaza S2,İstanbul,Kadıköy,41.00999,29.02,1,2026-01-15,\n"
             "S3,Eski Ad,İstanbul,Kadıköy,41.02,29.02,0,2026-01-15,\n"
             "S9,Mağaza S9,İstanbul,Kadıköy,abc,29.02,1,,\n");
  // These districts match the default book's, so both come out unchanged.
  write_text(district_master,
             "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\n"
             "D1,İstanbul,İlçe D1,40.98,29.03,1,1\nD2,İstanbul,İlçe D2,40.98,29.03,1,0\n");
  NetworkBook book;
  book.stores.push_back(store_row("S4"));
  // The baseline heading has a BOM, spaces and a lower-case storeid, yet 4 stores are read, so
  // baselines are read more leniently than workbook headings. Against the book, which holds S1 to
  // S3 plus S4, S9 counts as removed and S4 as added.
  const NetworkValidation v = validate(network_workbook(book), store_master, district_master).validation;
  ASSERT_TRUE(v.valid);
  const auto& s = v.summary;
  EXPECT_EQ(s.base_store_count, 4);
  EXPECT_EQ(s.base_district_count, 2);
  EXPECT_EQ(s.stores.added, 1);
  EXPECT_EQ(s.stores.removed, 1);
  EXPECT_EQ(s.stores.coordinate_changed, 1);
  EXPECT_EQ(s.stores.metadata_changed, 1);
  // changed is 2: one coordinate change (S2) plus one metadata change (S3).
  EXPECT_EQ(s.stores.changed, 2);
  EXPECT_EQ(s.stores.unchanged, 1);
  EXPECT_EQ(s.districts.unchanged, 2);
  EXPECT_EQ(s.districts.changed, 0);
  ASSERT_EQ(s.samples.stores.coordinate_changed.size(), 1u);
  EXPECT_EQ(s.samples.stores.coordinate_changed[0].id, "S2");
  // Samples list only the fields that changed; S2's Longitude is equal, so only Latitude appears.
  EXPECT_EQ(s.samples.stores.coordinate_changed[0].fields, (std::vector<std::string>{"Latitude"}));
  ASSERT_EQ(s.samples.stores.metadata_changed.size(), 1u);
  EXPECT_EQ(s.samples.stores.metadata_changed[0].fields, (std::vector<std::string>{"StoreName"}));
  EXPECT_EQ((*s.samples.stores.metadata_changed[0].before)["StoreName"], "Eski Ad");
  ASSERT_EQ(s.samples.stores.added.size(), 1u);
  EXPECT_EQ(s.samples.stores.added[0].id, "S4");
  EXPECT_FALSE(s.samples.stores.added[0].before.has_value());
  ASSERT_EQ(s.samples.stores.removed.size(), 1u);
  // S9's unreadable latitude, abc, shows up as null in its before record.
  EXPECT_TRUE((*s.samples.stores.removed[0].before)["Latitude"].is_null());

  // A damaged baseline leaves the comparison out; validity is unaffected.
  write_text(store_master, "StoreID,StoreName\n\"S1,broken\n");
  const NetworkValidation damaged = validate(network_workbook(book), store_master, district_master).validation;
  EXPECT_TRUE(damaged.valid);
  EXPECT_EQ(damaged.summary.base_store_count, std::nullopt);
  EXPECT_EQ(damaged.summary.stores.added, 0);

  // Without baseline every record is new.
  const NetworkValidation fresh = validate(network_workbook(book)).validation;
  EXPECT_EQ(fresh.summary.base_store_count, 0);
  EXPECT_EQ(fresh.summary.stores.added, 4);
  EXPECT_EQ(fresh.summary.districts.added, 2);
}

TEST(NetworkValidation, DiffSamplesAreCapped) {
  NetworkBook book;
  for (int i = 0; i < 25; ++i) book.stores.push_back(store_row("N" + std::to_string(i)));
  const auto& s = validate(network_workbook(book)).validation.summary;
  // The 25 new stores plus the default 3 give 28 added.
  EXPECT_EQ(s.stores.added, 28);
  ASSERT_EQ(s.samples.stores.added.size(), MAX_DIFF_SAMPLES);
  EXPECT_EQ(s.samples.stores.added[0].id, "N0");
  EXPECT_EQ(s.samples.stores.added[1].id, "N1");
  // Because the order is by text, N10 sorts before N2.
  EXPECT_EQ(s.samples.stores.added[2].id, "N10");  // text order
}

}  // namespace
}  // namespace velotrasan
