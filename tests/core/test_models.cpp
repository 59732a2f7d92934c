/*
 * Pins the request and record models against their JSON forms. ScenarioRequest::from_json fills in
 * defaults and reports failures as RecordValidationError detail items with loc, type, msg and
 * input. RunArtifact checks and normalises its fields when it is constructed. Stored forms keep
 * artifact relative paths that public forms drop, and RunPublic::from_json needs them back. The
 * byte-exact expectations fix key order, null against absent keys, and float and timestamp
 * formats.
 */
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/core/models.h"

namespace velotrasan {
namespace {

// Builds a request and returns the error items (empty when it was built).
Json request_errors(const Json& body) {
  // Success yields an empty array, so callers can compare sizes without a separate flag. Any other
  // exception type escapes and fails the test.
  try {
    ScenarioRequest::from_json(body);
    return Json::array();
  } catch (const RecordValidationError& e) {
    return e.details();
  }
}

std::string only_message(const Json& body) {
  Json errors = request_errors(body);
  // Returning the dump instead of throwing turns a wrong error count into a readable mismatch in
  // EXPECT_EQ.
  if (errors.size() != 1) return "expected one error, got: " + errors.dump();
  return errors[0]["msg"].get<std::string>();
}

TEST(ScenarioRequest, YearOnlyGivesStage1Defaults) {
  auto r = ScenarioRequest::from_json({{"year", 2026}});
  EXPECT_EQ(r.stage(), RunStage::stage1);
  EXPECT_EQ(r.mode(), ScenarioMode::depot_selection);
  EXPECT_EQ(r.parameters().depot_count(), 16);
  EXPECT_DOUBLE_EQ(r.parameters().pallet_weight(), 0.5);
  EXPECT_EQ(r.parameters().swap_passes(), 5);
  EXPECT_EQ(r.parameters().fixed_vehicle_cost(), 10000000);
  // Unset optional fields come out as null rather than being left out.
  OJson out = r.to_json();
  EXPECT_TRUE(out["name"].is_null());
  EXPECT_TRUE(out["parameters"]["month"].is_null());
  EXPECT_TRUE(out["parameters"]["minimum_reserve_vehicles_per_depot"].is_null());
  // All 21 parameter keys are written even when unset; the full list appears in
  // WrittenFormsAreStable.
  EXPECT_EQ(out["parameters"].size(), 21u);
}

// Each failing body is refused with a single body-level item. The first case breaks two rules yet
// reports only the mode rule. So these cross-field checks stop at the first failure, and mode is
// checked before source_run_id.
TEST(ScenarioRequest, CrossCheckTableInOrder) {
  // The accepted fleet case shows that op passes the field rules, so only where it appears is
  // under test.
  const std::string op(64, 'a');
  struct Case {
    Json body;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{{"year", 2026}, {"mode", "single_depot"}, {"source_run_id", "x"}},
       "Value error, Stage 1 icin mod 'depot_selection' olmalidir."},
      {{{"year", 2026}, {"source_run_id", "x"}}, "Value error, Stage 1 senaryosunda source_run_id kullanilamaz."},
      {{{"year", 2026}, {"stage", "stage2"}, {"mode", "fleet_schedule"}},
       "Value error, Stage 2 icin bir rota modu secilmelidir."},
      {{{"year", 2026}, {"stage", "stage2"}, {"mode", "all_depots_actual"}},
       "Value error, Stage 2 icin source_run_id zorunludur."},
      {{{"year", 2026}, {"stage", "stage2"}, {"mode", "all_depots_actual"}, {"source_run_id", "r"}},
       "Value error, Stage 2 icin ay zorunludur."},
      {{{"year", 2026}, {"stage", "stage2"}, {"mode", "single_depot"}, {"source_run_id", "r"},
        {"parameters", {{"month", 3}, {"depot_id", ""}}}},
       "Value error, Tek depo modu icin depot_id zorunludur."},
      {{{"year", 2026}, {"stage", "stage2"}, {"mode", "all_depots_actual"}, {"source_run_id", "r"},
        {"parameters", {{"month", 3}, {"depot_id", ""}}}},
       "Value error, depot_id yalnizca tek depo modunda kullanilabilir."},
      {{{"year", 2026}, {"stage", "fleet"}}, "Value error, Filo planlama icin mod 'fleet_schedule' olmalidir."},
      {{{"year", 2026}, {"stage", "fleet"}, {"mode", "fleet_schedule"}},
       "Value error, Filo planlama icin source_run_id zorunludur."},
      {{{"year", 2026}, {"stage", "fleet"}, {"mode", "fleet_schedule"}, {"source_run_id", "r"}},
       "Value error, Filo planlama icin operation_revision_id zorunludur."},
      {{{"year", 2026}, {"stage", "fleet"}, {"mode", "fleet_schedule"}, {"source_run_id", "r"},
        {"operation_revision_id", op}, {"parameters", {{"month", 1}}}},
       "Value error, Filo plani ay ve merkez kapsamlarini kaynak Stage 2 kosusundan alir."},
      {{{"year", 2026}, {"operation_revision_id", op}},
       "Value error, operation_revision_id yalnizca filo planlamada kullanilabilir."},
      {{{"year", 2026}, {"stage", "stage2"}, {"mode", "single_depot"}, {"source_run_id", "r"},
        {"parameters", {{"month", 12}, {"depot_id", "D1"}}}},
       nullptr},
      {{{"year", 2026}, {"stage", "fleet"}, {"mode", "fleet_schedule"}, {"source_run_id", "r"},
        {"operation_revision_id", op}},
       nullptr},
  };
  for (const auto& c : cases) {
    // An empty depot_id counts as missing for single_depot yet as present for all_depots_actual.
    // That is why the two depot_id cases fail on opposite rules.
    if (c.message) {
      EXPECT_EQ(only_message(c.body), c.message) << c.body.dump();
      Json errors = request_errors(c.body);
      // Type and loc are checked only when exactly one item came back, since a wrong count is
      // already reported above.
      if (errors.size() == 1) {
        EXPECT_EQ(errors[0]["type"], "value_error");
        EXPECT_EQ(errors[0]["loc"], Json::array({"body"}));
      }
    } else {
      // The second dump shows which errors an accepted case produced.
      EXPECT_TRUE(request_errors(c.body).empty()) << c.body.dump() << request_errors(c.body).dump();
    }
  }
}

// Unlike the cross-field checks, field rules collect every failure. Six bad fields give six items,
// and each parameter error is located under body, parameters and the field name.
TEST(ScenarioRequest, FieldRulesReportEveryFailingField) {
  Json errors = request_errors({{"year", 1999},
                                {"name", std::string(121, 'n')},
                                {"operation_revision_id", std::string(64, 'A')},
                                {"parameters", {{"depot_count", 1}, {"pallet_weight", 1.5}, {"month", 13}}}});
  // The order of items is not pinned, so locs are compared as a set.
  std::set<std::string> locs;
  for (const auto& e : errors) locs.insert(e["loc"].dump());
  EXPECT_EQ(locs, (std::set<std::string>{
                      R"(["body","year"])", R"(["body","name"])", R"(["body","operation_revision_id"])",
                      R"(["body","parameters","depot_count"])", R"(["body","parameters","pallet_weight"])",
                      R"(["body","parameters","month"])"}));
  for (const auto& e : errors) {
    EXPECT_TRUE(e.contains("type") && e.contains("msg") && e.contains("input")) << e.dump();
  }
}

// Through depot_count: an integral float such as 20.0 is taken, and a fractional one is
// int_from_float. Strings, booleans and null are int_type with no coercion. Values too large for
// the field, including ones JSON parses as floats, are int_parsing_size.
TEST(ScenarioRequest, IntegerAcceptanceTable) {
  struct Case {
    Json value;
    bool accepted;
    const char* type;
  } cases[] = {
      {Json(20), true, ""},
      {Json(20.0), true, ""},
      {Json(20.5), false, "int_from_float"},
      {Json("20"), false, "int_type"},
      {Json(true), false, "int_type"},
      {Json(nullptr), false, "int_type"},
      {Json::parse("18446744073709551615"), false, "int_parsing_size"},
      {Json::parse("1e300"), false, "int_parsing_size"},
      {Json::parse("99999999999999999999999"), false, "int_parsing_size"},
  };
  for (const auto& c : cases) {
    Json errors = request_errors({{"year", 2026}, {"parameters", {{"depot_count", c.value}}}});
    if (c.accepted) {
      EXPECT_TRUE(errors.empty()) << c.value.dump();
    } else {
      // ASSERT stops on a wrong count, so errors[0] is never read from an empty list.
      ASSERT_EQ(errors.size(), 1u) << c.value.dump();
      EXPECT_EQ(errors[0]["type"], c.type) << c.value.dump();
    }
  }
  // A huge fixed vehicle cost is refused, never wrapped around.
  EXPECT_EQ(request_errors({{"year", 2026}, {"parameters", {{"fixed_vehicle_cost", Json::parse("1e19")}}}})[0]["type"],
            "int_parsing_size");
}

TEST(ScenarioRequest, MissingYearAndWrongEnum) {
  // A missing required field and a bad enum are both field errors, so both are reported, the
  // missing year first. A JSON array body is refused as model_type.
  Json errors = request_errors({{"stage", "stage3"}});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["type"], "missing");
  EXPECT_EQ(errors[1]["msg"], "Input should be 'stage1', 'stage2' or 'fleet'");
  EXPECT_EQ(request_errors(Json::array())[0]["type"], "model_type");
}

