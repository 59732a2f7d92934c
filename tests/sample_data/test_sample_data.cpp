// The sample-data generator, run as a program at a small size into a
// temporary project: the year it writes must be ready for Stage 1 (and
// Stage 2 on the older layout), and equal options must give equal bytes.
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/server/readiness.h"
#include "app/demand/data_validation.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/io/xlsx_reader.h"
#include "app/network/network_catalog.h"
#include "tests/support/temp_dir.h"

#ifndef VELOTRASAN_SAMPLE_DATA_GENERATOR
#error "VELOTRASAN_SAMPLE_DATA_GENERATOR must name the generator program"
#endif

namespace velotrasan {
namespace {

using testing::TempDir;

const std::vector<std::string> DATA_FILES = {
    "store_list_2026.csv",  "district_list_2026.csv", "district_store_km_2026.npy",
    "store_store_km_2026.npy", "faz4_frakans_2026.xlsx", "faz4_palet_2026.xlsx",
    "store-store.xlsm",     "district-store.xlsm"};

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the generator; returns its exit status. Its output goes to `log`.
int generate(const fs::path& project, const std::string& arguments, std::string* log = nullptr) {
  const fs::path out = project / "generator.log";
  std::string command = quoted(VELOTRASAN_SAMPLE_DATA_GENERATOR) + " --data-dir " + quoted((project / "Data").string()) +
                        " " + arguments + " > " + quoted(out.string()) + " 2>&1";
  int status = std::system(command.c_str());
  std::string text = fs::exists(out) ? read_file(out) : std::string();
  fs::remove(out);
  if (log) *log = text;
  if (status == -1 || !WIFEXITED(status)) {
    ADD_FAILURE() << "generator did not run: " << command << "\n" << text;
    return -1;
  }
  if (WEXITSTATUS(status) != 0 && !log) ADD_FAILURE() << "generator failed:\n" << text;
  return WEXITSTATUS(status);
}

Settings settings_for(const fs::path& project) {
  Settings s;
  s.project_root = project;
  s.runtime_root = project / "runtime";
  return s;
}

std::string failing_checks(const YearReadiness& r) {
  std::string out;
  for (const auto& c : r.checks)
    if (c.status == CheckStatus::error) out += "  " + c.key + ": " + c.message + "\n";
  return out;
}

const DataCheck* find_check(const YearReadiness& r, const std::string& key) {
  for (const auto& c : r.checks)
    if (c.key == key) return &c;
  return nullptr;
}

std::size_t column(const io::CsvTable& table, const std::string& name) {
  for (std::size_t i = 0; i < table.header.size(); ++i)
    if (table.header[i] == name) return i;
  ADD_FAILURE() << "column " << name << " missing";
  return 0;
}

TEST(SampleData, SmallYearIsReadyForStage1) {
  TempDir project;
  fs::create_directories(project / "src");
  ASSERT_EQ(generate(project.path(), "--stores 40 --districts 12 --quiet"), 0);
  for (const auto& name : DATA_FILES) EXPECT_TRUE(fs::is_regular_file(project / "Data" / name)) << name;
  ASSERT_TRUE(fs::is_regular_file(project / "fixed_depots.txt"));

  Settings settings = settings_for(project.path());
  YearReadiness r = check_year_readiness(settings, 2026);
  EXPECT_TRUE(r.stage1_ready) << "failing checks:\n" << failing_checks(r);
  EXPECT_TRUE(r.stage2_ready) << "failing checks:\n" << failing_checks(r);
  EXPECT_TRUE(r.errors.empty()) << failing_checks(r);
  EXPECT_EQ(r.store_count, 40);
  EXPECT_EQ(r.district_count, 12);
  // The older layout: the network comes from the Data lists and the masters.
  const DataCheck* network = find_check(r, "active_network");
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->status, CheckStatus::warning) << network->message;
  EXPECT_EQ(network->details.value("source", ""), "legacy");
  for (const char* key : {"store_list", "district_list", "pallet_demand", "frequency_demand", "district_store_matrix",
                          "store_store_matrix", "fixed_depots"}) {
    const DataCheck* c = find_check(r, key);
    ASSERT_NE(c, nullptr) << key;
    EXPECT_EQ(c->status, CheckStatus::ok) << key << ": " << c->message;
  }
  EXPECT_EQ(find_check(r, "store_store_matrix")->details.value("diagonal_zero", false), true);
}

TEST(SampleData, DemandWorkbooksPassTheUploadValidation) {
  TempDir project;
  fs::create_directories(project / "src");
  ASSERT_EQ(generate(project.path(), "--stores 40 --districts 12 --quiet"), 0);
  Settings settings = settings_for(project.path());
  const std::string frequency = read_file(project / "Data" / "faz4_frakans_2026.xlsx");
  const std::string pallets = read_file(project / "Data" / "faz4_palet_2026.xlsx");
  // Compared with themselves: a valid pair without any changed cell.
  ValidationOutcome outcome = validate_import_pair(settings, 2026, frequency, pallets);
  const ImportValidation& v = outcome.validation;
  EXPECT_TRUE(v.valid);
  for (const auto& e : v.errors) ADD_FAILURE() << e.code << ": " << e.message;
  for (const auto& w : v.warnings) EXPECT_NE(w.code, "baseline_comparison_unavailable") << w.message;
  EXPECT_EQ(v.summary.store_count, 40);
  EXPECT_EQ(v.summary.changes.frequency_changed_cells + v.summary.changes.pallet_changed_cells, 0);
  EXPECT_GT(v.summary.pallet.annual_total, v.summary.frequency.annual_total);
}

TEST(SampleData, MastersGiveEveryStoreANameAndACoordinate) {
  TempDir project;
  fs::create_directories(project / "src");
  ASSERT_EQ(generate(project.path(), "--stores 40 --districts 12 --quiet"), 0);
  NetworkCatalog catalog(settings_for(project.path()));
  auto snapshot = catalog.network_snapshot(2026);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, "legacy");

