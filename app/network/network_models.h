#pragma once
// Records of the network master data (stored JSON and HTTP bodies), the file
// names and columns of a network revision, the network hash and the
// canonical CSV form of the network files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/catalog_store.h"
#include "app/core/input_hashes.h"
#include "app/io/csv.h"

namespace velotrasan {

inline constexpr const char* STORE_MASTER = "store_master.csv";
inline constexpr const char* DISTRICT_MASTER = "district_master.csv";
extern const std::vector<std::string> STORE_COLUMNS;
extern const std::vector<std::string> DISTRICT_COLUMNS;
// The four file keys in hash order.
extern const std::vector<std::string> NETWORK_FILE_KEYS;

std::string store_list_filename(int year);     // "store_list_{year}.csv"
std::string district_list_filename(int year);  // "district_list_{year}.csv"
// (key, file name) in hash order: store_master, district_master, store_list, district_list.
std::vector<std::pair<std::string, std::string>> network_filenames(int year);


// Canonical CSV text of a network file: byte-order mark, "," separators,
// fields quoted only when needed, every line ended by "\n".
std::string canonical_network_csv(const io::CsvTable& table);
// Shortest decimal text that reads back to the same double ("41.015", "29");
// empty for an absent value.
std::string format_coordinate(std::optional<double> value);

struct NetworkFileInfo {
  std::string original_name;
  std::int64_t size_bytes = 0;
  std::string sha256;
  VELOTRASAN_RECORD_IO(NetworkFileInfo)
};

struct NetworkValidationIssue {
  std::string code;
  std::string message;
  std::optional<std::string> sheet;
  std::optional<std::int64_t> row;  // >= 1
  std::optional<std::string> column;
  std::optional<std::string> entity_type;  // "store", "district"
  std::optional<std::string> entity_id;
  std::optional<std::int64_t> count;  // >= 1
  Json examples = Json::array();
  VELOTRASAN_RECORD_IO(NetworkValidationIssue)
};

struct NetworkDiffSample {
  std::string id;
  std::optional<Json> before;  // object
  std::optional<Json> after;   // object
  std::vector<std::string> fields;
  VELOTRASAN_RECORD_IO(NetworkDiffSample)
};

struct NetworkEntityDiff {
  std::int64_t added = 0, removed = 0, coordinate_changed = 0, metadata_changed = 0, changed = 0, unchanged = 0;
  VELOTRASAN_RECORD_IO(NetworkEntityDiff)
};

struct NetworkEntitySamples {
  std::vector<NetworkDiffSample> added, removed, coordinate_changed, metadata_changed, changed;
  VELOTRASAN_RECORD_IO(NetworkEntitySamples)
};

struct NetworkDiffSamples {
  NetworkEntitySamples stores, districts;
  VELOTRASAN_RECORD_IO(NetworkDiffSamples)
};

struct NetworkValidationSummary {
  std::int64_t store_count = 0, active_store_count = 0, district_count = 0, candidate_district_count = 0,
               fixed_district_count = 0;
  std::optional<std::int64_t> base_store_count, base_district_count;
  NetworkEntityDiff stores, districts;
  NetworkDiffSamples samples;
  VELOTRASAN_RECORD_IO(NetworkValidationSummary)
};

struct NetworkValidation {
  bool valid = false;
  std::vector<NetworkValidationIssue> errors, warnings;
  NetworkValidationSummary summary;
  VELOTRASAN_RECORD_IO(NetworkValidation)
};

struct NetworkImportBatch {
  std::string id;
  int year = 0;                 // 2000..2100
  std::optional<int> base_year;  // 2000..2100
  ImportStatus status = ImportStatus::valid;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<std::string> base_revision_id;
  std::optional<std::string> comparison_revision_id;
  std::optional<std::string> revision_id;
  NetworkFileInfo file;
  NetworkValidation validation;
  VELOTRASAN_RECORD_IO(NetworkImportBatch)
};

struct ActiveNetworkFileInfo {
  std::string filename;
  std::int64_t size_bytes = 0;
  std::string sha256;
  VELOTRASAN_RECORD_IO(ActiveNetworkFileInfo)
};

struct ActiveNetwork {
  int year = 0;
  std::string status = "missing";  // "missing", "legacy", "active"
  std::optional<std::string> revision_id;
  std::optional<TimePoint> activated_at;
  std::optional<std::string> source_import_id;
  std::optional<std::string> network_hash;
  std::int64_t store_count = 0, district_count = 0;
  std::map<std::string, ActiveNetworkFileInfo> files;  // file key → file
  VELOTRASAN_RECORD_IO(ActiveNetwork)
};

// The four network files of a year, from one verified read.
struct NetworkSnapshot {
  int year = 0;
  std::string status;  // "active" or "legacy"
  std::optional<std::string> revision_id;
  std::filesystem::path store_master_path;
  std::filesystem::path district_master_path;
  std::filesystem::path store_list_path;
  std::filesystem::path district_list_path;
  std::optional<std::string> network_hash;
};

}  // namespace velotrasan
