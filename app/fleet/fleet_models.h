#pragma once
// The records of the fleet API: the Stage 2 runs offered as fleet sources,
// the planner's rule findings and their summary, the fleet preview and the
// fleet run request with its conversion to a run scenario.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/files.h"
#include "app/core/models.h"
#include "app/core/record_fields.h"
#include "app/fleet/fleet_operation_models.h"

namespace velotrasan {

// One Stage 2 run offered as a fleet source; an ineligible one says why.
struct FleetSourceItem {
  std::string id;
  std::string name;
  int year = 0;
  std::string month;  // "YYYY-MM", empty when the run has none
  ScenarioMode mode = ScenarioMode::all_depots_actual;
  TimePoint created_at;
  std::int64_t depot_count = 0;
  std::int64_t route_count = 0;
  double total_distance_km = 0.0;
  bool duration_ready = false;
  bool eligible = false;
  std::string message;
  VELOTRASAN_RECORD(FleetSourceItem)
};

struct FleetSourcesResponse {
  std::vector<FleetSourceItem> sources;
  std::string message;
  VELOTRASAN_RECORD(FleetSourcesResponse)
};

// One rule relaxation or advisory finding of the planner; it never blocks a run.
struct FleetPolicyViolation {
  std::string code;
  std::string rule_key;
  ConstraintMode mode = ConstraintMode::hard;
  std::string severity = "warning";  // "warning" or "critical"
  std::string scope;                 // "operation", "depot", "calendar", "store", "vehicle", "plan"
  std::string message;
  bool blocking = false;
  std::optional<std::string> entity_id;
  Json configured_value;  // any JSON value; null when absent
  Json actual_value;
  std::optional<double> excess;
  std::optional<std::string> unit;
  std::int64_t count = 1;  // at least 1
  std::vector<Json> examples;
  VELOTRASAN_RECORD(FleetPolicyViolation)
};

struct FleetPolicySummary {
  std::int64_t hard_rule_count = 0;
  std::int64_t soft_rule_count = 0;
  std::int64_t violation_count = 0;
  std::int64_t blocking_count = 0;
  std::int64_t warning_count = 0;
  std::int64_t critical_count = 0;
  bool relaxed = false;
  VELOTRASAN_RECORD(FleetPolicySummary)
};

struct FleetScenarioPreview {
  bool valid = false;
  bool executable = false;
  std::string message;
  std::optional<ScenarioRequest> scenario;  // always set by the preview
  OJson effective_parameters = OJson::object();
  std::optional<FleetSourceItem> source;
  std::optional<Json> operation_revision;  // a mapping
  OJson estimated = OJson::object();
  std::vector<std::string> warnings;
  std::vector<std::string> constraints;
  std::vector<FleetPolicyViolation> policy_violations;
  FleetPolicySummary policy_summary;
  VELOTRASAN_RECORD(FleetScenarioPreview)
};

// The body of the fleet preview and run routes.
struct FleetRunRequest {
  std::optional<std::string> name;  // at most 120 characters
  int year = 0;                     // 2000..2100
  std::string source_run_id;        // 1..80 characters
  std::string operation_revision_id;  // 64 lower-case hex
  ScenarioParameters parameters;
  VELOTRASAN_RECORD(FleetRunRequest)

  // The run scenario: the request's name, year, source run, operation
  // revision and parameters, stage "fleet", mode "fleet_schedule". Throws
  // RecordValidationError when the scenario's own rules refuse it.
  ScenarioRequest to_scenario() const;
};

}  // namespace velotrasan
