/*
 * Tests that build_template produces frequency and pallet demand templates for a year with the
 * expected sheets, layout, styling, live check formulas and store labels. It also checks that it
 * refuses unusable store lists and that a filled-in template passes parse_demand. read_workbook
 * loads the generated bytes into ReadSheet maps keyed by A1 reference, so tests can compare cells
 * by row and column. filled_copy mimics a user's return by rewriting the entry sheet with numbers
 * in its blank month cells. Fixture helpers either write the year's lists into the Data folder or
 * activate a network revision before each build.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/demand/data_templates.h"
#include "app/demand/data_validation.h"
#include "app/io/xlsx_reader.h"
#include "app/io/xlsx_writer.h"
#include "tests/support/catalog_fixtures.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;
using ::testing::IsSupersetOf;

constexpr int kYear = 2027;
// 16 << 20 = 16 MiB, passed as the size cap to both from_bytes and scan_xml_starts.
constexpr std::uint64_t kPartCap = 16u << 20;

// ---- reading a workbook back ---------------------------------------------------------

struct ReadCell {
  // False for styled cells that hold nothing; the layout test relies on this to tell blank month
  // cells apart from filled ones.
  bool has_value = false;
  bool is_string = false;
  std::string text;     // cached value
  std::string formula;  // without "="
  // Set only for numeric cells that have a value, otherwise it stays 0; filled_copy writes it back
  // as the cached result of formulas.
  double number = 0;
  // Empty when the reader reports no number format for the cell.
  std::string number_format;
};

struct ReadSheet {
  std::string name;
  // Row index of the last row the reader yields; store_labels uses it as the inclusive end of the
  // store rows.
  std::uint32_t last_row = 0;
  std::map<std::string, ReadCell> cells;  // by A1 reference

  // Returns nullptr when the reader reported no cell at that position, which lets tests separate a
  // missing cell from a present but empty one.
  const ReadCell* at(std::uint32_t row, std::uint32_t column) const {
    auto it = cells.find(io::format_cell_ref({row, column}));
    return it == cells.end() ? nullptr : &it->second;
  }
  // Missing cells read as an empty string, so the range helpers never need a null check.
  std::string text(std::uint32_t row, std::uint32_t column) const {
    const ReadCell* cell = at(row, column);
    return cell ? cell->text : std::string();
  }
  // Both ends are inclusive, so row_texts(1, 1, 16) yields 16 entries, A through P.
  std::vector<std::string> row_texts(std::uint32_t row, std::uint32_t first, std::uint32_t last) const {
    std::vector<std::string> out;
    for (std::uint32_t c = first; c <= last; ++c) out.push_back(text(row, c));
    return out;
  }
  std::vector<std::string> column_texts(std::uint32_t column, std::uint32_t first, std::uint32_t last) const {
    std::vector<std::string> out;
    for (std::uint32_t r = first; r <= last; ++r) out.push_back(text(r, column));
    return out;
  }
};

// Every cell the reader reports, including styled blank ones, gets an entry; sheets keep the
// workbook's order, so index 0 is the entry sheet.
std::vector<ReadSheet> read_workbook(const std::string& bytes) {
  io::XlsxWorkbook workbook = io::XlsxWorkbook::from_bytes(bytes, kPartCap);
  std::vector<ReadSheet> sheets;
  for (const io::SheetInfo& info : workbook.sheets()) {
    ReadSheet sheet;
    sheet.name = info.name;
    io::SheetReader reader = workbook.read_sheet(info);
    while (const io::Row* row = reader.next()) {
      sheet.last_row = row->index;
      for (const io::Cell& cell : row->cells) {
        ReadCell& out = sheet.cells[io::format_cell_ref(cell.ref)];
        out.has_value = cell.has_value;
        out.is_string = cell.is_string();
        out.text = std::string(cell.text);
        out.formula = std::string(cell.formula);
        if (cell.type == io::CellType::number && cell.has_value) out.number = cell.number;
        if (cell.number_format) out.number_format = cell.number_format->code;
      }
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

// (name, province) of each store row of the entry sheet.
std::vector<std::pair<std::string, std::string>> store_labels(const std::string& bytes) {
  // at(0) throws std::out_of_range if the workbook has no sheets.
  const ReadSheet entry = read_workbook(bytes).at(0);
  std::vector<std::pair<std::string, std::string>> out;
  // Row 1 is the header, so store rows start at 2; columns 2 and 3 (B, C) hold the name and
  // province.
  for (std::uint32_t r = 2; r <= entry.last_row; ++r) out.emplace_back(entry.text(r, 2), entry.text(r, 3));
  return out;
}

// The template's first sheet copied cell by cell into a new workbook, with
// every blank month cell (D..O) holding `value(row, column)`: what a user
// hands back after filling the yellow cells.
std::string filled_copy(const std::string& template_bytes,
                        const std::function<double(std::uint32_t, std::uint32_t)>& value) {
  // Only the first sheet is copied; the guide sheet and all cell styles are dropped.
  const ReadSheet entry = read_workbook(template_bytes).at(0);
  return io::write_xlsx_bytes([&](io::XlsxWriter& writer) {
    io::XlsxSheetWriter& sheet = writer.add_sheet(entry.name);
    for (const auto& [ref_text, cell] : entry.cells) {
      // The keys were produced by format_cell_ref in read_workbook, so they are parsed back into
      // row and column here.
      const io::CellRef ref = *io::parse_cell_ref(ref_text);
      // Formulas are checked first so the total column keeps its SUM and is never treated as a
      // month cell; its cached number is carried over.
      if (!cell.formula.empty()) {
        sheet.write_formula(ref, cell.formula, cell.number);
      } else if (!cell.has_value && ref.column >= 4 && ref.column <= 15) {
        sheet.write_number(ref, value(ref.row, ref.column));
      } else if (cell.has_value && cell.is_string) {
        sheet.write_string(ref, cell.text);
      } else if (cell.has_value) {
        sheet.write_number(ref, cell.number);
      }
    }
  });
}

// ---- fixture ---------------------------------------------------------------------------

const std::string kThreeStores =
    "StoreID,StoreName,Province\nS3,Üçüncü,İzmir\n00012,On İki,Ankara\nA-7,Yedi,Bursa\n";

// Each test gets its own TempDir and Settings, so lists written by one test never leak into
// another.
class DataTemplateTest : public ::testing::Test {
protected:
  TempDir dir;
  // Depends on dir being declared, and so constructed, first.
  Settings settings = catalog_settings(dir);

  // The year's lists in the Data folder (no active network revision).
  void write_data_lists(int year, const std::string& store_list) {
    write_text(settings.data_dir() / store_list_filename(year), store_list);
    // The district list is fixed to one row; only the store list varies between tests.
    write_text(settings.data_dir() / district_list_filename(year), "DistrictID,Province,District\nD1,Ankara,Çankaya\n");
  }

  // An active network revision with this store list. The Data folder's
  // store-store.xlsm then plays no part in the network itself.
  void activate_store_list(int year, const std::string& store_list) {
    NetworkFiles files = small_network();
    files.store_list = store_list;
    NetworkCatalog catalog(settings);
    activate_network(catalog, year, files);
  }
};

// ---- layout ----------------------------------------------------------------------------

TEST_F(DataTemplateTest, SheetsListTheStoresInOrderWithBlankMonthCellsAndLiveChecks) {
  write_data_lists(kYear, kThreeStores);
  struct Case {
    DataKind kind;
    std::string file, entry_sheet, title;
  };
  const std::vector<Case> cases = {
      {DataKind::frequency, "Velotrasan_Frekans_Sablonu_2027.xlsx", "Frekans Girişi", "Velotrasan 2027 Frekans Şablonu"},
      {DataKind::pallet, "Velotrasan_Palet_Sablonu_2027.xlsx", "Palet Girişi", "Velotrasan 2027 Palet Şablonu"},
  };
  // 3 fixed columns, 12 months and the yearly total make 16 columns, A to P.
  std::vector<std::string> header = {"StoreID", "Mağaza Adı", "İl"};
  for (const std::string& month : expected_months(kYear)) header.push_back(month);
  header.push_back("Yıllık Toplam");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto [file, bytes] = build_template(settings, kYear, c.kind);
    EXPECT_EQ(file, c.file);
    const std::vector<ReadSheet> sheets = read_workbook(bytes);
    ASSERT_EQ(sheets.size(), 2u);

    const ReadSheet& entry = sheets[0];
    EXPECT_EQ(entry.name, c.entry_sheet);
    // Three stores plus the header row end at row 4.
    EXPECT_EQ(entry.last_row, 4u);
    EXPECT_EQ(entry.row_texts(1, 1, 16), header);
    // The list's order is kept rather than sorted, and "00012" appears as "12".
    EXPECT_EQ(entry.column_texts(1, 2, 4), (std::vector<std::string>{"S3", "12", "A-7"}));
    for (std::uint32_t row = 2; row <= 4; ++row) {
      SCOPED_TRACE(row);
      ASSERT_TRUE(entry.at(row, 1));
      EXPECT_TRUE(entry.at(row, 1)->is_string);  // "12" stays text
      for (std::uint32_t column = 4; column <= 15; ++column) {
        const ReadCell* cell = entry.at(row, column);
        ASSERT_TRUE(cell) << "styled input cell " << column;
        EXPECT_FALSE(cell->has_value);
        EXPECT_EQ(cell->number_format, "#,##0");
      }
      const ReadCell* total = entry.at(row, 16);
      ASSERT_TRUE(total);
      const std::string r = std::to_string(row);
      EXPECT_EQ(total->formula, "SUM(D" + r + ":O" + r + ")");
      // The cached total is "0" because every month cell is still empty.
      EXPECT_EQ(total->text, "0");
      EXPECT_EQ(total->number_format, "#,##0");
    }

    const ReadSheet& guide = sheets[1];
    EXPECT_EQ(guide.name, "Kullanım ve Kontrol");
    EXPECT_EQ(guide.text(1, 1), c.title);
    for (std::uint32_t row = 3; row <= 7; ++row)
      EXPECT_THAT(guide.text(row, 1), ::testing::StartsWith(std::to_string(row - 2) + ". "));
    EXPECT_EQ(guide.column_texts(1, 10, 15), (std::vector<std::string>{"Kontrol", "Yıl", "Mağaza sayısı",
                                                                       "Boş aylık hücre", "Negatif aylık hücre",
                                                                       "Durum"}));
    // 36 = 3 stores × 12 blank months; since B13 > 0, the status formula gives EKSİK/HATALI.
    EXPECT_EQ(guide.column_texts(2, 10, 15),
              (std::vector<std::string>{"Sonuç", "2027", "3", "36", "0", "EKSİK/HATALI"}));
    // The sheet name is quoted in the range because it contains a space.
    const std::string months = "'" + c.entry_sheet + "'!D2:O4";
    ASSERT_TRUE(guide.at(13, 2) && guide.at(14, 2) && guide.at(15, 2));
    EXPECT_EQ(guide.at(13, 2)->formula, "COUNTBLANK(" + months + ")");
    EXPECT_EQ(guide.at(14, 2)->formula, "COUNTIF(" + months + ",\"<0\")");
    EXPECT_EQ(guide.at(15, 2)->formula, R"(IF(OR(B13>0,B14>0),"EKSİK/HATALI","YÜKLEMEYE HAZIR"))");
  }
}

TEST_F(DataTemplateTest, WorkbookCarriesValidationFormattingAndView) {
  write_data_lists(kYear, kThreeStores);
  const std::string bytes = build_template(settings, kYear, DataKind::pallet).second;
  io::XlsxWorkbook workbook = io::XlsxWorkbook::from_bytes(bytes, kPartCap);
  ASSERT_EQ(workbook.sheets().size(), 2u);
  // Part paths inside the archive, used to scan the raw sheet XML for attributes the reader does
  // not expose.
  const std::string entry = workbook.sheets()[0].part;
  const std::string guide = workbook.sheets()[1].part;

  // The values of one attribute over the elements of that name in a part.
  auto values_of = [&](const std::string& part, const std::string& element, const std::string& attribute) {
    std::vector<std::string> values;
    // Visits every start tag in the part; returning proceed keeps the scan going to the end.
    io::scan_xml_starts(workbook.archive(), workbook.archive().at(part), kPartCap, [&](const io::XmlStartTag& tag) {
      if (tag.name() == element)
        if (auto value = tag.attribute(attribute)) values.emplace_back(*value);
      return io::ScanControl::proceed;
    });
    return values;
  };

  struct Expect {
    std::string part, element, attribute, value;
  };
  const std::vector<Expect> expectations = {
      {entry, "sheetView", "showGridLines", "0"},
      {entry, "pane", "topLeftCell", "D2"},
      {entry, "pane", "state", "frozen"},
      {entry, "row", "ht", "28"},
      {entry, "autoFilter", "ref", "A1:P4"},
      {entry, "dataValidation", "sqref", "D2:O4"},
      {entry, "dataValidation", "type", "whole"},
      {entry, "dataValidation", "operator", "greaterThanOrEqual"},
      {entry, "dataValidation", "allowBlank", "1"},
      {entry, "dataValidation", "showInputMessage", "1"},
      {entry, "dataValidation", "showErrorMessage", "1"},
      {entry, "dataValidation", "errorTitle", "Geçersiz talep"},
      {entry, "dataValidation", "error", "Sıfır veya pozitif tam sayı girin."},
      {entry, "dataValidation", "promptTitle", "Aylık talep"},
      {entry, "dataValidation", "prompt", "Talep yoksa 0 girin; boş hücreler içe aktarmada hata verir."},
      {entry, "conditionalFormatting", "sqref", "D2:O4"},
      {entry, "cfRule", "operator", "lessThan"},
      {guide, "sheetView", "showGridLines", "0"},
      {guide, "row", "ht", "32"},
      {guide, "mergeCell", "ref", "A1:F1"},
      {guide, "mergeCell", "ref", "A3:F3"},
      {guide, "mergeCell", "ref", "A7:F7"},
  };
  // Contains passes if any element of that name carries the value, so extra elements or other
  // values do not fail the check.
  for (const Expect& e : expectations)
    EXPECT_THAT(values_of(e.part, e.element, e.attribute), ::testing::Contains(e.value))
        << e.part << " " << e.element << " " << e.attribute;

  std::vector<std::string> colours;
  // Colours are gathered from fill foreground, fill background and font colour elements in the
  // shared styles part.
  for (const char* element : {"fgColor", "bgColor", "color"})
    for (const std::string& rgb : values_of("xl/styles.xml", element, "rgb")) colours.push_back(rgb);
  // IsSupersetOf lets the styles contain further colours besides these.
  EXPECT_THAT(colours, IsSupersetOf({"FFB0008E", "FFE5E7EB", "FFFFF2CC", "FFE2F0D9", "FFFECACA", "FFD1D5DB",
                                     "FFFFFFFF"}));
}

// ---- store names and provinces ----------------------------------------------------------

TEST(DataTemplateLabelsTest, NameAndProvinceComeFromTheStoreListHeaderVariants) {
  using Labels = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, store_list;
    Labels expected;
  };
  // The cases cover trimmed cells, a UTF-8 byte order mark before Turkish headers, upper-case
  // headers with extra spaces, a Province column winning over Şehir, and lists with no label
  // columns, where every store still gets a row with empty labels.
  const std::vector<Case> cases = {
      {"English headers, trimmed cells", "StoreID,StoreName,Province\nS1, Birinci Şube ,İstanbul\nS2,İkinci,Ankara\n",
       {{"Birinci Şube", "İstanbul"}, {"İkinci", "Ankara"}}},
      {"Turkish headers with mark", "\xEF\xBB\xBFKod,Mağaza Adı,İl\nS1,Birinci,İzmir\nS2,İkinci,Bursa\n",
       {{"Birinci", "İzmir"}, {"İkinci", "Bursa"}}},
      {"upper-case headers", "StoreID, MAĞAZA  ADI ,ŞEHİR\nS1,Birinci,Konya\nS2,İkinci,Adana\n",
       {{"Birinci", "Konya"}, {"İkinci", "Adana"}}},
      {"Province before Şehir", "StoreID,Şehir,magaza adi,Province\nS1,Konya,Birinci,Ankara\nS2,Adana,İkinci,Bursa\n",
       {{"Birinci", "Ankara"}, {"İkinci", "Bursa"}}},
      {"no label columns", "StoreID,District\nS1,Kadıköy\nS2,Çankaya\n", {{"", ""}, {"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Settings settings = catalog_settings(dir);
    write_text(settings.data_dir() / store_list_filename(kYear), c.store_list);
    // A minimal district list, just enough for build_template to find one.
    write_text(settings.data_dir() / district_list_filename(kYear), "DistrictID\nD1\n");
    EXPECT_EQ(store_labels(build_template(settings, kYear, DataKind::frequency).second), c.expected);
  }
}

TEST_F(DataTemplateTest, StoresWithoutLabelsTakeThemFromTheOlderStoreWorkbook) {
  // S2 and 42 have neither name nor province; S3 has a province and keeps
  // its empty name.
  activate_store_list(kYear, "StoreID,StoreName,Province\nS1,Birinci,Ankara\nS2,,\n0042,,\nS3,,İzmir\n");
  // The older workbook lives in the Data folder while the store list comes from the active
  // revision, so labels are filled in from a second source.
  const fs::path workbook = settings.data_dir() / "store-store.xlsm";
  io::write_xlsx_file(workbook, [](io::XlsxWriter& w) {
    io::XlsxSheetWriter& sheet = w.add_sheet("Mağazalar");
    sheet.write_string({1, 1}, "Mağaza listesi");
    sheet.write_string({3, 1}, "S2");  // above the data rows
    // S1 already has labels in the list, so its old values in row 5 are never used.
    sheet.write_string({3, 2}, "Başlık");
    sheet.write_string({5, 1}, "S1");
    sheet.write_string({5, 2}, "Eski Birinci");
    sheet.write_string({5, 3}, "Eski İl");
    // Numeric 42 matches store "0042", giving Kırk İki and Konya for it.
    sheet.write_number({6, 1}, 42);
    sheet.write_string({6, 2}, "Kırk İki");
    sheet.write_string({6, 3}, "Konya");
    sheet.write_string({6, 4}, "37.87,32.48");
    sheet.write_string({7, 1}, "S2");
    // Surrounding spaces are trimmed, giving "İkinci".
    sheet.write_string({7, 2}, " İkinci ");
    sheet.write_string({7, 3}, "Bursa");
    // S3 already has a province, so it keeps İzmir and its empty name instead of taking Üçüncü and
    // Adana.
    sheet.write_string({8, 1}, "S3");
    sheet.write_string({8, 2}, "Üçüncü");
    sheet.write_string({8, 3}, "Adana");
  });
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(store_labels(build_template(settings, kYear, DataKind::pallet).second),
            (Labels{{"Birinci", "Ankara"}, {"İkinci", "Bursa"}, {"Kırk İki", "Konya"}, {"", "İzmir"}}));

  // A damaged workbook is passed over.
  write_text(workbook, "PK\x03\x04 bu bir çalışma kitabı değil");
  // The build still succeeds; stores that relied on the workbook fall back to empty labels.
  EXPECT_EQ(store_labels(build_template(settings, kYear, DataKind::pallet).second),
            (Labels{{"Birinci", "Ankara"}, {"", ""}, {"", ""}, {"", "İzmir"}}));
}

// ---- refusals ----------------------------------------------------------------------------

// The service's working workbooks stay under its runtime root (swept at
// start-up), never in the system's temporary folder.
TEST_F(DataTemplateTest, WorkingFilesStayUnderTheRuntimeRoot) {
  write_data_lists(kYear, kThreeStores);
  // The current value is saved so the environment can be restored for later tests.
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1);
  // Building succeeds even though TMPDIR points at a folder that does not exist.
  EXPECT_NO_THROW(build_template(settings, kYear, DataKind::pallet));
  // EXPECT_NO_THROW does not abort the test, so the restore always runs.
  if (previous)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // The temp folder exists and is empty afterwards, so working files are removed once the build
  // finishes.
  EXPECT_TRUE(fs::is_directory(settings.temp_dir()));
  EXPECT_TRUE(fs::is_empty(settings.temp_dir()));
}

TEST_F(DataTemplateTest, RefusesYearsWithoutAUsableStoreList) {
  // With no lists written for the year, the error message starts with the Turkish not-found text.
  EXPECT_THAT(error_message<NotFoundError>([&] { build_template(settings, kYear, DataKind::frequency); }),
              ::testing::StartsWith("Ağ ana veri listesi bulunamadı: "));

  // A header with no store rows is rejected with ValueError.
  write_data_lists(kYear, "StoreID,StoreName\n");
  EXPECT_THROW(build_template(settings, kYear, DataKind::frequency), ValueError);

  // 1999 is a year the catalog rejects with DataCatalogError.
  EXPECT_THROW(build_template(settings, 1999, DataKind::frequency), DataCatalogError);
}

// ---- round trip through the demand validation --------------------------------------------

TEST_F(DataTemplateTest, TemplateLayoutPassesTheDemandValidation) {
  write_data_lists(kYear, kThreeStores);
  // Store IDs in template row order; the filled-in check below relies on this order.
  const std::vector<std::string> ids = load_expected_store_ids(settings, kYear);
  const std::vector<std::string> months = expected_months(kYear);
  for (DataKind kind : DATA_KINDS) {
    SCOPED_TRACE(kind == DataKind::frequency ? "frequency" : "pallet");
    const std::string bytes = build_template(settings, kYear, kind).second;

    // As downloaded: every month cell reported blank, nothing else.
    IssueCollector blank_errors;
    // The template exactly as downloaded, parsed with the same IDs and year.
    const ParsedDemand blank = parse_demand(bytes, kind, kYear, ids, blank_errors);
    EXPECT_FALSE(blank.complete);
    std::map<std::string, int> blank_per_store;
    for (const ValidationIssue& issue : blank_errors.finalise()) {
      EXPECT_EQ(issue.code, "blank_demand") << issue.message;
      ++blank_per_store[issue.store_id.value_or("?")];
    }
    // Each store has 12 blank months; the key is "12", not "00012".
    EXPECT_EQ(blank_per_store, (std::map<std::string, int>{{"12", 12}, {"A-7", 12}, {"S3", 12}}));

    // Filled in: complete, every value where it was typed.
    IssueCollector filled_errors;
    // (row - 2) * 12 + (column - 4) gives each cell a distinct value, e.g. row 3, column 6 becomes
    // 14.
    const ParsedDemand filled = parse_demand(
        filled_copy(bytes, [](std::uint32_t row, std::uint32_t column) { return (row - 2) * 12.0 + (column - 4); }),
        kind, kYear, ids, filled_errors);
    // Any issue at all, not only blank_demand, fails the test.
    for (const ValidationIssue& issue : filled_errors.finalise()) ADD_FAILURE() << issue.code << ": " << issue.message;
    EXPECT_TRUE(filled.complete);
    std::map<std::string, std::map<std::string, std::int64_t>> expected;
    for (std::size_t s = 0; s < ids.size(); ++s)
      for (std::size_t m = 0; m < 12; ++m) expected[ids[s]][months[m]] = static_cast<std::int64_t>(s * 12 + m);
    EXPECT_EQ(filled.values, expected);
  }
}

}  // namespace
}  // namespace velotrasan
