// The operation records: the clock-text rule, the parameter table, closed
// and open records, the record rules, the constraint modes, the canonical
// digest of a revision and the fleet run request.
#include <gtest/gtest.h>

#include <httplib.h>

#include "app/core/http.h"
#include "app/fleet/fleet_models.h"
#include "app/fleet/fleet_operation_models.h"

namespace velotrasan {
namespace {

using nlohmann::json;

// A 32-character run id; the two digests are 64 characters each, the length of a SHA-256 hex
// digest.
const std::string RUN_ID = "0123456789abcdef0123456789abcdef";
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

// A valid source binding, reused wherever a payload needs one.
json binding_json() {
  return {{"source_run_id", RUN_ID},
          {"year", 2026},
          {"route_artifact_sha256", DIGEST_A},
          {"duration_snapshot_fingerprint", DIGEST_B}};
}

// The error items of building T from `j` (empty when it builds).
template <class T>
json errors_of(const json& j) {
  // Only RecordValidationError is caught; any other exception escapes and fails the test.
  try {
    T::from_json(j);
  } catch (const RecordValidationError& e) {
    return e.details();
  }
  return json::array();
}

// The one message of a failed build ("" when it builds or fails otherwise).
template <class T>
std::string message_of(const json& j) {
  // With zero or several errors the whole array is returned as text, so a comparison against a
  // single message fails and shows every error.
  json errors = errors_of<T>(j);
  return errors.size() == 1 ? errors[0]["msg"].get<std::string>() : errors.dump();
}

TEST(ClockTimeRule, AcceptsAndNormalisesOrRefuses) {
  // Any number of leading zeros is accepted and the result is padded to two digits, so
  // "0000000000000000000000000000023:059" becomes 23:59. The range check applies after the zeros
  // are removed.
  const std::pair<const char*, const char*> accepted[] = {
      {"7:5", "07:05"}, {"007:30", "07:30"}, {"22:00", "22:00"}, {"0:0", "00:00"}, {"23:59", "23:59"},
      {"0000000000000000000000000000023:059", "23:59"}};
  for (const auto& [text, normal] : accepted) EXPECT_EQ(normalize_clock_time(text), normal) << text;
  // Surrounding spaces, signs, decimals, a missing part, a third part and other digit characters
  // are refused. So is an hour too long to fit any integer.
  for (const char* text : {"24:00", "12:60", "12", "1:2:3", " 7:05", "7:05 ", "", ":", "7:", ":05", "+7:05", "-1:05",
                           "7.5:00", "١٢:٠٠", "99999999999999999999999:00"}) {
    SCOPED_TRACE(text);
    try {
      normalize_clock_time(text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Saat HH:MM biçiminde olmalıdır.");
    }
  }
  // Every clock field applies it: normalised on the way in, refused with the
  // record validation's value error.
  json window = {{"store_id", "M1"}, {"window_start", "7:5"}, {"window_end", "007:30"}};
  // Inside a record, the clock text is stored in its normalised form.
  StoreTimeWindow w = StoreTimeWindow::from_json(window);
  EXPECT_EQ(w.window_start, "07:05");
  EXPECT_EQ(w.window_end, "07:30");
  window["window_end"] = "24:00";
  // In a record the same refusal becomes a value_error located at the field, with "Value error, "
  // in front of the message.
  json errors = errors_of<StoreTimeWindow>(window);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], "value_error");
  EXPECT_EQ(errors[0]["loc"], json::array({"window_end"}));
  EXPECT_EQ(errors[0]["msg"], "Value error, Saat HH:MM biçiminde olmalıdır.");
  EXPECT_EQ(message_of<OperationParameters>({{"shift_end", "12"}}), "Value error, Saat HH:MM biçiminde olmalıdır.");
}

TEST(OperationParameterTable, OrderDefaultsAndRanges) {
  const auto& table = operation_parameter_table();
  ASSERT_EQ(table.size(), 16u);
  // The record's defaults are the table's, key for key, in its order.
  const OJson defaults = OperationParameters{}.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : defaults.items()) keys.push_back(key);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].key);
    EXPECT_EQ(keys[i], table[i].key);
    EXPECT_EQ(json::parse(defaults[table[i].key].dump()), table[i].default_value);
  }
  // Float parameters stay floats in the written form even when whole, giving "1.0" rather than
  // "1".
  EXPECT_EQ(defaults["travel_time_multiplier"].dump(), "1.0");
  EXPECT_EQ(defaults["reserve_vehicle_percent"].dump(), "10.0");
  // Every bound is inclusive: the bound passes, one step beyond it fails.
  for (const auto& parameter : table) {
    if (!parameter.min) continue;
    SCOPED_TRACE(parameter.key);
    // For each bounded parameter, the check steps one unit beyond each bound for integers and 0.01
    // for the others; parameters without a minimum are skipped.
    const double step = parameter.type == OperationParameterType::integer ? 1.0 : 0.01;
    for (double ok : {*parameter.min, *parameter.max})
      EXPECT_EQ(errors_of<OperationParameters>({{parameter.key, ok}}), json::array());
    for (double bad : {*parameter.min - step, *parameter.max + step}) {
      json errors = errors_of<OperationParameters>({{parameter.key, bad}});
      ASSERT_EQ(errors.size(), 1u) << bad;
      EXPECT_EQ(errors[0]["loc"], json::array({parameter.key}));
    }
  }
  // The rule keys are the eight parameters marked so, in table order, with
  // their defaults as reference values.
  std::vector<std::string> marked;
  for (const auto& parameter : table)
    if (parameter.rule_key) marked.push_back(parameter.key);
  EXPECT_EQ(marked, constraint_rule_keys());
  // Each hard-constraint reference value equals the parameter's default.
  for (const auto& d : hard_constraint_defaults()) EXPECT_EQ(json::parse(defaults[d.key].dump()), d.reference);
  // Day names exactly as written.
  EXPECT_EQ(errors_of<OperationParameters>({{"weekly_rest_day", "Salı"}}), json::array());
  // Day names must match exactly; wrong case, a missing Turkish letter, a leading space or an
  // English name are each refused with type "enum".
  for (const char* day : {"pazar", "Sali", " Pazar", "Sunday"})
    EXPECT_EQ(errors_of<OperationParameters>({{"weekly_rest_day", day}})[0]["type"], "enum") << day;
}

