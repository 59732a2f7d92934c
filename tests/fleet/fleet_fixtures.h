/*
 * Builds the shared fixtures for the fleet tests. SealedStage1 stands in for Stage 1: each run
 * writes the Stage 2 source workspace and then seals it, either with managed provenance or
 * without. FleetSourceTest wires that runner and the legacy Stage 2 adapter into a fresh
 * RunRegistry rooted in a temporary directory. A test calls stage1_run first and passes the
 * returned id to stage2_run; both poll the registry through wait. FlippedByte corrupts one byte of
 * a sealed file for as long as it lives in scope.
 */
#pragma once
// Fleet sources for the fleet tests: a registry whose scripted Stage 1 runner
// writes the small Stage 2 source workspace (tests/support/stage2_workspace.h)
// and seals it either on managed revisions (schema 2: masters, identifier
// lists, directional distance and duration matrices, matrix manifest,
// provenance in the run metrics) or in the older form (schema 1), and the
// real Stage 2 adapter with the scripted route engine beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/core/files.h"
#include "app/core/input_hashes.h"
#include "app/core/runs.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/stage1/snapshot_manifest.h"
#include "app/stage2/stage2_adapter.h"
#include "app/stage2/stage2_engine.h"
#include "tests/support/stage2_engines.h"
#include "tests/support/stage2_fixtures.h"
#include "tests/support/stage2_workspace.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::fleet_fixtures {

using testing::SourceShape;

// Fixed 32-character revision identifiers written into every managed provenance, so tests can
// compare run metrics and manifests against known values.
inline const std::string NETWORK_REVISION = "0123456789abcdef0123456789abcdef";
inline const std::string MATRIX_REVISION = "fedcba9876543210fedcba9876543210";
inline const std::string DEMAND_REVISION = "00112233445566778899aabbccddeeff";

