#pragma once
// The Stage 2 management report: after a successful Stage 2 run it reads the
// run's CSV outputs (the vehicle summary in summary mode; the route file and
// the route summary in the route modes), checks that each lies in the run's
// Results folder and still has the SHA-256 its artifact records, and writes
// one self-contained offline HTML page to <run dir>/workspace/Results/: key
// figures of the month, centre charts and table, a map of the centres,
// stores and tours, the searchable route table and the source fingerprints.
// A failed check raises its error and leaves no file behind.
#include <filesystem>
#include <string>

#include "app/core/models.h"
#include "app/core/runs.h"

namespace velotrasan {

namespace fs = std::filesystem;

inline constexpr const char* STAGE2_REPORT_MEDIA_TYPE = "text/html; charset=utf-8";

// The label of a Stage 2 mode ("Hızlı kapasite özeti", "Tüm merkezler gerçek
// rota", "Tek merkez gerçek rota").
std::string stage2_mode_label(ScenarioMode mode);

// "Velotrasan_Stage2_Yonetim_Raporu_{year}_{YYYY-MM}_{first 8 characters of
// the run folder name, upper case}.html"
std::string stage2_report_file_name(int year, const std::string& month, const std::string& run_id);

// Builds the report of the Stage 2 run in `run_dir` and writes it atomically
// to workspace/Results/. Throws ValueError (not a Stage 2 run, tampered or
// unreadable input) or NotFoundError (Results folder, summary artifact or
// input file missing).
GeneratedReport generate_stage2_management_report(const ScenarioRequest& scenario, const fs::path& run_dir,
                                                  const RunResult& result);

class Stage2ReportGenerator : public ReportGenerator {
public:
  GeneratedReport generate(const ScenarioRequest& scenario, const fs::path& run_dir, const RunResult& result) override {
    return generate_stage2_management_report(scenario, run_dir, result);
  }
};

}  // namespace velotrasan
