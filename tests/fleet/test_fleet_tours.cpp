// Tour construction: effective and per-centre parameters, the month's working
// calendar, vehicle types, exact minute ceilings and the cutting of routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "app/core/normalization.h"
#include "app/fleet/fleet_tours.h"
#include "app/io/npy.h"
#include "app/fleet/fleet_sources.h"
#include "app/io/csv.h"
#include "tests/fleet/fleet_fixtures.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

// Runs f and returns the FleetPlanningError message, or "" when f does not throw. Any other
// exception type is not caught.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FleetPlanningError& e) {
    return e.what();
  }
  return "";
}

// Builds a calendar exception that closes or opens one date.
CalendarException exception_on(const std::string& date, bool working) {
  CalendarException ex;
  ex.date = date;
  ex.is_working_day = working;
  return ex;
}

// A default revision gives a 450-minute night capacity, a 480-minute gross window and a 480-minute
// elapsed limit. The rest day is index 6, which weekly_rest_day_index gives for "PAZAR". The
// multiplier is held as integer millionths, and 1'000'000 means 1.0.
TEST(FleetEffectiveParameters, DefaultsGiveTheNightShiftCapacities) {
  OperationCanonicalPayload revision;
  auto e = effective_parameters(revision);
  EXPECT_EQ(e.night_capacity_minutes, 450);
  EXPECT_EQ(e.gross_shift_window_minutes, 480);
  EXPECT_EQ(e.elapsed_capacity_minutes, 480);
  EXPECT_EQ(e.weekly_rest_day_index, 6);
  EXPECT_EQ(e.multiplier_micro, 1'000'000);
  auto j = e.to_json();
  EXPECT_EQ(j["constraint_modes"].size(), 8u);
  EXPECT_EQ(j["weekly_rest_day"], "Pazar");

  // Sixty minutes of nightly overtime add 60 to both limits: 450 becomes 510 and 480 becomes 540.
  revision.parameters.nightly_overtime_minutes = 60;
  e = effective_parameters(revision);
  EXPECT_EQ(e.night_capacity_minutes, 510);
  EXPECT_EQ(e.elapsed_capacity_minutes, 540);
}

TEST(FleetEffectiveParameters, RequestOverridesAreRefusedEvenWhenValid) {
  OperationCanonicalPayload revision;
  // Any override name is refused, whatever its value. The message lists the names sorted, so
  // net_shift_minutes comes before travel_time_multiplier even though it was passed second.
  EXPECT_EQ(error_of([&] { effective_parameters(revision, {"travel_time_multiplier", "net_shift_minutes"}); }),
            "Filo operasyon parametrelerinin tek kaynagi etkin Excel revizyonudur; request override "
            "kullanilamaz: net_shift_minutes, travel_time_multiplier");
}

TEST(FleetEffectiveParameters, RevisionJsonForms) {
  OperationCanonicalPayload revision;
  // The source binding fields run in the order run id, year, route hash, fingerprint.
  revision.source_binding = {"run", 2026, std::string(64, 'a'), std::string(64, 'b')};
  revision.parameters.net_shift_minutes = 400;
  const Json payload = revision.to_json();
  // The canonical payload is accepted both bare and wrapped in a status/canonical object.
  EXPECT_EQ(effective_parameters(payload).night_capacity_minutes, 400);
  EXPECT_EQ(effective_parameters(Json{{"status", "active"}, {"canonical", payload}}).night_capacity_minutes, 400);
  // A JSON array is refused as unreadable. A canonical value that is not an object gets its own
  // message.
  EXPECT_EQ(error_of([] { effective_parameters(Json::array()); }), "Operasyon revizyonu okunamadi.");
  EXPECT_EQ(error_of([] { effective_parameters(Json{{"status", "active"}, {"canonical", 3}}); }),
            "Operasyon revizyonu canonical verisi gecersiz.");
  Json broken = payload;
  // A parameter that is not an integer is refused by its field name.
  broken["parameters"]["net_shift_minutes"] = "dort yuz";
  EXPECT_EQ(error_of([&] { effective_parameters(broken); }),
            "Operasyon parametresi tam sayi degil: net_shift_minutes");
  broken = payload;
  // An unknown schema_version is refused as unreadable, not read on a best-effort basis.
  broken["schema_version"] = 2;
  EXPECT_EQ(error_of([&] { effective_parameters(broken); }), "Operasyon revizyonu okunamadi.");
}

TEST(FleetEffectiveParameters, AScenarioSettingAParameterIsRefused) {
  OperationCanonicalPayload revision;
  // A scenario that sets no parameter yields no override names.
  const auto none = ScenarioParameters::from_json(Json::object());
  EXPECT_TRUE(scenario_parameter_overrides(none).empty());
  const auto set = ScenarioParameters::from_json(Json{{"net_shift_minutes", 480}});
  EXPECT_EQ(error_of([&] { effective_parameters(revision, scenario_parameter_overrides(set)); }),
            "Filo operasyon parametrelerinin tek kaynagi etkin Excel revizyonudur; request override "
            "kullanilamaz: net_shift_minutes");
}

