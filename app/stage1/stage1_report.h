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
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.h"
#include "app/core/models.h"
#include "app/core/runs.h"

namespace velotrasan {

namespace fs = std::filesystem;

VELOTRASAN_ERROR_KIND(Stage1ReportError, Error)

inline constexpr double STAGE1_DISTANCE_WATCH_KM = 150.0;
inline constexpr double STAGE1_DISTANCE_HIGH_KM = 250.0;
inline constexpr double STAGE1_DEPENDENCY_MEDIUM_KM = 25.0;
inline constexpr double STAGE1_DEPENDENCY_HIGH_KM = 100.0;
inline constexpr double STAGE1_REPORT_TOLERANCE = 0.02;
inline constexpr const char* STAGE1_REPORT_MEDIA_TYPE = "text/html; charset=utf-8";

// Turkish number style. Whole numbers: rounded to the nearest integer (ties
// to the even neighbour), thousands grouped with '.' (1234567 -> "1.234.567").
std::string format_tr_whole(double value);
// Fixed `places` decimals of the exact binary value (ties to even), '.'
// between thousands and ',' before the decimals (1234.56 -> "1.234,6").
std::string format_tr_decimal(double value, int places = 1);

// Percentile by linear interpolation between the two nearest ranks of the
// sorted values (rank = fraction x (count - 1)); 0 for no values.
// `fraction` lies in 0..1 (0.9 for the 90th percentile).
double percentile_linear(std::vector<double> values, double fraction);

// HTML text with &, <, >, double and single quote escaped.
std::string html_escape(std::string_view text);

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