// Dot segments and doubled or trailing slashes are removed before storing. A .. segment or a
// leading slash escapes the workspace. Backslashes and the empty string fail the POSIX-relative
// rule. Each refusal has its own message behind the Value error, prefix.
TEST(RunArtifact, RelativePathNormalisationTable) {
  struct Case {
    const char* input;
    const char* stored;  // nullptr: refused with `message`
    const char* message;
  } cases[] = {
      {"workspace/./Results//a.xlsx/", "workspace/Results/a.xlsx", nullptr},
      {"workspace/Results/a.xlsx", "workspace/Results/a.xlsx", nullptr},
      {"workspace/../x.xlsx", nullptr, "Artifact yolu çalışma klasörü dışına çıkamaz."},
      {"/etc/passwd", nullptr, "Artifact yolu çalışma klasörü dışına çıkamaz."},
      {"workspace\\Results\\a.xlsx", nullptr, "Artifact yolu POSIX biçiminde göreli olmalıdır."},
      {"", nullptr, "Artifact yolu POSIX biçiminde göreli olmalıdır."},
  };
  for (const auto& c : cases) {
    // Accepted paths are stored in normalised form, so ./ and a trailing slash never reach the
    // record.
    if (c.stored) {
      RunArtifact a("selected-depots", RunArtifactKind::selected_depots, "a.xlsx", c.input, 10);
      EXPECT_EQ(a.relative_path(), c.stored) << c.input;
    } else {
      // A refused path must throw from the constructor itself; reaching ADD_FAILURE means the path
      // was taken.
      try {
        RunArtifact("selected-depots", RunArtifactKind::selected_depots, "a.xlsx", c.input, 10);
        ADD_FAILURE() << c.input << " accepted";
      } catch (const RecordValidationError& e) {
        EXPECT_EQ(e.details()[0]["msg"], std::string("Value error, ") + c.message) << c.input;
      }
    }
  }
}