TEST(FleetEffectiveParameters, ShiftWindowsAndRestDays) {
  // A window that crosses midnight wraps: 22:00 to 06:00 is 120 + 360 = 480. Equal start and end
  // count as a full day of 1440, and 08:00 to 17:30 is 570.
  EXPECT_EQ(shift_window_minutes("22:00", "06:00"), 480);
  EXPECT_EQ(shift_window_minutes("08:00", "08:00"), 1440);
  EXPECT_EQ(shift_window_minutes("08:00", "17:30"), 570);
  // Names match regardless of case and surrounding spaces, and both the ASCII and the escaped byte
  // spellings of a day map to the same index.
  const std::pair<std::string, int> days[] = {
      {"Pazartesi", 0}, {" SALI ", 1}, {"Sal\xC4\xB1", 1}, {"\xC3\x87" "ar\xC5\x9F" "amba", 2},
      {"persembe", 3},  {"Cuma", 4},   {"cumartesi", 5},   {"PAZAR", 6}};
  for (const auto& [name, index] : days) EXPECT_EQ(weekly_rest_day_index(name), index) << name;
  // A name outside the supported list is refused rather than mapped to a default.
  EXPECT_EQ(error_of([] { weekly_rest_day_index("Sunday"); }),
            "weekly_rest_day desteklenen bir hafta gunu olmalidir.");
}

TEST(FleetEffectiveParameters, CentreOverridesApplyToTheirCentreOnly) {
  OperationCanonicalPayload revision;
  OperationCenter center;
  center.depot_id = "007";
  center.depot_name = "Merkez";
  center.loading_minutes_override = 45;
  center.shift_start_override = "20:00";
  center.shift_end_override = "04:00";
  revision.centers.push_back(center);
  auto general = effective_parameters(revision);
  // The centre stored as "007" is found by "7", so centre ids are normalised before comparison.
  auto own = depot_parameters(general, find_center(revision, "7"));
  EXPECT_EQ(own.parameters.loading_minutes_per_route, 45);
  EXPECT_EQ(own.parameters.shift_start, "20:00");
  // The centre's own 20:00 to 04:00 window also gives 480 minutes.
  EXPECT_EQ(own.gross_shift_window_minutes, 480);
  // A centre with no entry keeps the general values of 30 loading minutes and a 22:00 start.
  auto other = depot_parameters(general, find_center(revision, "8"));
  EXPECT_EQ(other.parameters.loading_minutes_per_route, 30);
  EXPECT_EQ(other.parameters.shift_start, "22:00");
}

// June 2026 starts on a Monday and has 30 days.
TEST(FleetCalendar, WorkingDaysOfTheMonth) {
  struct Case {
    const char* name;
    std::int64_t workdays;
    std::string rest;
    std::vector<CalendarException> exceptions;
    std::size_t count;
    std::string first;
    bool relaxed;
  };
  // Closes every day of June, so the month has no working day left and must be relaxed.
  std::vector<CalendarException> all_closed;
  for (int d = 1; d <= 30; ++d) {
    char text[16];
    std::snprintf(text, sizeof text, "2026-06-%02d", d);
    all_closed.push_back(exception_on(text, false));
  }
  // With six days and Sunday as the rest day, the four Sundays (7, 14, 21, 28) are off, which
  // leaves 26 days. Opening a Sunday gives 27, and closing the 1st gives 25, starting on the 2nd.
  // Seven days ignore the rest day and give all 30.
  const Case cases[] = {
      {"six days, rest Sunday", 6, "Pazar", {}, 26, "2026-06-01", false},
      {"first closed", 6, "Pazar", {exception_on("2026-06-01", false)}, 25, "2026-06-02", false},
      {"a Sunday opened", 6, "Pazar", {exception_on("2026-06-07", true)}, 27, "2026-06-01", false},
      {"other months ignored", 6, "Pazar", {exception_on("2026-07-01", false)}, 26, "2026-06-01", false},
      {"five days, rest Sunday", 5, "Pazar", {}, 22, "2026-06-01", false},
      {"five days, rest Monday", 5, "Pazartesi", {}, 21, "2026-06-02", false},
      {"three days, rest Wednesday", 3, "Carsamba", {}, 14, "2026-06-01", false},
      {"seven days", 7, "Pazar", {}, 30, "2026-06-01", false},
      {"all closed", 6, "Pazar", all_closed, 26, "2026-06-01", true},
  };
  for (const auto& c : cases) {
    OperationCanonicalPayload revision;
    revision.parameters.workdays_per_week = c.workdays;
    revision.parameters.weekly_rest_day = c.rest;
    revision.calendar_exceptions = c.exceptions;
    auto params = effective_parameters(revision);
    // Calendar relaxation is recorded on params, not in the returned days.
    auto days = calendar_days("2026-06", params, revision);
    EXPECT_EQ(days.size(), c.count) << c.name;
    ASSERT_FALSE(days.empty()) << c.name;
    EXPECT_EQ(days.front(), c.first) << c.name;
    EXPECT_TRUE(std::is_sorted(days.begin(), days.end())) << c.name;
    EXPECT_EQ(params.calendar_relaxation.has_value(), c.relaxed) << c.name;
  }
  // Five days resting Monday are Tuesday to Saturday: 2026-06-06 works, 06-07 not.
  OperationCanonicalPayload revision;
  revision.parameters.workdays_per_week = 5;
  revision.parameters.weekly_rest_day = "Pazartesi";
  auto params = effective_parameters(revision);
  auto days = calendar_days("2026-06", params, revision);
  EXPECT_NE(std::find(days.begin(), days.end(), "2026-06-06"), days.end());
  EXPECT_EQ(std::find(days.begin(), days.end(), "2026-06-07"), days.end());
}

