/*
 * Holds the fixed tables and record rules of an operation revision: the ConstraintMode spellings,
 * the default values of the rule keys that carry a mode, the weekday names, the parameter
 * specification table and the clock and date normalisers. Each field_table function builds its
 * RecordFields once, as a function-local static, pairing each member with a presence and a
 * FieldRule. parameter_rule takes each parameter's range from operation_parameter_table, so the
 * parameter record and that table share one source. The revision id is the SHA-256 of the
 * payload's canonical JSON text, so equal canonical texts give equal ids.
 */
#include "app/fleet/fleet_operation_models.h"

#include <algorithm>
#include <chrono>

#include "app/core/input_hashes.h"
#include "app/core/json_canonical.h"
#include "app/core/text.h"

namespace velotrasan {

// The unnamed ConstraintMode parameter only selects this overload; the list holds the texts of the
// two modes.
const std::vector<std::string>& enum_values(ConstraintMode) {
  static const std::vector<std::string> values{"HARD", "SOFT"};
  return values;
}

// ---- constants -----------------------------------------------------------------

const std::vector<HardConstraintDefault>& hard_constraint_defaults() {
  // The order of this table fixes the order of constraint_rule_keys, and so the key order in which
  // constraint_modes is written. Each value matches the default of the same key in
  // operation_parameter_table.
  static const std::vector<HardConstraintDefault> table{
      {"shift_start", "22:00"},
      {"shift_end", "06:00"},
      {"net_shift_minutes", 450},
      {"break_minutes_per_shift", 30},
      {"workdays_per_week", 6},
      {"nightly_overtime_minutes", 0},
      {"continuous_driving_limit_minutes", 270},
      {"driving_break_minutes", 45},
  };
  return table;
}

const std::vector<std::string>& constraint_rule_keys() {
  // Built once, on the first call, by copying the keys of hard_constraint_defaults in table order
  // (eight keys).
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& d : hard_constraint_defaults()) out.emplace_back(d.key);
    return out;
  }();
  return keys;
}

