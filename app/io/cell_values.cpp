/*
 * Turns a workbook cell into the kind, text and identifier that the input checks use. classify
 * sorts the cell first, and cell_text and cell_identifier both switch on that kind. The formula
 * flag is tested before the value flag, so a formula cell without a cached value still counts as a
 * formula. Number cells whose stored text is all digits keep that text, so a long integer
 * identifier never passes through a double.
 */
#include "app/io/cell_values.h"

#include <algorithm>

#include "app/core/json_canonical.h"
#include "app/core/normalization.h"

namespace velotrasan::io {

namespace {

// Whether the stored number text reads as an integer ("12", "-3"), as a
// spreadsheet reader hands such a cell over as an integer.
bool is_integer_text(std::string_view text) {
  // A single leading sign is allowed; a bare "-" leaves nothing behind and so is not an integer.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A true date cell keeps its stored text. A number with a date format is converted from its
// serial, on the 1904 base when asked, with 'T' replaced by a space. It falls back to the plain
// number form when the serial gives no date.
std::string date_text(const Cell& cell, bool date1904) {
  if (cell.type == CellType::date) return std::string(cell.text);
  if (auto dt = excel_serial_to_datetime(cell.number, date1904)) {
    std::string text = dt->iso_text();
    std::replace(text.begin(), text.end(), 'T', ' ');
    return text;
  }
  return format_python_float(cell.number);
}

}  // namespace

CellKind classify(const Cell* cell) {
  if (!cell) return CellKind::absent;
  if (cell->has_formula) return CellKind::formula;
  if (!cell->has_value) return CellKind::absent;
  switch (cell->type) {
    case CellType::boolean: return CellKind::boolean;
    case CellType::number: return cell->is_date_time() ? CellKind::date : CellKind::number;
    case CellType::date: return CellKind::date;
    default: return CellKind::text;
  }
}

// The text form of a cell's value ("" when absent).
std::string cell_text(const Cell* cell, bool date1904) {
  switch (classify(cell)) {
    case CellKind::absent: return "";
    case CellKind::formula: return "=" + std::string(cell->formula);
    case CellKind::boolean: return cell->boolean() ? "True" : "False";
    case CellKind::date: return date_text(*cell, date1904);
    case CellKind::number:
      if (is_integer_text(cell->text)) return normalize_id_text(cell->text);
      return format_python_float(cell->number);
    case CellKind::text: return std::string(cell->text);
  }
  return "";
}

// The normalised identifier held by a cell.
std::string cell_identifier(const Cell* cell, bool date1904) {
  switch (classify(cell)) {
    case CellKind::absent: return "";
    case CellKind::boolean: return normalize_id(cell->boolean());
    case CellKind::number:
      // Integer-looking text is normalised from its digits rather than from the double, because a
      // 20-digit identifier would lose digits as a double.
      if (is_integer_text(cell->text)) return normalize_id_text(cell->text);
      return normalize_id(cell->number);
    default: return normalize_id(cell_text(cell, date1904));
  }
}

}  // namespace velotrasan::io
