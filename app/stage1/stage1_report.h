#pragma once
// The Stage 1 management report: after a successful Stage 1 run it reads the
// run's own workspace (the three result workbooks and the sealed input
// copies), cross-checks the engine's results against the distance matrix,
// the KPI workbook and the run metrics, computes service-level figures per
// store and per transfer centre and writes one self-contained offline HTML
// page to <run dir>/workspace/Results/. Any failed check raises
// Stage1ReportError (or the reading error of an unreadable input) and no
// report file is left behind.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.h"
#include "app/core/models.h"
#include "app/core/runs.h"
#include "app/report/report_page.h"

namespace velotrasan {

namespace fs = std::filesystem;

VELOTRASAN_ERROR_KIND(Stage1ReportError, Error)

inline constexpr double STAGE1_DISTANCE_WATCH_KM = 150.0;
inline constexpr double STAGE1_DISTANCE_HIGH_KM = 250.0;
inline constexpr double STAGE1_DEPENDENCY_MEDIUM_KM = 25.0;
inline constexpr double STAGE1_DEPENDENCY_HIGH_KM = 100.0;
inline constexpr double STAGE1_REPORT_TOLERANCE = 0.02;
inline constexpr const char* STAGE1_REPORT_MEDIA_TYPE = "text/html; charset=utf-8";

// The shared report helpers, as the report's callers name them.
using report::format_tr_decimal;
using report::format_tr_whole;
using report::html_escape;
using report::percentile_linear;

// A store or centre of a run snapshot's master data.
struct SnapshotMasterEntry {
  std::string id;
  std::string name;
  std::string province;
  double lat = 0;
  double lon = 0;
};
// The store and district masters of a run workspace's Data folder, by
// normalised identifier: the canonical CSV files ("store_master.csv",
// "district_master.csv"), or the workbooks of an older data folder. Throws
// Stage1ReportError when a master is missing or damaged.
std::map<std::string, SnapshotMasterEntry> read_snapshot_store_master(const fs::path& data_dir);
std::map<std::string, SnapshotMasterEntry> read_snapshot_district_master(const fs::path& data_dir);

// "Velotrasan_Stage1_Yonetim_Raporu_{year}_{first 8 characters of the run id, upper case}.html"
std::string stage1_report_file_name(int year, const std::string& run_id);

// Builds the report of the run in `run_dir` (whose folder name is the run
// identifier) and writes it atomically to workspace/Results/.
GeneratedReport generate_stage1_management_report(const ScenarioRequest& scenario, const fs::path& run_dir,
                                                  const RunResult& result);

class Stage1ReportGenerator : public ReportGenerator {
public:
  GeneratedReport generate(const ScenarioRequest& scenario, const fs::path& run_dir,
                           const RunResult& result) override {
    return generate_stage1_management_report(scenario, run_dir, result);
  }
};

}  // namespace velotrasan