// Names must be a single component other than . or ... Ids refuse a leading hyphen, uppercase,
// underscores and the empty string. Sizes must be non-negative, and a given SHA-256 must be
// lowercase hex.
TEST(RunArtifact, NameIdAndDigestRules) {
  for (const char* name : {"..", ".", "", "a/b.xlsx", "a\\b.xlsx"})
    EXPECT_THROW(RunArtifact("x", RunArtifactKind::stage1_kpi, name, "workspace/Results/a", 1), RecordValidationError)
        << name;
  for (const char* id : {"-x", "X", "a_b", ""})
    EXPECT_THROW(RunArtifact(id, RunArtifactKind::stage1_kpi, "a", "workspace/Results/a", 1), RecordValidationError)
        << id;
  EXPECT_THROW(RunArtifact("x", RunArtifactKind::stage1_kpi, "a", "workspace/Results/a", -1), RecordValidationError);
  EXPECT_THROW(RunArtifact("x", RunArtifactKind::stage1_kpi, "a", "workspace/Results/a", 1, "text/csv",
                           std::string(64, 'F')),
               RecordValidationError);
  RunArtifact ok("management-report", RunArtifactKind::management_report, "Yönetim Raporu.html",
                 "workspace/Results/r.html", 5, "text/html", std::string(64, 'f'));
  // The public form hides where the file sits in the workspace; only the stored form keeps
  // relative_path.
  EXPECT_FALSE(ok.to_public_json().contains("relative_path"));
  EXPECT_EQ(ok.to_stored_json()["relative_path"], "workspace/Results/r.html");
}

