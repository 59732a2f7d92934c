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
  return status == RunStatus::cancelled || status == RunStatus::succeeded || status == RunStatus::failed;
}

OJson or_null(const std::optional<TimePoint>& value) {
  return value ? OJson(format_timestamp(*value)) : OJson(nullptr);
}

namespace {

template <class E>
E enum_field(FieldReader& r, const std::string& key, std::optional<E> fallback, bool required) {
  std::optional<std::string> fb;
  if (fallback) fb = to_string(*fallback);
  auto text = r.choice(key, enum_values(E{}), fb, required);
  if (!text) return fallback.value_or(E{});
  return *parse_enum<E>(*text);
}

std::vector<std::string> text_list(FieldReader& r, const std::string& key) {
  std::vector<std::string> out;
  const Json* v = r.raw(key);
  if (!v) return out;
  if (!v->is_array()) {
    r.add_error("list_type", r.loc(key), "Input should be a valid list", *v);
    return out;
  }
  for (std::size_t i = 0; i < v->size(); ++i) {
    if ((*v)[i].is_string()) {
      out.push_back((*v)[i].get<std::string>());
    } else {
      Json l = r.loc(key);
      l.push_back(i);
      r.add_error("string_type", l, "Input should be a valid string", (*v)[i]);
    }
  }
  return out;
}

Json sub_loc(const Json& loc, const std::string& key) {
  Json l = loc;
  l.push_back(key);
  return l;
}

Json sub_loc(const Json& loc, const std::string& key, std::size_t index) {
  Json l = sub_loc(loc, key);
  l.push_back(index);
  return l;
}

// Reads a nested record, moving its validation errors into `errors`.
template <class T, class F>
std::optional<T> nested(F&& build, Json* errors) {
  try {
    return build();
  } catch (const RecordValidationError& e) {
    for (const auto& d : e.details()) errors->push_back(d);
    return std::nullopt;
  }
}

template <class T>
OJson list_json(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

OJson text_list_json(const std::vector<std::string>& items) {
  OJson out = OJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}


bool is_clock_time(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return false;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

bool is_artifact_id(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- checks and readiness --------------------------------------------------

OJson DataCheck::to_json() const {
  OJson j;
  j["key"] = key;
  j["label"] = label;
  j["status"] = velotrasan::to_string(status);
  j["required"] = required;
  j["path"] = or_null(path);
  j["message"] = message;
  j["details"] = details.is_object() ? OJson::parse(details.dump()) : OJson::object();
  return j;
}

DataCheck DataCheck::from_json(const Json& j) {
  Json errors = Json::array();
  FieldReader r(j, Json::array(), &errors);
  DataCheck c;
  c.key = r.text("key", std::nullopt, true).value_or("");
  c.label = r.text("label", std::nullopt, true).value_or("");
  c.status = enum_field<CheckStatus>(r, "status", std::nullopt, true);
  c.required = r.boolean("required", true, false).value_or(true);
  c.path = r.optional_text("path");
  c.message = r.text("message", std::nullopt, true).value_or("");
  if (const Json* d = r.raw("details"); d && d->is_object()) c.details = *d;
  raise_if_errors(errors);
  return c;
}

OJson HealthResponse::to_json() const {
  OJson j;
  j["status"] = velotrasan::to_string(status);
  j["message"] = message;
  j["version"] = version;
  j["project_root"] = project_root;
  j["runtime_root"] = runtime_root;
  j["checks"] = list_json(checks);
  return j;
}

OJson YearReadiness::to_json() const {
  OJson j;
  j["year"] = year;
  j["status"] = status;
  j["ready"] = ready;
  j["stage1_ready"] = stage1_ready;
  j["stage2_ready"] = stage2_ready;
  j["fleet_ready"] = fleet_ready;
  j["message"] = message;
  j["store_count"] = or_null(store_count);
  j["district_count"] = or_null(district_count);
  j["checks"] = list_json(checks);
  j["errors"] = text_list_json(errors);
  j["warnings"] = text_list_json(warnings);
  return j;
}

YearReadiness YearReadiness::from_json(const Json& j) {
  Json errors = Json::array();
  FieldReader r(j, Json::array(), &errors);
  YearReadiness y;
  y.year = static_cast<int>(r.integer("year", 0, true).value_or(0));
  y.status = r.choice("status", {"ready", "warning", "not_ready"}, std::nullopt, true).value_or("not_ready");
  y.ready = r.boolean("ready", false, true).value_or(false);
  y.stage1_ready = r.boolean("stage1_ready", false, true).value_or(false);
  y.stage2_ready = r.boolean("stage2_ready", false, true).value_or(false);
  y.fleet_ready = r.boolean("fleet_ready", false, false).value_or(false);
  y.message = r.text("message", std::nullopt, true).value_or("");
  y.store_count = r.optional_integer("store_count");
  y.district_count = r.optional_integer("district_count");
  if (const Json* c = r.raw("checks"); c && c->is_array())
    for (const auto& item : *c)
      if (auto check = nested<DataCheck>([&] { return DataCheck::from_json(item); }, &errors))
        y.checks.push_back(*check);
  y.errors = text_list(r, "errors");
  y.warnings = text_list(r, "warnings");
  raise_if_errors(errors);
  return y;
}

OJson YearsResponse::to_json() const {
  OJson j;
  j["years"] = list_json(years);
  j["message"] = message;
  return j;
}

// ---- scenarios -------------------------------------------------------------

const std::vector<std::string>& ScenarioParameters::operation_field_names() {
  static const std::vector<std::string> names{"shift_start",
                                              "shift_end",
                                              "net_shift_minutes",
                                              "workdays_per_week",
                                              "weekly_rest_day",
                                              "nightly_overtime_minutes",
                                              "monthly_overtime_soft_budget_minutes",
                                              "loading_minutes_per_route",
                                              "service_minutes_per_stop",
                                              "turnaround_minutes_per_route",
                                              "reserve_vehicle_percent",
                                              "minimum_reserve_vehicles_per_depot"};
  return names;
}

bool ScenarioParameters::has_operation_fields() const {
  for (const auto& [key, value] : operation_fields_.items())
    if (!value.is_null()) return true;
  return false;
}

ScenarioParameters ScenarioParameters::read(FieldReader& r) {
  ScenarioParameters p;
  p.depot_count_ = static_cast<int>(r.integer("depot_count", 16, false, 2, 200).value_or(16));
  p.pallet_weight_ = r.number("pallet_weight", 0.5, false, 0.0, 1.0).value_or(0.5);
  p.swap_passes_ = static_cast<int>(r.integer("swap_passes", 5, false, 0, 100).value_or(5));
  p.vehicle_capacity_ = static_cast<int>(r.integer("vehicle_capacity", 18, false, 1, 200).value_or(18));
  p.time_limit_seconds_ = static_cast<int>(r.integer("time_limit_seconds", 120, false, 1, 86400).value_or(120));
  p.batch_size_ = static_cast<int>(r.integer("batch_size", 250, false, 10, 10000).value_or(250));
  p.fixed_vehicle_cost_ = r.integer("fixed_vehicle_cost", 10000000, false, 0).value_or(10000000);
  if (auto m = r.optional_integer("month", 1, 12)) p.month_ = static_cast<int>(*m);
  p.depot_id_ = r.optional_text("depot_id");

  TextRule clock{std::nullopt, std::nullopt, "^([01][0-9]|2[0-3]):[0-5][0-9]$", is_clock_time};
  auto put_int = [&](const char* key, std::int64_t lo, std::int64_t hi) {
    auto v = r.optional_integer(key, lo, hi);
    p.operation_fields_[key] = v ? OJson(*v) : OJson(nullptr);
  };
  auto put_text = [&](const char* key) {
    auto v = r.optional_text(key, clock);
    p.operation_fields_[key] = v ? OJson(*v) : OJson(nullptr);
  };
  put_text("shift_start");
  put_text("shift_end");
  put_int("net_shift_minutes", 60, 1440);
  put_int("workdays_per_week", 1, 7);
  put_int("weekly_rest_day", 0, 6);
  put_int("nightly_overtime_minutes", 0, 720);
  put_int("monthly_overtime_soft_budget_minutes", 0, 20000);
  put_int("loading_minutes_per_route", 0, 1440);
  put_int("service_minutes_per_stop", 0, 1440);
  put_int("turnaround_minutes_per_route", 0, 1440);
  {
    auto v = r.optional_number("reserve_vehicle_percent", 0.0, 100.0);
    p.operation_fields_["reserve_vehicle_percent"] = v ? OJson(*v) : OJson(nullptr);
  }
  put_int("minimum_reserve_vehicles_per_depot", 0, 100);
  return p;
}

ScenarioParameters ScenarioParameters::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  ScenarioParameters p = read(r);
  raise_if_errors(errors);
  return p;
}

OJson ScenarioParameters::to_json() const {
  OJson j;
  j["depot_count"] = depot_count_;
  j["pallet_weight"] = pallet_weight_;
  j["swap_passes"] = swap_passes_;
  j["vehicle_capacity"] = vehicle_capacity_;
  j["time_limit_seconds"] = time_limit_seconds_;
  j["batch_size"] = batch_size_;
  j["fixed_vehicle_cost"] = fixed_vehicle_cost_;
  j["month"] = or_null(month_);
  j["depot_id"] = or_null(depot_id_);
  for (const auto& name : operation_field_names()) {
    auto it = operation_fields_.find(name);
    j[name] = it == operation_fields_.end() ? OJson(nullptr) : *it;
  }
  return j;
}

std::optional<std::string> ScenarioRequest::cross_check(const ScenarioRequest& r) {
  const auto& p = r.parameters_;
  const bool has_source = r.source_run_id_.has_value();
  switch (r.stage_) {
    case RunStage::stage1:
      if (r.mode_ != ScenarioMode::depot_selection) return "Stage 1 icin mod 'depot_selection' olmalidir.";
      if (has_source) return "Stage 1 senaryosunda source_run_id kullanilamaz.";
      break;
    case RunStage::stage2:
      if (r.mode_ == ScenarioMode::depot_selection || r.mode_ == ScenarioMode::fleet_schedule)
        return "Stage 2 icin bir rota modu secilmelidir.";
      if (!has_source) return "Stage 2 icin source_run_id zorunludur.";
      if (!p.month()) return "Stage 2 icin ay zorunludur.";
      if (r.mode_ == ScenarioMode::single_depot) {
        if (!p.depot_id() || p.depot_id()->empty()) return "Tek depo modu icin depot_id zorunludur.";
      } else if (p.depot_id()) {
        return "depot_id yalnizca tek depo modunda kullanilabilir.";
      }
      break;
    case RunStage::fleet:
      if (r.mode_ != ScenarioMode::fleet_schedule) return "Filo planlama icin mod 'fleet_schedule' olmalidir.";
      if (!has_source) return "Filo planlama icin source_run_id zorunludur.";
      if (!r.operation_revision_id_) return "Filo planlama icin operation_revision_id zorunludur.";
      if (p.depot_id() || p.month()) return "Filo plani ay ve merkez kapsamlarini kaynak Stage 2 kosusundan alir.";
      break;
  }
  if (r.stage_ != RunStage::fleet && r.operation_revision_id_)
    return "operation_revision_id yalnizca filo planlamada kullanilabilir.";
  return std::nullopt;
}

ScenarioRequest ScenarioRequest::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  ScenarioRequest s;
  s.name_ = r.optional_text("name", {std::nullopt, 120});
  s.year_ = static_cast<int>(r.integer("year", 0, true, 2000, 2100).value_or(0));
  s.stage_ = enum_field<RunStage>(r, "stage", RunStage::stage1, false);
  s.mode_ = enum_field<ScenarioMode>(r, "mode", ScenarioMode::depot_selection, false);
  s.source_run_id_ = r.optional_text("source_run_id", {1, 80});
  s.operation_revision_id_ = r.optional_text("operation_revision_id", {64, 64, "^[0-9a-f]{64}$", is_sha256_hex});
  if (const Json* p = r.raw("parameters"); p && !p->is_null()) {
    FieldReader pr(*p, r.loc("parameters"), &errors);
    if (pr.is_object()) s.parameters_ = ScenarioParameters::read(pr);
  }
  raise_if_errors(errors);
  if (auto message = cross_check(s)) {
    Json items = Json::array();
    items.push_back(Json{{"type", "value_error"}, {"loc", loc}, {"msg", "Value error, " + *message}, {"input", j}});
    throw RecordValidationError(items);
  }
  return s;
}

OJson ScenarioRequest::to_json() const {
  OJson j;
  j["name"] = or_null(name_);
  j["year"] = year_;
  j["stage"] = velotrasan::to_string(stage_);
  j["mode"] = velotrasan::to_string(mode_);
  j["source_run_id"] = or_null(source_run_id_);
  j["operation_revision_id"] = or_null(operation_revision_id_);
  j["parameters"] = parameters_.to_json();
  return j;
}

OJson ScenarioPreview::to_json() const {
  OJson j;
  j["valid"] = valid;
  j["executable"] = executable;
  j["message"] = message;
  j["scenario"] = scenario ? scenario->to_json() : OJson(nullptr);
  j["readiness"] = readiness.to_json();
  j["effective_parameters"] = effective_parameters;
  j["input_files"] = text_list_json(input_files);
  j["warnings"] = text_list_json(warnings);
  j["constraints"] = text_list_json(constraints);
  return j;
}

// ---- runs ------------------------------------------------------------------

OJson RunProgress::to_json() const {
  OJson j;
  j["percent"] = percent;
  j["phase"] = phase;
  j["message"] = message;
  return j;
}

RunProgress RunProgress::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  RunProgress p;
  p.percent = static_cast<int>(r.integer("percent", 0, true, 0, 100).value_or(0));
  p.phase = r.text("phase", std::nullopt, true).value_or("");
  p.message = r.text("message", std::nullopt, true).value_or("");
  raise_if_errors(errors);
  return p;
}

OJson RunLog::to_json() const {
  OJson j;
  j["timestamp"] = format_timestamp(timestamp);
  j["level"] = level;
  j["message"] = message;
  return j;
}

RunLog RunLog::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  RunLog l;
  l.timestamp = time_field(r, "timestamp", true).value_or(TimePoint{});
  l.level = r.choice("level", {"info", "warning", "error"}, "info", false).value_or("info");
  l.message = r.text("message", std::nullopt, true).value_or("");
  raise_if_errors(errors);
  return l;
}

