#pragma once
// A small project in the older Data/ layout, written by tests: store and
// district lists, distance matrices, demand workbooks and fixed centres.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/io/xlsx_writer.h"

namespace velotrasan::testing {

struct LegacyProject {
  int year = 2026;
  int stores = 6;
  int districts = 4;
  bool year_names = true;                 // store_list_2026.csv rather than store_list.csv
  std::vector<std::string> fixed = {"D1"};
  bool fixed_in_data = false;             // Data/fixed_depots.txt rather than the project root
  std::vector<std::string> store_ids{};   // store list identifiers; empty: S1, S2, ...
  std::vector<std::string> demand_ids{};  // identifiers of the demand rows (text cells); empty: the store's

  std::string store_id(int i) const {
    return i < static_cast<int>(store_ids.size()) ? store_ids[i] : "S" + std::to_string(i + 1);
  }
  std::string demand_id(int i) const {
    return demand_ids.empty() ? store_id(i) : demand_ids[i];
  }
  int demand_rows() const { return demand_ids.empty() ? stores : static_cast<int>(demand_ids.size()); }
  std::string district_id(int j) const { return "D" + std::to_string(j + 1); }
  std::string name(const std::string& stem, const std::string& ext) const {
    return year_names ? stem + "_" + std::to_string(year) + ext : stem + ext;
  }

  // Distances on a line: store i at 10·i km, district j at 15·j km.
  double ds(int j, int i) const { return std::fabs(15.0 * j - 10.0 * i) + 1.0; }
  double ss(int a, int b) const { return a == b ? 0.0 : std::fabs(10.0 * a - 10.0 * b) + 2.0; }

  void write_demand(const fs::path& path, int scale) const {
    io::write_xlsx_file(path, [&](io::XlsxWriter& w) {
      auto& sheet = w.add_sheet("Sheet1");
      sheet.write_string({1, 1}, "StoreID");
      for (int m = 1; m <= 12; ++m)
        sheet.write_string({1, static_cast<std::uint32_t>(m + 1)},
                           std::to_string(year) + "-" + (m < 10 ? "0" : "") + std::to_string(m));
      for (int i = 0; i < demand_rows(); ++i) {
        sheet.write_string({static_cast<std::uint32_t>(i + 2), 1}, demand_id(i));
        for (int m = 1; m <= 12; ++m)
          sheet.write_number({static_cast<std::uint32_t>(i + 2), static_cast<std::uint32_t>(m + 1)}, scale * (i + m));
      }
    });
  }

  void write(const Settings& settings) const {
    fs::path data = settings.data_dir();
    fs::create_directories(data);
    fs::create_directories(settings.legacy_src_dir());
    io::CsvTable store_table{{"StoreID", "Province", "District"}, {}};
    for (int i = 0; i < stores; ++i) store_table.rows.push_back({store_id(i), "İstanbul", "Kadıköy"});
    io::write_csv_file(data / name("store_list", ".csv"), store_table);
    io::CsvTable district_table{{"DistrictID", "Province", "District"}, {}};
    for (int j = 0; j < districts; ++j) district_table.rows.push_back({district_id(j), "Ankara", "Çankaya"});
    io::write_csv_file(data / name("district_list", ".csv"), district_table);
    std::vector<double> dsv, ssv;
    for (int j = 0; j < districts; ++j)
      for (int i = 0; i < stores; ++i) dsv.push_back(ds(j, i));
    for (int a = 0; a < stores; ++a)
      for (int b = 0; b < stores; ++b) ssv.push_back(ss(a, b));
    io::write_npy(data / name("district_store_km", ".npy"), dsv,
                  {static_cast<std::size_t>(districts), static_cast<std::size_t>(stores)});
    io::write_npy(data / name("store_store_km", ".npy"), ssv,
                  {static_cast<std::size_t>(stores), static_cast<std::size_t>(stores)});
    write_demand(data / ("faz4_palet_" + std::to_string(year) + ".xlsx"), 1);
    write_demand(data / ("faz4_frakans_" + std::to_string(year) + ".xlsx"), 2);
    std::ofstream fixed_file(fixed_in_data ? data / "fixed_depots.txt" : settings.project_root / "fixed_depots.txt");
    for (const auto& f : fixed) fixed_file << f << "\n";
  }
};

// Settings of a project under `dir` ("project", "runtime") for the year
// 2026, with a default older project written into it.
inline Settings older_project_settings(const fs::path& dir) {
  Settings s;
  s.project_root = dir / "project";
  s.runtime_root = dir / "runtime";
  s.supported_years = {2026};
  LegacyProject{}.write(s);
  return s;
}

}  // namespace velotrasan::testing