TEST(RunPublic, StoredFormRoundTripAndRequiresRelativePath) {
  // Designated initializers must follow the member order of RunPublic.
  RunPublic run{.id = std::string(32, 'a'),
                .status = RunStatus::succeeded,
                .scenario = ScenarioRequest::from_json({{"year", 2027}}, Json::array()),
                .progress = {100, "completed", "Stage 1 başarıyla tamamlandı."},
                .logs = {{parse_timestamp("2026-01-01T00:00:00Z"), "info", "ok"}},
                .error = std::nullopt,
                .result = RunResult{{{"objective", 1.5}},
                                    {RunArtifact("kpi", RunArtifactKind::stage1_kpi, "kpi.xlsx",
                                                 "workspace/Results/kpi.xlsx", 3)}},
                .management_report = {},
                .cancel_requested = false,
                .created_at = parse_timestamp("2026-01-01T00:00:00Z"),
                .started_at = std::nullopt,
                .completed_at = std::nullopt};
  // Passing through dump and parse makes from_json read the same text a stored file would hold.
  Json stored = Json::parse(run.to_json(true).dump());
  RunPublic back = RunPublic::from_json(stored);
  EXPECT_EQ(back.to_json(true), run.to_json(true));
  // to_json(false) is the public form and drops artifact relative paths.
  EXPECT_FALSE(run.to_json(false)["result"]["artifacts"][0].contains("relative_path"));

  // A record without relative_path is refused, so public answers cannot be read back as stored
  // records.
  stored["result"]["artifacts"][0].erase("relative_path");
  EXPECT_THROW(RunPublic::from_json(stored), RecordValidationError);
}

