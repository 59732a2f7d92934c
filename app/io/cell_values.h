#pragma once
// What a workbook cell holds, read the way every input check reads it: the
// kind of value, its text, and the store or district identifier it names.
// One rule for the demand validation, readiness and the reports, so an
// identifier typed as a number, a 20-digit text or a date cell is the same
// identifier everywhere.
#include <string>

#include "app/io/xlsx_reader.h"

namespace velotrasan::io {

// A cell as the checks see it (formulas kept as formulas; a number cell with
// a date format is a date).
enum class CellKind { absent, formula, boolean, number, date, text };
CellKind classify(const Cell* cell);

// The text form of a cell's value ("" when absent): "=" + formula, "True" /
// "False", a date as "YYYY-MM-DD HH:MM:SS", an integer number as its digits
// (however many), other numbers in their shortest round-trip form.
std::string cell_text(const Cell* cell, bool date1904);

// The normalised identifier held by a cell ("" when absent).
std::string cell_identifier(const Cell* cell, bool date1904);

}  // namespace velotrasan::io
