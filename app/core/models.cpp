/*
 * Defines the field tables that record_io works from for each record (names, presence, numeric
 * ranges, text rules, choices and JSON shape), plus the enum value lists, the scenario cross-check
 * and artifact path normalization. Each field_table builds its RecordFields once in a
 * function-local static and returns it by reference. The from_json functions hand JSON to
 * record_io::build with that type. ScenarioParameters derives its operation fields from its table
 * order, so the position of shift_start matters.
 */
#include "app/core/models.h"

#include <cmath>

#include "app/core/errors.h"
#include "app/core/input_hashes.h"
#include "app/core/record_fields.h"

namespace velotrasan {

// ---- enumerations ----------------------------------------------------------

#define VELOTRASAN_ENUM_VALUES(E, ...)                         \
  const std::vector<std::string>& enum_values(E) {             \
    static const std::vector<std::string> values{__VA_ARGS__}; \
    return values;                                             \
  }

// The macro defines enum_values for each enumeration, building its list of strings once on the
// first call.
VELOTRASAN_ENUM_VALUES(CheckStatus, "ok", "warning", "error")
VELOTRASAN_ENUM_VALUES(HealthStatus, "ok", "degraded")
VELOTRASAN_ENUM_VALUES(RunStage, "stage1", "stage2", "fleet")
VELOTRASAN_ENUM_VALUES(ScenarioMode, "depot_selection", "single_depot", "all_depots_actual", "all_depots_summary",
                       "fleet_schedule")
VELOTRASAN_ENUM_VALUES(RunStatus, "queued", "running", "cancelling", "cancelled", "succeeded", "failed")
VELOTRASAN_ENUM_VALUES(RunArtifactKind, "selected_depots", "store_assignment", "stage1_kpi", "stage2_routes",
                       "stage2_route_summary", "stage2_vehicle_summary", "fleet_schedule", "fleet_summary",
                       "management_report")
VELOTRASAN_ENUM_VALUES(ManagementReportStatus, "pending", "generating", "ready", "failed", "skipped")

bool is_terminal(RunStatus status) {
  // Only cancelled, succeeded and failed are terminal; queued, running and cancelling are not.
  return status == RunStatus::cancelled || status == RunStatus::succeeded || status == RunStatus::failed;
}

namespace {

// Accepts exactly "HH:MM" with hours 00-23 and minutes 00-59: "23:59" passes, "24:00" and "7:30"
// fail.
bool is_clock_time(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return false;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

// Same rule as the id pattern: 1 to 80 characters of a-z and 0-9, with a hyphen allowed after the
// first, so "a-1" passes and "-a" fails.
bool is_artifact_id(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

// Keeps the name as one path element: empty, ".", ".." or any slash or backslash is refused, and
// anything else is returned unchanged.
std::string safe_artifact_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    throw ValueError("Artifact adı yalnız güvenli bir dosya adı olmalıdır.");
  return name;
}

// Pairs the regex text with is_sha256_hex and sets no length bounds of its own.
constexpr TextRule SHA256_RULE{std::nullopt, std::nullopt, "^[0-9a-f]{64}$", is_sha256_hex};

}  // namespace

// ---- checks and readiness --------------------------------------------------

const RecordFields<DataCheck>& DataCheck::field_table() {
  // Function-local statics are initialised once, on first call, even with concurrent callers.
  static const RecordFields<DataCheck> table{{
      field("key", &DataCheck::key, Presence::required),
      field("label", &DataCheck::label, Presence::required),
      field("status", &DataCheck::status, Presence::required),
      field("required", &DataCheck::required),
      field("path", &DataCheck::path),
      field("message", &DataCheck::message, Presence::required),
      field("details", &DataCheck::details, Presence::nullable, {.json = JsonShape::object}),
  }};
  return table;
}

const RecordFields<HealthResponse>& HealthResponse::field_table() {
  static const RecordFields<HealthResponse> table{{
      field("status", &HealthResponse::status, Presence::required),
      field("message", &HealthResponse::message, Presence::required),
      field("version", &HealthResponse::version, Presence::required),
      field("project_root", &HealthResponse::project_root, Presence::required),
      field("runtime_root", &HealthResponse::runtime_root, Presence::required),
      field("checks", &HealthResponse::checks),
  }};
  return table;
}

const RecordFields<YearReadiness>& YearReadiness::field_table() {
  // status is limited to three values: "ready", "warning" and "not_ready".
  static const RecordFields<YearReadiness> table{{
      field("year", &YearReadiness::year, Presence::required),
      field("status", &YearReadiness::status, Presence::required, {.choices = {"ready", "warning", "not_ready"}}),
      field("ready", &YearReadiness::ready, Presence::required),
      field("stage1_ready", &YearReadiness::stage1_ready, Presence::required),
      field("stage2_ready", &YearReadiness::stage2_ready, Presence::required),
      field("fleet_ready", &YearReadiness::fleet_ready),
      field("message", &YearReadiness::message, Presence::required),
      field("store_count", &YearReadiness::store_count),
      field("district_count", &YearReadiness::district_count),
      field("checks", &YearReadiness::checks),
      field("errors", &YearReadiness::errors),
      field("warnings", &YearReadiness::warnings),
  }};
  return table;
}

const RecordFields<YearsResponse>& YearsResponse::field_table() {
  static const RecordFields<YearsResponse> table{{
      field("years", &YearsResponse::years),
      field("message", &YearsResponse::message, Presence::required),
  }};
  return table;
}

// ---- scenarios -------------------------------------------------------------

const RecordFields<ScenarioParameters>& ScenarioParameters::field_table() {
  using P = ScenarioParameters;
  // The regex and is_clock_time state the same HH:MM rule, one as pattern text and one as the
  // check.
  const TextRule clock{std::nullopt, std::nullopt, "^([01][0-9]|2[0-3]):[0-5][0-9]$", is_clock_time};
  // Each optional field carries its accepted range, e.g. depot_count 2..200 and month 1..12.
  static const RecordFields<P> table{{
      field("depot_count", &P::depot_count_, Presence::optional, {.min = 2, .max = 200}),
      field("pallet_weight", &P::pallet_weight_, Presence::optional, {.min = 0.0, .max = 1.0}),
      field("swap_passes", &P::swap_passes_, Presence::optional, {.min = 0, .max = 100}),
      field("vehicle_capacity", &P::vehicle_capacity_, Presence::optional, {.min = 1, .max = 200}),
      field("time_limit_seconds", &P::time_limit_seconds_, Presence::optional, {.min = 1, .max = 86400}),
      field("batch_size", &P::batch_size_, Presence::optional, {.min = 10, .max = 10000}),
      field("fixed_vehicle_cost", &P::fixed_vehicle_cost_, Presence::optional, {.min = 0}),
      field("month", &P::month_, Presence::optional, {.min = 1, .max = 12}),
      field("depot_id", &P::depot_id_),
      // operation parameters (operation_field_names: from here to the end)
      field("shift_start", &P::shift_start_, Presence::optional, {.text = clock}),
      field("shift_end", &P::shift_end_, Presence::optional, {.text = clock}),
      field("net_shift_minutes", &P::net_shift_minutes_, Presence::optional, {.min = 60, .max = 1440}),
      field("workdays_per_week", &P::workdays_per_week_, Presence::optional, {.min = 1, .max = 7}),
      field("weekly_rest_day", &P::weekly_rest_day_, Presence::optional, {.min = 0, .max = 6}),
      field("nightly_overtime_minutes", &P::nightly_overtime_minutes_, Presence::optional, {.min = 0, .max = 720}),
      field("monthly_overtime_soft_budget_minutes", &P::monthly_overtime_soft_budget_minutes_, Presence::optional,
            {.min = 0, .max = 20000}),
      field("loading_minutes_per_route", &P::loading_minutes_per_route_, Presence::optional, {.min = 0, .max = 1440}),
      field("service_minutes_per_stop", &P::service_minutes_per_stop_, Presence::optional, {.min = 0, .max = 1440}),
      field("turnaround_minutes_per_route", &P::turnaround_minutes_per_route_, Presence::optional,
            {.min = 0, .max = 1440}),
      field("reserve_vehicle_percent", &P::reserve_vehicle_percent_, Presence::optional, {.min = 0.0, .max = 100.0}),
      field("minimum_reserve_vehicles_per_depot", &P::minimum_reserve_vehicles_per_depot_, Presence::optional,
            {.min = 0, .max = 100}),
  }};
  return table;
}

// Collects, in table order, every field name from shift_start to the end of the table, which gives
// twelve names; a field added after shift_start joins this list, one added before it does not.
const std::vector<std::string>& ScenarioParameters::operation_field_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    bool operation = false;
    const auto& table = field_table();
    for (const auto& f : table.fields()) {
      // Once shift_start is seen the flag stays true for the rest of the table.
      operation = operation || f.name == "shift_start";
      if (operation) out.push_back(f.name);
    }
    return out;
  }();
  return names;
}