// A linear search over the eight rule keys; a key that differs only in letter case is not a rule
// key.
bool is_constraint_rule_key(std::string_view key) {
  const auto& keys = constraint_rule_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Every rule key starts as HARD. The constraint_modes field reads its input over this map, so a
// key the input does not name stays HARD.
ConstraintModes default_constraint_modes() {
  ConstraintModes out;
  for (const auto& key : constraint_rule_keys()) out.emplace(key, ConstraintMode::hard);
  return out;
}

// Seven names, used as the only accepted choices of weekly_rest_day through parameter_rule.
const std::vector<std::string>& weekday_names() {
  static const std::vector<std::string> names{"Pazartesi", "Salı", "Çarşamba", "Perşembe", "Cuma", "Cumartesi",
                                              "Pazar"};
  return names;
}

// Each row gives key, type, default, minimum, maximum and a final flag; that flag is true for
// exactly the eight keys of hard_constraint_defaults. Clock and day-name rows carry no range.
// parameter_rule copies the minimum and maximum straight into a FieldRule.
const std::vector<OperationParameterSpec>& operation_parameter_table() {
  using T = OperationParameterType;
  static const std::vector<OperationParameterSpec> table{
      {"shift_start", T::clock, "22:00", std::nullopt, std::nullopt, true},
      {"shift_end", T::clock, "06:00", std::nullopt, std::nullopt, true},
      {"net_shift_minutes", T::integer, 450, 1, 1440, true},
      {"break_minutes_per_shift", T::integer, 30, 0, 480, true},
      {"workdays_per_week", T::integer, 6, 1, 7, true},
      {"weekly_rest_day", T::day_name, "Pazar", std::nullopt, std::nullopt, false},
      {"nightly_overtime_minutes", T::integer, 0, 0, 1440, true},
      {"monthly_overtime_soft_budget_minutes", T::integer, 1350, 0, 10000, false},
      {"travel_time_multiplier", T::decimal, 1.0, 1.0, 3.0, false},
      {"continuous_driving_limit_minutes", T::integer, 270, 1, 1440, true},
      {"driving_break_minutes", T::integer, 45, 0, 480, true},
      {"loading_minutes_per_route", T::integer, 30, 0, 480, false},
      {"service_minutes_per_stop", T::integer, 15, 0, 480, false},
      {"turnaround_minutes_per_route", T::integer, 15, 0, 480, false},
      {"reserve_vehicle_percent", T::decimal, 10.0, 0.0, 100.0, false},
      {"minimum_reserve_vehicles_per_depot", T::integer, 1, 0, 1000, false},
  };
  return table;
}

namespace {

constexpr const char* CLOCK_MESSAGE = "Saat HH:MM biçiminde olmalıdır.";
constexpr const char* DATE_MESSAGE = "Tarih YYYY-MM-DD biçiminde olmalıdır.";

// Digits only, at least one; its value, or a value above `limit` once it
// passes it (so that long runs of digits cannot overflow).
std::optional<int> bounded_digits(std::string_view text, int limit) {
  // An empty part is refused, so ":30" and "7:" fail as clocks.
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value is clamped at limit + 1, so it cannot overflow. With limit 23, "0007" reads 7,
    // while "999" reads 9, then min(99, 24) = 24, then min(249, 24) = 24, which the caller refuses
    // as above 23.
    value = std::min(value * 10 + (c - '0'), limit + 1);
  }
  return value;
}

// Expects v in 0..99: 7 gives "07", 23 gives "23".
std::string two_digits(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

}  // namespace

// Exactly one colon is allowed, with digits on each side. Leading zeros and single digits pass, so
// "7:5" becomes "07:05" and "0007:05" also becomes "07:05"; "24:00" fails because the hour reads
// 24.
std::string normalize_clock_time(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) throw ValueError(CLOCK_MESSAGE);
  const auto hour = bounded_digits(std::string_view(text).substr(0, colon), 23);
  const auto minute = bounded_digits(std::string_view(text).substr(colon + 1), 59);
  // bounded_digits returns at most limit + 1, so this comparison is what refuses an out-of-range
  // hour or minute.
  if (!hour || !minute || *hour > 23 || *minute > 59) throw ValueError(CLOCK_MESSAGE);
  return two_digits(*hour) + ":" + two_digits(*minute);
}

std::string normalize_calendar_date(const std::string& text) {
  // The fixed layout is ten characters with dashes at positions 4 and 7, so "2024-1-01" fails here
  // before any digit is read.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') throw ValueError(DATE_MESSAGE);
  const auto y = bounded_digits(std::string_view(text).substr(0, 4), 9999);
  const auto m = bounded_digits(std::string_view(text).substr(5, 2), 99);
  const auto d = bounded_digits(std::string_view(text).substr(8, 2), 99);
  // Signs, spaces and letters inside a part fail the digit check, for example "2024-0a-01".
  if (!y || !m || !d) throw ValueError(DATE_MESSAGE);
  // year_month_day::ok checks the month (1..12) and the day within that month, leap years
  // included: "2023-02-29" is refused and "2024-02-29" passes.
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // std::chrono accepts year 0, so "0000-01-01" is refused by the explicit *y < 1 test.
  if (*y < 1 || !date.ok()) throw ValueError(DATE_MESSAGE);
  // A date that passes is already in canonical form, so the input text is returned unchanged.
  return text;
}

