// The workspace seal: writing, verification of the manifest contract and of
// the managed identity. Hashes expected here are computed from their textual
// rules with sha256_bytes, not through the module's helpers.
#include "app/stage1/snapshot_manifest.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/files.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Year used by the fixture's workspaces, sealed manifests and verification calls; MATRIX_FILE_KEYS
// spells it into its file names, so changing one means changing the other.
constexpr int YEAR = 2026;
// Revision identifiers are 32 lower-case hex characters; the refusal tests use an upper-case
// variant and a 32-character value in a hash slot to show that case and length are both checked.
const std::string NET_REV = "0123456789abcdef0123456789abcdef";
const std::string MAT_REV = "fedcba9876543210fedcba9876543210";
const std::string DEM_REV = "00112233445566778899aabbccddeeff";
// A 64-character lower-case value passes the hash format check; only its agreement with the matrix
// manifest is ever tested.
const std::string MATRIX_HASH = std::string(64, 'c');

// Writes the exact bytes given, in binary and truncating mode, so digests computed from the string
// or the file always agree; missing parent folders are created first.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Digest of a file's current bytes, used to rebuild the expected hashes from the files on disk.
std::string sha_of(const fs::path& p) { return sha256_bytes(read_file(p)); }

// Text of the managed identity, kept here so each test may change it.
struct Network {
  // The second row's identifier is written as " 007 ", but the expected order text and the matrix
  // id list both hold "7". The test therefore relies on trimming and leading-zero removal making
  // them compare equal.
  std::string store_list = "\xEF\xBB\xBFStoreID,StoreName\nS1,A\n 007 ,B\nS3,C\n";
  std::string district_list = "DistrictID,Province\nD1,İstanbul\nD2,Ankara\n";
  std::string matrix_store_ids = "StoreID\nS1\n7\nS3\n";
  std::string matrix_district_ids = "DistrictID\nD1\nD2\n";
  // Latitude 41.00000000001 for S1 hashes as 41.0000000000; S3 is listed
  // twice, the later row wins; the row with an empty identifier is skipped.
  std::string store_master =
      "StoreID,Latitude,Longitude\nS1,41.00000000001,29\n007,40.5,-3.25\nS3,0,0\nS3,39.125,32.75\n,x,y\n";
  // The IsFixed column is extra, and the district master rewrite case drops it to change the file
  // bytes without changing any coordinate.
  std::string district_master = "DistrictID,Latitude,Longitude,IsFixed\nD1,41.015,28.979,1\nD2,39.93,32.86,0\n";
  // The identity text as the hash rule spells it.
  std::string coordinate_text =
      "store:S1:41.0000000000:29.0000000000\n"
      "store:7:40.5000000000:-3.2500000000\n"
      "store:S3:39.1250000000:32.7500000000\n"
      "district:D1:41.0150000000:28.9790000000\n"
      "district:D2:39.9300000000:32.8600000000\n";
  // One identifier per line with a trailing newline. The roster order must match the order hashed
  // here and the order in the matrix id files.
  std::string store_order_text = "S1\n7\nS3\n";
  std::string district_order_text = "D1\nD2\n";
};

// Pairs each matrix manifest key with its workspace path. The eight pairs are six .npy matrices
// and two id lists, and together they must match the names required_snapshot_paths returns for
// schema 2.
const char* const MATRIX_FILE_KEYS[][2] = {
    {"ss_distance", "Data/store_store_km_2026.npy"},       {"ss_duration", "Data/store_store_seconds_2026.npy"},
    {"ds_distance", "Data/district_store_km_2026.npy"},    {"ds_duration", "Data/district_store_seconds_2026.npy"},
    {"sd_distance", "Data/store_district_km_2026.npy"},    {"sd_duration", "Data/store_district_seconds_2026.npy"},
    {"store_ids", "Data/matrix_store_ids.csv"},            {"district_ids", "Data/matrix_district_ids.csv"}};

class SnapshotManifestTest : public ::testing::Test {
protected:
  // Per-test scratch folder; the workspace lives in a subfolder so links and files can be placed
  // next to it, outside the workspace.
  testing::TempDir tmp;
  fs::path ws;

  void SetUp() override {
    ws = tmp.path() / "workspace";
    fs::create_directories(ws);
  }

  fs::path at(const std::string& rel) const { return ws / rel; }
  // Fixed manifest location inside the workspace root; every read, write and symlink case goes
  // through this path.
  fs::path manifest_path() const { return ws / "stage2_snapshot_manifest.json"; }

  // These five workbooks are required by both schemas; their bytes are arbitrary because only size
  // and digest are sealed.
  void write_common() {
    write_text(at("Data/faz4_palet_2026.xlsx"), "pallet workbook bytes");
    write_text(at("Data/faz4_frakans_2026.xlsx"), "frequency workbook bytes");
    write_text(at("Results/selected_depots_2026.xlsx"), "selected");
    write_text(at("Results/store_assignment_2026.xlsx"), "assignment");
    write_text(at("Results/kpi_stage1_2026.xlsx"), "kpi workbook");
  }

