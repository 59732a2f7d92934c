#pragma once
// Year readiness: which inputs of a planning year are present and sound, and
// which runs they suffice for. Readiness only reads; it never fails as a
// whole — every problem becomes a failing check.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/models.h"
#include "app/core/project_data.h"

namespace velotrasan {

extern const std::vector<std::string> STAGE1_KEYS;
extern const std::vector<std::string> STAGE2_KEYS;

// The year's network as the catalogs resolve it.
struct NetworkView {
  enum class Status { missing, legacy, active };
  Status status = Status::missing;
  // Managed revision only:
  std::string revision_id;
  std::string network_hash;
  fs::path store_list;
  fs::path district_list;
  fs::path district_master;
};

// The matrix revision bound to a managed network revision.
struct MatrixView {
  std::string revision_id;
  std::string network_hash;
  // Keys: ds_distance, ss_distance, sd_distance, ds_duration, ss_duration,
  // sd_duration; a key the revision lacks is absent.
  std::map<std::string, fs::path> files;
};

// Where readiness gets the catalogs' answers from. Each query may throw; the
// error text then goes into the failing check.
class ReadinessSources {
public:
  virtual ~ReadinessSources() = default;
  virtual NetworkView network(int year) = 0;
  // (pallet workbook, frequency workbook) of the active demand revision, or
  // of Data/ when none is active.
  virtual std::pair<fs::path, fs::path> demand(int year) = 0;
  virtual MatrixView matrices(int year, const NetworkView& network) = 0;
  virtual std::vector<int> active_demand_years() = 0;
  virtual std::vector<int> active_network_years() = 0;
};

// The managed catalogs of the runtime root (created per call).
std::unique_ptr<ReadinessSources> catalog_readiness_sources(const Settings& settings);


YearReadiness check_year_readiness(const Settings& settings, int year, ReadinessSources& sources);
YearReadiness check_year_readiness(const Settings& settings, int year);
std::vector<int> discover_years(const Settings& settings, ReadinessSources& sources);
YearsResponse list_year_readiness(const Settings& settings, ReadinessSources& sources);
YearsResponse list_year_readiness(const Settings& settings);
std::vector<std::string> successful_input_paths(const YearReadiness& readiness, const std::vector<std::string>& keys);

}  // namespace velotrasan
