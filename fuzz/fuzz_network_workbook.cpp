// Untrusted bytes through the network workbook validation. The first byte
// picks the mode:
//   0 mod 3: the rest as a whole uploaded workbook;
//   1 mod 3: the rest as the store sheet's XML inside an otherwise valid
//            network workbook (the district and guide sheets of the tests);
//   2 mod 3: the rest as the shared strings part of a workbook whose store
//            rows show shared strings 0 to 3 in their text columns.
// Checks: the validation never throws; each finalised list keeps at most 200
// findings plus the closing one; a valid outcome has the four canonical files,
// the two district files equal and the store list no longer than the master;
// an invalid one has none; summary counts agree with the canonical files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/core/issue_list.h"
#include "app/io/csv.h"
#include "app/network/network_validation.h"
#include "tests/network/network_fixtures.h"

namespace {

using namespace velotrasan;
using namespace velotrasan::testing;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string with_store_sheet(std::string_view xml) {
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({STORE_SHEET, std::string(xml)});
  book.sheets.push_back({DISTRICT_SHEET, sheet_part(NetworkBook{}.districts, true)});
  book.sheets.push_back({GUIDE_SHEET, sheet_part({{"Kullanım"}}, true)});
  book.styles = io::test_support::date_styles_xml();
  book.stored = true;
  return io::test_support::make_xlsx(book);
}

std::string with_shared_strings(std::string_view xml) {
  std::string rows = "<row r=\"1\">";
  for (std::size_t c = 0; c < STORE_COLUMNS.size(); ++c)
    rows += io::test_support::cell_xml(io::column_letters(static_cast<std::uint32_t>(c + 1)) + "1", "s:" + STORE_COLUMNS[c]);
  rows += "</row>";
  for (int r = 2; r <= 5; ++r) {
    const std::string n = std::to_string(r);
    auto shared = [&](const char* column, int index) {
      return "<c r=\"" + std::string(column) + n + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
    };
    rows += "<row r=\"" + n + "\">" + shared("A", r - 2) + shared("B", (r - 1) % 4) + shared("C", r % 4) +
            shared("D", (r + 1) % 4) + "<c r=\"E" + n + "\"><v>41.01</v></c><c r=\"F" + n +
            "\"><v>29.02</v></c><c r=\"G" + n + "\"><v>1</v></c>" + shared("H", r % 4) + "</row>";
  }
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({STORE_SHEET, io::test_support::worksheet_xml(rows)});
  book.sheets.push_back({DISTRICT_SHEET, sheet_part(NetworkBook{}.districts, true)});
  book.sheets.push_back({GUIDE_SHEET, sheet_part({{"Kullanım"}}, true)});
  book.shared_strings = std::string(xml);
  book.stored = true;
  return io::test_support::make_xlsx(book);
}

std::size_t csv_rows(const std::string& csv) { return io::parse_csv_table(csv).rows.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string content;
  switch (data[0] % 3) {
    case 0: content = std::string(rest); break;
    case 1: content = with_store_sheet(rest); break;
    default: content = with_shared_strings(rest); break;
  }
  NetworkValidationOutcome outcome;
  try {
    outcome = validate_network_workbook(2026, content, std::nullopt, std::nullopt);
  } catch (...) {
    std::abort();
  }
  const NetworkValidation& v = outcome.validation;
  check(v.errors.size() <= MAX_REPORTED_ISSUES + 1);
  check(v.warnings.size() <= MAX_REPORTED_ISSUES + 1);
  check(v.valid == v.errors.empty());
  if (!v.valid) {
    check(outcome.canonical_files.empty());
    return 0;
  }
  check(outcome.canonical_files.size() == 4);
  const auto& files = outcome.canonical_files;
  check(files.at("district_master") == files.at("district_list"));
  check(csv_rows(files.at("store_master")) == static_cast<std::size_t>(v.summary.store_count));
  check(csv_rows(files.at("store_list")) == static_cast<std::size_t>(v.summary.active_store_count));
  check(csv_rows(files.at("district_master")) == static_cast<std::size_t>(v.summary.district_count));
  check(v.summary.active_store_count >= 1 && v.summary.active_store_count <= v.summary.store_count);
  return 0;
}
