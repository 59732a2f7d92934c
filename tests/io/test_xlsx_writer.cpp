/*
 * Exercises the xlsx writer by writing workbooks in memory or to disk and reading them back
 * through the xlsx reader and the zip archive. A round trip in both writing modes checks sheet
 * order and visibility and, for each cell, its type, text, number, formula and date flag. A shared
 * feature workbook is searched part by part for the XML fragments that layout options must
 * produce. Other tests check byte-for-byte repeatability, that numbers survive exactly, that a
 * target file is replaced in one step and that invalid input raises XlsxWriteError.
 */
#include "app/io/xlsx_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <ostream>

#include "app/core/files.h"
#include "app/io/xlsx_reader.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::io {
namespace {

// 16 << 20 is 16,777,216 bytes, the limit passed to every archive and workbook read here.
constexpr std::uint64_t kCap = 16 << 20;

// Table cases print as their label in test names and failure messages.
template <class Case>
  requires requires(const Case& c) { c.label; }
// gtest finds this overload by argument-dependent lookup because the case structs live in this
// namespace. The constraint limits it to types with a label member, which here are PartExpectation
// and RefusalCase.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

// Opens the workbook bytes as a zip archive and returns the named part's content, read under kCap,
// so tests can search the raw XML.
std::string part_text(const std::string& xlsx, std::string_view part) {
  const ZipArchive zip = ZipArchive::from_bytes(xlsx);
  return zip.read_entry(zip.at(part), kCap);
}

// --- what the writer writes, the reader reads ---------------------------------

void write_sample(XlsxWriter& w) {
  // The two "#,##0" styles are equal on purpose, so the round trip can check that they resolve to
  // one style.
  const XlsxStyle date = w.add_style({.number_format = "yyyy-mm-dd"});
  const XlsxStyle thousands = w.add_style({.number_format = "#,##0"});
  const XlsxStyle thousands_again = w.add_style({.number_format = "#,##0"});
  XlsxSheetWriter& data = w.add_sheet("Mağazalar");
  data.write_string({1, 1}, "StoreID");
  data.write_string({1, 2}, "Latitude");
  data.write_string({2, 1}, "M-001");
  data.write_number({2, 2}, 41.0082);
  data.write_boolean({2, 3}, true);
  data.write_number({2, 4}, 45292, date);
  data.write_formula({2, 5}, "=B2*2", 82.0164);
  data.write_formula({2, 6}, "=A2&\"x\"", "M-001x");
  data.write_formula({2, 7}, "SUM(B2:B3)");
  data.write_boolean({2, 8}, false);
  // The carriage return, line feed and control character must come back unchanged, as A3 in the
  // expected table shows.
  data.write_string({3, 1}, "Satır\r\nsonu\x01");
  data.write_number({3, 2}, 1000, thousands);
  data.write_number({3, 3}, 2000, thousands_again);
  // A blank cell with a date style reads back with empty text, no number and no date flag, so a
  // style alone does not make a cell a date.
  data.write_blank({3, 4}, date);
  XlsxSheetWriter& binding = w.add_sheet("_VelotrasanBinding");
  binding.write_string({1, 1}, "source_run_id");
  binding.write_number({2, 2}, 2026);
  binding.hide();
}

// One cell as the reader should report it. It gives the ref in A1 notation and the text as stored,
// with booleans as "1" and "0". The number is NaN when the cell has none, the formula has no
// leading "=", and the last field says whether the reader counts the cell as a date-time.
struct ReadBack {
  const char* ref;
  CellType type;  // for strings: the type of the normal mode
  std::string text;
  double number;
  const char* formula;
  bool date;
};

// The bool parameter is XlsxWriterOptions::constant_memory, and the instantiation below names the
// cases in_memory and constant_memory.
class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, CellsSheetsAndVisibility) {
  const bool constant_memory = GetParam();
  XlsxWriterOptions options;
  options.constant_memory = constant_memory;
  // The workbook never touches disk: the bytes from write_xlsx_bytes are parsed straight back with
  // from_bytes.
  XlsxWorkbook book = XlsxWorkbook::from_bytes(write_xlsx_bytes(write_sample, options), kCap);

