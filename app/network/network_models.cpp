/*
 * Holds the fixed column lists, file-key order and per-year file names of a network revision, the
 * byte-exact CSV and coordinate text used for its files, and the JSON reading and writing of every
 * network record. Each read wraps the node in a FieldReader that carries the node's location and
 * the shared errors list. A missing or refused field leaves a default (empty text, zero, epoch
 * time, ImportStatus::valid) through value_or, so a read always returns a whole record while the
 * problems go to errors. Each to_json writes every key, with an absent optional written as null,
 * so the key set of an output never depends on the data.
 */
#include "app/network/network_models.h"

#include <charconv>
#include <cmath>

namespace velotrasan {

using namespace record_io;

// Column order of the store files; the district list below shares Province, District, Latitude and
// Longitude but names its key DistrictID.
const std::vector<std::string> STORE_COLUMNS = {"StoreID",  "StoreName", "Province", "District", "Latitude",
                                                "Longitude", "IsActive",  "OpenDate", "CloseDate"};
const std::vector<std::string> DISTRICT_COLUMNS = {"DistrictID", "Province",    "District", "Latitude",
                                                   "Longitude",  "IsCandidate", "IsFixed"};
// Must stay in the same order as network_filenames below, since both are declared to be hash
// order; ActiveNetwork::to_json also writes its files in this order.
const std::vector<std::string> NETWORK_FILE_KEYS = {"store_master", "district_master", "store_list",
                                                    "district_list"};

// Year 2024 gives "store_list_2024.csv"; std::to_string adds no padding, so any four-digit year
// gives a four-digit name.
std::string store_list_filename(int year) { return "store_list_" + std::to_string(year) + ".csv"; }
std::string district_list_filename(int year) { return "district_list_" + std::to_string(year) + ".csv"; }

// The two master files have the same names in every year and only the list names carry the year,
// so for 2025 the pairs are store_master.csv, district_master.csv, store_list_2025.csv,
// district_list_2025.csv.
std::vector<std::pair<std::string, std::string>> network_filenames(int year) {
  return {{"store_master", STORE_MASTER},
          {"district_master", DISTRICT_MASTER},
          {"store_list", store_list_filename(year)},
          {"district_list", district_list_filename(year)}};
}

// The byte-order mark and "\n" line ends are fixed rather than left to the platform, so one table
// always gives the same bytes and therefore the same file digest.
std::string canonical_network_csv(const io::CsvTable& table) {
  io::CsvWriteOptions options;
  options.byte_order_mark = true;
  options.line_end = io::CsvLineEnd::lf;
  return io::format_csv_table(table, options);
}

// NaN and infinities give empty text, the same as an absent value, so a CSV cell never holds "nan"
// or "inf". std::to_chars without a format gives the shortest text that reads back exactly,
// picking scientific form when that is shorter (1e-07), and 64 bytes is far more than any double
// needs, so the error code is not checked.
std::string format_coordinate(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *value);
  return std::string(buf, ptr);
}

namespace {

// Serialises each item through its own to_json in vector order; an empty vector gives an empty
// array, never null.
template <class T>
OJson list_json(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// A missing counter reads as 0, and a value the reader refuses, such as one below the minimum 0,
// also ends as 0 through value_or.
std::int64_t count_field(FieldReader& r, const std::string& key) { return r.integer(key, 0, false, 0).value_or(0); }

// Checking has_non_null first makes a JSON null the same as a missing key, giving nullopt with no
// error instead of a failed choice; any other value must be "store" or "district".
std::optional<std::string> entity_type_field(FieldReader& r) {
  if (!r.has_non_null("entity_type")) return std::nullopt;
  return r.choice("entity_type", {"store", "district"}, std::nullopt, false);
}

}  // namespace

// All three fields are required, so a missing one is reported and left as empty text or 0.
NetworkFileInfo NetworkFileInfo::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkFileInfo f;
  f.original_name = r.text("original_name", std::nullopt, true).value_or("");
  f.size_bytes = r.integer("size_bytes", std::nullopt, true, 0).value_or(0);
  f.sha256 = r.text("sha256", std::nullopt, true).value_or("");
  return f;
}

OJson NetworkFileInfo::to_json() const {
  OJson j;
  j["original_name"] = original_name;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  return j;
}

// Row and count are optional but must be at least 1 when given, as the header states.
NetworkValidationIssue NetworkValidationIssue::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkValidationIssue v;
  v.code = r.text("code", std::nullopt, true).value_or("");
  v.message = r.text("message", std::nullopt, true).value_or("");
  v.sheet = r.optional_text("sheet");
  v.row = r.optional_integer("row", 1);
  v.column = r.optional_text("column");
  v.entity_type = entity_type_field(r);
  v.entity_id = r.optional_text("entity_id");
  v.count = r.optional_integer("count", 1);
  v.examples = json_list_field(r, "examples");
  return v;
}

