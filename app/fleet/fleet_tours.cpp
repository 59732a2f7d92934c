/*
 * Turns a Stage 2 route file into fleet tours, and validates the operation settings those tours
 * are measured against. effective_parameters checks an operation revision's parameters and derives
 * shift capacities and a fixed-point travel multiplier; depot_parameters applies one centre's
 * overrides to that result, and calendar_days lists the month's working dates.
 * load_and_split_tours reads the route CSV, the store and district lists and six distance/time
 * matrices. cut_routes checks each route and picks its per-depot parameters and vehicle limits,
 * then split_route cuts it into the fewest contiguous sub-tours that fit the work and elapsed
 * caps. Minute values are integers built from milliseconds and millionths, always rounded up.
 */
#include "app/fleet/fleet_tours.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/fleet/fleet_sources.h"
#include "app/io/csv.h"
#include "app/io/npy.h"

namespace velotrasan {

// ---- exact minute arithmetic ---------------------------------------------------

std::int64_t multiplier_millionths(double multiplier) {
  // Fixed point with six decimals, so that scaling minutes stays in integer arithmetic; for
  // example, 1.15 becomes 1150000.
  return static_cast<std::int64_t>(std::llround(multiplier * 1'000'000.0));
}

// Rounds to the nearest millisecond; 61.25 s becomes 61250.
std::int64_t seconds_to_millis(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

// Non-positive numerators give 0 instead of a negative quotient; b is expected to be positive. For
// example, ceil_div(120001, 60000) = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// Rounds the scaled value up to a whole minute: 47 minutes at 1150000 gives 54050000 / 1000000,
// which rounds up to 55.
std::int64_t scaled_minutes(std::int64_t minutes, std::int64_t multiplier_micro) {
  return ceil_div(minutes * multiplier_micro, 1'000'000);
}

// Any started minute counts as a whole minute, so 60001 ms becomes 2.
std::int64_t raw_minutes_of_millis(std::int64_t millis) { return ceil_div(millis, 60'000); }

// Scales the milliseconds before converting them to minutes, so only one rounding happens: 90000
// ms at 1150000 gives ceil(1.725) = 2 minutes.
std::int64_t scaled_leg_minutes(std::int64_t millis, std::int64_t multiplier_micro) {
  // millis below 2^40 (about 35 years) and multipliers up to 3e6 stay in range.
  return ceil_div(millis * multiplier_micro, 60'000LL * 1'000'000LL);
}

// ---- effective parameters ------------------------------------------------------

namespace {

// Reads fixed positions 0-1 and 3-4, so the text must already be in the "HH:MM" form; "07:30"
// gives 450. std::stoi throws if those positions hold no digits.
int clock_minutes(const std::string& text) {
  return std::stoi(text.substr(0, 2)) * 60 + std::stoi(text.substr(3, 2));
}

// Converts a ValueError from normalization into a FleetPlanningError that names the parameter key,
// and returns the normalized clock text.
std::string checked_clock(const std::string& key, const std::string& value) {
  try {
    return normalize_clock_time(value);
  } catch (const ValueError&) {
    throw FleetPlanningError("Operasyon saat degeri HH:MM biciminde degil: " + key);
  }
}

// Strips only ASCII space, tab, CR and LF; text that is all blanks becomes empty.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Lower-cases ASCII and the Turkish capitals of the day names.
std::string fold(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are lower-cased one at a time. Any other byte starts a two-byte unit that is
    // mapped or copied as it is.
    if (c < 0x80) {
      out += static_cast<char>(std::tolower(c));
      continue;
    }
    // At the end of the string, substr yields a single byte, which is copied unchanged.
    std::string two = s.substr(i, 2);
    if (two == "\xC3\x87") out += "\xC3\xA7";       // Ç → ç
    else if (two == "\xC5\x9E") out += "\xC5\x9F";  // Ş → ş
    else if (two == "\xC4\xB0") out += "i";         // İ → i
    else if (two == "\xC3\x9C") out += "\xC3\xBC";  // Ü → ü
    else if (two == "\xC3\x96") out += "\xC3\xB6";  // Ö → ö
    else if (two == "\xC4\x9E") out += "\xC4\x9F";  // Ğ → ğ
    else out += two;
    // Skips the second byte of the pair that was just handled.
    ++i;
  }
  return out;
}

}  // namespace

// Takes the difference modulo 1440 so that a window can cross midnight. 22:00 to 06:00 gives ((360
// - 1320) % 1440 + 1440) % 1440 = 480. Equal start and end count as a full 1440-minute day, not as
// zero.
std::int64_t shift_window_minutes(const std::string& start, const std::string& end) {
  int diff = ((clock_minutes(end) - clock_minutes(start)) % 1440 + 1440) % 1440;
  return diff == 0 ? 1440 : diff;
}

// Monday is 0 and Sunday is 6. The name is trimmed and folded first, so capitals and surrounding
// blanks still match, and the map holds both the spellings with Turkish letters and the ASCII
// ones. Any other name throws.
int weekly_rest_day_index(const std::string& name) {
  static const std::map<std::string, int> days = {
      {"pazartesi", 0}, {"sal\xC4\xB1", 1},          {"sali", 1},
      {"\xC3\xA7" "ar\xC5\x9F" "amba", 2},           {"carsamba", 2},
      {"per\xC5\x9F" "embe", 3},                     {"persembe", 3},
      {"cuma", 4},      {"cumartesi", 5},            {"pazar", 6}};
  auto it = days.find(fold(trim(name)));
  if (it == days.end())
    throw FleetPlanningError("weekly_rest_day desteklenen bir hafta gunu olmalidir.");
  return it->second;
}

// Recomputes every derived value from `parameters`, so it must run again after any parameter
// changes, as depot_parameters does. For example, net 480 plus overtime 60 gives a night capacity
// of 540, and a 22:00-06:00 window (480) plus 60 gives an elapsed capacity of 540.
void EffectiveParameters::derive() {
  gross_shift_window_minutes = shift_window_minutes(parameters.shift_start, parameters.shift_end);
  night_capacity_minutes = parameters.net_shift_minutes + parameters.nightly_overtime_minutes;
  elapsed_capacity_minutes = gross_shift_window_minutes + parameters.nightly_overtime_minutes;
  multiplier_micro = multiplier_millionths(parameters.travel_time_multiplier);
}

// Extends the plain parameter JSON with the derived values. constraint_modes.at throws unless
// every key from constraint_rule_keys is present. planning_month and calendar_relaxation appear
// only once they have been set.
Json EffectiveParameters::to_json() const {
  Json j = parameters.to_json();
  j["weekly_rest_day_index"] = weekly_rest_day_index;
  j["night_capacity_minutes"] = night_capacity_minutes;
  j["gross_shift_window_minutes"] = gross_shift_window_minutes;
  j["elapsed_capacity_minutes"] = elapsed_capacity_minutes;
  Json modes = Json::object();
  for (const auto& key : constraint_rule_keys())
    modes[key] = constraint_modes.at(key) == ConstraintMode::hard ? "HARD" : "SOFT";
  j["constraint_modes"] = modes;
  Json overrides = Json::object();
  for (const auto& [date, window] : calendar_shift_overrides)
    overrides[date] = Json::array({window.first, window.second});
  j["calendar_shift_overrides"] = overrides;
  if (planning_month) j["planning_month"] = *planning_month;
  if (calendar_relaxation) j["calendar_relaxation"] = *calendar_relaxation;
  return j;
}

// Checks run in a fixed order, and the first failure is thrown with its own message. The clocks
// are normalized before derive() reads them at fixed positions.
EffectiveParameters effective_parameters(const OperationCanonicalPayload& revision,
                                         const std::vector<std::string>& request_overrides) {
  EffectiveParameters e;
  e.parameters = revision.parameters;
  auto& p = e.parameters;
  p.shift_start = checked_clock("shift_start", p.shift_start);
  p.shift_end = checked_clock("shift_end", p.shift_end);
  if (p.workdays_per_week < 1 || p.workdays_per_week > 7)
    throw FleetPlanningError("workdays_per_week 1-7 araliginda olmalidir.");
  e.weekly_rest_day_index = weekly_rest_day_index(p.weekly_rest_day);
  if (p.net_shift_minutes < 1) throw FleetPlanningError("Net vardiya suresi pozitif olmalidir.");
  if (p.nightly_overtime_minutes < 0) throw FleetPlanningError("Gece fazla mesaisi negatif olamaz.");
  // Written as a negated comparison so that NaN is rejected along with values below 1.
  if (!(p.travel_time_multiplier >= 1.0))
    throw FleetPlanningError("Seyahat suresi carpani 1'den kucuk olamaz.");
  const std::pair<const char*, std::int64_t> non_negative[] = {
      {"loading_minutes_per_route", p.loading_minutes_per_route},
      {"service_minutes_per_stop", p.service_minutes_per_stop},
      {"turnaround_minutes_per_route", p.turnaround_minutes_per_route},
      {"minimum_reserve_vehicles_per_depot", p.minimum_reserve_vehicles_per_depot}};
  for (const auto& [key, value] : non_negative)
    if (value < 0) throw FleetPlanningError(std::string("Operasyon parametresi negatif olamaz: ") + key);
  // The negated range test also rejects NaN.
  if (!(p.reserve_vehicle_percent >= 0.0 && p.reserve_vehicle_percent <= 100.0))
    throw FleetPlanningError("Yedek arac yuzdesi 0-100 araliginda olmalidir.");

  // Only keys that appear in operation_parameter_table are reported, in the table's order; unknown
  // keys pass silently. ["foo"] is accepted, while ["shift_start", "foo"] throws and names
  // shift_start.
  if (!request_overrides.empty()) {
    std::set<std::string> set(request_overrides.begin(), request_overrides.end());
    std::string keys;
    for (const auto& parameter : operation_parameter_table()) {
      if (!set.count(parameter.key)) continue;
      if (!keys.empty()) keys += ", ";
      keys += parameter.key;
    }
    if (!keys.empty())
      throw FleetPlanningError(
          "Filo operasyon parametrelerinin tek kaynagi etkin Excel revizyonudur; request override "
          "kullanilamaz: " + keys);
  }
  // Must follow the clock normalization above, because shift_window_minutes reads "HH:MM"
  // positions.
  e.derive();
  e.constraint_modes = default_constraint_modes();
  // The revision's modes replace the defaults key by key; keys the revision leaves out keep their
  // default mode.
  for (const auto& [key, mode] : revision.constraint_modes) e.constraint_modes[key] = mode;

  // Centre override pairs are only checked here; depot_parameters applies a pair only when both
  // ends are set.
  for (const auto& center : revision.centers)
    if (center.shift_start_override.has_value() != center.shift_end_override.has_value())
      throw FleetPlanningError(
          "Merkez vardiya baslangic/bitis override saatleri birlikte girilmelidir.");
  for (const auto& ex : revision.calendar_exceptions) {
    if (ex.shift_start_override.has_value() != ex.shift_end_override.has_value())
      throw FleetPlanningError(
          "Takvim vardiya baslangic/bitis override saatleri birlikte girilmelidir.");
    // Keyed by the first ten characters of the date. A later exception for the same day replaces
    // the window of an earlier one.
    if (ex.shift_start_override && ex.shift_end_override)
      e.calendar_shift_overrides[ex.date.substr(0, 10)] = {*ex.shift_start_override,
                                                           *ex.shift_end_override};
  }
  return e;
}

// Collects the names of the scenario's operation fields that are not null. effective_parameters
// then rejects those that are real operation parameters.
std::vector<std::string> scenario_parameter_overrides(const ScenarioParameters& parameters) {
  std::vector<std::string> keys;
  const OJson fields = parameters.operation_fields();
  for (const auto& [key, value] : fields.items())
    if (!value.is_null()) keys.push_back(key);
  return keys;
}

// Accepts either a bare canonical payload or a wrapper that holds it under "canonical". A
// top-level "source_binding" makes the object itself the payload, even when "canonical" is
// present.
OperationCanonicalPayload operation_payload_of(const Json& revision) {
  if (!revision.is_object()) throw FleetPlanningError("Operasyon revizyonu okunamadi.");
  const Json* payload = &revision;
  auto canonical = revision.find("canonical");
  if (canonical != revision.end() && !revision.contains("source_binding")) {
    if (!canonical->is_object())
      throw FleetPlanningError("Operasyon revizyonu canonical verisi gecersiz.");
    payload = &*canonical;
  }
  // Whole-number parameters first, so the message names the key.
  auto parameters = payload->find("parameters");
  if (parameters != payload->end() && parameters->is_object())
    for (const auto& parameter : operation_parameter_table()) {
      if (parameter.type != OperationParameterType::integer) continue;
      auto value = parameters->find(parameter.key);
      if (value == parameters->end()) continue;
      // Floats with no fraction, such as 30.0, count as whole numbers; 30.5 throws and names the
      // key. Values that are not numbers are left for from_json to reject.
      const bool whole = value->is_number_integer() ||
                         (value->is_number_float() && std::trunc(value->get<double>()) == value->get<double>());
      if (!whole) throw FleetPlanningError(std::string("Operasyon parametresi tam sayi degil: ") + parameter.key);
    }
  try {
    // Every RecordValidationError becomes the same generic message, so only the whole-number check
    // above names a key.
    return OperationCanonicalPayload::from_json(*payload);
  } catch (const RecordValidationError&) {
    throw FleetPlanningError("Operasyon revizyonu okunamadi.");
  }
}

EffectiveParameters effective_parameters(const Json& revision,
                                         const std::vector<std::string>& request_overrides) {
  // Parses the revision JSON with operation_payload_of and applies the same checks as the payload
  // overload.
  return effective_parameters(operation_payload_of(revision), request_overrides);
}

const OperationCenter* find_center(const OperationCanonicalPayload& revision,
                                   const std::string& depot_id) {
  // Ids are compared after normalize_id_text on both sides. The first matching centre wins, and
  // nullptr means no centre row exists.
  const std::string id = normalize_id_text(depot_id);
  for (const auto& center : revision.centers)
    if (normalize_id_text(center.depot_id) == id) return &center;
  return nullptr;
}

EffectiveParameters depot_parameters(const EffectiveParameters& general,
                                     const OperationCenter* center) {
  // Starts from a copy of the general values. Loading and turnaround overrides apply one by one,
  // but the shift only as a complete pair. derive() then recomputes the window and capacities for
  // this centre; the multiplier stays the general one.
  EffectiveParameters e = general;
  if (center) {
    if (center->loading_minutes_override)
      e.parameters.loading_minutes_per_route = *center->loading_minutes_override;
    if (center->turnaround_minutes_override)
      e.parameters.turnaround_minutes_per_route = *center->turnaround_minutes_override;
    if (center->shift_start_override && center->shift_end_override) {
      e.parameters.shift_start = *center->shift_start_override;
      e.parameters.shift_end = *center->shift_end_override;
    }
  }
  e.derive();
  return e;
}

// ---- working calendar ----------------------------------------------------------

namespace {

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // Shifts the year so that it starts in March and the leap day falls last, then counts 400-year
  // eras of 146097 days. Tracing 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4
  // × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule; m must lie in 1..12, or the table index goes out of range.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

}  // namespace

// Returns the month's working dates as "YYYY-MM-DD". If no day stays open, it returns the
// weekday-based days without the exceptions and records the relaxation in params, which is why
// params is taken by non-const reference.
std::vector<std::string> calendar_days(const std::string& month, EffectiveParameters& params,
                                       const OperationCanonicalPayload& revision) {
  int y = 0, m = 0;
  char tail = 0;
  // The size check of 7 and the required count of 2 together accept only "YYYY-MM" with a month of
  // 1 to 12.
  if (month.size() != 7 || std::sscanf(month.c_str(), "%4d-%2d%c", &y, &m, &tail) != 2 || m < 1 ||
      m > 12)
    throw FleetPlanningError("Planlama ayi YYYY-MM biciminde olmalidir.");
  const int workdays = static_cast<int>(params.parameters.workdays_per_week);
  const int rest = params.weekly_rest_day_index;
  // The allowed weekdays (0 = Monday).
  std::set<int> allowed;
  // With seven workdays no rest day is removed; otherwise the rest day is excluded.
  for (int wd = 0; wd < 7; ++wd)
    if (workdays == 7 || wd != rest) allowed.insert(wd);
  // Fewer than six workdays keep the earliest weekdays left: with 5 workdays and rest day 6
  // (Sunday), {0..5} becomes {0..4}, Monday to Friday.
  if (workdays < 6) {
    std::set<int> first;
    for (int wd : allowed)
      if (static_cast<int>(first.size()) < workdays) first.insert(wd);
    allowed = first;
  }
  std::map<std::string, bool> exceptions;
  for (const auto& ex : revision.calendar_exceptions) {
    std::string date = ex.date.substr(0, 10);
    // Only exceptions that fall inside this month are kept; is_working_day can open a closed day
    // or close an open one.
    if (date.compare(0, 7, month) == 0) exceptions[date] = ex.is_working_day;
  }
  std::vector<std::string> base, days;
  char text[32];
  for (int d = 1; d <= days_in_month(y, m); ++d) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    // Day 0 (1970-01-01) was a Thursday, which is index 3, so (days % 7 + 10) % 7 maps it to 3.
    // The +10 keeps dates before 1970 non-negative, because % 7 can be as low as -6.
    const int weekday = static_cast<int>(
        ((days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) % 7) + 10) % 7);
    const bool open = allowed.count(weekday) > 0;
    if (open) base.push_back(text);
    auto it = exceptions.find(text);
    // An exception for the date decides; otherwise the weekday rule does.
    if (it != exceptions.end() ? it->second : open) days.push_back(text);
  }
  if (!days.empty()) return days;
  // Guarantees at least one day in the fallback result.
  if (base.empty()) base.push_back(month + "-01");
  Json examples = Json::array();
  // At most 25 example dates are recorded.
  for (std::size_t i = 0; i < base.size() && i < 25; ++i) examples.push_back(base[i]);
  params.calendar_relaxation = Json{{"code", "all_workdays_closed"},
                                    {"configured_closed_day_count", exceptions.size()},
                                    {"reopened_day_count", base.size()},
                                    {"examples", examples}};
  return base;
}

// ---- vehicle types -------------------------------------------------------------

RouteVehicle route_vehicle(const std::vector<VehicleType>& types, std::int64_t route_pallets,
                           std::int64_t night_capacity_minutes) {
  // An empty type list imposes no vehicle limit: the route gets the night capacity and exactly its
  // own pallet total, and is flagged as relaxed. Otherwise active types are preferred, and if none
  // is active all types are used and the flag is set. Among those, only types able to carry the
  // whole route count, or all of them if none can. Minutes and capacity are then each taken as the
  // maximum across the counted types. For example, types 18 pallets/600 min and 33/480: a
  // 20-pallet route gets 480 and 33, a 10-pallet route gets 600 and 33.
  RouteVehicle v;
  if (types.empty()) {
    v.max_route_minutes = night_capacity_minutes;
    v.capacity_pallets = static_cast<double>(route_pallets);
    v.inactive_vehicle_type_relaxed = true;
    return v;
  }
  std::vector<const VehicleType*> planning;
  for (const auto& t : types)
    if (t.is_active) planning.push_back(&t);
  if (planning.empty()) {
    for (const auto& t : types) planning.push_back(&t);
    v.inactive_vehicle_type_relaxed = true;
  }
  std::vector<const VehicleType*> eligible;
  for (const auto* t : planning)
    if (t->capacity_pallets >= static_cast<double>(route_pallets)) eligible.push_back(t);
  if (eligible.empty()) eligible = planning;
  for (const auto* t : eligible) {
    v.max_route_minutes = std::max(v.max_route_minutes, t->max_route_minutes);
    v.capacity_pallets = std::max(v.capacity_pallets, t->capacity_pallets);
  }
  return v;
}

// ---- tours ---------------------------------------------------------------------

StoreRules store_rules(const OperationCanonicalPayload& revision) {
  // Keyed by normalized store id; a later window for the same store replaces an earlier one. The
  // map holds pointers into `revision`, which must outlive it.
  StoreRules rules;
  for (const auto& w : revision.store_time_windows) rules[normalize_id_text(w.store_id)] = &w;
  return rules;
}

// Sums depot → first store → … → last store → depot in milliseconds and rounds up to whole minutes
// once, without the travel multiplier. Kilometres are rounded to three decimals.
SegmentMetrics segment_metrics(const TourMatrices& m, std::size_t depot,
                               std::span<const std::size_t> stores) {
  if (stores.empty()) throw FleetPlanningError("Bos filo turu olusturulamaz.");
  std::int64_t millis = seconds_to_millis(m.district_store_seconds.at(depot, stores.front()));
  double km = m.district_store_km.at(depot, stores.front());
  for (std::size_t i = 0; i + 1 < stores.size(); ++i) {
    millis += seconds_to_millis(m.store_store_seconds.at(stores[i], stores[i + 1]));
    km += m.store_store_km.at(stores[i], stores[i + 1]);
  }
  millis += seconds_to_millis(m.store_district_seconds.at(stores.back(), depot));
  km += m.store_district_km.at(stores.back(), depot);
  return {raw_minutes_of_millis(millis), std::round(km * 1000.0) / 1000.0};
}

// Minutes from the tour start to the arrival at each stop: loading comes first, then each leg
// scaled and rounded up on its own, with the previous stop's service added before the next leg.
// Loading 30 and a first leg of 12 give 42; service 10 and a next leg of 8 then give 60.
std::vector<std::int64_t> stop_arrival_offsets(const TourMatrices& m, std::size_t depot,
                                               std::span<const std::size_t> stores,
                                               std::span<const std::int64_t> service_minutes,
                                               const EffectiveParameters& params) {
  std::vector<std::int64_t> offsets;
  offsets.reserve(stores.size());
  std::int64_t clock = params.parameters.loading_minutes_per_route;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    double seconds;
    if (i == 0) {
      seconds = m.district_store_seconds.at(depot, stores[0]);
    } else {
      clock += service_minutes[i - 1];
      seconds = m.store_store_seconds.at(stores[i - 1], stores[i]);
    }
    clock += scaled_leg_minutes(seconds_to_millis(seconds), params.multiplier_micro);
    offsets.push_back(clock);
  }
  return offsets;
}

std::vector<Tour> split_route(const RouteToCut& route, const TourMatrices& m,
                              const EffectiveParameters& params, const StoreRules& rules) {
  // Builds the cost of every contiguous stop range in O(n²). A dynamic program then picks the
  // fewest ranges that cover the route, each with distinct stores and within both caps.
  const auto& p = params.parameters;
  const std::size_t n = route.stops.size();
  if (n == 0) throw FleetPlanningError("Bos filo turu olusturulamaz.");
  std::vector<std::int64_t> service(n);
  std::vector<std::optional<std::pair<std::string, std::string>>> windows(n);
  std::vector<std::string> ids(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = normalize_id_text(route.stops[i].store_id);
    auto it = rules.find(ids[i]);
    const StoreTimeWindow* rule = it == rules.end() ? nullptr : it->second;
    // A store-level service override wins over the general minutes per stop.
    service[i] = rule && rule->service_minutes_override ? *rule->service_minutes_override
                                                         : p.service_minutes_per_stop;
    // A window is kept only when both of its ends are non-empty.
    if (rule && !rule->window_start.empty() && !rule->window_end.empty())
      windows[i] = std::make_pair(rule->window_start, rule->window_end);
  }
  // The tighter of the shift's night capacity and the vehicle's route limit.
  const std::int64_t configured_work =
      std::min(params.night_capacity_minutes, route.vehicle.max_route_minutes);
  const std::int64_t configured_elapsed = params.elapsed_capacity_minutes;

  struct Segment {
    bool distinct = true;
    std::int64_t raw = 0, travel = 0, service = 0, work = 0, driving_break = 0, elapsed = 0;
    double km = 0.0;
  };
  // seg[start][end - start - 1] for the stops [start, end).
  std::vector<std::vector<Segment>> seg(n);
  const auto& idx = route.store_indices;
  const std::size_t depot = route.depot_index;
  // prev[i]: 1 + the position of the latest earlier visit of stop i's store
  // (0 when none), so [start, end) has distinct stores iff every prev ≤ start.
  std::vector<std::size_t> prev(n, 0);
  {
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < n; ++i) {
      // For the stores A, B, A this yields prev = [0, 0, 1]. The range [1,3) is distinct, since
      // prev[2] = 1 ≤ 1, but [0,3) is not, since 1 > 0.
      auto [it, fresh] = last.try_emplace(ids[i], i + 1);
      if (!fresh) {
        prev[i] = it->second;
        it->second = i + 1;
      }
    }
  }
  for (std::size_t start = 0; start < n; ++start) {
    seg[start].resize(n - start);
    bool distinct = true;
    // Running sums of the inner legs; the return leg is added per end.
    std::int64_t millis = seconds_to_millis(m.district_store_seconds.at(depot, idx[start]));
    double km = m.district_store_km.at(depot, idx[start]);
    std::int64_t service_sum = 0;
    for (std::size_t end = start + 1; end <= n; ++end) {
      const std::size_t last = end - 1;
      if (last > start) {
        millis += seconds_to_millis(m.store_store_seconds.at(idx[last - 1], idx[last]));
        km += m.store_store_km.at(idx[last - 1], idx[last]);
      }
      // Once lost, distinctness stays false for longer ends, because each longer range contains
      // the shorter one.
      distinct = distinct && prev[last] <= start;
      service_sum += service[last];
      Segment& s = seg[start][end - start - 1];
      s.distinct = distinct;
      // Adds the return leg for this particular end; the result is rounded only once per range.
      const std::int64_t total =
          millis + seconds_to_millis(m.store_district_seconds.at(idx[last], depot));
      s.km = std::round((km + m.store_district_km.at(idx[last], depot)) * 1000.0) / 1000.0;
      s.raw = raw_minutes_of_millis(total);
      s.travel = scaled_minutes(s.raw, params.multiplier_micro);
      s.service = service_sum;
      // Work time is loading, scaled travel, service and turnaround. Breaks are left out and count
      // only toward elapsed time.
      s.work = p.loading_minutes_per_route + s.travel + s.service + p.turnaround_minutes_per_route;
      // The driving break applies only when a positive limit is set and the scaled travel exceeds
      // it.
      s.driving_break = p.continuous_driving_limit_minutes > 0 &&
                                s.travel > p.continuous_driving_limit_minutes
                            ? p.driving_break_minutes
                            : 0;
      // Only the larger of the shift break and the driving break is added: 45 and 30 add 45.
      s.elapsed = s.work + std::max(p.break_minutes_per_shift, s.driving_break);
    }
  }
  // Raising the caps to the largest single-stop range lets every stop form a tour on its own.
  // Tours report both the configured caps and these effective ones.
  std::int64_t work_cap = configured_work, elapsed_cap = configured_elapsed;
  for (std::size_t i = 0; i < n; ++i) {
    work_cap = std::max(work_cap, seg[i][0].work);
    elapsed_cap = std::max(elapsed_cap, seg[i][0].elapsed);
  }
  // best[i] is the fewest tours covering the first i stops, with n + 1 meaning unreachable;
  // from[i] is where the last of those tours starts.
  std::vector<std::size_t> best(n + 1, n + 1), from(n + 1, 0);
  best[0] = 0;
  for (std::size_t end = 1; end <= n; ++end)
    for (std::size_t start = 0; start < end; ++start) {
      const Segment& s = seg[start][end - start - 1];
      if (!s.distinct || s.work > work_cap || s.elapsed > elapsed_cap) continue;
      // The strict comparison keeps the smallest start among equally short covers, which gives
      // each end the longest possible final tour.
      if (best[start] + 1 < best[end]) {
        best[end] = best[start] + 1;
        from[end] = start;
      }
    }
  if (best[n] > n)
    throw FleetPlanningError("Rota vardiya kapasitesine uygun alt turlara ayrilamadi: " +
                             route.route_id);
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  // Walks back from n through from[] and collects the ranges in reverse order.
  for (std::size_t end = n; end > 0; end = from[end]) parts.emplace_back(from[end], end);
  std::reverse(parts.begin(), parts.end());

