#pragma once
// The Stage 2 runner. For one run it copies the source Stage 1 run's sealed
// snapshot into the run's own workspace (verifying every copy), loads and
// cross-checks the inputs of the chosen month, and then either computes the
// capacity summary of every selected centre (mode all_depots_summary) or
// has the route engine route the centres one by one and verifies and
// reconciles its routes (modes all_depots_actual and single_depot). Outputs
// are CSV files written atomically as a set into workspace/Results.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/runs.h"
#include "app/io/npy.h"
#include "app/stage2/stage2_demand.h"
#include "app/stage2/stage2_engine.h"

namespace velotrasan {

namespace fs = std::filesystem;

// The inputs of one Stage 2 run, loaded from its workspace.
struct Stage2Inputs {
  int year = 0;
  std::string month;  // "YYYY-MM"
  ScenarioMode mode = ScenarioMode::all_depots_summary;
  std::string source_run_id;
  std::vector<std::string> selected_ids;  // sheet order
  std::vector<std::string> store_ids;     // store-list order (matrix order)
  std::vector<std::string> district_ids;  // district-list order (matrix order)
  std::map<std::string, std::string> district_names;
  std::map<std::string, std::size_t> store_index;
  std::map<std::string, std::size_t> district_index;
  // The monthly table, one row per store in store-list order.
  struct MonthlyRow {
    std::string store_id;
    std::int64_t pallet = 0;
    std::int64_t frequency = 0;
    std::string assigned_district_id;
  };
  std::vector<MonthlyRow> monthly;
  std::optional<io::NpyArray> ss;  // km, stores × stores
  std::optional<io::NpyArray> ds;  // km, districts × stores
  std::optional<io::NpyArray> sd;  // km, stores × districts (managed snapshots)
  bool managed() const { return sd.has_value(); }

  // The centre's stores of the monthly table (all of them; statistics count
  // only those with pallets).
  std::vector<StoreDemand> scope(const std::string& depot_id) const;
  // The district's name from the district list (its identifier when unknown).
  std::string district_name(const std::string& district_id) const;
};

// Copies the verified snapshot of the source workspace into
// `<run_dir>/workspace` (Data/, Stage1/, the root) and verifies every copy.
void prepare_stage2_snapshot(const fs::path& run_dir, const fs::path& source_run_dir, int year);

// Loads and cross-checks the inputs of `workspace` for the scenario.
Stage2Inputs load_stage2_inputs(const fs::path& workspace, const ScenarioRequest& scenario,
                                const std::string& source_run_id);

// One row of the vehicle summary.
struct VehicleSummaryRow {
  std::string depot_id;
  std::string district_name;
  DepotDemandStats stats;
};

// One row per selected centre, sorted by required bound (descending), total
// pallets (descending) and centre identifier (text, ascending).
std::vector<VehicleSummaryRow> vehicle_summary(const Stage2Inputs& inputs, std::int64_t capacity);
// The summary CSV including the total row "TOPLAM".
std::string vehicle_summary_csv(const Stage2Inputs& inputs, const std::vector<VehicleSummaryRow>& rows);

// "stage2_vehicle_summary_{year}_{YYYY-MM}.csv" and the route files' suffix
// ("all_depots", or "depot_" + the centre with every run of characters other
// than ASCII letters, digits, '_' and '-' replaced by one '_').
std::string vehicle_summary_file_name(int year, const std::string& month);
std::string route_file_suffix(ScenarioMode mode, const std::string& depot_id);
// "stage2_routes_{year}_{YYYY-MM}_{suffix}.csv" and
// "stage2_route_summary_{year}_{YYYY-MM}_{suffix}.csv".
std::string route_file_name(int year, const std::string& month, const std::string& suffix);
std::string route_summary_file_name(int year, const std::string& month, const std::string& suffix);

// The engine's arguments for one centre, without the cancel query: the
// centre, its scope `g` (a data frame of its stores with pallets, labelled
// by store position), the store positions, the matrices as read-only memory
// maps of the workspace's files (SD only for managed snapshots) and the
// scenario's parameters (time limit already capped).
nlohmann::json route_engine_arguments(const Stage2Inputs& inputs, const fs::path& workspace,
                                      const std::string& depot_id, std::int64_t capacity, double time_limit,
                                      const ScenarioParameters& parameters);

class LegacyStage2Adapter : public Stage2Runner {
public:
  explicit LegacyStage2Adapter(Settings settings);
  fs::path check_source(RunRegistry& registry, const ScenarioRequest& scenario) override;
  RunResult run_stage2(const ScenarioRequest& scenario, const fs::path& run_dir, const fs::path& source_run_dir,
                       const RunCallbacks& callbacks) override;

private:
  RunResult run_summary(const Stage2Inputs& inputs, std::int64_t capacity, const fs::path& run_dir,
                        const RunCallbacks& callbacks,
                        const std::function<void(int, const char*, const std::string&)>& progress);
  RunResult run_routes(const Stage2Inputs& inputs, const ScenarioRequest& scenario, const fs::path& run_dir,
                       const RunCallbacks& callbacks,
                       const std::function<void(int, const char*, const std::string&)>& progress);
  Settings settings_;
};

}  // namespace velotrasan
