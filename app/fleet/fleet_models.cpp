/*
 * Defines the field tables through which each fleet record is read and checked. Each table lists
 * the JSON names, the member each fills, whether it must be present and any range, choice, text or
 * JSON-shape rule. Each table is a function-local static, so it is built on the first call and
 * then returned by reference. FleetRunRequest::to_scenario re-expresses a request as a JSON body
 * and hands it to ScenarioRequest::from_json, so the scenario's own rules judge the result.
 */
#include "app/fleet/fleet_models.h"

#include "app/core/input_hashes.h"

namespace velotrasan {

namespace {

// Text rule for revision digests: the first two parts are left unset, and the value must match 64
// lower-case hex characters by pattern and also pass is_sha256_hex.
constexpr TextRule DIGEST_RULE{std::nullopt, std::nullopt, "^[a-f0-9]{64}$", is_sha256_hex};

}  // namespace

const RecordFields<FleetSourceItem>& FleetSourceItem::field_table() {
  using I = FleetSourceItem;
  // Counts and distance are optional but may not be negative when given; identity, timing and
  // eligibility fields are required.
  static const RecordFields<I> table{{
      field("id", &I::id, Presence::required),
      field("name", &I::name, Presence::required),
      field("year", &I::year, Presence::required),
      field("month", &I::month, Presence::required),
      field("mode", &I::mode, Presence::required),
      field("created_at", &I::created_at, Presence::required),
      field("depot_count", &I::depot_count, Presence::optional, {.min = 0}),
      field("route_count", &I::route_count, Presence::optional, {.min = 0}),
      field("total_distance_km", &I::total_distance_km, Presence::optional, {.min = 0.0}),
      field("duration_ready", &I::duration_ready, Presence::required),
      field("eligible", &I::eligible, Presence::required),
      field("message", &I::message, Presence::required),
  }};
  return table;
}

const RecordFields<FleetSourcesResponse>& FleetSourcesResponse::field_table() {
  static const RecordFields<FleetSourcesResponse> table{{
      field("sources", &FleetSourcesResponse::sources, Presence::nullable),
      field("message", &FleetSourcesResponse::message, Presence::required),
  }};
  return table;
}

const RecordFields<FleetPolicyViolation>& FleetPolicyViolation::field_table() {
  using V = FleetPolicyViolation;
  // Severity and scope accept only the listed words, and count must be at least 1. Fields given
  // without a Presence take the field() default.
  static const RecordFields<V> table{{
      field("code", &V::code, Presence::required),
      field("rule_key", &V::rule_key, Presence::required),
      field("mode", &V::mode, Presence::required),
      field("severity", &V::severity, Presence::optional, {.choices = {"warning", "critical"}}),
      field("scope", &V::scope, Presence::required,
            {.choices = {"operation", "depot", "calendar", "store", "vehicle", "plan"}}),
      field("message", &V::message, Presence::required),
      field("blocking", &V::blocking),
      field("entity_id", &V::entity_id),
      field("configured_value", &V::configured_value, Presence::nullable),
      field("actual_value", &V::actual_value, Presence::nullable),
      field("excess", &V::excess),
      field("unit", &V::unit),
      field("count", &V::count, Presence::optional, {.min = 1}),
      field("examples", &V::examples, Presence::nullable),
  }};
  return table;
}

const RecordFields<FleetPolicySummary>& FleetPolicySummary::field_table() {
  using S = FleetPolicySummary;
  static const RecordFields<S> table{{
      field("hard_rule_count", &S::hard_rule_count, Presence::optional, {.min = 0}),
      field("soft_rule_count", &S::soft_rule_count, Presence::optional, {.min = 0}),
      field("violation_count", &S::violation_count, Presence::optional, {.min = 0}),
      field("blocking_count", &S::blocking_count, Presence::optional, {.min = 0}),
      field("warning_count", &S::warning_count, Presence::optional, {.min = 0}),
      field("critical_count", &S::critical_count, Presence::optional, {.min = 0}),
      field("relaxed", &S::relaxed),
  }};
  return table;
}

const RecordFields<FleetScenarioPreview>& FleetScenarioPreview::field_table() {
  using P = FleetScenarioPreview;
  // The three JSON members marked with JsonShape::object must be JSON objects, not arrays or
  // scalars.
  static const RecordFields<P> table{{
      field("valid", &P::valid, Presence::required),
      field("executable", &P::executable, Presence::required),
      field("message", &P::message, Presence::required),
      field("scenario", &P::scenario),
      field("effective_parameters", &P::effective_parameters, Presence::nullable, {.json = JsonShape::object}),
      field("source", &P::source),
      field("operation_revision", &P::operation_revision, Presence::optional, {.json = JsonShape::object}),
      field("estimated", &P::estimated, Presence::nullable, {.json = JsonShape::object}),
      field("warnings", &P::warnings, Presence::nullable),
      field("constraints", &P::constraints, Presence::nullable),
      field("policy_violations", &P::policy_violations, Presence::nullable),
      field("policy_summary", &P::policy_summary, Presence::nullable),
  }};
  return table;
}

const RecordFields<FleetRunRequest>& FleetRunRequest::field_table() {
  using R = FleetRunRequest;
  // Year is bounded to 2000..2100 and the source run id to 1..80 characters. The operation
  // revision id must pass DIGEST_RULE.
  static const RecordFields<R> table{{
      field("name", &R::name, Presence::optional, {.text = {.max_length = 120}}),
      field("year", &R::year, Presence::required, {.min = 2000, .max = 2100}),
      field("source_run_id", &R::source_run_id, Presence::required, {.text = {.min_length = 1, .max_length = 80}}),
      field("operation_revision_id", &R::operation_revision_id, Presence::required, {.text = DIGEST_RULE}),
      field("parameters", &R::parameters, Presence::nullable),
  }};
  return table;
}

ScenarioRequest FleetRunRequest::to_scenario() const {
  // Stage and mode are fixed here and are not taken from the request. The parameters are dumped
  // and parsed back into a Json value to fit the body.
  Json body = {{"year", year},
               {"stage", to_string(RunStage::fleet)},
               {"mode", to_string(ScenarioMode::fleet_schedule)},
               {"source_run_id", source_run_id},
               {"operation_revision_id", operation_revision_id},
               {"parameters", Json::parse(parameters.to_json().dump())}};
  // The key is left out when no name was given, rather than being written as null.
  if (name) body["name"] = *name;
  // Going through from_json runs every ScenarioRequest rule on the built body, so a refused
  // request fails here.
  return ScenarioRequest::from_json(body);
}

}  // namespace velotrasan