  // Builds exactly the 11 files schema 1 requires, so writing a manifest without provenance
  // succeeds.
  void build_schema1() {
    write_common();
    write_text(at("Data/store_list_2026.csv"), "StoreID\nS1\n");
    write_text(at("Data/district_list_2026.csv"), "DistrictID\nD1\n");
    // Built with an explicit length of 8 so the embedded zero bytes are kept; the C-string
    // constructor would stop at the first one.
    write_text(at("Data/district_store_km_2026.npy"), std::string("\x93NUMPY\0\1", 8));
    write_text(at("Data/store_store_km_2026.npy"), "ss");
    write_text(at("Data/store-store.xlsm"), "");  // empty files are sealed too
    write_text(at("Data/district-store.xlsm"), "ds");
  }

  // Writes the schema 2 workspace of `net` and returns a provenance that
  // matches it (matrix manifest included).
  SnapshotProvenance build_schema2(const Network& net = Network(), std::optional<std::string> demand_rev = DEM_REV,
                                   const std::function<void(OJson&)>& edit_matrix_manifest = {}) {
    // Writes the 19 schema-2 files. The hashes below are computed afterwards from the written
    // bytes, so any edit made to `net` beforehand stays consistent with the provenance.
    write_common();
    write_text(at("Data/store_list_2026.csv"), net.store_list);
    write_text(at("Data/district_list_2026.csv"), net.district_list);
    write_text(at("Data/store_master.csv"), net.store_master);
    write_text(at("Data/district_master.csv"), net.district_master);
    write_text(at("Data/matrix_store_ids.csv"), net.matrix_store_ids);
    write_text(at("Data/matrix_district_ids.csv"), net.matrix_district_ids);
    for (const auto& [key, rel] : MATRIX_FILE_KEYS)
      if (std::string(rel).ends_with(".npy")) write_text(at(rel), std::string("npy:") + key);
    write_text(at("fixed_depots.txt"), "D1\n");

    SnapshotProvenance p;
    p.network_revision_id = NET_REV;
    p.matrix_revision_id = MAT_REV;
    p.matrix_hash = MATRIX_HASH;
    p.matrix_provider = "osrm";
    // Expected order and coordinate hashes come from the Network's hand-written text, not from the
    // files, so a normalisation change in the module makes the consistent case fail.
    p.store_order_hash = sha256_bytes(net.store_order_text);
    p.district_order_hash = sha256_bytes(net.district_order_text);
    p.coordinate_hash = sha256_bytes(net.coordinate_text);
    // The network hash covers four file digests as "name:digest" lines joined by newlines, with no
    // trailing newline, in the order store_master, district_master, store_list, district_list.
    p.network_hash = sha256_bytes("store_master:" + sha_of(at("Data/store_master.csv")) +
                                  "\ndistrict_master:" + sha_of(at("Data/district_master.csv")) +
                                  "\nstore_list:" + sha_of(at("Data/store_list_2026.csv")) +
                                  "\ndistrict_list:" + sha_of(at("Data/district_list_2026.csv")));
    p.demand_revision_id = demand_rev;
    // The demand hash lists the frequency workbook before the pallet workbook, in the same
    // "name:digest" line form.
    p.demand_hash = sha256_bytes("frequency:" + sha_of(at("Data/faz4_frakans_2026.xlsx")) +
                                 "\npallet:" + sha_of(at("Data/faz4_palet_2026.xlsx")));

    // Ordered JSON keeps this key order in the written matrix manifest. Its identity fields copy
    // the provenance, so any disagreement must come from an edit.
    OJson mm = {{"revision_id", p.matrix_revision_id},
                {"network_revision_id", p.network_revision_id},
                {"network_hash", p.network_hash},
                {"matrix_hash", p.matrix_hash},
                {"provider", p.matrix_provider},
                {"store_order_hash", p.store_order_hash},
                {"district_order_hash", p.district_order_hash},
                {"coordinate_hash", p.coordinate_hash},
                {"files", OJson::object()}};
    for (const auto& [key, rel] : MATRIX_FILE_KEYS)
      mm["files"][key] = {{"file", fs::path(rel).filename().string()}, {"sha256", sha_of(at(rel))}};
    // The edit runs before the file is written, so the digest taken below always matches the
    // edited bytes and only the identity comparison can fail.
    if (edit_matrix_manifest) edit_matrix_manifest(mm);
    write_text(at("Data/matrix_manifest.json"), mm.dump(2));
    p.matrix_manifest_sha256 = sha_of(at("Data/matrix_manifest.json"));
    return p;
  }

  // The unordered Json type stores keys sorted, so a manifest written back through put_manifest
  // has alphabetical keys; the unchanged case shows verification does not depend on key order.
  Json read_manifest() const { return Json::parse(read_file(manifest_path())); }
  void put_manifest(const Json& m) const { write_text(manifest_path(), m.dump(2)); }