// Closes every day except the 7th, 14th, 21st and 28th. Those are the rest Sundays anyway, so
// every working day is closed.
TEST(FleetCalendar, AllClosedReopensAndRecordsTheRelaxation) {
  OperationCanonicalPayload revision;
  for (int d = 1; d <= 30; ++d) {
    char text[16];
    std::snprintf(text, sizeof text, "2026-06-%02d", d);
    if (d % 7 != 0) revision.calendar_exceptions.push_back(exception_on(text, false));
  }
  auto params = effective_parameters(revision);
  auto days = calendar_days("2026-06", params, revision);
  ASSERT_TRUE(params.calendar_relaxation);
  const auto& r = *params.calendar_relaxation;
  EXPECT_EQ(r["code"], "all_workdays_closed");
  // All 26 closed working days are reopened, but the examples list holds only 25 of them.
  EXPECT_EQ(r["configured_closed_day_count"], 26);
  EXPECT_EQ(r["reopened_day_count"], 26);
  EXPECT_EQ(r["examples"].size(), 25u);
  EXPECT_EQ(days.size(), 26u);
}

// ---- exact minutes -------------------------------------------------------------

TEST(FleetExactMinutes, ProductCeilingsAreExact) {
  // The double form is one minute too high here.
  EXPECT_EQ(static_cast<std::int64_t>(std::ceil(50 * 1.1)), 56);
  // multiplier_millionths turns 1.1 into an integer, and scaled_minutes takes the ceiling on
  // integers. 50 × 1.1 therefore gives exactly 55.
  EXPECT_EQ(scaled_minutes(50, multiplier_millionths(1.1)), 55);
  // Every raw minute below 600 and every multiplier 1.00..3.00 against the
  // exact rational ceiling; the double form misses some of them.
  int double_wrong = 0;
  // For multipliers from 1.00 to 3.00 in steps of 0.01, the exact ceiling of raw × k / 100 is (raw
  // × k + 99) / 100 in integers. For example, raw 50 and k 110 give (5500 + 99) / 100 = 55.
  for (std::int64_t k = 100; k <= 300; ++k) {
    const double multiplier = static_cast<double>(k) / 100.0;
    for (std::int64_t raw = 0; raw < 600; ++raw) {
      const std::int64_t exact = (raw * k + 99) / 100;
      ASSERT_EQ(scaled_minutes(raw, multiplier_millionths(multiplier)), exact)
          << raw << " x " << multiplier;
      if (static_cast<std::int64_t>(std::ceil(static_cast<double>(raw) * multiplier)) != exact)
        ++double_wrong;
    }
  }
  // More than a hundred misses show that the double form is wrong in practice, not only in theory.
  EXPECT_GT(double_wrong, 100);
  // Raw minutes are milliseconds rounded up to whole minutes: 61 s gives 2 and 60 s gives 1. 59.7
  // s + 0.3 s sum in milliseconds to exactly 60 000, so the result is 1 with no float drift.
  EXPECT_EQ(raw_minutes_of_millis(seconds_to_millis(61.0)), 2);
  EXPECT_EQ(raw_minutes_of_millis(seconds_to_millis(60.0)), 1);
  EXPECT_EQ(raw_minutes_of_millis(seconds_to_millis(59.7) + seconds_to_millis(0.3)), 1);
  // One leg: ⌈61 / 60 × 1.2⌉ = ⌈1.22⌉ = 2; ⌈3000 / 60 × 1.1⌉ = 55.
  EXPECT_EQ(scaled_leg_minutes(seconds_to_millis(61.0), multiplier_millionths(1.2)), 2);
  EXPECT_EQ(scaled_leg_minutes(seconds_to_millis(3000.0), multiplier_millionths(1.1)), 55);
}

// ---- vehicle types -------------------------------------------------------------

VehicleType vehicle(double pallets, std::int64_t minutes, bool active) {
  // The type id is "T" followed by the truncated capacity, for example "T18".
  VehicleType t;
  t.vehicle_type_id = "T" + std::to_string(static_cast<int>(pallets));
  t.vehicle_type_name = t.vehicle_type_id;
  t.capacity_pallets = pallets;
  t.max_route_minutes = minutes;
  t.is_active = active;
  return t;
}

