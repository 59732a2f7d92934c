#pragma once
// The operation parameters of fleet planning: the rules of one planning month
// (shift window, working and break minutes, loading and service times,
// reserves, per-centre overrides, store time windows, vehicle types and
// calendar exceptions) as they travel from a validated operation workbook
// through the operation catalog into the planner.
//
// Records are declared on the project's field tables (app/core/record_fields.h).
// Closed records (marked below) refuse unknown keys ("extra_forbidden"); the
// others ignore them. The canonical JSON encoding (app/core/json_canonical.h)
// of an OperationCanonicalPayload, hashed with SHA-256, is the identifier of
// an operation revision.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/catalog_store.h"
#include "app/core/files.h"
#include "app/core/record_fields.h"

namespace velotrasan {

// ---- constants -----------------------------------------------------------------

// "HARD" or "SOFT".
enum class ConstraintMode { hard, soft };
const std::vector<std::string>& enum_values(ConstraintMode);

// The eight parameters that carry a HARD/SOFT mode, in their order, with the
// reference value each is compared against.
struct HardConstraintDefault {
  const char* key;
  Json reference;
};
const std::vector<HardConstraintDefault>& hard_constraint_defaults();
// The eight rule keys, in order.
const std::vector<std::string>& constraint_rule_keys();
bool is_constraint_rule_key(std::string_view key);

// Mode per rule key; written in rule-key order.
using ConstraintModes = std::map<std::string, ConstraintMode>;
// A new mapping of the eight rule keys, each HARD.
ConstraintModes default_constraint_modes();

// One row of the parameter table: the sixteen operation parameters with
// their JSON type, default and inclusive range, in their fixed order. The
// planner's built-in defaults are exactly these defaults.
enum class OperationParameterType { clock, integer, decimal, day_name };
struct OperationParameterSpec {
  const char* key;
  OperationParameterType type;
  Json default_value;
  std::optional<double> min;  // integers and decimals
  std::optional<double> max;
  bool rule_key;  // carries a HARD/SOFT mode
};
const std::vector<OperationParameterSpec>& operation_parameter_table();

// "Pazartesi" … "Pazar" (Monday to Sunday).
const std::vector<std::string>& weekday_names();

// The clock-text rule: "H:M" with one or more ASCII digits on each side of
// exactly one ":", hour 0..23, minute 0..59, returned as "HH:MM" ("7:5" →
// "07:05", "007:30" → "07:30"). Throws ValueError "Saat HH:MM biçiminde
// olmalıdır.".
std::string normalize_clock_time(const std::string& text);

// A calendar date "YYYY-MM-DD" (a real date); returned unchanged. Throws
// ValueError "Tarih YYYY-MM-DD biçiminde olmalıdır.".
std::string normalize_calendar_date(const std::string& text);

// ---- records of an operation revision --------------------------------------------

// Closed. The Stage 2 source a workbook and a revision are sealed to.
struct OperationSourceBinding {
  std::string source_run_id;                  // 1..128 characters
  int year = 0;                               // 2000..2100
  std::string route_artifact_sha256;          // digest of the source's route file
  std::string duration_snapshot_fingerprint;  // the source snapshot's matrix_hash
  VELOTRASAN_RECORD(OperationSourceBinding)
};

// Closed. The sixteen parameters with their defaults.
struct OperationParameters {
  std::string shift_start = "22:00";
  std::string shift_end = "06:00";
  std::int64_t net_shift_minutes = 450;
  std::int64_t break_minutes_per_shift = 30;
  std::int64_t workdays_per_week = 6;
  std::string weekly_rest_day = "Pazar";
  std::int64_t nightly_overtime_minutes = 0;
  std::int64_t monthly_overtime_soft_budget_minutes = 1350;
  double travel_time_multiplier = 1.0;
  std::int64_t continuous_driving_limit_minutes = 270;
  std::int64_t driving_break_minutes = 45;
  std::int64_t loading_minutes_per_route = 30;
  std::int64_t service_minutes_per_stop = 15;
  std::int64_t turnaround_minutes_per_route = 15;
  double reserve_vehicle_percent = 10.0;
  std::int64_t minimum_reserve_vehicles_per_depot = 1;
  VELOTRASAN_RECORD(OperationParameters)
};

// Closed. Per-centre overrides; the two shift overrides come together.
struct OperationCenter {
  std::string depot_id;    // 1..128 characters
  std::string depot_name;  // 1..256 characters
  bool is_active = true;
  std::optional<std::string> shift_start_override;
  std::optional<std::string> shift_end_override;
  std::optional<std::int64_t> loading_minutes_override;           // 0..480
  std::optional<std::int64_t> turnaround_minutes_override;        // 0..480
  std::optional<std::int64_t> minimum_reserve_vehicles_override;  // 0..1000
  VELOTRASAN_RECORD(OperationCenter)
};

// Closed. A store's delivery window; it may cross midnight but not be empty.
struct StoreTimeWindow {
  std::string store_id;  // 1..128 characters
  std::string window_start;
  std::string window_end;
  std::optional<std::int64_t> service_minutes_override;  // 0..480
  std::optional<std::string> notes;                      // at most 500 characters
  VELOTRASAN_RECORD(StoreTimeWindow)
};

// Closed.
struct VehicleType {
  std::string vehicle_type_id;    // 1..128 characters
  std::string vehicle_type_name;  // 1..256 characters
  double capacity_pallets = 0.0;  // > 0, at most 10000
  std::optional<std::int64_t> available_vehicles;  // 0..100000
  std::int64_t max_route_minutes = 450;            // > 0, at most 1440
  bool is_active = true;
  VELOTRASAN_RECORD(VehicleType)
};

// Closed. A working day closed or opened, optionally with its own shift.
struct CalendarException {
  std::string date;  // "YYYY-MM-DD"
  bool is_working_day = false;
  std::optional<std::string> shift_start_override;
  std::optional<std::string> shift_end_override;
  std::optional<std::string> reason;  // at most 500 characters
  VELOTRASAN_RECORD(CalendarException)
};

// Closed. The content of one operation revision.
struct OperationCanonicalPayload {
  std::int64_t schema_version = 1;  // always 1
  OperationSourceBinding source_binding;
  OperationParameters parameters;
  ConstraintModes constraint_modes = default_constraint_modes();
  std::vector<OperationCenter> centers;
  std::vector<StoreTimeWindow> store_time_windows;
  std::vector<VehicleType> vehicle_types;
  std::vector<CalendarException> calendar_exceptions;
  VELOTRASAN_RECORD(OperationCanonicalPayload)
};

// The canonical JSON text of a payload and its SHA-256 (lower-case hex): the
// operation revision identifier.
std::string operation_canonical_text(const OperationCanonicalPayload& payload);
std::string operation_revision_id(const OperationCanonicalPayload& payload);

// ---- records of a validation and an import -----------------------------------------

// One error or warning of a workbook check.
struct OperationValidationIssue {
  std::string code;
  std::string message;
  std::optional<std::string> sheet;
  std::optional<std::int64_t> row;  // at least 1
  std::optional<std::string> column;
  std::optional<std::string> field;
  std::optional<std::string> rule_key;
  std::optional<ConstraintMode> mode;
  Json configured_value;  // any JSON value; null when absent
  Json reference_value;
  std::optional<std::string> entity_id;
  std::optional<std::int64_t> count;  // at least 1
  std::vector<Json> examples;
  VELOTRASAN_RECORD(OperationValidationIssue)
};

struct OperationValidationSummary {
  std::int64_t center_count = 0;
  std::int64_t active_center_count = 0;
  std::int64_t store_window_count = 0;
  std::int64_t vehicle_type_count = 0;
  std::int64_t active_vehicle_type_count = 0;
  std::int64_t calendar_exception_count = 0;
  std::int64_t hard_rule_count = 8;
  // One more than the SOFT rule keys: the monthly overtime budget is soft by nature.
  std::int64_t soft_budget_count = 1;
  std::optional<double> maximum_active_vehicle_capacity_pallets;  // absent without an active type
  VELOTRASAN_RECORD(OperationValidationSummary)
};

struct OperationValidation {
  bool valid = false;
  std::vector<OperationValidationIssue> errors;
  std::vector<OperationValidationIssue> warnings;
  OperationValidationSummary summary;
  VELOTRASAN_RECORD(OperationValidation)
};

struct OperationFileInfo {
  std::string original_name;
  std::int64_t size_bytes = 0;  // at least 0
  std::string sha256;           // digest of the uploaded bytes
  VELOTRASAN_RECORD(OperationFileInfo)
};

// One uploaded workbook.
struct OperationImportBatch {
  std::string id;  // 32 lower-case hex
  ImportStatus status = ImportStatus::valid;
  TimePoint created_at;
  TimePoint updated_at;
  OperationSourceBinding source_binding;
  std::optional<std::string> base_revision_id;  // active revision of the source at validation
  std::optional<std::string> revision_id;       // absent when invalid
  OperationFileInfo file;
  OperationValidation validation;
  VELOTRASAN_RECORD(OperationImportBatch)
};

// Closed. Which revision is active for a source run; everything but
// `status` is absent when the status is "missing".
struct ActiveOperationRevision {
  std::string status = "missing";  // "missing" or "active"
  std::optional<OperationSourceBinding> source_binding;
  std::optional<std::string> revision_id;
  std::optional<TimePoint> activated_at;
  std::optional<std::string> source_import_id;
  std::optional<OperationValidationSummary> summary;
  std::optional<OperationCanonicalPayload> canonical;
  VELOTRASAN_RECORD(ActiveOperationRevision)
};

}  // namespace velotrasan
