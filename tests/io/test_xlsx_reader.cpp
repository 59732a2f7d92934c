/*
 * Tests the streaming XLSX reader on archives the fixture helpers build in memory.
 * XlsxWorkbook::from_bytes opens the package with a byte cap for each part and resolves sheet
 * names, visibility and part paths. read_sheet then returns a SheetReader whose next() yields one
 * Row of typed Cells at a time, then nullptr. Further groups check path targets and XML
 * declarations that must be refused, broken sheets, the part cap, scan_xml_starts over raw start
 * tags, and the helpers for A1 references, number formats and Excel serial dates.
 */
#include "app/io/xlsx_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "tests/io/xlsx_fixtures.h"

namespace velotrasan::io {
namespace {

using test_support::FixtureSheet;
using test_support::FixtureWorkbook;
using test_support::make_xlsx;
using test_support::worksheet_xml;

// Table cases print as their label in test names and failure messages.
template <class Case>
  requires requires(const Case& c) { c.label; }
// Limited to case structs with a label member, so gtest prints the label for every table below.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

// A 1 MiB cap for each archive part, well above every fixture here.
constexpr std::uint64_t kCap = 1 << 20;

XlsxWorkbook open_book(const FixtureWorkbook& book, std::uint64_t cap = kCap) {
  return XlsxWorkbook::from_bytes(make_xlsx(book), cap);
}

FixtureWorkbook one_sheet(std::string xml) {
  FixtureWorkbook book;
  book.sheets.push_back({"Sayfa1", std::move(xml)});
  return book;
}

// Reads the whole sheet and lists each cell's reference as text, empty cells included.
std::vector<std::string> refs_of_sheet(XlsxWorkbook& book, std::size_t index = 0) {
  std::vector<std::string> refs;
  SheetReader reader = book.read_sheet(index);
  while (const Row* row = reader.next()) {
    for (const Cell& cell : row->cells) refs.push_back(format_cell_ref(cell.ref));
  }
  return refs;
}

// --- workbook structure ---------------------------------------------------------

TEST(XlsxWorkbook, SheetsInOrderWithVisibilityAndParts) {
  FixtureWorkbook book;
  // Targets are given relative to xl/, absolute from the package root, and with a leading ./; each
  // must resolve to a normalised xl/ part name. An empty state means visible.
  book.sheets = {
      {"Mağazalar", worksheet_xml(""), "", "worksheets/sheet1.xml"},
      {"Gizli", worksheet_xml(""), "hidden", "/xl/worksheets/sheet2.xml"},
      {"_Binding", worksheet_xml(""), "veryHidden", "xl/worksheets/sheet3.xml"},
      {"Açık", worksheet_xml(""), "visible", "./worksheets/other.xml", "xl/worksheets/other.xml"},
  };
  const XlsxWorkbook workbook = open_book(book);
  struct Expected {
    const char* name;
    SheetVisibility visibility;
    const char* state;
    const char* part;
  };
  const std::vector<Expected> expected{
      {"Mağazalar", SheetVisibility::visible, "visible", "xl/worksheets/sheet1.xml"},
      {"Gizli", SheetVisibility::hidden, "hidden", "xl/worksheets/sheet2.xml"},
      {"_Binding", SheetVisibility::very_hidden, "veryHidden", "xl/worksheets/sheet3.xml"},
      {"Açık", SheetVisibility::visible, "visible", "xl/worksheets/other.xml"},
  };
  ASSERT_EQ(workbook.sheets().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SheetInfo& sheet = workbook.sheets()[i];
    EXPECT_EQ(sheet.index, i);
    EXPECT_EQ(sheet.name, expected[i].name);
    EXPECT_EQ(sheet.visibility, expected[i].visibility) << sheet.name;
    EXPECT_EQ(to_string(sheet.visibility), expected[i].state);
    EXPECT_EQ(sheet.part, expected[i].part);
    EXPECT_TRUE(sheet.is_worksheet);
  }
  // find_sheet matches names exactly, so a different letter case gives nullptr.
  EXPECT_EQ(workbook.find_sheet("Gizli"), &workbook.sheets()[1]);
  EXPECT_EQ(workbook.find_sheet("gizli"), nullptr);
  EXPECT_FALSE(workbook.date1904());
}

TEST(XlsxWorkbook, Date1904Flag) {
  FixtureWorkbook book = one_sheet(worksheet_xml(""));
  book.workbook_extra = "<workbookPr date1904=\"1\"/>";
  EXPECT_TRUE(open_book(book).date1904());
}

struct TargetCase {
  const char* label;
  std::string target;
  std::string mode;
};

class UnsafeTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(UnsafeTarget, IsRefusedWhenOpening) {
  FixtureWorkbook book;
  // Mode "External" marks an external relationship; the other cases use the default mode.
  FixtureSheet sheet{"Sayfa1", worksheet_xml(""), "", GetParam().target, "xl/worksheets/sheet1.xml",
                     GetParam().mode};
  book.sheets.push_back(sheet);
  // evil.xml exists in the archive, so a refusal comes from the target itself and not from a
  // missing part.
  book.extra_entries.push_back({"evil.xml", worksheet_xml("")});
  EXPECT_THROW(open_book(book), XlsxUnsafeTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, UnsafeTarget,
    ::testing::Values(TargetCase{"parent", "../evil.xml", ""},
                      TargetCase{"parent_inside", "worksheets/../../evil.xml", ""},
                      TargetCase{"dots_in_name", "worksheets/sheet..1.xml", ""},
                      TargetCase{"absolute_outside_xl", "/evil.xml", ""},
                      TargetCase{"absolute_docprops", "/docProps/core.xml", ""},
                      TargetCase{"backslash", "worksheets\\sheet1.xml", ""},
                      TargetCase{"package_root", "/", ""},
                      TargetCase{"external", "https://example.com/sheet.xml", "External"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(XlsxWorkbook, BrokenStructureIsAnXlsxError) {
  // The relationship points to a part that is not in the archive.
  FixtureWorkbook missing_part = one_sheet(worksheet_xml(""));
  missing_part.sheets[0].part = "xl/worksheets/elsewhere.xml";
  EXPECT_THROW(open_book(missing_part), XlsxError);

  const std::string no_workbook = test_support::make_zip({{"docProps/app.xml", "<a/>"}});
  EXPECT_THROW(XlsxWorkbook::from_bytes(no_workbook, kCap), XlsxError);

  // workbook.xml names rId9, but the relationships part is empty.
  const std::string unknown_relationship = test_support::make_zip(
      {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId9\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels", "<Relationships/>"}});
  EXPECT_THROW(XlsxWorkbook::from_bytes(unknown_relationship, kCap), XlsxError);
}

// --- typed cells ------------------------------------------------------------------

struct CellExpectation {
  const char* ref;
  CellType type;
  std::string text;
  double number;  // NaN: not a number cell
  const char* formula;
  bool has_value;
  bool has_formula;
  DateTimeKind date_time;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FixtureWorkbook typed_cells_workbook() {
  FixtureWorkbook book;
  // Index 1 uses the _x000D_ escape for a carriage return, index 2 escapes XML characters and an
  // underscore, and index 3 splits its text into rich runs plus a phonetic run that must not
  // appear in the text.
  book.shared_strings =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"4\" uniqueCount=\"4\">"
      "<si><t>Mağaza</t></si>"
      "<si><t xml:space=\"preserve\">a_x000D_b </t></si>"
      "<si><t>&lt;tag&gt; &amp; _x005F_x0041_</t></si>"
      "<si><r><t>Ka</t></r><r><rPr><b/></rPr><t>lın</t></r><rPh sb=\"0\" eb=\"1\"><t>yomi</t></rPh></si>"
      "</sst>";
  // Custom formats 164 to 166, and cell formats that map style index s to a numFmtId: s=1 to 14,
  // s=2 to 164, s=3 to 165, s=4 to 166, s=5 to 4. T1's s=99 has no entry.
  book.styles = test_support::styles_xml({{164, "dd.mm.yyyy hh:mm"}, {165, "0.00&quot;m&quot;"}, {166, "[h]:mm"}},
                                         {0, 14, 164, 165, 166, 4});
  book.sheets.push_back({"Veri", worksheet_xml(
      "<row r=\"1\">"
      "<c r=\"A1\" t=\"s\"><v>0</v></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><r><t>In</t></r><r><t>line</t></r><rPh><t>yomi</t></rPh></is></c>"
      "<c r=\"C1\"><v>42.5</v></c>"
      "<c r=\"D1\" t=\"b\"><v>1</v></c>"
      "<c r=\"E1\"><f>SUM(C1,1)</f><v>43.5</v></c>"
      "<c r=\"F1\" t=\"str\"><f>A1&amp;\"x\"</f><v>Mağazax</v></c>"
      "<c r=\"G1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>"
      "<c r=\"H1\" s=\"1\"><v>45292</v></c>"
      "<c r=\"I1\" s=\"2\"><v>45292.75</v></c>"
      "<c r=\"J1\" s=\"3\"><v>7</v></c>"
      "<c r=\"K1\" t=\"d\"><v>2024-03-05T10:00:00</v></c>"
      "<c r=\"L1\" t=\"s\"><v>1</v></c>"
      "<c r=\"M1\" s=\"1\"/>"
      "<c r=\"N1\" s=\"5\"><v> 12 </v></c>"
      "<c r=\"O1\" t=\"s\"><v>3</v></c>"
      "<c r=\"P1\" s=\"4\"><v>1.5</v></c>"
      "<c r=\"Q1\" t=\"inlineStr\"><is><t>x_x0041_y_xD83D__xDE00_</t></is></c>"
      "<c r=\"R1\"><f t=\"shared\" si=\"0\"/><v>2</v></c>"
      "<c r=\"S1\" t=\"s\"><v>2</v></c>"
      "<c r=\"T1\" s=\"99\"><v>1</v></c>"
      "</row>",
      "A1:T1")});
  return book;
}

TEST(SheetReader, TypedCells) {
  XlsxWorkbook book = open_book(typed_cells_workbook());
  // J1's quoted m is not a month, so J1 stays a plain number. M1 is styled as a date but has no
  // value. T1's missing style still yields a non-null format with no date kind. N1 parses " 12 "
  // to 12 with trimmed text, and Q1 joins a surrogate pair into one four-byte UTF-8 character.
  const std::vector<CellExpectation> expected{
      {"A1", CellType::shared_string, "Mağaza", kNaN, "", true, false, DateTimeKind::none},
      {"B1", CellType::inline_string, "Inline", kNaN, "", true, false, DateTimeKind::none},
      {"C1", CellType::number, "42.5", 42.5, "", true, false, DateTimeKind::none},
      {"D1", CellType::boolean, "1", kNaN, "", true, false, DateTimeKind::none},
      {"E1", CellType::number, "43.5", 43.5, "SUM(C1,1)", true, true, DateTimeKind::none},
      {"F1", CellType::formula_string, "Mağazax", kNaN, "A1&\"x\"", true, true, DateTimeKind::none},
      {"G1", CellType::error, "#DIV/0!", kNaN, "1/0", true, true, DateTimeKind::none},
      {"H1", CellType::number, "45292", 45292, "", true, false, DateTimeKind::date},
      {"I1", CellType::number, "45292.75", 45292.75, "", true, false, DateTimeKind::date_time},
      {"J1", CellType::number, "7", 7, "", true, false, DateTimeKind::none},
      {"K1", CellType::date, "2024-03-05T10:00:00", kNaN, "", true, false, DateTimeKind::none},
      {"L1", CellType::shared_string, "a\rb ", kNaN, "", true, false, DateTimeKind::none},
      {"M1", CellType::number, "", kNaN, "", false, false, DateTimeKind::date},
      {"N1", CellType::number, "12", 12, "", true, false, DateTimeKind::none},
      {"O1", CellType::shared_string, "Kalın", kNaN, "", true, false, DateTimeKind::none},
      {"P1", CellType::number, "1.5", 1.5, "", true, false, DateTimeKind::time},
      {"Q1", CellType::inline_string, "xAy\xF0\x9F\x98\x80", kNaN, "", true, false, DateTimeKind::none},
      {"R1", CellType::number, "2", 2, "", true, true, DateTimeKind::none},
      {"S1", CellType::shared_string, "<tag> & _x0041_", kNaN, "", true, false, DateTimeKind::none},
      {"T1", CellType::number, "1", 1, "", true, false, DateTimeKind::none},
  };
  SheetReader reader = book.read_sheet(0);
  EXPECT_EQ(reader.dimension(), "A1:T1");
  const Row* row = reader.next();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->index, 1u);
  ASSERT_EQ(row->cells.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Cell& cell = row->cells[i];
    const CellExpectation& e = expected[i];
    SCOPED_TRACE(e.ref);
    EXPECT_EQ(format_cell_ref(cell.ref), e.ref);
    EXPECT_EQ(cell.type, e.type);
    EXPECT_EQ(cell.text, e.text);
    EXPECT_EQ(cell.has_value, e.has_value);
    EXPECT_EQ(cell.has_formula, e.has_formula);
    EXPECT_EQ(cell.formula, e.formula);
    if (std::isnan(e.number)) {
      EXPECT_TRUE(std::isnan(cell.number));
    } else {
      EXPECT_EQ(cell.number, e.number);
    }
    ASSERT_NE(cell.number_format, nullptr);
    EXPECT_EQ(cell.number_format->date_time, e.date_time);
    // is_date_time needs all three: a value, the number type, and a date or time format.
    EXPECT_EQ(cell.is_date_time(), e.has_value && e.type == CellType::number && e.date_time != DateTimeKind::none);
  }
  EXPECT_TRUE(row->cells[3].boolean());
  EXPECT_TRUE(row->cells[0].is_string());
  EXPECT_EQ(row->cells[7].number_format->code, "mm-dd-yy");
  EXPECT_EQ(row->cells[8].number_format->code, "dd.mm.yyyy hh:mm");
  // 45292 is 2024-01-01, and .75 of a day is 18:00.
  EXPECT_EQ(excel_serial_to_datetime(row->cells[8].number, book.date1904())->iso_text(), "2024-01-01T18:00:00");
  // next keeps returning nullptr after the last row.
  EXPECT_EQ(reader.next(), nullptr);
  EXPECT_EQ(reader.next(), nullptr);

  EXPECT_EQ(book.shared_string_count(), 4u);
  EXPECT_EQ(book.shared_string(3), "Kalın");
  // Index 4 is one past the four shared strings.
  EXPECT_THROW(book.shared_string(4), XlsxError);
  EXPECT_EQ(book.cell_format(2).id, 164u);
}

TEST(SheetReader, ImplicitPositions) {
  // A row without r follows the previous row, and a cell without r follows the previous cell's
  // column. Row 6 holds AA7, whose explicit reference keeps row 7, and then the empty <c/>, read
  // as AB6. Row 9 has no cells, so it appears only in for_each_row.
  XlsxWorkbook book = open_book(one_sheet(worksheet_xml(
      "<row><c><v>1</v></c><c><v>2</v></c></row>"
      "<row r=\"5\"><c r=\"C5\"><v>3</v></c><c><v>4</v></c></row>"
      "<row><c><v>5</v></c><c r=\"AA7\"><v>6</v></c><c/></row>"
      "<row r=\"9\"/>"
      "<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>")));
  EXPECT_EQ(refs_of_sheet(book), (std::vector<std::string>{"A1", "B1", "C5", "D5", "A6", "AA7", "AB6", "A10"}));
  std::vector<std::uint32_t> rows;
  book.for_each_row(book.sheets()[0], [&](const Row& row) {
    rows.push_back(row.index);
    return true;
  });
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{1, 5, 6, 9, 10}));
}

TEST(SheetReader, PrefixedElementsAndNoDimension) {
  const std::string xml =
      "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData>"
      "<x:row x:r=\"2\"><x:c r=\"B2\" t=\"inlineStr\"><x:is><x:t>ok</x:t></x:is></x:c></x:row>"
      "</x:sheetData></x:worksheet>";
  XlsxWorkbook book = open_book(one_sheet(xml));
  SheetReader reader = book.read_sheet(book.sheets()[0]);
  EXPECT_FALSE(reader.dimension().has_value());
  const Row* row = reader.next();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->index, 2u);
  ASSERT_EQ(row->cells.size(), 1u);
  EXPECT_EQ(row->cells[0].text, "ok");
}

TEST(SheetReader, StreamsManyRowsAndStopsEarly) {
  std::string rows;
  for (int r = 1; r <= 3000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r * 2) +
            "</v></c><c r=\"B" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>r" + std::to_string(r) +
            "</t></is></c></row>";
  }
  XlsxWorkbook book = open_book(one_sheet(worksheet_xml(rows, "A1:B3000")));
  SheetReader reader = book.read_sheet(0);
  std::uint32_t count = 0;
  while (const Row* row = reader.next()) {
    ++count;
    ASSERT_EQ(row->cells.size(), 2u);
    ASSERT_EQ(row->cells[0].number, row->index * 2.0);
    ASSERT_EQ(row->cells[1].text, "r" + std::to_string(row->index));
  }
  EXPECT_EQ(count, 3000u);

  int seen = 0;
  // for_each_row stops once the callback returns false; the third call makes ++seen < 3 false.
  book.for_each_row(book.sheets()[0], [&](const Row&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

// --- hostile or broken parts ----------------------------------------------------------

const std::string kLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>";

struct UnsafeXmlCase {
  const char* label;
  std::string part;     // which part carries the declaration
  std::string prolog;   // prepended to the part
  bool at_open;         // refused when opening (else when reading the sheet)
};

class UnsafeXml : public ::testing::TestWithParam<UnsafeXmlCase> {};

TEST_P(UnsafeXml, IsRefused) {
  const UnsafeXmlCase& c = GetParam();
  FixtureWorkbook book = typed_cells_workbook();
  // The sheet, shared strings or styles part is swapped out one at a time; a workbook case builds
  // a minimal package of its own.
  if (c.part == "sheet") book.sheets[0].xml = c.prolog + "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData>&lol4;</worksheet>";
  if (c.part == "sst") book.shared_strings = c.prolog + "<sst><si><t>&lol4;</t></si></sst>";
  if (c.part == "styles") book.styles = c.prolog + "<styleSheet/>";
  std::string bytes = make_xlsx(book);
  if (c.part == "workbook") {
    bytes = test_support::make_zip(
        {{"xl/workbook.xml", c.prolog + "<workbook><sheets/></workbook>"},
         {"xl/_rels/workbook.xml.rels", "<Relationships/>"}});
  }
  // A declaration in the workbook part must fail in from_bytes; one in the sheet, shared strings
  // or styles part only when read_sheet is called.
  if (c.at_open) {
    EXPECT_THROW(XlsxWorkbook::from_bytes(bytes, kCap), XlsxUnsafeXml);
  } else {
    XlsxWorkbook workbook = XlsxWorkbook::from_bytes(bytes, kCap);
    EXPECT_THROW(workbook.read_sheet(0), XlsxUnsafeXml);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, UnsafeXml,
    ::testing::Values(
        UnsafeXmlCase{"entity_bomb_in_sheet", "sheet", kLaughs, false},
        UnsafeXmlCase{"entity_bomb_in_shared_strings", "sst", kLaughs, false},
        UnsafeXmlCase{"doctype_in_styles", "styles", "<!DOCTYPE styleSheet SYSTEM \"http://example.com/x.dtd\">", false},
        UnsafeXmlCase{"external_entity_in_workbook", "workbook",
                      "<!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>", true},
        UnsafeXmlCase{"plain_doctype_in_workbook", "workbook", "<!DOCTYPE workbook>", true}),
    [](const auto& info) { return std::string(info.param.label); });

struct BrokenSheetCase {
  const char* label;
  std::string rows;
};

class BrokenSheet : public ::testing::TestWithParam<BrokenSheetCase> {};

TEST_P(BrokenSheet, IsAnXlsxError) {
  FixtureWorkbook book = one_sheet(worksheet_xml(GetParam().rows));
  // There is one shared string, so index 1 is out of range.
  book.shared_strings = test_support::shared_strings_xml({"only"});
  XlsxWorkbook workbook = open_book(book);
  // The error may come from read_sheet or from any next call, so the whole read runs inside
  // EXPECT_THROW.
  EXPECT_THROW(
      {
        SheetReader reader = workbook.read_sheet(0);
        while (reader.next()) {
        }
      },
      XlsxError);
}

// Columns end at XFD (16384) and rows at 1048576, so XFE and 1048577 are each one past the limit.
INSTANTIATE_TEST_SUITE_P(
    Sheets, BrokenSheet,
    ::testing::Values(BrokenSheetCase{"mismatched_tag", "<row><c><v>1</v></row>"},
                      BrokenSheetCase{"cell_reference_digits_first", "<row><c r=\"1A\"><v>1</v></c></row>"},
                      BrokenSheetCase{"cell_reference_lower_case", "<row><c r=\"a1\"><v>1</v></c></row>"},
                      BrokenSheetCase{"column_beyond_xfd", "<row><c r=\"XFE1\"><v>1</v></c></row>"},
                      BrokenSheetCase{"row_zero", "<row r=\"0\"><c><v>1</v></c></row>"},
                      BrokenSheetCase{"row_beyond_limit", "<row r=\"1048577\"/>"},
                      BrokenSheetCase{"shared_string_out_of_range", "<row><c t=\"s\"><v>1</v></c></row>"},
                      BrokenSheetCase{"unknown_type", "<row><c t=\"zz\"><v>1</v></c></row>"},
                      BrokenSheetCase{"number_not_numeric", "<row><c><v>12abc</v></c></row>"},
                      BrokenSheetCase{"cell_outside_row", "<c><v>1</v></c>"},
                      BrokenSheetCase{"row_inside_cell", "<row><c><row></row></c></row>"},
                      BrokenSheetCase{"bad_style_index", "<row><c s=\"-1\"><v>1</v></c></row>"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SheetReader, PartCapApplies) {
  std::string rows;
  for (int r = 1; r <= 500; ++r) rows += "<row><c><v>" + std::to_string(r) + "</v></c></row>";
  // 500 rows exceed a 4096-byte cap, and the failure must come while rows are read, since
  // open_book runs outside EXPECT_THROW.
  XlsxWorkbook book = open_book(one_sheet(worksheet_xml(rows)), 4096);
  EXPECT_THROW(
      {
        SheetReader reader = book.read_sheet(0);
        while (reader.next()) {
        }
      },
      ZipEntryTooLarge);
}

TEST(SheetReader, EntryDeclaringFewerBytesThanItHoldsFailsAtTheEnd) {
  // The rows end before the part does; the rest of the part is still read,
  // so the size written in the archive directory is checked.
  std::string rows;
  for (int r = 1; r <= 50; ++r) rows += "<row><c><v>" + std::to_string(r) + "</v></c></row>";
  // Declares 60 bytes for the sheet part, far fewer than it holds.
  const std::string bytes =
      test_support::with_declared_size(make_xlsx(one_sheet(worksheet_xml(rows))), "xl/worksheets/sheet1.xml", 60);
  XlsxWorkbook book = XlsxWorkbook::from_bytes(bytes, kCap);
  EXPECT_THROW(
      {
        SheetReader reader = book.read_sheet(0);
        while (reader.next()) {
        }
      },
      ZipError);
}

// --- raw element scanning ---------------------------------------------------------------

TEST(ScanXmlStarts, StopsWhereTheHandlerSays) {
  const std::string bytes = make_xlsx(one_sheet(worksheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", "A1:C9")));
  const ZipArchive zip = ZipArchive::from_bytes(bytes);
  const ZipEntry& sheet = zip.at("xl/worksheets/sheet1.xml");

  std::vector<std::string> names;
  std::optional<std::string> ref;
  // The handler sees start tags in document order and stops at dimension; scan_xml_starts returns
  // true when the handler stopped it.
  const bool stopped = scan_xml_starts(zip, sheet, kCap, [&](const XmlStartTag& tag) {
    names.emplace_back(tag.name());
    if (tag.name() == "dimension") {
      ref = tag.attribute("ref");
      return ScanControl::stop;
    }
    return tag.name() == "sheetData" ? ScanControl::stop : ScanControl::proceed;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(names, (std::vector<std::string>{"worksheet", "dimension"}));
  EXPECT_EQ(ref, "A1:C9");

  std::size_t count = 0;
  // Running to the end returns false, and attribute gives nullopt for an absent name.
  EXPECT_FALSE(scan_xml_starts(zip, sheet, kCap, [&](const XmlStartTag& tag) {
    ++count;
    EXPECT_FALSE(tag.attribute("missing").has_value());
    return ScanControl::proceed;
  }));
  EXPECT_EQ(count, 7u);  // worksheet dimension sheetData row c v mergeCells
}

TEST(ScanXmlStarts, RefusesDeclarationsAndCaps) {
  const ZipArchive zip = ZipArchive::from_bytes(test_support::make_zip(
      {{"bomb.xml", kLaughs + "<a>&lol4;</a>"}, {"big.xml", "<a>" + std::string(10000, 'x') + "</a>"},
       {"bad.xml", "<a><b></a>"}}));
  const auto proceed = [](const XmlStartTag&) { return ScanControl::proceed; };
  // Entity declarations, a part over the 1000-byte cap and mismatched tags each fail with their
  // own exception type.
  EXPECT_THROW(scan_xml_starts(zip, zip.at("bomb.xml"), kCap, proceed), XlsxUnsafeXml);
  EXPECT_THROW(scan_xml_starts(zip, zip.at("big.xml"), 1000, proceed), ZipEntryTooLarge);
  EXPECT_THROW(scan_xml_starts(zip, zip.at("bad.xml"), kCap, proceed), XlsxError);
}

// --- A1 references, formats and dates --------------------------------------------------

TEST(CellReferences, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<CellRef> ref;
  };
  // CellRef lists the row first, then the column: Z9 is row 9, column 26. ZZZ is 26 + 26^2 + 26^3
  // = 18278. The parser accepts row 0 and leading zeros, but refuses four letters, lower case, $
  // anchors, eight digits and trailing spaces.
  const std::vector<Case> cells{
      {"A1", CellRef{1, 1}},           {"Z9", CellRef{9, 26}},      {"AA10", CellRef{10, 27}},
      {"XFD1048576", CellRef{1048576, 16384}}, {"ZZZ1", CellRef{1, 18278}}, {"A0", CellRef{0, 1}},
      {"B007", CellRef{7, 2}},         {"AAAA1", std::nullopt},     {"a1", std::nullopt},
      {"A", std::nullopt},             {"1", std::nullopt},         {"A12345678", std::nullopt},
      {"$A$1", std::nullopt},          {"A1 ", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cells) EXPECT_EQ(parse_cell_ref(c.text), c.ref) << c.text;

  // A single cell parses as a one-cell range; whole-column and whole-row forms are refused.
  const std::vector<std::pair<const char*, std::optional<CellRange>>> ranges{
      {"A1:M20", CellRange{{1, 1}, {20, 13}}}, {"C3", CellRange{{3, 3}, {3, 3}}},
      {"A:M", std::nullopt},                   {"1:5", std::nullopt},
      {"A1:", std::nullopt},                   {"A1:B2:C3", std::nullopt},
  };
  for (const auto& [text, range] : ranges) EXPECT_EQ(parse_range_ref(text), range) << text;

  // Columns on each side of a letter-count boundary round-trip: 26 is Z, 27 AA, 702 ZZ, 703 AAA.
  for (const std::uint32_t column : {1u, 26u, 27u, 52u, 53u, 702u, 703u, 16384u}) {
    EXPECT_EQ(parse_column_letters(column_letters(column)), column);
  }
  EXPECT_EQ(column_letters(28), "AB");
  // 64 = 2 * 26 + 12, hence BL; a one-cell range formats as just its cell.
  EXPECT_EQ(format_range_ref(CellRange{{2, 1}, {20000, 64}}), "A2:BL20000");
  EXPECT_EQ(format_range_ref(CellRange{{4, 2}, {4, 2}}), "B4");
}

TEST(NumberFormats, DateAndTimeClassification) {
  // Letters inside quotes or after a backslash do not count, nor do colour and locale brackets. An
  // m beside h or s means minutes, so mm:ss is a time while mmm-yy is a date.
  const std::vector<std::pair<const char*, DateTimeKind>> cases{
      {"General", DateTimeKind::none},           {"0.00", DateTimeKind::none},
      {"#,##0", DateTimeKind::none},             {"0.00E+00", DateTimeKind::none},
      {"@", DateTimeKind::none},                 {"0.0\"m\"", DateTimeKind::none},
      {"0\\d", DateTimeKind::none},              {"[Red]0.00;[Blue]-0.00", DateTimeKind::none},
      {"#,##0 \"TL\";[Red]-#,##0 \"TL\"", DateTimeKind::none},
      {"_(* #,##0_);_(* (#,##0)", DateTimeKind::none},
      {"yyyy-mm-dd", DateTimeKind::date},        {"dd.mm.yyyy", DateTimeKind::date},
      {"d-mmm-yy", DateTimeKind::date},          {"[$-F800]dddd\\,\\ mmmm\\ dd\\,\\ yyyy", DateTimeKind::date},
      {"mmm-yy", DateTimeKind::date},            {"h:mm", DateTimeKind::time},
      {"hh:mm:ss", DateTimeKind::time},          {"mm:ss", DateTimeKind::time},
      {"[h]:mm:ss", DateTimeKind::time},         {"[mm]:ss", DateTimeKind::time},
      {"h:mm AM/PM", DateTimeKind::time},        {"mmss.0", DateTimeKind::time},
      {"m/d/yy h:mm", DateTimeKind::date_time},  {"yyyy-mm-dd hh:mm:ss", DateTimeKind::date_time},
      {"[$-41F]d mmmm yyyy;@", DateTimeKind::date},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(classify_number_format(code), kind) << code;

  std::vector<std::uint32_t> date_ids;
  // Among built-in ids below 164, only 14 to 22 and 45 to 47 hold date or time codes.
  for (std::uint32_t id = 0; id < 164; ++id) {
    if (classify_number_format(builtin_number_format(id)) != DateTimeKind::none) date_ids.push_back(id);
  }
  EXPECT_EQ(date_ids, (std::vector<std::uint32_t>{14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47}));
}

TEST(ExcelDates, SerialConversion) {
  struct Case {
    double serial;
    bool date1904;
    const char* iso;  // nullptr: no date
  };
  // Serial 1 is 1900-01-01 and serial 0 the day before it. Serial 60 is Excel's 29 February 1900
  // and maps to no date, so 61 is 1 March. The 1904 system starts at serial 0, 1462 days later, so
  // 43830 there equals 45292 here. Values past 9999-12-31, negative values and non-finite values
  // give nullopt.
  const std::vector<Case> cases{
      {1, false, "1900-01-01T00:00:00"},
      {59, false, "1900-02-28T00:00:00"},
      {60, false, nullptr},  // 1900-02-29 exists only in Excel
      {61, false, "1900-03-01T00:00:00"},
      {45292, false, "2024-01-01T00:00:00"},
      {45292.5, false, "2024-01-01T12:00:00"},
      {45292.520833333336, false, "2024-01-01T12:30:00"},
      {45292.999999999, false, "2024-01-02T00:00:00"},
      {45292.0000115741, false, "2024-01-01T00:00:01"},
      {43831.25, false, "2020-01-01T06:00:00"},
      {0.5, false, "1899-12-31T12:00:00"},
      {0, true, "1904-01-01T00:00:00"},
      {43830, true, "2024-01-01T00:00:00"},
      {2958465, false, "9999-12-31T00:00:00"},
      {2958466, false, nullptr},
      {-1, false, nullptr},
      {kNaN, false, nullptr},
      {std::numeric_limits<double>::infinity(), false, nullptr},
  };
  // 45292.999999999 lies 86.4 microseconds before midnight and rounds up to the next day.
  for (const Case& c : cases) {
    const auto converted = excel_serial_to_datetime(c.serial, c.date1904);
    if (!c.iso) {
      EXPECT_FALSE(converted.has_value()) << c.serial;
    } else {
      ASSERT_TRUE(converted.has_value()) << c.serial;
      EXPECT_EQ(converted->iso_text(), c.iso) << c.serial;
    }
  }
  // 1/86400 of a day rounds to exactly one second, so has_time is true.
  const ExcelDateTime date = *excel_serial_to_datetime(45292.0000115741);
  EXPECT_EQ(date.date_text(), "2024-01-01");
  EXPECT_TRUE(date.has_time());
  EXPECT_EQ(excel_serial_to_datetime(45292.5)->time_point(),
            std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::hours{12});
  // 0.0015 of a day is 129.6 seconds, and the fractional second prints with six digits.
  EXPECT_EQ(excel_serial_to_datetime(45292.0015)->iso_text(), "2024-01-01T00:02:09.600000");
}

}  // namespace
}  // namespace velotrasan::io
