#pragma once
// Records of the matrix catalog: the fixed matrix file set, matrix jobs with
// their configuration, progress, quality and error, the active matrix of a
// year and the snapshot handed to the stages.
//
// Records are declared by their field tables (matrix_models.cpp,
// app/core/record_fields.h): `read` collects FastAPI-style error items in
// `errors`, `from_json` throws them, `to_json` gives the stored form, keys
// in table order.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/catalog_store.h"
#include "app/core/errors.h"
#include "app/core/files.h"
#include "app/core/models.h"

namespace velotrasan::matrix {

namespace fs = std::filesystem;
using velotrasan::Json;
using velotrasan::OJson;

// A matrix job or revision that does not exist, or an identifier that does
// not match its pattern. Not a DataCatalogError (answered 404).
VELOTRASAN_ERROR_KIND(MatrixJobNotFound, NotFoundError)

// ---- the matrix file set ------------------------------------------------------

enum class RosterKind { stores, districts };

struct MatrixFileSpec {
  std::string_view key;
  std::string_view filename;
  bool is_array;
  std::string_view direction;  // arrays only
  std::string_view unit;       // arrays only
  RosterKind rows;             // arrays: row roster; identifier files: their roster
  RosterKind columns;          // arrays only
};

// The eight files of a revision in their fixed order (matrix hash, packages).
inline constexpr std::array<MatrixFileSpec, 8> MATRIX_FILES = {{
    {"ss_distance", "ss_distance_km.npy", true, "store_to_store", "km", RosterKind::stores, RosterKind::stores},
    {"ss_duration", "ss_duration_seconds.npy", true, "store_to_store", "seconds", RosterKind::stores,
     RosterKind::stores},
    {"ds_distance", "ds_distance_km.npy", true, "district_to_store", "km", RosterKind::districts, RosterKind::stores},
    {"ds_duration", "ds_duration_seconds.npy", true, "district_to_store", "seconds", RosterKind::districts,
     RosterKind::stores},
    {"sd_distance", "sd_distance_km.npy", true, "store_to_district", "km", RosterKind::stores, RosterKind::districts},
    {"sd_duration", "sd_duration_seconds.npy", true, "store_to_district", "seconds", RosterKind::stores,
     RosterKind::districts},
    {"store_ids", "store_ids.csv", false, "", "", RosterKind::stores, RosterKind::stores},
    {"district_ids", "district_ids.csv", false, "", "", RosterKind::districts, RosterKind::districts},
}};

// The six array keys in table order.
inline constexpr std::array<std::string_view, 6> MATRIX_ARRAY_KEYS = {
    "ss_distance", "ss_duration", "ds_distance", "ds_duration", "sd_distance", "sd_duration"};

// nullptr for an unknown key.
const MatrixFileSpec* matrix_file_spec(std::string_view key) noexcept;

// ---- enumerations ---------------------------------------------------------------

enum class MatrixJobStatus { queued, running, paused, cancelling, cancelled, failed, completed, active };
const std::vector<std::string>& enum_values(MatrixJobStatus);

enum class MatrixImportConflictPolicy { reject, reuse, copy };
const std::vector<std::string>& enum_values(MatrixImportConflictPolicy);

// ---- job records ------------------------------------------------------------------

struct MatrixJobConfig {
  std::string base_url = "http://127.0.0.1:5000";
  std::string profile = "driving";
  std::int64_t block_size = 25;            // 1..50
  double timeout_seconds = 30.0;           // 1..600
  std::int64_t retry_limit = 2;            // 0..10
  std::optional<std::string> dataset_fingerprint;  // at most 200 characters
  std::string source = "calculated";       // "calculated" | "imported"
  std::optional<std::string> persistence_basis;    // "local_osrm" | "importer_declaration"
  bool authorization_declared_by_importer = false;

  // Reading migrates older records first (missing basis from the source, the
  // older key persistence_authorized), then checks the fields and the rule
  // that ties source, basis and declaration together.
  VELOTRASAN_RECORD(MatrixJobConfig)
};

struct MatrixProgress {
  std::string phase = "queued";
  std::int64_t processed_blocks = 0;
  std::int64_t total_blocks = 0;
  std::int64_t processed_cells = 0;
  std::int64_t total_cells = 0;
  double percent = 0.0;  // 0..100
  std::string message = "Matris işi sırada.";

  VELOTRASAN_RECORD(MatrixProgress)
};

struct MatrixQualityPart {
  std::vector<std::int64_t> shape;
  bool finite = false;
  bool nonnegative = false;
  std::optional<bool> diagonal_zero;  // the two store-to-store arrays only
  std::optional<double> min_value;
  std::optional<double> max_value;

