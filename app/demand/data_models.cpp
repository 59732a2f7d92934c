#include "app/demand/data_models.h"

namespace velotrasan {

using namespace record_io;

const std::vector<std::string>& enum_values(DataKind) {
  static const std::vector<std::string> values{"frequency", "pallet"};
  return values;
}

std::string demand_filename(DataKind kind, int year) {
  return (kind == DataKind::frequency ? "faz4_frakans_" : "faz4_palet_") + std::to_string(year) + ".xlsx";
}

namespace {

bool is_month_text(std::string_view s) {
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

std::int64_t int_or(FieldReader& r, const std::string& key, std::optional<std::int64_t> min = std::nullopt,
                    std::int64_t fallback = 0, bool required = false) {
  return r.integer(key, fallback, required, min).value_or(fallback);
}

template <class T>
OJson list_json(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

template <class T>
OJson map_json(const std::map<std::string, T>& items) {
  OJson out = OJson::object();
  for (const auto& [k, v] : items) out[k] = v.to_json();
  return out;
}

// Kind keys in kind order, then any others.
template <class T>
OJson kind_map_json(const std::map<std::string, T>& items) {
  OJson out = OJson::object();
  for (DataKind kind : DATA_KINDS)
    if (auto it = items.find(to_string(kind)); it != items.end()) out[it->first] = it->second.to_json();
  for (const auto& [k, v] : items)
    if (!out.contains(k)) out[k] = v.to_json();
  return out;
}

}  // namespace

// ---- ImportFileInfo ---------------------------------------------------------

ImportFileInfo ImportFileInfo::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ImportFileInfo f;
  f.original_name = r.text("original_name", std::nullopt, true).value_or("");
  f.size_bytes = int_or(r, "size_bytes", 0, 0, true);
  f.sha256 = r.text("sha256", std::nullopt, true).value_or("");
  return f;
}

OJson ImportFileInfo::to_json() const {
  OJson j;
  j["original_name"] = original_name;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  return j;
}

// ---- ValidationIssue ----------------------------------------------------------

ValidationIssue ValidationIssue::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ValidationIssue v;
  v.code = r.text("code", std::nullopt, true).value_or("");
  v.message = r.text("message", std::nullopt, true).value_or("");
  v.kind = optional_enum_field<DataKind>(r, "kind");
  v.sheet = r.optional_text("sheet");
  v.row = r.optional_integer("row", 1);
  v.column = r.optional_text("column");
  v.store_id = r.optional_text("store_id");
  v.month = r.optional_text("month", month_rule());
  v.count = r.optional_integer("count", 1);
  v.examples = json_list_field(r, "examples");
  return v;
}

OJson ValidationIssue::to_json() const {
  OJson j;
  j["code"] = code;
  j["message"] = message;
  j["kind"] = kind ? OJson(to_string(*kind)) : OJson(nullptr);
  j["sheet"] = or_null(sheet);
  j["row"] = or_null(row);
  j["column"] = or_null(column);
  j["store_id"] = or_null(store_id);
  j["month"] = or_null(month);
  j["count"] = or_null(count);
  j["examples"] = to_ojson(examples);
  return j;
}

// ---- DemandTotals / CrossCheckSummary --------------------------------------------

DemandTotals DemandTotals::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  DemandTotals t;
  t.annual_total = int_or(r, "annual_total", 0);
  t.monthly_totals = int_map_field(r, "monthly_totals");
  return t;
}

OJson DemandTotals::to_json() const {
  OJson j;
  j["annual_total"] = annual_total;
  OJson m = OJson::object();
  for (const auto& [k, v] : monthly_totals) m[k] = v;
  j["monthly_totals"] = m;
  return j;
}

CrossCheckSummary CrossCheckSummary::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  CrossCheckSummary c;
  c.pallet_positive_frequency_zero = int_or(r, "pallet_positive_frequency_zero", 0);
  c.frequency_positive_pallet_zero = int_or(r, "frequency_positive_pallet_zero", 0);
  c.frequency_gt_pallet = int_or(r, "frequency_gt_pallet", 0);
  c.all_year_zero_stores = int_or(r, "all_year_zero_stores", 0);
  return c;
}

