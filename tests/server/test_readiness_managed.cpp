/*
 * Checks year readiness against a scripted ReadinessSources that serves 2026 from files it writes
 * itself: store and district lists, a district master, six .npy matrices and two demand workbooks.
 * Each test builds settings in a fresh temporary directory and constructs ManagedSources there. It
 * then removes a file, rewrites one, or sets an error string before calling check_year_readiness,
 * and looks up single checks by key. The public matrix_error and network_error fields make the
 * next matrices() or network() call throw ConflictError, so a test can change them between two
 * calls on the same sources object.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/errors.h"
#include "app/io/npy.h"
#include "app/server/readiness.h"
#include "tests/support/older_project.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using testing::LegacyProject;
using testing::TempDir;

// A managed year served by scripted catalog answers: lists, masters and six
// matrices written by the test.
class ManagedSources : public ReadinessSources {
public:
  explicit ManagedSources(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    // Three stores and two districts; these counts fix the matrix shapes below, where "ds" arrays
    // are 2x3, "ss" 3x3 and "sd" 3x2.
    std::ofstream(dir / "store_list_2026.csv") << "StoreID,StoreName\nS1,a\nS2,b\nS3,c\n";
    std::ofstream(dir / "district_list_2026.csv") << "DistrictID,IsCandidate\nD1,1\nD2,1\n";
    // D1 is a fixed candidate and D2 a candidate that is not fixed, so the complete year has
    // exactly one fixed centre and two candidates.
    std::ofstream(dir / "district_master.csv")
        << "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\nD1,A,a,1,1,1,1\nD2,B,b,2,2,1,0\n";
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> arrays[] = {
        {"ds_distance", {2, 3}}, {"ss_distance", {3, 3}}, {"sd_distance", {3, 2}},
        {"ds_duration", {2, 3}}, {"ss_duration", {3, 3}}, {"sd_duration", {3, 2}}};
    for (const auto& [key, shape] : arrays) {
      std::vector<double> v(shape.first * shape.second, 5.0);
      // Only the square store-to-store arrays get a zero diagonal; every other entry stays 5.0.
      // For ss_distance with nine entries, indices 0, 4 and 8 become 0.0.
      if (shape.first == shape.second)
        for (std::size_t i = 0; i < shape.first; ++i) v[i * shape.second + i] = 0.0;
      fs::path p = dir / (std::string(key) + ".npy");
      io::write_npy(p, v, {shape.first, shape.second});
      // The path is recorded under the key without its extension, so deleting the file on disk
      // keeps the entry, while erasing the key from files drops it; the tests use both.
      matrices_.files[key] = p;
    }
    // The matrix revision id differs from the network revision id returned by network(), while
    // both network hashes match; the complete-year test expects this 'c' id in the check details.
    matrices_.revision_id = std::string(32, 'c');
    matrices_.network_hash = std::string(64, 'e');
    LegacyProject demand;
    demand.stores = 3;
    demand.write_demand(dir / "faz4_palet_2026.xlsx", 1);
    demand.write_demand(dir / "faz4_frakans_2026.xlsx", 2);
  }

  // The year argument is ignored; with network_error set the call throws instead of returning the
  // active view.
  NetworkView network(int) override {
    if (!network_error.empty()) throw ConflictError(network_error);
    NetworkView v;
    v.status = NetworkView::Status::active;
    v.revision_id = std::string(32, 'a');
    v.network_hash = std::string(64, 'e');
    v.store_list = dir_ / "store_list_2026.csv";
    v.district_list = dir_ / "district_list_2026.csv";
    v.district_master = dir_ / "district_master.csv";
    return v;
  }
  DemandView demand(int) override { return {dir_ / "faz4_palet_2026.xlsx", dir_ / "faz4_frakans_2026.xlsx", true}; }
  MatrixView matrices(int, const NetworkView&) override {
    if (!matrix_error.empty()) throw ConflictError(matrix_error);
    return matrices_;
  }
  // Only the network side reports 2026 as an active year.
  std::vector<int> active_demand_years() override { return {}; }
  std::vector<int> active_network_years() override { return {2026}; }

  std::string matrix_error;
  std::string network_error;  // the active network revision is damaged
  MatrixView matrices_;

private:
  fs::path dir_;
};

// The data directory is created empty, so nothing the checks find comes from the project folder;
// everything comes from the managed sources.
Settings managed_settings(const TempDir& dir) {
  Settings s;
  s.project_root = dir / "project";
  s.runtime_root = dir / "runtime";
  fs::create_directories(s.data_dir());
  return s;
}

// Linear search by key; throwing makes a missing check fail the test instead of returning a
// dangling reference.
const DataCheck& check(const YearReadiness& r, const std::string& key) {
  for (const auto& c : r.checks)
    if (c.key == key) return c;
  throw std::runtime_error("no check " + key);
}

TEST(ManagedReadiness, CompleteYearIsReadyForEveryStage) {
  TempDir dir;
  Settings s = managed_settings(dir);
  ManagedSources sources(dir / "managed");
  YearReadiness r = check_year_readiness(s, 2026, sources);
  // On failure the errors and warnings are dumped as JSON to show why the year was not ready.
  EXPECT_EQ(r.status, "ready") << nlohmann::json(r.errors).dump() << nlohmann::json(r.warnings).dump();
  EXPECT_TRUE(r.fleet_ready);
  // district_count is optional and dereferenced directly; 2 comes from the two rows of the
  // district list.
  EXPECT_EQ(*r.district_count, 2);
  EXPECT_EQ(check(r, "active_network").details["candidate_count"], 2);
  EXPECT_EQ(check(r, "district_store_matrix").label, "İlçe→mağaza mesafe matrisi");
  // Bare names for managed files, in every check that shows one.
  for (const auto& c : r.checks)
    if (c.path) EXPECT_EQ(c.path->find('/'), std::string::npos) << c.key << ": " << *c.path;
  EXPECT_EQ(check(r, "district_store_matrix").path, "ds_distance.npy");
  EXPECT_EQ(check(r, "pallet_demand").path, "faz4_palet_2026.xlsx");
  EXPECT_EQ(check(r, "store_store_duration").details["matrix_revision_id"], std::string(32, 'c'));
  // One fixed centre is expected because only D1 has IsFixed set to 1.
  EXPECT_EQ(check(r, "fixed_depots").message, "Etkin ağ ana verisinde 1 sabit merkez doğrulandı.");
}

// Each case starts from a fresh temporary directory, so only one file is missing at a time. Stage
// 1 stays ready when only a store-store matrix, a store-district matrix or one of the duration
// arrays is missing. The lists, the demand workbooks, the district-store distance matrix and the
// master all block it, and Stage 2 is never ready in any case.
TEST(ManagedReadiness, EachInputMissingInTurn) {
  struct Case {
    const char* file;        // removed from the managed folder
    const char* key;         // the check that fails
    bool stage1_ready;
  } cases[] = {
      {"store_list_2026.csv", "store_list", false},
      {"district_list_2026.csv", "district_list", false},
      {"faz4_palet_2026.xlsx", "pallet_demand", false},
      {"faz4_frakans_2026.xlsx", "frequency_demand", false},
      {"ds_distance.npy", "district_store_matrix", false},
      {"ss_distance.npy", "store_store_matrix", true},
      {"sd_distance.npy", "store_district_matrix", true},
      {"ds_duration.npy", "district_store_duration", true},
      {"ss_duration.npy", "store_store_duration", true},
      {"sd_duration.npy", "store_district_duration", true},
      {"district_master.csv", "fixed_depots", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Settings s = managed_settings(dir);
    ManagedSources sources(dir / "managed");
    fs::remove(dir / "managed" / c.file);
    YearReadiness r = check_year_readiness(s, 2026, sources);
    EXPECT_EQ(check(r, c.key).status, CheckStatus::error) << c.file;
    EXPECT_EQ(r.stage1_ready, c.stage1_ready) << c.file;
    EXPECT_FALSE(r.stage2_ready) << c.file;
    // A missing list also leaves the matrix shapes unknown; any other file fails alone.
    if (std::string(c.file).find("_list_") == std::string::npos)
      EXPECT_EQ(r.errors.size(), 1u) << c.file << ": " << nlohmann::json(r.errors).dump();
  }
}

TEST(ManagedReadiness, MatrixNotBoundToTheNetwork) {
  TempDir dir;
  Settings s = managed_settings(dir);
  ManagedSources sources(dir / "managed");
  // This makes matrices() throw, so all six matrix checks report that the matrix bound to the
  // network hash is pending.
  sources.matrix_error = "Etkin matris revizyonu bulunamadı.";
  YearReadiness r = check_year_readiness(s, 2026, sources);
  int pending = 0;
  for (const auto& c : r.checks)
    if (c.details.is_object() && c.details.value("reason", "") == "network_matrix_pending") {
      ++pending;
      EXPECT_EQ(c.message, "Etkin ağ hash'ine bağlı matris hazır değil: Etkin matris revizyonu bulunamadı.");
    }
  // One pending check per matrix key: three distances and three durations.
  EXPECT_EQ(pending, 6);
  EXPECT_FALSE(r.stage1_ready);
  // Clearing the error and erasing one key separates a matrix that is merely absent from one that
  // cannot be bound: the message is the plain missing-file one.
  sources.matrix_error.clear();
  sources.matrices_.files.erase("sd_duration");
  EXPECT_EQ(check(check_year_readiness(s, 2026, sources), "store_district_duration").message, "Matris dosyası eksik.");
}

// The year has an active network whose revision does not verify: its
// matrices are managed ones that cannot be bound, never older project data.
TEST(ManagedReadiness, DamagedNetworkRevisionLeavesTheMatricesManaged) {
  TempDir dir;
  Settings s = managed_settings(dir);
  ManagedSources sources(dir / "managed");
  // This makes network() throw, so the matrices cannot be bound to any network revision.
  sources.network_error = "Ağ revizyon dosya bütünlüğü geçersiz: store_master.csv";
  const YearReadiness r = check_year_readiness(s, 2026, sources);
  for (const char* key : {"district_store_matrix", "store_store_matrix", "store_district_matrix",
                          "district_store_duration", "store_store_duration", "store_district_duration"}) {
    const DataCheck& c = check(r, key);
    EXPECT_EQ(c.status, CheckStatus::error) << key;
    EXPECT_EQ(c.message, "Etkin ağ revizyonu çözümlenemediği için matris doğrulanamadı.") << key;
  }
  // No check may fall back to older project data, shown by a message that mentions it.
  for (const auto& c : r.checks) EXPECT_EQ(c.message.find("Legacy"), std::string::npos) << c.key << ": " << c.message;
  EXPECT_FALSE(r.stage1_ready);
}

TEST(ManagedReadiness, FixedCentreMustBeACandidate) {
  TempDir dir;
  Settings s = managed_settings(dir);
  ManagedSources sources(dir / "managed");
  // Rewriting the master leaves only D1, fixed but not a candidate (IsCandidate 0, IsFixed 1),
  // which the fixed_depots check must reject.
  std::ofstream(dir / "managed/district_master.csv")
      << "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\nD1,A,a,1,1,0,1\n";
  EXPECT_EQ(check(check_year_readiness(s, 2026, sources), "fixed_depots").message,
            "Etkin ağ sabit merkezleri doğrulanamadı: Sabit merkezlerin tümü aday merkez olmalıdır.");
}

}  // namespace
}  // namespace velotrasan
