#include "app/matrix/matrix_models.h"

#include <cmath>

#include "app/core/record_fields.h"

namespace velotrasan::matrix {

using namespace velotrasan::record_io;

namespace {

bool is_hex64(std::string_view s) { return is_sha256_hex(s); }
bool is_hex32(std::string_view s) { return is_catalog_id(s); }

TextRule hash_rule() { return TextRule{std::nullopt, std::nullopt, "^[a-f0-9]{64}$", &is_hex64}; }
TextRule id_rule() { return TextRule{std::nullopt, std::nullopt, "^[a-f0-9]{32}$", &is_hex32}; }

OJson or_null_text(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson or_null_number(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? OJson(*v) : OJson(nullptr);
}

}  // namespace

const MatrixFileSpec* matrix_file_spec(std::string_view key) noexcept {
  for (const auto& matrix_file : MATRIX_FILES)
    if (matrix_file.key == key) return &matrix_file;
  return nullptr;
}

const std::vector<std::string>& enum_values(MatrixJobStatus) {
  static const std::vector<std::string> values = {"queued", "running",   "paused",    "cancelling",
                                                  "cancelled", "failed", "completed", "active"};
  return values;
}

const std::vector<std::string>& enum_values(MatrixImportConflictPolicy) {
  static const std::vector<std::string> values = {"reject", "reuse", "copy"};
  return values;
}

// ---- MatrixJobConfig ------------------------------------------------------------

MatrixJobConfig MatrixJobConfig::read(const Json& input, const Json& loc, Json* errors) {
  // Migration of older records before the field checks.
  Json j = input;
  if (j.is_object()) {
    const bool imported = j.contains("source") && j["source"] == "imported";
    if (!j.contains("persistence_basis") || j["persistence_basis"].is_null())
      j["persistence_basis"] = imported ? "importer_declaration" : "local_osrm";
    if (imported && !j.contains("authorization_declared_by_importer") && j.contains("persistence_authorized") &&
        j["persistence_authorized"] == true)
      j["authorization_declared_by_importer"] = true;
  }
  MatrixJobConfig c;
  FieldReader r(j, loc, errors);
  if (!r.is_object()) return c;
  const std::size_t before = errors->size();
  if (auto v = r.text("base_url", std::nullopt, true)) c.base_url = *v;
  if (auto v = r.text("profile", std::nullopt, true)) c.profile = *v;
  if (auto v = r.integer("block_size", std::nullopt, true, 1, 50)) c.block_size = *v;
  if (auto v = r.number("timeout_seconds", std::nullopt, true, 1.0, 600.0)) c.timeout_seconds = *v;
  if (auto v = r.integer("retry_limit", std::nullopt, true, 0, 10)) c.retry_limit = *v;
  c.dataset_fingerprint = r.optional_text("dataset_fingerprint", TextRule{std::nullopt, 200});
  if (auto v = r.choice("source", {"calculated", "imported"}, std::string("calculated"), false)) c.source = *v;
  if (r.has_non_null("persistence_basis"))
    c.persistence_basis = r.choice("persistence_basis", {"local_osrm", "importer_declaration"}, std::nullopt, false);
  if (auto v = r.boolean("authorization_declared_by_importer", false, false))
    c.authorization_declared_by_importer = *v;
  if (errors->size() == before) {
    if (c.source == "calculated" &&
        (c.persistence_basis != std::optional<std::string>("local_osrm") || c.authorization_declared_by_importer))
      r.add_error("value_error", loc,
                  "Value error, Hesaplanan OSRM işi yerel saklama temelini kullanmalıdır.", input);
    else if (c.source == "imported" && (c.persistence_basis != std::optional<std::string>("importer_declaration") ||
                                        !c.authorization_declared_by_importer))
      r.add_error("value_error", loc,
                  "Value error, Harici import için kullanıcı saklama hakkı beyanı zorunludur.", input);
  }
  return c;
}

OJson MatrixJobConfig::to_json() const {
  OJson j;
  j["base_url"] = base_url;
  j["profile"] = profile;
  j["block_size"] = block_size;
  j["timeout_seconds"] = timeout_seconds;
  j["retry_limit"] = retry_limit;
  j["dataset_fingerprint"] = or_null_text(dataset_fingerprint);
  j["source"] = source;
  j["persistence_basis"] = or_null_text(persistence_basis);
  j["authorization_declared_by_importer"] = authorization_declared_by_importer;
  return j;
}

// ---- MatrixProgress ---------------------------------------------------------------

MatrixProgress MatrixProgress::read(const Json& j, const Json& loc, Json* errors) {
  MatrixProgress p;
  FieldReader r(j, loc, errors);
  if (!r.is_object()) return p;
  if (auto v = r.text("phase", p.phase, false)) p.phase = *v;
  if (auto v = r.integer("processed_blocks", 0, false, 0)) p.processed_blocks = *v;
  if (auto v = r.integer("total_blocks", 0, false, 0)) p.total_blocks = *v;
  if (auto v = r.integer("processed_cells", 0, false, 0)) p.processed_cells = *v;
  if (auto v = r.integer("total_cells", 0, false, 0)) p.total_cells = *v;
  if (auto v = r.number("percent", 0.0, false, 0.0, 100.0)) p.percent = *v;
  if (auto v = r.text("message", p.message, false)) p.message = *v;
  return p;
}

OJson MatrixProgress::to_json() const {
  OJson j;
  j["phase"] = phase;
  j["processed_blocks"] = processed_blocks;
  j["total_blocks"] = total_blocks;
  j["processed_cells"] = processed_cells;
  j["total_cells"] = total_cells;
  j["percent"] = percent;
  j["message"] = message;
  return j;
}

// ---- MatrixQuality ----------------------------------------------------------------

MatrixQualityPart MatrixQualityPart::read(const Json& j, const Json& loc, Json* errors) {
  MatrixQualityPart p;
  FieldReader r(j, loc, errors);
  if (!r.is_object()) return p;
  if (const Json* s = r.raw("shape")) {
    if (!s->is_array()) {
      r.add_error("list_type", r.loc("shape"), "Input should be a valid list", *s);
    } else {
      for (std::size_t i = 0; i < s->size(); ++i) {
        const Json& item = (*s)[i];
        if (item.is_number_integer())
          p.shape.push_back(item.get<std::int64_t>());
        else
          r.add_error("int_type", sub_loc(r.loc("shape"), i), "Input should be a valid integer", item);
      }
    }
  }
  if (auto v = r.boolean("finite", false, false)) p.finite = *v;
  if (auto v = r.boolean("nonnegative", false, false)) p.nonnegative = *v;
  if (r.has_non_null("diagonal_zero")) p.diagonal_zero = r.boolean("diagonal_zero", std::nullopt, false);
  p.min_value = r.optional_number("min_value");
  p.max_value = r.optional_number("max_value");
  return p;
}

OJson MatrixQualityPart::to_json() const {
  OJson j;
  j["shape"] = shape;
  j["finite"] = finite;
  j["nonnegative"] = nonnegative;
  j["diagonal_zero"] = diagonal_zero ? OJson(*diagonal_zero) : OJson(nullptr);
  j["min_value"] = or_null_number(min_value);
  j["max_value"] = or_null_number(max_value);
  return j;
}

MatrixQuality MatrixQuality::read(const Json& j, const Json& loc, Json* errors) {
  MatrixQuality q;
  FieldReader r(j, loc, errors);
  if (!r.is_object()) return q;
  if (auto v = r.boolean("valid", false, false)) q.valid = *v;
  for (std::string_view key : MATRIX_ARRAY_KEYS) {
    const std::string k(key);
    if (r.has_non_null(k)) q.parts[k] = MatrixQualityPart::read(*r.raw(k), r.loc(k), errors);
  }
  if (auto v = r.integer("unreachable_count", 0, false, 0)) q.unreachable_count = *v;
  q.error_samples = text_list_field(r, "error_samples");
  if (q.error_samples.size() > 20)
    r.add_error("too_long", r.loc("error_samples"),
                "List should have at most 20 items after validation, not " + std::to_string(q.error_samples.size()),
                *r.raw("error_samples"));
  return q;
}

OJson MatrixQuality::to_json() const {
  OJson j;
  j["valid"] = valid;
  for (std::string_view key : MATRIX_ARRAY_KEYS) {
    auto it = parts.find(std::string(key));
    j[std::string(key)] = it == parts.end() ? OJson(nullptr) : it->second.to_json();
  }
  j["unreachable_count"] = unreachable_count;
  j["error_samples"] = error_samples;
  return j;
}

// ---- MatrixError ------------------------------------------------------------------

MatrixError MatrixError::read(const Json& j, const Json& loc, Json* errors) {
  MatrixError e;
  FieldReader r(j, loc, errors);
  if (!r.is_object()) return e;
  if (auto v = r.text("type", std::nullopt, true)) e.type = *v;
  if (auto v = r.text("message", std::nullopt, true)) e.message = *v;
  if (auto v = r.boolean("retryable", false, false)) e.retryable = *v;
  return e;
}

OJson MatrixError::to_json() const {
  OJson j;
  j["type"] = type;
  j["message"] = message;
  j["retryable"] = retryable;
  return j;
}

// ---- MatrixJob --------------------------------------------------------------------

MatrixJob MatrixJob::read(const Json& j, const Json& loc, Json* errors) {
  MatrixJob job;
  FieldReader r(j, loc, errors);
  if (!r.is_object()) return job;
  if (auto v = r.text("id", std::nullopt, true, id_rule())) job.id = *v;
  if (auto v = r.integer("year", std::nullopt, true, MIN_CATALOG_YEAR, MAX_CATALOG_YEAR))
    job.year = static_cast<int>(*v);
  if (auto v = enum_field<MatrixJobStatus>(r, "status", std::nullopt, true)) job.status = *v;
  if (auto v = r.text("provider", std::nullopt, true)) job.provider = *v;
  if (auto v = r.choice("network_status", {"active"}, std::string("active"), false)) job.network_status = *v;
  if (auto v = r.text("network_revision_id", std::nullopt, true)) job.network_revision_id = *v;
  if (auto v = r.text("network_hash", std::nullopt, true)) job.network_hash = *v;
  if (auto v = r.integer("store_count", std::nullopt, true, 1)) job.store_count = *v;
  if (auto v = r.integer("district_count", std::nullopt, true, 1)) job.district_count = *v;
  if (auto v = r.text("store_order_hash", std::nullopt, true, hash_rule())) job.store_order_hash = *v;
  if (auto v = r.text("district_order_hash", std::nullopt, true, hash_rule())) job.district_order_hash = *v;
  if (auto v = r.text("coordinate_hash", std::nullopt, true, hash_rule())) job.coordinate_hash = *v;
  if (auto v = r.text("matrix_revision_id", std::nullopt, true, id_rule())) job.matrix_revision_id = *v;
  if (auto v = time_field(r, "created_at", true)) job.created_at = *v;
  if (auto v = time_field(r, "updated_at", true)) job.updated_at = *v;
  job.started_at = optional_time_field(r, "started_at");
  job.completed_at = optional_time_field(r, "completed_at");
  job.activated_at = optional_time_field(r, "activated_at");
  job.config = nested<MatrixJobConfig>(r, "config", errors, true);
  job.progress = nested<MatrixProgress>(r, "progress", errors);
  job.quality = nested<MatrixQuality>(r, "quality", errors);
  if (r.has_non_null("error")) job.error = MatrixError::read(*r.raw("error"), r.loc("error"), errors);
  if (auto v = r.boolean("cancel_requested", false, false)) job.cancel_requested = *v;
  return job;
}

OJson MatrixJob::to_json() const {
  OJson j;
  j["id"] = id;
  j["year"] = year;
  j["status"] = velotrasan::to_string(status);
  j["provider"] = provider;
  j["network_status"] = network_status;
  j["network_revision_id"] = network_revision_id;
  j["network_hash"] = network_hash;
  j["store_count"] = store_count;
  j["district_count"] = district_count;
  j["store_order_hash"] = store_order_hash;
  j["district_order_hash"] = district_order_hash;
  j["coordinate_hash"] = coordinate_hash;
  j["matrix_revision_id"] = matrix_revision_id;
  j["created_at"] = format_timestamp(created_at);
  j["updated_at"] = format_timestamp(updated_at);
  j["started_at"] = or_null_time(started_at);
  j["completed_at"] = or_null_time(completed_at);
  j["activated_at"] = or_null_time(activated_at);
  j["config"] = config.to_json();
  j["progress"] = progress.to_json();
  j["quality"] = quality.to_json();
  j["error"] = error ? error->to_json() : OJson(nullptr);
  j["cancel_requested"] = cancel_requested;
  return j;
}

const std::vector<std::string>& job_manifest_keys() {
  static const std::vector<std::string> keys = {
      "id",           "year",           "config",          "provider",           "created_at",
      "store_count",  "network_hash",   "district_count",  "network_status",     "coordinate_hash",
      "store_order_hash", "matrix_revision_id", "district_order_hash", "network_revision_id"};
  return keys;
}

// ---- outputs ------------------------------------------------------------------------

OJson MatrixFileInfo::to_json() const {
  OJson j;
  j["filename"] = filename;
  j["size_bytes"] = size_bytes;
  j["sha256"] = sha256;
  return j;
}

OJson ActiveMatrix::to_json() const {
  OJson j;
  j["year"] = year;
  j["status"] = status;
  j["revision_id"] = or_null_text(revision_id);
  j["activated_at"] = or_null_time(activated_at);
  j["source_job_id"] = or_null_text(source_job_id);
  j["provider"] = or_null_text(provider);
  j["network_revision_id"] = or_null_text(network_revision_id);
  j["network_hash"] = or_null_text(network_hash);
  j["store_count"] = store_count;
  j["district_count"] = district_count;
  OJson f = OJson::object();
  for (const auto& matrix_file : MATRIX_FILES) {
    auto it = files.find(std::string(matrix_file.key));
    if (it != files.end()) f[std::string(matrix_file.key)] = it->second.to_json();
  }
  j["files"] = f;
  j["quality"] = quality.to_json();
  j["message"] = message;
  return j;
}

std::string describe_record_errors(const RecordValidationError& error) {
  std::string out;
  const Json& details = error.details();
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
  return out.empty() ? error.what() : out;
}

}  // namespace velotrasan::matrix