OJson RunError::to_json() const {
  OJson j;
  j["type"] = type;
  j["message"] = message;
  j["details"] = or_null(details);
  return j;
}

RunError RunError::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  RunError e;
  e.type = r.text("type", std::nullopt, true).value_or("");
  e.message = r.text("message", std::nullopt, true).value_or("");
  e.details = r.optional_text("details");
  raise_if_errors(errors);
  return e;
}

std::string RunArtifact::normalize_relative_path(const std::string& path) {
  if (path.empty() || path.find('\\') != std::string::npos)
    throw ValueError("Artifact yolu POSIX biçiminde göreli olmalıdır.");
  if (path[0] == '/') throw ValueError("Artifact yolu çalışma klasörü dışına çıkamaz.");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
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

namespace {

bool is_safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Shared by the constructor and the stored-form reader.
void check_artifact_fields(FieldReader& r, const std::string& id, const std::string& name,
                           const std::optional<std::string>& relative_path, std::string* normalized,
                           std::int64_t size_bytes, const std::optional<std::string>& sha256) {
  if (!is_artifact_id(id))
    r.add_error("string_pattern_mismatch", r.loc("id"), "String should match pattern '^[a-z0-9][a-z0-9-]{0,79}$'",
                id);
  if (!is_safe_name(name))
    r.add_error("value_error", r.loc("name"), "Value error, Artifact adı yalnız güvenli bir dosya adı olmalıdır.",
                name);
  if (relative_path) {
    try {
      *normalized = RunArtifact::normalize_relative_path(*relative_path);
    } catch (const ValueError& e) {
      r.add_error("value_error", r.loc("relative_path"), std::string("Value error, ") + e.what(), *relative_path);
    }
  }
  if (size_bytes < 0)
    r.add_error("greater_than_equal", r.loc("size_bytes"), "Input should be greater than or equal to 0", size_bytes);
  if (sha256 && !is_sha256_hex(*sha256))
    r.add_error("string_pattern_mismatch", r.loc("sha256"), "String should match pattern '^[0-9a-f]{64}$'", *sha256);
}

}  // namespace

RunArtifact::RunArtifact(std::string id, RunArtifactKind kind, std::string name, std::string relative_path,
                         std::int64_t size_bytes, std::string media_type, std::optional<std::string> sha256)
    : id_(std::move(id)), kind_(kind), name_(std::move(name)), size_bytes_(size_bytes),
      media_type_(std::move(media_type)), sha256_(std::move(sha256)) {
  Json errors = Json::array();
  Json empty = Json::object();
  FieldReader r(empty, Json::array(), &errors);
  check_artifact_fields(r, id_, name_, relative_path, &relative_path_, size_bytes_, sha256_);
  raise_if_errors(errors);
}

RunArtifact RunArtifact::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  RunArtifact a;
  a.id_ = r.text("id", std::nullopt, true).value_or("");
  a.kind_ = enum_field<RunArtifactKind>(r, "kind", std::nullopt, true);
  a.name_ = r.text("name", std::nullopt, true).value_or("");
  auto rel = r.text("relative_path", std::nullopt, true);
  a.size_bytes_ = r.integer("size_bytes", 0, true).value_or(0);
  a.media_type_ = r.text("media_type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false)
                      .value_or("");
  a.sha256_ = r.optional_text("sha256");
  if (!r.failed()) check_artifact_fields(r, a.id_, a.name_, rel, &a.relative_path_, a.size_bytes_, a.sha256_);
  raise_if_errors(errors);
  return a;
}

OJson RunArtifact::to_public_json() const {
  OJson j;
  j["id"] = id_;
  j["kind"] = velotrasan::to_string(kind_);
  j["name"] = name_;
  j["size_bytes"] = size_bytes_;
  j["media_type"] = media_type_;
  j["sha256"] = or_null(sha256_);
  return j;
}

OJson RunArtifact::to_stored_json() const {
  OJson j;
  j["id"] = id_;
  j["kind"] = velotrasan::to_string(kind_);
  j["name"] = name_;
  j["relative_path"] = relative_path_;
  j["size_bytes"] = size_bytes_;
  j["media_type"] = media_type_;
  j["sha256"] = or_null(sha256_);
  return j;
}

OJson RunResult::to_json(bool stored) const {
  OJson j;
  j["metrics"] = metrics.is_object() ? OJson::parse(metrics.dump()) : OJson::object();
  OJson list = OJson::array();
  for (const auto& a : artifacts) list.push_back(stored ? a.to_stored_json() : a.to_public_json());
  j["artifacts"] = list;
  return j;
}

RunResult RunResult::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  RunResult out;
  if (const Json* m = r.raw("metrics"); m && !m->is_null()) {
    if (m->is_object())
      out.metrics = *m;
    else
      r.add_error("dict_type", r.loc("metrics"), "Input should be a valid dictionary", *m);
  }
  if (const Json* a = r.raw("artifacts"); a && !a->is_null()) {
    if (!a->is_array()) {
      r.add_error("list_type", r.loc("artifacts"), "Input should be a valid list", *a);
    } else {
      for (std::size_t i = 0; i < a->size(); ++i)
        if (auto art = nested<RunArtifact>([&] { return RunArtifact::from_json((*a)[i], sub_loc(loc, "artifacts", i)); },
                                           &errors))
          out.artifacts.push_back(*art);
    }
  }
  raise_if_errors(errors);
  return out;
}