// Serializes the whole record, then copies only the operation names into a fresh object in table
// order.
OJson ScenarioParameters::operation_fields() const {
  const OJson all = to_json();
  OJson out = OJson::object();
  for (const auto& name : operation_field_names()) out[name] = all[name];
  return out;
}

// True when at least one operation field is non-null.
bool ScenarioParameters::has_operation_fields() const {
  const OJson fields = operation_fields();
  for (const auto& [key, value] : fields.items())
    if (!value.is_null()) return true;
  return false;
}

ScenarioParameters ScenarioParameters::from_json(const Json& j, const Json& loc) {
  return record_io::build<ScenarioParameters>(j, loc);
}

// Returns the first broken rule as a message, or nullopt when the combination is valid; stage
// checks run first, then the rule that only fleet may carry operation_revision_id.
std::optional<std::string> ScenarioRequest::cross_check(const ScenarioRequest& r) {
  const auto& p = r.parameters_;
  const bool has_source = r.source_run_id_.has_value();
  switch (r.stage_) {
    case RunStage::stage1:
      if (r.mode_ != ScenarioMode::depot_selection) return "Stage 1 icin mod 'depot_selection' olmalidir.";
      if (has_source) return "Stage 1 senaryosunda source_run_id kullanilamaz.";
      break;
    case RunStage::stage2:
      // Stage 2 therefore accepts single_depot, all_depots_actual and all_depots_summary.
      if (r.mode_ == ScenarioMode::depot_selection || r.mode_ == ScenarioMode::fleet_schedule)
        return "Stage 2 icin bir rota modu secilmelidir.";
      if (!has_source) return "Stage 2 icin source_run_id zorunludur.";
      if (!p.month()) return "Stage 2 icin ay zorunludur.";
      if (r.mode_ == ScenarioMode::single_depot) {
        // An empty depot_id counts as missing, and any other mode refuses depot_id, so
        // all_depots_actual with depot_id "D1" fails.
        if (!p.depot_id() || p.depot_id()->empty()) return "Tek depo modu icin depot_id zorunludur.";
      } else if (p.depot_id()) {
        return "depot_id yalnizca tek depo modunda kullanilabilir.";
      }
      break;
    case RunStage::fleet:
      if (r.mode_ != ScenarioMode::fleet_schedule) return "Filo planlama icin mod 'fleet_schedule' olmalidir.";
      if (!has_source) return "Filo planlama icin source_run_id zorunludur.";
      if (!r.operation_revision_id_) return "Filo planlama icin operation_revision_id zorunludur.";
      // A fleet request must leave month and depot empty, because those come from its source Stage
      // 2 run.
      if (p.depot_id() || p.month()) return "Filo plani ay ve merkez kapsamlarini kaynak Stage 2 kosusundan alir.";
      break;
  }
  // Reached only after the stage checks pass, so a stage1 or stage2 request that is otherwise
  // valid still fails here when it carries operation_revision_id.
  if (r.stage_ != RunStage::fleet && r.operation_revision_id_)
    return "operation_revision_id yalnizca filo planlamada kullanilabilir.";
  return std::nullopt;
}

