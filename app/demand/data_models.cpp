/*
 * Declares the field tables through which the demand records are read, checked and written, plus
 * the names of the two demand kinds and their workbook files. Each field_table builds its table
 * once, in a function-local static, and returns that same object on every later call. Nested
 * records are checked level by level through their own tables: a batch holds a validation, which
 * holds a summary, which holds totals, cross checks and changes.
 */
#include "app/demand/data_models.h"

namespace velotrasan {

// The strings stand in the same order as the enumerators frequency and pallet, so a new kind has
// to be added here, in the enum and in DATA_KINDS.
const std::vector<std::string>& enum_values(DataKind) {
  static const std::vector<std::string> values{"frequency", "pallet"};
  return values;
}

std::string demand_filename(DataKind kind, int year) {
  // Any kind other than frequency takes the pallet prefix; for frequency and 2024 the result is
  // faz4_frakans_2024.xlsx.
  return (kind == DataKind::frequency ? "faz4_frakans_" : "faz4_palet_") + std::to_string(year) + ".xlsx";
}

namespace {

bool is_month_text(std::string_view s) {
  // Stricter than the pattern text of month_rule: the two month digits must also give 1 to 12, so
  // 2024-07 passes while 2024-00 and 2024-13 fail; the year digits are not range-checked.
  if (s.size() != 7 || s[4] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6})
    if (s[i] < '0' || s[i] > '9') return false;
  int m = (s[5] - '0') * 10 + (s[6] - '0');
  return m >= 1 && m <= 12;
}

TextRule month_rule() {
  TextRule rule;
  rule.pattern = "^\\d{4}-\\d{2}$";
  rule.matches = &is_month_text;
  return rule;
}

// Derives the key order of stored files maps from DATA_KINDS, so frequency is written before
// pallet.
std::vector<std::string> kind_keys() {
  std::vector<std::string> keys;
  for (DataKind kind : DATA_KINDS) keys.push_back(to_string(kind));
  return keys;
}

}  // namespace

const RecordFields<ValidationIssue>& ValidationIssue::field_table() {
  using V = ValidationIssue;
  // Only code and message are required; when present, row and count must be at least 1, month must
  // pass is_month_text and examples must be a JSON array.
  static const RecordFields<V> table{{
      field("code", &V::code, Presence::required),
      field("message", &V::message, Presence::required),
      field("kind", &V::kind),
      field("sheet", &V::sheet),
      field("row", &V::row, Presence::optional, {.min = 1}),
      field("column", &V::column),
      field("store_id", &V::store_id),
      field("month", &V::month, Presence::optional, {.text = month_rule()}),
      field("count", &V::count, Presence::optional, {.min = 1}),
      field("examples", &V::examples, Presence::optional, {.json = JsonShape::array}),
  }};
  return table;
}

// The monthly totals map carries no constraint, so any month keys and signed values pass; only the
// annual total is bounded below by zero.
const RecordFields<DemandTotals>& DemandTotals::field_table() {
  static const RecordFields<DemandTotals> table{{
      field("annual_total", &DemandTotals::annual_total, Presence::optional, {.min = 0}),
      field("monthly_totals", &DemandTotals::monthly_totals),
  }};
  return table;
}

const RecordFields<CrossCheckSummary>& CrossCheckSummary::field_table() {
  using C = CrossCheckSummary;
  static const RecordFields<C> table{{
      field("pallet_positive_frequency_zero", &C::pallet_positive_frequency_zero, Presence::optional, {.min = 0}),
      field("frequency_positive_pallet_zero", &C::frequency_positive_pallet_zero, Presence::optional, {.min = 0}),
      field("frequency_gt_pallet", &C::frequency_gt_pallet, Presence::optional, {.min = 0}),
      field("all_year_zero_stores", &C::all_year_zero_stores, Presence::optional, {.min = 0}),
  }};
  return table;
}