namespace {

// By their patterns, a digest is 64 lowercase hex characters and a catalog id 32; each rule also
// names its predicate.
constexpr TextRule DIGEST_RULE{std::nullopt, std::nullopt, "^[a-f0-9]{64}$", is_sha256_hex};
constexpr TextRule CATALOG_ID_RULE{std::nullopt, std::nullopt, "^[a-f0-9]{32}$", is_catalog_id};
// These two rules set only the check, and the normaliser is that check; the min and max lengths
// stay unset.
constexpr TextRule CLOCK_RULE{.check = normalize_clock_time};
constexpr TextRule DATE_RULE{.check = normalize_calendar_date};

// A text length bound, with no pattern and no check.
TextRule length_rule(std::size_t min, std::size_t max) { return TextRule{.min_length = min, .max_length = max}; }

// The range of a parameter as its field rule.
FieldRule parameter_rule(const char* key) {
  // A linear lookup by key. It runs once per parameter, while the OperationParameters table is
  // first built.
  for (const auto& parameter : operation_parameter_table())
    if (std::string_view(parameter.key) == key) {
      FieldRule rule{.min = parameter.min, .max = parameter.max};
      // A clock parameter also gets the clock check and a day-name parameter the seven weekday
      // choices; numeric parameters get only their range.
      if (parameter.type == OperationParameterType::clock) rule.text = CLOCK_RULE;
      if (parameter.type == OperationParameterType::day_name) rule.choices = weekday_names();
      return rule;
    }
  // An unknown key throws while the static table is being built, so a misspelt key fails on the
  // first call of OperationParameters::field_table.
  throw ValueError(std::string("Bilinmeyen operasyon parametresi: ") + key);
}

// A number above 0 and at most `max` (an exclusive lower bound, which the
// field rules do not express): "greater_than" as the record validation
// reports it.
template <class R, class M>
RecordField<R> positive_field(std::string name, M R::*member, Presence presence, double max) {
  // Starts from the plain field with only the maximum, then wraps its reader and its schema to add
  // the exclusive lower bound of 0.
  RecordField<R> f = field(std::move(name), member, presence, FieldRule{.max = max});
  f.read = [inner = f.read, member, key = f.name](FieldReader& r, R& into) {
    // Counting errors first lets the wrapper skip its own check when the inner reader has already
    // reported a problem, such as a wrong type or a value above max, so a value gets no second
    // error from here.
    const std::size_t before = r.errors()->size();
    // The member's earlier value is kept so that a refused value is not left in the record.
    const M previous = into.*member;
    inner(r, into);
    const Json* v = r.raw(key);
    // An absent or null value is not checked, so an optional field such as max_route_minutes may
    // be left out.
    if (r.errors()->size() != before || !v || v->is_null()) return;
    // Written as !(x > 0) rather than x <= 0, so a NaN is also refused. For example,
    // capacity_pallets 0 yields "greater_than", and the member returns to its earlier value.
    if (!(into.*member > 0)) {
      r.add_error("greater_than", r.loc(key), "Input should be greater than 0", *v);
      into.*member = previous;
    }
  };
  f.schema = [schema = f.schema](RecordForm form) {
    OJson out = schema(form);
    // The written schema keeps the inner maximum and adds exclusiveMinimum 0, matching the reader.
    out["exclusiveMinimum"] = 0;
    return out;
  };
  return f;
}

// Returns the message when exactly one of the two is set; both set or both empty pass. Used as the
// cross_check of the paired shift overrides.
std::optional<std::string> both_or_neither(const std::optional<std::string>& a, const std::optional<std::string>& b,
                                           const char* message) {
  if (a.has_value() != b.has_value()) return std::string(message);
  return std::nullopt;
}

// The constraint-mode field: absent or null gives the defaults; otherwise a
// mapping of rule keys to "HARD"/"SOFT" (trimmed, any letter case) over the
// defaults.
RecordField<OperationCanonicalPayload> constraint_modes_field() {
  using P = OperationCanonicalPayload;
  // key_order puts the rule keys in constraint_rule_keys order when the field is written.
  RecordField<P> f{"constraint_modes", FieldRule{.key_order = constraint_rule_keys()}, nullptr, nullptr};
  f.read = [](FieldReader& r, P& into) {
    const Json* v = r.raw("constraint_modes");
    // Defaults are set before any check, so an absent, null or refused value still leaves every
    // key HARD.
    into.constraint_modes = default_constraint_modes();
    if (!v || v->is_null()) return;
    auto refuse = [&](const std::string& message) {
      r.add_error("value_error", r.loc("constraint_modes"), "Value error, " + message, *v);
    };
    if (!v->is_object()) return refuse("constraint_modes nesne biçiminde olmalıdır.");
    // Every unknown key is gathered before any mode is read, and all of them are reported in one
    // error.
    std::vector<std::string> unknown;
    for (auto it = v->begin(); it != v->end(); ++it)
      if (!is_constraint_rule_key(it.key())) unknown.push_back(it.key());
    if (!unknown.empty()) {
      // Sorting makes the message independent of the input's key order: {"zz":…, "aa":…} reports
      // "aa, zz".
      std::sort(unknown.begin(), unknown.end());
      std::string joined;
      for (const auto& key : unknown) joined += (joined.empty() ? "" : ", ") + key;
      return refuse("Bilinmeyen constraint mode anahtarı: " + joined);
    }
    // The modes are built on a copy and stored only at the end, so an invalid mode never leaves a
    // partly applied map.
    ConstraintModes modes = default_constraint_modes();
    for (const auto& key : constraint_rule_keys()) {
      auto it = v->find(key);
      if (it == v->end()) continue;
      // A non-string value becomes empty text and is refused; " Soft " trims and lowers to "soft".
      const std::string text =
          it->is_string() ? ascii_lower(trim_unicode_whitespace(it->get_ref<const std::string&>())) : std::string();
      if (text == "hard") modes[key] = ConstraintMode::hard;
      else if (text == "soft") modes[key] = ConstraintMode::soft;
      else return refuse("Geçersiz constraint mode: " + key);
    }
    into.constraint_modes = std::move(modes);
  };
  f.write = [](const P& value, RecordForm form) {
    // Writes in the same key order as the reader's field rule, so the written form always lists
    // the rule keys in constraint_rule_keys order.
    return record_detail::write_value(value.constraint_modes, FieldRule{.key_order = constraint_rule_keys()}, form);
  };
  // The schema is either an object whose properties are exactly the rule keys, each a
  // ConstraintMode, with no others allowed, or null.
  f.schema = [](RecordForm form) {
    OJson properties = OJson::object();
    for (const auto& key : constraint_rule_keys())
      properties[key] = record_detail::schema_value<ConstraintMode>({}, form);
    return OJson{{"anyOf", OJson::array({OJson{{"type", "object"}, {"properties", properties},
                                               {"additionalProperties", false}},
                                         OJson{{"type", "null"}}})}};
  };
  return f;
}

}  // namespace

