/*
 * Enumerations travel as text: enum_values lists each one's names in declaration order, to_string
 * indexes that list by the enumerator's numeric value, and parse_enum scans it back. DataCheck
 * items roll up into YearReadiness and the health and years responses. A ScenarioRequest wraps its
 * ScenarioParameters, and a RunPublic carries that request together with progress, logs, an
 * optional error, a result with artifacts and the management report state. ScenarioRequest and
 * RunArtifact hide their default constructors, so outside code gets them from from_json, the
 * validating constructor or a copy. Writing takes a RecordForm: the stored form keeps each
 * artifact's relative_path and the public form drops it.
 */
#pragma once
// Scenario and run records: the shared vocabulary of the service. Every
// record is a value type; building one from JSON (or by code, for records
// with rules) validates it, and a record that breaks a rule is never built
// (RecordValidationError with FastAPI-style details). The keys and rules of
// every record are its field table in models.cpp (app/core/record_fields.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/files.h"
#include "app/core/record_fields.h"

namespace velotrasan {

// ---- enumerations ----------------------------------------------------------

enum class CheckStatus { ok, warning, error };
// Each enumerator's numeric value is its index into the matching enum_values list, so adding or
// reordering enumerators here changes their text unless those lists change in step.
enum class HealthStatus { ok, degraded };
enum class RunStage { stage1, stage2, fleet };
enum class ScenarioMode { depot_selection, single_depot, all_depots_actual, all_depots_summary, fleet_schedule };
enum class RunStatus { queued, running, cancelling, cancelled, succeeded, failed };
enum class RunArtifactKind {
  selected_depots,
  store_assignment,
  stage1_kpi,
  stage2_routes,
  stage2_route_summary,
  stage2_vehicle_summary,
  fleet_schedule,
  fleet_summary,
  management_report
};
enum class ManagementReportStatus { pending, generating, ready, failed, skipped };

// Text values of each enumeration, in declaration order.
const std::vector<std::string>& enum_values(CheckStatus);
const std::vector<std::string>& enum_values(HealthStatus);
const std::vector<std::string>& enum_values(RunStage);
const std::vector<std::string>& enum_values(ScenarioMode);
const std::vector<std::string>& enum_values(RunStatus);
const std::vector<std::string>& enum_values(RunArtifactKind);
const std::vector<std::string>& enum_values(ManagementReportStatus);

// E{} is the zero-valued enumerator and serves only to pick the enum_values overload; value must
// be one of the declared enumerators, since its number is used directly as the index, e.g.
// RunStatus::failed is 5 and reads the sixth text.
template <class E>
const std::string& to_string(E value) {
  return enum_values(E{})[static_cast<std::size_t>(value)];
}
// Parses an enumeration text; nullopt when unknown.
template <class E>
std::optional<E> parse_enum(std::string_view text) {
  // Exact, case-sensitive linear scan whose match index is cast back to E:
  // parse_enum<RunStatus>("running") gives RunStatus::running (index 1), while "Running" gives
  // nullopt.
  const auto& values = enum_values(E{});
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

bool is_terminal(RunStatus status);

// ---- checks and readiness --------------------------------------------------

struct DataCheck {
  std::string key;
  std::string label;
  CheckStatus status = CheckStatus::ok;
  bool required = true;
  std::optional<std::string> path;
  std::string message;
  // Defaults to an empty JSON object rather than null.
  Json details = Json::object();
  VELOTRASAN_RECORD(DataCheck)
};

struct HealthResponse {
  HealthStatus status = HealthStatus::ok;
  std::string message;
  std::string version;
  std::string project_root;
  std::string runtime_root;
  std::vector<DataCheck> checks;
  VELOTRASAN_RECORD(HealthResponse)
};

struct YearReadiness {
  int year = 0;
  std::string status;  // "ready", "warning", "not_ready"
  bool ready = false;
  bool stage1_ready = false;
  bool stage2_ready = false;
  bool fleet_ready = false;
  std::string message;
  std::optional<std::int64_t> store_count;
  std::optional<std::int64_t> district_count;
  std::vector<DataCheck> checks;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  VELOTRASAN_RECORD(YearReadiness)
};

struct YearsResponse {
  std::vector<YearReadiness> years;
  std::string message;
  VELOTRASAN_RECORD(YearsResponse)
};

// ---- scenarios -------------------------------------------------------------

class ScenarioParameters {
public:
  // All defaults.
  ScenarioParameters() = default;
  // Validates every field; `loc` is the location prefix of error items.
  static ScenarioParameters from_json(const Json& j, const Json& loc = Json::array({"parameters"}));
  OJson to_json() const { return field_table().write(*this); }
  VELOTRASAN_RECORD_FIELDS(ScenarioParameters)
  friend bool operator==(const ScenarioParameters&, const ScenarioParameters&) = default;

  // Getters only: a parameter set changes only by building a new one through from_json or by
  // assigning another set.
  int depot_count() const { return depot_count_; }
  double pallet_weight() const { return pallet_weight_; }
  int swap_passes() const { return swap_passes_; }
  int vehicle_capacity() const { return vehicle_capacity_; }
  int time_limit_seconds() const { return time_limit_seconds_; }
  int batch_size() const { return batch_size_; }
  std::int64_t fixed_vehicle_cost() const { return fixed_vehicle_cost_; }
  const std::optional<int>& month() const { return month_; }
  const std::optional<std::string>& depot_id() const { return depot_id_; }
  // The twelve operation-parameter names a fleet request may not set; the
  // values present in the request, by name (JSON values, null when absent).
  OJson operation_fields() const;
  bool has_operation_fields() const;

  static const std::vector<std::string>& operation_field_names();

private:
  // Default member values; a default-constructed ScenarioParameters carries exactly these, with
  // month_ and depot_id_ unset.
  int depot_count_ = 16;
  double pallet_weight_ = 0.5;
  int swap_passes_ = 5;
  int vehicle_capacity_ = 18;
  int time_limit_seconds_ = 120;
  int batch_size_ = 250;
  std::int64_t fixed_vehicle_cost_ = 10000000;
  std::optional<int> month_;
  std::optional<std::string> depot_id_;
  // operation parameters
  std::optional<std::string> shift_start_;
  // These twelve optional fields, starting with shift_start_ above, are the ones operation_fields
  // reports; nullopt means the request left that parameter unset.
  std::optional<std::string> shift_end_;
  std::optional<std::int64_t> net_shift_minutes_;
  std::optional<std::int64_t> workdays_per_week_;
  std::optional<std::int64_t> weekly_rest_day_;
  std::optional<std::int64_t> nightly_overtime_minutes_;
  std::optional<std::int64_t> monthly_overtime_soft_budget_minutes_;
  std::optional<std::int64_t> loading_minutes_per_route_;
  std::optional<std::int64_t> service_minutes_per_stop_;
  std::optional<std::int64_t> turnaround_minutes_per_route_;
  std::optional<double> reserve_vehicle_percent_;
  std::optional<std::int64_t> minimum_reserve_vehicles_per_depot_;
};

// Immutable once built: only getters are public, and the members change only through assignment
// from another request.
class ScenarioRequest {
public:
  // Builds and cross-checks a request; `loc` is the location prefix ("body"
  // for HTTP bodies, empty for stored records).
  static ScenarioRequest from_json(const Json& j, const Json& loc = Json::array({"body"}));
  OJson to_json() const { return field_table().write(*this); }
  VELOTRASAN_RECORD_FIELDS(ScenarioRequest)
  friend bool operator==(const ScenarioRequest&, const ScenarioRequest&) = default;

  const std::optional<std::string>& name() const { return name_; }
  int year() const { return year_; }
  RunStage stage() const { return stage_; }
  ScenarioMode mode() const { return mode_; }
  const std::optional<std::string>& source_run_id() const { return source_run_id_; }
  const std::optional<std::string>& operation_revision_id() const { return operation_revision_id_; }
  const ScenarioParameters& parameters() const { return parameters_; }

  // The cross-check message that rejects this combination, if any.
  static std::optional<std::string> cross_check(const ScenarioRequest& r);

private:
  // RunPublic holds a ScenarioRequest by value, so its implicit default constructor needs access
  // to the private default constructor below.
  friend struct RunPublic;
  // Private so outside code cannot create a blank request with year 0 that never went through
  // from_json and its cross-check.
  ScenarioRequest() = default;
  std::optional<std::string> name_;
  int year_ = 0;
  RunStage stage_ = RunStage::stage1;
  ScenarioMode mode_ = ScenarioMode::depot_selection;
  std::optional<std::string> source_run_id_;
  std::optional<std::string> operation_revision_id_;
  ScenarioParameters parameters_;
};

struct ScenarioPreview {
  bool valid = false;
  bool executable = false;
  std::string message;
  std::optional<ScenarioRequest> scenario;  // always set by the preview
  YearReadiness readiness;
  OJson effective_parameters = OJson::object();
  std::vector<std::string> input_files;
  std::vector<std::string> warnings;
  std::vector<std::string> constraints;
  VELOTRASAN_RECORD(ScenarioPreview)
};

// ---- runs ------------------------------------------------------------------

struct RunProgress {
  int percent = 0;  // 0..100
  std::string phase;
  std::string message;

  VELOTRASAN_RECORD(RunProgress)
};

struct RunLog {
  TimePoint timestamp;
  std::string level = "info";  // "info", "warning", "error"
  std::string message;

  VELOTRASAN_RECORD(RunLog)
};

struct RunError {
  std::string type;
  std::string message;
  std::optional<std::string> details;

  VELOTRASAN_RECORD(RunError)
};

// Used as the default media type both by the RunArtifact constructor and by the media_type_
// member.
inline constexpr const char* XLSX_MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

class RunArtifact {
public:
  // Validates every rule; throws RecordValidationError.
  RunArtifact(std::string id, RunArtifactKind kind, std::string name, std::string relative_path,
              std::int64_t size_bytes,
              std::string media_type = XLSX_MEDIA_TYPE,
              std::optional<std::string> sha256 = std::nullopt);
  // Reads the stored form (relative_path required).
  static RunArtifact from_json(const Json& j, const Json& loc = Json::array());
  OJson to_public_json() const { return field_table().write(*this, RecordForm::public_form); }  // without relative_path
  OJson to_stored_json() const { return field_table().write(*this); }                          // with relative_path
  VELOTRASAN_RECORD_FIELDS(RunArtifact)
  friend bool operator==(const RunArtifact&, const RunArtifact&) = default;

  const std::string& id() const { return id_; }
  RunArtifactKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& relative_path() const { return relative_path_; }
  std::int64_t size_bytes() const { return size_bytes_; }
  const std::string& media_type() const { return media_type_; }
  const std::optional<std::string>& sha256() const { return sha256_; }

  // Normalised relative path, or the refusal message.
  static std::string normalize_relative_path(const std::string& path);

private:
  // Private: from outside, an artifact comes from the validating constructor, from from_json or as
  // a copy.
  RunArtifact() = default;
  std::string id_;
  RunArtifactKind kind_ = RunArtifactKind::selected_depots;
  std::string name_;
  std::string relative_path_;
  std::int64_t size_bytes_ = 0;
  std::string media_type_ = XLSX_MEDIA_TYPE;
  std::optional<std::string> sha256_;
};

// Public aggregate, unlike RunArtifact: metrics is free-form JSON defaulting to an empty object,
// while each artifact keeps its own validation.
struct RunResult {
  Json metrics = Json::object();
  std::vector<RunArtifact> artifacts;

  // The chosen form is passed down to every artifact, so only stored=true keeps relative_path.
  OJson to_json(bool stored) const { return field_table().write(*this, stored ? RecordForm::stored : RecordForm::public_form); }
  // The location prefix defaults to an empty array, unlike the "body" and "parameters" prefixes
  // used for scenarios.
  static RunResult from_json(const Json& j, const Json& loc = Json::array()) { return record_io::build<RunResult>(j, loc); }
  VELOTRASAN_RECORD_FIELDS(RunResult)
  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// Turkish text that every new ManagementReportState starts with as its message.
inline constexpr const char* DEFAULT_REPORT_MESSAGE =
    "Çalışma başarıyla tamamlandığında yönetim raporu hazırlanacak.";

// Starts pending with the default message and no artifact id or timestamps.
struct ManagementReportState {
  ManagementReportStatus status = ManagementReportStatus::pending;
  std::string message = DEFAULT_REPORT_MESSAGE;
  std::optional<std::string> artifact_id;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;

  VELOTRASAN_RECORD(ManagementReportState)
};

struct RunPublic {
  std::string id;
  // A new run starts queued with cancel_requested false; created_at always has a value, while
  // started_at and completed_at stay unset until filled.
  RunStatus status = RunStatus::queued;
  ScenarioRequest scenario;
  RunProgress progress;
  std::vector<RunLog> logs;
  std::optional<RunError> error;
  std::optional<RunResult> result;
  ManagementReportState management_report;
  bool cancel_requested = false;
  TimePoint created_at;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;

  // `stored` selects the artifact form (run.json keeps relative_path).
  OJson to_json(bool stored = false) const {
    return field_table().write(*this, stored ? RecordForm::stored : RecordForm::public_form);
  }
  // Reads the stored form; throws RecordValidationError.
  static RunPublic from_json(const Json& j) { return record_io::build<RunPublic>(j); }
  // Equality below is defaulted, so two runs compare equal only when every member, logs and
  // timestamps included, matches.
  VELOTRASAN_RECORD_FIELDS(RunPublic)
  friend bool operator==(const RunPublic&, const RunPublic&) = default;
};

struct RunsResponse {
  std::vector<RunPublic> runs;
  // Kept as its own field; nothing here ties it to runs.size().
  std::int64_t total = 0;
  std::string message;
  // Runs in their public form.
  OJson to_json() const { return field_table().write(*this, RecordForm::public_form); }
  VELOTRASAN_RECORD_FIELDS(RunsResponse)
};

// ---- Stage 2 sources -------------------------------------------------------

struct Stage2MonthOption {
  int value = 1;
  std::string label;
  VELOTRASAN_RECORD(Stage2MonthOption)
};

struct Stage2DepotOption {
  std::string id;
  std::string province;
  std::string district;
  bool is_fixed = false;
  std::int64_t store_count = 0;
  double total_pallet = 0;
  double total_frequency = 0;
  VELOTRASAN_RECORD(Stage2DepotOption)
};

struct Stage2ContextResponse {
  bool eligible = false;
  std::string message;
  std::string run_id;
  int year = 0;
  std::vector<Stage2MonthOption> months;
  std::vector<Stage2DepotOption> depots;
  std::vector<std::string> checks;
  VELOTRASAN_RECORD(Stage2ContextResponse)
};

struct Stage2SourceItem {
  std::string id;
  std::string name;
  int year = 0;
  TimePoint created_at;
  std::int64_t depot_count = 0;
  VELOTRASAN_RECORD(Stage2SourceItem)
};

struct Stage2SourcesResponse {
  std::vector<Stage2SourceItem> sources;
  std::string message;
  VELOTRASAN_RECORD(Stage2SourcesResponse)
};

}  // namespace velotrasan
