#pragma once
// Hostile network workbooks that pass every container limit, built in
// memory (the tests, the benchmark and the fuzz corpus seeder share them, so
// no large binary is kept in the repository).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/network/network_fixtures.h"

namespace velotrasan::testing {

// A text of `bytes` letters and spaces (no XML markup), the same for the
// same length.
inline std::string long_plain_text(std::size_t bytes) {
  std::string text(bytes, ' ');
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::uint32_t r = state % 27;
    text[i] = r == 26 ? ' ' : static_cast<char>('a' + r);
  }
  text.front() = 'x';  // not blank, whatever the length
  return text;
}

// The shared-string bomb: one shared string of `string_bytes` shown by the
// StoreName, Province, District and OpenDate cells of `rows` store rows
// (identifiers are inline texts M1, M2, ...), two valid districts and the
// guide sheet. With the defaults (4 MiB, 19 999 rows up to row 20 000) it is
// a workbook of about 2.6 MB within every container limit.
inline std::string shared_string_bomb_workbook(std::size_t string_bytes = 4u << 20, int rows = 19999) {
  std::string stores = "<row r=\"1\">";
  for (std::size_t c = 0; c < STORE_COLUMNS.size(); ++c)
    stores += io::test_support::cell_xml(io::column_letters(static_cast<std::uint32_t>(c + 1)) + "1",
                                         "s:" + STORE_COLUMNS[c]);
  stores += "</row>";
  for (int i = 0; i < rows; ++i) {
    const std::string r = std::to_string(i + 2);
    auto shared = [&](const char* column) { return "<c r=\"" + std::string(column) + r + "\" t=\"s\"><v>0</v></c>"; };
    stores += "<row r=\"" + r + "\">" + io::test_support::cell_xml("A" + r, "s:M" + std::to_string(i + 1)) +
              shared("B") + shared("C") + shared("D") + "<c r=\"E" + r + "\"><v>41.01</v></c><c r=\"F" + r +
              "\"><v>29.02</v></c><c r=\"G" + r + "\"><v>1</v></c>" + shared("H") + "</row>";
  }
  const SheetRows districts{DISTRICT_COLUMNS, district_row("D1", "n:1", "n:1"), district_row("D2")};
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({STORE_SHEET, io::test_support::worksheet_xml(stores)});
  book.sheets.push_back({DISTRICT_SHEET, sheet_part(districts, true)});
  book.sheets.push_back({GUIDE_SHEET, sheet_part({{"Kullanım"}}, true)});
  book.shared_strings = io::test_support::shared_strings_xml({long_plain_text(string_bytes)});
  book.styles = io::test_support::date_styles_xml();
  return io::test_support::make_xlsx(book);
}

}  // namespace velotrasan::testing
