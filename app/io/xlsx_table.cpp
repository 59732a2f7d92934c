/*
 * Turns one sheet into an in-memory SheetTable. read_sheet_table opens the file, picks the named
 * sheet or the first worksheet, and streams its rows through SheetReader. value_of converts each
 * cell into a TableValue and copies its text, because the reader's views die at the next row. The
 * first row fixes the header and the width, and later rows are cut to that width. is_blank decides
 * which header cells count and which rows are kept.
 */
#include "app/io/xlsx_table.h"

#include <cmath>

#include "app/core/json_canonical.h"
#include "app/core/text.h"
#include "app/io/cell_values.h"

namespace velotrasan::io {

namespace {

// A formula cell without a cached value gives monostate. A date-formatted number whose serial has
// no date (a negative serial, or serial 60 in the 1900 system) falls back to the plain number, so
// 60.0 stays 60.0.
TableValue value_of(const Cell& cell, bool date1904) {
  if (!cell.has_value) return std::monostate{};
  switch (cell.type) {
    case CellType::boolean:
      return cell.boolean();
    case CellType::number:
      if (cell.is_date_time())
        if (auto dt = excel_serial_to_datetime(cell.number, date1904)) return *dt;
      return cell.number;
    default:
      return std::string(cell.text);
  }
}

}  // namespace

// Only an absent value or whitespace-only text is blank, so false, 0 and dates count as values.
bool is_blank(const TableValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return true;
  if (const auto* s = std::get_if<std::string>(&value)) return trim_unicode_whitespace(*s).empty();
  return false;
}

std::string table_value_text(const TableValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* d = std::get_if<double>(&value)) {
    // Whole finite numbers below 1e15 in magnitude print as integers through long long, so 12.0
    // gives "12" and -3.0 gives "-3". NaN, infinities and fractions go to format_python_float.
    if (std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 1e15)
      return std::to_string(static_cast<long long>(*d));
    return format_python_float(*d);
  }
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* dt = std::get_if<ExcelDateTime>(&value)) return dt->has_time() ? dt->iso_text() : dt->date_text();
  return "";
}

std::vector<std::string> SheetTable::column_names() const {
  std::vector<std::string> names;
  for (const auto& v : header) names.emplace_back(trim_unicode_whitespace(table_value_text(v)));
  return names;
}

std::optional<std::size_t> SheetTable::find_column(std::string_view name) const {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (trim_unicode_whitespace(table_value_text(header[i])) == name) return i;
  return std::nullopt;
}

SheetTable read_sheet_table(const std::filesystem::path& path, std::optional<std::string_view> sheet_name,
                            std::uint64_t max_part_bytes) {
  XlsxWorkbook book = XlsxWorkbook::open(path, max_part_bytes);
  const SheetInfo* info = nullptr;
  if (sheet_name) {
    info = book.find_sheet(*sheet_name);
  } else {
    for (const auto& s : book.sheets())
      if (s.is_worksheet) {
        info = &s;
        break;
      }
  }
  if (!info || !info->is_worksheet)
    throw XlsxError("Sayfa bulunamadı: " + std::string(sheet_name.value_or("(ilk sayfa)")));
  const bool date1904 = book.date1904();
  SheetReader reader = book.read_sheet(*info);
  const Row* first = reader.next();
  if (!first) throw XlsxError("Sayfada başlık satırı yok: " + info->name);
  SheetTable table;
  for (const Cell& cell : first->cells) {
    // Header cells are placed by column, not by their position in the row: nonblank cells in A and
    // C give a width of 3, with a monostate at index 1.
    if (cell.ref.column < 1 || cell.ref.column > kExcelMaxColumns) continue;
    TableValue v = value_of(cell, date1904);
    if (is_blank(v)) continue;
    if (table.header.size() < cell.ref.column) table.header.resize(cell.ref.column);
    table.header[cell.ref.column - 1] = std::move(v);
  }
  const std::size_t width = table.header.size();
  while (const Row* row = reader.next()) {
    std::vector<TableValue> values(width);
    std::vector<std::string> ids(width);
    bool any = false;
    for (const Cell& cell : row->cells) {
      // Cells past the header width are dropped. Rows are also compacted: a skipped empty row
      // leaves no gap in rows or ids.
      if (cell.ref.column < 1 || cell.ref.column > width) continue;
      values[cell.ref.column - 1] = value_of(cell, date1904);
      ids[cell.ref.column - 1] = cell_identifier(&cell, date1904);
      if (!is_blank(values[cell.ref.column - 1])) any = true;
    }
    if (!any) continue;
    table.rows.push_back(std::move(values));
    table.ids.push_back(std::move(ids));
  }
  return table;
}

}  // namespace velotrasan::io
