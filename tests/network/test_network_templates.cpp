/*
 * Builds import templates from activated networks and checks them against the validator. An
 * unchanged template must validate against the revision's own master files with nothing changed,
 * and it must give back canonical files identical byte for byte. template_of activates a network
 * in a fresh catalog and builds that year's template. expect_round_trip validates a workbook and
 * makes the comparisons, and sheet_cells reads one sheet back as a map from cell reference to
 * text. Further tests cover a year with no network, base years, year ranges and legacy lists
 * without coordinates.
 */
#include "app/network/network_templates.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/files.h"
#include "app/core/input_hashes.h"
#include "app/io/xlsx_reader.h"
#include "app/network/network_catalog.h"
#include "tests/network/network_fixtures.h"
#include "tests/support/catalog_fixtures.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;

constexpr int YEAR = 2026;

// The network behind tests/network/fixtures/network_template_libreoffice.xlsx:
// identifiers with leading zeros, Turkish names, a quoted name, an inactive
// store, optional fields left empty, a fixed centre.
NetworkFiles fixture_network() {
  // Each CSV starts with a UTF-8 byte order mark, as the canonical store master of a valid
  // workbook does.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string stores = bom +
                             "StoreID,StoreName,Province,District,Latitude,Longitude,IsActive,OpenDate,CloseDate\n"
                             "00123,Kadıköy Çarşı,İstanbul,Kadıköy,40.990123,29.028456,1,2021-03-01,\n"
                             "M-7,\"Şişli, Merkez\",İstanbul,,41.060001,28.987654,1,,\n"
                             "0042,Çankaya Üğür,Ankara,Çankaya,39.9179,32.8627,0,2019-05-20,2025-12-31\n";
  // The active list repeats the master without 0042, whose IsActive is 0.
  const std::string active = bom +
                             "StoreID,StoreName,Province,District,Latitude,Longitude,IsActive,OpenDate,CloseDate\n"
                             "00123,Kadıköy Çarşı,İstanbul,Kadıköy,40.990123,29.028456,1,2021-03-01,\n"
                             "M-7,\"Şişli, Merkez\",İstanbul,,41.060001,28.987654,1,,\n";
  const std::string districts = bom +
                                "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\n"
                                "034-01,İstanbul,Kadıköy,40.98,29.03,1,1\n"
                                "06-02,Ankara,Çankaya,39.91,32.86,1,0\n"
                                "35-03,İzmir,Karşıyaka,38.46,27.11,0,0\n";
  // The active list goes in as the store list, and the one district text serves as both district
  // master and district list.
  return {stores, districts, active, districts};
}

// Pairs a built template with the snapshot of the revision it came from, so the round trip can
// compare against that revision's files.
struct Built {
  NetworkSnapshot snapshot;
  std::string workbook;
};

// Activates `files` for YEAR and builds the year's template.
Built template_of(const Settings& settings, const NetworkFiles& files) {
  // Uses a fresh catalog on the given settings, and build_network_template then reads the network
  // that activation stored under the same settings.
  NetworkCatalog catalog(settings);
  activate_network(catalog, YEAR, files);
  return {*catalog.network_snapshot(YEAR), build_network_template(settings, YEAR).second};
}

// Validates against the snapshot's masters: valid, nothing changed, and the
// canonical files are the revision's own bytes.
void expect_round_trip(const std::string& workbook, const NetworkSnapshot& snapshot, std::size_t stores,
                       std::size_t districts) {
  NetworkValidationOutcome outcome =
      validate_network_workbook(YEAR, workbook, snapshot.store_master_path, snapshot.district_master_path);
  const NetworkValidation& v = outcome.validation;
  // Stops at the first failure and prints the first error's code and message, since the later
  // checks mean nothing on an invalid workbook.
  ASSERT_TRUE(v.valid) << (v.errors.empty() ? "" : v.errors[0].code + " " + v.errors[0].message);
  EXPECT_TRUE(v.errors.empty());
  // The only expected warning: the fixtures hold far fewer districts than the reference count of
  // 922 that the warning names.
  EXPECT_EQ(codes_of(v.warnings), (std::vector<std::string>{"district_count_not_922"}));
  EXPECT_EQ(v.summary.stores.unchanged, static_cast<std::int64_t>(stores));
  EXPECT_EQ(v.summary.districts.unchanged, static_cast<std::int64_t>(districts));
  EXPECT_EQ(v.summary.stores.changed + v.summary.stores.added + v.summary.stores.removed, 0);
  EXPECT_EQ(v.summary.districts.changed + v.summary.districts.added + v.summary.districts.removed, 0);
  // Compares bytes, not parsed rows, so the byte order mark, quoting and number formatting of the
  // canonical output must all match the stored revision.
  EXPECT_EQ(outcome.canonical_files.at("store_master"), read_file(snapshot.store_master_path));
  EXPECT_EQ(outcome.canonical_files.at("store_list"), read_file(snapshot.store_list_path));
  EXPECT_EQ(outcome.canonical_files.at("district_master"), read_file(snapshot.district_master_path));
}

