/*
 * Writes a two-sheet workbook to a scratch folder and reads its "Data" sheet back as a SheetTable.
 * It checks that the first row becomes trimmed column names, with a date header given as date
 * text. It also checks that a whitespace-only row is dropped and that identifier texts lose
 * leading zeros and a trailing ".0". Reading without a sheet name takes the first sheet.
 */
#include <gtest/gtest.h>

#include "app/io/xlsx_table.h"
#include "app/io/xlsx_writer.h"
#include "tests/io/scratch_dir.h"

namespace velotrasan::io {
namespace {

using test_support::ScratchDir;

TEST(XlsxTable, HeaderWidthBlankRowsIdentifiersAndDates) {
  ScratchDir dir;
  const auto path = dir / "table.xlsx";
  write_xlsx_file(path, [](XlsxWriter& w) {
    auto date = w.add_style(CellStyle{.number_format = "yyyy-mm-dd"});
    w.add_sheet("Other").write_string({1, 1}, "x");
    auto& s = w.add_sheet("Data");
    s.write_string({1, 1}, " StoreID ");
    s.write_number({1, 2}, 46082, date);  // 2026-03-01
    s.write_string({2, 1}, "00123");
    s.write_number({2, 2}, 4);
    s.write_string({2, 3}, "beyond the header");
    s.write_string({3, 1}, "  ");         // a blank row
    s.write_number({4, 1}, 77.0);
    s.write_boolean({4, 2}, true);
  });
  SheetTable t = read_sheet_table(path, "Data");
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"StoreID", "2026-03-01"}));
  EXPECT_EQ(t.find_column("StoreID"), 0u);
  EXPECT_FALSE(t.find_column("Pallet"));
  // Rows 2 and 4 remain, because row 3 holds only spaces.
  ASSERT_EQ(t.rows.size(), 2u);
  ASSERT_EQ(t.ids.size(), 2u);
  // The text "00123" becomes "123", and the number 77.0 becomes "77".
  EXPECT_EQ(t.ids[0][0], "123");
  EXPECT_EQ(t.ids[1][0], "77");
  EXPECT_EQ(std::get<double>(t.rows[0][1]), 4.0);
  EXPECT_EQ(table_value_text(t.rows[1][1]), "True");
  EXPECT_EQ(std::get<ExcelDateTime>(t.header[1]).month, 3u);
  EXPECT_EQ(read_sheet_table(path).column_names(), std::vector<std::string>{"x"});  // the first sheet
  EXPECT_THROW(read_sheet_table(path, "Missing"), XlsxError);
}

}  // namespace
}  // namespace velotrasan::io