  io::CsvTable stores = io::read_csv_table(snapshot->store_master_path);
  ASSERT_EQ(stores.rows.size(), 40u);
  const std::size_t id = column(stores, "StoreID"), name = column(stores, "StoreName"),
                    province = column(stores, "Province"), lat = column(stores, "Latitude"),
                    lon = column(stores, "Longitude");
  for (std::size_t i = 0; i < stores.rows.size(); ++i) {
    const auto& row = stores.rows[i];
    char expected[32];
    std::snprintf(expected, sizeof expected, "M%05zu", i + 1);
    EXPECT_EQ(row[id], expected);
    EXPECT_FALSE(row[name].empty()) << row[id];
    EXPECT_FALSE(row[province].empty()) << row[id];
    ASSERT_FALSE(row[lat].empty()) << row[id];
    ASSERT_FALSE(row[lon].empty()) << row[id];
    const double la = std::stod(row[lat]), lo = std::stod(row[lon]);
    EXPECT_TRUE(la > 35.8 && la < 42.2 && lo > 25.6 && lo < 44.9) << row[id] << " " << la << ", " << lo;
  }

  io::CsvTable districts = io::read_csv_table(snapshot->district_master_path);
  ASSERT_EQ(districts.rows.size(), 12u);
  const std::size_t fixed = column(districts, "IsFixed"), dlat = column(districts, "Latitude"),
                    dname = column(districts, "District");
  std::set<std::string> fixed_names;
  for (const auto& row : districts.rows) {
    EXPECT_FALSE(row[dlat].empty());
    if (row[fixed] == "1") fixed_names.insert(row[dname]);
  }
  // Among the 12 most populous districts are four of the metropolitan centres.
  EXPECT_EQ(fixed_names, (std::set<std::string>{"Esenyurt", "Ümraniye", "Çankaya", "Osmangazi"}));
}

