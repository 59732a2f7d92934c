// Fleet sources against real Stage 2 runs: Stage 1 runs sealed on managed
// revisions (or in the older form), Stage 2 route and summary runs made by
// the Stage 2 adapter through the registry, then the listing, the
// verification of every sealed file, the binding, the staged copy and the
// operation scope.
#include <gtest/gtest.h>

#include <httplib.h>

#include "app/core/http.h"
#include "app/core/json_canonical.h"
#include "app/fleet/fleet_sources.h"
#include "tests/fleet/fleet_fixtures.h"

namespace velotrasan {
namespace {

using fleet_fixtures::FleetSourceTest;
using fleet_fixtures::FlippedByte;
using nlohmann::json;

// Message a listed source carries when it passes every check; items are compared against it word
// for word.
const char* const ELIGIBLE = "Rota ve yonlu sure snapshot'i hazir.";

// Runs validate_fleet_source and returns the FleetSourceError message, or "" when validation
// passes, so cases can compare expected text directly. Any other exception type is not caught and
// fails the test. The year defaults to 2026, the year of the fixture runs.
std::string source_error(RunRegistry& registry, const std::string& run_id, int year = 2026) {
  try {
    validate_fleet_source(registry, run_id, year);
  } catch (const FleetSourceError& e) {
    return e.what();
  }
  return "";
}

// Linear search of the listing by run id. It returns null when the id is absent, so callers ASSERT
// on the pointer before using it.
const FleetSourceItem* item_of(const FleetSourcesResponse& response, const std::string& id) {
  for (const auto& item : response.sources)
    if (item.id == id) return &item;
  return nullptr;
}

// Builds two Stage 1 runs, one managed and one in the older form (stage1_run(false)). It then adds
// a route run and a summary run on the managed one, and a single-depot route run on the older one.
TEST_F(FleetSourceTest, SourcesOfTheYear) {
  const RunPublic managed = stage1_run();
  const RunPublic routes = stage2_run(managed.id, "all_depots_actual");
  const RunPublic summary = stage2_run(managed.id, "all_depots_summary");
  const RunPublic older = stage1_run(false);
  const RunPublic older_routes = stage2_run(older.id, "single_depot", {{"depot_id", "20"}});
  // The listing holds only successful Stage 2 runs, so every Stage 2 run here must have a result
  // for the order check to mean anything.
  ASSERT_TRUE(routes.result && summary.result && older_routes.result);

  const FleetSourcesResponse listed = list_fleet_sources(*registry, 2026);
  // Every successful Stage 2 run of the year, newest first.
  std::vector<std::string> ids;
  for (const auto& item : listed.sources) ids.push_back(item.id);
  // The older-form route run was created last, so it comes first. Neither Stage 1 run appears.
  EXPECT_EQ(ids, (std::vector<std::string>{older_routes.id, summary.id, routes.id}));
  // Three items are listed but the message counts two. The summary run is left out of the count,
  // while the ineligible older-form route run is still counted.
  EXPECT_EQ(listed.message, "2 gercek Stage 2 rota kosusu bulundu.");

  const FleetSourceItem* route_item = item_of(listed, routes.id);
  ASSERT_TRUE(route_item);
  EXPECT_TRUE(route_item->eligible);
  EXPECT_TRUE(route_item->duration_ready);
  EXPECT_EQ(route_item->message, ELIGIBLE);
  EXPECT_EQ(route_item->name, "Stage 2 2026-03");
  EXPECT_EQ(route_item->month, "2026-03");
  EXPECT_EQ(route_item->mode, ScenarioMode::all_depots_actual);
  // Depot count, route count and distance are read from the fixture route run's own result.
  EXPECT_EQ(route_item->depot_count, 2);
  EXPECT_EQ(route_item->route_count, 9);
  EXPECT_DOUBLE_EQ(route_item->total_distance_km, 90.0);
  EXPECT_EQ(route_item->created_at, routes.created_at);

  const FleetSourceItem* summary_item = item_of(listed, summary.id);
  ASSERT_TRUE(summary_item);
  // A summary run is listed but is neither eligible nor duration ready, and it carries its own
  // refusal message.
  EXPECT_FALSE(summary_item->eligible);
  EXPECT_FALSE(summary_item->duration_ready);
  EXPECT_EQ(summary_item->mode, ScenarioMode::all_depots_summary);
  EXPECT_EQ(summary_item->message, "Filo plani hizli ozet yerine gercek Stage 2 rota kosusu gerektirir.");

  const FleetSourceItem* older_item = item_of(listed, older_routes.id);
  ASSERT_TRUE(older_item);
  // A route run whose parent is the older-form Stage 1 run is listed but refused, with a message
  // distinct from the summary case.
  EXPECT_FALSE(older_item->eligible);
  EXPECT_EQ(older_item->message, "Filo plani yonlu sure matrislerini iceren v2 snapshot gerektirir.");

  // Other years, other stages and unknown runs.
  EXPECT_TRUE(list_fleet_sources(*registry, 2027).sources.empty());
  // A run that is otherwise eligible is still refused when the requested year differs from its
  // own.
  EXPECT_EQ(source_error(*registry, routes.id, 2027), "Kaynak Stage 2 yili filo senaryosuyla uyusmuyor.");
  // A Stage 1 run id is refused as not a Stage 2 run, which is a different message from an unknown
  // id.
  EXPECT_EQ(source_error(*registry, managed.id), "Filo plani yalniz basarili bir Stage 2 kosusunu kullanabilir.");
  // Thirty-two hex digits that no run in the registry has.
  EXPECT_EQ(source_error(*registry, "ffffffffffffffffffffffffffffffff"), "Kaynak Stage 2 kosusu bulunamadi.");

  // The scenario form and the binding.
  const json fleet = {{"year", 2026},
                      {"stage", "fleet"},
                      {"mode", "fleet_schedule"},
                      {"source_run_id", routes.id},
                      {"operation_revision_id", std::string(64, 'a')}};
  // The scenario form goes through ScenarioRequest::from_json and must name the fleet stage, the
  // fleet_schedule mode and the source run.
  const FleetSourceContext context = validate_fleet_scenario_source(*registry, ScenarioRequest::from_json(fleet));
  EXPECT_EQ(context.month, "2026-03");
  EXPECT_EQ(context.route_artifact.kind(), RunArtifactKind::stage2_routes);
  // Eleven verified data files, the same count as the Data entries the staged manifest lists from
  // fleet_required_data_names.
  EXPECT_EQ(context.verified_data_files.size(), 11u);
  try {
    // A request with only a year names no fleet stage or mode, so it is refused as an invalid
    // fleet scenario. ADD_FAILURE fires only if nothing is thrown.
    validate_fleet_scenario_source(*registry, ScenarioRequest::from_json({{"year", 2026}}));
    ADD_FAILURE() << "a Stage 1 scenario passed";
  } catch (const FleetSourceError& e) {
    EXPECT_STREQ(e.what(), "Gecersiz filo senaryosu.");
  }
  // The binding ties a fleet plan to the source run, its year, the route artifact's hash and the
  // duration snapshot fingerprint.
  const OperationSourceBinding binding = operation_source_binding(context);
  EXPECT_EQ(binding.source_run_id, routes.id);
  EXPECT_EQ(binding.year, 2026);
  EXPECT_EQ(binding.route_artifact_sha256, *routes.result->artifacts[0].sha256());
  // The fingerprint matches both the context's provenance and the parent Stage 1 run's matrix_hash
  // metric, so it traces back to the Stage 1 snapshot.
  EXPECT_EQ(binding.duration_snapshot_fingerprint, context.provenance.matrix_hash);
  EXPECT_EQ(binding.duration_snapshot_fingerprint, managed.result->metrics["matrix_hash"]);
}

// For each sealed file, one byte is flipped in turn. Validation and the listing must both report
// the file by name, and validation must pass again once the byte is back.
TEST_F(FleetSourceTest, OneFlippedByteInAnySealedFileInvalidatesTheSource) {
  const RunPublic managed = stage1_run();
  const RunPublic routes = stage2_run(managed.id, "all_depots_actual");
  ASSERT_TRUE(routes.result);
  const fs::path stage2_data = run_dir(routes.id) / "workspace" / "Data";
  const fs::path stage1_data = run_dir(managed.id) / "workspace" / "Data";
  const fs::path route_file = run_dir(routes.id) / routes.result->artifacts[0].relative_path();
  // A clean baseline first, so every later failure comes from the flipped byte and not from the
  // fixture.
  ASSERT_EQ(source_error(*registry, routes.id), "");

  // One sealed file, the byte offset to flip in it, and the exact message expected while it is
  // flipped.
  struct Case {
    fs::path file;
    std::uint64_t offset;
    std::string message;
  };
  const Case cases[] = {
      // The Stage 2 run's own copies.
      {stage2_data / "store_store_seconds_2026.npy", 130,
       "Stage 2 veri snapshot butunlugu bozuk: store_store_seconds_2026.npy"},
      {stage2_data / "district_store_seconds_2026.npy", 140,
       "Stage 2 veri snapshot butunlugu bozuk: district_store_seconds_2026.npy"},
      {stage2_data / "store_district_km_2026.npy", 150,
       "Stage 2 veri snapshot butunlugu bozuk: store_district_km_2026.npy"},
      {stage2_data / "matrix_manifest.json", 3, "Stage 2 veri snapshot butunlugu bozuk: matrix_manifest.json"},
      {stage2_data / "store_list_2026.csv", 0, "Stage 2 veri snapshot butunlugu bozuk: store_list_2026.csv"},
      // The route file, checked against its artifact record.
      {route_file, 200, "Kaynak Stage 2 rota dosyasi butunluk kontrolunu gecemedi."},
      // The parent's sealed files.
      {stage1_data / "store_district_seconds_2026.npy", 130,
       "Stage 1 snapshot butunlugu dogrulanamadi: Snapshot dosya bütünlüğü doğrulanamadı: "
       "store_district_seconds_2026.npy"},
      {stage1_data / "faz4_palet_2026.xlsx", 40,
       "Stage 1 snapshot butunlugu dogrulanamadi: Snapshot dosya bütünlüğü doğrulanamadı: faz4_palet_2026.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    {
      FlippedByte flipped(c.file, c.offset);
      EXPECT_EQ(source_error(*registry, routes.id), c.message);
      const FleetSourcesResponse listed = list_fleet_sources(*registry, 2026);
      // This test makes only one Stage 2 run, so the listing has exactly one item.
      ASSERT_EQ(listed.sources.size(), 1u);
      EXPECT_FALSE(listed.sources[0].eligible);
      // The listing reports the same message that validation throws, not a generic refusal.
      EXPECT_EQ(listed.sources[0].message, c.message);
    }
    EXPECT_EQ(source_error(*registry, routes.id), "");
  }
  // A missing copy.
  fs::rename(stage2_data / "matrix_store_ids.csv", stage2_data / "moved.csv");
  // A missing file gets its own "missing" message naming the file, distinct from the integrity
  // message. The rename is not undone because this is the last check.
  EXPECT_EQ(source_error(*registry, routes.id), "Stage 2 veri snapshot dosyasi eksik: matrix_store_ids.csv");
}

TEST_F(FleetSourceTest, StagingCopiesTheVerifiedSourceOnce) {
  const RunPublic managed = stage1_run();
  const RunPublic routes = stage2_run(managed.id, "all_depots_actual");
  ASSERT_TRUE(routes.result);
  // Staging takes the context produced by validation, not a run id.
  const FleetSourceContext context = validate_fleet_source(*registry, routes.id, 2026);
  const fs::path workspace = dir / "fleet-run" / "workspace";
  fs::create_directories(workspace);

  // The returned context points at the copies, while the run record and provenance are carried
  // over unchanged.
  const FleetSourceContext staged = stage_fleet_source_snapshot(context, workspace);
  // Staged paths are compared against the resolved root, so the staged context holds resolved
  // paths.
  const fs::path root = resolve_path(workspace / "source_snapshot");
  const std::string route_name = routes.result->artifacts[0].name();
  EXPECT_EQ(staged.route_path, root / "Results" / route_name);
  EXPECT_EQ(staged.data_directory, root / "Data");
  EXPECT_EQ(staged.record.id, context.record.id);
  EXPECT_EQ(staged.provenance, context.provenance);

  // The manifest: canonical JSON listing the route file, then the eleven
  // data files in their required order, each as copied.
  const std::string text = read_file(root / "manifest.json");
  const json manifest = json::parse(text);
  // The manifest text equals its own canonical serialisation, so it was written in canonical form
  // byte for byte.
  EXPECT_EQ(canonical_json(manifest), text);
  EXPECT_EQ(manifest["schema_version"], 1);
  EXPECT_EQ(manifest["source_run_id"], routes.id);
  EXPECT_EQ(manifest["route_artifact_sha256"], *routes.result->artifacts[0].sha256());
  EXPECT_EQ(manifest["duration_snapshot_fingerprint"], context.provenance.matrix_hash);
  std::vector<std::string> listed;
  for (const auto& f : manifest["files"]) {
    listed.push_back(f["relative_path"]);
    const fs::path copy = root / f["relative_path"].get<std::string>();
    // Each listed copy's hash and size are checked against its manifest entry, not against the
    // source file.
    EXPECT_EQ(sha256_file(copy), f["sha256"]) << copy;
    EXPECT_EQ(fs::file_size(copy), f["size_bytes"].get<std::uint64_t>()) << copy;
  }
  // The route file comes first, then the Data files in the order fleet_required_data_names gives
  // for the year.
  std::vector<std::string> expected{"Results/" + route_name};
  for (const auto& name : fleet_required_data_names(2026)) expected.push_back("Data/" + name);
  EXPECT_EQ(listed, expected);
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) on_disk += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(on_disk, 13u);  // twelve files and the manifest

