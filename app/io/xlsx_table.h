#pragma once
// A small sheet read whole as a table: the first row gives the column
// names, every later row that holds a value gives one row of cell values.
// Meant for result and demand workbooks of a few thousand rows; large sheets
// are streamed with SheetReader instead.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/io/xlsx_reader.h"

namespace velotrasan::io {

// Cap of one inflated XML part of such a workbook.
inline constexpr std::uint64_t kTableMaxPartBytes = 512ull << 20;

// A cell as the table sees it: absent (also a formula without cached value),
// boolean, number, text (strings, error values, ISO date texts) or a number
// shown as a date or time by its format.
using TableValue = std::variant<std::monostate, bool, double, std::string, ExcelDateTime>;

struct SheetTable {
  std::vector<TableValue> header;            // as stored, one per column
  std::vector<std::vector<TableValue>> rows;  // each as wide as the header
  // The identifier each cell of `rows` names (cell_identifier), same shape.
  std::vector<std::vector<std::string>> ids;

  // The trimmed text of each header cell.
  std::vector<std::string> column_names() const;
  // Position of the first column whose trimmed header text is `name`.
  std::optional<std::size_t> find_column(std::string_view name) const;
};

// Reads the sheet named `sheet_name`, or the first worksheet when no name is
// given. The header is the first stored row; the table is as wide as its last
// non-empty header cell; cells beyond it are ignored; rows without any value
// are skipped. Throws XlsxError (no such sheet, no header row, damaged part),
// ZipError or IoError.
SheetTable read_sheet_table(const std::filesystem::path& path, std::optional<std::string_view> sheet_name = {},
                            std::uint64_t max_part_bytes = kTableMaxPartBytes);

// Text form of a value: "" when absent, "True"/"False", a whole number
// without fraction ("12"), other numbers in their shortest form ("12.5"),
// texts as stored, dates as "YYYY-MM-DD" (with "THH:MM:SS" when they carry
// a time).
std::string table_value_text(const TableValue& value);

bool is_blank(const TableValue& value);

}  // namespace velotrasan::io