// Absent optionals are written as null rather than left out, so every issue has the same nine
// keys.
OJson NetworkValidationIssue::to_json() const {
  OJson j;
  j["code"] = code;
  j["message"] = message;
  j["sheet"] = or_null(sheet);
  j["row"] = or_null(row);
  j["column"] = or_null(column);
  j["entity_type"] = or_null(entity_type);
  j["entity_id"] = or_null(entity_id);
  j["count"] = or_null(count);
  j["examples"] = to_ojson(examples);
  return j;
}

NetworkDiffSample NetworkDiffSample::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkDiffSample s;
  s.id = r.text("id", std::nullopt, true).value_or("");
  // Each side is optional and, when present, must be an object; either may be null.
  s.before = optional_object_field(r, "before");
  s.after = optional_object_field(r, "after");
  s.fields = text_list_field(r, "fields");
  return s;
}

OJson NetworkDiffSample::to_json() const {
  OJson j;
  j["id"] = id;
  j["before"] = before ? to_ojson(*before) : OJson(nullptr);
  j["after"] = after ? to_ojson(*after) : OJson(nullptr);
  // The field list is always written as an array, empty when no fields are named.
  OJson f = OJson::array();
  for (const auto& x : fields) f.push_back(x);
  j["fields"] = f;
  return j;
}

// Every counter goes through count_field, so a stored diff lacking a counter reads as 0 rather
// than failing.
NetworkEntityDiff NetworkEntityDiff::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkEntityDiff d;
  d.added = count_field(r, "added");
  d.removed = count_field(r, "removed");
  d.coordinate_changed = count_field(r, "coordinate_changed");
  d.metadata_changed = count_field(r, "metadata_changed");
  d.changed = count_field(r, "changed");
  d.unchanged = count_field(r, "unchanged");
  return d;
}

OJson NetworkEntityDiff::to_json() const {
  OJson j;
  j["added"] = added;
  j["removed"] = removed;
  j["coordinate_changed"] = coordinate_changed;
  j["metadata_changed"] = metadata_changed;
  j["changed"] = changed;
  j["unchanged"] = unchanged;
  return j;
}

// The same errors list is passed into each list, so problems inside a sample are reported with the
// others.
NetworkEntitySamples NetworkEntitySamples::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkEntitySamples s;
  s.added = list_field<NetworkDiffSample>(r, "added", errors);
  s.removed = list_field<NetworkDiffSample>(r, "removed", errors);
  s.coordinate_changed = list_field<NetworkDiffSample>(r, "coordinate_changed", errors);
  s.metadata_changed = list_field<NetworkDiffSample>(r, "metadata_changed", errors);
  s.changed = list_field<NetworkDiffSample>(r, "changed", errors);
  return s;
}

OJson NetworkEntitySamples::to_json() const {
  OJson j;
  j["added"] = list_json(added);
  j["removed"] = list_json(removed);
  j["coordinate_changed"] = list_json(coordinate_changed);
  j["metadata_changed"] = list_json(metadata_changed);
  j["changed"] = list_json(changed);
  return j;
}

NetworkDiffSamples NetworkDiffSamples::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkDiffSamples s;
  s.stores = nested<NetworkEntitySamples>(r, "stores", errors);
  s.districts = nested<NetworkEntitySamples>(r, "districts", errors);
  return s;
}

OJson NetworkDiffSamples::to_json() const {
  OJson j;
  j["stores"] = stores.to_json();
  j["districts"] = districts.to_json();
  return j;
}

// The base counts stay nullopt when absent, which to_json writes as null, unlike the plain counts
// that read as 0.
NetworkValidationSummary NetworkValidationSummary::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkValidationSummary s;
  s.store_count = count_field(r, "store_count");
  s.active_store_count = count_field(r, "active_store_count");
  s.district_count = count_field(r, "district_count");
  s.candidate_district_count = count_field(r, "candidate_district_count");
  s.fixed_district_count = count_field(r, "fixed_district_count");
  s.base_store_count = r.optional_integer("base_store_count", 0);
  s.base_district_count = r.optional_integer("base_district_count", 0);
  s.stores = nested<NetworkEntityDiff>(r, "stores", errors);
  s.districts = nested<NetworkEntityDiff>(r, "districts", errors);
  s.samples = nested<NetworkDiffSamples>(r, "samples", errors);
  return s;
}

OJson NetworkValidationSummary::to_json() const {
  OJson j;
  j["store_count"] = store_count;
  j["active_store_count"] = active_store_count;
  j["district_count"] = district_count;
  j["candidate_district_count"] = candidate_district_count;
  j["fixed_district_count"] = fixed_district_count;
  j["base_store_count"] = or_null(base_store_count);
  j["base_district_count"] = or_null(base_district_count);
  j["stores"] = stores.to_json();
  j["districts"] = districts.to_json();
  j["samples"] = samples.to_json();
  return j;
}