  // Returns the error text, or an empty string when verification passes. Only
  // SnapshotManifestError is caught, so any other exception still fails the test.
  std::string verify_error() const {
    try {
      verify_snapshot_manifest(ws, YEAR);
    } catch (const SnapshotManifestError& e) {
      // Every refusal must report this kind string as well as its message.
      EXPECT_STREQ(e.kind(), "SnapshotManifestError");
      return e.what();
    }
    return "";
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- required paths ------------------------------------------------------

TEST(SnapshotPaths, RequiredSetsOfBothSchemas) {
  // Schema 1 has 5 shared workbooks, 2 lists, 2 .npy matrices and 2 .xlsm masters (11). Schema 2
  // has 5 workbooks, 2 lists, 2 masters, 2 matrix id lists, 6 .npy files, fixed_depots.txt and the
  // matrix manifest (19).
  const auto one = required_snapshot_paths(2031, 1);
  const auto two = required_snapshot_paths(2031, 2);
  EXPECT_EQ(one.size(), 11u);
  EXPECT_EQ(two.size(), 19u);
  EXPECT_THAT(one, ::testing::Contains("Data/store-store.xlsm"));
  EXPECT_THAT(one, ::testing::Not(::testing::Contains("fixed_depots.txt")));
  // The year argument goes into the matrix file names, shown here with 2031.
  EXPECT_THAT(two, ::testing::Contains("Data/store_district_seconds_2031.npy"));
  EXPECT_THAT(two, ::testing::Contains("fixed_depots.txt"));
  EXPECT_THAT(two, ::testing::Not(::testing::Contains("Data/district-store.xlsm")));
  try {
    // An unsupported schema version throws rather than returning an empty list.
    required_snapshot_paths(2031, 3);
    ADD_FAILURE();
  } catch (const SnapshotManifestError& e) {
    EXPECT_STREQ(e.what(), "Snapshot manifest şema sürümü desteklenmiyor.");
  }
}

// ---- round trips ----------------------------------------------------------

TEST_F(SnapshotManifestTest, SchemaOneRoundTrip) {
  build_schema1();
  const fs::path written = write_snapshot_manifest(ws, YEAR, std::nullopt);
  EXPECT_EQ(written, manifest_path());

  const std::string text = read_file(written);
  // The layout is fixed: two-space indentation, keys in the order schema_version, year, files, and
  // the entries sorted by path. "Data/district-store.xlsm" comes first because '-' sorts before
  // '_' and 'd' before 'f'.
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"year\": 2026,\n  \"files\": [\n    {\n"
                               "      \"relative_path\": \"Data/district-store.xlsm\",\n"))
      << text;
  // The written text ends with a newline after the closing brace.
  EXPECT_TRUE(text.ends_with("]\n}\n"));
  const Json m = Json::parse(text);
  // Schema 1 has no provenance key at all, not even a null one.
  EXPECT_FALSE(m.contains("provenance"));

  const auto files = verify_snapshot_manifest(ws, YEAR);
  std::vector<std::string> paths;
  for (const auto& f : files) {
    paths.push_back(f.relative_path);
    EXPECT_EQ(f.path, ws / f.relative_path);
    // Each verified entry reports the absolute path, the real size and the real digest, so its
    // fields can be compared with the file directly.
    EXPECT_EQ(f.size_bytes, fs::file_size(f.path));
    EXPECT_EQ(f.sha256, sha_of(f.path));
  }
  // Verification returns entries in sorted path order.
  EXPECT_EQ(paths, sorted(required_snapshot_paths(YEAR, 1)));
  EXPECT_FALSE(read_snapshot_provenance(ws, YEAR).has_value());

  // Nothing but the manifest was added (no temporary left behind).
  std::vector<std::string> top;
  // Only the top level is listed; a leftover temporary written next to the manifest would show up
  // here.
  for (const auto& e : fs::directory_iterator(ws)) top.push_back(e.path().filename().string());
  EXPECT_EQ(sorted(top), (std::vector<std::string>{"Data", "Results", "stage2_snapshot_manifest.json"}));
}

TEST_F(SnapshotManifestTest, SchemaTwoRoundTripKeepsProvenance) {
  // Run once with a demand revision and once with null. The workspace is not cleared between runs,
  // so the second write replaces the first manifest.
  for (const std::optional<std::string>& demand : {std::optional<std::string>(DEM_REV), std::optional<std::string>()}) {
    SCOPED_TRACE(demand.value_or("null"));
    const SnapshotProvenance p = build_schema2(Network(), demand);
    write_snapshot_manifest(ws, YEAR, p);

    const OJson m = OJson::parse(read_file(manifest_path()));
    std::vector<std::string> keys, pkeys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    for (const auto& [k, v] : m["provenance"].items()) pkeys.push_back(k);
    // Ordered parsing exposes the written key order: the top-level keys and the eleven provenance
    // keys are emitted in this exact sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "year", "files", "provenance"}));
    EXPECT_EQ(pkeys, (std::vector<std::string>{"network_revision_id", "network_hash", "matrix_revision_id",
                                               "matrix_hash", "matrix_manifest_sha256", "matrix_provider",
                                               "store_order_hash", "district_order_hash", "coordinate_hash",
                                               "demand_revision_id", "demand_hash"}));
    EXPECT_EQ(m["schema_version"], 2);
    // A missing demand revision is written as an explicit null, not omitted.
    EXPECT_EQ(m["provenance"]["demand_revision_id"].is_null(), !demand.has_value());

    const auto files = verify_snapshot_manifest(ws, YEAR);
    ASSERT_EQ(files.size(), 19u);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.relative_path);
    EXPECT_EQ(paths, sorted(required_snapshot_paths(YEAR, 2)));

    const auto read = read_snapshot_provenance(ws, YEAR);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, p);
    // The provenance's own JSON form must round-trip through an unordered parse.
    EXPECT_EQ(SnapshotProvenance::from_json(Json::parse(p.to_json().dump())), p);
  }
}

TEST_F(SnapshotManifestTest, WrongYearIsRefused) {
  build_schema1();
  write_snapshot_manifest(ws, YEAR, std::nullopt);
  try {
    // The stored year 2026 is compared against 2027 and the mismatch is refused.
    verify_snapshot_manifest(ws, YEAR + 1);
    ADD_FAILURE();
  } catch (const SnapshotManifestError& e) {
    EXPECT_STREQ(e.what(), "Snapshot manifest yılı kaynak çalışma yılıyla uyuşmuyor.");
  }
}

