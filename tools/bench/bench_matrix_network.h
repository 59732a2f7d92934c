/*
 * Builds a synthetic benchmark setup in three steps that share one BenchNetwork.
 * make_bench_network creates the project and runtime folders, writes the rosters and fills a
 * NetworkSnapshot. create_bench_job takes that result and records a matching job in a catalog.
 * write_bench_arrays then fills that job's work folder. Ids, coordinates and hashes all come from
 * the same BenchNetwork, so the job's recorded roster hashes agree with the files on disk.
 */
#pragma once
// A synthetic network for the matrix benchmarks: `stores` stores and
// `districts` districts written as the four network CSV files under `root`,
// settings whose runtime lies there too, and a running matrix job record
// bound to that network.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/io/npy.h"
#include "app/matrix/matrix_catalog.h"

namespace velotrasan::bench {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Truncates, so running a benchmark again over an existing folder replaces the files instead of
  // appending to them.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct BenchNetwork {
  Settings settings;
  NetworkSnapshot network;
  std::vector<std::string> store_ids, district_ids;
  std::vector<Coordinate> store_coords, district_coords;  // as read back from the CSV text
};

// Stores from (40, 29) and districts from (39, 30) in steps of `step` degrees.
inline BenchNetwork make_bench_network(const fs::path& root, std::size_t stores, std::size_t districts, int year,
                                       double step = 1e-4) {
  BenchNetwork b;
  b.settings.project_root = root / "project";
  b.settings.runtime_root = root / "runtime";
  fs::create_directories(b.settings.project_root / "Data");
  fs::create_directories(b.settings.runtime_root);
  // Store i is S followed by i and sits at (lat + i*step, lon + i*step); for example, with step
  // 2e-3, store S3 is at (40.006, 29.006).
  const auto roster = [&](std::size_t count, const char* prefix, const char* header, double lat, double lon,
                          std::vector<std::string>& ids, std::vector<Coordinate>& coords) {
    std::string csv = std::string(header) + ",Latitude,Longitude\n";
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(prefix + std::to_string(i));
      const std::string lat_text = std::to_string(lat + i * step);
      const std::string lon_text = std::to_string(lon + i * step);
      // Parses the six-decimal text that std::to_string produced instead of keeping the raw sum,
      // so each coordinate equals exactly what the CSV row holds; for example, 40 + 7*1e-4 is
      // stored as 40.000700.
      coords.push_back({std::stod(lat_text), std::stod(lon_text)});
      csv += ids.back() + "," + lat_text + "," + lon_text + "\n";
    }
    return csv;
  };
  const std::string store_csv = roster(stores, "S", "StoreID", 40.0, 29.0, b.store_ids, b.store_coords);
  const std::string district_csv = roster(districts, "D", "DistrictID", 39.0, 30.0, b.district_ids, b.district_coords);
  b.network.year = year;
  b.network.status = "active";
  b.network.revision_id = random_hex_id();
  b.network.network_hash = sha256_bytes("bench-network");
  b.network.store_master_path = root / "network" / "store_master.csv";
  b.network.district_master_path = root / "network" / "district_master.csv";
  b.network.store_list_path = root / "network" / ("store_list_" + std::to_string(year) + ".csv");
  b.network.district_list_path = root / "network" / ("district_list_" + std::to_string(year) + ".csv");
  // Master and year list get identical text, so every roster member is both in the master file and
  // listed for the year.
  write_text(b.network.store_master_path, store_csv);
  write_text(b.network.store_list_path, store_csv);
  write_text(b.network.district_master_path, district_csv);
  write_text(b.network.district_list_path, district_csv);
  return b;
}

// A running job of the network, created in `catalog`, with its two
// identifier files in the work folder.
inline matrix::MatrixJob create_bench_job(matrix::MatrixCatalog& catalog, const BenchNetwork& b,
                                          std::int64_t block_size = 25) {
  matrix::MatrixJob job;
  job.id = random_hex_id();
  job.year = b.network.year;
  job.status = matrix::MatrixJobStatus::running;
  // Dereferences the optional revision id and network hash, so `b` must come from
  // make_bench_network, which sets both.
  job.network_revision_id = *b.network.revision_id;
  job.network_hash = *b.network.network_hash;
  job.store_count = static_cast<std::int64_t>(b.store_ids.size());
  job.district_count = static_cast<std::int64_t>(b.district_ids.size());
  // The order and coordinate hashes are built from the same vectors that were written to the CSVs,
  // so they describe the files exactly.
  job.store_order_hash = matrix::order_hash(b.store_ids);
  job.district_order_hash = matrix::order_hash(b.district_ids);
  job.coordinate_hash = matrix::coordinate_hash(b.store_ids, b.store_coords, b.district_ids, b.district_coords);
  job.matrix_revision_id = random_hex_id();
  job.created_at = job.updated_at = utc_now();
  job.config.persistence_basis = "local_osrm";
  job.config.block_size = block_size;
  // Keeps the record that the catalog returns, so the job handed back and used for work_dir is the
  // stored one.
  job = catalog.create_job(job);
  const auto write_ids = [&](const char* name, const char* header, const std::vector<std::string>& ids) {
    std::string text = std::string(header) + "\n";
    for (const auto& id : ids)
      text += id + "\n";
    write_text(catalog.work_dir(job.id) / name, text);
  };
  write_ids("store_ids.csv", "StoreID", b.store_ids);
  write_ids("district_ids.csv", "DistrictID", b.district_ids);
  return job;
}

// Fills the six working arrays of a job in `work` with positive synthetic
// values (zero on the diagonal of the square store-to-store arrays).
inline void write_bench_arrays(const fs::path& work, std::size_t stores, std::size_t districts) {
  for (const matrix::MatrixFileSpec& matrix_file : matrix::MATRIX_FILES) {
    if (!matrix_file.is_array) continue;
    const std::size_t rows = matrix_file.rows == matrix::RosterKind::stores ? stores : districts;
    const std::size_t cols = matrix_file.columns == matrix::RosterKind::stores ? stores : districts;
    const bool square = matrix_file.rows == matrix_file.columns;
    // One row buffer per file is reused for every row, so memory grows with the column count,
    // never with the whole array.
    std::vector<double> row(cols);
    io::write_npy_rows(work / matrix_file.filename, rows, cols, [&](io::NpyRowSink& sink) {
      for (std::size_t i = 0; i < rows; ++i) {
        // Off-diagonal values stay between 1.000 and 1.996; for example, i=2, j=5 gives (62+5)%997
        // = 67, so the value is 1.067.
        for (std::size_t j = 0; j < cols; ++j) row[j] = (square && i == j) ? 0.0 : 1.0 + 0.001 * ((i * 31 + j) % 997);
        sink.write_row(row);
      }
    });
  }
}

}  // namespace velotrasan::bench