// Each case is a route of 20 pallets, with 450 minutes used when no type applies.
TEST(FleetVehicleTypes, EligibleTypesOfARoute) {
  struct Case {
    const char* name;
    std::vector<VehicleType> types;
    std::int64_t pallets;
    std::int64_t max_minutes;
    double capacity;
    bool relaxed;
  };
  // Inactive types are used only when no type is active. The active 18-pallet type is kept even
  // though it is too small. When several types are eligible, the largest capacity (25) and the
  // largest minute limit (400) are taken. With no types at all, the capacity is the route's own 20
  // pallets and the limit is the fallback 450.
  const Case cases[] = {
      {"active too small, inactive large", {vehicle(18, 400, true), vehicle(33, 500, false)}, 20, 400, 18, false},
      {"active large enough", {vehicle(18, 400, true), vehicle(25, 420, true)}, 20, 420, 25, false},
      {"both fit: largest of the eligible", {vehicle(22, 400, true), vehicle(25, 380, true)}, 20, 400, 25, false},
      {"none active", {vehicle(18, 400, false), vehicle(33, 500, false)}, 20, 500, 33, true},
      {"no types", {}, 20, 450, 20, true},
  };
  for (const auto& c : cases) {
    auto v = route_vehicle(c.types, c.pallets, 450);
    EXPECT_EQ(v.max_route_minutes, c.max_minutes) << c.name;
    EXPECT_DOUBLE_EQ(v.capacity_pallets, c.capacity) << c.name;
    EXPECT_EQ(v.inactive_vehicle_type_relaxed, c.relaxed) << c.name;
  }
}

// ---- cutting routes --------------------------------------------------------------

// One centre (index 0) and `stores` stores; every leg takes `leg` seconds
// and one kilometre unless set otherwise.
struct Grid {
  // The matrices follow their view order: centre to store (1×n), store to store (n×n) and store to
  // centre (n×1) in seconds, then the same three shapes in kilometres.
  std::size_t stores;
  std::vector<double> ds, ss, sd, dk, sk, skd;
  Grid(std::size_t n, double leg)
      : stores(n), ds(n, leg), ss(n * n, leg), sd(n, leg), dk(n, 1.0), sk(n * n, 1.0), skd(n, 1.0) {}
  // The view holds pointers into the vectors, so the Grid must outlive it and must not be resized
  // while it is in use.
  TourMatrices view() const {
    return {{ds.data(), 1, stores},  {ss.data(), stores, stores}, {sd.data(), stores, 1},
            {dk.data(), 1, stores},  {sk.data(), stores, stores}, {skd.data(), stores, 1}};
  }
};

// Store index s becomes stop "S" + s, so tours can be compared by store id.
RouteToCut route_of(const std::vector<std::size_t>& stores) {
  RouteToCut r;
  r.route_id = "R1";
  r.depot_id = "1";
  r.depot_name = "Merkez";
  for (std::size_t s : stores) {
    r.stops.push_back({"S" + std::to_string(s), 1, 2});
    r.store_indices.push_back(s);
  }
  // A 1440-minute limit with 33 pallets, so the vehicle never binds in these splitting tests.
  r.vehicle = {1440, 33.0, false};
  return r;
}

// Loading and turnaround 0, service 10, no shift break: work = travel + 10 per stop.
EffectiveParameters plain_params(std::int64_t capacity, double multiplier = 1.0) {
  OperationCanonicalPayload revision;
  revision.parameters.loading_minutes_per_route = 0;
  revision.parameters.turnaround_minutes_per_route = 0;
  revision.parameters.service_minutes_per_stop = 10;
  revision.parameters.break_minutes_per_shift = 0;
  revision.parameters.net_shift_minutes = capacity;
  revision.parameters.travel_time_multiplier = multiplier;
  return effective_parameters(revision);
}

// Reduces tours to their store ids for comparing how a route was cut.
std::vector<std::vector<std::string>> parts_of(const std::vector<Tour>& tours) {
  std::vector<std::vector<std::string>> parts;
  for (const auto& t : tours) {
    parts.emplace_back();
    for (const auto& s : t.stops) parts.back().push_back(s.store_id);
  }
  return parts;
}

// Each tour's stops are printed to compare cut points. Every part is numbered from 1, and its
// duration is the sum of the loading, travel, service and turnaround minutes.
TEST(FleetSplitRoute, FewestPartsWithTheLongestLastPart) {
  Grid grid(4, 60.0);
  const auto m = grid.view();
  struct Case {
    const char* name;
    std::vector<std::size_t> stores;
    std::int64_t capacity;
    std::vector<std::vector<std::string>> parts;
  };
  // Work: one stop 12, two stops 23, three 34.
  const Case cases[] = {
      {"fits whole", {0, 1, 2}, 450, {{"S0", "S1", "S2"}}},
      {"two per tour: the last part is the longer", {0, 1, 2}, 25, {{"S0"}, {"S1", "S2"}}},
      {"one per tour", {0, 1, 2}, 20, {{"S0"}, {"S1"}, {"S2"}}},
      {"a store twice", {0, 1, 0}, 450, {{"S0"}, {"S1", "S0"}}},
      {"a store twice, adjacent", {1, 1}, 450, {{"S1"}, {"S1"}}},
  };
  for (const auto& c : cases) {
    auto tours = split_route(route_of(c.stores), m, plain_params(c.capacity), {});
    EXPECT_EQ(parts_of(tours), c.parts) << c.name;
    for (std::size_t k = 0; k < tours.size(); ++k) {
      EXPECT_EQ(tours[k].split_part, static_cast<std::int64_t>(k + 1)) << c.name;
      EXPECT_EQ(tours[k].duration_minutes,
                tours[k].loading_minutes + tours[k].travel_minutes + tours[k].service_minutes +
                    tours[k].turnaround_minutes)
          << c.name;
      EXPECT_LE(tours[k].duration_minutes, tours[k].effective_work_capacity_minutes) << c.name;
    }
  }
  auto tours = split_route(route_of({0, 1, 2}), m, plain_params(25), {});
  ASSERT_EQ(tours.size(), 2u);
  // The second part travels 1 minute out, 1 between and 1 back. Its arrivals fall at 1 and at 1 +
  // 10 service + 1 travel = 12.
  EXPECT_EQ(tours[1].travel_minutes, 3);
  EXPECT_EQ(tours[1].service_minutes, 20);
  EXPECT_DOUBLE_EQ(tours[1].distance_km, 3.0);
  EXPECT_EQ(tours[1].stop_arrival_offsets, (std::vector<std::int64_t>{1, 12}));
  // 6 is three times the 2 each route_of stop carries, so route_pallets describes the whole source
  // route, not this part.
  EXPECT_EQ(tours[1].route_pallets, 6);
}

