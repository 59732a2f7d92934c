#pragma once
// Tour construction, the first half of the fleet planner: the effective
// operation parameters of a plan (general values, per-centre overrides), the
// working calendar of the planning month, and the cutting of every Stage 2
// route into the fewest duty-sized tours that each fit one vehicle shift.
//
// Minute figures are exact: the travel-time multiplier is held in
// millionths, matrix seconds in milliseconds, and every ceiling is an integer
// ceiling division (so 50 min × 1.1 is 55, not the 56 a double product gives).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/core/errors.h"
#include "app/core/models.h"
#include "app/fleet/fleet_operation_models.h"

namespace velotrasan {

// Errors of the planner.
VELOTRASAN_ERROR_KIND(FleetPlanningError, ValueError)

// ---- exact minute arithmetic ---------------------------------------------------

// The multiplier in millionths (1.1 → 1'100'000), rounded to the nearest.
std::int64_t multiplier_millionths(double multiplier);
// Matrix seconds in whole milliseconds, rounded to the nearest.
std::int64_t seconds_to_millis(double seconds);
// ⌈a / b⌉ for a ≥ 0, b > 0.
std::int64_t ceil_div(std::int64_t a, std::int64_t b);
// ⌈minutes × multiplier⌉ exactly.
std::int64_t scaled_minutes(std::int64_t minutes, std::int64_t multiplier_micro);
// ⌈millis / 60000⌉: raw driving minutes of a summed leg.
std::int64_t raw_minutes_of_millis(std::int64_t millis);
// ⌈millis / 60000 × multiplier⌉ exactly: one arrival leg.
std::int64_t scaled_leg_minutes(std::int64_t millis, std::int64_t multiplier_micro);

// ---- effective parameters ------------------------------------------------------

// Shift window length of two "HH:MM" texts: (end − start) mod 1440, 1440 when 0.
std::int64_t shift_window_minutes(const std::string& start, const std::string& end);
// 0 (Monday) … 6 (Sunday) of a Turkish day name, trimmed and case-folded,
// with or without its Turkish letters; FleetPlanningError otherwise.
int weekly_rest_day_index(const std::string& name);

struct EffectiveParameters {
  OperationParameters parameters;  // the sixteen values
  int weekly_rest_day_index = 6;
  std::int64_t multiplier_micro = 1'000'000;
  std::int64_t night_capacity_minutes = 0;      // net shift + nightly overtime
  std::int64_t gross_shift_window_minutes = 0;  // shift window length
  std::int64_t elapsed_capacity_minutes = 0;    // gross window + nightly overtime
  ConstraintModes constraint_modes = default_constraint_modes();
  // "YYYY-MM-DD" → (shift start, shift end) of every exception with both.
  std::map<std::string, std::pair<std::string, std::string>> calendar_shift_overrides;
  std::optional<std::string> planning_month;
  std::optional<Json> calendar_relaxation;  // only when the calendar was reopened

