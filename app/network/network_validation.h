#pragma once
// Validation of an uploaded network workbook (the stores and districts of a
// planning year) before the network catalog publishes it: the strict XLSX
// container check, the exact sheet and column contract of the network
// template, every cell, the comparison with a baseline network, and for a
// valid workbook the four canonical CSV files of a network revision.
// Every problem becomes a finding; only errors make the workbook invalid.
// The year of the upload does not influence any check.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/issue_list.h"
#include "app/network/network_models.h"

namespace velotrasan {

inline constexpr std::size_t MAX_DIFF_SAMPLES = 10;
inline constexpr std::size_t REFERENCE_DISTRICT_COUNT = 922;
inline constexpr double TURKEY_LATITUDE_MIN = 35.0, TURKEY_LATITUDE_MAX = 43.0;
inline constexpr double TURKEY_LONGITUDE_MIN = 25.0, TURKEY_LONGITUDE_MAX = 46.0;

extern const std::vector<std::string> EXPECTED_SHEETS;   // "Mağazalar", "İlçeler", "Kullanım ve Kontrol"
extern const std::vector<std::string> STORE_REQUIRED;
extern const std::vector<std::string> STORE_OPTIONAL;
extern const std::vector<std::string> DISTRICT_REQUIRED;  // the seven district columns, no optional ones
inline constexpr const char* STORE_SHEET = "Mağazalar";
inline constexpr const char* DISTRICT_SHEET = "İlçeler";
inline constexpr const char* GUIDE_SHEET = "Kullanım ve Kontrol";

enum class NetworkEntity { store, district };

// One store or district: a value per column of STORE_COLUMNS or
// DISTRICT_COLUMNS, in that order. Texts are strings (empty when missing),
// coordinates numbers, flags the integers 0 and 1; null for an absent
// number or flag. The identifier is the first value.
using NetworkRecord = std::vector<Json>;

// Findings of one list, at most MAX_REPORTED_ISSUES.
class NetworkIssueCollector : public BoundedIssueList<NetworkValidationIssue> {
public:
  NetworkIssueCollector();
};

struct NetworkValidationOutcome {
  NetworkValidation validation;
  // "store_master", "district_master", "store_list", "district_list" → CSV
  // bytes; empty unless valid.
  std::map<std::string, std::string> canonical_files;
};

// Never throws for bad content. The baseline paths are the store and
// district master files of the comparison network (none: no baseline).
NetworkValidationOutcome validate_network_workbook(int year, std::string_view content,
                                                   const std::optional<std::filesystem::path>& baseline_store,
                                                   const std::optional<std::filesystem::path>& baseline_district);

// Adds one error ("invalid_xlsx_container", or "formula_not_allowed" for
// formulas in the data sheets) and answers false when the content is not a
// safe network workbook container.
bool validate_network_container(std::string_view content, NetworkIssueCollector& errors);

// A store or district master file of a network, read leniently: a missing
// file or one without header gives no records. Header names are matched
// case-insensitively after trimming; the identifier column is "StoreID" /
// "DistrictID", else the first one; rows with an empty identifier are
// skipped. Texts in clean form; coordinates when they parse as finite
// numbers; IsActive and IsCandidate 0 or 1 when written so, else 1; IsFixed 0
// or 1 when written so, else 0.
struct NetworkMaster {
  std::vector<NetworkRecord> records;
  bool has_fixed_column = false;  // districts: the file has an IsFixed column
};
NetworkMaster read_network_master(const std::filesystem::path& path, NetworkEntity entity);

// The canonical CSV of records (a header row of the entity's columns).
std::string network_records_csv(const std::vector<NetworkRecord>& records, NetworkEntity entity);

// Test hook: called once the workbook has been read, before the comparison
// with the baseline (a concurrent change of the networks can be staged there).
void set_network_validation_hook(std::function<void()> hook);

}  // namespace velotrasan