// Generated routes over uneven one-decimal legs: every stop lands in
// exactly one tour, in route order, no tour repeats a store, and every tour
// fits the route's effective capacities.
TEST(FleetSplitRoute, GeneratedRoutesKeepEveryStopOnce) {
  // A fixed seed keeps the generated routes the same on every run. Legs range from 30.0 to 4000.0
  // seconds with one decimal.
  std::mt19937 rng(41);
  const std::size_t stores = 12;
  Grid grid(stores, 0.0);
  std::uniform_int_distribution<int> tenths(300, 40000);
  for (auto* v : {&grid.ds, &grid.ss, &grid.sd}) for (auto& x : *v) x = tenths(rng) / 10.0;
  std::uniform_int_distribution<int> length(1, 20), store(0, static_cast<int>(stores) - 1),
      capacity(60, 500);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::size_t> route;
    for (int i = length(rng); i > 0; --i) route.push_back(static_cast<std::size_t>(store(rng)));
    // Sixty routes of 1 to 20 stops, with stores repeated, capacities of 60 to 500 minutes and a
    // multiplier of 1.37.
    const auto tours = split_route(route_of(route), grid.view(), plain_params(capacity(rng), 1.37), {});
    std::vector<std::string> joined;
    for (const auto& t : tours) {
      std::set<std::string> own;
      for (const auto& stop : t.stops) {
        joined.push_back(stop.store_id);
        // A store appearing twice in one tour makes insert return false.
        EXPECT_TRUE(own.insert(stop.store_id).second) << "round " << round;
      }
      EXPECT_LE(t.duration_minutes, t.effective_work_capacity_minutes);
      EXPECT_LE(t.elapsed_minutes, t.effective_elapsed_capacity_minutes);
      // With a multiplier of at least 1, scaled travel never falls below raw travel.
      EXPECT_GE(t.travel_minutes, t.raw_travel_minutes);
    }
    std::vector<std::string> expected;
    for (std::size_t s : route) expected.push_back("S" + std::to_string(s));
    // Joining all parts must give back the route's stops exactly, in order.
    EXPECT_EQ(joined, expected) << "round " << round;
  }
}

TEST(FleetSplitRoute, AStopThatCannotFitRaisesTheCapacity) {
  Grid grid(2, 60.0);
  // ss[1] is the row-major cell from store 0 to store 1. Every leg to or from store 1 takes 240
  // minutes.
  grid.ds[1] = grid.sd[1] = grid.ss[1] = 240 * 60.0;  // store 1: four hours each way
  const auto m = grid.view();
  auto params = plain_params(450);
  params.parameters.service_minutes_per_stop = 20;  // 480 driving + 20 = 500
  auto tours = split_route(route_of({1}), m, params, {});
  ASSERT_EQ(tours.size(), 1u);
  EXPECT_EQ(tours[0].duration_minutes, 500);
  EXPECT_EQ(tours[0].configured_work_capacity_minutes, 450);
  // A stop that cannot fit even alone is not dropped. Its tour's capacity is raised to the 500
  // minutes it needs, while the configured 450 is still reported.
  EXPECT_EQ(tours[0].effective_work_capacity_minutes, 500);
  EXPECT_EQ(tours[0].driving_break_minutes, 45);
  // Elapsed time adds the 45-minute driving break: 500 + 45 = 545. Its capacity is raised to
  // match.
  EXPECT_EQ(tours[0].elapsed_minutes, 545);
  EXPECT_EQ(tours[0].effective_elapsed_capacity_minutes, 545);
  // With a short stop beside it, the long one rides alone.
  tours = split_route(route_of({0, 1}), m, params, {});
  EXPECT_EQ(parts_of(tours), (std::vector<std::vector<std::string>>{{"S0"}, {"S1"}}));
}

