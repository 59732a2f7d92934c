#pragma once
// Network workbooks written cell by cell by the tests (the cell notation of
// tests/io/xlsx_fixtures.h), with the three sheets of the network template.
#include <string>
#include <vector>

#include "app/network/network_validation.h"
#include "tests/io/xlsx_fixtures.h"

namespace velotrasan::testing {

using io::test_support::SheetRows;

inline std::vector<std::string> store_row(const std::string& id, const std::string& latitude = "n:41.01",
                                          const std::string& active = "n:1") {
  return {id, "Mağaza " + id, "İstanbul", "Kadıköy", latitude, "n:29.02", active, "2026-01-15", ""};
}

inline std::vector<std::string> district_row(const std::string& id, const std::string& candidate = "n:1",
                                             const std::string& fixed = "n:0") {
  return {id, "İstanbul", "İlçe " + id, "n:40.98", "n:29.03", candidate, fixed};
}

struct NetworkBook {
  SheetRows stores{STORE_COLUMNS, store_row("S1"), store_row("S2"), store_row("S3", "n:41.02", "n:0")};
  SheetRows districts{DISTRICT_COLUMNS, district_row("D1", "n:1", "n:1"), district_row("D2")};
  SheetRows guide{{"Kullanım"}, {"f:1+1"}};  // a formula outside the data sheets is allowed
  std::vector<std::string> names = EXPECTED_SHEETS;
  bool dimensions = true;  // each worksheet declares the range of its cells
  std::vector<io::test_support::FixtureEntry> extra_entries;
};

inline std::string sheet_part(const SheetRows& rows, bool with_dimension) {
  std::size_t width = 1;
  for (const auto& row : rows) width = std::max(width, row.size());
  const std::string dimension =
      with_dimension ? "A1:" + io::column_letters(static_cast<std::uint32_t>(width)) +
                           std::to_string(std::max<std::size_t>(rows.size(), 1))
                     : "";
  return io::test_support::worksheet_xml(io::test_support::sheet_rows_xml(rows), dimension);
}

// The sheets in the order of `names`: the store rows under the first name,
// the district rows under the second, the guide under the others.
inline std::string network_workbook(const NetworkBook& book) {
  io::test_support::FixtureWorkbook fixture;
  for (std::size_t i = 0; i < book.names.size(); ++i) {
    const SheetRows& rows = i == 0 ? book.stores : i == 1 ? book.districts : book.guide;
    fixture.sheets.push_back({book.names[i], sheet_part(rows, book.dimensions)});
  }
  fixture.styles = io::test_support::date_styles_xml();
  fixture.extra_entries = book.extra_entries;
  return io::test_support::make_xlsx(fixture);
}

inline std::vector<std::string> codes_of(const std::vector<NetworkValidationIssue>& issues) {
  std::vector<std::string> codes;
  for (const auto& i : issues) codes.push_back(i.code);
  return codes;
}

inline NetworkValidationOutcome validate(const std::string& content,
                                         const std::optional<std::filesystem::path>& store_master = std::nullopt,
                                         const std::optional<std::filesystem::path>& district_master = std::nullopt) {
  return validate_network_workbook(2026, content, store_master, district_master);
}

}  // namespace velotrasan::testing