// Cell texts of a sheet by reference ("A1" → "StoreID").
std::map<std::string, std::string> sheet_cells(const std::string& workbook, const std::string& sheet) {
  io::XlsxWorkbook book = io::XlsxWorkbook::from_bytes(workbook, 1 << 24);
  std::map<std::string, std::string> cells;
  // Only cells with a value are recorded, so an empty cell is missing from the map and count() on
  // its reference gives 0.
  book.for_each_row(*book.find_sheet(sheet), [&](const io::Row& row) {
    for (const io::Cell& cell : row.cells)
      if (cell.has_value) cells[io::format_cell_ref(cell.ref)] = std::string(cell.text);
    return true;
  });
  return cells;
}

TEST(NetworkTemplate, UnchangedTemplateOfTheActiveNetworkRoundTrips) {
  TempDir dir;
  const Settings settings = catalog_settings(dir);
  const Built built = template_of(settings, small_network(3));
  // small_network(3) gives 3 stores and 2 districts, and all of them must come back unchanged.
  expect_round_trip(built.workbook, built.snapshot, 3, 2);

  const auto guide = sheet_cells(built.workbook, GUIDE_SHEET);
  // The guide sheet reports the target year and the store and district counts of the network the
  // template was built from.
  EXPECT_EQ(guide.at("A1"), "Velotrasan 2026 Ağ Ana Verisi Şablonu");
  EXPECT_EQ(guide.at("B14"), "2026");
  EXPECT_EQ(guide.at("B15"), "3");
  EXPECT_EQ(guide.at("B16"), "2");
  io::XlsxWorkbook book = io::XlsxWorkbook::from_bytes(built.workbook, 1 << 24);
  std::vector<std::string> names;
  for (const auto& sheet : book.sheets()) names.push_back(sheet.name);
  EXPECT_EQ(names, EXPECTED_SHEETS);
}

TEST(NetworkTemplate, LeadingZerosAndEmptyFieldsRoundTrip) {
  TempDir dir;
  const Settings settings = catalog_settings(dir);
  // All 3 stores, the inactive one included, and all 3 districts must come back unchanged.
  const Built built = template_of(settings, fixture_network());
  expect_round_trip(built.workbook, built.snapshot, 3, 3);
  const auto stores = sheet_cells(built.workbook, STORE_SHEET);
  // The identifier is written as text, so it keeps its leading zeros and does not become the
  // number 123.
  EXPECT_EQ(stores.at("A2"), "00123");
  EXPECT_EQ(stores.count("D3"), 0u);  // empty District stays an empty cell
  // When this environment variable is set, the template is also written to that path, so a copy
  // can be produced and then re-saved by another spreadsheet program for the fixture read further
  // down.
  if (const char* out = std::getenv("VELOTRASAN_NETWORK_TEMPLATE_OUT")) atomic_write_bytes(out, built.workbook);
}

// Coordinates that need all 17 significant digits (a mean of seven
// coordinates, a sum that is not exact) come back as the same doubles, so the
// unchanged template gives the revision's own files and network hash.
TEST(NetworkTemplate, FullPrecisionCoordinatesKeepTheNetworkHash) {
  TempDir dir;
  const Settings settings = catalog_settings(dir);
  const std::string bom = "\xEF\xBB\xBF";
  const std::string header = "StoreID,StoreName,Province,District,Latitude,Longitude,IsActive,OpenDate,CloseDate\n";
  // Masters and lists use the same texts here, so the store list holds both stores, and both are
  // active.
  const std::string stores = bom + header + "S1,Mağaza 1,İstanbul,Kadıköy,41.000142857142855,28.999999999999996,1,,\n" +
                             "S2,Mağaza 2,Ankara,Çankaya,39.91790000000001,32.862700000000004,1,,\n";
  const std::string districts = bom + "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\n" +
                                "D1,İstanbul,Kadıköy,40.98000000000001,29.030000000000005,1,1\n";
  const Built built = template_of(settings, {stores, districts, stores, districts});
  expect_round_trip(built.workbook, built.snapshot, 2, 1);
  const NetworkValidationOutcome outcome = validate_network_workbook(
      YEAR, built.workbook, built.snapshot.store_master_path, built.snapshot.district_master_path);
  ASSERT_TRUE(outcome.validation.valid);
  const auto& files = outcome.canonical_files;
  // Rebuilds the network hash from the SHA-256 of the four canonical files; a single digit lost
  // from a coordinate on the way through the workbook would change it.
  EXPECT_EQ(network_hash(sha256_bytes(files.at("store_master")), sha256_bytes(files.at("district_master")),
                         sha256_bytes(files.at("store_list")), sha256_bytes(files.at("district_list"))),
            built.snapshot.network_hash);
  // The cell holds the full 17-digit text of the coordinate, not a rounded display value.
  EXPECT_EQ(sheet_cells(built.workbook, STORE_SHEET).at("E2"), "41.000142857142855");
}

