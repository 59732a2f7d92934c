// Validation of a pair of demand workbooks for 5 000 stores (frequency and
// pallets, twelve months each) against a year whose store list names the
// same stores, with the comparison against a previous revision. Prints the
// time of the whole validation and of each step, rows/s, and next to it the
// bare streaming reader's speed on the same workbook; asserts nothing.
//
//   bench_demand_validation [scratch folder]   (default: $TMPDIR or /tmp)
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/demand/data_validation.h"
#include "app/io/xlsx_container_check.h"
#include "app/io/xlsx_reader.h"
#include "app/io/xlsx_writer.h"
#include "tools/bench/bench_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace velotrasan;

constexpr int kYear = 2026;
constexpr std::uint32_t kStores = 5000;
constexpr int kRepeats = 5;

using bench::best_of;
using bench::report;

std::string store_id(std::uint32_t i) { return "M" + std::to_string(100000 + i); }

// A workbook as a planner fills the template: identifier, name, province,
// twelve months and a total formula.
std::string demand_workbook(int offset) {
  const std::vector<std::string> months = expected_months(kYear);
  return io::write_xlsx_bytes([&](io::XlsxWriter& writer) {
    io::XlsxSheetWriter& sheet = writer.add_sheet("Talep");
    sheet.write_string({1, 1}, "StoreID");
    sheet.write_string({1, 2}, "Mağaza Adı");
    sheet.write_string({1, 3}, "İl");
    for (std::uint32_t m = 0; m < 12; ++m) sheet.write_string({1, 4 + m}, months[m]);
    sheet.write_string({1, 16}, "Yıllık Toplam");
    for (std::uint32_t i = 0; i < kStores; ++i) {
      const std::uint32_t r = i + 2;
      sheet.write_string({r, 1}, store_id(i));
      sheet.write_string({r, 2}, "Mağaza " + std::to_string(i));
      sheet.write_string({r, 3}, "İstanbul");
      for (std::uint32_t m = 0; m < 12; ++m) sheet.write_number({r, 4 + m}, 4 + (i + m + offset) % 9);
      sheet.write_formula({r, 16}, "SUM(D" + std::to_string(r) + ":O" + std::to_string(r) + ")");
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path scratch = fs::path(argc > 1 ? argv[1] : (tmp ? tmp : "/tmp")) / ("velotrasan-bench-" + random_hex_id());
  Settings settings;
  settings.project_root = scratch / "project";
  settings.runtime_root = scratch / "runtime";
  fs::create_directories(settings.data_dir());
  std::string list = "StoreID,StoreName,Province\n";
  for (std::uint32_t i = 0; i < kStores; ++i) list += store_id(i) + ",Mağaza,İstanbul\n";
  atomic_write_bytes(settings.data_dir() / "store_list_2026.csv", list);
  atomic_write_bytes(settings.data_dir() / "district_list_2026.csv", "DistrictID\nD1\n");

  const std::string frequency = demand_workbook(0);
  const std::string pallets = demand_workbook(3);
  std::printf("Pair of %u-store workbooks: %zu + %zu bytes\n", kStores, frequency.size(), pallets.size());

  // Baseline: a previous revision with other values (every cell compared).
  auto first = validate_import_pair(settings, kYear, pallets, demand_workbook(5));
  for (DataKind kind : DATA_KINDS)
    atomic_write_bytes(settings.data_dir() / demand_filename(kind, kYear), first.canonical_files.at(kind));

  const std::vector<std::string> expected = load_expected_store_ids(settings, kYear);
  const std::uint64_t rows = kStores;

  report("bare reader: one workbook, every cell", rows, best_of(kRepeats, [&] {
           io::XlsxWorkbook book = io::XlsxWorkbook::from_bytes(frequency, io::MAX_XLSX_ENTRY_BYTES);
           io::SheetReader reader = book.read_sheet(std::size_t{0});
           std::size_t cells = 0;
           while (const io::Row* row = reader.next()) cells += row->cells.size();
           if (cells == 0) std::puts("no cells");
         }));
  report("container check: one workbook", rows, best_of(kRepeats, [&] {
           if (io::xlsx_container_problem(frequency)) std::puts("refused");
         }));
  report("parse: one workbook", rows, best_of(kRepeats, [&] {
           IssueCollector errors;
           if (!parse_demand(frequency, DataKind::frequency, kYear, expected, errors).complete) std::puts("incomplete");
         }));
  IssueCollector unused;
  const ParsedDemand parsed = parse_demand(frequency, DataKind::frequency, kYear, expected, unused);
  report("canonical workbook: one kind", rows, best_of(kRepeats, [&] {
           if (build_canonical_workbook(DataKind::frequency, kYear, expected, parsed.values).empty()) std::puts("empty");
         }));
  std::size_t valid = 0, changed = 0;
  report("validate_import_pair: both, with comparison", 2 * rows, best_of(kRepeats, [&] {
           auto outcome = validate_import_pair(settings, kYear, frequency, pallets);
           valid = outcome.validation.valid;
           changed = static_cast<std::size_t>(outcome.validation.summary.changes.frequency_changed_cells +
                                              outcome.validation.summary.changes.pallet_changed_cells);
         }));
  std::printf("valid=%zu changed cells=%zu\n", valid, changed);

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return valid ? 0 : 1;
}