  // The whole route's pallet total, copied unchanged into every part.
  std::int64_t route_pallets = 0;
  for (const auto& stop : route.stops) route_pallets += stop.pallets;
  std::vector<Tour> tours;
  tours.reserve(parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const auto [start, end] = parts[k];
    const Segment& s = seg[start][end - start - 1];
    Tour t;
    t.depot_id = route.depot_id;
    t.depot_name = route.depot_name;
    t.source_route_id = route.route_id;
    t.split_part = static_cast<std::int64_t>(k + 1);
    t.stops.assign(route.stops.begin() + static_cast<std::ptrdiff_t>(start),
                   route.stops.begin() + static_cast<std::ptrdiff_t>(end));
    t.travel_minutes = s.travel;
    t.loading_minutes = p.loading_minutes_per_route;
    t.service_minutes = s.service;
    t.turnaround_minutes = p.turnaround_minutes_per_route;
    t.duration_minutes = s.work;
    t.driving_break_minutes = s.driving_break;
    t.elapsed_minutes = s.elapsed;
    t.distance_km = s.km;
    t.raw_travel_minutes = s.raw;
    t.configured_work_capacity_minutes = configured_work;
    t.configured_elapsed_capacity_minutes = configured_elapsed;
    t.effective_work_capacity_minutes = work_cap;
    t.effective_elapsed_capacity_minutes = elapsed_cap;
    t.vehicle_max_route_minutes = route.vehicle.max_route_minutes;
    t.vehicle_capacity_pallets = route.vehicle.capacity_pallets;
    t.route_pallets = route_pallets;
    t.inactive_vehicle_type_relaxed = route.vehicle.inactive_vehicle_type_relaxed;
    t.inactive_center_relaxed = route.inactive_center_relaxed;
    t.shift_start = p.shift_start;
    t.shift_end = p.shift_end;
    // Views into this part's slice of the store indices and the service minutes, so the arrival
    // offsets restart at the start of each part.
    const std::span<const std::size_t> part_idx(idx.data() + start, end - start);
    const std::span<const std::int64_t> part_service(service.data() + start, end - start);
    t.stop_arrival_offsets = stop_arrival_offsets(m, depot, part_idx, part_service, params);
    t.store_windows.assign(windows.begin() + static_cast<std::ptrdiff_t>(start),
                           windows.begin() + static_cast<std::ptrdiff_t>(end));
    tours.push_back(std::move(t));
  }
  return tours;
}