// Binary mode keeps the bytes on disk exactly equal to `text`, with no newline translation. This
// matters because the manifest's SHA-256 is taken from the written file. The parent directory must
// already exist.
inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Adds the managed files to a workspace written by write_workspace and
// returns the provenance that seals them. Coordinates lie on a line; every
// duration is 60 s per km.
inline SnapshotProvenance write_managed_files(const fs::path& ws, const SourceShape& shape) {
  // The year text is part of every matrix file name, for example "store_district_km_2026.npy" for
  // 2026.
  const std::string y = std::to_string(shape.year);
  const fs::path data = ws / "Data";
  std::vector<Coordinate> store_xy, district_xy;
  io::CsvTable stores{{"StoreID", "Latitude", "Longitude"}, {}}, districts{{"DistrictID", "Latitude", "Longitude"}, {}};
  io::CsvTable store_ids{{"StoreID"}, {}}, district_ids{{"DistrictID"}, {}};
  // Store i sits at latitude 40 + 0.125·i and district j at 39 + 0.25·j, with fixed longitudes.
  // The third store is therefore at 40.25, 29.0, written by std::to_string as "40.250000", while
  // the longitude column stays the literal text.
  for (std::size_t i = 0; i < shape.stores.size(); ++i) {
    store_xy.push_back({40.0 + 0.125 * static_cast<double>(i), 29.0});
    stores.rows.push_back({shape.stores[i], std::to_string(store_xy.back().latitude), "29.0"});
    store_ids.rows.push_back({shape.stores[i]});
  }
  for (std::size_t j = 0; j < shape.districts.size(); ++j) {
    district_xy.push_back({39.0 + 0.25 * static_cast<double>(j), 32.5});
    districts.rows.push_back({shape.districts[j], std::to_string(district_xy.back().latitude), "32.5"});
    district_ids.rows.push_back({shape.districts[j]});
  }
  io::write_csv_file(data / "store_master.csv", stores);
  io::write_csv_file(data / "district_master.csv", districts);
  io::write_csv_file(data / "matrix_store_ids.csv", store_ids);
  io::write_csv_file(data / "matrix_district_ids.csv", district_ids);

  // Every store-to-district distance is shape.ds_value km, and both directional duration matrices
  // hold ds_value·60 s, so 2.5 km gives 150 s. Store-to-store durations are a flat 180 s off the
  // diagonal. The vectors are row-major, so entry (i, j) of an n-column matrix sits at i·n + j.
  const std::size_t n = shape.stores.size(), k = shape.districts.size();
  std::vector<double> sd(n * k, shape.ds_value), ss_seconds(n * n, 180.0), ds_seconds(k * n, shape.ds_value * 60),
      sd_seconds(n * k, shape.ds_value * 60);
  // The diagonal is cleared so a store is 0 s from itself.
  for (std::size_t i = 0; i < n; ++i) ss_seconds[i * n + i] = 0.0;
  // The manifest below also lists store-store and district-store distance files that are not
  // written here; the workspace must already hold them, because each listed file is hashed.
  io::write_npy(data / ("store_district_km_" + y + ".npy"), sd, {n, k});
  io::write_npy(data / ("store_store_seconds_" + y + ".npy"), ss_seconds, {n, n});
  io::write_npy(data / ("district_store_seconds_" + y + ".npy"), ds_seconds, {k, n});
  io::write_npy(data / ("store_district_seconds_" + y + ".npy"), sd_seconds, {n, k});

  SnapshotProvenance p;
  p.network_revision_id = NETWORK_REVISION;
  p.matrix_revision_id = MATRIX_REVISION;
  p.demand_revision_id = DEMAND_REVISION;
  // matrix_hash digests a fixed text naming the year, not the files, so it is the same for every
  // run of one year.
  p.matrix_hash = sha256_bytes("directional matrices of " + y);
  p.matrix_provider = "osrm";
  // The order and coordinate hashes come from the same ids and coordinates just written to the
  // CSVs, so they agree with those files.
  p.store_order_hash = order_hash(shape.stores);
  p.district_order_hash = order_hash(shape.districts);
  p.coordinate_hash = coordinate_hash(shape.stores, store_xy, shape.districts, district_xy);
  // These two read the workspace, so write_workspace must have run before this function.
  p.network_hash = workspace_network_hash(ws, shape.year);
  p.demand_hash = workspace_demand_hash(ws, shape.year);
  OJson manifest = {{"revision_id", p.matrix_revision_id},       {"matrix_hash", p.matrix_hash},
                    {"network_revision_id", p.network_revision_id}, {"network_hash", p.network_hash},
                    {"provider", p.matrix_provider},             {"store_order_hash", p.store_order_hash},
                    {"district_order_hash", p.district_order_hash}, {"coordinate_hash", p.coordinate_hash},
                    {"files", OJson::object()}};
  const std::pair<const char*, std::string> files[] = {
      {"ss_distance", "store_store_km_" + y + ".npy"},       {"ss_duration", "store_store_seconds_" + y + ".npy"},
      {"ds_distance", "district_store_km_" + y + ".npy"},    {"ds_duration", "district_store_seconds_" + y + ".npy"},
      {"sd_distance", "store_district_km_" + y + ".npy"},    {"sd_duration", "store_district_seconds_" + y + ".npy"},
      {"store_ids", "matrix_store_ids.csv"},                 {"district_ids", "matrix_district_ids.csv"}};
  // Each entry pairs a file name with the SHA-256 of its current bytes, so any later change to a
  // listed file no longer matches its entry.
  for (const auto& [key, name] : files) manifest["files"][key] = {{"file", name}, {"sha256", sha256_file(data / name)}};
  write_text(data / "matrix_manifest.json", manifest.dump(2));
  // The manifest is hashed only after it is written, so the digest covers the exact dump(2) bytes.
  // The provenance thus seals the manifest, and the manifest seals each matrix and id list.
  p.matrix_manifest_sha256 = sha256_file(data / "matrix_manifest.json");
  return p;
}

// Stage 1 runs written from `shape`, sealed on managed revisions unless
// `managed` is false.
class SealedStage1 : public Stage1Runner {
public:
  // Set by the fixture before a run is submitted and read on every run_stage1 call.
  SourceShape shape;
  bool managed = true;
  // Ignores the request and callbacks. The order matters: the workspace first, then the managed
  // files (whose hashes read it), then the snapshot manifest, written without provenance when
  // managed is false.
  RunResult run_stage1(const ScenarioRequest&, const fs::path& run_dir, const RunCallbacks&) override {
    const fs::path ws = run_dir / "workspace";
    testing::write_workspace(ws, shape);
    std::optional<SnapshotProvenance> provenance;
    if (managed) provenance = write_managed_files(ws, shape);
    write_snapshot_manifest(ws, shape.year, provenance);
    RunResult result;
    result.metrics = {{"year", shape.year}, {"selected_depot_count", shape.selected.size()}};
    // The dump and parse turn the provenance's OJson into the metrics' Json, so its fields sit
    // beside year and selected_depot_count.
    if (provenance) result.metrics.update(Json::parse(provenance->to_json().dump()));
    result.artifacts = stage2_fixtures::stage1_result_artifacts(run_dir, shape.year);
    return result;
  }
};

class FleetSourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Only 2026 is supported, matching the year every request below sends; a single worker is
    // configured.
    settings.supported_years = {2026};
    settings.project_root = dir / "project";
    settings.runtime_root = dir / "runtime";
    settings.max_workers = 1;
    fs::create_directories(settings.legacy_src_dir());
    // The scripted engine is written where LegacyStage2Adapter looks for STAGE2_ENGINE_SCRIPT, so
    // the real adapter runs it.
    write_text(settings.legacy_src_dir() / STAGE2_ENGINE_SCRIPT, testing::NAIVE_ENGINE + testing::NAIVE_SOLVE_SD);
    stage1 = std::make_shared<SealedStage1>();
    RunRegistryOptions options;
    options.stage1 = stage1;
    options.stage2 = std::make_shared<LegacyStage2Adapter>(settings);
    registry = std::make_shared<RunRegistry>(settings, std::move(options));
  }
  // Drops the registry while the temporary directory still exists.
  void TearDown() override { registry.reset(); }

  // Returns once the run is terminal and its management report is no longer generating. Otherwise
  // it polls every 10 ms and, at the deadline, returns the unfinished state so the caller's status
  // check fails.
  RunPublic wait(const std::string& run_id) {
    // A deadline only so that a broken run cannot hang the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      RunPublic current = registry->get(run_id);
      if (is_terminal(current.status) && current.management_report.status != ManagementReportStatus::generating)
        return current;
      if (std::chrono::steady_clock::now() > deadline) return current;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  RunPublic stage1_run(bool managed = true) {
    // The flag must be set before submitting, because the runner reads it only when the run
    // executes.
    stage1->managed = managed;
    RunPublic run = wait(registry->submit(ScenarioRequest::from_json({{"year", 2026}})).id);
    EXPECT_EQ(run.status, RunStatus::succeeded) << (run.error ? run.error->message : "");
    return run;
  }

  // A finished Stage 2 run of March on `source`.
  RunPublic stage2_run(const std::string& source, const std::string& mode, Json extra = Json::object()) {
    // `extra` is merged over the default month, so a test can replace the month or add parameters.
    Json parameters = {{"month", 3}};
    parameters.update(extra);
    RunPublic run = wait(registry
                             ->submit(ScenarioRequest::from_json({{"year", 2026},
                                                                  {"stage", "stage2"},
                                                                  {"mode", mode},
                                                                  {"source_run_id", source},
                                                                  {"parameters", parameters}}))
                             .id);
    EXPECT_EQ(run.status, RunStatus::succeeded) << (run.error ? run.error->message : "");
    return run;
  }

  fs::path run_dir(const std::string& id) const { return settings.runs_dir() / id; }

  testing::TempDir dir;
  Settings settings;
  std::shared_ptr<SealedStage1> stage1;
  std::shared_ptr<RunRegistry> registry;
};

// Flips one byte of a file in place and flips it back when it goes.
class FlippedByte {
public:
  // The flip happens at construction; the destructor flips the same bit again, restoring the byte.
  // Copying is deleted so the restore happens exactly once. The offset must lie inside the file.
  explicit FlippedByte(fs::path path, std::uint64_t offset = 0) : path_(std::move(path)), offset_(offset) { flip(); }
  ~FlippedByte() { flip(); }
  FlippedByte(const FlippedByte&) = delete;
  FlippedByte& operator=(const FlippedByte&) = delete;

private:
  // XOR with 0x01 toggles the lowest bit, so two calls give back the original byte.
  void flip() {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset_));
    char c = 0;
    f.get(c);
    // A file stream needs a positioning call between reading and writing, and this seek also moves
    // back onto the byte just read.
    f.seekp(static_cast<std::streamoff>(offset_));
    f.put(static_cast<char>(c ^ 0x01));
  }
  fs::path path_;
  std::uint64_t offset_;
};

}  // namespace velotrasan::fleet_fixtures