  VELOTRASAN_RECORD(MatrixQualityPart)
};

// A slightly negative distance the engine answered, stored as 0 (the
// engine's answer for two points snapped onto the same road segment).
struct MatrixClampedCell {
  std::string block_key;       // "sd:0:40:0:10"
  std::string source_id;       // store or district id of the row
  std::string destination_id;  // store or district id of the column
  double distance_m = 0.0;     // as answered, negative
  double duration_seconds = 0.0;

  VELOTRASAN_RECORD(MatrixClampedCell)
};

// At most this many clamped cells are kept as samples.
inline constexpr std::size_t MAX_CLAMPED_SAMPLES = 20;

struct MatrixQuality {
  bool valid = false;
  std::map<std::string, MatrixQualityPart> parts;  // by array key
  std::int64_t unreachable_count = 0;
  std::vector<std::string> error_samples;  // at most 20
  // Slightly negative distances stored as 0: how many, and the first ones.
  std::int64_t clamped_count = 0;
  std::vector<MatrixClampedCell> clamped_samples;  // at most MAX_CLAMPED_SAMPLES

  VELOTRASAN_RECORD(MatrixQuality)
};

// The cell of an engine answer that failed a job: where it lies and what
// the engine answered.
struct MatrixErrorCell {
  std::string block_key;
  std::string source_id;
  std::string source_name;  // empty when the master data has none
  std::string destination_id;
  std::string destination_name;
  std::string quantity;        // "distance" | "duration" (JSON key "field")
  std::optional<double> value;  // metres or seconds as answered; absent for an unreachable pair

  VELOTRASAN_RECORD(MatrixErrorCell)
};

struct MatrixError {
  std::string type;
  std::string message;
  bool retryable = false;
  std::optional<MatrixErrorCell> cell;

  VELOTRASAN_RECORD(MatrixError)
};

struct MatrixJob {
  std::string id;
  int year = 0;
  MatrixJobStatus status = MatrixJobStatus::queued;
  std::string provider = "osrm";
  std::string network_status = "active";
  std::string network_revision_id;
  std::string network_hash;
  std::int64_t store_count = 0;
  std::int64_t district_count = 0;
  std::string store_order_hash;
  std::string district_order_hash;
  std::string coordinate_hash;
  std::string matrix_revision_id;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;
  std::optional<TimePoint> activated_at;
  MatrixJobConfig config;
  MatrixProgress progress;
  MatrixQuality quality;
  std::optional<MatrixError> error;
  bool cancel_requested = false;

  VELOTRASAN_RECORD(MatrixJob)
};

// Keys of the immutable job manifest, in its stored order.
const std::vector<std::string>& job_manifest_keys();

using MatrixFileInfo = velotrasan::RevisionFileInfo;

struct ActiveMatrix {
  int year = 0;
  std::string status = "missing";  // "missing" | "legacy" | "active" | "stale"
  std::optional<std::string> revision_id;
  std::optional<TimePoint> activated_at;
  std::optional<std::string> source_job_id;
  std::optional<std::string> provider;
  std::optional<std::string> network_revision_id;
  std::optional<std::string> network_hash;
  std::int64_t store_count = 0;
  std::int64_t district_count = 0;
  std::map<std::string, MatrixFileInfo> files;  // written in MATRIX_FILES order
  MatrixQuality quality;
  std::string message;
  VELOTRASAN_RECORD(ActiveMatrix)
};

// The resolved matrix files of a year as the stages receive them.
struct MatrixSnapshot {
  int year = 0;
  std::string status;  // "active" | "legacy"
  std::optional<std::string> revision_id;
  std::optional<std::string> network_revision_id;
  std::optional<std::string> network_hash;
  std::optional<std::string> provider;
  fs::path ss_distance_path;
  fs::path ds_distance_path;
  std::optional<fs::path> sd_distance_path;
  std::optional<fs::path> ss_duration_path;
  std::optional<fs::path> ds_duration_path;
  std::optional<fs::path> sd_duration_path;
  std::optional<std::string> manifest_sha256;
  std::optional<std::string> matrix_hash;
  std::optional<std::string> store_order_hash;
  std::optional<std::string> district_order_hash;
  std::optional<std::string> coordinate_hash;
  std::optional<fs::path> manifest_path;
  std::optional<fs::path> store_ids_path;
  std::optional<fs::path> district_ids_path;
};

// "Matris işi kaydı geçersiz: ..." style text of a RecordValidationError:
// each failing field as "loc: msg", joined with "; ".
std::string describe_record_errors(const RecordValidationError& error);

}  // namespace velotrasan::matrix
