// Year readiness of a 5 000-store, 1 000-district year in the older Data/
// layout: the first call reads every list, workbook and matrix; later calls
// with nothing changed are answered from the cached checks.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/server/readiness.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/io/xlsx_writer.h"

using namespace velotrasan;

int main(int argc, char** argv) {
  const int stores = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int districts = argc > 2 ? std::atoi(argv[2]) : 1000;
  // The random suffix keeps separate runs from sharing a folder; the whole tree is removed again
  // at the end of main.
  fs::path root = fs::temp_directory_path() / ("velotrasan-bench-readiness-" + random_hex_id());
  Settings s;
  s.project_root = root / "project";
  s.runtime_root = root / "runtime";
  fs::create_directories(s.data_dir());
  // Both the data folder and the legacy source folder are created so that the Data/ layout is
  // present before any file is written.
  fs::create_directories(s.legacy_src_dir());

  // Each list is a single-column table with its header and no rows yet; the loops below fill one
  // ID per row.
  io::CsvTable store_list{{"StoreID"}, {}}, district_list{{"DistrictID"}, {}};
  // Store IDs run M100000, M100001, and so on; the district IDs below run D1000, D1001, and so on.
  for (int i = 0; i < stores; ++i) store_list.rows.push_back({"M" + std::to_string(100000 + i)});
  for (int j = 0; j < districts; ++j) district_list.rows.push_back({"D" + std::to_string(1000 + j)});
  io::write_csv_file(s.data_dir() / "store_list_2026.csv", store_list);
  io::write_csv_file(s.data_dir() / "district_list_2026.csv", district_list);
  // write_npy_rows takes the row and column counts and a filler, so one reused row buffer streams
  // the districts x stores matrix without holding it whole. For example, j = 0 and i = 1 give 1 +
  // 7 % 900 = 8, and every value lies between 1 and 900.
  io::write_npy_rows(s.data_dir() / "district_store_km_2026.npy", districts, stores, [&](io::NpyRowSink& sink) {
    std::vector<double> row(stores);
    for (int j = 0; j < districts; ++j) {
      for (int i = 0; i < stores; ++i) row[i] = 1.0 + (i * 7 + j * 13) % 900;
      sink.write_row(row);
    }
  });
  io::write_npy_rows(s.data_dir() / "store_store_km_2026.npy", stores, stores, [&](io::NpyRowSink& sink) {
    std::vector<double> row(stores);
    for (int a = 0; a < stores; ++a) {
      // The diagonal is zero and every other entry lies between 1 and 800. The matrix is not
      // symmetric: a = 0, b = 1 gives 6, while a = 1, b = 0 gives 4.
      for (int b = 0; b < stores; ++b) row[b] = a == b ? 0.0 : 1.0 + (a * 3 + b * 5) % 800;
      sink.write_row(row);
    }
  });
  // Both workbooks get the same shape: a StoreID column and twelve month columns, with one row per
  // store.
  for (const char* name : {"faz4_palet_2026.xlsx", "faz4_frakans_2026.xlsx"}) {
    io::write_xlsx_file(s.data_dir() / name, [&](io::XlsxWriter& w) {
      auto& sheet = w.add_sheet("Sheet1");
      sheet.write_string({1, 1}, "StoreID");
      // Columns 2 to 13 of the header row get "2026-01" to "2026-12"; months below 10 get a
      // leading zero.
      for (std::uint32_t m = 1; m <= 12; ++m)
        sheet.write_string({1, m + 1}, "2026-" + std::string(m < 10 ? "0" : "") + std::to_string(m));
      for (int i = 0; i < stores; ++i) {
        // Data rows start at 2, under the header in row 1, so store i sits in row i + 2.
        std::uint32_t row = static_cast<std::uint32_t>(i + 2);
        sheet.write_string({row, 1}, store_list.rows[i][0]);
        // Each monthly value is (i + m) % 40, which lies between 0 and 39.
        for (std::uint32_t m = 1; m <= 12; ++m) sheet.write_number({row, m + 1}, (i + m) % 40);
      }
    });
  }
  // The two fixed depots name the first two generated districts, so they are listed only when
  // districts is at least 2.
  std::ofstream(s.project_root / "fixed_depots.txt") << "D1000\nD1001\n";

  // Each call times one whole check_year_readiness for 2026 and prints the status, so any change
  // in the answer between calls is visible.
  auto time_call = [&](const char* label) {
    auto start = std::chrono::steady_clock::now();
    YearReadiness r = check_year_readiness(s, 2026);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-34s %9.1f ms  (status %s, stage1_ready %s)\n", label, ms, r.status.c_str(),
                r.stage1_ready ? "true" : "false");
  };
  std::printf("readiness of %d stores x %d districts (older Data/ layout)\n", stores, districts);
  time_call("first call (reads everything)");
  for (int i = 0; i < 3; ++i) time_call("repeated call, nothing changed");
  remove_tree_quietly(root);
  return 0;
}
