// Verification speed of a published matrix revision against raw SHA-256 of
// the same bytes, and the peak resident memory of the process.
//
//   bench_matrix_verify [stores=2000] [districts=1000] [folder]
//
// Builds a network of `stores` stores and `districts` districts, writes the
// six arrays row by row (never holding one whole), completes and activates
// the job, then times one cold verification (a fresh digest memo) next to
// a raw SHA-256 pass over the eight files, and the quality gate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "app/core/files.h"
#include "app/io/npy.h"
#include "app/matrix/matrix_catalog.h"

using namespace velotrasan;
using namespace velotrasan::matrix;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void write_relation(const fs::path& path, std::size_t rows, std::size_t cols, bool square) {
  io::write_npy_rows(path, rows, cols, [&](io::NpyRowSink& sink) {
    std::vector<double> row(cols);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) row[j] = (square && i == j) ? 0.0 : 1.0 + 0.001 * ((i * 31 + j) % 997);
      sink.write_row(row);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t stores = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::size_t districts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / ("velotrasan-bench-" + random_hex_id());
  fs::create_directories(root);
  const int year = 2026;

  Settings settings;
  settings.project_root = root / "project";
  settings.runtime_root = root / "runtime";
  fs::create_directories(settings.project_root / "Data");
  fs::create_directories(settings.runtime_root);

  // Network files.
  std::vector<std::string> store_ids, district_ids;
  std::string store_csv = "StoreID,Latitude,Longitude\n", district_csv = "DistrictID,Latitude,Longitude\n";
  std::vector<Coordinate> store_coords, district_coords;
  for (std::size_t i = 0; i < stores; ++i) {
    store_ids.push_back("S" + std::to_string(i));
    store_coords.push_back({40.0 + i * 1e-4, 29.0 + i * 1e-4});
    store_csv += store_ids.back() + "," + std::to_string(store_coords.back().latitude) + "," +
                 std::to_string(store_coords.back().longitude) + "\n";
  }
  for (std::size_t i = 0; i < districts; ++i) {
    district_ids.push_back("D" + std::to_string(i));
    district_coords.push_back({39.0 + i * 1e-4, 30.0 + i * 1e-4});
    district_csv += district_ids.back() + "," + std::to_string(district_coords.back().latitude) + "," +
                    std::to_string(district_coords.back().longitude) + "\n";
  }
  NetworkSnapshot network;
  network.year = year;
  network.status = "active";
  network.revision_id = random_hex_id();
  network.network_hash = sha256_bytes("bench-network");
  network.store_master_path = root / "network" / "store_master.csv";
  network.district_master_path = root / "network" / "district_master.csv";
  network.store_list_path = root / "network" / "store_list_2026.csv";
  network.district_list_path = root / "network" / "district_list_2026.csv";
  write_text(network.store_master_path, store_csv);
  write_text(network.store_list_path, store_csv);
  write_text(network.district_master_path, district_csv);
  write_text(network.district_list_path, district_csv);
  // Coordinates as read back from the CSV text.
  for (auto& c : store_coords) c = {std::stod(std::to_string(c.latitude)), std::stod(std::to_string(c.longitude))};
  for (auto& c : district_coords)
    c = {std::stod(std::to_string(c.latitude)), std::stod(std::to_string(c.longitude))};

  MatrixCatalog catalog(settings);
  MatrixJob job;
  job.id = random_hex_id();
  job.year = year;
  job.status = MatrixJobStatus::running;
  job.network_revision_id = *network.revision_id;
  job.network_hash = *network.network_hash;
  job.store_count = static_cast<std::int64_t>(stores);
  job.district_count = static_cast<std::int64_t>(districts);
  job.store_order_hash = order_hash(store_ids);
  job.district_order_hash = order_hash(district_ids);
  job.coordinate_hash = coordinate_hash(store_ids, store_coords, district_ids, district_coords);
  job.matrix_revision_id = random_hex_id();
  job.created_at = job.updated_at = utc_now();
  job.config.persistence_basis = "local_osrm";
  catalog.create_job(job);

  const fs::path work = catalog.work_dir(job.id);
  write_relation(work / "ss_distance_km.npy", stores, stores, true);
  write_relation(work / "ss_duration_seconds.npy", stores, stores, true);
  write_relation(work / "ds_distance_km.npy", districts, stores, false);
  write_relation(work / "ds_duration_seconds.npy", districts, stores, false);
  write_relation(work / "sd_distance_km.npy", stores, districts, false);
  write_relation(work / "sd_duration_seconds.npy", stores, districts, false);
  std::string ids = "StoreID\n";
  for (const auto& id : store_ids) ids += id + "\n";
  write_text(work / "store_ids.csv", ids);
  ids = "DistrictID\n";
  for (const auto& id : district_ids) ids += id + "\n";
  write_text(work / "district_ids.csv", ids);
  const long rss_after_setup = peak_rss_kib();

  auto t = std::chrono::steady_clock::now();
  const MatrixQuality quality = catalog.validate_work(job, work);
  const double gate_seconds = seconds_since(t);
  if (!quality.valid) {
    std::fprintf(stderr, "quality gate failed\n");
    return 1;
  }
  const long rss_after_gate = peak_rss_kib();

  t = std::chrono::steady_clock::now();
  catalog.complete_job(job.id, network);
  const double complete_seconds = seconds_since(t);
  catalog.activate(job.id, network);

  const fs::path folder = catalog.revision_dir(year, job.matrix_revision_id);
  std::uint64_t total_bytes = 0;
  for (const auto& matrix_file : MATRIX_FILES) total_bytes += fs::file_size(folder / std::string(matrix_file.filename));
  const double mb = static_cast<double>(total_bytes) / 1e6;

  // Warm the page cache so both measurements read from memory.
  for (const auto& matrix_file : MATRIX_FILES) (void)sha256_file(folder / std::string(matrix_file.filename));

  const int rounds = 3;
  double raw_best = 1e9, verify_best = 1e9, snapshot_best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    t = std::chrono::steady_clock::now();
    for (const auto& matrix_file : MATRIX_FILES) (void)sha256_file(folder / std::string(matrix_file.filename));
    raw_best = std::min(raw_best, seconds_since(t));

    DigestMemo memo;
    t = std::chrono::steady_clock::now();
    catalog.verified_revision(year, job.matrix_revision_id, &memo);
    verify_best = std::min(verify_best, seconds_since(t));

    DigestMemo request;
    t = std::chrono::steady_clock::now();
    catalog.get_active(year, network, &request);
    catalog.matrix_snapshot(network, &request);
    snapshot_best = std::min(snapshot_best, seconds_since(t));
  }

  std::printf("revision: %zu stores x %zu districts, %.1f MB in 8 files\n", stores, districts, mb);
  std::printf("raw SHA-256 (8 files, 1 MiB chunks):   %8.1f MB/s\n", mb / raw_best);
  std::printf("revision verification (cold memo):     %8.1f MB/s  (%.2f of raw)\n", mb / verify_best,
              raw_best / verify_best);
  std::printf("get_active + matrix_snapshot (1 memo): %8.1f MB/s  (%.2f of raw)\n", mb / snapshot_best,
              raw_best / snapshot_best);
  std::printf("quality gate (6 arrays, 256-row slices): %6.1f MB/s\n",
              (mb - (fs::file_size(folder / "store_ids.csv") + fs::file_size(folder / "district_ids.csv")) / 1e6) /
                  gate_seconds);
  std::printf("complete_job (gate + copy + hash + publish): %.2f s\n", complete_seconds);
  std::printf("peak resident memory: %.1f MB after setup, %.1f MB after gate, %.1f MB at end (revision %.1f MB)\n",
              rss_after_setup / 1024.0, rss_after_gate / 1024.0, peak_rss_kib() / 1024.0, mb);
  if (argc <= 3) remove_tree_quietly(root);
  return 0;
}
