/*
 * Builds on-disk fixtures for matrix catalog tests: text and raw NPY writers, a network revision
 * written as four CSV files, and hash values recomputed from their textual rules. It also fills
 * work folders with six NPY arrays and two id lists. MatrixFixture sets up project and runtime
 * folders under a temporary directory, a fixed roster of three stores and two districts, and the
 * network snapshot. Its job helpers stack: job_record makes an unsaved record, ready_job creates,
 * fills and checkpoints it, and active_job completes and activates that. catalog_error_of turns
 * whatever a call throws into a comparable string.
 */
#pragma once
// Small matrix fixtures: a runtime folder, a three-store / two-district
// network revision written as CSV files, and jobs whose work folders hold
// consistent arrays. Hashes are computed here from their textual rules, not
// through the catalog.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/io/npy.h"
#include "app/matrix/matrix_catalog.h"
#include "app/matrix/matrix_job_plan.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::matrix::testing {

namespace fs = std::filesystem;

// Parent folders are created first, and the file is truncated and written in binary mode, so the
// bytes land exactly as given.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string slurp(const fs::path& path) { return read_file(path); }

// An NPY file with an arbitrary header dict and raw data bytes.
inline void write_raw_npy(const fs::path& path, const std::string& dict, const std::string& data) {
  std::string header = dict;
  // NPY version 1.0 layout: six magic bytes, version bytes 1 and 0, a two-byte little-endian
  // header length, then the dict padded with spaces and ended by a newline so that 10 plus the
  // header length is a multiple of 64. A 70-byte dict gives total 81, so 47 spaces are added and
  // the header is 118 bytes, making 128 bytes before the data.
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::string bytes = "\x93NUMPY";
  bytes += '\x01';
  bytes += '\x00';
  bytes += static_cast<char>(header.size() & 0xFF);
  bytes += static_cast<char>((header.size() >> 8) & 0xFF);
  bytes += header;
  // The data bytes are appended as given, with no check against the dict's shape or dtype.
  bytes += data;
  write_text(path, bytes);
}

inline std::string doubles_bytes(const std::vector<double>& values, bool big_endian = false) {
  std::string out(values.size() * 8, '\0');
  // The doubles are copied in host byte order. big_endian reverses each 8-byte value, which gives
  // big-endian bytes on a little-endian host.
  std::memcpy(out.data(), values.data(), out.size());
  if (big_endian)
    for (std::size_t i = 0; i < values.size(); ++i) std::reverse(out.begin() + i * 8, out.begin() + i * 8 + 8);
  return out;
}

// ids and coords are parallel: coords[i] is the latitude and longitude of ids[i], in the column
// order the CSVs use.
struct Roster {
  std::vector<std::string> ids;
  std::vector<std::pair<double, double>> coords;
};

// Writes the four network files of a revision into `dir`.
inline NetworkSnapshot write_network(const fs::path& dir, int year, const Roster& stores, const Roster& districts,
                                     const std::string& revision_id, const std::string& network_hash) {
  fs::create_directories(dir);
  // Each CSV starts with a UTF-8 byte order mark. Coordinates go through std::to_string, which
  // prints six decimals, so 41.015 is written as 41.015000.
  std::string store_csv = "\xEF\xBB\xBFStoreID,StoreName,Latitude,Longitude,IsActive\n";
  for (std::size_t i = 0; i < stores.ids.size(); ++i)
    store_csv += stores.ids[i] + ",Mağaza " + std::to_string(i) + "," + std::to_string(stores.coords[i].first) + "," +
                 std::to_string(stores.coords[i].second) + ",1\n";
  // The literal is split because a hex escape runs on through every following hex digit, and the D
  // of DistrictID would otherwise be read as part of the \xBF escape.
  std::string district_csv = "\xEF\xBB\xBF" "DistrictID,Province,Latitude,Longitude,IsCandidate,IsFixed\n";
  for (std::size_t i = 0; i < districts.ids.size(); ++i)
    district_csv += districts.ids[i] + ",İstanbul," + std::to_string(districts.coords[i].first) + "," +
                    std::to_string(districts.coords[i].second) + ",1,0\n";
  // The snapshot carries the given ids and the four paths; its network hash is taken as passed,
  // not derived from the files.
  NetworkSnapshot net;
  net.year = year;
  net.status = "active";
  net.revision_id = revision_id;
  net.network_hash = network_hash;
  net.store_master_path = dir / "store_master.csv";
  net.district_master_path = dir / "district_master.csv";
  net.store_list_path = dir / ("store_list_" + std::to_string(year) + ".csv");
  net.district_list_path = dir / ("district_list_" + std::to_string(year) + ".csv");
  // Master and year-list files get identical content, so every store and district is both in the
  // master data and in the year's list.
  write_text(net.store_master_path, store_csv);
  write_text(net.store_list_path, store_csv);
  write_text(net.district_master_path, district_csv);
  write_text(net.district_list_path, district_csv);
  return net;
}