// ---- the routes of a source -----------------------------------------------------

TourSet cut_routes(const std::vector<RouteRow>& rows, const SourceLists& lists,
                   const TourMatrices& m, const EffectiveParameters& general,
                   const OperationCanonicalPayload& revision) {
  // Each distinct raw vehicle id forms one route, in order of its first row. A route must have a
  // trimmed id that is non-empty and unique, sequences 1..n once sorted, a single depot found in
  // the centre list, and exactly one empty-store row, placed last as the return. Parameters are
  // computed once per depot and then reused.
  TourSet result;
  // Routes in order of first appearance of their (untrimmed) vehicle id.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const RouteRow*>> groups;
  for (const auto& row : rows) {
    auto [it, fresh] = groups.try_emplace(row.vehicle_id);
    if (fresh) order.push_back(row.vehicle_id);
    it->second.push_back(&row);
  }
  const StoreRules rules = store_rules(revision);
  std::map<std::string, EffectiveParameters> centre_params;
  std::set<std::string> seen;
  for (const auto& key : order) {
    // A copy of the group, so that sorting it leaves the map unchanged.
    auto group = groups.at(key);
    const std::string route = trim(key);
    // Uniqueness is checked after trimming, so "R1" and " R1" clash even though they form separate
    // groups.
    if (route.empty() || !seen.insert(route).second)
      throw FleetPlanningError("Stage 2 route kimlikleri gecersiz.");
    std::stable_sort(group.begin(), group.end(),
                     [](const RouteRow* a, const RouteRow* b) { return a->sequence < b->sequence; });
    for (std::size_t i = 0; i < group.size(); ++i)
      if (group[i]->sequence != static_cast<std::int64_t>(i + 1))
        throw FleetPlanningError("Stage 2 rota sirasi kesintisiz degil: " + route);
    const std::string depot = group.front()->depot;
    for (const auto* row : group)
      if (row->depot != depot)
        throw FleetPlanningError("Stage 2 rota birden cok merkez iceriyor: " + route);
    auto centre = lists.centres.find(depot);
    if (centre == lists.centres.end())
      throw FleetPlanningError("Stage 2 rota merkezi snapshot'ta yok: " + depot);
    std::size_t store_rows = 0;
    for (const auto* row : group) store_rows += row->store_id.empty() ? 0 : 1;
    if (store_rows == 0) throw FleetPlanningError("Stage 2 rota magaza ziyareti icermiyor: " + route);
    // store_rows + 1 == size allows exactly one row without a store, and the first test requires
    // it to be the last row.
    if (!group.back()->store_id.empty() || store_rows + 1 != group.size())
      throw FleetPlanningError("Stage 2 rota merkeze donus satiriyla bitmiyor: " + route);

    RouteToCut cut;
    cut.route_id = route;
    cut.depot_id = depot;
    cut.depot_index = centre->second;
    std::int64_t pallets = 0;
    // The final return row is skipped; every other row must name a listed store, with a visit
    // number of at least 1 and a positive pallet count.
    for (std::size_t i = 0; i + 1 < group.size(); ++i) {
      const RouteRow& row = *group[i];
      auto store = lists.stores.find(row.store_id);
      if (store == lists.stores.end() || row.visit_no < 1 || row.pallets <= 0)
        throw FleetPlanningError("Stage 2 rota magaza/ziyaret verisi gecersiz: " + route);
      cut.stops.push_back({row.store_id, row.visit_no, row.pallets});
      cut.store_indices.push_back(store->second);
      pallets += row.pallets;
    }
    auto params_it = centre_params.find(depot);
    if (params_it == centre_params.end())
      params_it = centre_params.emplace(depot, depot_parameters(general, find_center(revision, depot))).first;
    const EffectiveParameters& params = params_it->second;
    // The fallback night capacity comes from the general parameters, not from the depot's own.
    cut.vehicle = route_vehicle(revision.vehicle_types, pallets, general.night_capacity_minutes);
    const OperationCenter* row = find_center(revision, depot);
    cut.inactive_center_relaxed = row != nullptr && !row->is_active;
    cut.depot_name = trim(group.front()->depot_name);
    // The depot name comes from the route file if set, otherwise from the district list, and
    // otherwise the depot id itself is used.
    if (cut.depot_name.empty()) {
      auto name = lists.centre_names.find(depot);
      cut.depot_name = name != lists.centre_names.end() && !name->second.empty() ? name->second : depot;
    }
    auto tours = split_route(cut, m, params, rules);
    for (auto& tour : tours) result.tours.push_back(std::move(tour));
    ++result.route_count;
  }
  return result;
}

