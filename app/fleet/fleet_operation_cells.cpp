/*
 * Reads single cells of operation workbooks and checks their headers, writing each refusal as an
 * error with its sheet, row and column letters. The readers cover identifiers, non-negative
 * numbers, yes/no values, HH:MM clocks and HARD/SOFT rule modes. Each reader answers nullopt when
 * it refuses a cell, and stops at the first rule the cell breaks. OperationIssues holds a bounded
 * list of errors and one of warnings. check_operation_header holds a header row to an exact list
 * of titles, and window_fits_shift tests whether a time window lies inside a shift that may run
 * past midnight.
 */
#include "app/fleet/fleet_operation_cells.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "app/core/text.h"
#include "app/io/cell_values.h"

namespace velotrasan {

namespace {

// Closing text given to both the error list and the warning list, each of which holds at most
// MAX_REPORTED_ISSUES entries.
constexpr const char* CLOSING_TEXT =
    "ek bulgu yanıt boyutunu sınırlamak için gösterilmedi. Dosyayı düzeltip yeniden yükleyin.";

std::string cleaned_text(const io::Cell* cell) { return clean_text(cell->text); }

bool is_text(io::CellKind kind) { return kind == io::CellKind::text; }

// Accepts only ASCII digits. Callers pass at most two characters, so the value cannot overflow.
std::optional<int> digits_value(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Expects a normalised "HH:MM" text, for example "07:30" gives 450. Any other shape makes
// std::stoi throw or read the wrong characters.
int minutes_of(const std::string& clock) {
  return std::stoi(clock.substr(0, 2)) * 60 + std::stoi(clock.substr(3, 2));
}

}  // namespace

OperationIssues::OperationIssues() : errors_(MAX_REPORTED_ISSUES, CLOSING_TEXT), warnings_(MAX_REPORTED_ISSUES, CLOSING_TEXT) {}

// Row and column are set only when positive. A place with column 0 gives a row-level issue, as the
// header check uses.
OperationValidationIssue cell_issue(const std::string& code, const std::string& message,
                                    const OperationCellPlace& place) {
  OperationValidationIssue issue;
  issue.code = code;
  issue.message = message;
  issue.sheet = place.sheet;
  if (place.row > 0) issue.row = place.row;
  if (place.column > 0) issue.column = io::column_letters(place.column);
  return issue;
}

bool is_blank_operation_cell(const io::Cell* cell) { return io::is_blank_cell(cell); }

std::optional<std::string> read_operation_identifier(const io::Cell* cell, const OperationCellPlace& place,
                                                     OperationIssues& issues) {
  // A blank cell is not an error here; the caller decides whether the identifier is required.
  if (is_blank_operation_cell(cell)) return std::nullopt;
  // Numeric cells are refused, so identifiers such as "007" keep their leading zeros.
  if (!is_text(io::classify(cell))) {
    issues.error(cell_issue("id_must_be_text",
                            "Kimlik alanı metin biçiminde olmalıdır; baştaki sıfırlar korunmalıdır.", place));
    return std::nullopt;
  }
  std::string text = cleaned_text(cell);
  // Length is counted in UTF-8 characters, not bytes, after cleaning. A cell that cleans to
  // nothing fails the lower bound.
  const std::size_t length = utf8_length(text);
  if (length < 1 || length > 128) {
    issues.error(cell_issue("invalid_id", "Kimlik boş olamaz ve en fazla 128 karakter olabilir.", place));
    return std::nullopt;
  }
  return text;
}

std::optional<double> read_operation_number(const io::Cell* cell, const OperationCellPlace& place, bool integer,
                                            bool required, OperationIssues& issues) {
  // A blank cell is reported only when the value is required; otherwise it is absent without an
  // issue.
  if (is_blank_operation_cell(cell)) {
    if (required) issues.error(cell_issue("required_value_missing", "Zorunlu sayısal değer boş bırakılamaz.", place));
    return std::nullopt;
  }
  if (io::classify(cell) != io::CellKind::number) {
    issues.error(cell_issue("numeric_value_required",
                            "Bu alanda metin veya formül değil sayısal değer kullanılmalıdır.", place));
    return std::nullopt;
  }
  const double value = cell->number;
  if (!std::isfinite(value)) {
    issues.error(cell_issue("non_finite_value", "NaN veya sonsuz sayısal değer kullanılamaz.", place));
    return std::nullopt;
  }
  if (value < 0) {
    issues.error(cell_issue("negative_value", "Negatif değer kullanılamaz.", place));
    return std::nullopt;
  }
  // Whole values stored as doubles pass this check: 3.0 is accepted and 2.5 is refused.
  if (integer && std::floor(value) != value) {
    issues.error(cell_issue("integer_value_required", "Bu alan tam sayı olmalıdır.", place));
    return std::nullopt;
  }
  return value;
}

std::optional<bool> read_operation_boolean(const io::Cell* cell, const OperationCellPlace& place,
                                           OperationIssues& issues) {
  // There is no blank-cell case, so an empty cell falls through to the error like any other
  // unknown value.
  const io::CellKind kind = io::classify(cell);
  if (kind == io::CellKind::boolean) return cell->boolean();
  if (is_text(kind)) {
    // caseless_key folds both ways: "AKTİF" and "aktif", "PASIF" and "pasif".
    const std::string key = caseless_key(cleaned_text(cell));
    if (key == "evet" || key == "true" || key == "aktif") return true;
    if (key == "hayır" || key == "hayir" || key == "false" || key == "pasif") return false;
  }
  issues.error(cell_issue("boolean_value_required", "Bu alanda yalnız Evet/Hayır seçimi kullanılmalıdır.", place));
  return std::nullopt;
}

std::optional<std::string> read_operation_clock(const io::Cell* cell, const OperationCellPlace& place, bool required,
                                                OperationIssues& issues) {
  if (is_blank_operation_cell(cell)) {
    if (required) issues.error(cell_issue("required_time_missing", "Zorunlu saat değeri boş bırakılamaz.", place));
    return std::nullopt;
  }
  if (!is_text(io::classify(cell))) {
    issues.error(cell_issue("time_must_be_text", "Saat metin olarak HH:MM biçiminde girilmelidir.", place));
    return std::nullopt;
  }
  const std::string text = cleaned_text(cell);
  const std::size_t colon = text.find(':');
  std::optional<int> hour, minute;
  // Accepts "H:MM" or "HH:MM" only: "7:05" passes, while "07:5" and "07:05:00" fail the colon
  // position or the length.
  if (colon != std::string::npos && (colon == 1 || colon == 2) && text.size() == colon + 3) {
    hour = digits_value(std::string_view(text).substr(0, colon));
    minute = digits_value(std::string_view(text).substr(colon + 1));
  }
  // The ranges are checked after parsing, so "24:00" and "12:60" are refused.
  if (!hour || !minute || *hour > 23 || *minute > 59) {
    issues.error(cell_issue("invalid_time", "Saat HH:MM biçiminde ve 00:00–23:59 aralığında olmalıdır.", place));
    return std::nullopt;
  }
  return normalize_clock_time(text);
}

std::optional<ConstraintMode> read_operation_mode(const io::Cell* cell, const OperationCellPlace& place,
                                                  const std::string& rule_key, OperationIssues& issues) {
  if (is_text(io::classify(cell))) {
    const std::string key = caseless_key(cleaned_text(cell));
    if (key == "hard" || key == "enforce" || key == "zorunlu") return ConstraintMode::hard;
    if (key == "soft" || key == "esnek" || key == "esnet") return ConstraintMode::soft;
  }
  // The issue also names the rule through field and rule_key, and it shows the two accepted words
  // as examples.
  OperationValidationIssue issue = cell_issue("invalid_constraint_mode", "Kural alanında HARD veya SOFT seçilmelidir.", place);
  issue.field = rule_key;
  issue.rule_key = rule_key;
  issue.examples = {"HARD", "SOFT"};
  issues.error(std::move(issue));
  return std::nullopt;
}

// Reports every kind of header problem found before answering, so a single upload shows all of
// them.
bool check_operation_header(const std::vector<const io::Cell*>& cells, const std::vector<std::string>& expected,
                            const OperationCellPlace& row_place, OperationIssues& issues) {
  // 1. the row without its trailing blank cells, each title cleaned
  std::size_t width = cells.size();
  while (width > 0 && is_blank_operation_cell(cells[width - 1])) --width;
  std::vector<std::string> titles;
  bool formula = false;
  for (std::size_t i = 0; i < width; ++i) {
    formula = formula || io::classify(cells[i]) == io::CellKind::formula;
    // Blank cells inside the row stay as empty titles. Such a title is unexpected, and two of them
    // count as a duplicate.
    titles.push_back(is_blank_operation_cell(cells[i]) ? std::string() : clean_text(io::cell_text(cells[i], false)));
  }
  OperationCellPlace place{row_place.sheet, row_place.row, 0};
  // 2. formulas, once per sheet
  if (formula) issues.error(cell_issue("formula_not_allowed", "Kolon başlıklarında formül kullanılamaz.", place));
  // 3-5. duplicates, missing, unexpected
  bool refused = false;
  // Adds one issue per category, whose count is the number of titles and whose examples are the
  // titles themselves.
  auto listed = [&](const char* code, const char* message, const std::vector<std::string>& examples) {
    if (examples.empty()) return;
    OperationValidationIssue issue = cell_issue(code, message, place);
    issue.count = static_cast<std::int64_t>(examples.size());
    for (const auto& e : examples) issue.examples.push_back(e);
    issues.error(std::move(issue));
    refused = true;
  };
  std::map<std::string, int> seen;
  for (const auto& t : titles) ++seen[t];
  std::vector<std::string> duplicates, missing, unexpected;
  // Duplicates come out in map (sorted) order, missing titles in expected order and unexpected
  // ones in row order, each only once.
  for (const auto& [title, n] : seen)
    if (n > 1) duplicates.push_back(title);
  for (const auto& e : expected)
    if (!seen.count(e)) missing.push_back(e);
  for (const auto& t : titles)
    if (std::find(expected.begin(), expected.end(), t) == expected.end() &&
        std::find(unexpected.begin(), unexpected.end(), t) == unexpected.end())
      unexpected.push_back(t);
  listed("duplicate_columns", "Yinelenen kolon başlıkları var.", duplicates);
  listed("missing_columns", "Zorunlu kolonlar eksik.", missing);
  listed("unexpected_columns", "Beklenmeyen kolon başlıkları var.", unexpected);
  if (refused) return false;
  // 6. the expected titles, but in another order
  if (titles != expected) {
    std::string order;
    for (const auto& e : expected) order += (order.empty() ? "" : ", ") + e;
    OperationValidationIssue issue = cell_issue(
        "column_order_mismatch", row_place.sheet + " sayfasının kolon başlıkları şu sırada olmalıdır: " + order, place);
    for (const auto& e : expected) issue.examples.push_back(e);
    issues.error(std::move(issue));
    return false;
  }
  return true;
}

// Works in minutes modulo one day, so both the window and the shift may cross midnight. Both are
// expected as normalised HH:MM texts.
bool window_fits_shift(const std::string& window_start, const std::string& window_end,
                       const std::string& shift_start, const std::string& shift_end) {
  constexpr int day = 1440;
  // The double modulo keeps negative differences in 0..1439, where C++ % alone could give a
  // negative result.
  auto modulo = [](int v) { return ((v % day) + day) % day; };
  const int window_span = modulo(minutes_of(window_end) - minutes_of(window_start));
  // A window whose end equals its start has no length and never fits.
  if (window_span == 0) return false;
  int shift_span = modulo(minutes_of(shift_end) - minutes_of(shift_start));
  // A shift whose end equals its start is taken to cover the whole day.
  if (shift_span == 0) shift_span = day;
  const int offset = modulo(minutes_of(window_start) - minutes_of(shift_start));
  // For a shift from 22:00 to 06:00 (span 480), a window from 23:00 to 01:00 has offset 60 and
  // span 120, and 180 ≤ 480 fits. A window from 05:00 to 07:00 has offset 420, and 540 does not
  // fit.
  return offset + window_span <= shift_span;
}

}  // namespace velotrasan