  ASSERT_EQ(book.sheets().size(), 2u);
  EXPECT_EQ(book.sheets()[0].name, "Mağazalar");
  EXPECT_EQ(book.sheets()[0].visibility, SheetVisibility::visible);
  EXPECT_EQ(book.sheets()[1].name, "_VelotrasanBinding");
  EXPECT_EQ(book.sheets()[1].visibility, SheetVisibility::hidden);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Cells are listed in reading order, so an index here matches an index into cells below: 5 is
  // D2, 11 and 12 are B3 and C3, and 13 is D3. G2's formula was written without a cached result
  // and reads back as the number 0.
  const std::vector<ReadBack> expected{
      {"A1", CellType::shared_string, "StoreID", nan, "", false},
      {"B1", CellType::shared_string, "Latitude", nan, "", false},
      {"A2", CellType::shared_string, "M-001", nan, "", false},
      {"B2", CellType::number, "41.0082", 41.0082, "", false},
      {"C2", CellType::boolean, "1", nan, "", false},
      {"D2", CellType::number, "45292", 45292, "", true},
      {"E2", CellType::number, "82.0164", 82.0164, "B2*2", false},
      {"F2", CellType::formula_string, "M-001x", nan, "A2&\"x\"", false},
      {"G2", CellType::number, "0", 0, "SUM(B2:B3)", false},
      {"H2", CellType::boolean, "0", nan, "", false},
      {"A3", CellType::shared_string, "Satır\r\nsonu\x01", nan, "", false},
      {"B3", CellType::number, "1000", 1000, "", false},
      {"C3", CellType::number, "2000", 2000, "", false},
      {"D3", CellType::number, "", nan, "", false},
  };
  std::vector<Cell> cells;
  std::vector<std::string> texts;
  std::vector<std::string> formulas;
  SheetReader reader = book.read_sheet(0);
  // H is column 8, the widest column written, and row 3 is the last row written.
  EXPECT_EQ(reader.dimension(), "A1:H3");
  while (const Row* row = reader.next()) {
    for (const Cell& cell : row->cells) {
      cells.push_back(cell);
      texts.emplace_back(cell.text);
      formulas.emplace_back(cell.formula);
    }
  }
  ASSERT_EQ(cells.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ReadBack& e = expected[i];
    SCOPED_TRACE(e.ref);
    // In constant-memory mode strings are expected as inline strings instead of shared strings;
    // every other type is the same in both modes.
    const CellType type =
        constant_memory && e.type == CellType::shared_string ? CellType::inline_string : e.type;
    EXPECT_EQ(format_cell_ref(cells[i].ref), e.ref);
    EXPECT_EQ(cells[i].type, type);
    EXPECT_EQ(texts[i], e.text);
    EXPECT_EQ(formulas[i], e.formula);
    // Cells without a number hold NaN, so NaN-ness is compared first. Values are compared only
    // when both are numbers, since NaN never equals itself.
    EXPECT_EQ(std::isnan(cells[i].number), std::isnan(e.number));
    if (!std::isnan(e.number)) {
      EXPECT_DOUBLE_EQ(cells[i].number, e.number);
    }
    EXPECT_EQ(cells[i].is_date_time(), e.date);
  }
  // D2 holds serial 45292 in the date style, and its conversion must give the date text expected
  // here.
  EXPECT_EQ(excel_serial_to_datetime(cells[5].number)->date_text(), "2024-01-01");
  EXPECT_EQ(cells[11].style, cells[12].style);  // equal styles are registered once
  EXPECT_EQ(cells[11].number_format->code, "#,##0");
  EXPECT_EQ(cells[13].number_format->code, "yyyy-mm-dd");
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "constant_memory" : "in_memory"; });

// --- layout features end up in the parts -------------------------------------------