TEST(OperationRecords, ClosedRecordsRefuseUnknownKeysAsAValidationAnswer) {
  const json valid_payload = {{"source_binding", binding_json()}, {"parameters", json::object()}};
  struct Case {
    const char* name;
    std::function<json(const json&)> build;  // the error items of building the input
    json input;
    json loc;  // where the unknown key is reported
  };
  // Each input is valid on its own. Adding one unknown "note" key must give exactly one
  // extra_forbidden error, located at that key and echoing the offending value.
  const Case cases[] = {
      {"binding", errors_of<OperationSourceBinding>, binding_json(), json::array({"note"})},
      {"parameters", errors_of<OperationParameters>, json::object(), json::array({"note"})},
      {"centre", errors_of<OperationCenter>, {{"depot_id", "1"}, {"depot_name", "A"}}, json::array({"note"})},
      {"store window", errors_of<StoreTimeWindow>,
       {{"store_id", "1"}, {"window_start", "22:00"}, {"window_end", "06:00"}}, json::array({"note"})},
      {"vehicle type", errors_of<VehicleType>,
       {{"vehicle_type_id", "T"}, {"vehicle_type_name", "Tır"}, {"capacity_pallets", 18}}, json::array({"note"})},
      {"calendar exception", errors_of<CalendarException>, {{"date", "2026-06-01"}, {"is_working_day", false}},
       json::array({"note"})},
      {"payload", errors_of<OperationCanonicalPayload>, valid_payload, json::array({"note"})},
      {"active revision", errors_of<ActiveOperationRevision>, {{"status", "missing"}}, json::array({"note"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.build(c.input), json::array());
    json extended = c.input;
    extended["note"] = "x";
    json errors = c.build(extended);
    ASSERT_EQ(errors.size(), 1u) << errors.dump();
    EXPECT_EQ(errors[0], json({{"type", "extra_forbidden"},
                               {"loc", c.loc},
                               {"msg", "Extra inputs are not permitted"},
                               {"input", "x"}}));
  }
  // Nested: the unknown key of a centre inside a payload is located below it,
  // and the HTTP boundary answers 422 with the list of failing fields.
  json payload = valid_payload;
  payload["centers"] = json::array({{{"depot_id", "1"}, {"depot_name", "A"}, {"colour", "red"}}});
  try {
    // The second argument is a location prefix, which is why the reported location starts with
    // "body" before the path to the centre's key.
    OperationCanonicalPayload::from_json(payload, json::array({"body"}));
    FAIL() << "accepted";
  } catch (const RecordValidationError&) {
    httplib::Response res;
    // answer_error maps RecordValidationError to 422 and places the error items under "detail".
    http::answer_error(res, std::current_exception());
    EXPECT_EQ(res.status, 422);
    json body = json::parse(res.body);
    ASSERT_EQ(body["detail"].size(), 1u);
    EXPECT_EQ(body["detail"][0]["type"], "extra_forbidden");
    EXPECT_EQ(body["detail"][0]["loc"], json::array({"body", "centers", 0, "colour"}));
    EXPECT_EQ(body["detail"][0]["msg"], "Extra inputs are not permitted");
  }
  // Open records ignore unknown keys and do not keep them.
  json batch = {{"id", RUN_ID},
                {"status", "valid"},
                {"created_at", "2026-06-01T00:00:00+00:00"},
                {"updated_at", "2026-06-01T00:00:00+00:00"},
                {"source_binding", binding_json()},
                {"file", {{"original_name", "operasyon.xlsx"}, {"size_bytes", 10}, {"sha256", DIGEST_A}}},
                {"validation", {{"valid", true}}},
                {"legacy_field", 1}};
  // Only "valid" is given for the validation, so the summary counts shown are its defaults: 8 hard
  // rules and 1 soft budget.
  OperationImportBatch read = OperationImportBatch::from_json(batch);
  EXPECT_FALSE(read.to_json().contains("legacy_field"));
  EXPECT_EQ(read.validation.summary.hard_rule_count, 8);
  EXPECT_EQ(read.validation.summary.soft_budget_count, 1);
}

TEST(OperationRecords, RecordRules) {
  struct Case {
    const char* name;
    std::function<json(const json&)> build;
    json input;
    std::string message;  // "" when the record builds
  };
  const std::string centre_pair = "Value error, Merkez vardiya başlangıç ve bitiş saatleri birlikte girilmelidir.";
  const std::string calendar_pair = "Value error, Takvim vardiya başlangıç ve bitiş saatleri birlikte girilmelidir.";
  const json centre = {{"depot_id", "100"}, {"depot_name", "Merkez"}};
  const json window = {{"store_id", "M1"}, {"window_start", "22:00"}, {"window_end", "06:00"}};
  const json vehicle = {{"vehicle_type_id", "T"}, {"vehicle_type_name", "Tır"}, {"capacity_pallets", 18}};
  const json day = {{"date", "2026-06-01"}, {"is_working_day", true}};
  auto with = [](json j, const json& extra) {
    j.update(extra);
    return j;
  };
  // Shift overrides must come as a pair, in centres and calendar days alike. Window emptiness is
  // checked after normalisation: "022:0" becomes 22:00, equal to the start, so it is refused.
  // Capacity must be greater than 0 and at most 10000, so 10000.5 fails. Route minutes must be
  // greater than 0, and 1440 passes. A date is checked against the calendar, so 2026-02-30 fails
  // even though its form is right.
  const Case cases[] = {
      {"centre without overrides", errors_of<OperationCenter>, centre, ""},
      {"centre with both", errors_of<OperationCenter>,
       with(centre, {{"shift_start_override", "20:00"}, {"shift_end_override", "4:00"}}), ""},
      {"centre with start only", errors_of<OperationCenter>, with(centre, {{"shift_start_override", "20:00"}}),
       centre_pair},
      {"centre with end only", errors_of<OperationCenter>, with(centre, {{"shift_end_override", "04:00"}}),
       centre_pair},
      {"centre name empty", errors_of<OperationCenter>, with(centre, {{"depot_name", ""}}),
       "String should have at least 1 character"},
      {"window across midnight", errors_of<StoreTimeWindow>, window, ""},
      {"window empty", errors_of<StoreTimeWindow>, with(window, {{"window_end", "22:00"}}),
       "Value error, Mağaza zaman penceresinin başlangıç ve bitişi aynı olamaz."},
      {"window empty after normalisation", errors_of<StoreTimeWindow>, with(window, {{"window_end", "022:0"}}),
       "Value error, Mağaza zaman penceresinin başlangıç ve bitişi aynı olamaz."},
      {"window notes too long", errors_of<StoreTimeWindow>, with(window, {{"notes", std::string(501, 'n')}}),
       "String should have at most 500 characters"},
      {"vehicle without available count", errors_of<VehicleType>, vehicle, ""},
      {"vehicle capacity 0", errors_of<VehicleType>, with(vehicle, {{"capacity_pallets", 0}}),
       "Input should be greater than 0"},
      {"vehicle capacity above 10000", errors_of<VehicleType>, with(vehicle, {{"capacity_pallets", 10000.5}}),
       "Input should be less than or equal to 10000"},
      {"vehicle route minutes 0", errors_of<VehicleType>, with(vehicle, {{"max_route_minutes", 0}}),
       "Input should be greater than 0"},
      {"vehicle route minutes 1440", errors_of<VehicleType>, with(vehicle, {{"max_route_minutes", 1440}}), ""},
      {"vehicle capacity missing", errors_of<VehicleType>, {{"vehicle_type_id", "T"}, {"vehicle_type_name", "Tır"}},
       "Field required"},
      {"calendar day", errors_of<CalendarException>, day, ""},
      {"calendar day with start only", errors_of<CalendarException>, with(day, {{"shift_start_override", "20:00"}}),
       calendar_pair},
      {"calendar date not a date", errors_of<CalendarException>, with(day, {{"date", "2026-02-30"}}),
       "Value error, Tarih YYYY-MM-DD biçiminde olmalıdır."},
      {"calendar date in another form", errors_of<CalendarException>, with(day, {{"date", "01.06.2026"}}),
       "Value error, Tarih YYYY-MM-DD biçiminde olmalıdır."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json errors = c.build(c.input);
    if (c.message.empty()) {
      EXPECT_EQ(errors, json::array());
    } else {
      ASSERT_EQ(errors.size(), 1u) << errors.dump();
      EXPECT_EQ(errors[0]["msg"], c.message);
    }
  }
  // Defaults of the optional fields.
  VehicleType v = VehicleType::from_json(vehicle);
  EXPECT_FALSE(v.available_vehicles.has_value());
  EXPECT_EQ(v.max_route_minutes, 450);
  EXPECT_TRUE(v.is_active);
  EXPECT_TRUE(OperationCenter::from_json(centre).is_active);
}

TEST(OperationRecords, ConstraintModes) {
  const json base = {{"source_binding", binding_json()}, {"parameters", json::object()}};
  auto with_modes = [&](const json& modes) {
    json j = base;
    j["constraint_modes"] = modes;
    return j;
  };
  // Absent and null give all eight HARD, written in rule-key order.
  for (const json& j : {base, with_modes(nullptr)}) {
    OperationCanonicalPayload p = OperationCanonicalPayload::from_json(j);
    EXPECT_EQ(p.constraint_modes, default_constraint_modes());
    const OJson written = p.to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : written["constraint_modes"].items()) keys.push_back(key);
    EXPECT_EQ(keys, constraint_rule_keys());
  }
  // Mode values are trimmed and folded regardless of case on input and written upper-case.
  OperationCanonicalPayload soft = OperationCanonicalPayload::from_json(with_modes({{"shift_start", " soft "}}));
  for (const auto& key : constraint_rule_keys())
    EXPECT_EQ(soft.constraint_modes.at(key), key == "shift_start" ? ConstraintMode::soft : ConstraintMode::hard) << key;
  EXPECT_EQ(soft.to_json()["constraint_modes"]["shift_start"], "SOFT");

  // The map must be an object. A parameter without a rule key, such as weekly_rest_day, is an
  // unknown key. Several unknown keys are named together as "alpha, zeta", and the known shift_end
  // beside them is not reported. Any value that is not a recognised mode, including a number or
  // null, is invalid. All refusals are located at constraint_modes.
  const std::pair<json, std::string> refused[] = {
      {json::array({"HARD"}), "Value error, constraint_modes nesne biçiminde olmalıdır."},
      {"HARD", "Value error, constraint_modes nesne biçiminde olmalıdır."},
      {{{"weekly_rest_day", "SOFT"}}, "Value error, Bilinmeyen constraint mode anahtarı: weekly_rest_day"},
      {{{"zeta", "SOFT"}, {"alpha", "HARD"}, {"shift_end", "SOFT"}},
       "Value error, Bilinmeyen constraint mode anahtarı: alpha, zeta"},
      {{{"shift_end", "MEDIUM"}}, "Value error, Geçersiz constraint mode: shift_end"},
      {{{"shift_end", 1}}, "Value error, Geçersiz constraint mode: shift_end"},
      {{{"shift_end", nullptr}}, "Value error, Geçersiz constraint mode: shift_end"},
  };
  for (const auto& [modes, message] : refused) {
    SCOPED_TRACE(modes.dump());
    json errors = errors_of<OperationCanonicalPayload>(with_modes(modes));
    ASSERT_EQ(errors.size(), 1u) << errors.dump();
    EXPECT_EQ(errors[0]["loc"], json::array({"constraint_modes"}));
    EXPECT_EQ(errors[0]["msg"], message);
  }
}

TEST(OperationRecords, GoldenPayloadHasAByteStableRevisionIdentifier) {
  // Values arrive as the workbook gives them (an integral capacity, clock
  // texts to normalise, a lower-case mode); the digest below was computed
  // independently from the expected canonical text.
  const json golden = json::parse(R"({
    "source_binding": {"source_run_id": "0123456789abcdef0123456789abcdef", "year": 2026,
      "route_artifact_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "duration_snapshot_fingerprint": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
    "parameters": {"shift_start": "21:30", "travel_time_multiplier": 1.25, "reserve_vehicle_percent": 12.5,
      "weekly_rest_day": "Çarşamba"},
    "constraint_modes": {"net_shift_minutes": " soft "},
    "centers": [{"depot_id": "100", "depot_name": "Kadıköy Merkez", "shift_start_override": "7:5",
      "shift_end_override": "15:00", "loading_minutes_override": 20}],
    "store_time_windows": [{"store_id": "M00001", "window_start": "22:00", "window_end": "6:00",
      "notes": "Arka kapı \"B\""}],
    "vehicle_types": [{"vehicle_type_id": "T18", "vehicle_type_name": "Tır", "capacity_pallets": 18,
      "available_vehicles": 12}],
    "calendar_exceptions": [{"date": "2026-06-01", "is_working_day": false, "reason": "Bayram"}]
  })");
  // In the canonical text, keys are sorted at every level, with no spaces. Absent optional fields
  // are written as null, and missing parameters and modes take their defaults. The integral
  // capacity becomes 18.0, and the clocks and mode appear in their normalised forms.
  // schema_version 1 is added. Non-ASCII text stays unescaped, and inner quotes are escaped.
  const std::string expected_text =
      R"({"calendar_exceptions":[{"date":"2026-06-01","is_working_day":false,"reason":"Bayram","shift_end_override":null,"shift_start_override":null}],)"
      R"("centers":[{"depot_id":"100","depot_name":"Kadıköy Merkez","is_active":true,"loading_minutes_override":20,"minimum_reserve_vehicles_override":null,"shift_end_override":"15:00","shift_start_override":"07:05","turnaround_minutes_override":null}],)"
      R"("constraint_modes":{"break_minutes_per_shift":"HARD","continuous_driving_limit_minutes":"HARD","driving_break_minutes":"HARD","net_shift_minutes":"SOFT","nightly_overtime_minutes":"HARD","shift_end":"HARD","shift_start":"HARD","workdays_per_week":"HARD"},)"
      R"("parameters":{"break_minutes_per_shift":30,"continuous_driving_limit_minutes":270,"driving_break_minutes":45,"loading_minutes_per_route":30,"minimum_reserve_vehicles_per_depot":1,"monthly_overtime_soft_budget_minutes":1350,"net_shift_minutes":450,"nightly_overtime_minutes":0,"reserve_vehicle_percent":12.5,"service_minutes_per_stop":15,"shift_end":"06:00","shift_start":"21:30","travel_time_multiplier":1.25,"turnaround_minutes_per_route":15,"weekly_rest_day":"Çarşamba","workdays_per_week":6},)"
      R"("schema_version":1,)"
      R"("source_binding":{"duration_snapshot_fingerprint":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","route_artifact_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","source_run_id":"0123456789abcdef0123456789abcdef","year":2026},)"
      R"("store_time_windows":[{"notes":"Arka kapı \"B\"","service_minutes_override":null,"store_id":"M00001","window_end":"06:00","window_start":"22:00"}],)"
      R"("vehicle_types":[{"available_vehicles":12,"capacity_pallets":18.0,"is_active":true,"max_route_minutes":450,"vehicle_type_id":"T18","vehicle_type_name":"Tır"}]})";
  const std::string expected_id = "c3672adf6492148055e4ab9941b24101ebb4eef642cee015416de41ee08dc05f";

  const OperationCanonicalPayload payload = OperationCanonicalPayload::from_json(golden);
  EXPECT_EQ(operation_canonical_text(payload), expected_text);
  EXPECT_EQ(operation_revision_id(payload), expected_id);
  // Read back from its own stored form, the payload keeps its identifier.
  const OperationCanonicalPayload again = OperationCanonicalPayload::from_json(json::parse(payload.to_json().dump()));
  EXPECT_EQ(again, payload);
  EXPECT_EQ(operation_revision_id(again), expected_id);
  // Any change of content changes it.
  OperationCanonicalPayload changed = payload;
  // This is the next double above 1.25, so even a one-ulp change must change the identifier.
  changed.parameters.travel_time_multiplier = 1.2500000000000002;
  EXPECT_NE(operation_revision_id(changed), expected_id);
}

