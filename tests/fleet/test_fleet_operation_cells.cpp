// The cell readers and the header check of the operation workbook, the
// window-fits-shift test and the capped issue lists.
#include "app/fleet/fleet_operation_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>

namespace velotrasan {
namespace {

using io::Cell;
using io::CellType;

// Cells built the way the workbook reader gives them; their texts live as
// long as the factory.
class Cells {
public:
  const Cell* text(const std::string& value) {
    Cell& c = add();
    c.type = CellType::shared_string;
    c.has_value = true;
    c.text = keep(value);
    return &c;
  }
  // The text is also filled in, so a number cell carries text too: 123 gives "123.000000". Readers
  // must therefore go by the type, not the text.
  const Cell* number(double value) {
    Cell& c = add();
    c.type = CellType::number;
    c.has_value = true;
    c.number = value;
    c.text = keep(std::to_string(value));
    return &c;
  }
  const Cell* boolean(bool value) {
    Cell& c = add();
    c.type = CellType::boolean;
    c.has_value = true;
    // String literals have static storage, so they need no keep.
    c.text = value ? "1" : "0";
    return &c;
  }
  // Sets only the formula, leaving the default type and no value.
  const Cell* formula(const std::string& f) {
    Cell& c = add();
    c.has_formula = true;
    c.formula = keep(f);
    return &c;
  }
  const Cell* date(const std::string& iso) {
    Cell& c = add();
    c.type = CellType::date;
    c.has_value = true;
    c.text = keep(iso);
    return &c;
  }

private:
  // std::list never moves its elements on emplace_back, so every Cell pointer and every
  // string_view returned by keep stays valid while the factory lives.
  Cell& add() { return cells_.emplace_back(); }
  std::string_view keep(const std::string& s) { return texts_.emplace_back(s); }
  std::list<Cell> cells_;
  std::list<std::string> texts_;
};

// The third value is a column counted from 1 and reported as a letter: 3 gives C and 5 gives E, as
// the checks below show.
const OperationCellPlace PLACE{"Merkezler", 7, 3};

// The codes of the errors found so far.
std::vector<std::string> codes(const OperationIssues& issues) {
  std::vector<std::string> out;
  for (const auto& issue : issues.errors()) out.push_back(issue.code);
  return out;
}

TEST(OperationCells, IdentifierReader) {
  Cells c;
  struct Case {
    const char* name;
    const Cell* cell;
    std::optional<std::string> value;
    std::string code;  // "" without an issue
  };
  // An absent or whitespace-only cell is an empty optional identifier with no issue. Text is
  // trimmed but keeps its leading zeros. Number and formula cells are refused by type. A text
  // holding only a byte-order mark is invalid_id rather than blank. The length limit is 128
  // characters, inclusive.
  const Case cases[] = {
      {"absent", nullptr, std::nullopt, ""},
      {"white space", c.text(" \t"), std::nullopt, ""},
      {"text kept with its zeros, cleaned", c.text(" 00123\xC2\xA0 A "), "00123 A", ""},
      {"number", c.number(123), std::nullopt, "id_must_be_text"},
      {"formula", c.formula("A1"), std::nullopt, "id_must_be_text"},
      {"only a byte-order mark", c.text("\xEF\xBB\xBF"), std::nullopt, "invalid_id"},
      {"129 characters", c.text(std::string(129, 'x')), std::nullopt, "invalid_id"},
      {"128 characters", c.text(std::string(128, 'x')), std::string(128, 'x'), ""},
  };
  // Each case gets its own issue list, so the code check sees only that case's findings.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OperationIssues issues;
    EXPECT_EQ(read_operation_identifier(k.cell, PLACE, issues), k.value);
    EXPECT_EQ(codes(issues), k.code.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.code});
  }
}