std::string features_workbook() {
  // Builds one workbook that uses every layout feature checked below; its first sheet, Giriş,
  // becomes sheet1.xml.
  return write_xlsx_bytes([](XlsxWriter& w) {
    const XlsxStyle title =
        w.add_style({.bold = true, .font_color = 0xFFFFFF, .font_size = 16, .fill_color = 0x1F4E78,
                     .vertical_align = VerticalAlign::center});
    const XlsxStyle input = w.add_style({.fill_color = 0xFFFF00, .border = BorderStyle::thin,
                                         .border_color = 0x000000, .number_format = "#,##0"});
    const XlsxStyle warning = w.add_style({.fill_color = 0xFFC7CE});
    XlsxSheetWriter& sheet = w.add_sheet("Giriş");
    sheet.hide_gridlines();
    // Freezing at row 2, column 2 makes B2 the top-left cell of the frozen bottom-right pane.
    sheet.freeze_panes({2, 2});
    // Positions are {row, column}, so {1, 6} is F1 and the merged range is A1:F1.
    sheet.merge_range({{1, 1}, {1, 6}}, "Başlık", title);
    // The requested width of 16 is written as 16.7109375, as the column_width fragment expects.
    sheet.set_column_width(1, 1, 16);
    sheet.set_column_width(2, 3, 34, input);
    sheet.set_row_height(1, 32);
    sheet.write_number({2, 2}, 5, input);
    sheet.autofilter(*parse_range_ref("A1:M4"));
    // A fixed list is written as a single quoted, comma-joined formula, here "0,1".
    sheet.add_list_validation(*parse_range_ref("G2:G20000"), std::vector<std::string>{"0", "1"},
                              {.ignore_blank = false, .error_title = "Geçersiz bayrak",
                               .error_message = "Yalnız 0 veya 1 girin."});
    // A list taken from a range keeps the reference but drops the leading "=" in the written
    // formula.
    sheet.add_list_validation(*parse_range_ref("H2:H100"), "=$Z$1:$Z$3");
    sheet.add_number_validation(*parse_range_ref("D2:O4"), NumberKind::whole, Comparison::greater_or_equal, 0,
                                0,
                                {.input_title = "Aylık talep", .input_message = "Talep yoksa 0 girin.",
                                 .error_title = "Geçersiz talep"});
    sheet.add_conditional_format(*parse_range_ref("E2:F20000"),
                                 {.kind = ConditionalFormat::Kind::blanks, .style = warning});
    sheet.add_conditional_format(*parse_range_ref("B2:B9"),
                                 {.kind = ConditionalFormat::Kind::formula, .operand = "=$B2<0", .style = warning});
    sheet.add_conditional_format(*parse_range_ref("C2:C9"), {.kind = ConditionalFormat::Kind::cell,
                                                             .comparison = Comparison::greater,
                                                             .value = 100,
                                                             .style = warning});
    sheet.add_conditional_format(*parse_range_ref("C2:C9"), {.kind = ConditionalFormat::Kind::cell,
                                                             .comparison = Comparison::between,
                                                             .value = 1,
                                                             .maximum = 9,
                                                             .style = warning});
    XlsxSheetWriter& lists = w.add_sheet("Listeler");
    lists.write_string({1, 1}, "evet");
    lists.hide();
    // The name is written to workbook.xml without the leading "=".
    w.define_name("Secenekler", "=Listeler!$A$1:$A$2");
  });
}

// One XML fragment that must appear in one part of the features workbook; label names the test
// case.
struct PartExpectation {
  const char* label;
  const char* part;
  const char* fragment;
};

class LayoutFeature : public ::testing::TestWithParam<PartExpectation> {
protected:
  static const std::string& workbook() {
    // The workbook is built once, on first use, and shared by every parameter instance.
    static const std::string bytes = features_workbook();
    return bytes;
  }
};

TEST_P(LayoutFeature, IsWritten) {
  const PartExpectation& e = GetParam();
  // This is a plain substring search, so attribute order and spacing in the fragment must match
  // the writer's output exactly.
  EXPECT_NE(part_text(workbook(), e.part).find(e.fragment), std::string::npos) << e.fragment;
}

constexpr const char* kSheet1 = "xl/worksheets/sheet1.xml";
constexpr const char* kStyles = "xl/styles.xml";