TEST(FleetSplitRoute, TravelMinutesUseExactCeilings) {
  struct Case {
    const char* name;
    double out_seconds;
    double multiplier;
    std::int64_t raw, travel, first_arrival;
  };
  // The travel totals follow the ceiling of raw minutes × multiplier: 2 × 1.2 = 2.4 gives 3. The
  // first arrival takes the leg's own ceiling, ⌈61 / 60 × 1.2⌉ = 2. In the second case both give
  // 55.
  const Case cases[] = {
      {"61 s x 1.2", 61.0, 1.2, 2, 3, 2},
      {"50 min x 1.1", 3000.0, 1.1, 50, 55, 55},
      {"one-decimal seconds", 59.7, 1.0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Grid grid(1, 0.0);
    grid.ds[0] = c.out_seconds;
    // Only this case has a return leg, so its raw minute comes from 59.7 + 0.3 = 60.0 s summed
    // exactly.
    if (std::string(c.name) == "one-decimal seconds") grid.sd[0] = 0.3;
    auto tours = split_route(route_of({0}), grid.view(), plain_params(450, c.multiplier), {});
    ASSERT_EQ(tours.size(), 1u);
    EXPECT_EQ(tours[0].raw_travel_minutes, c.raw) << c.name;
    EXPECT_EQ(tours[0].travel_minutes, c.travel) << c.name;
    EXPECT_EQ(tours[0].stop_arrival_offsets.at(0), c.first_arrival) << c.name;
  }
}

TEST(FleetSplitRoute, StoreRulesGiveServiceAndWindows) {
  OperationCanonicalPayload revision;
  StoreTimeWindow w;
  w.store_id = "S1";
  w.window_start = "23:00";
  w.window_end = "02:00";
  w.service_minutes_override = 25;
  revision.store_time_windows.push_back(w);
  const auto rules = store_rules(revision);
  Grid grid(2, 60.0);
  auto tours = split_route(route_of({0, 1}), grid.view(), plain_params(450), rules);
  ASSERT_EQ(tours.size(), 1u);
  // S1's override of 25 plus the default 10 for S0 gives 35.
  EXPECT_EQ(tours[0].service_minutes, 35);
  // store_windows has one optional entry per stop. S0 has no window.
  EXPECT_FALSE(tours[0].store_windows[0]);
  ASSERT_TRUE(tours[0].store_windows[1]);
  EXPECT_EQ(tours[0].store_windows[1]->first, "23:00");
}

TEST(FleetSplitRoute, EmptySequenceIsRefused) {
  Grid grid(1, 60.0);
  EXPECT_EQ(error_of([&] { split_route(route_of({}), grid.view(), plain_params(450), {}); }),
            "Bos filo turu olusturulamaz.");
}

// ---- routes of a source ----------------------------------------------------------

RouteRow row(const std::string& vehicle, std::int64_t seq, const std::string& store,
             const std::string& depot = "1") {
  // A row with no store is the return row, with visit 0 and 0 pallets. A store row has visit 1 and
  // 4 pallets. The depot name is left blank.
  return {vehicle, depot, "", seq, store, store.empty() ? 0 : 1, store.empty() ? 0 : 4};
}

// Stores S0, S1, and so on map to matrix indices 0, 1, and so on. A single centre "1" sits at
// index 0.
SourceLists lists_of(std::size_t stores) {
  SourceLists lists;
  for (std::size_t i = 0; i < stores; ++i) lists.stores["S" + std::to_string(i)] = i;
  lists.centres["1"] = 0;
  lists.centre_names["1"] = "Kadikoy";
  return lists;
}

TEST(FleetCutRoutes, EveryStopOnceInRouteOrder) {
  Grid grid(4, 60.0);
  OperationCanonicalPayload revision;
  OperationCenter centre;
  centre.depot_id = "001";
  centre.depot_name = "Kadikoy";
  centre.is_active = false;
  centre.loading_minutes_override = 45;
  revision.centers.push_back(centre);
  // Rows arrive out of order. Each route is gathered by vehicle and ordered by sequence, and each
  // ends with its return row.
  const std::vector<RouteRow> rows = {row("B", 2, "S2"), row("B", 1, "S1"), row("B", 3, ""),
                                      row("A", 1, "S0"), row("A", 2, "S3"), row("A", 3, "S0"),
                                      row("A", 4, "")};
  // The centre is stored as "001" but matches route centre "1". It is inactive and is used anyway,
  // with a flag set on the tour.
  auto set = cut_routes(rows, lists_of(4), grid.view(), effective_parameters(revision), revision);
  EXPECT_EQ(set.route_count, 2u);
  ASSERT_EQ(set.tours.size(), 3u);  // B whole, A in two (S0 twice)
  EXPECT_EQ(parts_of(set.tours),
            (std::vector<std::vector<std::string>>{{"S1", "S2"}, {"S0"}, {"S3", "S0"}}));
  EXPECT_EQ(set.tours[0].source_route_id, "B");
  EXPECT_EQ(set.tours[0].depot_name, "Kadikoy");
  EXPECT_EQ(set.tours[0].loading_minutes, 45);
  EXPECT_TRUE(set.tours[0].inactive_center_relaxed);
  EXPECT_TRUE(set.tours[0].inactive_vehicle_type_relaxed);  // no vehicle types
  // With no vehicle types, the capacity is route A's pallets: three store rows of 4, so 12.
  EXPECT_DOUBLE_EQ(set.tours[1].vehicle_capacity_pallets, 12.0);
  EXPECT_EQ(set.tours[2].split_part, 2);
}

TEST(FleetCutRoutes, BrokenRoutesAreRefusedByName) {
  Grid grid(3, 60.0);
  OperationCanonicalPayload revision;
  struct Case {
    const char* name;
    std::vector<RouteRow> rows;
    std::string message;
  };
  // Route ids are trimmed before comparison, so "A" and "A " collide. Sequences must have no gaps,
  // and each route must have one centre known to the lists. Each route needs at least one store
  // row and exactly one return row, and that row must come last. Every store must be in the lists.
  const Case cases[] = {
      {"blank id", {row(" ", 1, "S0"), row(" ", 2, "")}, "Stage 2 route kimlikleri gecersiz."},
      {"ids equal once trimmed", {row("A", 1, "S0"), row("A", 2, ""), row("A ", 1, "S1"), row("A ", 2, "")},
       "Stage 2 route kimlikleri gecersiz."},
      {"gap in sequence", {row("A", 1, "S0"), row("A", 3, "")}, "Stage 2 rota sirasi kesintisiz degil: A"},
      {"two centres", {row("A", 1, "S0"), row("A", 2, "", "2")}, "Stage 2 rota birden cok merkez iceriyor: A"},
      {"unknown centre", {row("A", 1, "S0", "9"), row("A", 2, "", "9")}, "Stage 2 rota merkezi snapshot'ta yok: 9"},
      {"no store", {row("A", 1, "")}, "Stage 2 rota magaza ziyareti icermiyor: A"},
      {"no closing row", {row("A", 1, "S0"), row("A", 2, "S1")}, "Stage 2 rota merkeze donus satiriyla bitmiyor: A"},
      {"two closing rows", {row("A", 1, "S0"), row("A", 2, ""), row("A", 3, "S1"), row("A", 4, "")},
       "Stage 2 rota merkeze donus satiriyla bitmiyor: A"},
      {"unknown store", {row("A", 1, "S9"), row("A", 2, "")}, "Stage 2 rota magaza/ziyaret verisi gecersiz: A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                cut_routes(c.rows, lists_of(3), grid.view(), effective_parameters(revision), revision);
              }),
              c.message)
        << c.name;
  }
  auto zero = std::vector<RouteRow>{row("A", 1, "S0"), row("A", 2, "")};
  // A store row delivering 0 pallets is refused like an unknown store.
  zero[0].pallets = 0;
  EXPECT_EQ(error_of([&] { cut_routes(zero, lists_of(3), grid.view(), effective_parameters(revision), revision); }),
            "Stage 2 rota magaza/ziyaret verisi gecersiz: A");
  // No rows at all give an empty set, not an error.
  EXPECT_EQ(cut_routes({}, lists_of(3), grid.view(), effective_parameters(revision), revision).route_count, 0u);
}

