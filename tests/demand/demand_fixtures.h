#pragma once
// Demand workbooks written cell by cell by the tests (numbers, texts,
// booleans, formulas, absent cells, any declared dimension), and a project
// whose Data folder holds the year's store list.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/demand/data_validation.h"
#include "app/io/xlsx_reader.h"
#include "tests/io/xlsx_fixtures.h"
#include "tests/support/catalog_fixtures.h"

namespace velotrasan::testing {

using io::test_support::cell_xml;
using io::test_support::SheetRows;
using io::test_support::sheet_rows_xml;

// A worksheet part from rows of cell notations (row 1 first). The declared
// dimension covers the cells unless one is given.
inline std::string rows_worksheet(const SheetRows& rows, std::string dimension = "") {
  std::size_t width = 1;
  for (const auto& row : rows) width = std::max(width, row.size());
  if (dimension.empty())
    dimension = "A1:" + io::column_letters(static_cast<std::uint32_t>(width)) +
                std::to_string(std::max<std::size_t>(rows.size(), 1));
  return io::test_support::worksheet_xml(sheet_rows_xml(rows), dimension);
}

// A one-sheet workbook from rows of cell notations.
inline std::string sheet_workbook(const SheetRows& rows, std::string dimension = "",
                                  const std::string& sheet_name = "Talep") {
  io::test_support::FixtureWorkbook book;
  book.sheets.push_back({sheet_name, rows_worksheet(rows, std::move(dimension))});
  return io::test_support::make_xlsx(book);
}

// The same workbook with a chart sheet before the data, as a planner's
// workbook that opens on a chart has it.
inline std::string chart_first_workbook(const SheetRows& rows) {
  io::test_support::FixtureWorkbook book;
  io::test_support::FixtureSheet chart{"Grafik", "<?xml version=\"1.0\"?><chartsheet/>"};
  chart.type = "chartsheet";
  chart.target = "chartsheets/sheet1.xml";
  chart.part = "xl/chartsheets/sheet1.xml";
  book.sheets.push_back(chart);
  book.sheets.push_back({"Talep", rows_worksheet(rows)});
  return io::test_support::make_xlsx(book);
}

// Header row: "StoreID" and the twelve months of the year.
inline std::vector<std::string> demand_header(int year, const std::string& store_header = "StoreID") {
  std::vector<std::string> header{store_header};
  for (const std::string& m : expected_months(year)) header.push_back(m);
  return header;
}

// A row: the store cell and twelve numbers value(m) for m = 0..11.
template <class F>
std::vector<std::string> demand_row(const std::string& store, F value) {
  std::vector<std::string> row{store};
  for (int m = 0; m < 12; ++m) row.push_back("n:" + std::to_string(value(m)));
  return row;
}

// A complete workbook: one row per store with value(store index, month).
template <class F>
std::string demand_workbook(int year, const std::vector<std::string>& stores, F value) {
  SheetRows rows{demand_header(year)};
  for (std::size_t i = 0; i < stores.size(); ++i)
    rows.push_back(demand_row(stores[i], [&](int m) { return value(i, m); }));
  return sheet_workbook(rows);
}

// A project whose Data folder holds store_list_{year}.csv / district_list_{year}.csv
// with the given store identifiers.
inline Settings demand_project(const TempDir& dir, int year, const std::vector<std::string>& stores) {
  Settings settings = catalog_settings(dir);
  std::string list = "StoreID,StoreName,Province\n";
  for (const std::string& s : stores) list += s + ",Mağaza " + s + ",İstanbul\n";
  write_text(settings.data_dir() / ("store_list_" + std::to_string(year) + ".csv"), list);
  write_text(settings.data_dir() / ("district_list_" + std::to_string(year) + ".csv"),
             "DistrictID,Province,District,Latitude,Longitude\nD1,İstanbul,Kadıköy,40.98,29.03\n");
  return settings;
}

inline std::vector<std::string> issue_codes(const std::vector<ValidationIssue>& issues) {
  std::vector<std::string> codes;
  for (const auto& i : issues) codes.push_back(i.code);
  return codes;
}

}  // namespace velotrasan::testing
