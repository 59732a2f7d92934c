/*
 * Supplies readiness inputs straight from the project's Data folder. A network year counts as
 * ready only when both a store list and a district list resolve, per year or through their undated
 * fallbacks. Demand names two per-year workbooks, while matrices and active-year lists are
 * unavailable.
 */
#include "app/core/errors.h"
#include "app/core/readiness.h"

namespace velotrasan {

namespace {

// The inputs of the project Data/ folder only (no managed catalogs).
class LegacyReadinessSources : public ReadinessSources {
public:
  explicit LegacyReadinessSources(const Settings& settings) : settings_(settings) {}

  NetworkView network(int year) override {
    const std::string y = std::to_string(year);
    NetworkView view;
    bool stores = resolve_year_file(settings_.data_dir(), "store_list_" + y + ".csv", "store_list.csv").path.has_value();
    bool districts =
        resolve_year_file(settings_.data_dir(), "district_list_" + y + ".csv", "district_list.csv").path.has_value();
    // A single missing list makes the whole view missing; the view carries no file paths.
    view.status = stores && districts ? NetworkView::Status::legacy : NetworkView::Status::missing;
    return view;
  }
  std::pair<fs::path, fs::path> demand(int year) override {
    const std::string y = std::to_string(year);
    // These paths are built without checking that the files exist.
    return {settings_.data_dir() / ("faz4_palet_" + y + ".xlsx"), settings_.data_dir() / ("faz4_frakans_" + y + ".xlsx")};
  }
  // Callers of this source must handle NotFoundError whenever they ask for matrices.
  MatrixView matrices(int, const NetworkView&) override { throw NotFoundError("Matris kataloğu yok."); }
  std::vector<int> active_demand_years() override { return {}; }
  std::vector<int> active_network_years() override { return {}; }

private:
  // Held by reference, so the Settings must outlive this object.
  const Settings& settings_;
};

}  // namespace

std::unique_ptr<ReadinessSources> catalog_readiness_sources(const Settings& settings) {
  return std::make_unique<LegacyReadinessSources>(settings);
}

}  // namespace velotrasan