NetworkValidation NetworkValidation::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkValidation v;
  // A missing or unreadable "valid" falls back to false, so a damaged validation record never
  // reads as a valid one.
  v.valid = r.boolean("valid", std::nullopt, true).value_or(false);
  v.errors = list_field<NetworkValidationIssue>(r, "errors", errors);
  v.warnings = list_field<NetworkValidationIssue>(r, "warnings", errors);
  v.summary = nested<NetworkValidationSummary>(r, "summary", errors);
  return v;
}

OJson NetworkValidation::to_json() const {
  OJson j;
  j["valid"] = valid;
  j["errors"] = list_json(errors);
  j["warnings"] = list_json(warnings);
  j["summary"] = summary.to_json();
  return j;
}

NetworkImportBatch NetworkImportBatch::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  NetworkImportBatch b;
  b.id = r.text("id", std::nullopt, true).value_or("");
  // The year must lie within MIN_CATALOG_YEAR..MAX_CATALOG_YEAR; a missing or out-of-range value
  // ends as 0. An out-of-range base_year is likewise left unset.
  b.year = static_cast<int>(r.integer("year", std::nullopt, true, MIN_CATALOG_YEAR, MAX_CATALOG_YEAR).value_or(0));
  if (auto y = r.optional_integer("base_year", MIN_CATALOG_YEAR, MAX_CATALOG_YEAR)) b.base_year = static_cast<int>(*y);
  // A missing status falls back to ImportStatus::valid, and missing times to the default
  // TimePoint.
  b.status = enum_field<ImportStatus>(r, "status", std::nullopt, true).value_or(ImportStatus::valid);
  b.created_at = time_field(r, "created_at", true).value_or(TimePoint{});
  b.updated_at = time_field(r, "updated_at", true).value_or(TimePoint{});
  b.base_revision_id = r.optional_text("base_revision_id");
  b.comparison_revision_id = r.optional_text("comparison_revision_id");
  b.revision_id = r.optional_text("revision_id");
  // The trailing true marks file and validation as required objects.
  b.file = nested<NetworkFileInfo>(r, "file", errors, true);
  b.validation = nested<NetworkValidation>(r, "validation", errors, true);
  return b;
}

OJson NetworkImportBatch::to_json() const {
  OJson j;
  j["id"] = id;
  j["year"] = year;
  j["base_year"] = or_null(base_year);
  j["status"] = to_string(status);
  j["created_at"] = format_timestamp(created_at);
  j["updated_at"] = format_timestamp(updated_at);
  j["base_revision_id"] = or_null(base_revision_id);
  j["comparison_revision_id"] = or_null(comparison_revision_id);
  j["revision_id"] = or_null(revision_id);
  j["file"] = file.to_json();
  j["validation"] = validation.to_json();
  return j;
}

ActiveNetworkFileInfo ActiveNetworkFileInfo::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ActiveNetworkFileInfo f;
  f.filename = r.text("filename", std::nullopt, true).value_or("");
  f.size_bytes = r.integer("size_bytes", std::nullopt, true, 0).value_or(0);
  f.sha256 = r.text("sha256", std::nullopt, true).value_or("");
  return f;
}

OJson ActiveNetworkFileInfo::to_json() const {
  OJson j;
  j["filename"] = filename;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  return j;
}

ActiveNetwork ActiveNetwork::read(const Json& j, const Json& loc, Json* errors) {
  FieldReader r(j, loc, errors);
  ActiveNetwork a;
  a.year = static_cast<int>(r.integer("year", std::nullopt, true, MIN_CATALOG_YEAR, MAX_CATALOG_YEAR).value_or(0));
  // Only the three known states are accepted; anything else falls back to "missing".
  a.status = r.choice("status", {"missing", "legacy", "active"}, std::nullopt, true).value_or("missing");
  a.revision_id = r.optional_text("revision_id");
  a.activated_at = optional_time_field(r, "activated_at");
  a.source_import_id = r.optional_text("source_import_id");
  a.network_hash = r.optional_text("network_hash");
  a.store_count = count_field(r, "store_count");
  a.district_count = count_field(r, "district_count");
  a.files = map_field<ActiveNetworkFileInfo>(r, "files", errors);
  return a;
}

OJson ActiveNetwork::to_json() const {
  OJson j;
  j["year"] = year;
  j["status"] = status;
  j["revision_id"] = or_null(revision_id);
  j["activated_at"] = or_null_time(activated_at);
  j["source_import_id"] = or_null(source_import_id);
  j["network_hash"] = or_null(network_hash);
  j["store_count"] = store_count;
  j["district_count"] = district_count;
  // Known keys are inserted first in hash order, then any remaining keys in the map's sorted
  // order, so an unknown key is kept rather than dropped; contains() stops a known key from being
  // written twice. With store_list, store_master and extra in the map, the output order is
  // store_master, store_list, extra.
  OJson files_json = OJson::object();
  for (const auto& key : NETWORK_FILE_KEYS)
    if (auto it = files.find(key); it != files.end()) files_json[key] = it->second.to_json();
  for (const auto& [k, v] : files)
    if (!files_json.contains(k)) files_json[k] = v.to_json();
  j["files"] = files_json;
  return j;
}

}  // namespace velotrasan