TEST(OperationCells, NumberReader) {
  Cells c;
  struct Case {
    const char* name;
    const Cell* cell;
    bool integer, required;
    std::optional<double> value;
    std::string code;
  };
  // A whitespace text counts as blank. A whole decimal passes as an integer, while 30.5 does not.
  // Only number cells are numeric: the text "30", a boolean, a date and a formula are all refused.
  // The formula is refused even when the value is optional, so a formula never counts as blank.
  const Case cases[] = {
      {"blank required", nullptr, true, true, std::nullopt, "required_value_missing"},
      {"blank optional", c.text("  "), true, false, std::nullopt, ""},
      {"whole decimal as integer", c.number(30.0), true, true, 30.0, ""},
      {"decimal", c.number(1.25), false, true, 1.25, ""},
      {"fraction for an integer", c.number(30.5), true, true, std::nullopt, "integer_value_required"},
      {"negative", c.number(-1), false, true, std::nullopt, "negative_value"},
      {"not finite", c.number(std::numeric_limits<double>::infinity()), false, true, std::nullopt, "non_finite_value"},
      {"numeric text", c.text("30"), true, true, std::nullopt, "numeric_value_required"},
      {"boolean", c.boolean(true), true, true, std::nullopt, "numeric_value_required"},
      {"formula", c.formula("1+1"), true, false, std::nullopt, "numeric_value_required"},
      {"date", c.date("2026-06-01T00:00:00"), true, true, std::nullopt, "numeric_value_required"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OperationIssues issues;
    EXPECT_EQ(read_operation_number(k.cell, PLACE, k.integer, k.required, issues), k.value);
    EXPECT_EQ(codes(issues), k.code.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.code});
  }
  // Issues carry the sheet, row and column letter.
  OperationIssues issues;
  // One blank required read gives exactly one error, whose place and message are checked.
  read_operation_number(nullptr, PLACE, true, true, issues);
  const auto errors = issues.errors();
  EXPECT_EQ(errors[0].sheet, "Merkezler");
  EXPECT_EQ(errors[0].row, 7);
  EXPECT_EQ(errors[0].column, "C");
  EXPECT_EQ(errors[0].message, "Zorunlu sayısal değer boş bırakılamaz.");
}

TEST(OperationCells, BooleanReaderFoldsBothWays) {
  Cells c;
  // Text is trimmed and matched without regard to case, with both forms of the capital I (AKTİF
  // and AKTIF, PASİF and PASIF). The boolean cells pass by type even though their texts are "1"
  // and "0".
  const std::pair<const Cell*, bool> read[] = {
      {c.boolean(true), true},  {c.boolean(false), false}, {c.text("Evet"), true},   {c.text("AKTİF"), true},
      {c.text("AKTIF"), true},  {c.text(" aktif "), true}, {c.text("TRUE"), true},   {c.text("PASIF"), false},
      {c.text("PASİF"), false}, {c.text("pasif"), false},  {c.text("HAYIR"), false}, {c.text("hayır"), false},
      {c.text("Hayir"), false}, {c.text("false"), false}};
  for (const auto& [cell, value] : read) {
    SCOPED_TRACE(std::string(cell->text));
    OperationIssues issues;
    EXPECT_EQ(read_operation_boolean(cell, PLACE, issues), value);
    EXPECT_EQ(issues.error_count(), 0u);
  }
  // The text "1" is refused even though a boolean cell's text is "1", and a missing cell is
  // refused too, so a boolean has no blank case here.
  for (const Cell* cell : {static_cast<const Cell*>(nullptr), c.text(""), c.text("1"), c.text("yes"), c.number(1),
                           c.formula("TRUE()")}) {
    OperationIssues issues;
    EXPECT_EQ(read_operation_boolean(cell, PLACE, issues), std::nullopt);
    EXPECT_EQ(codes(issues), std::vector<std::string>{"boolean_value_required"});
  }
}

