#pragma once
// Records of the demand data: stored JSON (batch manifests) and HTTP bodies.
// Every record is a value declared by its field table (data_models.cpp,
// app/core/record_fields.h): `read` collects the failing fields of a JSON
// form into an error list, `from_json` throws RecordValidationError with all
// of them, `to_json` writes the stored form (keys in table order). Records
// built by code are checked with record_io::check before they are stored.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/catalog_store.h"

namespace velotrasan {

enum class DataKind { frequency, pallet };
const std::vector<std::string>& enum_values(DataKind);
// The order in which the catalog iterates over kinds.
inline constexpr DataKind DATA_KINDS[] = {DataKind::frequency, DataKind::pallet};

// "faz4_frakans_{year}.xlsx" / "faz4_palet_{year}.xlsx"
std::string demand_filename(DataKind kind, int year);

using ImportFileInfo = UploadedFileInfo;

struct ValidationIssue {
  std::string code;
  std::string message;
  std::optional<DataKind> kind;
  std::optional<std::string> sheet;
  std::optional<std::int64_t> row;  // >= 1
  std::optional<std::string> column;
  std::optional<std::string> store_id;
  std::optional<std::string> month;  // "YYYY-MM"
  std::optional<std::int64_t> count;  // >= 1
  Json examples = Json::array();
  VELOTRASAN_RECORD(ValidationIssue)
};

struct DemandTotals {
  std::int64_t annual_total = 0;  // >= 0
  std::map<std::string, std::int64_t> monthly_totals;
  VELOTRASAN_RECORD(DemandTotals)
};

struct CrossCheckSummary {
  std::int64_t pallet_positive_frequency_zero = 0;
  std::int64_t frequency_positive_pallet_zero = 0;
  std::int64_t frequency_gt_pallet = 0;
  std::int64_t all_year_zero_stores = 0;
  VELOTRASAN_RECORD(CrossCheckSummary)
};

struct MonthlyChange {
  std::string month;
  std::int64_t frequency_before = 0, frequency_after = 0, frequency_delta = 0;
  std::int64_t pallet_before = 0, pallet_after = 0, pallet_delta = 0;
  VELOTRASAN_RECORD(MonthlyChange)
};

struct CellChange {
  DataKind kind = DataKind::frequency;
  std::string store_id;
  std::string month;
  std::int64_t before = 0, after = 0, delta = 0;
  VELOTRASAN_RECORD(CellChange)
};

struct ChangeSummary {
  std::int64_t frequency_changed_cells = 0;  // >= 0
  std::int64_t pallet_changed_cells = 0;     // >= 0
  std::int64_t frequency_annual_delta = 0;
  std::int64_t pallet_annual_delta = 0;
  std::vector<MonthlyChange> monthly;
  std::vector<CellChange> cells;
  bool cells_truncated = false;
  VELOTRASAN_RECORD(ChangeSummary)
};

struct ValidationSummary {
  std::int64_t store_count = 0;  // >= 0
  std::vector<std::string> month_columns;
  DemandTotals frequency;
  DemandTotals pallet;
  CrossCheckSummary cross_checks;
  ChangeSummary changes;
  VELOTRASAN_RECORD(ValidationSummary)
};

struct ImportValidation {
  bool valid = false;  // required
  std::vector<ValidationIssue> errors;
  std::vector<ValidationIssue> warnings;
  ValidationSummary summary;
  VELOTRASAN_RECORD(ImportValidation)
};

struct ImportBatch {
  std::string id;
  int year = 0;  // 2000..2100
  ImportStatus status = ImportStatus::valid;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<std::string> base_revision_id;
  std::optional<std::string> base_network_revision_id;
  std::optional<std::string> base_network_hash;
  std::optional<std::string> revision_id;
  std::map<std::string, ImportFileInfo> files;  // "frequency", "pallet"
  ImportValidation validation;
  VELOTRASAN_RECORD(ImportBatch)
};

using ActiveFileInfo = RevisionFileInfo;

struct ActiveData {
  int year = 0;                    // 2000..2100
  std::string status = "legacy";   // "legacy" or "active"
  std::optional<std::string> revision_id;
  std::optional<TimePoint> activated_at;
  std::optional<std::string> source_import_id;
  std::map<std::string, ActiveFileInfo> files;  // kind value → file
  VELOTRASAN_RECORD(ActiveData)
};

// The demand files of a year, from one read of the active pointer.
struct DemandSnapshot {
  int year = 0;
  std::optional<std::string> revision_id;  // absent on the Data folder fallback
  std::map<DataKind, std::filesystem::path> paths;
};

}  // namespace velotrasan
