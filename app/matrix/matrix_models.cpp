/*
 * Builds the field tables that drive reading, checking and writing of the matrix catalog records,
 * plus lookups for the fixed file set and enum spellings. Each table is a function-local static
 * built on first use, so later calls share one instance. MatrixJob nests the config, progress,
 * quality and error tables. MatrixJobConfig adds a migration step that fills older records before
 * its cross-field check. describe_record_errors turns the error items of a failed read into one
 * line of text.
 */
#include "app/matrix/matrix_models.h"

#include "app/core/record_fields.h"

namespace velotrasan::matrix {

namespace {

// Job hash fields must be exactly 64 lowercase hexadecimal characters and also pass is_sha256_hex.
const TextRule HASH_RULE{std::nullopt, std::nullopt, "^[a-f0-9]{64}$", is_sha256_hex};

}  // namespace

// Linear search over the eight MATRIX_FILES; the returned pointer points into that constexpr
// array, so it stays valid for the whole program.
const MatrixFileSpec* matrix_file_spec(std::string_view key) noexcept {
  for (const auto& matrix_file : MATRIX_FILES)
    if (matrix_file.key == key) return &matrix_file;
  return nullptr;
}

const std::vector<std::string>& enum_values(MatrixJobStatus) {
  // Spellings listed in the declaration order of MatrixJobStatus, queued first and active last.
  static const std::vector<std::string> values = {"queued", "running",   "paused",    "cancelling",
                                                  "cancelled", "failed", "completed", "active"};
  return values;
}

const std::vector<std::string>& enum_values(MatrixImportConflictPolicy) {
  // Spellings listed in the declaration order of MatrixImportConflictPolicy.
  static const std::vector<std::string> values = {"reject", "reuse", "copy"};
  return values;
}

// ---- MatrixJobConfig ------------------------------------------------------------

namespace {

// Runs on the raw JSON before the fields are read. A missing or null persistence_basis is filled
// from source: imported gives importer_declaration, anything else local_osrm. Example: {"source":
// "imported", "persistence_authorized": true} gains basis importer_declaration and
// authorization_declared_by_importer true, which then passes check_config; the older key itself is
// left in the JSON.
void migrate_config(Json& j) {
  const bool imported = j.contains("source") && j["source"] == "imported";
  if (!j.contains("persistence_basis") || j["persistence_basis"].is_null())
    j["persistence_basis"] = imported ? "importer_declaration" : "local_osrm";
  // The older flag is carried over only for imported jobs, only when it is exactly true and only
  // when the newer key is absent, so an explicit newer value wins.
  if (imported && !j.contains("authorization_declared_by_importer") && j.contains("persistence_authorized") &&
      j["persistence_authorized"] == true)
    j["authorization_declared_by_importer"] = true;
}

// Returns the refusal text or nullopt. Calculated jobs need basis local_osrm with no importer
// declaration; imported jobs need basis importer_declaration with the declaration set. An absent
// basis fails either branch, since nullopt compares unequal to both texts.
std::optional<std::string> check_config(const MatrixJobConfig& c) {
  if (c.source == "calculated" &&
      (c.persistence_basis != std::optional<std::string>("local_osrm") || c.authorization_declared_by_importer))
    return "Hesaplanan OSRM işi yerel saklama temelini kullanmalıdır.";
  if (c.source == "imported" && (c.persistence_basis != std::optional<std::string>("importer_declaration") ||
                                 !c.authorization_declared_by_importer))
    return "Harici import için kullanıcı saklama hakkı beyanı zorunludur.";
  return std::nullopt;
}

}  // namespace

const RecordFields<MatrixJobConfig>& MatrixJobConfig::field_table() {
  using C = MatrixJobConfig;
  // Bounds follow the ranges noted on the struct: block size 1..50 (the same range
  // preview_matrix_job enforces), timeout 1..600 seconds, retries 0..10. migrate_config and
  // check_config are attached as the table's migrate and cross_check steps.
  static const RecordFields<C> table{
      {
          field("base_url", &C::base_url, Presence::required),
          field("profile", &C::profile, Presence::required),
          field("block_size", &C::block_size, Presence::required, {.min = 1, .max = 50}),
          field("timeout_seconds", &C::timeout_seconds, Presence::required, {.min = 1.0, .max = 600.0}),
          field("retry_limit", &C::retry_limit, Presence::required, {.min = 0, .max = 10}),
          field("dataset_fingerprint", &C::dataset_fingerprint, Presence::optional, {.text = {.max_length = 200}}),
          field("source", &C::source, Presence::optional, {.choices = {"calculated", "imported"}}),
          field("persistence_basis", &C::persistence_basis, Presence::optional,
                {.choices = {"local_osrm", "importer_declaration"}}),
          field("authorization_declared_by_importer", &C::authorization_declared_by_importer),
      },
      {.cross_check = check_config, .migrate = migrate_config}};
  return table;
}

// ---- progress, quality, error -------------------------------------------------------

const RecordFields<MatrixProgress>& MatrixProgress::field_table() {
  using P = MatrixProgress;
  // Counters and totals must be at least 0, and percent must lie in 0..100.
  static const RecordFields<P> table{{
      field("phase", &P::phase),
      field("processed_blocks", &P::processed_blocks, Presence::optional, {.min = 0}),
      field("total_blocks", &P::total_blocks, Presence::optional, {.min = 0}),
      field("processed_cells", &P::processed_cells, Presence::optional, {.min = 0}),
      field("total_cells", &P::total_cells, Presence::optional, {.min = 0}),
      field("percent", &P::percent, Presence::optional, {.min = 0.0, .max = 100.0}),
      field("message", &P::message),
  }};
  return table;
}

const RecordFields<MatrixQualityPart>& MatrixQualityPart::field_table() {
  using P = MatrixQualityPart;
  // Read for each array key through the MatrixQuality table, which hands it the raw value and a
  // location under that key.
  static const RecordFields<P> table{{
      field("shape", &P::shape),
      field("finite", &P::finite),
      field("nonnegative", &P::nonnegative),
      field("diagonal_zero", &P::diagonal_zero),
      field("min_value", &P::min_value),
      field("max_value", &P::max_value),
  }};
  return table;
}

const RecordFields<MatrixQuality>& MatrixQuality::field_table() {
  using Q = MatrixQuality;
  // Built in a lambda because six fields are generated from MATRIX_ARRAY_KEYS; the resulting key
  // order is valid, the six array keys in table order, then the counts and samples.
  static const RecordFields<Q> table = [] {
    std::vector<RecordField<Q>> fields{field("valid", &Q::valid)};
    // One key per array, null when the array was not checked.
    for (std::string_view array_key : MATRIX_ARRAY_KEYS) {
      // The key is copied into a string that each reader and writer closure owns by value, so the
      // closures outlive the loop variable.
      const std::string key(array_key);
      fields.push_back({key, {},
                        [key](FieldReader& r, Q& q) {
                          // A missing or null entry leaves the key out of parts, and the writer
                          // below turns that back into null, so an unchecked array round-trips as
                          // null.
                          if (r.has_non_null(key))
                            q.parts[key] = MatrixQualityPart::read(*r.raw(key), r.loc(key), r.errors());
                        },
                        [key](const Q& q, RecordForm form) {
                          auto it = q.parts.find(key);
                          return it == q.parts.end() ? OJson(nullptr) : it->second.to_json(form);
                        }});
    }
    fields.push_back(field("unreachable_count", &Q::unreachable_count, Presence::optional, {.min = 0}));
    // At most 20 samples, the same limit MAX_CLAMPED_SAMPLES sets for clamped_samples.
    fields.push_back(field("error_samples", &Q::error_samples, Presence::optional, {.max = 20}));
    fields.push_back(field("clamped_count", &Q::clamped_count, Presence::optional, {.min = 0}));
    fields.push_back(field("clamped_samples", &Q::clamped_samples, Presence::optional,
                           {.max = static_cast<double>(MAX_CLAMPED_SAMPLES)}));
    return RecordFields<Q>(std::move(fields));
  }();
  return table;
}

const RecordFields<MatrixClampedCell>& MatrixClampedCell::field_table() {
  using C = MatrixClampedCell;
  // All five fields are required, so a sample without its position or answered values is refused.
  static const RecordFields<C> table{{
      field("block_key", &C::block_key, Presence::required),
      field("source_id", &C::source_id, Presence::required),
      field("destination_id", &C::destination_id, Presence::required),
      field("distance_m", &C::distance_m, Presence::required),
      field("duration_seconds", &C::duration_seconds, Presence::required),
  }};
  return table;
}

const RecordFields<MatrixErrorCell>& MatrixErrorCell::field_table() {
  using C = MatrixErrorCell;
  static const RecordFields<C> table{{
      field("block_key", &C::block_key, Presence::required),
      field("source_id", &C::source_id, Presence::required),
      field("source_name", &C::source_name),
      field("destination_id", &C::destination_id, Presence::required),
      field("destination_name", &C::destination_name),
      field("field", &C::quantity, Presence::required, {.choices = {"distance", "duration"}}),
      field("value", &C::value),
  }};
  return table;
}

const RecordFields<MatrixError>& MatrixError::field_table() {
  static const RecordFields<MatrixError> table{{
      field("type", &MatrixError::type, Presence::required),
      field("message", &MatrixError::message, Presence::required),
      field("retryable", &MatrixError::retryable),
      field("cell", &MatrixError::cell),
  }};
  return table;
}

// ---- MatrixJob --------------------------------------------------------------------

const RecordFields<MatrixJob>& MatrixJob::field_table() {
  using J = MatrixJob;
  // Counts must be at least 1, the year within the catalog range, and the three order and
  // coordinate hashes must satisfy HASH_RULE; network_status, when present, accepts only active.
  static const RecordFields<J> table{{
      field("id", &J::id, Presence::required, {.text = catalog_id_rule()}),
      field("year", &J::year, Presence::required, {.min = MIN_CATALOG_YEAR, .max = MAX_CATALOG_YEAR}),
      field("status", &J::status, Presence::required),
      field("provider", &J::provider, Presence::required),
      field("network_status", &J::network_status, Presence::optional, {.choices = {"active"}}),
      field("network_revision_id", &J::network_revision_id, Presence::required),
      field("network_hash", &J::network_hash, Presence::required),
      field("store_count", &J::store_count, Presence::required, {.min = 1}),
      field("district_count", &J::district_count, Presence::required, {.min = 1}),
      field("store_order_hash", &J::store_order_hash, Presence::required, {.text = HASH_RULE}),
      field("district_order_hash", &J::district_order_hash, Presence::required, {.text = HASH_RULE}),
      field("coordinate_hash", &J::coordinate_hash, Presence::required, {.text = HASH_RULE}),
      field("matrix_revision_id", &J::matrix_revision_id, Presence::required, {.text = catalog_id_rule()}),
      field("created_at", &J::created_at, Presence::required),
      field("updated_at", &J::updated_at, Presence::required),
      field("started_at", &J::started_at),
      field("completed_at", &J::completed_at),
      field("activated_at", &J::activated_at),
      field("config", &J::config, Presence::required),
      field("progress", &J::progress),
      field("quality", &J::quality),
      field("error", &J::error),
      field("cancel_requested", &J::cancel_requested),
  }};
  return table;
}

const std::vector<std::string>& job_manifest_keys() {
  // Manifest order, which differs from the field table order; reordering this list changes how the
  // manifest is stored.
  static const std::vector<std::string> keys = {
      "id",           "year",           "config",          "provider",           "created_at",
      "store_count",  "network_hash",   "district_count",  "network_status",     "coordinate_hash",
      "store_order_hash", "matrix_revision_id", "district_order_hash", "network_revision_id"};
  return keys;
}

// ---- outputs ------------------------------------------------------------------------

const RecordFields<ActiveMatrix>& ActiveMatrix::field_table() {
  using A = ActiveMatrix;
  static const RecordFields<A> table{{
      field("year", &A::year, Presence::required),
      field("status", &A::status, Presence::required, {.choices = {"missing", "legacy", "active", "stale"}}),
      field("revision_id", &A::revision_id),
      field("activated_at", &A::activated_at),
      field("source_job_id", &A::source_job_id),
      field("provider", &A::provider),
      field("network_revision_id", &A::network_revision_id),
      field("network_hash", &A::network_hash),
      field("store_count", &A::store_count),
      field("district_count", &A::district_count),
      field("files", &A::files, Presence::optional, {.key_order = [] {
                                                       std::vector<std::string> keys;
                                                       for (const auto& f : MATRIX_FILES) keys.emplace_back(f.key);
                                                       return keys;
                                                     }()}),
      field("quality", &A::quality),
      field("message", &A::message),
  }};
  return table;
}

std::string describe_record_errors(const RecordValidationError& error) {
  std::string out;
  const Json& details = error.details();
  // Each detail item contributes "loc: msg": loc parts join with dots, and non-string parts such
  // as array indices are written as JSON. Example: loc ["config", "block_size"] with a range
  // message gives "config.block_size: " followed by that message, and each further item follows
  // after "; ".
  if (details.is_array()) {
    for (const auto& d : details) {
      if (!out.empty()) out += "; ";
      std::string loc;
      if (d.contains("loc") && d["loc"].is_array())
        for (const auto& part : d["loc"]) {
          if (!loc.empty()) loc += ".";
          loc += part.is_string() ? part.get<std::string>() : part.dump();
        }
      if (!loc.empty()) out += loc + ": ";
      if (d.contains("msg") && d["msg"].is_string()) out += d["msg"].get<std::string>();
    }
  }
  // When details is not an array or yields no text, the exception's own message is returned.
  return out.empty() ? error.what() : out;
}

}  // namespace velotrasan::matrix