TEST(OperationCells, ClockReader) {
  Cells c;
  struct Case {
    const char* name;
    const Cell* cell;
    bool required;
    std::optional<std::string> value;
    std::string code;
  };
  // The hour may have one or two digits and is padded to two; the minute must have exactly two
  // digits. The ranges are 00–23 and 00–59, and seconds are refused. Number and date cells are
  // refused by type. This reader is stricter than normalize_clock_time in the model tests, which
  // accepts "7:5" and "007:30".
  const Case cases[] = {
      {"one-digit hour", c.text("7:30"), true, "07:30", ""},
      {"two-digit hour, cleaned", c.text(" 22:00\xC2\xA0"), true, "22:00", ""},
      {"last minute", c.text("23:59"), true, "23:59", ""},
      {"hour 24", c.text("24:00"), true, std::nullopt, "invalid_time"},
      {"minute 60", c.text("12:60"), true, std::nullopt, "invalid_time"},
      {"one-digit minute", c.text("7:5"), true, std::nullopt, "invalid_time"},
      {"three-digit hour", c.text("007:30"), true, std::nullopt, "invalid_time"},
      {"seconds", c.text("07:30:00"), true, std::nullopt, "invalid_time"},
      {"a time cell", c.number(0.3125), true, std::nullopt, "time_must_be_text"},
      {"a date cell", c.date("1899-12-30T07:30:00"), true, std::nullopt, "time_must_be_text"},
      {"blank required", nullptr, true, std::nullopt, "required_time_missing"},
      {"blank optional", c.text(" "), false, std::nullopt, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OperationIssues issues;
    EXPECT_EQ(read_operation_clock(k.cell, PLACE, k.required, issues), k.value);
    EXPECT_EQ(codes(issues), k.code.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.code});
  }
}

TEST(OperationCells, ModeReader) {
  Cells c;
  // The hard and soft words are folded regardless of case, with surrounding spaces trimmed.
  const std::pair<const Cell*, ConstraintMode> read[] = {
      {c.text("HARD"), ConstraintMode::hard}, {c.text("enforce"), ConstraintMode::hard},
      {c.text("ZORUNLU"), ConstraintMode::hard}, {c.text(" soft "), ConstraintMode::soft},
      {c.text("Esnek"), ConstraintMode::soft}, {c.text("ESNET"), ConstraintMode::soft}};
  for (const auto& [cell, mode] : read) {
    OperationIssues issues;
    EXPECT_EQ(read_operation_mode(cell, {"Genel Parametreler", 5, 5}, "shift_start", issues), mode);
    EXPECT_EQ(issues.error_count(), 0u);
  }
  OperationIssues issues;
  EXPECT_EQ(read_operation_mode(c.text("medium"), {"Genel Parametreler", 5, 5}, "shift_end", issues), std::nullopt);
  // A missing cell is also an error, so two errors are collected; only the first is checked in
  // detail.
  EXPECT_EQ(read_operation_mode(nullptr, {"Genel Parametreler", 6, 5}, "shift_end", issues), std::nullopt);
  const auto errors = issues.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, "invalid_constraint_mode");
  EXPECT_EQ(errors[0].column, "E");
  EXPECT_EQ(errors[0].field, "shift_end");
  EXPECT_EQ(errors[0].rule_key, "shift_end");
  // The error carries the field and rule key passed in and lists the two accepted spellings as
  // examples.
  EXPECT_EQ(errors[0].examples, (std::vector<Json>{"HARD", "SOFT"}));
}

