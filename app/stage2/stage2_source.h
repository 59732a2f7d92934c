#pragma once
// The source of a Stage 2 scenario: one successful Stage 1 run whose sealed
// workspace holds the inputs and results Stage 2 works on. The inspection
// checks the run record, the three Stage 1 result artifacts, the snapshot
// manifest and the consistency of the selected centres, the store
// assignment, the store list and the demand workbooks, and answers with the
// months and centres the user may choose.
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/core/models.h"
#include "app/io/xlsx_table.h"

namespace velotrasan {

namespace fs = std::filesystem;
class RunRegistry;

// A source that cannot serve the scenario; the message is shown to the user.
VELOTRASAN_ERROR_KIND(Stage2SourceError, ValueError)

inline constexpr std::array<const char*, 12> MONTH_LABELS = {
    "Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran", "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım", "Aralık"};
inline constexpr std::int64_t SOURCE_SCAN_LIMIT = 500;

struct Stage2SourceSnapshot {
  Stage2ContextResponse context;
  fs::path run_directory;               // the source run's folder
  fs::path workspace;                   // its workspace folder
  std::vector<std::string> input_files;  // sealed relative paths, sorted; empty unless verified
  std::set<std::string> depot_ids;       // normalised selected centres; empty unless eligible
};

// "{year}-{MM}".
std::string month_key(int year, int month);

// The month a demand column header stands for: a date cell gives its
// "YYYY-MM", any other header its trimmed text. The source check and the
// Stage 2 run read month headers through this one rule.
std::string demand_month_key(const io::TableValue& header);

// Only a run the registry does not hold is an error (RunNotFound); every
// failed check gives an ineligible context with the checks passed so far.
Stage2SourceSnapshot inspect_stage2_source(RunRegistry& registry, const std::string& run_id);

// The source of a submitted Stage 2 scenario, or Stage2SourceError.
Stage2SourceSnapshot validate_stage2_source(RunRegistry& registry, const ScenarioRequest& scenario);

// What the scenario preview shows about the source of a Stage 2 scenario:
// the reason it cannot serve ("Kaynak Stage 1 çalışması bulunamadı." for a
// run the registry does not hold), or its sealed input files and the checks
// it passed. Never fails.
struct Stage2SourceReview {
  std::optional<std::string> error;
  std::vector<std::string> input_files;
  std::vector<std::string> checks;
};
Stage2SourceReview review_stage2_source(RunRegistry& registry, const ScenarioRequest& scenario);

// The eligible Stage 1 runs of a year among the `scan_limit` most recent
// successful runs, most recent first. Never fails because of a bad source.
Stage2SourcesResponse list_stage2_sources(RunRegistry& registry, int year, std::int64_t scan_limit = SOURCE_SCAN_LIMIT);

}  // namespace velotrasan