// ---- records of an operation revision ------------------------------------------------

const RecordFields<OperationSourceBinding>& OperationSourceBinding::field_table() {
  using B = OperationSourceBinding;
  // forbid_extra makes a key that is not in the table an error; the year must lie within
  // 2000..2100 and both digests must be 64 lowercase hex characters.
  static const RecordFields<B> table{
      {
          field("source_run_id", &B::source_run_id, Presence::required, {.text = length_rule(1, 128)}),
          field("year", &B::year, Presence::required, {.min = 2000, .max = 2100}),
          field("route_artifact_sha256", &B::route_artifact_sha256, Presence::required, {.text = DIGEST_RULE}),
          field("duration_snapshot_fingerprint", &B::duration_snapshot_fingerprint, Presence::required,
                {.text = DIGEST_RULE}),
      },
      {.forbid_extra = true}};
  return table;
}

const RecordFields<OperationParameters>& OperationParameters::field_table() {
  using P = OperationParameters;
  // Every parameter is optional, and its range, clock check or day choices come from
  // operation_parameter_table through parameter_rule.
  static const RecordFields<P> table{
      {
          field("shift_start", &P::shift_start, Presence::optional, parameter_rule("shift_start")),
          field("shift_end", &P::shift_end, Presence::optional, parameter_rule("shift_end")),
          field("net_shift_minutes", &P::net_shift_minutes, Presence::optional, parameter_rule("net_shift_minutes")),
          field("break_minutes_per_shift", &P::break_minutes_per_shift, Presence::optional,
                parameter_rule("break_minutes_per_shift")),
          field("workdays_per_week", &P::workdays_per_week, Presence::optional, parameter_rule("workdays_per_week")),
          field("weekly_rest_day", &P::weekly_rest_day, Presence::optional, parameter_rule("weekly_rest_day")),
          field("nightly_overtime_minutes", &P::nightly_overtime_minutes, Presence::optional,
                parameter_rule("nightly_overtime_minutes")),
          field("monthly_overtime_soft_budget_minutes", &P::monthly_overtime_soft_budget_minutes, Presence::optional,
                parameter_rule("monthly_overtime_soft_budget_minutes")),
          field("travel_time_multiplier", &P::travel_time_multiplier, Presence::optional,
                parameter_rule("travel_time_multiplier")),
          field("continuous_driving_limit_minutes", &P::continuous_driving_limit_minutes, Presence::optional,
                parameter_rule("continuous_driving_limit_minutes")),
          field("driving_break_minutes", &P::driving_break_minutes, Presence::optional,
                parameter_rule("driving_break_minutes")),
          field("loading_minutes_per_route", &P::loading_minutes_per_route, Presence::optional,
                parameter_rule("loading_minutes_per_route")),
          field("service_minutes_per_stop", &P::service_minutes_per_stop, Presence::optional,
                parameter_rule("service_minutes_per_stop")),
          field("turnaround_minutes_per_route", &P::turnaround_minutes_per_route, Presence::optional,
                parameter_rule("turnaround_minutes_per_route")),
          field("reserve_vehicle_percent", &P::reserve_vehicle_percent, Presence::optional,
                parameter_rule("reserve_vehicle_percent")),
          field("minimum_reserve_vehicles_per_depot", &P::minimum_reserve_vehicles_per_depot, Presence::optional,
                parameter_rule("minimum_reserve_vehicles_per_depot")),
      },
      {.forbid_extra = true}};
  return table;
}

