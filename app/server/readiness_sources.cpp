/*
 * Implements ReadinessSources by forwarding to a network catalog, a demand data catalog and a
 * matrix catalog, all built from the same Settings. For a given year, network() must be called
 * before matrices(). Only an active network snapshot is remembered in snapshots_, and matrices()
 * looks it up there and throws NotFoundError when it is absent. The digest memo lives as long as
 * this object, so repeated matrix lookups reuse file hashes.
 */
#include "app/core/errors.h"
#include "app/server/readiness.h"
#include "app/demand/data_catalog.h"
#include "app/matrix/matrix_catalog.h"
#include "app/network/network_catalog.h"

namespace velotrasan {

namespace {

// Readiness answers from short-lived catalog instances over the runtime root.
class CatalogReadinessSources : public ReadinessSources {
public:
  explicit CatalogReadinessSources(const Settings& settings)
      : settings_(settings), network_(settings), demand_(settings), matrices_(settings) {}

  NetworkView network(int year) override {
    NetworkView view;
    std::optional<NetworkSnapshot> snapshot = network_.network_snapshot(year, false);
    if (!snapshot) return view;
    // A snapshot whose status is anything but "active" is reported as legacy with no paths. It is
    // not remembered, so a later matrices() call for that year fails.
    if (snapshot->status != "active") {
      view.status = NetworkView::Status::legacy;
      return view;
    }
    view.status = NetworkView::Status::active;
    snapshots_[year] = *snapshot;
    view.revision_id = snapshot->revision_id.value_or("");
    view.network_hash = snapshot->network_hash.value_or("");
    view.store_list = snapshot->store_list_path;
    view.district_list = snapshot->district_list_path;
    view.district_master = snapshot->district_master_path;
    return view;
  }
  std::pair<fs::path, fs::path> demand(int year) override {
    DemandSnapshot snapshot = demand_.demand_snapshot(year);
    // at() throws if the demand snapshot lacks either the pallet or the frequency path.
    return {snapshot.paths.at(DataKind::pallet), snapshot.paths.at(DataKind::frequency)};
  }
  MatrixView matrices(int year, const NetworkView&) override {
    auto it = snapshots_.find(year);
    if (it == snapshots_.end()) throw NotFoundError("Etkin ağ revizyonu bulunamadı.");
    matrix::MatrixSnapshot snapshot = matrices_.matrix_snapshot(it->second, &memo_);
    MatrixView view;
    view.revision_id = snapshot.revision_id.value_or("");
    view.network_hash = snapshot.network_hash.value_or("");
    view.files["ds_distance"] = snapshot.ds_distance_path;
    view.files["ss_distance"] = snapshot.ss_distance_path;
    // Optional matrices enter files only when the snapshot has them; the two distance matrices
    // above are always set.
    auto optional = [&](const char* key, const std::optional<fs::path>& path) {
      if (path) view.files[key] = *path;
    };
    optional("sd_distance", snapshot.sd_distance_path);
    optional("ds_duration", snapshot.ds_duration_path);
    optional("ss_duration", snapshot.ss_duration_path);
    optional("sd_duration", snapshot.sd_duration_path);
    return view;
  }
  std::vector<int> active_demand_years() override { return demand_.list_active_years(); }
  std::vector<int> active_network_years() override { return network_.list_active_years(); }

private:
  const Settings& settings_;
  NetworkCatalog network_;
  DataCatalog demand_;
  matrix::MatrixCatalog matrices_;
  matrix::DigestMemo memo_;  // one request: each file hashed once
  std::map<int, NetworkSnapshot> snapshots_;
};

}  // namespace

std::unique_ptr<ReadinessSources> catalog_readiness_sources(const Settings& settings) {
  return std::make_unique<CatalogReadinessSources>(settings);
}

}  // namespace velotrasan
