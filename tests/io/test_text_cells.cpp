/*
 * Tests the per-text judgement that cell checks rely on. CellTextMemo caches one CellTextFacts for
 * each shared string index, so cells that point to the same string share a single judgement, while
 * inline strings are judged on their own. judge_cell_text trims and classifies one text, and
 * bounded_cell_text cuts a text to MAX_RAW_CELL_TEXT_BYTES on a character boundary.
 */
#include "app/io/text_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/io/xlsx_container_check.h"
#include "tests/io/xlsx_fixtures.h"

namespace velotrasan::io {
namespace {

using namespace velotrasan::io::test_support;

// Cells showing the same shared string carry its index, so a check can judge
// the string once; inline strings carry none.
TEST(TextCells, SharedStringCellsNameTheirString) {
  FixtureWorkbook book;
  // Three bytes over MAX_RAW_CELL_TEXT_BYTES, so this shared string is too long to be normalised.
  const std::string long_text = "Ad" + std::string(MAX_RAW_CELL_TEXT_BYTES, ' ') + "x";
  book.sheets.push_back({"Veri", worksheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>0</v>"
                                               "</c><c r=\"C1\" t=\"s\"><v>1</v></c>" +
                                               cell_xml("D1", "s: 007 ") + "<c r=\"E1\" t=\"s\"><v>2</v></c></row>")});
  book.shared_strings = shared_strings_xml({" 007 ", long_text, "   "});
  XlsxWorkbook workbook = XlsxWorkbook::from_bytes(make_xlsx(book), MAX_XLSX_ENTRY_BYTES);
  SheetReader reader = workbook.read_sheet(0);
  const Row* row = reader.next();
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->cells.size(), 5u);
  const Cell& a = row->cells[0];
  const Cell& b = row->cells[1];
  const Cell& c = row->cells[2];
  const Cell& d = row->cells[3];
  const Cell& e = row->cells[4];
  EXPECT_EQ(a.shared_string, 0u);
  EXPECT_EQ(b.shared_string, 0u);
  EXPECT_EQ(c.shared_string, 1u);
  EXPECT_EQ(d.shared_string, Cell::kNoSharedString);

  CellTextMemo memo;
  // The shared form and the inline form of " 007 " give the same identifier, while facts keeps the
  // trimmed "007".
  EXPECT_EQ(memo.identifier(&a, false), "7");
  EXPECT_EQ(memo.identifier(&d, false), "7");
  EXPECT_EQ(memo.identifier(&c, false), std::nullopt);  // over long: never normalised
  EXPECT_EQ(&memo.facts(a), &memo.facts(b));            // one judgement per string
  EXPECT_EQ(memo.facts(a).clean, "007");
  const CellTextFacts& over = memo.facts(c);
  EXPECT_TRUE(over.over_long);
  EXPECT_TRUE(over.clean.empty());
  EXPECT_FALSE(over.blank);
  EXPECT_TRUE(memo.is_blank(&e));
  EXPECT_FALSE(memo.is_blank(&a));
  EXPECT_TRUE(memo.is_blank(nullptr));
}

TEST(TextCells, JudgementOfOneText) {
  // The inner escaped sequence becomes an ordinary space, and the trailing one is trimmed along
  // with the spaces. clean_length counts 8 characters even though ı and ö take two bytes each, 10
  // bytes in all.
  const CellTextFacts padded = judge_cell_text("  Kadı\xC2\xA0köy \xEF\xBB\xBF ");
  EXPECT_FALSE(padded.over_long);
  EXPECT_EQ(padded.clean, "Kadı köy");
  EXPECT_EQ(padded.clean_length, 8u);
  EXPECT_FALSE(padded.control);
  EXPECT_TRUE(judge_cell_text("a\tb").control);
  // Whitespace longer than the byte limit still counts as blank, and a text exactly at the limit
  // is not over long.
  EXPECT_TRUE(judge_cell_text(std::string(MAX_RAW_CELL_TEXT_BYTES + 1, ' ')).blank);
  EXPECT_FALSE(judge_cell_text(std::string(MAX_RAW_CELL_TEXT_BYTES, 'a')).over_long);

  // Cut at a character boundary: a two-byte letter straddling the limit goes.
  const std::string text = std::string(MAX_RAW_CELL_TEXT_BYTES - 1, 'a') + "ş" + "tail";
  // ş takes two bytes and would start on the last allowed byte, so it is dropped along with
  // everything after it.
  EXPECT_EQ(bounded_cell_text(text), std::string(MAX_RAW_CELL_TEXT_BYTES - 1, 'a'));
  EXPECT_EQ(bounded_cell_text("kısa"), "kısa");
}

}  // namespace
}  // namespace velotrasan::io
