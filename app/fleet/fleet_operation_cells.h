#pragma once
// The cell readers of the operation workbook check: how one cell of the
// operation workbook becomes an identifier, a number, a Yes/No choice, a
// clock text or a HARD/SOFT mode, and how a sheet's header row is checked.
// Every defect becomes an OperationValidationIssue in the check's error
// list (never an exception); the readers return nothing then.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/issue_list.h"
#include "app/fleet/fleet_operation_models.h"
#include "app/io/xlsx_reader.h"

namespace velotrasan {

// The errors and the warnings of one workbook check, each list keeping the
// first 200 issues and then one closing "issue_limit_reached".
class OperationIssues {
public:
  OperationIssues();
  void error(OperationValidationIssue issue) { errors_.add(std::move(issue)); }
  void warning(OperationValidationIssue issue) { warnings_.add(std::move(issue)); }
  std::size_t error_count() const noexcept { return errors_.size(); }
  std::vector<OperationValidationIssue> errors() const { return errors_.finalise(); }
  std::vector<OperationValidationIssue> warnings() const { return warnings_.finalise(); }

private:
  BoundedIssueList<OperationValidationIssue> errors_;
  BoundedIssueList<OperationValidationIssue> warnings_;
};

// Where a cell lies: sheet name, 1-based row and column.
struct OperationCellPlace {
  std::string sheet;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

// An issue located at a cell (`sheet`, `row`, `column` letter).
OperationValidationIssue cell_issue(const std::string& code, const std::string& message,
                                    const OperationCellPlace& place);

// Blank: no value, or text of white space only (a formula is never blank).
bool is_blank_operation_cell(const io::Cell* cell);

// Identifier: blank gives nothing without an issue; otherwise the cleaned
// text of a text cell, 1..128 characters.
std::optional<std::string> read_operation_identifier(const io::Cell* cell, const OperationCellPlace& place,
                                                     OperationIssues& issues);

// Number: a number cell, finite and not negative; with `integer` a whole
// value (30.0 reads as 30). Blank gives nothing, with an issue when `required`.
std::optional<double> read_operation_number(const io::Cell* cell, const OperationCellPlace& place, bool integer,
                                            bool required, OperationIssues& issues);

// Yes/No: a boolean cell, or the texts evet/true/aktif and
// hayır/hayir/false/pasif in any letter case (Turkish or not). Required.
std::optional<bool> read_operation_boolean(const io::Cell* cell, const OperationCellPlace& place,
                                           OperationIssues& issues);

// Clock: text "H:MM" or "HH:MM" within 00:00–23:59, returned as "HH:MM".
std::optional<std::string> read_operation_clock(const io::Cell* cell, const OperationCellPlace& place, bool required,
                                                OperationIssues& issues);

// Mode of a rule-key row (column E): hard/enforce/zorunlu or
// soft/esnek/esnet in any letter case.
std::optional<ConstraintMode> read_operation_mode(const io::Cell* cell, const OperationCellPlace& place,
                                                  const std::string& rule_key, OperationIssues& issues);

// Checks a sheet's header row (cells from column A; nullptr for an empty
// cell) against the expected titles. True when the sheet's rows may be read:
// the titles are exactly the expected ones, in their order. A row with the
// expected titles in another order is refused with `column_order_mismatch`
// naming the expected order, so that a sheet is never silently read as empty.
bool check_operation_header(const std::vector<const io::Cell*>& cells, const std::vector<std::string>& expected,
                            const OperationCellPlace& row_place, OperationIssues& issues);

// Whether a store window fits the general shift (clock texts "HH:MM"; spans
// taken modulo a day, an empty window never fits, a shift whose end equals
// its start spans the whole day).
bool window_fits_shift(const std::string& window_start, const std::string& window_end,
                       const std::string& shift_start, const std::string& shift_end);

}  // namespace velotrasan