// Hashes written out from their rules.
inline std::string expected_order_hash(const std::vector<std::string>& ids) {
  std::string text;
  // Every id, the last one included, ends with a newline: A, B, C hash the text A\nB\nC\n.
  for (const auto& id : ids) text += id + "\n";
  return sha256_bytes(text);
}

inline std::string ten_decimals(double v) {
  char buffer[64];
  // Ten fixed decimals make the text independent of how the number was written: 41.015 gives
  // 41.0150000000.
  std::snprintf(buffer, sizeof buffer, "%.10f", v);
  return buffer;
}

inline std::string expected_coordinate_hash(const Roster& stores, const Roster& districts) {
  // Stores come before districts, one line each, such as store:A:41.0150000000:28.9790000000
  // followed by a newline.
  std::string text;
  for (std::size_t i = 0; i < stores.ids.size(); ++i)
    text += "store:" + stores.ids[i] + ":" + ten_decimals(stores.coords[i].first) + ":" +
            ten_decimals(stores.coords[i].second) + "\n";
  for (std::size_t i = 0; i < districts.ids.size(); ++i)
    text += "district:" + districts.ids[i] + ":" + ten_decimals(districts.coords[i].first) + ":" +
            ten_decimals(districts.coords[i].second) + "\n";
  return sha256_bytes(text);
}

inline const std::vector<std::pair<std::string, std::string>>& file_table() {
  // The order of this table is the order of the lines in the matrix hash.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"ss_distance", "ss_distance_km.npy"},   {"ss_duration", "ss_duration_seconds.npy"},
      {"ds_distance", "ds_distance_km.npy"},   {"ds_duration", "ds_duration_seconds.npy"},
      {"sd_distance", "sd_distance_km.npy"},   {"sd_duration", "sd_duration_seconds.npy"},
      {"store_ids", "store_ids.csv"},          {"district_ids", "district_ids.csv"}};
  return table;
}

// Matrix hash from the files of `folder`, written out from its rule.
inline std::string expected_matrix_hash(const std::string& network_hash, const fs::path& folder) {
  // The network line comes first, then one line per table entry, each giving the key and that
  // file's SHA-256. Lines are joined by newlines, with none at the end.
  std::string text = "network:" + network_hash;
  for (const auto& [key, name] : file_table()) text += "\n" + key + ":" + sha256_file(folder / name);
  return sha256_bytes(text);
}

// Arrays of a rows x cols relation, value(i, j).
inline void write_array(const fs::path& path, std::size_t rows, std::size_t cols,
                        const std::function<double(std::size_t, std::size_t)>& value) {
  // Values are laid out row-major at index i * cols + j and written with shape {rows, cols}.
  std::vector<double> values(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) values[i * cols + j] = value(i, j);
  io::write_npy(path, values, {rows, cols});
}

inline void write_ids(const fs::path& path, const std::string& header, const std::vector<std::string>& ids) {
  // A header line, then one id per line, each ending with a newline.
  std::string text = header + "\n";
  for (const auto& id : ids) text += id + "\n";
  write_text(path, text);
}

// Six consistent arrays and the two identifier files.
inline void fill_work(const fs::path& work, std::size_t s, std::size_t d, const std::vector<std::string>& store_ids,
                      const std::vector<std::string>& district_ids) {
  // off is zero on the diagonal and differs by direction: off(1,0) is 1.5 but off(0,1) is 1.25.
  // Store durations are 60 times the store distances. The district relations use any for both
  // distance and duration, as d by s and s by d arrays; for example, any(1,2) is 3.25.
  auto off = [](std::size_t i, std::size_t j) { return i == j ? 0.0 : 1.0 + 0.5 * i + 0.25 * j; };
  auto any = [](std::size_t i, std::size_t j) { return 2.0 + i + 0.125 * j; };
  write_array(work / "ss_distance_km.npy", s, s, off);
  write_array(work / "ss_duration_seconds.npy", s, s, [&](std::size_t i, std::size_t j) { return 60 * off(i, j); });
  write_array(work / "ds_distance_km.npy", d, s, any);
  write_array(work / "ds_duration_seconds.npy", d, s, any);
  write_array(work / "sd_distance_km.npy", s, d, any);
  write_array(work / "sd_duration_seconds.npy", s, d, any);
  write_ids(work / "store_ids.csv", "StoreID", store_ids);
  write_ids(work / "district_ids.csv", "DistrictID", district_ids);
}

class MatrixFixture : public ::testing::Test {
protected:
  static constexpr int kYear = 2026;