const RecordFields<OperationCenter>& OperationCenter::field_table() {
  using C = OperationCenter;
  // Centre overrides have fixed ranges here rather than from the parameter table, and the two
  // shift overrides must be given together or not at all.
  static const RecordFields<C> table{
      {
          field("depot_id", &C::depot_id, Presence::required, {.text = length_rule(1, 128)}),
          field("depot_name", &C::depot_name, Presence::required, {.text = length_rule(1, 256)}),
          field("is_active", &C::is_active),
          field("shift_start_override", &C::shift_start_override, Presence::optional, {.text = CLOCK_RULE}),
          field("shift_end_override", &C::shift_end_override, Presence::optional, {.text = CLOCK_RULE}),
          field("loading_minutes_override", &C::loading_minutes_override, Presence::optional, {.min = 0, .max = 480}),
          field("turnaround_minutes_override", &C::turnaround_minutes_override, Presence::optional,
                {.min = 0, .max = 480}),
          field("minimum_reserve_vehicles_override", &C::minimum_reserve_vehicles_override, Presence::optional,
                {.min = 0, .max = 1000}),
      },
      {.cross_check =
           [](const C& c) {
             return both_or_neither(c.shift_start_override, c.shift_end_override,
                                       "Merkez vardiya başlangıç ve bitiş saatleri birlikte girilmelidir.");
           },
       .forbid_extra = true}};
  return table;
}

const RecordFields<StoreTimeWindow>& StoreTimeWindow::field_table() {
  using W = StoreTimeWindow;
  // Only an equal start and end is refused, so a window that crosses midnight, such as 22:00 to
  // 02:00, passes here.
  static const RecordFields<W> table{
      {
          field("store_id", &W::store_id, Presence::required, {.text = length_rule(1, 128)}),
          field("window_start", &W::window_start, Presence::required, {.text = CLOCK_RULE}),
          field("window_end", &W::window_end, Presence::required, {.text = CLOCK_RULE}),
          field("service_minutes_override", &W::service_minutes_override, Presence::optional, {.min = 0, .max = 480}),
          field("notes", &W::notes, Presence::optional, {.text = {.max_length = 500}}),
      },
      {.cross_check = [](const W& w) -> std::optional<std::string> {
         if (w.window_start == w.window_end)
           return std::string("Mağaza zaman penceresinin başlangıç ve bitişi aynı olamaz.");
         return std::nullopt;
       },
       .forbid_extra = true}};
  return table;
}

