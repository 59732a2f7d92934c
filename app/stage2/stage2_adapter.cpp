/*
 * Runs Stage 2 on the sealed output of a Stage 1 run. `prepare_stage2_snapshot` copies the files
 * listed in the Stage 1 manifest into a new workspace and verifies each copy. `load_stage2_inputs`
 * then cross-checks identifiers, the Stage 1 assignment, the month's demand and the distance
 * matrices into one `Stage2Inputs`. `run_stage2` checks the run folders and either writes a
 * per-centre vehicle lower-bound summary (`run_summary`) or solves routes centre by centre in a
 * host engine (`run_routes`). The routes are reconciled against demand, capacity and distances
 * before two CSVs are written atomically. The shared `progress` wrapper keeps the reported
 * percentage rising and below 100 across these steps.
 */
#include "app/stage2/stage2_adapter.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

#include "app/core/errors.h"
#include "app/core/engine_host.h"
#include "app/core/files.h"
#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/io/csv.h"
#include "app/io/xlsx_table.h"
#include "app/stage1/snapshot_manifest.h"
#include "app/stage2/stage2_outputs.h"
#include "app/stage2/stage2_route_check.h"
#include "app/stage2/stage2_source.h"

namespace velotrasan {

using nlohmann::json;

namespace {

using Progress = std::function<void(int, const char*, const std::string&)>;

// The separator goes only between items, so an empty list yields an empty string.
std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// Compares path components one by one, without normalising. It is true when `base` is a prefix of
// `candidate` or equal to it: `/x/runs` contains `/x/runs/a` but not `/x/runs2`, because `runs2`
// differs from `runs` as a component. Equality counts, which is why callers also test `run ==
// runs`.
bool is_within(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin(), c = candidate.begin();
  for (; b != base.end(); ++b, ++c)
    if (c == candidate.end() || *b != *c) return false;
  return true;
}

void checkpoint(const RunCallbacks& callbacks, const std::string& message) {
  // An empty `cancel_requested` function means "never cancel" rather than a call through an empty
  // `std::function`.
  if (callbacks.cancel_requested && callbacks.cancel_requested()) throw RunCancelled(message);
}

void require_columns(const std::vector<std::string>& missing, const std::string& label) {
  if (!missing.empty()) throw Stage2ValidationError(label + " zorunlu sütunları eksik: " + join(missing, ", "));
}

// When the column is absent, `require_columns` throws, so the dereference below is reached only
// with a found index.
std::size_t sheet_column(const io::SheetTable& table, const std::string& name, const std::string& label) {
  auto at = table.find_column(name);
  if (!at) require_columns({name}, label);
  return *at;
}

// The set removes duplicates and sorts, so `{b, a, b}` against an empty `known` set gives `[a,
// b]`.
std::vector<std::string> sorted_unknown(const std::vector<std::string>& ids, const std::set<std::string>& known) {
  std::set<std::string> unknown;
  for (const auto& id : ids)
    if (!known.count(id)) unknown.insert(id);
  return {unknown.begin(), unknown.end()};
}

// One pass over the values: all finite and not negative.
bool finite_non_negative(const io::NpyArray& m) {
  for (double v : m.values())
    if (!std::isfinite(v) || v < 0) return false;
  return true;
}

std::string number_text(std::int64_t v) { return std::to_string(v); }

}  // namespace

// ---- the snapshot copy -------------------------------------------------------------

void prepare_stage2_snapshot(const fs::path& run_dir, const fs::path& source_run_dir, int year) {
  // `canonical` resolves links, so a `workspace` that is a link pointing outside the source run
  // folder is caught by `is_within`.
  const fs::path source_dir = resolve_path(source_run_dir);
  std::error_code ec;
  const fs::path source_ws = fs::canonical(source_dir / "workspace", ec);
  if (ec) throw NotFoundError("Stage 1 workspace bulunamadı.");
  if (!is_within(source_dir, source_ws)) throw Stage2ValidationError("Stage 1 workspace koşu klasörü dışında.");

  std::vector<VerifiedSnapshotFile> entries;
  try {
    entries = verify_snapshot_manifest(source_ws, year);
  } catch (const std::exception& e) {
    throw Stage2ValidationError(std::string("Stage 1 snapshot manifest doğrulaması başarısız: ") + e.what());
  }

  // Every source is resolved before anything is created.
  struct Copy {
    fs::path source;
    std::string group;
    const VerifiedSnapshotFile* entry;
  };
  std::vector<Copy> copies;
  for (const auto& entry : entries) {
    const std::string& rel = entry.relative_path;
    // Manifest paths under `Data/` go to `Data`, those under `Results/` go to `Stage1`, and
    // anything else goes to the workspace root.
    std::string group = rel.rfind("Data/", 0) == 0 ? "Data" : rel.rfind("Results/", 0) == 0 ? "Stage1" : "";
    std::error_code rec;
    // Each relative path is resolved against the source workspace and must stay inside it; a `..`
    // step or a link leading out is refused before any copy.
    fs::path source = fs::weakly_canonical(source_ws / rel, rec);
    if (rec || !is_within(source_ws, source)) throw Stage2ValidationError("Snapshot dışına çıkan kaynak reddedildi: " + rel);
    if (!fs::is_regular_file(source, rec)) throw NotFoundError("Stage 2 snapshot girdisi bulunamadı: " + rel);
    copies.push_back(Copy{source, group, &entry});
  }

  // The new workspace is created only after every source passed, so a failed check leaves the
  // Stage 2 run folder without a workspace.
  const fs::path run = resolve_path(run_dir);
  const fs::path workspace = ensure_within(run, run / "workspace");
  if (!fs::create_directory(workspace)) throw Stage2ValidationError("Stage 2 çalışma alanı zaten var: workspace");
  for (const char* sub : {"Data", "Stage1", "Results"}) fs::create_directory(workspace / sub);

  for (const auto& copy : copies) {
    fs::path folder = copy.group.empty() ? workspace : workspace / copy.group;
    // Only the file name is kept under its group folder, so two manifest entries with the same
    // name in one group would meet `copy_options::none` and fail on the second copy.
    fs::path target = ensure_within(workspace, folder / copy.source.filename());
    try {
      fs::copy_file(copy.source, target, fs::copy_options::none);
      fs::last_write_time(target, fs::last_write_time(copy.source));
      // The modification time is copied before verifying, and each copy is checked against its own
      // manifest entry; any failure is reported as a copy verification error.
      verify_snapshot_file(target, *copy.entry);
    } catch (const std::exception& e) {
      throw Stage2ValidationError(std::string("Stage 1 snapshot kopya doğrulaması başarısız: ") + e.what());
    }
  }
}

// ---- the inputs ----------------------------------------------------------------------

std::vector<StoreDemand> Stage2Inputs::scope(const std::string& depot_id) const {
  // Stores keep the order of the monthly table, which follows the store list.
  std::vector<StoreDemand> out;
  for (const auto& row : monthly)
    if (row.assigned_district_id == depot_id) out.push_back(StoreDemand{row.store_id, row.pallet, row.frequency});
  return out;
}

std::string Stage2Inputs::district_name(const std::string& district_id) const {
  auto it = district_names.find(district_id);
  // A district absent from the list falls back to its identifier as its name.
  return it == district_names.end() ? district_id : it->second;
}

Stage2Inputs load_stage2_inputs(const fs::path& workspace, const ScenarioRequest& scenario,
                                const std::string& source_run_id) {
  Stage2Inputs in;
  in.year = scenario.year();
  in.mode = scenario.mode();
  in.source_run_id = source_run_id;
  const std::string y = std::to_string(in.year);

  // 1. The month.
  in.month = month_key(in.year, scenario.parameters().month().value_or(0));
  // The key must be four digits, a dash and a month from `01` to `12`, and the year part must
  // equal the scenario year. A key like `YYYY-13` fails the month group.
  static const std::regex month_pattern(R"(^(\d{4})-(0[1-9]|1[0-2])$)");
  std::smatch m;
  if (!std::regex_match(in.month, m, month_pattern) || m[1].str() != y)
    throw Stage2ValidationError("Stage 2 ayı YYYY-MM biçiminde ve senaryo yılıyla uyumlu olmalıdır.");

  // 2. Store and district lists.
  io::CsvTable stores = io::read_csv_table(workspace / "Data" / ("store_list_" + y + ".csv"));
  if (stores.header.empty()) throw Stage2ValidationError("Mağaza listesinde sütun yok.");
  // Store identifiers come from the first column whatever its header says; an empty row
  // contributes an empty identifier, which the uniqueness check may then meet.
  for (const auto& row : stores.rows) in.store_ids.push_back(normalize_id_text(row.empty() ? "" : row[0]));
  require_unique_ids(in.store_ids, "Mağaza listesi");
  io::CsvTable districts = io::read_csv_table(workspace / "Data" / ("district_list_" + y + ".csv"));
  auto column = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < districts.header.size(); ++i)
      if (districts.header[i] == name) return i;
    return std::nullopt;
  };
  auto id_col = column("DistrictID");
  if (!id_col) require_columns({"DistrictID"}, "İlçe listesi");
  std::optional<std::size_t> name_col;
  // The first header found in this list supplies district names.
  for (const char* name : {"District", "DistrictName", "Ilce", "İlçe", "Name", "name", "ilce", "ilçe"})
    if ((name_col = column(name))) break;
  for (const auto& row : districts.rows) {
    std::string id = normalize_id_text(*id_col < row.size() ? row[*id_col] : "");
    in.district_ids.push_back(id);
    std::string name = name_col && *name_col < row.size() ? std::string(trim_unicode_whitespace(row[*name_col])) : "";
    // A duplicate identifier overwrites its name here, but `require_unique_ids` below rejects the
    // list anyway.
    in.district_names[id] = name.empty() ? id : name;
  }
  require_unique_ids(in.district_ids, "İlçe listesi");
  // An identifier's position in its list is its row or column in the distance matrices.
  for (std::size_t i = 0; i < in.store_ids.size(); ++i) in.store_index[in.store_ids[i]] = i;
  for (std::size_t j = 0; j < in.district_ids.size(); ++j) in.district_index[in.district_ids[j]] = j;

  // 3. Selected centres.
  io::SheetTable selected = io::read_sheet_table(workspace / "Stage1" / ("selected_depots_" + y + ".xlsx"), "SelectedDepots");
  std::size_t sel_col = sheet_column(selected, "DistrictID", "Seçilen merkezler");
  for (const auto& row_ids : selected.ids) in.selected_ids.push_back(row_ids[sel_col]);
  require_unique_ids(in.selected_ids, "Seçilen merkezler");
  const std::set<std::string> district_set(in.district_ids.begin(), in.district_ids.end());
  // Each selected centre must appear in the district list.
  require_known_centres(in.selected_ids, district_set);

  // 4. The Stage 1 assignment.
  io::SheetTable assignment =
      io::read_sheet_table(workspace / "Stage1" / ("store_assignment_" + y + ".xlsx"), "StoreAssignment");
  {
    std::vector<std::string> missing;
    for (const char* c : {"StoreID", "AssignedDistrictID"})
      if (!assignment.find_column(c)) missing.push_back(c);
    require_columns(missing, "Stage 1 ataması");
  }
  const std::size_t a_store = *assignment.find_column("StoreID");
  const std::size_t a_centre = *assignment.find_column("AssignedDistrictID");
  std::vector<std::string> assigned_stores;
  std::map<std::string, std::string> assigned;
  for (const auto& row_ids : assignment.ids) assigned_stores.push_back(row_ids[a_store]);
  require_unique_ids(assigned_stores, "Stage 1 ataması StoreID");
  // Every store needs a non-empty assigned centre.
  for (std::size_t r = 0; r < assignment.rows.size(); ++r) {
    std::string centre = assignment.ids[r][a_centre];
    if (centre.empty()) throw Stage2ValidationError("Stage 1 atamasında boş merkez kimliği var.");
    assigned[assigned_stores[r]] = centre;
  }
  const std::set<std::string> store_set(in.store_ids.begin(), in.store_ids.end());
  const std::set<std::string> assigned_set(assigned_stores.begin(), assigned_stores.end());
  // The assignment must cover exactly the listed stores. For example, list `{a, b, c}` against
  // assignment `{a, b, d}` reports missing=1 (`c`) and extra=1 (`d`).
  if (assigned_set != store_set) {
    std::size_t missing = sorted_unknown(in.store_ids, assigned_set).size();
    std::size_t extra = sorted_unknown(assigned_stores, store_set).size();
    throw Stage2ValidationError("Stage 1 ataması mağaza listesiyle birebir değil (eksik=" + std::to_string(missing) +
                                ", fazla=" + std::to_string(extra) + ").");
  }
  {
    // Every centre the assignment uses must be among the selected centres.
    const std::set<std::string> selected_set(in.selected_ids.begin(), in.selected_ids.end());
    std::vector<std::string> centres;
    for (const auto& [store, centre] : assigned) centres.push_back(centre);
    if (auto unknown = sorted_unknown(centres, selected_set); !unknown.empty())
      throw Stage2ValidationError("Atamalar seçilmeyen merkez içeriyor: " + quoted_list(unknown, 5));
  }

  // 5. Demand of the month.
  Stage2Demand pallet = read_stage2_demand(workspace / "Data" / ("faz4_palet_" + y + ".xlsx"), in.year, "Palet talebi");
  Stage2Demand frequency =
      read_stage2_demand(workspace / "Data" / ("faz4_frakans_" + y + ".xlsx"), in.year, "Frekans talebi");
  // Both demand files must share the same month columns, must include the chosen month, and must
  // cover exactly the listed stores.
  if (pallet.months != frequency.months) throw Stage2ValidationError("Palet ve frekans ay sütunları uyuşmuyor.");
  if (!pallet.months.count(in.month)) throw Stage2ValidationError("Seçilen ay talep dosyalarında yok: " + in.month);
  for (const auto& [demand, label] : {std::pair{&pallet, "Palet"}, std::pair{&frequency, "Frekans"}}) {
    std::set<std::string> ids(demand->store_ids.begin(), demand->store_ids.end());
    if (ids != store_set) throw Stage2ValidationError(std::string(label) + " talebi mağaza listesiyle birebir uyuşmuyor.");
  }

  // 6. The monthly table.
  for (const auto& id : in.store_ids)
    in.monthly.push_back(Stage2Inputs::MonthlyRow{id, pallet.values[id][in.month], frequency.values[id][in.month],
                                                  assigned[id]});

  // 7-8. Matrices.
  const fs::path data = workspace / "Data";
  const std::size_t n_stores = in.store_ids.size(), n_districts = in.district_ids.size();
  in.ss = io::NpyArray::open(data / ("store_store_km_" + y + ".npy"), io::NpyAccess::sequential);
  in.ds = io::NpyArray::open(data / ("district_store_km_" + y + ".npy"), io::NpyAccess::sequential);
  const std::string managed_names[] = {"store_district_km_" + y + ".npy", "store_store_seconds_" + y + ".npy",
                                       "district_store_seconds_" + y + ".npy", "store_district_seconds_" + y + ".npy"};
  // A snapshot holds either none of the four managed matrices or all four; any other count means a
  // partial managed snapshot.
  int present = 0;
  for (const auto& name : managed_names) {
    std::error_code ec;
    if (fs::is_regular_file(data / name, ec)) ++present;
  }
  if (present != 0 && present != 4)
    throw Stage2ValidationError("Yönetilen snapshot yön/süre matrislerinin bir bölümü eksik.");
  // Requires a two-dimensional array of exactly the given shape: store-store is n_stores ×
  // n_stores and district-store is n_districts × n_stores.
  auto shaped = [](const io::NpyArray& a, std::size_t rows, std::size_t cols) {
    return a.ndim() == 2 && a.rows() == rows && a.cols() == cols;
  };
  if (!shaped(*in.ss, n_stores, n_stores))
    throw Stage2ValidationError("Mağaza-mağaza matrisi mağaza listesiyle aynı boyutta değil.");
  if (!shaped(*in.ds, n_districts, n_stores))
    throw Stage2ValidationError("İlçe-mağaza matrisi ilçe/mağaza listeleriyle aynı boyutta değil.");
  if (!finite_non_negative(*in.ss))
    throw Stage2ValidationError("Mağaza-mağaza matrisi negatif, NaN veya sonsuz mesafe içeriyor.");
  if (!finite_non_negative(*in.ds))
    throw Stage2ValidationError("İlçe-mağaza matrisi negatif, NaN veya sonsuz mesafe içeriyor.");
  if (present == 4) {
    // Expected shapes in the same order as `managed_names`. All four are checked, but only the
    // store-district kilometre matrix (`i == 0`) is kept, as `in.sd`; the duration matrices are
    // dropped after validation.
    const std::pair<std::size_t, std::size_t> shapes[] = {
        {n_stores, n_districts}, {n_stores, n_stores}, {n_districts, n_stores}, {n_stores, n_districts}};
    for (int i = 0; i < 4; ++i) {
      io::NpyArray matrix = io::NpyArray::open(data / managed_names[i], io::NpyAccess::sequential);
      if (!shaped(matrix, shapes[i].first, shapes[i].second))
        throw Stage2ValidationError(managed_names[i] + " kimlik listeleriyle aynı boyutta değil.");
      if (!finite_non_negative(matrix))
        throw Stage2ValidationError(managed_names[i] + " negatif, NaN veya sonsuz değer içeriyor.");
      if (i == 0) in.sd = std::move(matrix);
    }
  }
  // Switched to random access after the sequential validation, since the route checks look up
  // single cells.
  for (auto* matrix : {&in.ss, &in.ds, &in.sd})
    if (*matrix) (*matrix)->advise(io::NpyAccess::random);
  return in;
}