OJson ManagementReportState::to_json() const {
  OJson j;
  j["status"] = velotrasan::to_string(status);
  j["message"] = message;
  j["artifact_id"] = or_null(artifact_id);
  j["started_at"] = or_null(started_at);
  j["completed_at"] = or_null(completed_at);
  return j;
}

ManagementReportState ManagementReportState::from_json(const Json& j, const Json& loc) {
  Json errors = Json::array();
  FieldReader r(j, loc, &errors);
  ManagementReportState s;
  s.status = enum_field<ManagementReportStatus>(r, "status", ManagementReportStatus::pending, false);
  s.message = r.text("message", std::string(DEFAULT_REPORT_MESSAGE), false).value_or(DEFAULT_REPORT_MESSAGE);
  s.artifact_id = r.optional_text("artifact_id");
  s.started_at = time_field(r, "started_at", false);
  s.completed_at = time_field(r, "completed_at", false);
  raise_if_errors(errors);
  return s;
}

OJson RunPublic::to_json(bool stored) const {
  OJson j;
  j["id"] = id;
  j["status"] = velotrasan::to_string(status);
  j["scenario"] = scenario.to_json();
  j["progress"] = progress.to_json();
  j["logs"] = list_json(logs);
  j["error"] = error ? error->to_json() : OJson(nullptr);
  j["result"] = result ? result->to_json(stored) : OJson(nullptr);
  j["management_report"] = management_report.to_json();
  j["cancel_requested"] = cancel_requested;
  j["created_at"] = format_timestamp(created_at);
  j["started_at"] = or_null(started_at);
  j["completed_at"] = or_null(completed_at);
  return j;
}

