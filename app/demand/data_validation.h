#pragma once
// Validation of an uploaded pair of demand workbooks (monthly delivery
// frequency and monthly pallet demand per store) before anything is
// published: the XLSX container check, the layout and values of each first
// sheet, the store set against the year's network store list, the two
// workbooks against each other, and the comparison with the year's current
// demand. Every problem becomes a finding; a valid pair also yields the two
// canonical workbooks that become the published revision.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.h"
#include "app/core/issue_list.h"
#include "app/demand/data_models.h"

namespace velotrasan {

// ---- limits ---------------------------------------------------------------------

inline constexpr std::size_t MAX_CHANGE_EXAMPLES = 100;
// Largest monthly value accepted in a demand cell. Far above any real
// frequency or pallet count, and low enough that the yearly totals of the
// largest accepted sheet (20 000 rows x 12 months, both kinds, their
// differences) stay exact in 64-bit integers.
inline constexpr std::int64_t MAX_DEMAND_VALUE = 1'000'000'000;

// ---- building blocks shared with the other workbook uploads ------------------

// The twelve texts "{year}-01" .. "{year}-12".
std::vector<std::string> expected_months(int year);
// Whether the trimmed text is a month header: four digits, "-", 01..12.
bool is_month_header(std::string_view text);
// Header key: U+FEFF removed, U+00A0 as space, white space runs collapsed,
// trimmed, then compared without case (Turkish letters by Turkish rules, an
// ASCII I as i: "İl", "IL" -> "il"; "ŞEHİR" -> "şehir"; "StoreID" -> "storeid";
// dotted and dotless i are not told apart: "Mağaza Adı" -> "mağaza adi").
// Compare a header with a fixed name through the keys of both.
std::string header_key(std::string_view text);
// "mağaza", "magaza" or "storeid".
bool is_store_id_header_key(std::string_view key);

// Findings kept in the order added, at most MAX_REPORTED_ISSUES; the rest is
// only counted, and finalise() appends one "issue_limit_reached" finding with
// that count.
class IssueCollector : public BoundedIssueList<ValidationIssue> {
public:
  IssueCollector();
};

// Adds one "invalid_xlsx_container" error for `kind` and answers false when
// the content is not a safe XLSX container.
bool validate_xlsx_container(std::string_view content, DataKind kind, IssueCollector& errors);

// ---- the year's expected stores ----------------------------------------------

// Normalised store identifiers of the year's network store list, in list
// order. NotFoundError when the year has no network lists; ValueError for an
// unusable list (no column, empty or blank identifiers, duplicates).
std::vector<std::string> load_expected_store_ids(const Settings& settings, int year);
std::vector<std::string> read_store_list_ids(const std::filesystem::path& store_list);

// ---- one workbook ---------------------------------------------------------------

struct ParsedDemand {
  DataKind kind = DataKind::frequency;
  std::string sheet;  // empty when no sheet was reached
  // store id → month → value; a month whose cell had an issue is absent.
  std::map<std::string, std::map<std::string, std::int64_t>> values;
  bool complete = false;
};

ParsedDemand parse_demand(std::string_view content, DataKind kind, int year,
                          const std::vector<std::string>& expected_ids, IssueCollector& errors);

// ---- the pair ---------------------------------------------------------------------

struct ValidationOutcome {
  ImportValidation validation;
  std::map<DataKind, std::string> canonical_files;  // empty unless valid
};

// Never throws for bad content. Without `baseline_paths` the year's current
// demand files (the catalog's snapshot) are the comparison baseline.
ValidationOutcome validate_import_pair(const Settings& settings, int year, std::string_view frequency_content,
                                       std::string_view pallet_content,
                                       const std::optional<std::map<DataKind, std::filesystem::path>>& baseline_paths =
                                           std::nullopt);

// The canonical workbook of one kind: sheet "Frekans" / "pallet", "StoreID"
// and the twelve months, one row per expected store in list order. Working
// files go to `temp_dir` (the service's Settings::temp_dir(); empty: the
// system default).
std::string build_canonical_workbook(DataKind kind, int year, const std::vector<std::string>& store_ids,
                                     const std::map<std::string, std::map<std::string, std::int64_t>>& values,
                                     const std::filesystem::path& temp_dir = {});

}  // namespace velotrasan