  // Staging twice into one workspace is refused, and the first copy stays.
  try {
    // The workspace already holds a source_snapshot folder, so a second staging into it is
    // refused.
    stage_fleet_source_snapshot(context, workspace);
    ADD_FAILURE() << "staged twice";
  } catch (const FleetSourceError& e) {
    EXPECT_STREQ(e.what(), "Filo run-local kaynak snapshot klasoru olusturulamadi.");
  }
  // The refused attempt leaves the first manifest untouched.
  EXPECT_EQ(read_file(root / "manifest.json"), text);

  // A source file changed after validation is caught before it is copied.
  const fs::path other = dir / "other-run" / "workspace";
  fs::create_directories(other);
  {
    // The flipped byte is in the original Stage 2 data directory, not in a copy, so staging must
    // re-hash the sources before copying them.
    FlippedByte flipped(context.data_directory / "store_store_seconds_2026.npy", 140);
    try {
      stage_fleet_source_snapshot(context, other);
      ADD_FAILURE() << "staged a changed source";
    } catch (const FleetSourceError& e) {
      EXPECT_STREQ(e.what(), "Filo kaynagi staging oncesi degisti: store_store_seconds_2026.npy");
    }
  }
  // After the refusal, no manifest is written in the second workspace.
  EXPECT_FALSE(fs::exists(other / "source_snapshot" / "manifest.json"));
}

TEST_F(FleetSourceTest, OperationScopeOfARouteRun) {
  const RunPublic managed = stage1_run();
  const RunPublic routes = stage2_run(managed.id, "all_depots_actual");
  ASSERT_TRUE(routes.result);
  const FleetSourceContext context = validate_fleet_source(*registry, routes.id, 2026);
  // Centres in route-file order with their names; store 4 has no pallets in
  // March and is not visited; the largest tour carries 14 of store 1's 40
  // pallets (14, 13, 13). The store list has no name column.
  const OperationScope scope = operation_scope(context);
  // Each centre pairs its id with a name, in the order the route file gives.
  EXPECT_EQ(scope.centres, (std::vector<std::pair<std::string, std::string>>{{"100", "İlçe 100"}, {"20", "İlçe 20"}}));
  // Stores map to their own ids as names, held in key order.
  EXPECT_EQ(scope.stores, (std::map<std::string, std::string>{{"1", "1"}, {"2", "2"}, {"3", "3"}}));
  EXPECT_DOUBLE_EQ(scope.largest_route_pallets, 14.0);
}

// The validated context is redirected to a scratch directory, so each case can supply its own
// route file and store list.
TEST_F(FleetSourceTest, OperationScopeRulesAndTheirAnswer) {
  const RunPublic managed = stage1_run();
  const RunPublic routes = stage2_run(managed.id, "all_depots_actual");
  ASSERT_TRUE(routes.result);
  FleetSourceContext context = validate_fleet_source(*registry, routes.id, 2026);
  const fs::path data = dir / "scope";
  fs::create_directories(data);
  context.data_directory = data;
  context.route_path = data / "routes.csv";
  // The store list's name column is not called StoreName. Store "001" is read as store 1, and the
  // names expected on success come from this file.
  fleet_fixtures::write_text(data / "store_list_2026.csv",
                             "\xEF\xBB\xBFStoreID,Mağaza,Province\n001,Kadıköy Şube,İstanbul\n2,Moda,İstanbul\n");

  // The seven route columns that operation_scope needs, behind the same prefix the store list
  // uses.
  const std::string header = "\xEF\xBB\xBF" "Depot,DepotName,VehicleID,Sequence,StoreID,VisitNo,DeliveredPallet\n";
  struct Case {
    const char* name;
    std::string routes;
    std::string message;  // "" when the scope reads
  };
  // Tracing the first case: V1 delivers 5 + 7 = 12 pallets, and its third row is a return row with
  // no store. V2 delivers 18.0, so the largest route has 18 pallets. Depots "0100" and "100"
  // normalise to one centre.
  const Case cases[] = {
      {"two routes of 12 and 18 pallets",
       header + "0100,,V1,1,1,1,5\n0100,,V1,2,2,1,7\n0100,,V1,3,,,0\n100,Ignored,V2,1,1,2,18.0\n100,,V2,2,,,0\n", ""},
      {"a column missing", "Depot,DepotName,VehicleID,StoreID\n100,A,V1,1\n",
       "Stage 2 rota dosyasi operasyon sablonu kolonlarini icermiyor."},
      {"only return rows", header + "100,A,V1,1,,,0\n", "Stage 2 rota dosyasinda operasyon magaza kapsami yok."},
      {"a store that normalises to nothing", header + "100,A,V1,1,nan,1,3\n",
       "Stage 2 rota dosyasinda operasyon magaza kapsami yok."},
      {"a pallet that is not a number", header + "100,A,V1,1,1,1,çok\n", "Stage 2 operasyon kapsami gecersiz."},
      {"no pallets at all", header + "100,A,V1,1,1,1,0\n", "Stage 2 operasyon kapsami gecersiz."},
      {"no centre", header + ",A,V1,1,1,1,4\n", "Stage 2 operasyon kapsami gecersiz."},
      {"an unterminated quote", header + "100,\"A,V1,1,1,1,4\n", "Stage 2 operasyon kapsami gecersiz."},
  };
  // Each case rewrites the route file. A case that reads must expect no message, and a case that
  // throws must match its message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fleet_fixtures::write_text(context.route_path, c.routes);
    try {
      const OperationScope scope = operation_scope(context);
      EXPECT_EQ(c.message, "");
      // The expected centre name is the id itself. The DepotName values, blank or "Ignored", are
      // not used for it.
      EXPECT_EQ(scope.centres, (std::vector<std::pair<std::string, std::string>>{{"100", "100"}}));
      EXPECT_EQ(scope.stores, (std::map<std::string, std::string>{{"1", "Kadıköy Şube"}, {"2", "Moda"}}));
      EXPECT_DOUBLE_EQ(scope.largest_route_pallets, 18.0);
    } catch (const FleetScopeError& e) {
      EXPECT_EQ(e.what(), c.message);
      // Answered as a conflict with the message, never as a server error.
      httplib::Response res;
      // answer_error maps the caught scope error to HTTP 409, with the message under
      // detail.message in the body.
      http::answer_error(res, std::current_exception());
      EXPECT_EQ(res.status, 409);
      EXPECT_EQ(json::parse(res.body), json({{"detail", {{"message", c.message}}}}));
    }
  }
  // A store list that cannot be read is a scope failure too.
  fleet_fixtures::write_text(context.route_path, cases[0].routes);
  fs::remove(data / "store_list_2026.csv");
  EXPECT_THROW(operation_scope(context), FleetScopeError);
}

}  // namespace
}  // namespace velotrasan