const RecordFields<MonthlyChange>& MonthlyChange::field_table() {
  using M = MonthlyChange;
  // Every field is required, and the table does not check the deltas against the before and after
  // values.
  static const RecordFields<M> table{{
      field("month", &M::month, Presence::required),
      field("frequency_before", &M::frequency_before, Presence::required),
      field("frequency_after", &M::frequency_after, Presence::required),
      field("frequency_delta", &M::frequency_delta, Presence::required),
      field("pallet_before", &M::pallet_before, Presence::required),
      field("pallet_after", &M::pallet_after, Presence::required),
      field("pallet_delta", &M::pallet_delta, Presence::required),
  }};
  return table;
}

const RecordFields<CellChange>& CellChange::field_table() {
  static const RecordFields<CellChange> table{{
      field("kind", &CellChange::kind, Presence::required),
      field("store_id", &CellChange::store_id, Presence::required),
      field("month", &CellChange::month, Presence::required),
      field("before", &CellChange::before, Presence::required),
      field("after", &CellChange::after, Presence::required),
      field("delta", &CellChange::delta, Presence::required),
  }};
  return table;
}

const RecordFields<ChangeSummary>& ChangeSummary::field_table() {
  using C = ChangeSummary;
  // The annual deltas have no lower bound since a change can lower a total, while the changed-cell
  // counts must not be negative.
  static const RecordFields<C> table{{
      field("frequency_changed_cells", &C::frequency_changed_cells, Presence::optional, {.min = 0}),
      field("pallet_changed_cells", &C::pallet_changed_cells, Presence::optional, {.min = 0}),
      field("frequency_annual_delta", &C::frequency_annual_delta),
      field("pallet_annual_delta", &C::pallet_annual_delta),
      field("monthly", &C::monthly),
      field("cells", &C::cells),
      field("cells_truncated", &C::cells_truncated),
  }};
  return table;
}

const RecordFields<ValidationSummary>& ValidationSummary::field_table() {
  using S = ValidationSummary;
  static const RecordFields<S> table{{
      field("store_count", &S::store_count, Presence::optional, {.min = 0}),
      field("month_columns", &S::month_columns),
      field("frequency", &S::frequency),
      field("pallet", &S::pallet),
      field("cross_checks", &S::cross_checks),
      field("changes", &S::changes),
  }};
  return table;
}

const RecordFields<ImportValidation>& ImportValidation::field_table() {
  static const RecordFields<ImportValidation> table{{
      field("valid", &ImportValidation::valid, Presence::required),
      field("errors", &ImportValidation::errors),
      field("warnings", &ImportValidation::warnings),
      field("summary", &ImportValidation::summary),
  }};
  return table;
}

// The year must lie between MIN_CATALOG_YEAR and MAX_CATALOG_YEAR and the files map is written in
// kind_keys order; the base identifiers, the hash and the revision id may be absent.
const RecordFields<ImportBatch>& ImportBatch::field_table() {
  using B = ImportBatch;
  static const RecordFields<B> table{{
      field("id", &B::id, Presence::required),
      field("year", &B::year, Presence::required, {.min = MIN_CATALOG_YEAR, .max = MAX_CATALOG_YEAR}),
      field("status", &B::status, Presence::required),
      field("created_at", &B::created_at, Presence::required),
      field("updated_at", &B::updated_at, Presence::required),
      field("base_revision_id", &B::base_revision_id),
      field("base_network_revision_id", &B::base_network_revision_id),
      field("base_network_hash", &B::base_network_hash),
      field("revision_id", &B::revision_id),
      field("files", &B::files, Presence::required, {.key_order = kind_keys()}),
      field("validation", &B::validation, Presence::required),
  }};
  return table;
}

const RecordFields<ActiveData>& ActiveData::field_table() {
  using A = ActiveData;
  // Status accepts only legacy or active; unlike a batch, files is optional here, so a record
  // without a files map passes.
  static const RecordFields<A> table{{
      field("year", &A::year, Presence::required, {.min = MIN_CATALOG_YEAR, .max = MAX_CATALOG_YEAR}),
      field("status", &A::status, Presence::required, {.choices = {"legacy", "active"}}),
      field("revision_id", &A::revision_id),
      field("activated_at", &A::activated_at),
      field("source_import_id", &A::source_import_id),
      field("files", &A::files, Presence::optional, {.key_order = kind_keys()}),
  }};
  return table;
}

}  // namespace velotrasan