const RecordFields<ScenarioRequest>& ScenarioRequest::field_table() {
  using S = ScenarioRequest;
  // The cross-check is passed to the table together with the field list.
  static const RecordFields<S> table{
      {
          field("name", &S::name_, Presence::optional, {.text = {.max_length = 120}}),
          field("year", &S::year_, Presence::required, {.min = 2000, .max = 2100}),
          field("stage", &S::stage_),
          field("mode", &S::mode_),
          field("source_run_id", &S::source_run_id_, Presence::optional, {.text = {.min_length = 1, .max_length = 80}}),
          field("operation_revision_id", &S::operation_revision_id_, Presence::optional,
                {.text = {64, 64, SHA256_RULE.pattern, SHA256_RULE.matches}}),
          field("parameters", &S::parameters_, Presence::nullable),
      },
      {.cross_check = &S::cross_check}};
  return table;
}

ScenarioRequest ScenarioRequest::from_json(const Json& j, const Json& loc) {
  return record_io::build<ScenarioRequest>(j, loc);
}

const RecordFields<ScenarioPreview>& ScenarioPreview::field_table() {
  using P = ScenarioPreview;
  static const RecordFields<P> table{{
      field("valid", &P::valid, Presence::required),
      field("executable", &P::executable, Presence::required),
      field("message", &P::message, Presence::required),
      field("scenario", &P::scenario),
      field("readiness", &P::readiness, Presence::required),
      field("effective_parameters", &P::effective_parameters, Presence::optional, {.json = JsonShape::object}),
      field("input_files", &P::input_files),
      field("warnings", &P::warnings),
      field("constraints", &P::constraints),
  }};
  return table;
}