// ---- reading a staged source ------------------------------------------------------

namespace {

// Exact header match, and the first matching column wins.
std::optional<std::size_t> column(const io::CsvRow& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return std::nullopt;
}

// A short row reads as empty text for missing cells.
std::string cell_text(const io::CsvRow& row, std::size_t i) { return i < row.size() ? row[i] : std::string(); }

// A whole number of a route cell (a fraction dropped); empty counts as 0
// when `empty_zero`.
std::int64_t whole_number(const std::string& text, bool empty_zero, const char* name) {
  if (empty_zero && trim_unicode_whitespace(text).empty()) return 0;
  const auto value = number_text(text);
  if (!value) throw FleetPlanningError("Stage 2 rota sayisal degeri okunamadi: " + std::string(name) + " = " + text);
  return static_cast<std::int64_t>(std::trunc(*value));
}

// index maps each normalized id to its row position, which is also its row or column in the
// matrices; names maps it to a display name.
struct IdList {
  std::map<std::string, std::size_t> index;
  std::map<std::string, std::string> names;
  std::size_t size = 0;
};

// Uses the named id column, or column 0 if that header is missing. The name comes from the first
// candidate header present. Empty or duplicate ids throw, and read errors produce the same
// message.
IdList read_id_list(const fs::path& path, const char* id_name) {
  const std::string file = path.filename().string();
  io::CsvTable table;
  try {
    table = io::read_csv_table(path);
  } catch (const Error&) {
    throw FleetPlanningError("Kimlik listesi gecersiz: " + file);
  }
  // Falls back to the first column when the header lacks id_name.
  const std::size_t id_col = column(table.header, id_name).value_or(0);
  std::optional<std::size_t> name_col;
  for (const char* candidate : {"District", "DistrictName", "Ilce", "Name", "StoreName"})
    if (!name_col) name_col = column(table.header, candidate);
  IdList list;
  for (const auto& row : table.rows) {
    const std::string id = normalize_id_text(cell_text(row, id_col));
    if (id.empty() || !list.index.emplace(id, list.size).second)
      throw FleetPlanningError("Kimlik listesi gecersiz: " + file);
    std::string name = name_col ? std::string(trim_unicode_whitespace(cell_text(row, *name_col))) : "";
    // A blank name falls back to the id.
    list.names[id] = name.empty() ? id : name;
    ++list.size;
  }
  return list;
}

// Opens the file for random access and requires exactly rows × cols in two dimensions, with every
// value finite and non-negative. Any failure, an exception while opening included, ends in one
// error naming the file.
io::NpyArray open_matrix(const fs::path& path, std::size_t rows, std::size_t cols) {
  const std::string file = path.filename().string();
  try {
    io::NpyArray array = io::NpyArray::open(path, io::NpyAccess::random);
    bool ok = array.ndim() == 2 && array.rows() == rows && array.cols() == cols;
    if (ok)
      for (double v : array.values())
        if (!std::isfinite(v) || v < 0.0) {
          ok = false;
          break;
        }
    if (ok) return array;
  } catch (const Error&) {
  }
  throw FleetPlanningError("Sure/mesafe matrisi gecersiz: " + file);
}

// A non-owning view into the array's values, so the NpyArray must outlive every use of the view.
MatrixView view_of(const io::NpyArray& a) { return {a.values().data(), a.rows(), a.cols()}; }

}  // namespace

