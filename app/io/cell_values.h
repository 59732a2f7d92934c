#pragma once
// What a workbook cell holds, read the way every input check reads it: the
// kind of value, its text, and the store or district identifier it names.
// One rule for the workbook validations, readiness and the reports, so an
// identifier typed as a number, a 20-digit text or a date cell is the same
// identifier everywhere.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/io/xlsx_reader.h"

namespace velotrasan::io {

// A cell as the checks see it (formulas kept as formulas; a number cell with
// a date format is a date).
enum class CellKind { absent, formula, boolean, number, date, text };
CellKind classify(const Cell* cell);

// Absent, or text that is empty after trimming Unicode white space.
bool is_blank_cell(const Cell* cell);

// The cells of a row by column, up to `width` (1-based; cells further right
// are not kept).
class RowCells {
public:
  explicit RowCells(std::uint32_t width) : cells_(width + 1, nullptr) {}
  void load(const Row* row) {
    std::fill(cells_.begin(), cells_.end(), nullptr);
    if (!row) return;
    for (const Cell& cell : row->cells)
      if (cell.ref.column >= 1 && cell.ref.column < cells_.size()) cells_[cell.ref.column] = &cell;
  }
  const Cell* at(std::uint32_t column) const { return column < cells_.size() ? cells_[column] : nullptr; }

private:
  std::vector<const Cell*> cells_;
};

// The text form of a cell's value ("" when absent): "=" + formula, "True" /
// "False", a date as "YYYY-MM-DD HH:MM:SS", an integer number as its digits
// (however many), other numbers in their shortest round-trip form.
std::string cell_text(const Cell* cell, bool date1904);

// The normalised identifier held by a cell ("" when absent).
std::string cell_identifier(const Cell* cell, bool date1904);

}  // namespace velotrasan::io
