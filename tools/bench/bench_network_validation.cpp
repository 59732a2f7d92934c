// Validation of a network workbook with 10 000 stores and 922 districts, as
// the network template of a year with that network writes it, against the
// same network as baseline (every record compared). Prints the time of the
// whole validation and of its container check, and the rows per second;
// asserts nothing. Goal: under 1 s for the whole validation.
//
//   bench_network_validation [scratch folder]   (default: $TMPDIR or /tmp)
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/network/network_catalog.h"
#include "app/network/network_templates.h"
#include "app/network/network_validation.h"
#include "tools/bench/bench_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace velotrasan;

constexpr int kYear = 2026;
constexpr int kStores = 10000;
constexpr int kDistricts = 922;
constexpr int kRepeats = 5;

using bench::best_of;

void report(const char* what, const bench::Timing& t) { bench::report(what, kStores + kDistricts, t); }

// The four canonical files of a network of kStores stores (every tenth one
// inactive) and kDistricts districts (every hundredth one fixed).
std::map<std::string, std::string> network_files() {
  const std::string bom = "\xEF\xBB\xBF";
  std::string stores = bom + "StoreID,StoreName,Province,District,Latitude,Longitude,IsActive,OpenDate,CloseDate\n";
  std::string active = stores;
  for (int i = 0; i < kStores; ++i) {
    const bool is_active = i % 10 != 0;
    const std::string row = "M" + std::to_string(100000 + i) + ",Mağaza " + std::to_string(i) + ",İstanbul,Kadıköy," +
                            format_coordinate(36.0 + (i % 600) * 0.01) + "," +
                            format_coordinate(26.0 + (i % 1900) * 0.01) + "," + (is_active ? "1" : "0") +
                            ",2020-01-01,\n";
    stores += row;
    if (is_active) active += row;
  }
  std::string districts = bom + "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\n";
  for (int i = 0; i < kDistricts; ++i)
    districts += "D" + std::to_string(1000 + i) + ",İl " + std::to_string(i / 10) + ",İlçe " + std::to_string(i) + "," +
                 format_coordinate(36.5 + (i % 60) * 0.1) + "," + format_coordinate(27.0 + (i % 180) * 0.1) + ",1," +
                 (i % 100 == 0 ? "1" : "0") + "\n";
  return {{"store_master", stores}, {"district_master", districts}, {"store_list", active}, {"district_list", districts}};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path()) / ("bench-network-" + random_hex_id());
  fs::create_directories(scratch);
  Settings settings;
  settings.project_root = scratch / "project";
  settings.runtime_root = scratch / "runtime";
  fs::create_directories(settings.data_dir());

  NetworkCatalog catalog(settings);
  NetworkImportBatch batch;
  batch.id = random_hex_id();
  batch.year = kYear;
  batch.revision_id = random_hex_id();
  batch.created_at = batch.updated_at = utc_now();
  batch.file = NetworkFileInfo{"bench.xlsx", 1, sha256_bytes("x")};
  batch.validation.valid = true;
  batch.validation.summary.active_store_count = kStores - kStores / 10;
  batch.validation.summary.district_count = kDistricts;
  catalog.publish_import(batch, "x", network_files());
  catalog.activate(batch.id);
  const NetworkSnapshot snapshot = *catalog.network_snapshot(kYear);
  const std::string workbook = build_network_template(settings, kYear).second;
  std::printf("network workbook: %d stores, %d districts, %.1f MB\n", kStores, kDistricts, workbook.size() / 1048576.0);

  NetworkValidationOutcome outcome;
  report("validate_network_workbook (baseline)", best_of(kRepeats, [&] {
           outcome = validate_network_workbook(kYear, workbook, snapshot.store_master_path,
                                               snapshot.district_master_path);
         }));
  std::printf("  valid=%s errors=%zu unchanged stores=%lld\n", outcome.validation.valid ? "yes" : "no",
              outcome.validation.errors.size(), static_cast<long long>(outcome.validation.summary.stores.unchanged));
  report("  container check alone", best_of(kRepeats, [&] {
           NetworkIssueCollector errors;
           validate_network_container(workbook, errors);
         }));
  fs::remove_all(scratch);
  return 0;
}