// The stored and answered forms of every record, byte for byte: key order,
// null against absent and number forms are what stored files and HTTP
// answers depend on.
TEST(Records, WrittenFormsAreStable) {
  const std::string op(64, 'a');
  // Timestamps are written with six fractional digits and a +00:00 offset, as every expected
  // string below shows.
  const auto t = parse_timestamp("2026-01-02T03:04:05Z");
  // Defaults fill the parameters that are not given, and keys are written in declaration order,
  // not sorted.
  ScenarioRequest fleet = ScenarioRequest::from_json(
      {{"year", 2026}, {"name", "Filo"}, {"stage", "fleet"}, {"mode", "fleet_schedule"}, {"source_run_id", "r"},
       {"operation_revision_id", op},
       {"parameters", {{"depot_count", 20}, {"pallet_weight", 0.25}, {"shift_start", "08:00"},
                       {"net_shift_minutes", 480}, {"reserve_vehicle_percent", 12.5}}}});
  EXPECT_EQ(fleet.to_json().dump(), R"json({"name":"Filo","year":2026,"stage":"fleet","mode":"fleet_schedule","source_run_id":"r","operation_revision_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","parameters":{"depot_count":20,"pallet_weight":0.25,"swap_passes":5,"vehicle_capacity":18,"time_limit_seconds":120,"batch_size":250,"fixed_vehicle_cost":10000000,"month":null,"depot_id":null,"shift_start":"08:00","shift_end":null,"net_shift_minutes":480,"workdays_per_week":null,"weekly_rest_day":null,"nightly_overtime_minutes":null,"monthly_overtime_soft_budget_minutes":null,"loading_minutes_per_route":null,"service_minutes_per_stop":null,"turnaround_minutes_per_route":null,"reserve_vehicle_percent":12.5,"minimum_reserve_vehicles_per_depot":null}})json");

  // One check is shared by the readiness, health and years answers, so its written form is pinned
  // in each.
  DataCheck check{"stores", "Mağazalar", CheckStatus::warning, false, "Data/x.csv", "m", {{"n", 1}}};
  // Aggregate order is year, status, ready, three stage flags, message, store and district counts,
  // checks, errors, then warnings. The nullopt district count must be written as null.
  YearReadiness year{2026, "warning", true, true, false, false, "y", 10, std::nullopt, {check}, {"e"}, {}};
  EXPECT_EQ(year.to_json().dump(), R"json({"year":2026,"status":"warning","ready":true,"stage1_ready":true,"stage2_ready":false,"fleet_ready":false,"message":"y","store_count":10,"district_count":null,"checks":[{"key":"stores","label":"Mağazalar","status":"warning","required":false,"path":"Data/x.csv","message":"m","details":{"n":1}}],"errors":["e"],"warnings":[]})json");
  EXPECT_EQ(HealthResponse({HealthStatus::degraded, "h", "1.0", "/p", "/r", {check}}).to_json().dump(),
            R"json({"status":"degraded","message":"h","version":"1.0","project_root":"/p","runtime_root":"/r","checks":[{"key":"stores","label":"Mağazalar","status":"warning","required":false,"path":"Data/x.csv","message":"m","details":{"n":1}}]})json");
  EXPECT_EQ(YearsResponse({{year}, "m"}).to_json().dump(), R"json({"years":[{"year":2026,"status":"warning","ready":true,"stage1_ready":true,"stage2_ready":false,"fleet_ready":false,"message":"y","store_count":10,"district_count":null,"checks":[{"key":"stores","label":"Mağazalar","status":"warning","required":false,"path":"Data/x.csv","message":"m","details":{"n":1}}],"errors":["e"],"warnings":[]}],"message":"m"})json");
  // A preview embeds the full scenario and readiness records, so a change in either form shows up
  // here too.
  ScenarioPreview preview{true, false, "p", fleet, year, {{"a", 1}}, {"f"}, {"w"}, {}};
  EXPECT_EQ(preview.to_json().dump(), R"json({"valid":true,"executable":false,"message":"p","scenario":{"name":"Filo","year":2026,"stage":"fleet","mode":"fleet_schedule","source_run_id":"r","operation_revision_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","parameters":{"depot_count":20,"pallet_weight":0.25,"swap_passes":5,"vehicle_capacity":18,"time_limit_seconds":120,"batch_size":250,"fixed_vehicle_cost":10000000,"month":null,"depot_id":null,"shift_start":"08:00","shift_end":null,"net_shift_minutes":480,"workdays_per_week":null,"weekly_rest_day":null,"nightly_overtime_minutes":null,"monthly_overtime_soft_budget_minutes":null,"loading_minutes_per_route":null,"service_minutes_per_stop":null,"turnaround_minutes_per_route":null,"reserve_vehicle_percent":12.5,"minimum_reserve_vehicles_per_depot":null}},"readiness":{"year":2026,"status":"warning","ready":true,"stage1_ready":true,"stage2_ready":false,"fleet_ready":false,"message":"y","store_count":10,"district_count":null,"checks":[{"key":"stores","label":"Mağazalar","status":"warning","required":false,"path":"Data/x.csv","message":"m","details":{"n":1}}],"errors":["e"],"warnings":[]},"effective_parameters":{"a":1},"input_files":["f"],"warnings":["w"],"constraints":[]})json");

  // This failed run fills every optional section except completed_at, so nulls inside nested
  // objects are pinned as well.
  RunPublic run{.id = "run",
                .status = RunStatus::failed,
                .scenario = fleet,
                .progress = {40, "stage", "msg"},
                .logs = {{t, "warning", "l"}},
                .error = RunError{"EngineError", "e", std::nullopt},
                .result = RunResult{{{"objective", 1.5}},
                                    {RunArtifact("kpi", RunArtifactKind::stage1_kpi, "kpi.xlsx",
                                                 "workspace/Results/kpi.xlsx", 3, "text/csv", std::string(64, 'f'))}},
                .management_report = {ManagementReportStatus::failed, "r", "kpi", t, std::nullopt},
                .cancel_requested = true,
                .created_at = t,
                .started_at = t,
                .completed_at = std::nullopt};
  EXPECT_EQ(run.to_json(true).dump(), R"json({"id":"run","status":"failed","scenario":{"name":"Filo","year":2026,"stage":"fleet","mode":"fleet_schedule","source_run_id":"r","operation_revision_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","parameters":{"depot_count":20,"pallet_weight":0.25,"swap_passes":5,"vehicle_capacity":18,"time_limit_seconds":120,"batch_size":250,"fixed_vehicle_cost":10000000,"month":null,"depot_id":null,"shift_start":"08:00","shift_end":null,"net_shift_minutes":480,"workdays_per_week":null,"weekly_rest_day":null,"nightly_overtime_minutes":null,"monthly_overtime_soft_budget_minutes":null,"loading_minutes_per_route":null,"service_minutes_per_stop":null,"turnaround_minutes_per_route":null,"reserve_vehicle_percent":12.5,"minimum_reserve_vehicles_per_depot":null}},"progress":{"percent":40,"phase":"stage","message":"msg"},"logs":[{"timestamp":"2026-01-02T03:04:05.000000+00:00","level":"warning","message":"l"}],"error":{"type":"EngineError","message":"e","details":null},"result":{"metrics":{"objective":1.5},"artifacts":[{"id":"kpi","kind":"stage1_kpi","name":"kpi.xlsx","relative_path":"workspace/Results/kpi.xlsx","size_bytes":3,"media_type":"text/csv","sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}]},"management_report":{"status":"failed","message":"r","artifact_id":"kpi","started_at":"2026-01-02T03:04:05.000000+00:00","completed_at":null},"cancel_requested":true,"created_at":"2026-01-02T03:04:05.000000+00:00","started_at":"2026-01-02T03:04:05.000000+00:00","completed_at":null})json");
  // The list answer nests runs in public form: its artifact has no relative_path, though
  // run.to_json(true) above has one.
  EXPECT_EQ(RunsResponse({{run}, 1, "m"}).to_json().dump(), R"json({"runs":[{"id":"run","status":"failed","scenario":{"name":"Filo","year":2026,"stage":"fleet","mode":"fleet_schedule","source_run_id":"r","operation_revision_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","parameters":{"depot_count":20,"pallet_weight":0.25,"swap_passes":5,"vehicle_capacity":18,"time_limit_seconds":120,"batch_size":250,"fixed_vehicle_cost":10000000,"month":null,"depot_id":null,"shift_start":"08:00","shift_end":null,"net_shift_minutes":480,"workdays_per_week":null,"weekly_rest_day":null,"nightly_overtime_minutes":null,"monthly_overtime_soft_budget_minutes":null,"loading_minutes_per_route":null,"service_minutes_per_stop":null,"turnaround_minutes_per_route":null,"reserve_vehicle_percent":12.5,"minimum_reserve_vehicles_per_depot":null}},"progress":{"percent":40,"phase":"stage","message":"msg"},"logs":[{"timestamp":"2026-01-02T03:04:05.000000+00:00","level":"warning","message":"l"}],"error":{"type":"EngineError","message":"e","details":null},"result":{"metrics":{"objective":1.5},"artifacts":[{"id":"kpi","kind":"stage1_kpi","name":"kpi.xlsx","size_bytes":3,"media_type":"text/csv","sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}]},"management_report":{"status":"failed","message":"r","artifact_id":"kpi","started_at":"2026-01-02T03:04:05.000000+00:00","completed_at":null},"cancel_requested":true,"created_at":"2026-01-02T03:04:05.000000+00:00","started_at":"2026-01-02T03:04:05.000000+00:00","completed_at":null}],"total":1,"message":"m"})json");
  // The stored form, with its error, management report and cancel flag set, must read back
  // unchanged.
  EXPECT_EQ(RunPublic::from_json(Json::parse(run.to_json(true).dump())).to_json(true), run.to_json(true));

  // total_frequency is given as 3 but written as 3.0, while store_count stays an integer, so each
  // field's numeric type decides its written form.
  Stage2ContextResponse context{true, "c", "run", 2026, {{1, "Ocak"}},
                                {{"D1", "İstanbul", "Kadıköy", true, 4, 2.5, 3}}, {"k"}};
  EXPECT_EQ(context.to_json().dump(), R"json({"eligible":true,"message":"c","run_id":"run","year":2026,"months":[{"value":1,"label":"Ocak"}],"depots":[{"id":"D1","province":"İstanbul","district":"Kadıköy","is_fixed":true,"store_count":4,"total_pallet":2.5,"total_frequency":3.0}],"checks":["k"]})json");
  EXPECT_EQ(Stage2SourcesResponse({{{"s", "n", 2026, t, 2}}, "m"}).to_json().dump(), R"json({"sources":[{"id":"s","name":"n","year":2026,"created_at":"2026-01-02T03:04:05.000000+00:00","depot_count":2}],"message":"m"})json");
}

}  // namespace
}  // namespace velotrasan