OJson CrossCheckSummary::to_json() const {
  OJson j;
  j["pallet_positive_frequency_zero"] = pallet_positive_frequency_zero;
  j["frequency_positive_pallet_zero"] = frequency_positive_pallet_zero;
  j["frequency_gt_pallet"] = frequency_gt_pallet;
  j["all_year_zero_stores"] = all_year_zero_stores;
  return j;
}

// ---- changes ----------------------------------------------------------------------

MonthlyChange MonthlyChange::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  MonthlyChange m;
  m.month = r.text("month", std::nullopt, true).value_or("");
  m.frequency_before = int_or(r, "frequency_before", std::nullopt, 0, true);
  m.frequency_after = int_or(r, "frequency_after", std::nullopt, 0, true);
  m.frequency_delta = int_or(r, "frequency_delta", std::nullopt, 0, true);
  m.pallet_before = int_or(r, "pallet_before", std::nullopt, 0, true);
  m.pallet_after = int_or(r, "pallet_after", std::nullopt, 0, true);
  m.pallet_delta = int_or(r, "pallet_delta", std::nullopt, 0, true);
  return m;
}

OJson MonthlyChange::to_json() const {
  OJson j;
  j["month"] = month;
  j["frequency_before"] = frequency_before;
  j["frequency_after"] = frequency_after;
  j["frequency_delta"] = frequency_delta;
  j["pallet_before"] = pallet_before;
  j["pallet_after"] = pallet_after;
  j["pallet_delta"] = pallet_delta;
  return j;
}

CellChange CellChange::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  CellChange c;
  c.kind = enum_field<DataKind>(r, "kind", std::nullopt, true).value_or(DataKind::frequency);
  c.store_id = r.text("store_id", std::nullopt, true).value_or("");
  c.month = r.text("month", std::nullopt, true).value_or("");
  c.before = int_or(r, "before", std::nullopt, 0, true);
  c.after = int_or(r, "after", std::nullopt, 0, true);
  c.delta = int_or(r, "delta", std::nullopt, 0, true);
  return c;
}

OJson CellChange::to_json() const {
  OJson j;
  j["kind"] = to_string(kind);
  j["store_id"] = store_id;
  j["month"] = month;
  j["before"] = before;
  j["after"] = after;
  j["delta"] = delta;
  return j;
}

ChangeSummary ChangeSummary::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ChangeSummary c;
  c.frequency_changed_cells = int_or(r, "frequency_changed_cells", 0);
  c.pallet_changed_cells = int_or(r, "pallet_changed_cells", 0);
  c.frequency_annual_delta = int_or(r, "frequency_annual_delta");
  c.pallet_annual_delta = int_or(r, "pallet_annual_delta");
  c.monthly = list_field<MonthlyChange>(r, "monthly", errors);
  c.cells = list_field<CellChange>(r, "cells", errors);
  c.cells_truncated = r.boolean("cells_truncated", false, false).value_or(false);
  return c;
}

OJson ChangeSummary::to_json() const {
  OJson j;
  j["frequency_changed_cells"] = frequency_changed_cells;
  j["pallet_changed_cells"] = pallet_changed_cells;
  j["frequency_annual_delta"] = frequency_annual_delta;
  j["pallet_annual_delta"] = pallet_annual_delta;
  j["monthly"] = list_json(monthly);
  j["cells"] = list_json(cells);
  j["cells_truncated"] = cells_truncated;
  return j;
}

// ---- validation ----------------------------------------------------------------------

ValidationSummary ValidationSummary::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ValidationSummary s;
  s.store_count = int_or(r, "store_count", 0);
  s.month_columns = text_list_field(r, "month_columns");
  s.frequency = nested<DemandTotals>(r, "frequency", errors);
  s.pallet = nested<DemandTotals>(r, "pallet", errors);
  s.cross_checks = nested<CrossCheckSummary>(r, "cross_checks", errors);
  s.changes = nested<ChangeSummary>(r, "changes", errors);
  return s;
}

