#include "app/network/network_models.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/core/text.h"

namespace velotrasan {

const std::vector<std::string> STORE_COLUMNS = {"StoreID",  "StoreName", "Province", "District", "Latitude",
                                                "Longitude", "IsActive",  "OpenDate", "CloseDate"};
const std::vector<std::string> DISTRICT_COLUMNS = {"DistrictID", "Province",    "District", "Latitude",
                                                   "Longitude",  "IsCandidate", "IsFixed"};
const std::vector<std::string> NETWORK_FILE_KEYS = {"store_master", "district_master", "store_list",
                                                    "district_list"};

std::string store_list_filename(int year) { return "store_list_" + std::to_string(year) + ".csv"; }
std::string district_list_filename(int year) { return "district_list_" + std::to_string(year) + ".csv"; }

std::vector<std::pair<std::string, std::string>> network_filenames(int year) {
  return {{"store_master", STORE_MASTER},
          {"district_master", DISTRICT_MASTER},
          {"store_list", store_list_filename(year)},
          {"district_list", district_list_filename(year)}};
}

std::string canonical_network_csv(const io::CsvTable& table) {
  io::CsvWriteOptions options;
  options.byte_order_mark = true;
  options.line_end = io::CsvLineEnd::lf;
  return io::format_csv_table(table, options);
}

std::string format_coordinate(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *value);
  return std::string(buf, ptr);
}

std::optional<double> parse_finite_number(std::string_view text) {
  const std::string t(trim_unicode_whitespace(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const RecordFields<NetworkValidationIssue>& NetworkValidationIssue::field_table() {
  using V = NetworkValidationIssue;
  static const RecordFields<V> table{{
      field("code", &V::code, Presence::required),
      field("message", &V::message, Presence::required),
      field("sheet", &V::sheet),
      field("row", &V::row, Presence::optional, {.min = 1}),
      field("column", &V::column),
      field("entity_type", &V::entity_type, Presence::optional, {.choices = {"store", "district"}}),
      field("entity_id", &V::entity_id),
      field("count", &V::count, Presence::optional, {.min = 1}),
      field("examples", &V::examples, Presence::optional, {.json = JsonShape::array}),
  }};
  return table;
}

const RecordFields<NetworkDiffSample>& NetworkDiffSample::field_table() {
  static const RecordFields<NetworkDiffSample> table{{
      field("id", &NetworkDiffSample::id, Presence::required),
      field("before", &NetworkDiffSample::before, Presence::optional, {.json = JsonShape::object}),
      field("after", &NetworkDiffSample::after, Presence::optional, {.json = JsonShape::object}),
      field("fields", &NetworkDiffSample::fields),
  }};
  return table;
}

const RecordFields<NetworkEntityDiff>& NetworkEntityDiff::field_table() {
  using D = NetworkEntityDiff;
  static const RecordFields<D> table{{
      field("added", &D::added, Presence::optional, {.min = 0}),
      field("removed", &D::removed, Presence::optional, {.min = 0}),
      field("coordinate_changed", &D::coordinate_changed, Presence::optional, {.min = 0}),
      field("metadata_changed", &D::metadata_changed, Presence::optional, {.min = 0}),
      field("changed", &D::changed, Presence::optional, {.min = 0}),
      field("unchanged", &D::unchanged, Presence::optional, {.min = 0}),
  }};
  return table;
}

const RecordFields<NetworkEntitySamples>& NetworkEntitySamples::field_table() {
  using S = NetworkEntitySamples;
  static const RecordFields<S> table{{
      field("added", &S::added),
      field("removed", &S::removed),
      field("coordinate_changed", &S::coordinate_changed),
      field("metadata_changed", &S::metadata_changed),
      field("changed", &S::changed),
  }};
  return table;
}

const RecordFields<NetworkDiffSamples>& NetworkDiffSamples::field_table() {
  static const RecordFields<NetworkDiffSamples> table{{
      field("stores", &NetworkDiffSamples::stores),
      field("districts", &NetworkDiffSamples::districts),
  }};
  return table;
}

const RecordFields<NetworkValidationSummary>& NetworkValidationSummary::field_table() {
  using S = NetworkValidationSummary;
  static const RecordFields<S> table{{
      field("store_count", &S::store_count, Presence::optional, {.min = 0}),
      field("active_store_count", &S::active_store_count, Presence::optional, {.min = 0}),
      field("district_count", &S::district_count, Presence::optional, {.min = 0}),
      field("candidate_district_count", &S::candidate_district_count, Presence::optional, {.min = 0}),
      field("fixed_district_count", &S::fixed_district_count, Presence::optional, {.min = 0}),
      field("base_store_count", &S::base_store_count, Presence::optional, {.min = 0}),
      field("base_district_count", &S::base_district_count, Presence::optional, {.min = 0}),
      field("stores", &S::stores),
      field("districts", &S::districts),
      field("samples", &S::samples),
  }};
  return table;
}

const RecordFields<NetworkValidation>& NetworkValidation::field_table() {
  static const RecordFields<NetworkValidation> table{{
      field("valid", &NetworkValidation::valid, Presence::required),
      field("errors", &NetworkValidation::errors),
      field("warnings", &NetworkValidation::warnings),
      field("summary", &NetworkValidation::summary),
  }};
  return table;
}

const RecordFields<NetworkImportBatch>& NetworkImportBatch::field_table() {
  using B = NetworkImportBatch;
  static const RecordFields<B> table{{
      field("id", &B::id, Presence::required),
      field("year", &B::year, Presence::required, {.min = MIN_CATALOG_YEAR, .max = MAX_CATALOG_YEAR}),
      field("base_year", &B::base_year, Presence::optional, {.min = MIN_CATALOG_YEAR, .max = MAX_CATALOG_YEAR}),
      field("status", &B::status, Presence::required),
      field("created_at", &B::created_at, Presence::required),
      field("updated_at", &B::updated_at, Presence::required),
      field("base_revision_id", &B::base_revision_id),
      field("comparison_revision_id", &B::comparison_revision_id),
      field("revision_id", &B::revision_id),
      field("file", &B::file, Presence::required),
      field("validation", &B::validation, Presence::required),
  }};
  return table;
}

const RecordFields<ActiveNetwork>& ActiveNetwork::field_table() {
  using A = ActiveNetwork;
  static const RecordFields<A> table{{
      field("year", &A::year, Presence::required, {.min = MIN_CATALOG_YEAR, .max = MAX_CATALOG_YEAR}),
      field("status", &A::status, Presence::required, {.choices = {"missing", "legacy", "active"}}),
      field("revision_id", &A::revision_id),
      field("activated_at", &A::activated_at),
      field("source_import_id", &A::source_import_id),
      field("network_hash", &A::network_hash),
      field("store_count", &A::store_count, Presence::optional, {.min = 0}),
      field("district_count", &A::district_count, Presence::optional, {.min = 0}),
      field("files", &A::files, Presence::optional, {.key_order = NETWORK_FILE_KEYS}),
  }};
  return table;
}

}  // namespace velotrasan