// ---- writer refusals --------------------------------------------------------

TEST_F(SnapshotManifestTest, WriterRefusals) {
  // One consistent schema-2 workspace is shared by every case; each case edits only a copy of the
  // provenance.
  const SnapshotProvenance good = build_schema2();
  struct Case {
    const char* name;
    std::function<void(SnapshotProvenance&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"upper-case demand revision", [](auto& p) { p.demand_revision_id = "00112233445566778899AABBCCDDEEFF"; },
       "Yönetilen snapshot demand_revision_id değeri geçersiz."},
      {"short network hash", [](auto& p) { p.network_hash.pop_back(); },
       "Yönetilen snapshot network_hash değeri geçersiz."},
      {"empty provider", [](auto& p) { p.matrix_provider = ""; },
       "Yönetilen snapshot matrix_provider değeri geçersiz."},
      {"first bad key wins", [](auto& p) { p.coordinate_hash = "x"; p.matrix_revision_id = "y"; },
       "Yönetilen snapshot matrix_revision_id değeri geçersiz."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotProvenance p = good;
    c.edit(p);
    try {
      write_snapshot_manifest(ws, YEAR, p);
      ADD_FAILURE();
    } catch (const SnapshotManifestError& e) {
      // Comparing with EXPECT_EQ between const char* and std::string compares the text, not the
      // pointers.
      EXPECT_EQ(e.what(), c.message);
    }
    // A refused write leaves no manifest behind.
    EXPECT_FALSE(fs::exists(manifest_path()));
  }

  // This comes after the table, so only the missing-file check can fail here. The message names
  // just the file name, not its relative path.
  fs::remove(at("fixed_depots.txt"));
  try {
    write_snapshot_manifest(ws, YEAR, good);
    ADD_FAILURE();
  } catch (const SnapshotManifestError& e) {
    EXPECT_STREQ(e.what(), "Snapshot dosyası eksik: fixed_depots.txt");
  }
  try {
    // A workspace folder that does not exist is refused before any file is checked.
    write_snapshot_manifest(tmp.path() / "absent", YEAR, std::nullopt);
    ADD_FAILURE();
  } catch (const SnapshotManifestError& e) {
    EXPECT_STREQ(e.what(), "Stage 1 workspace snapshot klasörü bulunamadı.");
  }
  // Schema 1 needs the .xlsm masters.
  try {
    // The workspace holds schema-2 files, so writing without provenance selects schema 1 and fails
    // on its first missing .xlsm master.
    write_snapshot_manifest(ws, YEAR, std::nullopt);
    ADD_FAILURE();
  } catch (const SnapshotManifestError& e) {
    EXPECT_STREQ(e.what(), "Snapshot dosyası eksik: store-store.xlsm");
  }
}

// ---- the manifest contract ---------------------------------------------------

struct Mutation {
  const char* name;
  // Receives the parsed manifest to edit, which is written back afterwards, and the workspace so
  // the case can change files on disk.
  std::function<void(Json& manifest, const fs::path& ws)> apply;
  std::string message;  // empty: still verifies
};

// Renames every entry whose path equals `from`; a path that matches nothing leaves the manifest
// unchanged.
void set_path(Json& m, const std::string& from, const std::string& to) {
  for (auto& e : m["files"])
    if (e["relative_path"] == from) e["relative_path"] = to;
}

// One message covers any top-level shape fault: an extra or missing key, provenance present or
// absent against the schema, or a value that is not an object.
const std::string BAD_TOP = "Snapshot manifestinin üst seviye sözleşmesi geçersiz.";
const std::string BAD_YEAR = "Snapshot manifest yılı kaynak çalışma yılıyla uyuşmuyor.";

std::vector<Mutation> schema1_mutations() {
  return {
      {"unchanged", [](Json&, const fs::path&) {}, ""},
      {"changed byte in a sealed workbook",
       [](Json&, const fs::path& ws) {
         std::string bytes = read_file(ws / "Results/kpi_stage1_2026.xlsx");
         // Flips the lowest bit of the first byte, so the size stays the same and only the digest
         // can catch the change.
         bytes[0] ^= 1;
         write_text(ws / "Results/kpi_stage1_2026.xlsx", bytes);
       },
       "Snapshot dosya bütünlüğü doğrulanamadı: kpi_stage1_2026.xlsx"},
      {"grown file", [](Json&, const fs::path& ws) { write_text(ws / "Data/store-store.xlsm", "x"); },
       "Snapshot dosya bütünlüğü doğrulanamadı: store-store.xlsm"},
      {"missing file", [](Json&, const fs::path& ws) { fs::remove(ws / "Data/faz4_palet_2026.xlsx"); },
       "Snapshot dosyası eksik: faz4_palet_2026.xlsx"},
      {"sealed file replaced by a folder",
       [](Json&, const fs::path& ws) {
         fs::remove(ws / "Data/store-store.xlsm");
         // A folder at a sealed path counts as a missing file, not an integrity failure.
         fs::create_directory(ws / "Data/store-store.xlsm");
       },
       "Snapshot dosyası eksik: store-store.xlsm"},
      {"sealed file is a link leaving the workspace",
       [](Json&, const fs::path& ws) {
         write_text(ws.parent_path() / "outside.xlsx", "kpi workbook");
         fs::remove(ws / "Results/kpi_stage1_2026.xlsx");
         // The link target has the same bytes as the sealed file, so the refusal comes from the
         // resolved location, not from the content.
         fs::create_symlink(ws.parent_path() / "outside.xlsx", ws / "Results/kpi_stage1_2026.xlsx");
       },
       "Snapshot manifest yolu workspace dışına çıkamaz."},
      {"path leaving the workspace", [](Json& m, const fs::path&) { set_path(m, "Data/store-store.xlsm", "Data/../run.json"); },
       "Snapshot manifestinde güvenli olmayan göreli yol var."},
      {"absolute path", [](Json& m, const fs::path&) { set_path(m, "Data/store-store.xlsm", "/Data/store-store.xlsm"); },
       "Snapshot manifestinde güvenli olmayan göreli yol var."},
      {"back slash", [](Json& m, const fs::path&) { set_path(m, "Data/store-store.xlsm", "Data\\store-store.xlsm"); },
       "Snapshot manifestinde güvenli olmayan göreli yol var."},
      {"empty path", [](Json& m, const fs::path&) { set_path(m, "Data/store-store.xlsm", ""); },
       "Snapshot manifestinde güvenli olmayan göreli yol var."},
      {"doubled slash", [](Json& m, const fs::path&) { set_path(m, "Data/store-store.xlsm", "Data//store-store.xlsm"); },
       ""},
      {"doubled slash naming a path twice",
       [](Json& m, const fs::path&) { set_path(m, "Data/store-store.xlsm", "Data//district-store.xlsm"); },
       "Snapshot manifestinde yinelenen dosya yolu var."},
      {"year as decimal", [](Json& m, const fs::path&) { m["year"] = 2026.0; }, BAD_YEAR},
      {"year as text", [](Json& m, const fs::path&) { m["year"] = "2026"; }, BAD_YEAR},
      {"year as boolean", [](Json& m, const fs::path&) { m["year"] = true; }, BAD_YEAR},
      {"other year", [](Json& m, const fs::path&) { m["year"] = 2025; }, BAD_YEAR},
      {"schema 3", [](Json& m, const fs::path&) { m["schema_version"] = 3; },
       "Snapshot manifest şema sürümü desteklenmiyor."},
      {"schema as text", [](Json& m, const fs::path&) { m["schema_version"] = "1"; },
       "Snapshot manifest şema sürümü desteklenmiyor."},
      {"schema 1 with provenance", [](Json& m, const fs::path&) { m["provenance"] = nullptr; }, BAD_TOP},
      {"schema 2 without provenance", [](Json& m, const fs::path&) { m["schema_version"] = 2; }, BAD_TOP},
      {"extra key", [](Json& m, const fs::path&) { m["note"] = "x"; }, BAD_TOP},
      {"missing files key", [](Json& m, const fs::path&) { m.erase("files"); }, BAD_TOP},
      {"not an object", [](Json& m, const fs::path&) { m = Json::array({1}); }, BAD_TOP},
      {"files not a list", [](Json& m, const fs::path&) { m["files"] = Json::object(); },
       "Snapshot manifest dosya listesi geçersiz."},
      {"entry with an extra key", [](Json& m, const fs::path&) { m["files"][3]["mtime"] = 1; },
       "Snapshot manifest dosya kaydı geçersiz."},
      {"entry without sha256", [](Json& m, const fs::path&) { m["files"][3].erase("sha256"); },
       "Snapshot manifest dosya kaydı geçersiz."},
      {"negative size", [](Json& m, const fs::path&) { m["files"][0]["size_bytes"] = -1; },
       "Snapshot manifest dosya boyutu geçersiz."},
      {"decimal size", [](Json& m, const fs::path&) { m["files"][0]["size_bytes"] = 2.0; },
       "Snapshot manifest dosya boyutu geçersiz."},
      {"upper-case sha256",
       [](Json& m, const fs::path&) {
         std::string s = m["files"][0]["sha256"];
         // Digests must be lower-case hex; the same digest in upper case is refused.
         std::transform(s.begin(), s.end(), s.begin(), ::toupper);
         m["files"][0]["sha256"] = s;
       },
       "Snapshot manifest SHA-256 değeri geçersiz."},
      {"first bad entry wins",
       [](Json& m, const fs::path&) {
         // Entry 1 has a bad digest and entry 2 a string size. Entries are checked in list order,
         // so the digest error is reported.
         m["files"][1]["sha256"] = "00";
         m["files"][2]["size_bytes"] = "1";
       },
       "Snapshot manifest SHA-256 değeri geçersiz."},
      {"duplicate entry", [](Json& m, const fs::path&) { m["files"].push_back(m["files"][0]); },
       "Snapshot manifestinde yinelenen dosya yolu var."},
      {"entry missing", [](Json& m, const fs::path&) { m["files"].erase(4); },
       "Snapshot manifest dosya kümesi Stage 2 sözleşmesiyle uyuşmuyor."},
      {"entry of an unsealed file",
       [](Json& m, const fs::path& ws) {
         write_text(ws / "run.json", "{}");
         // The extra entry is accurate for a real file, yet it is refused because the file is not
         // in the required set.
         m["files"].push_back({{"relative_path", "run.json"}, {"size_bytes", 2}, {"sha256", sha256_bytes("{}")}});
       },
       "Snapshot manifest dosya kümesi Stage 2 sözleşmesiyle uyuşmuyor."},
      {"recorded size differs",
       [](Json& m, const fs::path&) {
         for (auto& e : m["files"])
           if (e["relative_path"] == "Data/store_list_2026.csv") e["size_bytes"] = 1;
       },
       "Snapshot dosya bütünlüğü doğrulanamadı: store_list_2026.csv"},
      {"schema key order does not matter",
       [](Json& m, const fs::path&) {
         Json copy = m;
         // The three required keys are given in reverse order with a literal version 1, and the
         // manifest still verifies.
         m = Json::object({{"files", copy["files"]}, {"year", copy["year"]}, {"schema_version", 1}});
       },
       ""},
  };
}

TEST_F(SnapshotManifestTest, SchemaOneMutationTable) {
  build_schema1();
  write_snapshot_manifest(ws, YEAR, std::nullopt);
  // Sealed once. Since build_schema1 always writes the same bytes, this text stays valid for each
  // rebuilt workspace below.
  const std::string sealed = read_file(manifest_path());
  for (const auto& c : schema1_mutations()) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh workspace, because the mutations delete files, add links and
    // replace files with folders.
    fs::remove_all(ws);
    fs::create_directories(ws);
    build_schema1();
    write_text(manifest_path(), sealed);
    Json m = read_manifest();
    c.apply(m, ws);
    // The manifest is written back even for the unchanged case, which proves that re-serialised
    // JSON still verifies.
    put_manifest(m);
    EXPECT_EQ(verify_error(), c.message);
  }
}