const RecordFields<VehicleType>& VehicleType::field_table() {
  using V = VehicleType;
  // capacity_pallets is required and must lie in (0, 10000]; max_route_minutes is optional but,
  // when given, must lie in (0, 1440].
  static const RecordFields<V> table{
      {
          field("vehicle_type_id", &V::vehicle_type_id, Presence::required, {.text = length_rule(1, 128)}),
          field("vehicle_type_name", &V::vehicle_type_name, Presence::required, {.text = length_rule(1, 256)}),
          positive_field("capacity_pallets", &V::capacity_pallets, Presence::required, 10000),
          field("available_vehicles", &V::available_vehicles, Presence::optional, {.min = 0, .max = 100000}),
          positive_field("max_route_minutes", &V::max_route_minutes, Presence::optional, 1440),
          field("is_active", &V::is_active),
      },
      {.forbid_extra = true}};
  return table;
}

const RecordFields<CalendarException>& CalendarException::field_table() {
  using E = CalendarException;
  // The date must pass normalize_calendar_date, and the two shift overrides follow the same
  // both-or-neither rule as a centre's.
  static const RecordFields<E> table{
      {
          field("date", &E::date, Presence::required, {.text = DATE_RULE}),
          field("is_working_day", &E::is_working_day, Presence::required),
          field("shift_start_override", &E::shift_start_override, Presence::optional, {.text = CLOCK_RULE}),
          field("shift_end_override", &E::shift_end_override, Presence::optional, {.text = CLOCK_RULE}),
          field("reason", &E::reason, Presence::optional, {.text = {.max_length = 500}}),
      },
      {.cross_check =
           [](const E& e) {
             return both_or_neither(e.shift_start_override, e.shift_end_override,
                                       "Takvim vardiya başlangıç ve bitiş saatleri birlikte girilmelidir.");
           },
       .forbid_extra = true}};
  return table;
}

const RecordFields<OperationCanonicalPayload>& OperationCanonicalPayload::field_table() {
  using P = OperationCanonicalPayload;
  // schema_version may only be 1; constraint_modes uses the custom field, so it falls back to
  // all-HARD defaults when absent.
  static const RecordFields<P> table{
      {
          field("schema_version", &P::schema_version, Presence::optional, {.min = 1, .max = 1}),
          field("source_binding", &P::source_binding, Presence::required),
          field("parameters", &P::parameters, Presence::required),
          constraint_modes_field(),
          field("centers", &P::centers),
          field("store_time_windows", &P::store_time_windows),
          field("vehicle_types", &P::vehicle_types),
          field("calendar_exceptions", &P::calendar_exceptions),
      },
      {.forbid_extra = true}};
  return table;
}

std::string operation_canonical_text(const OperationCanonicalPayload& payload) {
  // The hashed text comes from to_json, so it follows each field's write and key order.
  return canonical_json(payload.to_json());
}

std::string operation_revision_id(const OperationCanonicalPayload& payload) {
  // Depends only on the canonical text: two payloads with equal canonical text share one revision
  // id.
  return sha256_bytes(operation_canonical_text(payload));
}

// ---- records of a validation and an import ---------------------------------------------

const RecordFields<OperationValidationIssue>& OperationValidationIssue::field_table() {
  // The member `field` hides the field builder inside the class.
  using I = OperationValidationIssue;
  // Unlike the revision records, this table sets no forbid_extra option; row and count, when
  // given, must be at least 1.
  static const RecordFields<I> table{{
      velotrasan::field("code", &I::code, Presence::required),
      velotrasan::field("message", &I::message, Presence::required),
      velotrasan::field("sheet", &I::sheet),
      velotrasan::field("row", &I::row, Presence::optional, {.min = 1}),
      velotrasan::field("column", &I::column),
      velotrasan::field("field", &I::field),
      velotrasan::field("rule_key", &I::rule_key),
      velotrasan::field("mode", &I::mode),
      velotrasan::field("configured_value", &I::configured_value, Presence::nullable),
      velotrasan::field("reference_value", &I::reference_value, Presence::nullable),
      velotrasan::field("entity_id", &I::entity_id),
      velotrasan::field("count", &I::count, Presence::optional, {.min = 1}),
      velotrasan::field("examples", &I::examples, Presence::nullable),
  }};
  return table;
}

