/*
 * Checks that cell_identifier and cell_text turn a hand-built Cell into the strings each kind of
 * value should give, using one table that sets type, raw text, number, number format and formula.
 * Each row names both outputs because they can differ: the identifier normalises numeric text
 * while cell_text keeps the written form. It ends by checking that a null cell gives an empty
 * identifier and classifies as absent.
 */
#include "app/io/cell_values.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velotrasan::io {
namespace {

// One case: the fields copied onto the Cell, then the expected identifier and the expected
// cell_text output; label is streamed with each failure so the failing row is named.
struct CellCase {
  const char* label;
  CellType type;
  const char* text;
  bool date_format;
  bool formula;
  const char* identifier;
  const char* as_text;
};

// Identifiers typed as numbers keep every digit, however long; a number
// shown as a date is the date's text, never its serial.
TEST(CellValues, OneIdentifierRuleForEveryKindOfCell) {
  // A Cell holds only a pointer to its number format, so both formats are static and outlive every
  // Cell built in the loop.
  static const NumberFormat date_format{14, "mm-dd-yy", DateTimeKind::date};
  static const NumberFormat general{};
  const CellCase cases[] = {
      {"integer number", CellType::number, "123", false, false, "123", "123"},
      {"20-digit number", CellType::number, "12345678901234567890", false, false, "12345678901234567890",
       "12345678901234567890"},
      {"signed with zeros", CellType::number, "+001234", false, false, "1234", "1234"},
      {"fractional number", CellType::number, "123.5", false, false, "123.5", "123.5"},
      {"whole float", CellType::number, "123.0", false, false, "123", "123.0"},
      {"date serial", CellType::number, "46023", true, false, "2026-01-01 00:00:00", "2026-01-01 00:00:00"},
      {"text with spaces", CellType::shared_string, " 00123 ", false, false, "123", " 00123 "},
      {"boolean", CellType::boolean, "1", false, false, "True", "True"},
      {"formula", CellType::number, "5", false, true, "=A1+1", "=A1+1"},
  };
  for (const auto& c : cases) {
    Cell cell;
    cell.type = c.type;
    cell.has_value = true;
    cell.text = c.text;
    // The number is parsed from the same text so both views of the cell agree; a double cannot
    // hold all 20 digits of the long case, so getting every digit back shows the identifier is not
    // rebuilt from this value alone.
    cell.number = std::strtod(c.text, nullptr);
    cell.number_format = c.date_format ? &date_format : &general;
    if (c.formula) {
      cell.has_formula = true;
      // The formula is stored without its equals sign, yet both expected outputs are "=A1+1", so a
      // formula cell shows as its formula with the sign added, not its cached value 5.
      cell.formula = "A1+1";
    }
    EXPECT_EQ(cell_identifier(&cell, false), c.identifier) << c.label;
    EXPECT_EQ(cell_text(&cell, false), c.as_text) << c.label;
  }
  EXPECT_EQ(cell_identifier(nullptr, false), "");
  EXPECT_EQ(classify(nullptr), CellKind::absent);
}

}  // namespace
}  // namespace velotrasan::io
