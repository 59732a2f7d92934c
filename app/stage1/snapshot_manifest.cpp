/*
 * Writes and verifies the snapshot manifest of a Stage 1 workspace, a JSON file listing each
 * required file with its size and SHA-256. Schema 1 has no provenance. Schema 2 adds a provenance
 * record, and verifying it also recomputes the managed identity from the workspace files and
 * compares it with that record. That identity covers identifier orders, coordinates, and the
 * network, demand and matrix manifest hashes. The public readers go through verify_manifest, and
 * rule failures are raised through fail as a SnapshotManifestError with a fixed message, some with
 * a file name or identifier appended.
 */
#include "app/stage1/snapshot_manifest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "app/core/files.h"
#include "app/core/normalization.h"
#include "app/io/csv.h"

namespace velotrasan {

namespace {


// ---- messages ---------------------------------------------------------------

constexpr const char* MSG_WORKSPACE = "Stage 1 workspace snapshot klasörü bulunamadı.";
constexpr const char* MSG_OUTSIDE = "Snapshot manifest yolu workspace dışına çıkamaz.";
constexpr const char* MSG_MANIFEST_MISSING =
    "Kaynak Stage 1 snapshot manifesti bulunamadı; eski çalışma Stage 2 için uygun değil.";
constexpr const char* MSG_MANIFEST_UNREADABLE = "Snapshot manifesti okunamadı veya geçersiz JSON içeriyor.";
constexpr const char* MSG_TOP_LEVEL = "Snapshot manifestinin üst seviye sözleşmesi geçersiz.";
constexpr const char* MSG_SCHEMA = "Snapshot manifest şema sürümü desteklenmiyor.";
constexpr const char* MSG_PROVENANCE_SHAPE = "Yönetilen snapshot provenance şeması geçersiz.";
constexpr const char* MSG_YEAR = "Snapshot manifest yılı kaynak çalışma yılıyla uyuşmuyor.";
constexpr const char* MSG_FILES = "Snapshot manifest dosya listesi geçersiz.";
constexpr const char* MSG_ENTRY = "Snapshot manifest dosya kaydı geçersiz.";
constexpr const char* MSG_UNSAFE = "Snapshot manifestinde güvenli olmayan göreli yol var.";
constexpr const char* MSG_SIZE = "Snapshot manifest dosya boyutu geçersiz.";
constexpr const char* MSG_SHA = "Snapshot manifest SHA-256 değeri geçersiz.";
constexpr const char* MSG_DUPLICATE = "Snapshot manifestinde yinelenen dosya yolu var.";
constexpr const char* MSG_FILE_SET = "Snapshot manifest dosya kümesi Stage 2 sözleşmesiyle uyuşmuyor.";
constexpr const char* MSG_FILE_MISSING = "Snapshot dosyası eksik: ";
constexpr const char* MSG_FILE_INTEGRITY = "Snapshot dosya bütünlüğü doğrulanamadı: ";
constexpr const char* MSG_FILE_UNREADABLE = "Snapshot dosyası okunamadı: ";

constexpr const char* MSG_ID_COLUMN = "Yönetilen snapshot kimlik kolonu eksik: ";
constexpr const char* MSG_ID_ORDER = "Yönetilen snapshot kimlik sırası geçersiz: ";
constexpr const char* MSG_ORDERS_DIFFER = "Yönetilen snapshot ağ ve matris kimlik sıraları eşleşmiyor.";
constexpr const char* MSG_COORD_INVALID = "Yönetilen snapshot koordinatı geçersiz: ";
constexpr const char* MSG_COORD_INFINITE = "Yönetilen snapshot koordinatı sonlu değil: ";
constexpr const char* MSG_MASTER_ROSTER = "Yönetilen snapshot master/roster kimlikleri eşleşmiyor.";
constexpr const char* MSG_ORDER_PROVENANCE = "Yönetilen snapshot sıra/koordinat provenance değeri eşleşmiyor.";
constexpr const char* MSG_NETWORK_HASH = "Yönetilen snapshot network hash değeri kanonik dosyalarla eşleşmiyor.";
constexpr const char* MSG_DEMAND_HASH = "Yönetilen snapshot demand hash değeri dosyalarla eşleşmiyor.";
constexpr const char* MSG_MATRIX_MANIFEST_SHA = "Yönetilen snapshot matris manifest özeti eşleşmiyor.";
constexpr const char* MSG_MATRIX_MANIFEST_UNREADABLE = "Yönetilen snapshot matris manifesti okunamadı.";
constexpr const char* MSG_MATRIX_IDENTITY = "Yönetilen snapshot matris manifest kimliği provenance ile eşleşmiyor.";
constexpr const char* MSG_MATRIX_FILES = "Yönetilen snapshot matris dosyaları kaynak manifestle eşleşmiyor.";

// Rule failures in this file are raised through this as SnapshotManifestError.
[[noreturn]] void fail(const std::string& message) { throw SnapshotManifestError(message); }

// ---- small rules ------------------------------------------------------------

bool is_lower_hex_json(const Json& v, std::size_t length) {
  return v.is_string() && is_lower_hex(v.get_ref<const std::string&>(), length);
}

// True when the text has at least one non-whitespace character, matching the "\S" pattern of
// PROVIDER_RULE.
bool is_provider_text(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

// A JSON integer (booleans and numbers with a fraction part excluded).
std::optional<std::int64_t> json_integer(const Json& v) {
  // Unsigned values above INT64_MAX are rejected rather than wrapped. Floats and booleans are
  // neither integer kind in nlohmann::json, so they give nothing.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Returns the text after the last slash, for use in error messages: "Data/a.csv" gives "a.csv".
std::string file_name_of(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  return std::string(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
}

// The normalised form of a safe relative path, or nothing: non-empty text
// without back slashes, not absolute, without "..". Empty and "." components
// are dropped ("Data//a.csv" -> "Data/a.csv").
std::optional<std::string> safe_relative_path(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.find('\\') != std::string::npos || s.front() == '/') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The loop runs while start <= size, so the part after a trailing slash is also visited. For
  // example, "Data/./x//" gives "Data/x", and "./" becomes "." through the fallback below.
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    const std::string_view part(s.data() + start, end - start);
    // A ".." component anywhere rejects the path, even in "a/../b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

// Any resolve failure and any non-directory result give the same workspace message.
fs::path resolved_workspace(const fs::path& workspace) {
  fs::path ws;
  try {
    ws = resolve_path(workspace);
  } catch (const std::exception&) {
    fail(MSG_WORKSPACE);
  }
  std::error_code ec;
  if (!fs::is_directory(ws, ec)) fail(MSG_WORKSPACE);
  return ws;
}

// The returned path is the joined, unresolved one; ensure_within is used only for the check. Any
// exception from that check is reported as leaving the workspace.
fs::path confined(const fs::path& ws, const std::string& relative_path) {
  try {
    ensure_within(ws, ws / relative_path);
  } catch (const std::exception&) {
    fail(MSG_OUTSIDE);
  }
  return ws / relative_path;
}

// Declared ahead because it is defined in the second anonymous namespace near the end of the file.
void check_snapshot_file(const fs::path& path, const VerifiedSnapshotFile& entry, SnapshotDigests digests);

std::string digest_of(const fs::path& path, SnapshotDigests digests) {
  // The digests mode is passed down from the public readers; only verify_snapshot_manifest lets a
  // caller choose memo.
  return digests == SnapshotDigests::memo ? sha256_file_cached(path) : sha256_file(path);
}

// SHA-256 of a workspace file that has been checked already.
std::string hash_workspace_file(const fs::path& ws, const std::string& relative_path,
                                SnapshotDigests digests = SnapshotDigests::full) {
  // Read errors become an unreadable-file failure that names only the file name.
  try {
    return digest_of(ws / relative_path, digests);
  } catch (const std::exception&) {
    fail(MSG_FILE_UNREADABLE + file_name_of(relative_path));
  }
}

// Example: data_path("store_list_", 2024, ".csv") gives "Data/store_list_2024.csv".
std::string data_path(const char* prefix, int year, const char* suffix) {
  return std::string("Data/") + prefix + std::to_string(year) + suffix;
}

// ---- provenance -------------------------------------------------------------

const TextRule REVISION_RULE{std::nullopt, std::nullopt, "^[0-9a-f]{32}$", is_catalog_id};
const TextRule HASH_RULE{std::nullopt, std::nullopt, "^[0-9a-f]{64}$", is_sha256_hex};
const TextRule PROVIDER_RULE{std::nullopt, std::nullopt, "\\S", is_provider_text};

// ---- identity reading ------------------------------------------------------

std::optional<std::size_t> column_index(const io::CsvRow& header, std::string_view name) {
  // Returns the first header cell exactly equal to name.
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return std::nullopt;
}

// Short rows read as empty cells, which the callers treat as missing identifiers.
std::string cell(const io::CsvRow& row, std::size_t index) { return index < row.size() ? row[index] : std::string(); }

// Reads one identifier column in row order and normalises each identifier. An empty or repeated
// identifier, an empty table or an unreadable file fails with the order message. A missing column
// fails with the column message.
std::vector<std::string> read_id_order(const fs::path& ws, const std::string& relative_path, const char* column) {
  const std::string name = file_name_of(relative_path);
  io::CsvTable table;
  try {
    table = io::read_csv_table(ws / relative_path);
  } catch (const std::exception&) {
    fail(MSG_ID_ORDER + name);
  }
  const auto index = column_index(table.header, column);
  if (!index) fail(MSG_ID_COLUMN + name);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& row : table.rows) {
    std::string id = normalize_id_text(cell(row, *index));
    if (id.empty() || !seen.insert(id).second) fail(MSG_ID_ORDER + name);
    ids.push_back(std::move(id));
  }
  if (ids.empty()) fail(MSG_ID_ORDER + name);
  return ids;
}

// A decimal number as text (surrounding white space allowed, "nan" and
// "inf"/"infinity" in any letter case with an optional sign).
std::optional<double> parse_number(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  std::string_view s = text.substr(b, e - b + 1);
  bool negative = false;
  // Only one sign is taken: "+-1" leaves "-1", whose first character is neither a digit nor a dot,
  // so it is rejected below.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  double value = 0.0;
  if (lower == "nan") {
    value = std::nan("");
  } else if (lower == "inf" || lower == "infinity") {
    value = HUGE_VAL;
  } else {
    if (!(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.')) return std::nullopt;
    // from_chars must consume the whole text, so "1.5x" fails, while "+.5" gives 0.5.
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ptr != s.data() + s.size()) return std::nullopt;
    // For out-of-range text such as "1e999", from_chars leaves value unset, so strtod supplies the
    // value instead.
    if (ec == std::errc::result_out_of_range) {
      value = std::strtod(std::string(s).c_str(), nullptr);  // overflow -> inf, underflow -> 0
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  // Example: "  -Inf " trims to "-Inf", takes the sign, matches "inf" and returns negative
  // infinity.
  return negative ? -value : value;
}

// Rows with an empty key are skipped, and a later row with the same key replaces an earlier one.
// Latitude and longitude must both parse and be finite. "nan" parses but then fails the finiteness
// check with its own message.
void read_coordinates(const fs::path& ws, const std::string& relative_path, const char* key_column,
                      std::unordered_map<std::string, Coordinate>& out) {
  const std::string name = file_name_of(relative_path);
  io::CsvTable table;
  try {
    table = io::read_csv_table(ws / relative_path);
  } catch (const std::exception&) {
    fail(MSG_MASTER_ROSTER);
  }
  const auto key = column_index(table.header, key_column);
  const auto lat = column_index(table.header, "Latitude");
  const auto lon = column_index(table.header, "Longitude");
  if (!key || !lat || !lon) fail(MSG_ID_COLUMN + name);
  for (const auto& row : table.rows) {
    std::string id = normalize_id_text(cell(row, *key));
    if (id.empty()) continue;
    const auto latitude = parse_number(cell(row, *lat));
    const auto longitude = parse_number(cell(row, *lon));
    if (!latitude || !longitude) fail(MSG_COORD_INVALID + id);
    if (!std::isfinite(*latitude) || !std::isfinite(*longitude)) fail(MSG_COORD_INFINITE + id);
    out[std::move(id)] = Coordinate{*latitude, *longitude};
  }
}

// Every identifier in the order must have master coordinates, and the result follows that order.
// Master rows that are not in the order are ignored.
std::vector<Coordinate> coordinates_of(const std::vector<std::string>& ids,
                                               const std::unordered_map<std::string, Coordinate>& known) {
  std::vector<Coordinate> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = known.find(id);
    if (it == known.end()) fail(MSG_MASTER_ROSTER);
    out.push_back(it->second);
  }
  return out;
}

// A missing key or a non-string value counts as unequal.
bool json_text_equals(const Json& object, const char* key, const std::string& expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// `verified`: the digests of the sealed files just verified (relative path
// -> SHA-256); a file among them is not hashed again.
void verify_managed_identity(const fs::path& ws, int year, const SnapshotProvenance& p,
                             const std::map<std::string, std::string>& verified, SnapshotDigests digests) {
  // Digests from the sealed-file check are reused. A path missing from verified is hashed in the
  // given digests mode.
  auto hash = [&](const std::string& relative_path) {
    auto it = verified.find(relative_path);
    return it != verified.end() ? it->second : hash_workspace_file(ws, relative_path, digests);
  };
  // 1. identifier orders
  const std::string store_list = data_path("store_list_", year, ".csv");
  const std::string district_list = data_path("district_list_", year, ".csv");
  const auto stores = read_id_order(ws, store_list, "StoreID");
  const auto districts = read_id_order(ws, district_list, "DistrictID");
  const auto matrix_stores = read_id_order(ws, "Data/matrix_store_ids.csv", "StoreID");
  const auto matrix_districts = read_id_order(ws, "Data/matrix_district_ids.csv", "DistrictID");
  // 2. network and matrix orders agree
  if (stores != matrix_stores || districts != matrix_districts) fail(MSG_ORDERS_DIFFER);
  // 3. coordinates
  std::unordered_map<std::string, Coordinate> store_coords, district_coords;
  read_coordinates(ws, "Data/store_master.csv", "StoreID", store_coords);
  read_coordinates(ws, "Data/district_master.csv", "DistrictID", district_coords);
  const auto store_values = coordinates_of(stores, store_coords);
  const auto district_values = coordinates_of(districts, district_coords);
  // 4. order and coordinate hashes
  const std::string store_order = order_hash(stores);
  const std::string district_order = order_hash(districts);
  const std::string coordinates = coordinate_hash(stores, store_values, districts, district_values);
  // The recomputed order and coordinate hashes are also used in step 8, where the matrix manifest
  // must carry the same values.
  if (store_order != p.store_order_hash || district_order != p.district_order_hash ||
      coordinates != p.coordinate_hash)
    fail(MSG_ORDER_PROVENANCE);
  // 5. network hash
  const std::string network =
      network_hash(hash("Data/store_master.csv"),
                            hash("Data/district_master.csv"), hash(store_list),
                            hash(district_list));
  if (network != p.network_hash) fail(MSG_NETWORK_HASH);
  // 6. demand hash
  const std::string demand = demand_hash(hash(data_path("faz4_frakans_", year, ".xlsx")),
                                                  hash(data_path("faz4_palet_", year, ".xlsx")));
  if (demand != p.demand_hash) fail(MSG_DEMAND_HASH);
  // 7. matrix manifest digest
  const std::string manifest_rel = "Data/matrix_manifest.json";
  if (hash(manifest_rel) != p.matrix_manifest_sha256) fail(MSG_MATRIX_MANIFEST_SHA);
  // 8. matrix manifest identity
  Json manifest;
  try {
    manifest = Json::parse(read_file(ws / manifest_rel));
  } catch (const std::exception&) {
    fail(MSG_MATRIX_MANIFEST_UNREADABLE);
  }
  if (!manifest.is_object()) fail(MSG_MATRIX_IDENTITY);
  // Each listed key must be present as a string equal to the expected value. Extra keys in the
  // matrix manifest are not checked.
  const std::pair<const char*, const std::string*> identity[] = {
      {"revision_id", &p.matrix_revision_id},
      {"matrix_hash", &p.matrix_hash},
      {"network_revision_id", &p.network_revision_id},
      {"network_hash", &p.network_hash},
      {"provider", &p.matrix_provider},
      {"store_order_hash", &store_order},
      {"district_order_hash", &district_order},
      {"coordinate_hash", &coordinates}};
  for (const auto& [key, expected] : identity)
    if (!json_text_equals(manifest, key, *expected)) fail(MSG_MATRIX_IDENTITY);
  // 9. matrix files
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_object()) fail(MSG_MATRIX_FILES);
  // All six matrices and both identifier files must be listed, each with a sha256 equal to the
  // workspace file's digest. Other entries under files are ignored.
  const std::pair<const char*, std::string> matrix_files[] = {
      {"ss_distance", data_path("store_store_km_", year, ".npy")},
      {"ss_duration", data_path("store_store_seconds_", year, ".npy")},
      {"ds_distance", data_path("district_store_km_", year, ".npy")},
      {"ds_duration", data_path("district_store_seconds_", year, ".npy")},
      {"sd_distance", data_path("store_district_km_", year, ".npy")},
      {"sd_duration", data_path("store_district_seconds_", year, ".npy")},
      {"store_ids", "Data/matrix_store_ids.csv"},
      {"district_ids", "Data/matrix_district_ids.csv"}};
  for (const auto& [key, relative_path] : matrix_files) {
    auto entry = files->find(key);
    if (entry == files->end() || !entry->is_object()) fail(MSG_MATRIX_FILES);
    if (!json_text_equals(*entry, "sha256", hash(relative_path))) fail(MSG_MATRIX_FILES);
  }
}

// ---- verification -----------------------------------------------------------

VerifiedSnapshot verify_manifest(const fs::path& workspace, int year, SnapshotDigests digests) {
  // 1-3. workspace and manifest location
  const fs::path ws = resolved_workspace(workspace);
  // The manifest name is confined like any entry path before it is opened.
  const fs::path manifest_path = confined(ws, SNAPSHOT_MANIFEST_NAME);
  std::error_code ec;
  if (!fs::is_regular_file(manifest_path, ec)) fail(MSG_MANIFEST_MISSING);
  // 4. JSON
  Json manifest;
  try {
    manifest = Json::parse(read_file(manifest_path));
  } catch (const std::exception&) {
    fail(MSG_MANIFEST_UNREADABLE);
  }
  // 5-6. top level
  if (!manifest.is_object()) fail(MSG_TOP_LEVEL);
  std::optional<std::int64_t> schema;
  if (auto it = manifest.find("schema_version"); it != manifest.end()) schema = json_integer(*it);
  // A schema_version that is not the integer 2 is held to three keys. For example, schema 1 with a
  // provenance key has 4 keys and fails the top-level rule. Schema 3 with exactly three keys
  // passes here and then fails the schema check.
  const bool schema2 = schema == 2;
  const std::size_t expected_keys = schema2 ? 4 : 3;
  if (manifest.size() != expected_keys || !manifest.contains("schema_version") || !manifest.contains("year") ||
      !manifest.contains("files") || (schema2 && !manifest.contains("provenance")))
    fail(MSG_TOP_LEVEL);
  // 7. schema
  if (schema != 1 && schema != 2) fail(MSG_SCHEMA);
  // schema holds 1 or 2 here, since nullopt compares unequal to both.
  const int schema_version = static_cast<int>(*schema);
  // 8. provenance
  VerifiedSnapshot result;
  // Provenance is parsed before the year is compared, so a bad provenance is reported even when
  // the year is also wrong.
  if (schema2) result.provenance = SnapshotProvenance::from_json(manifest.at("provenance"));
  // 9. year
  if (json_integer(manifest.at("year")) != std::optional<std::int64_t>(year)) fail(MSG_YEAR);
  // 10-11. entries
  const Json& files = manifest.at("files");
  if (!files.is_array()) fail(MSG_FILES);
  std::vector<VerifiedSnapshotFile> entries;
  entries.reserve(files.size());
  for (const Json& entry : files) {
    // Each entry has exactly these three keys. The path is stored in normalised form, so later
    // checks see "Data/a.csv" for "Data//a.csv".
    if (!entry.is_object() || entry.size() != 3 || !entry.contains("relative_path") ||
        !entry.contains("size_bytes") || !entry.contains("sha256"))
      fail(MSG_ENTRY);
    auto relative_path = safe_relative_path(entry.at("relative_path"));
    if (!relative_path) fail(MSG_UNSAFE);
    const auto size = json_integer(entry.at("size_bytes"));
    if (!size || *size < 0) fail(MSG_SIZE);
    if (!is_lower_hex_json(entry.at("sha256"), 64)) fail(MSG_SHA);
    VerifiedSnapshotFile file;
    file.relative_path = std::move(*relative_path);
    file.size_bytes = static_cast<std::uint64_t>(*size);
    file.sha256 = entry.at("sha256").get<std::string>();
    entries.push_back(std::move(file));
  }
  // 12. duplicates
  std::set<std::string> paths;
  for (const auto& e : entries)
    if (!paths.insert(e.relative_path).second) fail(MSG_DUPLICATE);
  // 13. the required set
  const auto required = required_snapshot_paths(year, schema_version);
  // The sets must be equal, so any missing or extra path fails.
  if (paths != std::set<std::string>(required.begin(), required.end())) fail(MSG_FILE_SET);
  // 14. the files themselves, in manifest order
  std::map<std::string, std::string> verified;
  // Files are checked in manifest order, so the first bad entry as written is the one reported.
  // verified collects their digests for step 15.
  for (auto& e : entries) {
    e.path = confined(ws, e.relative_path);
    check_snapshot_file(e.path, e, digests);
    verified.emplace(e.relative_path, e.sha256);
  }
  // 15. managed identity
  if (result.provenance) verify_managed_identity(ws, year, *result.provenance, verified, digests);
  // 16.
  std::sort(entries.begin(), entries.end(),
            [](const VerifiedSnapshotFile& a, const VerifiedSnapshotFile& b) { return a.relative_path < b.relative_path; });
  result.files = std::move(entries);
  return result;
}

}  // namespace

// ---- provenance record --------------------------------------------------------

const RecordFields<SnapshotProvenance>& SnapshotProvenance::field_table() {
  using P = SnapshotProvenance;
  constexpr auto required = Presence::required;
  // Built once; forbid_extra makes any key outside these eleven an error.
  static const RecordFields<P> table{
      {
          field("network_revision_id", &P::network_revision_id, required, {.text = REVISION_RULE}),
          field("network_hash", &P::network_hash, required, {.text = HASH_RULE}),
          field("matrix_revision_id", &P::matrix_revision_id, required, {.text = REVISION_RULE}),
          field("matrix_hash", &P::matrix_hash, required, {.text = HASH_RULE}),
          field("matrix_manifest_sha256", &P::matrix_manifest_sha256, required, {.text = HASH_RULE}),
          field("matrix_provider", &P::matrix_provider, required, {.text = PROVIDER_RULE}),
          field("store_order_hash", &P::store_order_hash, required, {.text = HASH_RULE}),
          field("district_order_hash", &P::district_order_hash, required, {.text = HASH_RULE}),
          field("coordinate_hash", &P::coordinate_hash, required, {.text = HASH_RULE}),
          field("demand_revision_id", &P::demand_revision_id, required, {.text = REVISION_RULE}),
          field("demand_hash", &P::demand_hash, required, {.text = HASH_RULE}),
      },
      {.forbid_extra = true}};
  return table;
}

OJson SnapshotProvenance::to_json() const { return field_table().write(*this); }

SnapshotProvenance SnapshotProvenance::from_json(const Json& value) {
  Json errors = Json::array();
  // read collects errors instead of throwing, and p is returned only when none were found.
  SnapshotProvenance p = read(value, Json::array(), &errors);
  if (errors.empty()) return p;
  // Any shape error (wrong type, missing key or extra key) wins over value errors and gives the
  // generic shape message.
  for (const auto& e : errors)
    if (e["type"] == "model_type" || e["type"] == "missing" || e["type"] == "extra_forbidden")
      fail(MSG_PROVENANCE_SHAPE);
  // Values: revision identifiers, then hashes, then the provider, each in key order.
  const auto& table = field_table();
  // The message names the first erroneous field, taking rule groups in the order revision, hash,
  // provider, and fields in table order within each group. For example, a bad matrix_hash together
  // with a bad demand_revision_id reports demand_revision_id.
  for (const TextRule* rule : {&REVISION_RULE, &HASH_RULE, &PROVIDER_RULE})
    for (const auto& f : table.fields())
      if (f.rule.text.matches == rule->matches)
        for (const auto& e : errors)
          if (e["loc"] == Json::array({f.name})) fail("Yönetilen snapshot " + f.name + " değeri geçersiz.");
  // Errors at other locations fall through to the shape message.
  fail(MSG_PROVENANCE_SHAPE);
}

// Round-trips the record through JSON text, so an in-memory record meets the same rules as one
// read from a manifest. The parsed copy is discarded.
void validate_snapshot_provenance(const SnapshotProvenance& provenance) {
  (void)SnapshotProvenance::from_json(Json::parse(provenance.to_json().dump()));
}

// ---- paths ----------------------------------------------------------------------

std::vector<std::string> required_snapshot_paths(int year, int schema_version) {
  // Schema 1 lists 11 paths and schema 2 lists 19; any other version fails with the schema
  // message.
  const std::string y = std::to_string(year);
  if (schema_version == 1)
    return {"Data/store_list_" + y + ".csv",
            "Data/district_list_" + y + ".csv",
            "Data/district_store_km_" + y + ".npy",
            "Data/store_store_km_" + y + ".npy",
            "Data/faz4_palet_" + y + ".xlsx",
            "Data/faz4_frakans_" + y + ".xlsx",
            "Data/store-store.xlsm",
            "Data/district-store.xlsm",
            "Results/selected_depots_" + y + ".xlsx",
            "Results/store_assignment_" + y + ".xlsx",
            "Results/kpi_stage1_" + y + ".xlsx"};
  if (schema_version == 2)
    return {"Data/store_list_" + y + ".csv",
            "Data/district_list_" + y + ".csv",
            "Data/district_store_km_" + y + ".npy",
            "Data/store_store_km_" + y + ".npy",
            "Data/store_district_km_" + y + ".npy",
            "Data/district_store_seconds_" + y + ".npy",
            "Data/store_store_seconds_" + y + ".npy",
            "Data/store_district_seconds_" + y + ".npy",
            "Data/faz4_palet_" + y + ".xlsx",
            "Data/faz4_frakans_" + y + ".xlsx",
            "Data/store_master.csv",
            "Data/district_master.csv",
            "Data/matrix_manifest.json",
            "Data/matrix_store_ids.csv",
            "Data/matrix_district_ids.csv",
            "fixed_depots.txt",
            "Results/selected_depots_" + y + ".xlsx",
            "Results/store_assignment_" + y + ".xlsx",
            "Results/kpi_stage1_" + y + ".xlsx"};
  fail(MSG_SCHEMA);
}

// ---- writing ----------------------------------------------------------------------

fs::path write_snapshot_manifest(const fs::path& workspace, int year,
                                 const std::optional<SnapshotProvenance>& provenance) {
  const fs::path ws = resolved_workspace(workspace);
  // The schema follows the argument: with provenance the manifest is written as schema 2, without
  // it as schema 1.
  const int schema_version = provenance ? 2 : 1;
  std::vector<VerifiedSnapshotFile> entries;
  for (const auto& relative_path : required_snapshot_paths(year, schema_version)) {
    const fs::path path = confined(ws, relative_path);
    const std::string name = file_name_of(relative_path);
    std::error_code ec;
    // Missing files are reported by file name before anything is written.
    if (!fs::is_regular_file(path, ec)) fail(MSG_FILE_MISSING + name);
    VerifiedSnapshotFile entry;
    entry.relative_path = relative_path;
    entry.path = path;
    const auto size = fs::file_size(path, ec);
    // A failing file_size is reported as an unreadable file.
    if (ec) fail(MSG_FILE_UNREADABLE + name);
    entry.size_bytes = size;
    try {
      entry.sha256 = sha256_file(path);
    } catch (const std::exception&) {
      fail(MSG_FILE_UNREADABLE + name);
    }
    entries.push_back(std::move(entry));
  }
  // Entries are written sorted by relative path, the same order verify_manifest returns.
  std::sort(entries.begin(), entries.end(),
            [](const VerifiedSnapshotFile& a, const VerifiedSnapshotFile& b) { return a.relative_path < b.relative_path; });
  // Provenance is checked after hashing, so missing files are reported first. Only its record
  // rules apply here; the identity hashes are compared when the snapshot is verified.
  if (provenance) validate_snapshot_provenance(*provenance);

  OJson manifest = OJson::object();
  manifest["schema_version"] = schema_version;
  manifest["year"] = year;
  OJson files = OJson::array();
  for (const auto& e : entries) {
    OJson item = OJson::object();
    item["relative_path"] = e.relative_path;
    item["size_bytes"] = e.size_bytes;
    item["sha256"] = e.sha256;
    files.push_back(std::move(item));
  }
  manifest["files"] = std::move(files);
  if (provenance) manifest["provenance"] = provenance->to_json();

  const fs::path target = ws / SNAPSHOT_MANIFEST_NAME;
  atomic_write_json(target, manifest, WriteOptions{.final_newline = true});
  return target;
}

// ---- reading ----------------------------------------------------------------------

std::vector<VerifiedSnapshotFile> verify_snapshot_manifest(const fs::path& workspace, int year,
                                                           SnapshotDigests digests) {
  // Only this reader lets the caller choose memoised digests; the readers below always hash in
  // full.
  return verify_manifest(workspace, year, digests).files;
}

std::optional<SnapshotProvenance> read_snapshot_provenance(const fs::path& workspace, int year) {
  // Runs the full verification, including every file digest, and returns only the provenance;
  // schema 1 gives nothing.
  return verify_manifest(workspace, year, SnapshotDigests::full).provenance;
}

VerifiedSnapshot verify_snapshot(const fs::path& workspace, int year) {
  return verify_manifest(workspace, year, SnapshotDigests::full);
}

void verify_snapshot_file(const fs::path& path, const VerifiedSnapshotFile& entry) {
  check_snapshot_file(path, entry, SnapshotDigests::full);
}

namespace {

void check_snapshot_file(const fs::path& path, const VerifiedSnapshotFile& entry, SnapshotDigests digests) {
  // Messages use the on-disk file name, not the manifest's relative path.
  const std::string name = path.filename().string();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) fail(MSG_FILE_MISSING + name);
  const auto size = fs::file_size(path, ec);
  if (ec) fail(MSG_FILE_UNREADABLE + name);
  // Size is compared before hashing, so a file of the wrong size fails without being read.
  if (size != entry.size_bytes) fail(MSG_FILE_INTEGRITY + name);
  std::string digest;
  try {
    digest = digest_of(path, digests);
  } catch (const std::exception&) {
    fail(MSG_FILE_UNREADABLE + name);
  }
  if (digest != entry.sha256) fail(MSG_FILE_INTEGRITY + name);
}

}  // namespace

// ---- hash rules -------------------------------------------------------------------

std::string workspace_network_hash(const fs::path& workspace, int year) {
  // The workspace is used as given, and read errors from sha256_file propagate unchanged rather
  // than as SnapshotManifestError.
  return network_hash(sha256_file(workspace / "Data/store_master.csv"),
                               sha256_file(workspace / "Data/district_master.csv"),
                               sha256_file(workspace / data_path("store_list_", year, ".csv")),
                               sha256_file(workspace / data_path("district_list_", year, ".csv")));
}

std::string workspace_demand_hash(const fs::path& workspace, int year) {
  // Uses the same argument order as step 6 of verify_managed_identity: frequency first, then
  // pallet.
  return demand_hash(sha256_file(workspace / data_path("faz4_frakans_", year, ".xlsx")),
                              sha256_file(workspace / data_path("faz4_palet_", year, ".xlsx")));
}

}  // namespace velotrasan