// ---- runs ------------------------------------------------------------------

const RecordFields<RunProgress>& RunProgress::field_table() {
  // percent is bounded to 0..100.
  static const RecordFields<RunProgress> table{{
      field("percent", &RunProgress::percent, Presence::required, {.min = 0, .max = 100}),
      field("phase", &RunProgress::phase, Presence::required),
      field("message", &RunProgress::message, Presence::required),
  }};
  return table;
}

const RecordFields<RunLog>& RunLog::field_table() {
  static const RecordFields<RunLog> table{{
      field("timestamp", &RunLog::timestamp, Presence::required),
      field("level", &RunLog::level, Presence::optional, {.choices = {"info", "warning", "error"}}),
      field("message", &RunLog::message, Presence::required),
  }};
  return table;
}

const RecordFields<RunError>& RunError::field_table() {
  static const RecordFields<RunError> table{{
      field("type", &RunError::type, Presence::required),
      field("message", &RunError::message, Presence::required),
      field("details", &RunError::details),
  }};
  return table;
}

// Rejects empty text, backslashes, a leading slash and any ".." element, drops empty and "."
// elements, and joins the rest with single slashes: "./a//b/." becomes "a/b", "a/../b" throws, and
// "." alone throws because nothing remains.
std::string RunArtifact::normalize_relative_path(const std::string& path) {
  if (path.empty() || path.find('\\') != std::string::npos)
    throw ValueError("Artifact yolu POSIX biçiminde göreli olmalıdır.");
  if (path[0] == '/') throw ValueError("Artifact yolu çalışma klasörü dışına çıkamaz.");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs while start is at most the length so that a trailing slash yields one last empty
  // element; it ends when start passes the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // ".." is refused wherever it appears, even where the path would stay inside the folder, as in
    // "a/b/../c".
    if (part == "..") throw ValueError("Artifact yolu çalışma klasörü dışına çıkamaz.");
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) throw ValueError("Artifact yolu POSIX biçiminde göreli olmalıdır.");
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

const RecordFields<RunArtifact>& RunArtifact::field_table() {
  using A = RunArtifact;
  // name goes through safe_artifact_name and relative_path through normalize_relative_path.
  static const RecordFields<A> table{{
      field("id", &A::id_, Presence::required,
            {.text = {.pattern = "^[a-z0-9][a-z0-9-]{0,79}$", .matches = is_artifact_id}}),
      field("kind", &A::kind_, Presence::required),
      field("name", &A::name_, Presence::required, {.text = {.check = safe_artifact_name}}),
      field("relative_path", &A::relative_path_, Presence::required,
            {.text = {.check = normalize_relative_path}, .stored_only = true}),
      field("size_bytes", &A::size_bytes_, Presence::required, {.min = 0}),
      field("media_type", &A::media_type_),
      field("sha256", &A::sha256_, Presence::optional, {.text = SHA256_RULE}),
  }};
  return table;
}

// After the members are set, the object keeps the copy that record_io::validated returns for it.
RunArtifact::RunArtifact(std::string id, RunArtifactKind kind, std::string name, std::string relative_path,
                         std::int64_t size_bytes, std::string media_type, std::optional<std::string> sha256)
    : id_(std::move(id)), kind_(kind), name_(std::move(name)), relative_path_(std::move(relative_path)),
      size_bytes_(size_bytes), media_type_(std::move(media_type)), sha256_(std::move(sha256)) {
  *this = record_io::validated(*this);
}