OJson ValidationSummary::to_json() const {
  OJson j;
  j["store_count"] = store_count;
  OJson months = OJson::array();
  for (const auto& m : month_columns) months.push_back(m);
  j["month_columns"] = months;
  j["frequency"] = frequency.to_json();
  j["pallet"] = pallet.to_json();
  j["cross_checks"] = cross_checks.to_json();
  j["changes"] = changes.to_json();
  return j;
}

ImportValidation ImportValidation::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ImportValidation v;
  v.valid = r.boolean("valid", std::nullopt, true).value_or(false);
  v.errors = list_field<ValidationIssue>(r, "errors", errors);
  v.warnings = list_field<ValidationIssue>(r, "warnings", errors);
  v.summary = nested<ValidationSummary>(r, "summary", errors);
  return v;
}

OJson ImportValidation::to_json() const {
  OJson j;
  j["valid"] = valid;
  j["errors"] = list_json(errors);
  j["warnings"] = list_json(warnings);
  j["summary"] = summary.to_json();
  return j;
}

// ---- ImportBatch ----------------------------------------------------------------------

ImportBatch ImportBatch::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ImportBatch b;
  b.id = r.text("id", std::nullopt, true).value_or("");
  b.year = static_cast<int>(r.integer("year", std::nullopt, true, MIN_CATALOG_YEAR, MAX_CATALOG_YEAR).value_or(0));
  b.status = enum_field<ImportStatus>(r, "status", std::nullopt, true).value_or(ImportStatus::valid);
  b.created_at = time_field(r, "created_at", true).value_or(TimePoint{});
  b.updated_at = time_field(r, "updated_at", true).value_or(TimePoint{});
  b.base_revision_id = r.optional_text("base_revision_id");
  b.base_network_revision_id = r.optional_text("base_network_revision_id");
  b.base_network_hash = r.optional_text("base_network_hash");
  b.revision_id = r.optional_text("revision_id");
  b.files = map_field<ImportFileInfo>(r, "files", errors, true);
  b.validation = nested<ImportValidation>(r, "validation", errors, true);
  return b;
}

OJson ImportBatch::to_json() const {
  OJson j;
  j["id"] = id;
  j["year"] = year;
  j["status"] = to_string(status);
  j["created_at"] = format_timestamp(created_at);
  j["updated_at"] = format_timestamp(updated_at);
  j["base_revision_id"] = or_null(base_revision_id);
  j["base_network_revision_id"] = or_null(base_network_revision_id);
  j["base_network_hash"] = or_null(base_network_hash);
  j["revision_id"] = or_null(revision_id);
  j["files"] = kind_map_json(files);
  j["validation"] = validation.to_json();
  return j;
}

// ---- active data ------------------------------------------------------------------------

ActiveFileInfo ActiveFileInfo::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ActiveFileInfo f;
  f.filename = r.text("filename", std::nullopt, true).value_or("");
  f.size_bytes = int_or(r, "size_bytes", 0, 0, true);
  f.sha256 = r.text("sha256", std::nullopt, true).value_or("");
  return f;
}

OJson ActiveFileInfo::to_json() const {
  OJson j;
  j["filename"] = filename;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  return j;
}

ActiveData ActiveData::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ActiveData a;
  a.year = static_cast<int>(r.integer("year", std::nullopt, true, MIN_CATALOG_YEAR, MAX_CATALOG_YEAR).value_or(0));
  a.status = r.choice("status", {"legacy", "active"}, std::nullopt, true).value_or("legacy");
  a.revision_id = r.optional_text("revision_id");
  a.activated_at = optional_time_field(r, "activated_at");
  a.source_import_id = r.optional_text("source_import_id");
  a.files = map_field<ActiveFileInfo>(r, "files", errors);
  return a;
}

OJson ActiveData::to_json() const {
  OJson j;
  j["year"] = year;
  j["status"] = status;
  j["revision_id"] = or_null(revision_id);
  j["activated_at"] = or_null_time(activated_at);
  j["source_import_id"] = or_null(source_import_id);
  j["files"] = kind_map_json(files);
  return j;
}

}  // namespace velotrasan