INSTANTIATE_TEST_SUITE_P(
    Features, LayoutFeature,
    ::testing::Values(
        PartExpectation{"merged_cells", kSheet1, "<mergeCell ref=\"A1:F1\"/>"},
        PartExpectation{"frozen_panes", kSheet1, "topLeftCell=\"B2\" activePane=\"bottomRight\" state=\"frozen\""},
        PartExpectation{"hidden_gridlines", kSheet1, "showGridLines=\"0\""},
        PartExpectation{"column_width", kSheet1, "<col min=\"1\" max=\"1\" width=\"16.7109375\""},
        PartExpectation{"row_height", kSheet1, "ht=\"32\" customHeight=\"1\""},
        PartExpectation{"autofilter", kSheet1, "<autoFilter ref=\"A1:M4\"/>"},
        PartExpectation{"fixed_list", kSheet1, "sqref=\"G2:G20000\"><formula1>\"0,1\"</formula1>"},
        PartExpectation{"list_error_text", kSheet1, "errorTitle=\"Geçersiz bayrak\" error=\"Yalnız 0 veya 1 girin.\""},
        PartExpectation{"list_from_range", kSheet1, "sqref=\"H2:H100\"><formula1>$Z$1:$Z$3</formula1>"},
        PartExpectation{"whole_number", kSheet1, "type=\"whole\" operator=\"greaterThanOrEqual\""},
        PartExpectation{"input_prompt", kSheet1, "promptTitle=\"Aylık talep\" prompt=\"Talep yoksa 0 girin.\""},
        PartExpectation{"blanks_rule", kSheet1, "<conditionalFormatting sqref=\"E2:F20000\"><cfRule type=\"containsBlanks\""},
        PartExpectation{"formula_rule", kSheet1, "<formula>$B2&lt;0</formula>"},
        PartExpectation{"cell_rule", kSheet1, "operator=\"greaterThan\"><formula>100</formula>"},
        PartExpectation{"between_rule", kSheet1, "operator=\"between\"><formula>1</formula><formula>9</formula>"},
        PartExpectation{"solid_fill", kStyles, "<patternFill patternType=\"solid\"><fgColor rgb=\"FFFFFF00\"/>"},
        PartExpectation{"bold_white_font", kStyles, "<b/><sz val=\"16\"/><color rgb=\"FFFFFFFF\"/>"},
        PartExpectation{"thin_border", kStyles, "<left style=\"thin\"><color rgb=\"FF000000\"/></left>"},
        PartExpectation{"number_format", kStyles, "formatCode=\"#,##0\""},
        PartExpectation{"vertical_center", kStyles, "<alignment vertical=\"center\"/>"},
        PartExpectation{"hidden_sheet", "xl/workbook.xml", "<sheet name=\"Listeler\" sheetId=\"2\" state=\"hidden\""},
        PartExpectation{"defined_name", "xl/workbook.xml", "<definedName name=\"Secenekler\">Listeler!$A$1:$A$2</definedName>"},
        PartExpectation{"fixed_creation_time", "docProps/core.xml",
                        "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2000-01-01T00:00:00Z</dcterms:created>"}),
    [](const auto& info) { return std::string(info.param.label); });

// With default options the creation time is fixed, as the fixed_creation_time case shows, so equal
// content gives equal bytes. Setting created changes the output and fills both the created and the
// modified timestamps.
TEST(XlsxWriter, SameContentGivesSameBytes) {
  const std::string first = write_xlsx_bytes(write_sample);
  const std::string second = write_xlsx_bytes(write_sample);
  EXPECT_EQ(first, second);

  XlsxWriterOptions other;
  other.created = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{9};
  other.title = "Velotrasan 2026";
  const std::string dated = write_xlsx_bytes(write_sample, other);
  EXPECT_NE(dated, first);
  const std::string core = part_text(dated, "docProps/core.xml");
  EXPECT_NE(core.find("2026-03-01T09:00:00Z</dcterms:created>"), std::string::npos);
  EXPECT_NE(core.find("2026-03-01T09:00:00Z</dcterms:modified>"), std::string::npos);
  EXPECT_NE(core.find("<dc:title>Velotrasan 2026</dc:title>"), std::string::npos);
}

// Every number reads back as the same double, also those that need 17
// significant digits, in both writing modes and on every sheet; a cell whose
// number was replaced by another value keeps that value.
TEST(XlsxWriter, NumbersReadBackAsTheSameDouble) {
  // The values include some whose exact text needs 17 significant digits, sums and quotients that
  // are not exact in binary, extreme magnitudes and a negative zero.
  const std::vector<double> values{41.000142857142855, 28.999999999999996, 0.1 + 0.2, 1.0 / 3.0, 1e20,
                                   -2.5e-300,          123456789.12345679, 7.0,       0.1,       -0.0};
  for (const bool constant_memory : {false, true}) {
    SCOPED_TRACE(constant_memory ? "constant memory" : "in memory");
    XlsxWriterOptions options;
    options.constant_memory = constant_memory;
    auto build = [&](XlsxWriter& w) {
      const XlsxStyle coordinate = w.add_style({.number_format = "0.000000"});
      for (const char* name : {"Birinci", "İkinci"}) {
        XlsxSheetWriter& sheet = w.add_sheet(name);
        for (std::uint32_t i = 0; i < values.size(); ++i) {
          sheet.write_number({i + 1, 1}, values[i], coordinate);
          // Column B holds a formula whose cached result is the same value, so both the plain
          // number and the cached number must read back exactly.
          sheet.write_formula({i + 1, 2}, "A" + std::to_string(i + 1) + "*1", values[i]);
        }
        // Only in-memory mode rewrites a cell already written, and the check below expects "metin"
        // in A1 only in that mode.
        if (!constant_memory) sheet.write_string({1, 1}, "metin");  // replaces the first number
      }
    };
    const std::string bytes = write_xlsx_bytes(build, options);
    // Building twice with the same options must give identical bytes in both modes.
    EXPECT_EQ(write_xlsx_bytes(build, options), bytes);
    XlsxWorkbook book = XlsxWorkbook::from_bytes(bytes, kCap);
    for (std::size_t s = 0; s < 2; ++s) {
      std::size_t rows = 0;
      book.for_each_row(book.sheets()[s], [&](const Row& row) {
        // Row indexes are 1-based, so row 1 maps to values[0].
        const std::size_t i = row.index - 1;
        for (const Cell& cell : row.cells) {
          if (cell.ref.column == 1 && i == 0 && !constant_memory) {
            EXPECT_EQ(cell.text, "metin");
            continue;
          }
          EXPECT_EQ(cell.number, values[i]) << cell.ref.column << " " << cell.text;
        }
        ++rows;
        // Returning true lets the walk go on, and the count below expects every row to be visited.
        return true;
      });
      EXPECT_EQ(rows, values.size());
    }
  }
  // Keeps all 17 digits where they are needed and stays short for 0.1.
  EXPECT_EQ(shortest_number_text(41.000142857142855), "41.000142857142855");
  EXPECT_EQ(shortest_number_text(0.1), "0.1");
}