// Parsed artifacts are built by record_io from the same field table.
RunArtifact RunArtifact::from_json(const Json& j, const Json& loc) { return record_io::build<RunArtifact>(j, loc); }

const RecordFields<RunResult>& RunResult::field_table() {
  // metrics must be a JSON object when present; both fields may be null.
  static const RecordFields<RunResult> table{{
      field("metrics", &RunResult::metrics, Presence::nullable, {.json = JsonShape::object}),
      field("artifacts", &RunResult::artifacts, Presence::nullable),
  }};
  return table;
}

const RecordFields<ManagementReportState>& ManagementReportState::field_table() {
  using M = ManagementReportState;
  static const RecordFields<M> table{{
      field("status", &M::status),
      field("message", &M::message),
      field("artifact_id", &M::artifact_id),
      field("started_at", &M::started_at),
      field("completed_at", &M::completed_at),
  }};
  return table;
}

const RecordFields<RunPublic>& RunPublic::field_table() {
  // Only id, status, scenario, progress and created_at are marked required; logs and
  // management_report may also be null.
  static const RecordFields<RunPublic> table{{
      field("id", &RunPublic::id, Presence::required),
      field("status", &RunPublic::status, Presence::required),
      field("scenario", &RunPublic::scenario, Presence::required),
      field("progress", &RunPublic::progress, Presence::required),
      field("logs", &RunPublic::logs, Presence::nullable),
      field("error", &RunPublic::error),
      field("result", &RunPublic::result),
      field("management_report", &RunPublic::management_report, Presence::nullable),
      field("cancel_requested", &RunPublic::cancel_requested),
      field("created_at", &RunPublic::created_at, Presence::required),
      field("started_at", &RunPublic::started_at),
      field("completed_at", &RunPublic::completed_at),
  }};
  return table;
}

const RecordFields<RunsResponse>& RunsResponse::field_table() {
  // total is required.
  static const RecordFields<RunsResponse> table{{
      field("runs", &RunsResponse::runs),
      field("total", &RunsResponse::total, Presence::required),
      field("message", &RunsResponse::message, Presence::required),
  }};
  return table;
}

// ---- Stage 2 sources -------------------------------------------------------

const RecordFields<Stage2MonthOption>& Stage2MonthOption::field_table() {
  static const RecordFields<Stage2MonthOption> table{{
      field("value", &Stage2MonthOption::value, Presence::required),
      field("label", &Stage2MonthOption::label, Presence::required),
  }};
  return table;
}

const RecordFields<Stage2DepotOption>& Stage2DepotOption::field_table() {
  using D = Stage2DepotOption;
  // Only id, province and district are marked required.
  static const RecordFields<D> table{{
      field("id", &D::id, Presence::required),
      field("province", &D::province, Presence::required),
      field("district", &D::district, Presence::required),
      field("is_fixed", &D::is_fixed),
      field("store_count", &D::store_count),
      field("total_pallet", &D::total_pallet),
      field("total_frequency", &D::total_frequency),
  }};
  return table;
}

const RecordFields<Stage2ContextResponse>& Stage2ContextResponse::field_table() {
  using C = Stage2ContextResponse;
  // eligible, message, run_id and year are required.
  static const RecordFields<C> table{{
      field("eligible", &C::eligible, Presence::required),
      field("message", &C::message, Presence::required),
      field("run_id", &C::run_id, Presence::required),
      field("year", &C::year, Presence::required),
      field("months", &C::months),
      field("depots", &C::depots),
      field("checks", &C::checks),
  }};
  return table;
}

const RecordFields<Stage2SourceItem>& Stage2SourceItem::field_table() {
  using I = Stage2SourceItem;
  // depot_count is the only field of a source item without a presence rule.
  static const RecordFields<I> table{{
      field("id", &I::id, Presence::required),
      field("name", &I::name, Presence::required),
      field("year", &I::year, Presence::required),
      field("created_at", &I::created_at, Presence::required),
      field("depot_count", &I::depot_count),
  }};
  return table;
}

const RecordFields<Stage2SourcesResponse>& Stage2SourcesResponse::field_table() {
  static const RecordFields<Stage2SourcesResponse> table{{
      field("sources", &Stage2SourcesResponse::sources),
      field("message", &Stage2SourcesResponse::message, Presence::required),
  }};
  return table;
}

}  // namespace velotrasan