RunPublic RunPublic::from_json(const Json& j) {
  Json errors = Json::array();
  Json loc = Json::array();
  FieldReader r(j, loc, &errors);
  RunPublic run;
  run.id = r.text("id", std::nullopt, true).value_or("");
  run.status = enum_field<RunStatus>(r, "status", std::nullopt, true);
  if (const Json* s = r.raw("scenario")) {
    if (auto sc = nested<ScenarioRequest>([&] { return ScenarioRequest::from_json(*s, sub_loc(loc, "scenario")); },
                                          &errors))
      run.scenario = *sc;
  } else if (r.is_object()) {
    r.add_error("missing", r.loc("scenario"), "Field required", nullptr);
  }
  if (const Json* p = r.raw("progress")) {
    if (auto pr = nested<RunProgress>([&] { return RunProgress::from_json(*p, sub_loc(loc, "progress")); }, &errors))
      run.progress = *pr;
  } else if (r.is_object()) {
    r.add_error("missing", r.loc("progress"), "Field required", nullptr);
  }
  if (const Json* l = r.raw("logs"); l && !l->is_null()) {
    if (!l->is_array()) {
      r.add_error("list_type", r.loc("logs"), "Input should be a valid list", *l);
    } else {
      for (std::size_t i = 0; i < l->size(); ++i)
        if (auto log = nested<RunLog>([&] { return RunLog::from_json((*l)[i], sub_loc(loc, "logs", i)); }, &errors))
          run.logs.push_back(*log);
    }
  }
  if (const Json* e = r.raw("error"); e && !e->is_null())
    run.error = nested<RunError>([&] { return RunError::from_json(*e, sub_loc(loc, "error")); }, &errors);
  if (const Json* res = r.raw("result"); res && !res->is_null())
    run.result = nested<RunResult>([&] { return RunResult::from_json(*res, sub_loc(loc, "result")); }, &errors);
  if (const Json* m = r.raw("management_report"); m && !m->is_null()) {
    if (auto st = nested<ManagementReportState>(
            [&] { return ManagementReportState::from_json(*m, sub_loc(loc, "management_report")); }, &errors))
      run.management_report = *st;
  }
  run.cancel_requested = r.boolean("cancel_requested", false, false).value_or(false);
  run.created_at = time_field(r, "created_at", true).value_or(TimePoint{});
  run.started_at = time_field(r, "started_at", false);
  run.completed_at = time_field(r, "completed_at", false);
  raise_if_errors(errors);
  return run;
}

