// Cost of reading the active data of a year: DataCatalog::get_active and the
// network snapshot / get_active for a 5 000-store network, first call (files
// hashed) and repeated calls (unchanged files not hashed again), plus the
// Data folder fallback (materialisation once, then reuse).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/core/files.h"
#include "app/demand/data_catalog.h"
#include "app/network/network_catalog.h"

using namespace velotrasan;
namespace fs = std::filesystem;

namespace {

// kYear is the one year the managed network and the demand revision are published and activated
// for. Every timed call on the copies asks for this year.
constexpr int kYear = 2026;
constexpr int kStores = 5000;
constexpr int kDistricts = 900;
// Each report makes this many calls after the first one and divides their total time by it. For
// example, 200 calls taking 40 ms in all print 0.200 ms/call.
constexpr int kRepeats = 200;

// Times one call of f on the steady clock, which system clock changes cannot move, and returns the
// elapsed wall time in milliseconds.
double ms_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The first call is timed alone, so any one-off work it does (hashing files, materialising the
// fallback) shows apart from the later calls. The repeated calls run only after it, so they see
// whatever state it left behind.
void report(const char* name, const std::function<void()>& f) {
  double first = ms_of(f);
  double total = ms_of([&] {
    for (int i = 0; i < kRepeats; ++i) f();
  });
  std::printf("%-42s first %9.3f ms   repeated %9.3f ms/call (%d calls)\n", name, first, total / kRepeats, kRepeats);
}

std::string stores_csv(bool with_bom) {
  std::string out = with_bom ? "\xEF\xBB\xBF" : "";
  out += "StoreID,StoreName,Province,District,Latitude,Longitude,IsActive,OpenDate,CloseDate\n";
  // Store IDs run from 100000 to 104999. Latitude cycles through 36.00..41.99 every 600 stores and
  // longitude through 26.00..44.99 every 1 900 stores. Every store is active, and its open and
  // close dates are empty.
  for (int i = 0; i < kStores; ++i)
    out += std::to_string(100000 + i) + ",Mağaza " + std::to_string(i) + ",İstanbul,Kadıköy," +
           std::to_string(36.0 + (i % 600) * 0.01) + "," + std::to_string(26.0 + (i % 1900) * 0.01) + ",1,,\n";
  return out;
}

std::string districts_csv(bool with_bom) {
  std::string out = with_bom ? "\xEF\xBB\xBF" : "";
  out += "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\n";
  // Provinces cycle over 81 names, and every district is a candidate with the same coordinates.
  // Only districts whose index is a multiple of 50 are fixed, which gives 18 of the 900.
  for (int i = 0; i < kDistricts; ++i)
    out += "D" + std::to_string(i) + ",İl " + std::to_string(i % 81) + ",İlçe " + std::to_string(i) + ",39.1,32.2,1," +
           (i % 50 == 0 ? "1" : "0") + "\n";
  return out;
}

}  // namespace

int main() {
  // A random suffix keeps separate runs apart. Everything, including the copy made below, lives
  // under this root and is removed at the end.
  fs::path root = fs::temp_directory_path() / ("velotrasan-bench-" + random_hex_id());
  Settings settings;
  settings.project_root = root / "project";
  settings.runtime_root = root / "runtime";
  // The Data folder is created now because the fallback CSVs are written into it later.
  fs::create_directories(settings.data_dir());

  // Managed network of 5 000 stores.
  NetworkCatalog network(settings);
  NetworkImportBatch nb;
  nb.id = random_hex_id();
  nb.year = kYear;
  nb.created_at = nb.updated_at = utc_now();
  nb.revision_id = random_hex_id();
  nb.file = NetworkFileInfo{"ag.xlsx", 1, sha256_bytes("x")};
  nb.validation.valid = true;
  // These summary counts match what stores_csv and districts_csv generate.
  nb.validation.summary.active_store_count = kStores;
  nb.validation.summary.district_count = kDistricts;
  // The same BOM-prefixed text is published under both the master names and the list names.
  const std::string stores = stores_csv(true), districts = districts_csv(true);
  network.publish_import(nb, "x", std::map<std::string, std::string>{{"store_master", stores},
                                                                     {"district_master", districts},
                                                                     {"store_list", stores},
                                                                     {"district_list", districts}});
  network.activate(nb.id);

  // Demand revision bound to it; workbooks of a realistic size (~1.5 MiB each).
  DataCatalog demand(settings);
  // The demand batch records the revision id and hash of the network that was just activated as
  // its base.
  auto snapshot = network.network_snapshot(kYear);
  ImportBatch db;
  db.id = random_hex_id();
  db.year = kYear;
  db.created_at = db.updated_at = utc_now();
  db.revision_id = random_hex_id();
  db.base_network_revision_id = snapshot->revision_id;
  db.base_network_hash = snapshot->network_hash;
  db.files["frequency"] = ImportFileInfo{"f.xlsx", 1, sha256_bytes("f")};
  db.files["pallet"] = ImportFileInfo{"p.xlsx", 1, sha256_bytes("p")};
  db.validation.valid = true;
  // 3 << 19 is 1 572 864 bytes (1.5 MiB). The pallet workbook is one byte longer, so the two
  // published contents differ.
  std::string workbook(3 << 19, 'w');
  demand.publish_import(db, {{DataKind::frequency, "f"}, {DataKind::pallet, "p"}},
                        std::map<DataKind, std::string>{{DataKind::frequency, workbook}, {DataKind::pallet, workbook + "p"}});
  demand.activate(db.id);

  std::printf("network: %d stores, %d districts; store list %zu bytes; demand workbooks %zu bytes each\n", kStores,
              kDistricts, stores.size(), workbook.size());
  // A fresh process would hash on the first call; the activations above have
  // already hashed, so the first-call figures are taken on a second copy.
  fs::path copy_root = root / "copy";
  fs::create_directories(copy_root);
  fs::copy(settings.runtime_root, copy_root / "runtime", fs::copy_options::recursive);
  // The copy keeps project_root, so both catalog pairs share one Data folder; only the runtime
  // folder is duplicated.
  Settings copy = settings;
  copy.runtime_root = copy_root / "runtime";
  DataCatalog demand_copy(copy);
  NetworkCatalog network_copy(copy);
  report("NetworkCatalog::network_snapshot (active)", [&] { network_copy.network_snapshot(kYear); });
  report("NetworkCatalog::get_active (active)", [&] { network_copy.get_active(kYear); });
  report("DataCatalog::get_active", [&] { demand_copy.get_active(kYear); });
  report("DataCatalog::demand_snapshot", [&] { demand_copy.demand_snapshot(kYear); });

  // Data folder fallback of another year: materialised on the first call.
  const int legacy_year = 2027;
  // These files are written without the BOM and with no year in their names. No network is
  // activated for 2027, so these calls on the original catalog go to the Data folder.
  atomic_write_bytes(settings.data_dir() / "store_list.csv", stores_csv(false));
  atomic_write_bytes(settings.data_dir() / "district_list.csv", districts_csv(false));
  report("NetworkCatalog::network_snapshot (legacy)", [&] { network.network_snapshot(legacy_year); });
  report("NetworkCatalog::get_active (legacy)", [&] { network.get_active(legacy_year); });

  remove_tree_quietly(root);
  return 0;
}