// --- file placement -------------------------------------------------------------------

TEST(XlsxWriter, ReplacesTheTargetAtomically) {
  velotrasan::testing::TempDir folder;
  const auto target = folder.path() / "sablon.xlsx";
  // The target already exists with other content, so the write must replace it.
  std::ofstream(target) << "old";

  write_xlsx_file(target, write_sample);
  XlsxWorkbook book = XlsxWorkbook::open(target, kCap);
  EXPECT_EQ(book.sheets().size(), 2u);
  // Exactly one directory entry means no temporary file was left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  // A build that throws after adding a sheet must leave the earlier file intact byte for byte and
  // leave nothing else in the folder.
  const auto failing = [](XlsxWriter& w) {
    w.add_sheet("Yarım").write_string({1, 1}, "x");
    throw ValueError("build failed");
  };
  const std::string before = read_file(target);
  EXPECT_THROW(write_xlsx_file(target, failing), ValueError);
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// --- refusals ---------------------------------------------------------------------------

struct RefusalCase {
  const char* label;
  std::function<void(XlsxWriter&)> build;
};

// Each case builds a workbook that must make write_xlsx_bytes throw XlsxWriteError.
class WriterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WriterRefusal, IsAnXlsxWriteError) {
  EXPECT_THROW(write_xlsx_bytes(GetParam().build), XlsxWriteError);
}

// The rejected inputs are a 32-character sheet name, a name with brackets, a repeated name, row 0
// and column 16385 (one past XFD, which is column 16384). The last is a fixed list of 60 items,
// which joined with commas is 299 characters.
INSTANTIATE_TEST_SUITE_P(
    Refusals, WriterRefusal,
    ::testing::Values(
        RefusalCase{"sheet_name_too_long", [](XlsxWriter& w) { w.add_sheet(std::string(32, 'a')); }},
        RefusalCase{"sheet_name_bracket", [](XlsxWriter& w) { w.add_sheet("Veri[1]"); }},
        RefusalCase{"duplicate_sheet", [](XlsxWriter& w) { w.add_sheet("A"); w.add_sheet("A"); }},
        RefusalCase{"row_zero", [](XlsxWriter& w) { w.add_sheet("A").write_number({0, 1}, 1); }},
        RefusalCase{"column_beyond_xfd", [](XlsxWriter& w) { w.add_sheet("A").write_number({1, 16385}, 1); }},
        RefusalCase{"list_too_long",
                    [](XlsxWriter& w) {
                      w.add_sheet("A").add_list_validation(*parse_range_ref("A1:A9"),
                                                           std::vector<std::string>(60, "uzun"));
                    }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(XlsxWriter, CreationTimeMustBeAfterTheEpoch) {
  XlsxWriterOptions options;
  // A default sys_seconds is the Unix epoch itself, and it is rejected, so the creation time has
  // to lie strictly after it.
  options.created = std::chrono::sys_seconds{};
  EXPECT_THROW(write_xlsx_bytes(write_sample, options), XlsxWriteError);
}

}  // namespace
}  // namespace velotrasan::io