OJson RunsResponse::to_json() const {
  OJson j;
  OJson list = OJson::array();
  for (const auto& run : runs) list.push_back(run.to_json(false));
  j["runs"] = list;
  j["total"] = total;
  j["message"] = message;
  return j;
}

// ---- Stage 2 sources -------------------------------------------------------

OJson Stage2MonthOption::to_json() const { return OJson{{"value", value}, {"label", label}}; }

OJson Stage2DepotOption::to_json() const {
  OJson j;
  j["id"] = id;
  j["province"] = province;
  j["district"] = district;
  j["is_fixed"] = is_fixed;
  j["store_count"] = store_count;
  j["total_pallet"] = total_pallet;
  j["total_frequency"] = total_frequency;
  return j;
}

OJson Stage2ContextResponse::to_json() const {
  OJson j;
  j["eligible"] = eligible;
  j["message"] = message;
  j["run_id"] = run_id;
  j["year"] = year;
  j["months"] = list_json(months);
  j["depots"] = list_json(depots);
  j["checks"] = text_list_json(checks);
  return j;
}

OJson Stage2SourceItem::to_json() const {
  OJson j;
  j["id"] = id;
  j["name"] = name;
  j["year"] = year;
  j["created_at"] = format_timestamp(created_at);
  j["depot_count"] = depot_count;
  return j;
}

OJson Stage2SourcesResponse::to_json() const {
  OJson j;
  j["sources"] = list_json(sources);
  j["message"] = message;
  return j;
}

}  // namespace velotrasan
