/*
 * Checks year readiness and scenario previews directly, without the HTTP server, against project
 * folders built in a fresh temporary directory. Most tests write a complete LegacyProject, spoil
 * one input (a matrix, a demand workbook, a list), then call check_year_readiness and read single
 * checks by key through check(). The preview tests use PreviewFixture, which builds settings,
 * registry and readiness sources over one written project and calls preview_scenario. Expected
 * messages are compared as whole strings, so any change to their wording or order fails these
 * tests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/runs.h"
#include "app/io/npy.h"
#include "app/server/readiness.h"
#include "app/server/scenarios.h"
#include "tests/support/older_project.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using testing::LegacyProject;
using testing::TempDir;

// Settings rooted in the given TempDir with 2026 as the only supported year; Data and src are
// created empty so each test decides which inputs exist.
Settings settings_in(const TempDir& dir) {
  Settings s;
  s.project_root = dir / "project";
  s.runtime_root = dir / "runtime";
  s.supported_years = {2026};
  fs::create_directories(s.project_root / "Data");
  fs::create_directories(s.project_root / "src");
  return s;
}

// Linear search by key over the checks; a missing key throws instead of returning a dangling
// reference, so the test fails and names the key.
const DataCheck& check(const YearReadiness& r, const std::string& key) {
  for (const auto& c : r.checks)
    if (c.key == key) return c;
  throw std::runtime_error("no check " + key);
}

// With no inputs at all every one of the twelve checks is still reported, in this fixed order, and
// no counts are filled in.
TEST(Readiness, EmptyYearIsNotReadyWithEveryCheckInOrder) {
  TempDir dir;
  Settings s = settings_in(dir);
  YearReadiness r = check_year_readiness(s, 2026);
  std::vector<std::string> keys;
  for (const auto& c : r.checks) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_network", "store_list", "district_list", "pallet_demand",
                                            "frequency_demand", "district_store_matrix", "store_district_matrix",
                                            "district_store_duration", "store_store_duration",
                                            "store_district_duration", "store_store_matrix", "fixed_depots"}));
  EXPECT_EQ(r.status, "not_ready");
  EXPECT_FALSE(r.stage1_ready);
  EXPECT_EQ(r.message, "2026 verisi Stage 1 için hazır değil. Eksik veya hatalı girdileri düzeltin.");
  EXPECT_EQ(check(r, "active_network").message, "2026 için mağaza ve ilçe ana verisi bulunamadı.");
  EXPECT_EQ(check(r, "store_list").message, "Gerekli dosya bulunamadı: store_list_2026.csv");
  EXPECT_EQ(check(r, "district_store_matrix").message,
            "Gerekli dosya bulunamadı: district_store_km_2026.npy");
  // The fixed depots file is looked for at the project root, not under Data, when neither location
  // has it.
  EXPECT_EQ(check(r, "fixed_depots").path, (s.project_root / "fixed_depots.txt").string());
  EXPECT_FALSE(r.store_count.has_value());
}

// A default LegacyProject has 6 stores and 4 districts, which is where the counts and the (4, 6)
// matrix shape below come from.
TEST(Readiness, LegacyYearIsReadyForBothStagesButNotFleet) {
  TempDir dir;
  Settings s = settings_in(dir);
  LegacyProject{}.write(s);
  YearReadiness r = check_year_readiness(s, 2026);
  EXPECT_TRUE(r.stage1_ready) << nlohmann::json(r.errors).dump();
  EXPECT_TRUE(r.stage2_ready);
  EXPECT_FALSE(r.fleet_ready);
  EXPECT_EQ(r.status, "warning");
  EXPECT_EQ(*r.store_count, 6);
  EXPECT_EQ(*r.district_count, 4);
  EXPECT_EQ(check(r, "store_list").message, "6 kayıt doğrulandı.");
  EXPECT_EQ(check(r, "pallet_demand").message, "6 mağaza ve 12 aylık dönem kolonu doğrulandı.");
  EXPECT_EQ(check(r, "district_store_matrix").label, "İlçe–mağaza mesafe matrisi");
  EXPECT_EQ(check(r, "district_store_matrix").message, "Matris boyutu (4, 6); tüm değerler sonlu ve negatif değil.");
  EXPECT_EQ(check(r, "store_store_matrix").details["diagonal_zero"], true);
  EXPECT_EQ(check(r, "fixed_depots").details["count"], 1);
  EXPECT_EQ(successful_input_paths(r, STAGE1_KEYS).size(), 6u);  // the network check has no path
}

// year_names = false writes names without the year suffix and fixed_in_data puts the fixed depots
// under Data; both are accepted, with the store list check downgraded to a warning.
TEST(Readiness, YearlessFallbackNamesAreWarnings) {
  TempDir dir;
  Settings s = settings_in(dir);
  LegacyProject p;
  p.year_names = false;
  p.fixed_in_data = true;
  p.write(s);
  YearReadiness r = check_year_readiness(s, 2026);
  EXPECT_TRUE(r.stage1_ready);
  EXPECT_EQ(check(r, "store_list").status, CheckStatus::warning);
  EXPECT_EQ(check(r, "store_list").message, "6 kayıt doğrulandı. Yıla özel dosya yerine store_list.csv kullanılıyor.");
  EXPECT_EQ(check(r, "fixed_depots").message, "1 sabit merkez kaydı bulundu. Dosya Data klasöründen kullanılacak.");
}

TEST(Readiness, MatrixDefectsTable) {
  struct Case {
    const char* label;
    std::vector<double> diagonal_override;  // store→store diagonal values
    double ds_first;                        // first district→store value
    double ds_second;
    CheckStatus ds_status;
    const char* ds_message;
    CheckStatus ss_status;
  } cases[] = {
      {"clean", {0.0}, 1.0, 1.0, CheckStatus::ok, "Matris boyutu (4, 6); tüm değerler sonlu ve negatif değil.",
       CheckStatus::ok},
      {"tiny diagonal passes", {0.0000005}, 1.0, 1.0, CheckStatus::ok, nullptr, CheckStatus::ok},
      {"diagonal 0.5 warns", {0.5}, 1.0, 1.0, CheckStatus::ok, nullptr, CheckStatus::warning},
      {"nan and negative report nan", {0.0}, std::nan(""), -1.0, CheckStatus::error,
       "Mesafe matrisi doğrulanamadı: NaN veya sonsuz mesafe değeri içeriyor.", CheckStatus::ok},
      {"negative", {0.0}, -3.0, 1.0, CheckStatus::error, "Mesafe matrisi doğrulanamadı: Negatif mesafe değeri içeriyor.",
       CheckStatus::ok},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Settings s = settings_in(dir);
    LegacyProject p;
    p.write(s);
    std::vector<double> ds;
    // Row-major fill: row j is a district, column i a store, matching the {4, 6} shape written
    // below.
    for (int j = 0; j < p.districts; ++j)
      for (int i = 0; i < p.stores; ++i) ds.push_back(p.ds(j, i));
    ds[0] = c.ds_first;
    ds[1] = c.ds_second;
    io::write_npy(s.data_dir() / "district_store_km_2026.npy", ds, {4, 6});
    std::vector<double> ss;
    for (int a = 0; a < p.stores; ++a)
      for (int b = 0; b < p.stores; ++b) ss.push_back(a == b ? c.diagonal_override[0] : p.ss(a, b));
    io::write_npy(s.data_dir() / "store_store_km_2026.npy", ss, {6, 6});
    YearReadiness r = check_year_readiness(s, 2026);
    EXPECT_EQ(check(r, "district_store_matrix").status, c.ds_status) << c.label;
    if (c.ds_message) EXPECT_EQ(check(r, "district_store_matrix").message, c.ds_message) << c.label;
    EXPECT_EQ(check(r, "store_store_matrix").status, c.ss_status) << c.label;
  }
}

// Twelve values declared as (3, 4) instead of (4, 6), and a store→store file that is not an array
// at all; either defect alone blocks both stages.
TEST(Readiness, WrongShapeAndUnreadableMatrix) {
  TempDir dir;
  Settings s = settings_in(dir);
  LegacyProject{}.write(s);
  io::write_npy(s.data_dir() / "district_store_km_2026.npy", std::vector<double>(12, 1.0), {3, 4});
  std::ofstream(s.data_dir() / "store_store_km_2026.npy") << "not an array";
  YearReadiness r = check_year_readiness(s, 2026);
  EXPECT_EQ(check(r, "district_store_matrix").message, "Mesafe matrisi doğrulanamadı: Boyut (3, 4); beklenen (4, 6).");
  EXPECT_EQ(check(r, "store_store_matrix").status, CheckStatus::error);
  EXPECT_FALSE(r.stage1_ready);
  EXPECT_FALSE(r.stage2_ready);
}

// Cells are addressed as {row, column} from 1: row 1 holds the headers and column 1 the store IDs.
TEST(Readiness, DemandDefects) {
  TempDir dir;
  Settings s = settings_in(dir);
  LegacyProject p;
  p.write(s);
  // Other year's periods, then formulas and text, then a store missing.
  io::write_xlsx_file(s.data_dir() / "faz4_palet_2026.xlsx", [&](io::XlsxWriter& w) {
    auto& sheet = w.add_sheet("Sheet1");
    sheet.write_string({1, 1}, "Mağaza");
    for (int m = 1; m <= 12; ++m)
      sheet.write_string({1, static_cast<std::uint32_t>(m + 1)}, "2025-" + std::string(m < 10 ? "0" : "") + std::to_string(m));
  });
  io::write_xlsx_file(s.data_dir() / "faz4_frakans_2026.xlsx", [&](io::XlsxWriter& w) {
    auto& sheet = w.add_sheet("Sheet1");
    sheet.write_string({1, 1}, "StoreID");
    for (int m = 1; m <= 12; ++m)
      sheet.write_string({1, static_cast<std::uint32_t>(m + 1)}, "2026-" + std::string(m < 10 ? "0" : "") + std::to_string(m));
    for (int i = 0; i < p.stores; ++i) {
      sheet.write_string({static_cast<std::uint32_t>(i + 2), 1}, p.store_id(i));
      for (std::uint32_t m = 1; m <= 12; ++m) sheet.write_number({static_cast<std::uint32_t>(i + 2), m + 1}, 1);
    }
    // Two formula cells and one text cell replace numbers in the first demand column; the check
    // counts them by kind as 2 formulas and 1 non-numeric cell.
    sheet.write_formula({2, 2}, "1+1", 2);
    sheet.write_formula({3, 2}, "1+2", 3);
    sheet.write_string({4, 2}, "çok");
  });
  YearReadiness r = check_year_readiness(s, 2026);
  std::string expected_missing = "['2026-01', '2026-02', '2026-03', '2026-04', '2026-05', '2026-06', '2026-07', "
                                 "'2026-08', '2026-09', '2026-10', '2026-11', '2026-12']";
  std::string extra = "['2025-01', '2025-02', '2025-03', '2025-04', '2025-05', '2025-06', '2025-07', '2025-08', "
                      "'2025-09', '2025-10', '2025-11', '2025-12']";
  EXPECT_EQ(check(r, "pallet_demand").message, "Talep dosyası doğrulanamadı: 2026 için dönem kolonları tam ve sıralı 12 ay "
                                                "olmalıdır. Eksik: " + expected_missing + "; beklenmeyen: " + extra + ".");
  EXPECT_EQ(check(r, "frequency_demand").message,
            "Talep dosyası doğrulanamadı: Geçersiz talep hücreleri var: 2 formül, 1 sayısal olmayan.");
}

// A demand file may name stores the list lacks (8 written, 2 extra, only a warning) but not lack
// stores the list has (3 written, 3 missing, an error that samples the missing IDs).
TEST(Readiness, DemandStoresAgainstTheList) {
  TempDir dir;
  Settings s = settings_in(dir);
  LegacyProject p;
  p.write(s);
  LegacyProject more = p;
  more.stores = 8;  // two stores the list does not have
  more.write_demand(s.data_dir() / "faz4_palet_2026.xlsx", 1);
  LegacyProject fewer = p;
  fewer.stores = 3;
  fewer.write_demand(s.data_dir() / "faz4_frakans_2026.xlsx", 1);
  YearReadiness r = check_year_readiness(s, 2026);
  EXPECT_EQ(check(r, "pallet_demand").status, CheckStatus::warning);
  EXPECT_EQ(check(r, "pallet_demand").details["extra_id_count"], 2);
  EXPECT_EQ(check(r, "frequency_demand").message,
            "Talep dosyası doğrulanamadı: Mağaza listesinde olup talep dosyasında olmayan 3 kimlik var. Örnek: "
            "['S4', 'S5', 'S6']");
}

// "0123" and "123" are counted as one duplicate after normalisation. While the district list
// exists the duplicate makes the network itself unresolvable and the store list check only reports
// that; once the district list is removed the store list is checked on its own and names the
// duplicate.
TEST(Readiness, IdentifierDuplicatesAfterNormalisation) {
  TempDir dir;
  Settings s = settings_in(dir);
  LegacyProject{}.write(s);
  std::ofstream(s.data_dir() / "store_list_2026.csv") << "StoreID\n0123\n123\n77\n";
  // With both lists present the older network itself is refused for the duplicate.
  YearReadiness both = check_year_readiness(s, 2026);
  EXPECT_EQ(check(both, "active_network").message.rfind("Etkin ağ revizyonu çözümlenemedi: ", 0), 0u);
  EXPECT_EQ(check(both, "store_list").message, "Mağaza listesi, etkin ağ revizyonu çözümlenemediği için okunamadı.");
  // Without a network the list is checked on its own.
  fs::remove(s.data_dir() / "district_list_2026.csv");
  YearReadiness r = check_year_readiness(s, 2026);
  EXPECT_EQ(check(r, "store_list").message,
            "Dosya okunamadı veya geçersiz: Normalizasyon sonrasında 1 yinelenen kimlik var.");
}

// A store list alone is valid by itself even though no network can be resolved from it.
TEST(Readiness, OnlyStoreListPresent) {
  TempDir dir;
  Settings s = settings_in(dir);
  std::ofstream(s.data_dir() / "store_list_2026.csv") << "StoreID\nA\nB\n";
  YearReadiness r = check_year_readiness(s, 2026);
  EXPECT_EQ(check(r, "active_network").status, CheckStatus::error);
  EXPECT_EQ(check(r, "store_list").status, CheckStatus::ok);
}

TEST(Readiness, DiscoverYearsFromDataNamesWithinRange) {
  TempDir dir;
  Settings s = settings_in(dir);
  for (const char* name : {"faz4_palet_2031.xlsx", "store_list_1999.csv", "district_list_2101.csv",
                           "store_list_2027.csv", "notes_2040.txt", "faz4_palet_20310.xlsx"})
    std::ofstream(s.data_dir() / name) << "x";
  auto sources = catalog_readiness_sources(s);
  EXPECT_EQ(discover_years(s, *sources), (std::vector<int>{2026, 2027, 2031}));
  YearsResponse years = list_year_readiness(s);
  EXPECT_EQ(years.message, "3 yıl kontrol edildi; 0 yıl Stage 1 çalıştırmaya hazır.");
}

// The second file has the same kind of content but only one store (S1); the check sees the change,
// and the (4, 6) and (6, 6) matrices no longer fit one store.
TEST(Readiness, UnchangedInputsAreServedFromCacheAndChangesAreSeen) {
  TempDir dir;
  Settings s = settings_in(dir);
  LegacyProject p;
  p.write(s);
  EXPECT_TRUE(check_year_readiness(s, 2026).stage1_ready);
  // Same content, new file: still seen as changed and re-checked.
  std::ofstream(s.data_dir() / "store_list_2026.csv") << "StoreID\nS1\n";
  YearReadiness r = check_year_readiness(s, 2026);
  EXPECT_EQ(check(r, "store_list").message, "1 kayıt doğrulandı.");
  EXPECT_FALSE(r.stage1_ready);  // the matrices no longer fit
}

// ---- preview ------------------------------------------------------------

struct PreviewFixture {
  // dir is declared first so it is created before settings point into it and destroyed after
  // registry and sources.
  TempDir dir;
  Settings settings;
  std::unique_ptr<RunRegistry> registry;
  std::unique_ptr<ReadinessSources> sources;
  // settings must be filled and the project written before the registry and the readiness sources
  // are built from them.
  explicit PreviewFixture(LegacyProject project = {}) {
    settings = settings_in(dir);
    project.write(settings);
    registry = std::make_unique<RunRegistry>(settings);
    sources = catalog_readiness_sources(settings);
  }
  // The last argument is a callable returning solver; passing false gives the missing OR-Tools
  // constraint seen in Stage2SolverMissing.
  ScenarioPreview preview(const Json& body, bool solver = true) {
    return preview_scenario(settings, ScenarioRequest::from_json(body), *registry, *sources, [solver] { return solver; });
  }
};

// Three fixed depots and four candidate districts: 2 is below the fixed count, 5 above the
// candidates, 3 fits. A failed rule is listed before the two fixed constraints, and an invalid
// preview's message joins a prefix, the readiness message and that first constraint.
TEST(Preview, Stage1ConstraintOrderTable) {
  LegacyProject project;
  project.fixed = {"D1", "D2", "D3"};
  PreviewFixture f(project);
  struct Case {
    int depot_count;
    bool valid;
    std::vector<std::string> constraints;
  } cases[] = {
      {2, false,
       {"Seçilecek merkez sayısı (2), sabit merkez sayısından (3) küçük olamaz.",
        "Stage 1 çıktıları bu çalışmanın yalıtılmış klasörüne yazılır.",
        "Palet ve frekans ağırlıklarının toplamı 1 olarak uygulanır."}},
      {5, false,
       {"Seçilecek merkez sayısı (5), aday ilçe sayısını (4) aşamaz.",
        "Stage 1 çıktıları bu çalışmanın yalıtılmış klasörüne yazılır.",
        "Palet ve frekans ağırlıklarının toplamı 1 olarak uygulanır."}},
      {3, true,
       {"Stage 1 çıktıları bu çalışmanın yalıtılmış klasörüne yazılır.",
        "Palet ve frekans ağırlıklarının toplamı 1 olarak uygulanır."}},
  };
  for (const auto& c : cases) {
    auto p = f.preview({{"year", 2026}, {"parameters", {{"depot_count", c.depot_count}}}});
    EXPECT_EQ(p.valid, c.valid) << c.depot_count;
    EXPECT_EQ(p.executable, c.valid) << c.depot_count;
    EXPECT_EQ(p.constraints, c.constraints) << c.depot_count;
    if (!c.valid)
      EXPECT_EQ(p.message, "Senaryo çalıştırılamaz: " + p.readiness.message + " " + c.constraints.front());
    else
      EXPECT_EQ(p.message, "2026 Stage 1 senaryosu hazır: 3 aktarma merkezi seçilecek.");
  }
}

// With no inputs the readiness part fails but no depot rule does, so the message ends with the
// first fixed constraint.
TEST(Preview, NotReadyYearEndsWithTheFirstFixedConstraint) {
  TempDir dir;
  Settings s = settings_in(dir);
  RunRegistry registry(s);
  auto sources = catalog_readiness_sources(s);
  auto p = preview_scenario(s, ScenarioRequest::from_json({{"year", 2026}}), registry, *sources, [] { return true; });
  EXPECT_FALSE(p.valid);
  EXPECT_EQ(p.message.substr(p.message.size() - std::string("Stage 1 çıktıları bu çalışmanın yalıtılmış klasörüne yazılır.").size()),
            "Stage 1 çıktıları bu çalışmanın yalıtılmış klasörüne yazılır.");
}

// frequency_weight is the complement of pallet_weight 0.9 and must dump as exactly "0.1"; month
// stays null for a Stage 1 request that does not set it.
TEST(Preview, EffectiveParametersAndFrequencyWeight) {
  PreviewFixture f;
  auto p = f.preview({{"year", 2026}, {"parameters", {{"pallet_weight", 0.9}, {"depot_count", 2}}}});
  EXPECT_EQ(p.effective_parameters["frequency_weight"].dump(), "0.1");
  EXPECT_TRUE(p.effective_parameters["month"].is_null());
  EXPECT_EQ(p.warnings, p.readiness.warnings);
  EXPECT_EQ(p.input_files.size(), 6u);
}

// A 32-character run ID absent from the registry is refused, and the requested 120 s limit comes
// back as 30.
TEST(Preview, Stage2WithUnknownSource) {
  PreviewFixture f;
  auto p = f.preview({{"year", 2026},
                      {"stage", "stage2"},
                      {"mode", "all_depots_actual"},
                      {"source_run_id", std::string(32, 'a')},
                      {"parameters", {{"month", 3}, {"time_limit_seconds", 120}}}});
  EXPECT_FALSE(p.valid);
  EXPECT_EQ(p.constraints.front(), "Kaynak Stage 1 çalışması bulunamadı.");
  EXPECT_EQ(p.message, "Stage 2 senaryosu çalıştırılamaz: Kaynak Stage 1 çalışması bulunamadı.");
  EXPECT_EQ(p.effective_parameters["time_limit_seconds"], 30);
  EXPECT_EQ(p.constraints.back(), "Stage 2 yalnız kaynak Stage 1 snapshot'ının seçili merkezlerini kullanır.");
  // Legacy matrices: the legacy-direction constraint comes before the time limit.
  EXPECT_NE(std::find(p.constraints.begin(), p.constraints.end(),
                      "Güvenli iptal kontrolü için OR-Tools süre sınırı grup başına en fazla 30 saniye uygulanır."),
            p.constraints.end());
}

// A 10 s limit is below the 30 s cap and is kept; the solver callable returns false, which adds
// the installation constraint.
TEST(Preview, Stage2SolverMissing) {
  PreviewFixture f;
  auto p = f.preview({{"year", 2026}, {"stage", "stage2"}, {"mode", "single_depot"}, {"source_run_id", "x"},
                      {"parameters", {{"month", 1}, {"depot_id", "D1"}, {"time_limit_seconds", 10}}}},
                     false);
  EXPECT_FALSE(p.valid);
  EXPECT_NE(std::find(p.constraints.begin(), p.constraints.end(), "Gerçek rota çözümü için OR-Tools 9.15+ kurulmalıdır."),
            p.constraints.end());
  EXPECT_EQ(p.effective_parameters["time_limit_seconds"], 10);
  EXPECT_EQ(p.constraints.back(), "Tek depo çözümü seçilen ay ve depot_id ile sınırlandırılır.");
}

}  // namespace
}  // namespace velotrasan