// All seven columns must exist, and missing ones are listed in the order of `required`. Rows are
// parsed before the lists and matrices are opened, so a bad cell is reported first. A file with a
// header but no rows returns an empty TourSet without touching the data directory.
TourSet load_and_split_tours(const fs::path& route_file, const fs::path& data_directory, int year,
                             const EffectiveParameters& general,
                             const OperationCanonicalPayload& revision) {
  io::CsvTable table;
  try {
    table = io::read_csv_table(route_file);
  } catch (const Error&) {
    throw FleetPlanningError("Stage 2 rota dosyasi okunamadi.");
  }
  const char* required[] = {"Depot", "DepotName", "VehicleID", "Sequence", "StoreID", "VisitNo", "DeliveredPallet"};
  std::string missing;
  std::size_t col[7] = {};
  for (std::size_t i = 0; i < 7; ++i) {
    auto c = column(table.header, required[i]);
    if (!c) {
      if (!missing.empty()) missing += ", ";
      missing += required[i];
    } else {
      col[i] = *c;
    }
  }
  if (!missing.empty()) throw FleetPlanningError("Stage 2 rota kolonlari eksik: " + missing);
  if (table.rows.empty()) return {};

  std::vector<RouteRow> rows;
  rows.reserve(table.rows.size());
  for (const auto& r : table.rows) {
    RouteRow row;
    row.depot = normalize_id_text(cell_text(r, col[0]));
    row.depot_name = cell_text(r, col[1]);
    row.vehicle_id = cell_text(r, col[2]);
    row.sequence = whole_number(cell_text(r, col[3]), false, "Sequence");
    row.store_id = normalize_id_text(cell_text(r, col[4]));
    row.visit_no = whole_number(cell_text(r, col[5]), true, "VisitNo");
    row.pallets = whole_number(cell_text(r, col[6]), true, "DeliveredPallet");
    rows.push_back(std::move(row));
  }
  const std::string y = std::to_string(year);
  const IdList stores = read_id_list(data_directory / ("store_list_" + y + ".csv"), "StoreID");
  const IdList centres = read_id_list(data_directory / ("district_list_" + y + ".csv"), "DistrictID");
  // The matrix shapes follow the list sizes: district-to-store is nc × ns, store-to-store is ns ×
  // ns, and store-to-district is ns × nc.
  const std::size_t ns = stores.size, nc = centres.size;
  const io::NpyArray ds = open_matrix(data_directory / ("district_store_seconds_" + y + ".npy"), nc, ns);
  const io::NpyArray dk = open_matrix(data_directory / ("district_store_km_" + y + ".npy"), nc, ns);
  const io::NpyArray ss = open_matrix(data_directory / ("store_store_seconds_" + y + ".npy"), ns, ns);
  const io::NpyArray sk = open_matrix(data_directory / ("store_store_km_" + y + ".npy"), ns, ns);
  const io::NpyArray sd = open_matrix(data_directory / ("store_district_seconds_" + y + ".npy"), ns, nc);
  const io::NpyArray sdk = open_matrix(data_directory / ("store_district_km_" + y + ".npy"), ns, nc);
  // The arrays are locals that live until cut_routes returns, which keeps the views valid for all
  // of tour splitting.
  const TourMatrices m{view_of(ds), view_of(ss), view_of(sd), view_of(dk), view_of(sk), view_of(sdk)};
  SourceLists lists{stores.index, centres.index, centres.names};
  return cut_routes(rows, lists, m, general, revision);
}

TourSet load_and_split_tours(const FleetSourceContext& staged, const EffectiveParameters& general,
                             const OperationCanonicalPayload& revision) {
  // Reads the staged copies under the workspace, with the year taken from the source run's
  // scenario.
  return load_and_split_tours(staged.route_path, staged.data_directory, staged.record.scenario.year(),
                              general, revision);
}

}  // namespace velotrasan