  // Recomputes the three derived capacities from the values.
  void derive();
  // The mapping form (preview, run metrics).
  Json to_json() const;
};

// Defaults overlaid with the revision's parameters; the checks of the
// planner (rest day, ranges, paired shift overrides). The revision is the
// only source of the parameters: `request_overrides` names the parameter
// keys a scenario request set, and any one of them is refused.
EffectiveParameters effective_parameters(const OperationCanonicalPayload& revision,
                                         const std::vector<std::string>& request_overrides = {});

// The operation parameters a scenario request sets (to be refused).
std::vector<std::string> scenario_parameter_overrides(const ScenarioParameters& parameters);

// The same from the JSON form of a revision: an OperationCanonicalPayload,
// or an ActiveOperationRevision whose `canonical` part is used.
EffectiveParameters effective_parameters(const Json& revision,
                                         const std::vector<std::string>& request_overrides = {});
// The payload of such a JSON form; FleetPlanningError when it is neither.
OperationCanonicalPayload operation_payload_of(const Json& revision);

// A copy for one centre: its loading/turnaround overrides and shift window.
EffectiveParameters depot_parameters(const EffectiveParameters& general,
                                     const OperationCenter* center);
// The revision's row of a centre (matched by normalize_id), or nullptr.
const OperationCenter* find_center(const OperationCanonicalPayload& revision,
                                   const std::string& depot_id);

// ---- working calendar ----------------------------------------------------------

// The working dates "YYYY-MM-DD" of `month` ("YYYY-MM") in ascending order.
// When every date is closed, reopens the base dates and records
// `calendar_relaxation` in `params`.
std::vector<std::string> calendar_days(const std::string& month, EffectiveParameters& params,
                                       const OperationCanonicalPayload& revision);

// ---- vehicle types -------------------------------------------------------------

struct RouteVehicle {
  std::int64_t max_route_minutes = 0;  // largest of the eligible types
  double capacity_pallets = 0.0;       // largest of the eligible types
  bool inactive_vehicle_type_relaxed = false;
};
// The eligible vehicle types of a route of `route_pallets`: the active types
// (all types when none is active) with room for the pallets, else all of
// them; a temporary type when the revision has none.
RouteVehicle route_vehicle(const std::vector<VehicleType>& types, std::int64_t route_pallets,
                           std::int64_t night_capacity_minutes);

// ---- matrices and tours --------------------------------------------------------

// A row-major view of a float64 matrix (a mapped NPY array, or a test array).
struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  double at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// The six matrices of a source: centres × stores, stores × stores, stores ×
// centres, in seconds and kilometres.
struct TourMatrices {
  MatrixView district_store_seconds, store_store_seconds, store_district_seconds;
  MatrixView district_store_km, store_store_km, store_district_km;
};

struct Stop {
  std::string store_id;
  std::int64_t visit_no = 0;
  std::int64_t pallets = 0;
};

struct Tour {
  std::string depot_id, depot_name;
  std::string source_route_id;
  std::int64_t split_part = 1;
  std::vector<Stop> stops;
  std::int64_t travel_minutes = 0;
  std::int64_t loading_minutes = 0, service_minutes = 0, turnaround_minutes = 0;
  std::int64_t duration_minutes = 0;
  std::int64_t driving_break_minutes = 0;
  std::int64_t elapsed_minutes = 0;
  double distance_km = 0.0;
  std::int64_t raw_travel_minutes = 0;
  std::int64_t configured_work_capacity_minutes = 0;
  std::int64_t configured_elapsed_capacity_minutes = 0;
  std::int64_t effective_work_capacity_minutes = 0;
  std::int64_t effective_elapsed_capacity_minutes = 0;
  std::int64_t vehicle_max_route_minutes = 0;
  double vehicle_capacity_pallets = 0.0;
  std::int64_t route_pallets = 0;
  bool inactive_vehicle_type_relaxed = false;
  bool inactive_center_relaxed = false;
  std::string shift_start, shift_end;
  std::vector<std::int64_t> stop_arrival_offsets;
  std::vector<std::optional<std::pair<std::string, std::string>>> store_windows;
  std::optional<std::int64_t> assigned_day, assigned_vehicle;
  std::vector<std::int64_t> spacing_deviations;
};

// One Stage 2 route ready to cut: its stops and their matrix indices.
struct RouteToCut {
  std::string route_id;
  std::string depot_id, depot_name;
  std::size_t depot_index = 0;
  std::vector<Stop> stops;
  std::vector<std::size_t> store_indices;  // per stop, the store list position
  RouteVehicle vehicle;
  bool inactive_center_relaxed = false;
};

// Store rules of a revision: normalize_id(store_id) → window row.
using StoreRules = std::map<std::string, const StoreTimeWindow*>;
StoreRules store_rules(const OperationCanonicalPayload& revision);

struct SegmentMetrics {
  std::int64_t raw_travel_minutes = 0;
  double distance_km = 0.0;
};
// Driving of a stop sequence from the centre back to the centre.
SegmentMetrics segment_metrics(const TourMatrices& m, std::size_t depot,
                               std::span<const std::size_t> stores);

// Minutes from the tour's start to each stop's arrival (each leg rounded up).
std::vector<std::int64_t> stop_arrival_offsets(const TourMatrices& m, std::size_t depot,
                                               std::span<const std::size_t> stores,
                                               std::span<const std::int64_t> service_minutes,
                                               const EffectiveParameters& params);

// Cuts one route into the fewest tours that fit (`params` are the centre's);
// of equally few, the last part is the longest.
std::vector<Tour> split_route(const RouteToCut& route, const TourMatrices& m,
                              const EffectiveParameters& params, const StoreRules& rules);

// ---- the routes of a source -----------------------------------------------------

// One row of a Stage 2 route file, its numbers cut to whole numbers.
struct RouteRow {
  std::string vehicle_id;
  std::string depot;  // normalised
  std::string depot_name;
  std::int64_t sequence = 0;
  std::string store_id;  // normalised; empty on the return to the centre
  std::int64_t visit_no = 0;
  std::int64_t pallets = 0;
};

// The store and centre lists of a source: normalised identifier → matrix
// index, and the centre names.
struct SourceLists {
  std::map<std::string, std::size_t> stores;
  std::map<std::string, std::size_t> centres;
  std::map<std::string, std::string> centre_names;
};

struct TourSet {
  std::vector<Tour> tours;  // routes in order of first appearance, parts in order
  std::size_t route_count = 0;
};

// Groups the rows into routes by vehicle, checks each (sequence 1..n, one
// listed centre, stores then one closing row, valid stops) and cuts it under
// its centre's parameters. Throws FleetPlanningError naming the route.
TourSet cut_routes(const std::vector<RouteRow>& rows, const SourceLists& lists,
                   const TourMatrices& m, const EffectiveParameters& general,
                   const OperationCanonicalPayload& revision);

// Reads a staged source (the route file; the store and district lists and
// the six matrices of `data_directory`, the matrices mapped, not copied),
// checks them and cuts every route. Throws FleetPlanningError.
TourSet load_and_split_tours(const std::filesystem::path& route_file,
                             const std::filesystem::path& data_directory, int year,
                             const EffectiveParameters& general,
                             const OperationCanonicalPayload& revision);

struct FleetSourceContext;
// The same for a staged fleet source (its route file and data copies).
TourSet load_and_split_tours(const FleetSourceContext& staged, const EffectiveParameters& general,
                             const OperationCanonicalPayload& revision);

}  // namespace velotrasan