  void SetUp() override {
    // Project and runtime roots live under the temporary folder; the network files go to a
    // separate network folder beside them.
    settings_.project_root = tmp_ / "project";
    settings_.runtime_root = tmp_ / "runtime";
    fs::create_directories(settings_.project_root / "Data");
    fs::create_directories(settings_.runtime_root);
    stores_ = Roster{{"A", "B", "C"}, {{41.015, 28.979}, {41.0, 29.0}, {40.9, 29.1}}};
    districts_ = Roster{{"X", "Y"}, {{40.5, 30.25}, {40.75, 30.5}}};
    network_revision_ = random_hex_id();
    // The network hash is derived from the random revision id, not from the CSV contents.
    network_hash_ = sha256_bytes("network-" + network_revision_);
    network_ = write_network(tmp_ / "network", kYear, stores_, districts_, network_revision_, network_hash_);
  }

  // The record is not saved. Its counts, order hashes and coordinate hash come from the rosters by
  // the rules above, and total_blocks comes from the plan.
  MatrixJob job_record(const std::string& provider = "osrm") {
    MatrixJob job;
    job.id = random_hex_id();
    job.year = kYear;
    job.status = MatrixJobStatus::queued;
    job.provider = provider;
    job.network_revision_id = network_revision_;
    job.network_hash = network_hash_;
    job.store_count = static_cast<std::int64_t>(stores_.ids.size());
    job.district_count = static_cast<std::int64_t>(districts_.ids.size());
    job.store_order_hash = expected_order_hash(stores_.ids);
    job.district_order_hash = expected_order_hash(districts_.ids);
    job.coordinate_hash = expected_coordinate_hash(stores_, districts_);
    job.matrix_revision_id = random_hex_id();
    job.created_at = utc_now();
    job.updated_at = job.created_at;
    job.config.persistence_basis = "local_osrm";
    job.progress.total_blocks = static_cast<std::int64_t>(plan().size());
    return job;
  }

  // The blocks of a job_record's plan (block size 40: one per relation).
  std::vector<BlockSpec> plan() const { return plan_blocks(stores_.ids.size(), districts_.ids.size(), 40); }
  // plan().at throws for an ordinal past the last block.
  std::string block_key(std::size_t ordinal) const { return plan().at(ordinal).key(); }

  // A running job with a full work folder and all blocks checkpointed.
  MatrixJob ready_job(MatrixCatalog& catalog, const std::string& data_version = "2026-01-01T00:00:00Z") {
    // Order matters: the job is created, its work folder filled, then it is marked running. Each
    // block is then checkpointed with the hash of the text block<b> and the progress the created
    // job had.
    MatrixJob job = catalog.create_job(job_record());
    fill_work(catalog.work_dir(job.id), stores_.ids.size(), districts_.ids.size(), stores_.ids, districts_.ids);
    catalog.update_job(job.id, Json{{"status", "running"}});
    for (std::size_t b = 0; b < plan().size(); ++b)
      catalog.checkpoint(job.id, block_key(b), sha256_bytes("block" + std::to_string(b)), job.progress, data_version);
    // The job is read again so the returned record reflects the status change and the checkpoints.
    return catalog.get_job(job.id);
  }

  // A completed and activated job.
  MatrixJob active_job(MatrixCatalog& catalog) {
    MatrixJob job = ready_job(catalog);
    // Completion comes before activation, and both use the same network snapshot.
    catalog.complete_job(job.id, network_);
    catalog.activate(job.id, network_);
    return catalog.get_job(job.id);
  }

  fs::path revision_folder(const MatrixJob& job) const {
    // Revisions are kept per year and matrix revision id; the active pointer is one JSON file per
    // year, here 2026.json.
    return settings_.matrix_data_dir() / "revisions" / std::to_string(job.year) / job.matrix_revision_id;
  }
  fs::path pointer_file() const { return settings_.matrix_data_dir() / "active" / (std::to_string(kYear) + ".json"); }

  // tmp_ is declared first, so it is built before and destroyed after the members whose paths
  // point into it.
  velotrasan::testing::TempDir tmp_;
  Settings settings_;
  Roster stores_;
  Roster districts_;
  std::string network_revision_;
  std::string network_hash_;
  NetworkSnapshot network_;
};

// Runs `call` and returns the message of the DataCatalogError it throws
// ("<no error>" or "<kind>: message" for anything else).
template <class F>
std::string catalog_error_of(F&& call) {
  try {
    call();
  } catch (const DataCatalogError& e) {
    return e.what();
  } catch (const Error& e) {
    return std::string("<") + e.kind() + ">: " + e.what();
  } catch (const std::exception& e) {
    return std::string("<std>: ") + e.what();
  }
  return "<no error>";
}

}  // namespace velotrasan::matrix::testing