// ---- a staged source on disk ------------------------------------------------------

// Two centres, three stores, every leg 120 s and 2 km.
struct SourceFolder {
  testing::TempDir dir;
  fs::path routes;
  SourceFolder() {
    // "01" and "0100" carry leading zeros, which the tours expect to see normalised to centre 1
    // and store 100. Centre 2 has a blank name.
    routes = dir.write("Results/routes.csv",
                       "Depot,DepotName,VehicleID,Sequence,StoreID,VisitNo,DeliveredPallet\n"
                       "01,Kadikoy,V1,1,0100,1,3\n"
                       "01,Kadikoy,V1,2,0101,1,2.7\n"
                       "01,Kadikoy,V1,3,,,\n"
                       "2,,V2,1,102,1,5\n"
                       "2,,V2,2,,,\n");
    dir.write("Data/store_list_2026.csv", "StoreID,StoreName\n100,A\n101,B\n102,C\n");
    // The district list supplies the centre names that the route file leaves blank.
    dir.write("Data/district_list_2026.csv", "DistrictID,District\n1,Kadikoy\n2,Uskudar\n");
    // Matrix shapes follow the number of centres and stores: 2×3, 3×3 and 3×2. Each has a seconds
    // file and a kilometre file.
    write("district_store", 2, 3);
    write("store_store", 3, 3);
    write("store_district", 3, 2);
  }
  // Fills every cell with the same seconds value and 2 km. Writing a stem again replaces both of
  // its files.
  void write(const std::string& stem, std::size_t rows, std::size_t cols, double seconds = 120.0) {
    std::vector<double> sec(rows * cols, seconds), km(rows * cols, 2.0);
    io::write_npy(dir / ("Data/" + stem + "_seconds_2026.npy"), sec, {rows, cols});
    io::write_npy(dir / ("Data/" + stem + "_km_2026.npy"), km, {rows, cols});
  }
  TourSet load() const {
    OperationCanonicalPayload revision;
    // A default revision, so every tour uses the general parameters.
    return load_and_split_tours(routes, dir / "Data", 2026, effective_parameters(revision), revision);
  }
};