// ---- the capacity summary ----------------------------------------------------------------

std::vector<VehicleSummaryRow> vehicle_summary(const Stage2Inputs& inputs, std::int64_t capacity) {
  std::vector<VehicleSummaryRow> rows;
  for (const auto& id : inputs.selected_ids)
    rows.push_back(VehicleSummaryRow{id, inputs.district_name(id), depot_demand_stats(inputs.scope(id), capacity)});
  // Centres needing the most vehicles come first, then larger pallet totals, then identifiers in
  // ascending order as the final tie-break.
  std::stable_sort(rows.begin(), rows.end(), [](const VehicleSummaryRow& a, const VehicleSummaryRow& b) {
    if (a.stats.required_bound != b.stats.required_bound) return a.stats.required_bound > b.stats.required_bound;
    if (a.stats.total_pallet != b.stats.total_pallet) return a.stats.total_pallet > b.stats.total_pallet;
    return a.depot_id < b.depot_id;
  });
  return rows;
}

// The header has ten columns.
std::string vehicle_summary_csv(const Stage2Inputs& inputs, const std::vector<VehicleSummaryRow>& rows) {
  const std::vector<std::string> header = {"Year",          "Month",         "DepotID",          "Ilce",
                                           "StoreCount",    "TotalPallet",   "TotalVisits",      "MaxVisitsSameStore",
                                           "TrucksByCapacity", "RequiredVehicles_LB"};
  std::vector<std::vector<std::string>> lines;
  DepotDemandStats total;
  const std::string year = std::to_string(inputs.year);
  auto line = [&](const std::string& id, const std::string& name, const DepotDemandStats& s) {
    lines.push_back({year, inputs.month, id, name, number_text(s.store_count), number_text(s.total_pallet),
                     number_text(s.total_visits), number_text(s.max_store_visits), number_text(s.capacity_bound),
                     number_text(s.required_bound)});
  };
  // The `TOPLAM` row sums each column except `MaxVisitsSameStore`, which takes the maximum. For
  // example, two centres with 10 and 4 stores and max visits 3 and 5 give 14 and 5.
  for (const auto& row : rows) {
    line(row.depot_id, row.district_name, row.stats);
    total.store_count += row.stats.store_count;
    total.total_pallet += row.stats.total_pallet;
    total.total_visits += row.stats.total_visits;
    total.max_store_visits = std::max(total.max_store_visits, row.stats.max_store_visits);
    total.capacity_bound += row.stats.capacity_bound;
    total.required_bound += row.stats.required_bound;
  }
  line("TOPLAM", "", total);
  return stage2_csv_text(header, lines);
}