TEST(SampleData, MatricesAndDemandArePlausible) {
  TempDir project;
  ASSERT_EQ(generate(project.path(), "--stores 40 --districts 12 --quiet"), 0);
  const fs::path data = project / "Data";
  auto ss = io::NpyArray::open(data / "store_store_km_2026.npy");
  ASSERT_EQ(ss.shape(), (io::NpyShape{40, 40}));
  for (std::size_t a = 0; a < 40; ++a) {
    EXPECT_EQ(ss.at(a, a), 0.0);
    for (std::size_t b = 0; b < 40; ++b) {
      EXPECT_EQ(ss.at(a, b), ss.at(b, a));
      EXPECT_GE(ss.at(a, b), 0.0);
      EXPECT_LT(ss.at(a, b), 2500.0);
    }
  }
  auto ds = io::NpyArray::open(data / "district_store_km_2026.npy");
  ASSERT_EQ(ds.shape(), (io::NpyShape{12, 40}));

  // Monthly demand: whole, positive, with a summer and a December peak.
  auto workbook = io::XlsxWorkbook::open(data / "faz4_palet_2026.xlsx", 64u << 20);
  auto reader = workbook.read_sheet(0);
  std::vector<double> month_totals(12, 0.0);
  std::size_t stores = 0;
  while (const io::Row* row = reader.next()) {
    if (row->index == 1) {
      ASSERT_EQ(row->cells.size(), 13u);
      EXPECT_EQ(row->cells[0].text, "StoreID");
      EXPECT_EQ(row->cells[1].text, "2026-01");
      EXPECT_EQ(row->cells[12].text, "2026-12");
      continue;
    }
    ++stores;
    ASSERT_EQ(row->cells.size(), 13u);
    for (std::size_t m = 1; m <= 12; ++m) {
      const io::Cell& c = row->cells[m];
      ASSERT_EQ(c.type, io::CellType::number);
      EXPECT_EQ(c.number, std::floor(c.number));
      EXPECT_GT(c.number, 0.0);
      month_totals[m - 1] += c.number;
    }
  }
  EXPECT_EQ(stores, 40u);
  EXPECT_GT(month_totals[7], month_totals[1] * 1.15);   // August over February
  EXPECT_GT(month_totals[11], month_totals[1] * 1.15);  // December over February
}

TEST(SampleData, SameSeedGivesIdenticalFiles) {
  TempDir first, second, third;
  ASSERT_EQ(generate(first.path(), "--stores 40 --districts 12 --quiet"), 0);
  ASSERT_EQ(generate(second.path(), "--stores 40 --districts 12 --quiet"), 0);
  ASSERT_EQ(generate(third.path(), "--stores 40 --districts 12 --seed 7 --quiet"), 0);
  std::vector<std::string> names;
  for (const auto& n : DATA_FILES) names.push_back("Data/" + n);
  names.push_back("fixed_depots.txt");
  bool any_different = false;
  for (const auto& name : names) {
    EXPECT_EQ(sha256_file(first / name), sha256_file(second / name)) << name;
    if (sha256_file(first / name) != sha256_file(third / name)) any_different = true;
  }
  EXPECT_TRUE(any_different) << "another seed should give other data";
  EXPECT_NE(sha256_file(first / "Data/store_store_km_2026.npy"), sha256_file(third / "Data/store_store_km_2026.npy"));
}

TEST(SampleData, ExistingFilesAreKeptUnlessForced) {
  TempDir project;
  ASSERT_EQ(generate(project.path(), "--stores 20 --districts 6 --quiet"), 0);
  const fs::path list = project / "Data/store_list_2026.csv";
  const std::string before = sha256_file(list);

  // Everything present: nothing is written, even with other options.
  ASSERT_EQ(generate(project.path(), "--stores 30 --districts 6 --quiet"), 0);
  EXPECT_EQ(sha256_file(list), before);

  // Partly present: refused, nothing overwritten.
  fs::remove(project / "Data/faz4_palet_2026.xlsx");
  std::string log;
  EXPECT_EQ(generate(project.path(), "--stores 30 --districts 6 --quiet", &log), 3);
  EXPECT_NE(log.find("--force"), std::string::npos) << log;
  EXPECT_EQ(sha256_file(list), before);
  EXPECT_FALSE(fs::exists(project / "Data/faz4_palet_2026.xlsx"));

  // --force writes the whole year again.
  ASSERT_EQ(generate(project.path(), "--stores 30 --districts 6 --quiet --force"), 0);
  EXPECT_NE(sha256_file(list), before);
  EXPECT_EQ(io::read_csv_table(list).rows.size(), 30u);
  EXPECT_TRUE(fs::exists(project / "Data/faz4_palet_2026.xlsx"));
  // No temporary files are left behind.
  for (const auto& entry : fs::directory_iterator(project / "Data"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(SampleData, UnknownOptionIsRefused) {
  TempDir project;
  std::string log;
  EXPECT_EQ(generate(project.path(), "--stors 10", &log), 2);
  EXPECT_NE(log.find("unknown option"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(project / "Data/store_list_2026.csv"));
}

}  // namespace
}  // namespace velotrasan