TEST(FleetLoadSource, StagedFilesBecomeTours) {
  SourceFolder source;
  auto set = source.load();
  EXPECT_EQ(set.route_count, 2u);
  ASSERT_EQ(set.tours.size(), 2u);
  EXPECT_EQ(parts_of(set.tours), (std::vector<std::vector<std::string>>{{"100", "101"}, {"102"}}));
  // The 2.7 pallets of store 101 become 2, which gives a route total of 3 + 2 = 5.
  EXPECT_EQ(set.tours[0].stops[1].pallets, 2);  // the fraction is dropped
  EXPECT_EQ(set.tours[0].route_pallets, 5);
  // Three legs of 120 s give 6 raw minutes, and three legs of 2 km give 6 km.
  EXPECT_EQ(set.tours[0].raw_travel_minutes, 6);
  EXPECT_DOUBLE_EQ(set.tours[0].distance_km, 6.0);
  EXPECT_EQ(set.tours[1].depot_name, "Uskudar");  // from the district list
}

TEST(FleetLoadSource, BadFilesAreRefusedByName) {
  {
    SourceFolder source;
    // The missing columns are listed in header order.
    source.dir.write("Results/routes.csv", "Depot,VehicleID,Sequence,StoreID\n");
    EXPECT_EQ(error_of([&] { source.load(); }),
              "Stage 2 rota kolonlari eksik: DepotName, VisitNo, DeliveredPallet");
  }
  {
    SourceFolder source;
    // store_store must be 3×3 for three stores, so 3×2 is refused by file name.
    source.write("store_store", 3, 2);
    EXPECT_EQ(error_of([&] { source.load(); }),
              "Sure/mesafe matrisi gecersiz: store_store_seconds_2026.npy");
  }
  {
    SourceFolder source;
    // A negative duration is refused like a wrong shape.
    source.write("store_district", 3, 2, -1.0);
    EXPECT_EQ(error_of([&] { source.load(); }),
              "Sure/mesafe matrisi gecersiz: store_district_seconds_2026.npy");
  }
  {
    SourceFolder source;
    // 100 and 0100 normalise to the same id, so the list is refused as a duplicate.
    source.dir.write("Data/store_list_2026.csv", "StoreID\n100\n0100\n102\n");
    EXPECT_EQ(error_of([&] { source.load(); }), "Kimlik listesi gecersiz: store_list_2026.csv");
  }
  {
    SourceFolder source;
    source.dir.write("Results/routes.csv",
                     "Depot,DepotName,VehicleID,Sequence,StoreID,VisitNo,DeliveredPallet\n");
    // A route file with only a header yields zero routes, not an error.
    EXPECT_EQ(source.load().route_count, 0u);
  }
}

// A real Stage 2 route run, staged as a fleet source: its tours hold every
// store row of the route file exactly once, in route order.
class FleetToursOfSource : public fleet_fixtures::FleetSourceTest {};

TEST_F(FleetToursOfSource, StagedStage2RunCoversEveryStop) {
  const RunPublic managed = stage1_run();
  const RunPublic routes = stage2_run(managed.id, "all_depots_actual");
  ASSERT_TRUE(routes.result);
  const FleetSourceContext context = validate_fleet_source(*registry, routes.id, 2026);
  const fs::path workspace = dir / "fleet-run" / "workspace";
  fs::create_directories(workspace);
  const FleetSourceContext staged = stage_fleet_source_snapshot(context, workspace);

  OperationCanonicalPayload revision;
  // The default revision has multiplier 1, so scaled travel equals raw travel.
  const auto set = load_and_split_tours(staged, effective_parameters(revision), revision);
  ASSERT_GT(set.route_count, 0u);
  std::map<std::string, std::vector<std::string>> from_tours;
  for (const auto& t : set.tours) {
    EXPECT_EQ(t.travel_minutes, t.raw_travel_minutes);  // multiplier 1
    for (const auto& stop : t.stops) from_tours[t.source_route_id].push_back(stop.store_id);
  }
  // The staged route file is read independently of the tour code, to rebuild the expected stops.
  const io::CsvTable table = io::read_csv_table(staged.route_path);
  std::size_t vehicle = 0, sequence = 0, store = 0;
  // Columns are located by header name. An index stays 0 if its name is absent.
  for (std::size_t i = 0; i < table.header.size(); ++i) {
    if (table.header[i] == "VehicleID") vehicle = i;
    if (table.header[i] == "Sequence") sequence = i;
    if (table.header[i] == "StoreID") store = i;
  }
  std::map<std::string, std::map<double, std::string>> by_route;
  for (const auto& row : table.rows)
    if (!row[store].empty()) by_route[row[vehicle]][std::stod(row[sequence])] = normalize_id_text(row[store]);
  // Every vehicle with a store row must have become exactly one source route.
  EXPECT_EQ(by_route.size(), set.route_count);
  for (const auto& [route, stops] : by_route) {
    std::vector<std::string> expected;
    for (const auto& [seq, id] : stops) expected.push_back(id);
    EXPECT_EQ(from_tours[route], expected) << route;
  }
}

}  // namespace
}  // namespace velotrasan
