// Validation of hostile workbooks that pass every container limit: the
// shared-string bomb (one ~4 MiB shared string shown by four text cells of
// each of 19 999 store rows, about 2.6 MB of workbook), through the network
// validation; and a demand workbook whose 19 999 StoreID cells all show one
// ~4 MiB shared string, through the demand parse. Prints the time of each
// whole validation and its findings; asserts nothing. Goal: a few seconds of
// CPU at most (each cell's text used to be cleaned again, about an hour).
//
//   bench_hostile_workbooks
#include <cstdio>
#include <string>
#include <vector>

#include "app/demand/data_validation.h"
#include "app/network/network_validation.h"
#include "tests/network/hostile_workbooks.h"
#include "tools/bench/bench_timing.h"

namespace {

using namespace velotrasan;
using namespace velotrasan::testing;

constexpr int kRows = 19999;
constexpr std::size_t kStringBytes = 4u << 20;
constexpr int kRepeats = 3;

// A frequency workbook of kRows rows whose StoreID cells all show one long
// shared string and whose twelve months are 1.
std::string demand_bomb_workbook() {
  std::string rows = "<row r=\"1\">" + io::test_support::cell_xml("A1", "s:StoreID");
  for (int m = 0; m < 12; ++m) {
    const std::string month = "2026-" + std::string(m < 9 ? "0" : "") + std::to_string(m + 1);
    rows += io::test_support::cell_xml(io::column_letters(static_cast<std::uint32_t>(m + 2)) + "1", "s:" + month);
  }
  rows += "</row>";
  for (int i = 0; i < kRows; ++i) {
    const std::string r = std::to_string(i + 2);
    rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>0</v></c>";
    for (int m = 0; m < 12; ++m)
      rows += "<c r=\"" + io::column_letters(static_cast<std::uint32_t>(m + 2)) + r + "\"><v>1</v></c>";
    rows += "</row>";
  }
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({"Frekans", io::test_support::worksheet_xml(rows, "A1:M" + std::to_string(kRows + 1))});
  book.shared_strings = io::test_support::shared_strings_xml({long_plain_text(kStringBytes)});
  return io::test_support::make_xlsx(book);
}

}  // namespace

int main() {
  const std::string network = shared_string_bomb_workbook(kStringBytes, kRows);
  std::printf("network shared-string bomb: %d rows, one %zu-byte shared string, workbook %.2f MB\n", kRows,
              kStringBytes, network.size() / 1e6);
  NetworkValidationOutcome outcome;
  bench::report("validate_network_workbook (bomb)", kRows, bench::best_of(kRepeats, [&] {
                  outcome = validate_network_workbook(2026, network, std::nullopt, std::nullopt);
                }));
  std::printf("  valid=%s errors=%zu (last: %s, count %lld)\n", outcome.validation.valid ? "yes" : "no",
              outcome.validation.errors.size(), outcome.validation.errors.back().code.c_str(),
              static_cast<long long>(outcome.validation.errors.back().count.value_or(0)));

  const std::string demand = demand_bomb_workbook();
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) expected.push_back("S" + std::to_string(i + 1));
  std::printf("demand shared-string bomb: %d rows, workbook %.2f MB\n", kRows, demand.size() / 1e6);
  std::size_t findings = 0;
  bench::report("parse_demand (bomb)", kRows, bench::best_of(kRepeats, [&] {
                  IssueCollector errors;
                  parse_demand(demand, DataKind::frequency, 2026, expected, errors);
                  findings = errors.finalise().size();
                }));
  std::printf("  findings=%zu\n", findings);
  return 0;
}