TEST_F(SnapshotManifestTest, ManifestLocationAndSyntax) {
  // Before any manifest exists, verification reports this message rather than a read error.
  EXPECT_EQ(verify_error(), "Kaynak Stage 1 snapshot manifesti bulunamadı; eski çalışma Stage 2 için uygun değil.");
  const struct {
    const char* name;
    std::string text;
  } bad[] = {{"truncated", "{\"schema_version\": 1,"}, {"empty", ""}, {"invalid UTF-8", "{\"a\": \"\xC3\x28\"}"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    write_text(manifest_path(), c.text);
    EXPECT_EQ(verify_error(), "Snapshot manifesti okunamadı veya geçersiz JSON içeriyor.");
  }
  write_text(tmp.path() / "elsewhere.json", "{}");
  fs::remove(manifest_path());
  // The manifest itself may not be a link to a file outside the workspace, even when the target is
  // valid JSON.
  fs::create_symlink(tmp.path() / "elsewhere.json", manifest_path());
  EXPECT_EQ(verify_error(), "Snapshot manifest yolu workspace dışına çıkamaz.");

  try {
    verify_snapshot_manifest(tmp.path() / "absent", YEAR);
    ADD_FAILURE();
  } catch (const SnapshotManifestError& e) {
    EXPECT_STREQ(e.what(), "Stage 1 workspace snapshot klasörü bulunamadı.");
  }
}

// ---- provenance and managed identity -----------------------------------------

Json provenance_with(Json m, const char* key, Json value) {
  // Takes the manifest by value, so each case gets its own edited copy of the sealed document.
  m["provenance"][key] = std::move(value);
  return m;
}

TEST_F(SnapshotManifestTest, ProvenanceRecordRules) {
  // Seals a consistent schema-2 workspace once; each case below only rewrites the manifest, and
  // the files stay unchanged.
  write_snapshot_manifest(ws, YEAR, build_schema2());
  const Json sealed = read_manifest();
  const struct {
    const char* name;
    Json manifest;
    std::string message;
  } cases[] = {
      {"demand revision null", provenance_with(sealed, "demand_revision_id", nullptr), ""},
      {"upper-case demand revision",
       provenance_with(sealed, "demand_revision_id", "00112233445566778899AABBCCDDEEFF"),
       "Yönetilen snapshot demand_revision_id değeri geçersiz."},
      {"network revision null", provenance_with(sealed, "network_revision_id", nullptr),
       "Yönetilen snapshot network_revision_id değeri geçersiz."},
      {"hash of 32 characters", provenance_with(sealed, "demand_hash", NET_REV),
       "Yönetilen snapshot demand_hash değeri geçersiz."},
      {"provider empty", provenance_with(sealed, "matrix_provider", ""),
       "Yönetilen snapshot matrix_provider değeri geçersiz."},
      {"provider not text", provenance_with(sealed, "matrix_provider", 5),
       "Yönetilen snapshot matrix_provider değeri geçersiz."},
      {"extra key", provenance_with(sealed, "note", "x"), "Yönetilen snapshot provenance şeması geçersiz."},
      {"missing key",
       [&] {
         Json m = sealed;
         m["provenance"].erase("coordinate_hash");
         return m;
       }(),
       "Yönetilen snapshot provenance şeması geçersiz."},
      {"not an object",
       [&] {
         Json m = sealed;
         m["provenance"] = Json::array();
         return m;
       }(),
       "Yönetilen snapshot provenance şeması geçersiz."},
      {"checked in key order",
       provenance_with(provenance_with(sealed, "coordinate_hash", "0"), "network_hash", "1"),
       "Yönetilen snapshot network_hash değeri geçersiz."},
      {"provenance before year",
       [&] {
         Json m = provenance_with(sealed, "matrix_hash", "");
         // Provenance is validated before the year, so a bad provenance value wins over a year
         // written as text.
         m["year"] = "2026";
         return m;
       }(),
       "Yönetilen snapshot matrix_hash değeri geçersiz."},
      // A valid but different demand hash is a mismatch with the files.
      {"other demand hash", provenance_with(sealed, "demand_hash", std::string(64, 'a')),
       "Yönetilen snapshot demand hash değeri dosyalarla eşleşmiyor."},
      {"other network hash", provenance_with(sealed, "network_hash", std::string(64, 'a')),
       "Yönetilen snapshot network hash değeri kanonik dosyalarla eşleşmiyor."},
      {"other coordinate hash", provenance_with(sealed, "coordinate_hash", std::string(64, 'a')),
       "Yönetilen snapshot sıra/koordinat provenance değeri eşleşmiyor."},
      {"other manifest digest", provenance_with(sealed, "matrix_manifest_sha256", std::string(64, 'a')),
       "Yönetilen snapshot matris manifest özeti eşleşmiyor."},
      {"other matrix hash", provenance_with(sealed, "matrix_hash", std::string(64, 'a')),
       "Yönetilen snapshot matris manifest kimliği provenance ile eşleşmiyor."},
  };
  // Each case overwrites the manifest in place; the workspace files are never touched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_manifest(c.manifest);
    EXPECT_EQ(verify_error(), c.message);
  }
}