TEST(OperationCells, HeaderCheck) {
  Cells c;
  const std::vector<std::string> expected{"StoreID", "WindowStart", "WindowEnd"};
  const OperationCellPlace row{"Mağaza Zaman Pencereleri", 4, 0};
  struct Case {
    const char* name;
    std::vector<const Cell*> cells;
    bool readable;
    std::vector<std::string> codes;
    std::vector<Json> examples;  // of the last issue
  };
  // Titles are trimmed, and blank cells after the last title are dropped. Any finding makes the
  // header unreadable. An empty title between others counts as an unexpected column named "". A
  // formula title is reported as formula_not_allowed and is then read as its formula text with a
  // leading "=", so the expected title is missing and an unexpected one appears. An empty row
  // misses all three titles.
  const Case cases[] = {
      {"exact", {c.text("StoreID"), c.text("WindowStart"), c.text("WindowEnd")}, true, {}, {}},
      {"cleaned, trailing blanks dropped",
       {c.text(" StoreID"), c.text("WindowStart\xC2\xA0"), c.text("WindowEnd "), nullptr, c.text(" ")}, true, {}, {}},
      {"another order", {c.text("WindowStart"), c.text("StoreID"), c.text("WindowEnd")}, false,
       {"column_order_mismatch"}, {"StoreID", "WindowStart", "WindowEnd"}},
      {"duplicate", {c.text("StoreID"), c.text("WindowStart"), c.text("WindowEnd"), c.text("StoreID")}, false,
       {"duplicate_columns"}, {"StoreID"}},
      {"missing", {c.text("StoreID"), c.text("WindowEnd")}, false, {"missing_columns"}, {"WindowStart"}},
      {"unexpected and an empty inner title",
       {c.text("StoreID"), nullptr, c.text("WindowStart"), c.text("WindowEnd"), c.text("Not")}, false,
       {"unexpected_columns"}, {"", "Not"}},
      {"formula", {c.text("StoreID"), c.formula("\"WindowStart\""), c.text("WindowEnd")}, false,
       {"formula_not_allowed", "missing_columns", "unexpected_columns"}, {"=\"WindowStart\""}},
      {"no row", {}, false, {"missing_columns"}, {"StoreID", "WindowStart", "WindowEnd"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OperationIssues issues;
    EXPECT_EQ(check_operation_header(k.cells, expected, row, issues), k.readable);
    EXPECT_EQ(codes(issues), k.codes);
    const auto errors = issues.errors();
    if (!errors.empty()) {
      EXPECT_EQ(errors.back().examples, k.examples);
      EXPECT_EQ(errors.back().sheet, "Mağaza Zaman Pencereleri");
      EXPECT_EQ(errors.back().row, 4);
    }
  }
  // The order finding names the sheet and the expected order.
  OperationIssues issues;
  // A reversed header is an order mismatch even though each title is present exactly once.
  check_operation_header({c.text("WindowEnd"), c.text("WindowStart"), c.text("StoreID")}, expected, row, issues);
  EXPECT_EQ(issues.errors()[0].message,
            "Mağaza Zaman Pencereleri sayfasının kolon başlıkları şu sırada olmalıdır: StoreID, WindowStart, WindowEnd");
}

TEST(OperationCells, WindowFitsShift) {
  struct Case {
    const char *start, *end, *shift_start, *shift_end;
    bool fits;
  };
  // Windows and shifts may cross midnight, and the bounds are inclusive: 22:00–06:00 fits the
  // 22:00–06:00 shift. 05:00–07:00 runs past the shift's end, and 21:00–23:00 starts before its
  // start. 23:00–22:00 wraps almost a whole day and does not fit. 04:00–04:00 is refused. A
  // 00:00–00:00 shift covers the whole day, so 20:00–23:30 fits.
  const Case cases[] = {
      {"01:00", "03:00", "22:00", "06:00", true},  {"05:00", "07:00", "22:00", "06:00", false},
      {"21:00", "23:00", "22:00", "06:00", false}, {"22:00", "06:00", "22:00", "06:00", true},
      {"23:00", "22:00", "22:00", "06:00", false}, {"04:00", "04:00", "22:00", "06:00", false},
      {"20:00", "23:30", "00:00", "00:00", true},  {"08:00", "17:00", "06:00", "18:00", true},
  };
  for (const auto& k : cases)
    EXPECT_EQ(window_fits_shift(k.start, k.end, k.shift_start, k.shift_end), k.fits)
        << k.start << "-" << k.end << " in " << k.shift_start << "-" << k.shift_end;
}

TEST(OperationCells, IssueListsKeepTwoHundredEach) {
  OperationIssues issues;
  // 250 errors go in; 200 are kept and one summary is added, so 201 are returned, and the
  // summary's count is 250 − 200 = 50.
  for (int i = 0; i < 250; ++i) issues.error(cell_issue("negative_value", "Negatif değer kullanılamaz.", PLACE));
  issues.warning(cell_issue("soft_constraint_enabled", "x", PLACE));
  const auto errors = issues.errors();
  ASSERT_EQ(errors.size(), 201u);
  EXPECT_EQ(errors.back().code, "issue_limit_reached");
  EXPECT_EQ(errors.back().count, 50);
  EXPECT_EQ(errors.back().message,
            "50 ek bulgu yanıt boyutunu sınırlamak için gösterilmedi. Dosyayı düzeltip yeniden yükleyin.");
  // Warnings have their own list and are not counted against the error cap.
  EXPECT_EQ(issues.warnings().size(), 1u);
}

}  // namespace
}  // namespace velotrasan