TEST(FleetRunRequest, ToScenario) {
  const json body = {{"year", 2026}, {"source_run_id", RUN_ID}, {"operation_revision_id", DIGEST_A}};
  // With no name or parameters, the scenario has no name and default parameters, and it is fixed
  // to the fleet stage and the fleet_schedule mode.
  ScenarioRequest s = FleetRunRequest::from_json(body).to_scenario();
  EXPECT_FALSE(s.name().has_value());
  EXPECT_EQ(s.year(), 2026);
  EXPECT_EQ(s.stage(), RunStage::fleet);
  EXPECT_EQ(s.mode(), ScenarioMode::fleet_schedule);
  EXPECT_EQ(s.source_run_id(), RUN_ID);
  EXPECT_EQ(s.operation_revision_id(), DIGEST_A);
  EXPECT_EQ(s.parameters(), ScenarioParameters());

  json named = body;
  named["name"] = "Haziran planı";
  named["parameters"] = {{"vehicle_capacity", 20}};
  ScenarioRequest n = FleetRunRequest::from_json(named).to_scenario();
  EXPECT_EQ(n.name(), "Haziran planı");
  EXPECT_EQ(n.parameters().vehicle_capacity(), 20);

  // Each bad input gives exactly one error located at its field: an identifier that is not a
  // 64-character digest, year 1999, an empty source run id and a missing revision id.
  const std::pair<json, json> refused[] = {
      {{{"year", 2026}, {"source_run_id", RUN_ID}, {"operation_revision_id", "ABC"}},
       json::array({"operation_revision_id"})},
      {{{"year", 1999}, {"source_run_id", RUN_ID}, {"operation_revision_id", DIGEST_A}}, json::array({"year"})},
      {{{"year", 2026}, {"source_run_id", ""}, {"operation_revision_id", DIGEST_A}}, json::array({"source_run_id"})},
      {{{"year", 2026}, {"source_run_id", RUN_ID}}, json::array({"operation_revision_id"})},
  };
  for (const auto& [input, loc] : refused) {
    json errors = errors_of<FleetRunRequest>(input);
    ASSERT_EQ(errors.size(), 1u) << input.dump();
    EXPECT_EQ(errors[0]["loc"], loc);
  }
  // The scenario's own rules still apply: a fleet plan takes its month from the source.
  json with_month = body;
  with_month["parameters"] = {{"month", 6}};
  // The request itself accepts a month in its parameters, but turning it into a scenario is
  // refused with a record validation error.
  EXPECT_THROW(FleetRunRequest::from_json(with_month).to_scenario(), RecordValidationError);
}

}  // namespace
}  // namespace velotrasan