std::string vehicle_summary_file_name(int year, const std::string& month) {
  return "stage2_vehicle_summary_" + std::to_string(year) + "_" + month + ".csv";
}

// In single-depot mode, characters other than ASCII letters, digits, `_` and `-` are folded into a
// single underscore per run. For example, `A/ B` becomes `depot_A_B`. Every other mode uses
// `all_depots`.
std::string route_file_suffix(ScenarioMode mode, const std::string& depot_id) {
  if (mode != ScenarioMode::single_depot) return "all_depots";
  std::string out = "depot_";
  bool in_run = false;
  for (char c : depot_id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

// ---- the runner --------------------------------------------------------------------------

LegacyStage2Adapter::LegacyStage2Adapter(Settings settings) : settings_(std::move(settings)) {}

fs::path LegacyStage2Adapter::check_source(RunRegistry& registry, const ScenarioRequest& scenario) {
  return validate_stage2_source(registry, scenario).run_directory;
}

// The order is: scenario checks, folder checks, snapshot copy, input load, capacity check, then
// summary or routes. A cancellation checkpoint sits between these steps.
RunResult LegacyStage2Adapter::run_stage2(const ScenarioRequest& scenario, const fs::path& run_dir,
                                          const fs::path& source_run_dir, const RunCallbacks& callbacks) {
  // 1. Scenario.
  if (scenario.stage() != RunStage::stage2)
    throw Stage2ValidationError("LegacyStage2Adapter yalnız Stage 2 senaryosu çalıştırır.");
  const ScenarioMode mode = scenario.mode();
  if (mode != ScenarioMode::all_depots_summary && mode != ScenarioMode::all_depots_actual &&
      mode != ScenarioMode::single_depot)
    throw Stage2ValidationError("Desteklenmeyen Stage 2 modu: " + to_string(mode));

  // 2. Run folders.
  const fs::path runs = resolve_path(settings_.runs_dir());
  const fs::path run = resolve_path(run_dir);
  std::error_code ec;
  // Only the source folder is made canonical; it must exist as a directory before the containment
  // checks.
  const fs::path source = fs::canonical(source_run_dir, ec);
  if (ec || !fs::is_directory(source, ec)) throw NotFoundError("Stage 1 koşu klasörü bulunamadı.");
  // Both folders must lie strictly inside the runs directory and must differ. When a source run id
  // is given, it must equal the source folder's name.
  if (!is_within(runs, run) || run == runs) throw Stage2ValidationError("Stage 2 koşu klasörü runtime/runs dışında.");
  if (!is_within(runs, source) || source == runs)
    throw Stage2ValidationError("Stage 1 koşu klasörü runtime/runs dışında.");
  if (run == source) throw Stage2ValidationError("Stage 1 ve Stage 2 koşu klasörleri aynı olamaz.");
  if (scenario.source_run_id() && source.filename().string() != *scenario.source_run_id())
    throw Stage2ValidationError("Seçilen source_run_id ile Stage 1 koşu klasörü uyuşmuyor.");

  // Progress never goes down and stays below 100 (the registry reports 100).
  int shown = 0;
  // The percentage is clamped to 0–99 and never lowered. For example, a call with 20 after 30
  // still reports 30, though with the new phase and message.
  Progress progress = [&](int percent, const char* phase, const std::string& message) {
    shown = std::max(shown, std::clamp(percent, 0, 99));
    callbacks.progress(shown, phase, message);
  };

  checkpoint(callbacks, "Stage 2 hazırlık öncesinde iptal edildi.");
  progress(5, "preparing", "Stage 1 snapshot'ı Stage 2 çalışma alanına kopyalanıyor.");
  prepare_stage2_snapshot(run, source, scenario.year());
  callbacks.log("info", "Stage 2 girdileri kaynak koşudan yalıtıldı: " + source.filename().string());
  checkpoint(callbacks, "Stage 2 snapshot hazırlığından sonra iptal edildi.");

  progress(20, "validating", "Kimlikler, talepler ve mesafe matrisleri doğrulanıyor.");
  Stage2Inputs inputs = load_stage2_inputs(run / "workspace", scenario, source.filename().string());
  // The capacity is checked only after the inputs load, so an invalid capacity still costs a full
  // snapshot copy and validation.
  const std::int64_t capacity = scenario.parameters().vehicle_capacity();
  if (capacity <= 0) throw Stage2ValidationError("Araç kapasitesi pozitif olmalıdır.");
  checkpoint(callbacks, "Stage 2 veri doğrulamasından sonra iptal edildi.");

  if (mode == ScenarioMode::all_depots_summary) return run_summary(inputs, capacity, run, callbacks, progress);
  return run_routes(inputs, scenario, run, callbacks, progress);
}

RunResult LegacyStage2Adapter::run_summary(const Stage2Inputs& inputs, std::int64_t capacity, const fs::path& run_dir,
                                           const RunCallbacks& callbacks, const Progress& progress) {
  progress(65, "summarizing", "Tüm merkezler için araç alt sınırı hesaplanıyor.");
  std::vector<VehicleSummaryRow> rows = vehicle_summary(inputs, capacity);
  const std::string name = vehicle_summary_file_name(inputs.year, inputs.month);
  std::string csv = vehicle_summary_csv(inputs, rows);
  checkpoint(callbacks, "Stage 2 özet çıktısından önce iptal edildi.");

  progress(90, "writing", "Stage 2 araç özeti atomik olarak yazılıyor.");
  std::vector<WrittenFile> written =
      write_atomic_files(run_dir, run_dir / "workspace" / "Results", {OutputFile{name, std::move(csv)}});

  // Totals are recomputed here, apart from the CSV's own total row; fields without route work are
  // reported as zero.
  DepotDemandStats total;
  for (const auto& row : rows) {
    total.store_count += row.stats.store_count;
    total.total_pallet += row.stats.total_pallet;
    total.total_visits += row.stats.total_visits;
    total.required_bound += row.stats.required_bound;
  }
  RunResult result;
  result.metrics = Json{{"year", inputs.year},
                        {"month", inputs.month},
                        {"source_run_id", inputs.source_run_id},
                        {"mode", to_string(inputs.mode)},
                        {"depot_count", rows.size()},
                        {"solved_depot_count", rows.size()},
                        {"failed_depot_count", 0},
                        {"store_count", total.store_count},
                        {"total_pallet", total.total_pallet},
                        {"total_visits", total.total_visits},
                        {"route_count", 0},
                        {"total_distance_km", 0.0},
                        {"required_vehicles_lower_bound", total.required_bound},
                        {"batch_count", 0}};
  // A single file was written, so the front entry is the summary.
  const WrittenFile& file = written.front();
  result.artifacts.emplace_back("stage2-vehicle-summary", RunArtifactKind::stage2_vehicle_summary, file.name,
                                file.relative_path, file.size_bytes, STAGE2_CSV_MEDIA_TYPE, file.sha256);
  progress(98, "finalizing", "Stage 2 hızlı özeti tamamlandı.");
  callbacks.log("info", "Stage 2 hızlı özeti üretildi: " + name);
  return result;
}

// Builds the keyword arguments for one centre. Only that centre's stores with a positive pallet
// are sent, as a dataframe-shaped object whose index holds each store's matrix position.
// `district_index.at` throws if the depot is not in the district list. The matrices are passed as
// file paths tagged `__npy__`, not as values.
json route_engine_arguments(const Stage2Inputs& inputs, const fs::path& workspace, const std::string& depot_id,
                            std::int64_t capacity, double time_limit, const ScenarioParameters& parameters) {
  const std::string y = std::to_string(inputs.year);
  const fs::path data = workspace / "Data";
  json store_ids = json::array(), pallets = json::array(), frequencies = json::array(), centres = json::array(),
       labels = json::array();
  for (const auto& row : inputs.monthly) {
    if (row.assigned_district_id != depot_id || row.pallet <= 0) continue;
    store_ids.push_back(row.store_id);
    pallets.push_back(row.pallet);
    frequencies.push_back(row.frequency);
    centres.push_back(row.assigned_district_id);
    labels.push_back(inputs.store_index.at(row.store_id));
  }
  json scope = {{"__dataframe__",
                 {{"columns", json::array({json::array({"StoreID", store_ids}), json::array({"Pallet", pallets}),
                                           json::array({"Freq", frequencies}),
                                           json::array({"AssignedDistrictID", centres})})},
                  {"index", labels}}}};
  json kwargs = {{"depot_id", depot_id},
                 {"depot_name", inputs.district_name(depot_id)},
                 {"depot_row", inputs.district_index.at(depot_id)},
                 {"g", scope},
                 {"store_index", inputs.store_index},
                 {"SS", {{"__npy__", (data / ("store_store_km_" + y + ".npy")).string()}}},
                 {"DS", {{"__npy__", (data / ("district_store_km_" + y + ".npy")).string()}}},
                 {"capacity", capacity},
                 {"batch_size", parameters.batch_size()},
                 {"fixed_cost", parameters.fixed_vehicle_cost()}};
  // A whole-number limit is sent as an integer (60.0 becomes 60); a fractional one such as 12.5
  // stays a float.
  if (time_limit == std::floor(time_limit)) kwargs["time_limit_seconds"] = static_cast<std::int64_t>(time_limit);
  else kwargs["time_limit_seconds"] = time_limit;
  // The store-district matrix is passed only for managed snapshots, which are the ones that load
  // it.
  if (inputs.managed()) kwargs["SD"] = {{"__npy__", (data / ("store_district_km_" + y + ".npy")).string()}};
  return kwargs;
}

namespace {

// A module name of its own for every run, from the run folder's name.
std::string engine_module_name(const fs::path& run_dir) {
  std::string name = "velotrasan_stage2_run_";
  const std::string folder = run_dir.filename().string();
  for (char c : folder)
    name.push_back((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
  return name;
}

}  // namespace

std::string route_file_name(int year, const std::string& month, const std::string& suffix) {
  return "stage2_routes_" + std::to_string(year) + "_" + month + "_" + suffix + ".csv";
}

std::string route_summary_file_name(int year, const std::string& month, const std::string& suffix) {
  return "stage2_route_summary_" + std::to_string(year) + "_" + month + "_" + suffix + ".csv";
}

RunResult LegacyStage2Adapter::run_routes(const Stage2Inputs& inputs, const ScenarioRequest& scenario,
                                          const fs::path& run_dir, const RunCallbacks& callbacks,
                                          const Progress& progress) {
  std::vector<std::string> centres = inputs.selected_ids;
  // A single-depot run normalises the requested id the same way as the lists were normalised, and
  // requires it to be a selected centre; otherwise every selected centre is solved.
  if (inputs.mode == ScenarioMode::single_depot) {
    std::string id = normalize_id_text(scenario.parameters().depot_id().value_or(""));
    if (std::find(centres.begin(), centres.end(), id) == centres.end())
      throw Stage2ValidationError("Tek depo çözümünde depot_id seçilen Stage 1 merkezlerinden biri olmalıdır.");
    centres = {id};
  }
  const std::int64_t capacity = scenario.parameters().vehicle_capacity();
  const fs::path workspace = run_dir / "workspace";

  // The engine, loaded afresh in a host process of this run.
  progress(28, "loading_solver", "OR-Tools rota çekirdeği yükleniyor.");
  const fs::path script = settings_.legacy_src_dir() / STAGE2_ENGINE_SCRIPT;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) throw NotFoundError("Stage 2 gerçek rota motoru bulunamadı: " + script.string());
  const double time_limit = solver_time_limit(scenario.parameters().time_limit_seconds());
  // One engine instance is created per run and reused for every centre; its module name comes from
  // the run folder.
  Stage2RouteEngine engine(stage2_engine_host_options(settings_.python_executable, workspace), script,
                           engine_module_name(run_dir), inputs.managed());

  // Centre by centre.
  const std::size_t n = centres.size();
  const std::string count = std::to_string(n);
  std::vector<CentreSummaryRow> summaries;
  json all_rows = json::array();
  RouteExpectation expected;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& depot_id = centres[i];
    const std::string index = std::to_string(i + 1);
    checkpoint(callbacks, "Stage 2 merkez " + index + "/" + count + " öncesinde iptal edildi.");
    std::vector<StoreDemand> scope;
    // The same positive-pallet filter as `route_engine_arguments`, so the stats describe exactly
    // the stores the engine receives.
    for (const auto& store : inputs.scope(depot_id))
      if (store.pallet > 0) scope.push_back(store);
    DepotDemandStats stats = depot_demand_stats(scope, capacity);
    // The percentage spreads over 30–81 as centres finish. For example, with 4 centres the third
    // (i = 2) reports 30 + floor(0.5 × 52) = 56. The `max` with 1 keeps the division defined.
    const double done = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, n));
    progress(30 + static_cast<int>(std::floor(done * 52)), "routing",
             "Merkez " + index + "/" + count + " çözülüyor: " + depot_id);

    std::optional<EngineCentreAnswer> answer =
        engine.solve(route_engine_arguments(inputs, workspace, depot_id, capacity, time_limit, scenario.parameters()),
                     depot_id, callbacks.cancel_requested);
    // An empty answer means the solve stopped on a cancellation request.
    if (!answer)
      throw RunCancelled("Stage 2 merkez " + index + "/" + count + " solver çalışması sırasında iptal edildi.");
    checkpoint(callbacks, "Stage 2 merkez " + index + "/" + count + " sonrasında iptal edildi.");
    if (!answer->ok) throw Error("Stage 2 rota çözümü başarısız: Depot=" + depot_id);
    // The engine's summary is checked against the stats computed here before its rows are kept.
    CoreSummary core = check_core_summary(answer->summary, depot_id, stats);

    for (auto& row : answer->rows) all_rows.push_back(std::move(row));
    summaries.push_back(CentreSummaryRow{depot_id, inputs.district_name(depot_id), stats, core});
    expected.solved_centres.insert(depot_id);
    // Each solved store's pallet, centre and expected visit count feed the route reconciliation.
    for (const auto& store : scope)
      expected.stores[store.store_id] = RouteExpectation::Store{
          store.pallet, depot_id, visit_count(store.pallet, store.frequency, capacity)};
    callbacks.log("info", "Stage 2 merkez çözümü tamamlandı: " + depot_id + " (" + core.status + ")");
  }

  // All rows together, then the reconciliation.
  progress(84, "validating_routes", "Rotalar talep, kapasite ve mesafe ile uzlaştırılıyor.");
  // The views read the matrices' values in place, so they depend on `inputs` holding the arrays
  // until verification ends.
  auto view = [](const io::NpyArray& m) { return KmMatrix{m.values(), m.rows(), m.cols()}; };
  expected.store_index = inputs.store_index;
  expected.district_index = inputs.district_index;
  expected.capacity = capacity;
  expected.ss = view(*inputs.ss);
  expected.ds = view(*inputs.ds);
  if (inputs.sd) expected.sd = view(*inputs.sd);
  VerifiedRoutes routes = verify_route_rows(all_rows, expected, inputs.year, inputs.month);
  std::vector<std::vector<std::string>> summary_rows =
      reconcile_route_summary(summaries, routes, inputs.year, inputs.month);
  checkpoint(callbacks, "Stage 2 rota çıktıları yazılmadan önce iptal edildi.");

  progress(92, "writing", "Stage 2 rota ve merkez özetleri atomik olarak yazılıyor.");
  // The suffix depends on the first centre only in single-depot mode, where it is the only centre.
  const std::string suffix = route_file_suffix(inputs.mode, centres.front());
  const std::string routes_name = route_file_name(inputs.year, inputs.month, suffix);
  const std::string summary_name = route_summary_file_name(inputs.year, inputs.month, suffix);
  std::vector<WrittenFile> written = write_atomic_files(
      run_dir, workspace / "Results",
      {OutputFile{routes_name, stage2_csv_text(route_file_columns(), routes.rows)},
       OutputFile{summary_name, stage2_csv_text(route_summary_columns(), summary_rows)}});

  const DepotDemandStats total = summed_stats(summaries);
  RunResult result;
  result.metrics = Json{{"year", inputs.year},
                        {"month", inputs.month},
                        {"source_run_id", inputs.source_run_id},
                        {"mode", to_string(inputs.mode)},
                        {"depot_count", n},
                        {"solved_depot_count", n},
                        {"failed_depot_count", 0},
                        {"store_count", total.store_count},
                        {"total_pallet", total.total_pallet},
                        {"total_visits", total.total_visits},
                        {"route_count", routes.tour_count},
                        {"total_distance_km", routes.total_distance_km},
                        {"required_vehicles_lower_bound", total.required_bound},
                        {"batch_count", routes.batch_count}};
  // `written` keeps the order of the files passed in, so index 0 is the routes CSV and index 1 is
  // the centre summary.
  result.artifacts.emplace_back("stage2-routes", RunArtifactKind::stage2_routes, written[0].name,
                                written[0].relative_path, written[0].size_bytes, STAGE2_CSV_MEDIA_TYPE,
                                written[0].sha256);
  result.artifacts.emplace_back("stage2-route-summary", RunArtifactKind::stage2_route_summary, written[1].name,
                                written[1].relative_path, written[1].size_bytes, STAGE2_CSV_MEDIA_TYPE,
                                written[1].sha256);
  progress(98, "finalizing", "Stage 2 rota sonuçları tamamlandı.");
  callbacks.log("info", "Stage 2 rota çıktıları üretildi: " + routes_name + ", " + summary_name);
  return result;
}

}  // namespace velotrasan
