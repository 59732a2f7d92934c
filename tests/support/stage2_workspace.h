#pragma once
// A sealed-workspace writer for Stage 2 sources: the inputs and Stage 1
// results of a small Stage 1 workspace in the older data layout (schema 1),
// used by the Stage 2 tests and the Stage 2 benchmark.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/io/xlsx_writer.h"

namespace velotrasan::testing {

namespace fs = std::filesystem;

// What the scripted Stage 1 run writes. Districts "100", "20", "300"; the
// first two are selected; stores 1, 2 go to 100 and stores 3, 4 to 20.
struct SourceShape {
  int year = 2026;
  std::vector<std::string> stores = {"1", "2", "3", "4"};
  std::vector<std::string> districts = {"100", "20", "300"};
  std::vector<std::string> selected = {"100", "20"};
  std::map<std::string, std::string> assignment = {{"1", "100"}, {"2", "100"}, {"3", "20"}, {"4", "20"}};
  // Pallets and deliveries of month 3 per store (other months: 1 and 1).
  std::map<std::string, std::pair<int, int>> march = {{"1", {40, 2}}, {"2", {5, 4}}, {"3", {20, 1}}, {"4", {0, 3}}};
  int demand_year = 2026;         // the year written into the month headers
  int months = 12;
  bool date_headers = false;      // month headers as date cells (first of the month)
  double ds_value = 5.0;          // every district-to-store distance
  // Changes the workspace after it was written and before it is sealed.
  std::function<void(const fs::path& workspace)> tamper;
};

inline void write_demand(const fs::path& path, const SourceShape& shape, bool pallets) {
  io::write_xlsx_file(path, [&](io::XlsxWriter& w) {
    auto date_style = w.add_style(io::CellStyle{.number_format = "yyyy-mm-dd"});
    auto& sheet = w.add_sheet("Sheet1");
    sheet.write_string({1, 1}, "StoreID");
    for (int m = 1; m <= shape.months; ++m) {
      io::CellRef at{1, static_cast<std::uint32_t>(m + 1)};
      if (shape.date_headers) {
        // Days since 1899-12-30 of the first of the month.
        auto days = std::chrono::sys_days(std::chrono::year(shape.demand_year) / m / 1) -
                    std::chrono::sys_days(std::chrono::year(1899) / 12 / 30);
        sheet.write_number(at, static_cast<double>(days.count()), date_style);
      } else {
        sheet.write_string(at, std::to_string(shape.demand_year) + "-" + (m < 10 ? "0" : "") + std::to_string(m));
      }
    }
    for (std::size_t i = 0; i < shape.stores.size(); ++i) {
      const std::uint32_t row = static_cast<std::uint32_t>(i + 2);
      sheet.write_string({row, 1}, shape.stores[i]);
      for (int m = 1; m <= shape.months; ++m) {
        auto it = shape.march.find(shape.stores[i]);
        int value = 1;
        if (m == 3 && it != shape.march.end()) value = pallets ? it->second.first : it->second.second;
        sheet.write_number({row, static_cast<std::uint32_t>(m + 1)}, value);
      }
    }
  });
}

inline void write_sheet(const fs::path& path, const std::string& name, const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
  io::write_xlsx_file(path, [&](io::XlsxWriter& w) {
    auto& sheet = w.add_sheet(name);
    for (std::size_t c = 0; c < header.size(); ++c) sheet.write_string({1, static_cast<std::uint32_t>(c + 1)}, header[c]);
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < rows[r].size(); ++c)
        sheet.write_string({static_cast<std::uint32_t>(r + 2), static_cast<std::uint32_t>(c + 1)}, rows[r][c]);
  });
}

// Writes the inputs and Stage 1 results of a schema 1 workspace (not sealed).
inline void write_workspace(const fs::path& ws, const SourceShape& shape) {
  const std::string y = std::to_string(shape.year);
  fs::create_directories(ws / "Data");
  fs::create_directories(ws / "Results");
  io::CsvTable stores{{"StoreID", "Province"}, {}};
  for (const auto& s : shape.stores) stores.rows.push_back({s, "İstanbul"});
  io::write_csv_file(ws / "Data" / ("store_list_" + y + ".csv"), stores);
  io::CsvTable districts{{"DistrictID", "Province", "District"}, {}};
  for (const auto& d : shape.districts) districts.rows.push_back({d, "Ankara", "İlçe " + d});
  io::write_csv_file(ws / "Data" / ("district_list_" + y + ".csv"), districts);
  const std::size_t n = shape.stores.size(), k = shape.districts.size();
  std::vector<double> ds(k * n, shape.ds_value), ss(n * n, 3.0);
  for (std::size_t i = 0; i < n; ++i) ss[i * n + i] = 0.0;
  io::write_npy(ws / "Data" / ("district_store_km_" + y + ".npy"), ds, {k, n});
  io::write_npy(ws / "Data" / ("store_store_km_" + y + ".npy"), ss, {n, n});
  write_demand(ws / "Data" / ("faz4_palet_" + y + ".xlsx"), shape, true);
  write_demand(ws / "Data" / ("faz4_frakans_" + y + ".xlsx"), shape, false);
  std::ofstream(ws / "Data" / "store-store.xlsm") << "master";
  std::ofstream(ws / "Data" / "district-store.xlsm") << "master";
  std::ofstream(ws / "fixed_depots.txt") << shape.selected.front() << "\n";

  std::vector<std::vector<std::string>> selected;
  for (const auto& d : shape.selected) selected.push_back({d, "Ankara", "İlçe " + d, d == shape.selected.front() ? "evet" : "0"});
  write_sheet(ws / "Results" / ("selected_depots_" + y + ".xlsx"), "SelectedDepots",
              {"DistrictID", "Province", "District", "IsFixed"}, selected);
  std::vector<std::vector<std::string>> assignment;
  for (const auto& s : shape.stores) {
    auto it = shape.assignment.find(s);
    assignment.push_back({s, it == shape.assignment.end() ? "" : it->second, "12", "24"});
  }
  write_sheet(ws / "Results" / ("store_assignment_" + y + ".xlsx"), "StoreAssignment",
              {"StoreID", "AssignedDistrictID", "TotalPallet_" + y, "TotalFreq_" + y}, assignment);
  write_sheet(ws / "Results" / ("kpi_stage1_" + y + ".xlsx"), "KPI", {"Metric", "Value"}, {{"year", y}});
}

}  // namespace velotrasan::testing