// The template above, opened and saved again by LibreOffice Calc, is judged
// by its content: valid, unchanged, the same canonical files.
TEST(NetworkTemplate, WorkbookSavedByAnotherSpreadsheetProgram) {
  TempDir dir;
  const Settings settings = catalog_settings(dir);
  NetworkCatalog catalog(settings);
  activate_network(catalog, YEAR, fixture_network());
  // The re-saved workbook is read from the source tree, so this test depends on the source
  // directory compiled into the build.
  const std::string resaved = read_file(std::filesystem::path(VELOTRASAN_SOURCE_DIR) /
                                        "tests/network/fixtures/network_template_libreoffice.xlsx");
  expect_round_trip(resaved, *catalog.network_snapshot(YEAR), 3, 3);
}

TEST(NetworkTemplate, YearWithoutNetwork) {
  TempDir dir;
  const Settings settings = catalog_settings(dir);
  // With no network for 2031, the template still gets the year's file name and the column
  // headings.
  const auto [name, workbook] = build_network_template(settings, 2031);
  EXPECT_EQ(name, "Velotrasan_Ag_Ana_Verisi_Sablonu_2031.xlsx");
  const auto stores = sheet_cells(workbook, STORE_SHEET);
  EXPECT_EQ(stores.size(), STORE_COLUMNS.size());  // headings only
  EXPECT_EQ(stores.at("I1"), "CloseDate");
  EXPECT_EQ(sheet_cells(workbook, DISTRICT_SHEET).at("G1"), "IsFixed");
  // Where the template has a base, the guide's base cell holds its year; with none, it holds this
  // text instead.
  EXPECT_EQ(sheet_cells(workbook, GUIDE_SHEET).at("B14"), "Yeni / boş");
  // Uploaded unchanged it passes the sheet and column contract; only the
  // missing rows are reported.
  const NetworkValidation v = validate_network_workbook(2031, workbook, std::nullopt, std::nullopt).validation;
  EXPECT_EQ(codes_of(v.errors), (std::vector<std::string>{"active_store_required", "district_required"}));
}

TEST(NetworkTemplate, BaseYearAndRanges) {
  TempDir dir;
  const Settings settings = catalog_settings(dir);
  NetworkCatalog catalog(settings);
  activate_network(catalog, YEAR, small_network(4));
  // The 2027 template is filled from 2026's active network. The guide shows both years, and the
  // store sheet carries 2026's rows, with the fourth store on row 5 below the heading.
  const auto [name, workbook] = build_network_template(settings, 2027, 2026);
  EXPECT_EQ(name, "Velotrasan_Ag_Ana_Verisi_Sablonu_2027.xlsx");
  EXPECT_EQ(sheet_cells(workbook, GUIDE_SHEET).at("B14"), "2026");
  EXPECT_EQ(sheet_cells(workbook, GUIDE_SHEET).at("B13"), "2027");
  EXPECT_EQ(sheet_cells(workbook, STORE_SHEET).at("A5"), "S4");

  // Year and base year must both lie between 2000 and 2100, each with its own message. A base year
  // inside that range but with no network raises NotFoundError instead.
  EXPECT_EQ(error_message<NotFoundError>([&] { build_network_template(settings, 2027, 2030); }),
            "Ağ ana veri listesi bulunamadı: store_list_2030.csv, district_list_2030.csv");
  EXPECT_EQ(error_message<ValueError>([&] { build_network_template(settings, 1999); }),
            "Yıl 2000–2100 aralığında olmalıdır.");
  EXPECT_EQ(error_message<ValueError>([&] { build_network_template(settings, 2026, 2101); }),
            "Baz yıl 2000–2100 aralığında olmalıdır.");
}

TEST(NetworkTemplate, UnreadableCoordinateBecomesAnEmptyCell) {
  TempDir dir;
  const Settings settings = catalog_settings(dir);
  // The lists are written straight into the data directory, with no catalog activation and only
  // three columns each.
  write_text(settings.data_dir() / "store_list_2026.csv", "StoreID,StoreName,Province\nS1,Bir,İstanbul\n");
  write_text(settings.data_dir() / "district_list_2026.csv", "DistrictID,Province,District\nD1,İstanbul,Kadıköy\n");
  // Legacy lists without coordinate workbooks: the masters hold no coordinates.
  const auto [name, workbook] = build_network_template(settings, YEAR);
  const auto stores = sheet_cells(workbook, STORE_SHEET);
  EXPECT_EQ(stores.at("A2"), "S1");
  // The Latitude cell E2 is left empty, while IsActive in G2 reads 1 even though the list has no
  // such column.
  EXPECT_EQ(stores.count("E2"), 0u);
  EXPECT_EQ(stores.at("G2"), "1");
}

}  // namespace
}  // namespace velotrasan