const RecordFields<OperationValidationSummary>& OperationValidationSummary::field_table() {
  using S = OperationValidationSummary;
  // Every count is optional and, when given, may not be negative.
  static const RecordFields<S> table{{
      field("center_count", &S::center_count, Presence::optional, {.min = 0}),
      field("active_center_count", &S::active_center_count, Presence::optional, {.min = 0}),
      field("store_window_count", &S::store_window_count, Presence::optional, {.min = 0}),
      field("vehicle_type_count", &S::vehicle_type_count, Presence::optional, {.min = 0}),
      field("active_vehicle_type_count", &S::active_vehicle_type_count, Presence::optional, {.min = 0}),
      field("calendar_exception_count", &S::calendar_exception_count, Presence::optional, {.min = 0}),
      field("hard_rule_count", &S::hard_rule_count, Presence::optional, {.min = 0}),
      field("soft_budget_count", &S::soft_budget_count, Presence::optional, {.min = 0}),
      field("maximum_active_vehicle_capacity_pallets", &S::maximum_active_vehicle_capacity_pallets,
            Presence::optional, {.min = 0.0}),
  }};
  return table;
}

const RecordFields<OperationValidation>& OperationValidation::field_table() {
  using V = OperationValidation;
  // Only valid is required; the lists and the summary may be null.
  static const RecordFields<V> table{{
      field("valid", &V::valid, Presence::required),
      field("errors", &V::errors, Presence::nullable),
      field("warnings", &V::warnings, Presence::nullable),
      field("summary", &V::summary, Presence::nullable),
  }};
  return table;
}

const RecordFields<OperationFileInfo>& OperationFileInfo::field_table() {
  using F = OperationFileInfo;
  // sha256 must be 64 lowercase hex characters and size_bytes may not be negative.
  static const RecordFields<F> table{{
      field("original_name", &F::original_name, Presence::required),
      field("size_bytes", &F::size_bytes, Presence::required, {.min = 0}),
      field("sha256", &F::sha256, Presence::required, {.text = DIGEST_RULE}),
  }};
  return table;
}

const RecordFields<OperationImportBatch>& OperationImportBatch::field_table() {
  using B = OperationImportBatch;
  // The id must match the 32-character catalog id pattern, and both revision ids, when given, the
  // 64-character digest pattern.
  static const RecordFields<B> table{{
      field("id", &B::id, Presence::required, {.text = CATALOG_ID_RULE}),
      field("status", &B::status, Presence::required),
      field("created_at", &B::created_at, Presence::required),
      field("updated_at", &B::updated_at, Presence::required),
      field("source_binding", &B::source_binding, Presence::required),
      field("base_revision_id", &B::base_revision_id, Presence::optional, {.text = DIGEST_RULE}),
      field("revision_id", &B::revision_id, Presence::optional, {.text = DIGEST_RULE}),
      field("file", &B::file, Presence::required),
      field("validation", &B::validation, Presence::required),
  }};
  return table;
}

const RecordFields<ActiveOperationRevision>& ActiveOperationRevision::field_table() {
  using A = ActiveOperationRevision;
  // status is limited to "missing" or "active"; the other fields are optional, and unknown keys
  // are refused.
  static const RecordFields<A> table{
      {
          field("status", &A::status, Presence::required, {.choices = {"missing", "active"}}),
          field("source_binding", &A::source_binding),
          field("revision_id", &A::revision_id, Presence::optional, {.text = DIGEST_RULE}),
          field("activated_at", &A::activated_at),
          field("source_import_id", &A::source_import_id, Presence::optional, {.text = CATALOG_ID_RULE}),
          field("summary", &A::summary),
          field("canonical", &A::canonical),
      },
      {.forbid_extra = true}};
  return table;
}

}  // namespace velotrasan