// Each case builds a consistent provenance from the textual rules, then
// alters the workspace and seals it anew, so only the identity check can fail.
struct IdentityCase {
  const char* name;
  // The three hooks run in order: edit the Network text, edit the matrix manifest before it is
  // written, then change files or provenance before sealing. The manifest is written after all of
  // them, so its file digests always match and only identity checks can fail.
  std::function<void(Network&)> edit_network;                      // before building
  std::function<void(OJson&)> edit_matrix_manifest;                // while building
  std::function<void(const fs::path& ws, SnapshotProvenance&)> after;  // after building, before sealing
  std::string message;
};

TEST_F(SnapshotManifestTest, ManagedIdentityTable) {
  const std::vector<IdentityCase> cases = {
      {"consistent", {}, {}, {}, ""},
      {"store order permuted",
       {},
       {},
       [](const fs::path& ws, SnapshotProvenance&) {
         // The same three identifiers in another order; the matrix id list keeps the original
         // order. The order mismatch is reported even though the network hash no longer matches
         // either.
         write_text(ws / "Data/store_list_2026.csv", "StoreID,StoreName\nS3,C\nS1,A\n7,B\n");
       },
       "Yönetilen snapshot ağ ve matris kimlik sıraları eşleşmiyor."},
      {"district order permuted", [](Network& n) { n.matrix_district_ids = "DistrictID\nD2\nD1\n"; }, {}, {},
       "Yönetilen snapshot ağ ve matris kimlik sıraları eşleşmiyor."},
      {"store column missing", [](Network& n) { n.matrix_store_ids = "StoreId\nS1\n7\nS3\n"; }, {}, {},
       "Yönetilen snapshot kimlik kolonu eksik: matrix_store_ids.csv"},
      {"duplicate district", [](Network& n) { n.district_list = "DistrictID\nD1\nD2\n D1\n"; }, {}, {},
       "Yönetilen snapshot kimlik sırası geçersiz: district_list_2026.csv"},
      {"empty identifier", [](Network& n) { n.store_list = "StoreID,StoreName\nS1,A\n,B\n"; }, {}, {},
       "Yönetilen snapshot kimlik sırası geçersiz: store_list_2026.csv"},
      {"empty list", [](Network& n) { n.matrix_district_ids = "DistrictID\n"; }, {}, {},
       "Yönetilen snapshot kimlik sırası geçersiz: matrix_district_ids.csv"},
      {"coordinate not a number",
       [](Network& n) { n.store_master = "StoreID,Latitude,Longitude\nS1,41,29\n007,north,1\n"; }, {}, {},
       "Yönetilen snapshot koordinatı geçersiz: 7"},
      {"coordinate empty", [](Network& n) { n.district_master = "DistrictID,Latitude,Longitude\nD1,,1\n"; }, {}, {},
       "Yönetilen snapshot koordinatı geçersiz: D1"},
      {"coordinate infinite", [](Network& n) { n.district_master = "DistrictID,Latitude,Longitude\nD2,1,inf\n"; }, {},
       {}, "Yönetilen snapshot koordinatı sonlu değil: D2"},
      {"coordinate nan", [](Network& n) { n.store_master = "StoreID,Latitude,Longitude\nS3,NaN,1\n"; }, {}, {},
       "Yönetilen snapshot koordinatı sonlu değil: S3"},
      {"store without master row",
       [](Network& n) { n.store_master = "StoreID,Latitude,Longitude\nS1,41,29\nS3,39.125,32.75\n"; }, {}, {},
       "Yönetilen snapshot master/roster kimlikleri eşleşmiyor."},
      {"master column missing", [](Network& n) { n.district_master = "DistrictID,Lat,Longitude\nD1,1,1\nD2,1,1\n"; },
       {}, {}, "Yönetilen snapshot kimlik kolonu eksik: district_master.csv"},
      {"coordinate moved after the hash",
       {},
       {},
       [](const fs::path& ws, SnapshotProvenance&) {
         // D1 latitude changes in the tenth decimal (41.0150000000 becomes 41.0150000001). The
         // coordinate mismatch is reported before the network hash mismatch caused by the same
         // rewrite.
         write_text(ws / "Data/district_master.csv", "DistrictID,Latitude,Longitude\nD1,41.0150000001,28.979\nD2,39.93,32.86\n");
       },
       "Yönetilen snapshot sıra/koordinat provenance değeri eşleşmiyor."},
      {"coordinate differing below the tenth decimal",
       [](Network& n) {
         // Differs only in the fourteenth decimal, which rounds to the same ten-decimal text, and
         // the change is made before hashing, so verification passes.
         n.district_master = "DistrictID,Latitude,Longitude\nD1,41.01500000000001,28.979\nD2,39.93,32.86\n";
       },
       {}, {}, ""},
      {"district master rewritten",
       {},
       {},
       [](const fs::path& ws, SnapshotProvenance&) {
         // Same coordinates without the IsFixed column: the coordinate hash still matches but the
         // district master digest does not.
         write_text(ws / "Data/district_master.csv", "DistrictID,Latitude,Longitude\nD1,41.015,28.979\nD2,39.93,32.86\n");
       },
       "Yönetilen snapshot network hash değeri kanonik dosyalarla eşleşmiyor."},
      {"pallet workbook rewritten",
       {},
       {},
       [](const fs::path& ws, SnapshotProvenance&) { write_text(ws / "Data/faz4_palet_2026.xlsx", "other"); },
       "Yönetilen snapshot demand hash değeri dosyalarla eşleşmiyor."},
      {"matrix manifest rewritten",
       {},
       {},
       [](const fs::path& ws, SnapshotProvenance&) { write_text(ws / "Data/matrix_manifest.json", "{}"); },
       "Yönetilen snapshot matris manifest özeti eşleşmiyor."},
      {"matrix manifest not JSON",
       {},
       {},
       [](const fs::path& ws, SnapshotProvenance& p) {
         write_text(ws / "Data/matrix_manifest.json", "{");
         // The provenance digest is updated to match, so the digest check passes and parsing is
         // what fails.
         p.matrix_manifest_sha256 = sha256_bytes("{");
       },
       "Yönetilen snapshot matris manifesti okunamadı."},
      {"matrix manifest not an object",
       {},
       {},
       [](const fs::path& ws, SnapshotProvenance& p) {
         write_text(ws / "Data/matrix_manifest.json", "[]");
         // Valid JSON that is not an object fails the identity comparison, not the read.
         p.matrix_manifest_sha256 = sha256_bytes("[]");
       },
       "Yönetilen snapshot matris manifest kimliği provenance ile eşleşmiyor."},
      {"other provider", {}, [](OJson& mm) { mm["provider"] = "haversine"; }, {},
       "Yönetilen snapshot matris manifest kimliği provenance ile eşleşmiyor."},
      {"store order hash missing", {}, [](OJson& mm) { mm.erase("store_order_hash"); }, {},
       "Yönetilen snapshot matris manifest kimliği provenance ile eşleşmiyor."},
      {"matrix file digest differs", {},
       [](OJson& mm) { mm["files"]["sd_duration"]["sha256"] = std::string(64, '0'); }, {},
       "Yönetilen snapshot matris dosyaları kaynak manifestle eşleşmiyor."},
      {"matrix file entry missing", {}, [](OJson& mm) { mm["files"].erase("district_ids"); }, {},
       "Yönetilen snapshot matris dosyaları kaynak manifestle eşleşmiyor."},
      {"matrix files not an object", {}, [](OJson& mm) { mm["files"] = OJson::array(); }, {},
       "Yönetilen snapshot matris dosyaları kaynak manifestle eşleşmiyor."},
      {"matrix manifest with extra keys", {}, [](OJson& mm) { mm["created_at"] = "2026-01-01T00:00:00+00:00"; }, {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The workspace is cleared for each case, so edits to one case's files cannot reach the next.
    fs::remove_all(ws);
    fs::create_directories(ws);
    Network net;
    if (c.edit_network) c.edit_network(net);
    SnapshotProvenance p = build_schema2(net, DEM_REV, c.edit_matrix_manifest);
    if (c.after) c.after(ws, p);
    write_snapshot_manifest(ws, YEAR, p);
    EXPECT_EQ(verify_error(), c.message);
  }
}

// ---- single files ----------------------------------------------------------------

TEST_F(SnapshotManifestTest, SingleFileChecks) {
  write_text(at("copy.xlsx"), "abc");
  // The entry records the kpi workbook path but is checked against copy.xlsx. The messages below
  // name copy.xlsx, so they take the file name from the path argument.
  VerifiedSnapshotFile entry{"Results/kpi_stage1_2026.xlsx", 3, sha256_bytes("abc"), {}};
  EXPECT_NO_THROW(verify_snapshot_file(at("copy.xlsx"), entry));
  const struct {
    const char* name;
    std::string content;  // empty: file absent
    std::string message;
  } cases[] = {{"other bytes, same size", "abd", "Snapshot dosya bütünlüğü doğrulanamadı: copy.xlsx"},
               {"other size", "abcd", "Snapshot dosya bütünlüğü doğrulanamadı: copy.xlsx"},
               {"absent", "", "Snapshot dosyası eksik: copy.xlsx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(at("copy.xlsx"));
    // An empty content string means the file is left absent after the remove above.
    if (!c.content.empty()) write_text(at("copy.xlsx"), c.content);
    try {
      verify_snapshot_file(at("copy.xlsx"), entry);
      ADD_FAILURE();
    } catch (const SnapshotManifestError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace velotrasan
