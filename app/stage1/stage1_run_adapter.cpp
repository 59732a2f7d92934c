/*
 * Prepares and runs Stage 1 in a fresh, isolated workspace inside the run folder. It copies the
 * year's inputs into that workspace, either from the managed network and matrix catalogs (through
 * the `ManagedInputsResolver`) or from the older `Data/` folder. It then copies the year's demand
 * workbooks, calls `run_stage1` of the Python engine script in a host process with the workspace
 * as its root, and checks that the three result workbooks exist. Finally it writes and verifies a
 * snapshot manifest when the copied masters allow it, and returns the workbooks as artifacts with
 * metrics built from the engine's answer.
 */
#include "app/stage1/stage1_run_adapter.h"

#include <algorithm>
#include <fstream>

#include "app/core/engine_host.h"
#include "app/core/input_hashes.h"
#include "app/core/project_data.h"
#include "app/core/text.h"
#include "app/demand/data_catalog.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/matrix/matrix_catalog.h"
#include "app/network/network_catalog.h"

#ifndef VELOTRASAN_ENGINE_MODULE_DIR
// With no module folder given at build time, `engine_module_dir` returns an empty path, and
// `run_stage1` then adds nothing to the engine's import path.
#define VELOTRASAN_ENGINE_MODULE_DIR ""
#endif

namespace velotrasan {

namespace {

// Returns an owning copy, so the result outlives the row text it was taken from.
std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

// Copies a file byte for byte and keeps its modification time.
void copy_input(const fs::path& source, const fs::path& target) {
  // With `copy_options::none`, `copy_file` throws if the target already exists, so an input is
  // never written over inside the workspace.
  fs::copy_file(source, target, fs::copy_options::none);
  fs::last_write_time(target, fs::last_write_time(source));
}

// The `error_code` overload is used, so a path that cannot be inspected counts as missing rather
// than throwing a filesystem error; the message shows `shown` rather than the resolved path.
void require_file(const fs::path& path, const std::string& shown) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw Stage1Error("Girdi dosyası bulunamadı: " + shown);
}

// Fixed centres of the managed district master, one identifier per line.
void write_fixed_depots(const fs::path& district_master, const fs::path& target) {
  // Columns are found by exact header text; if a header repeats, the last matching column wins
  // because the loop keeps overwriting the index.
  io::CsvTable table = io::read_csv_table(district_master);
  std::optional<std::size_t> fixed_col, id_col;
  for (std::size_t i = 0; i < table.header.size(); ++i) {
    if (table.header[i] == "IsFixed") fixed_col = i;
    if (table.header[i] == "DistrictID") id_col = i;
  }
  std::string text;
  if (fixed_col && id_col) {
    for (const auto& row : table.rows) {
      // Rows too short to hold the flag column are skipped, as are rows whose flag `truthy_flag`
      // rejects; a flagged row with a blank or missing identifier adds nothing.
      if (*fixed_col >= row.size() || !truthy_flag(row[*fixed_col])) continue;
      std::string id = *id_col < row.size() ? trim(row[*id_col]) : "";
      if (!id.empty()) text += id + "\n";
    }
  }
  // The run needs at least one fixed centre, so a master with no flagged row, or without either
  // column, stops the run here.
  if (text.empty()) throw Stage1Error("Etkin ağ ana verisinde sabit aktarma merkezi bulunamadı.");
  exclusive_write_bytes(target, text);
}

// State gathered while the workspace is filled and read again when the run decides whether and how
// to seal it.
struct Workspace {
  fs::path root;
  fs::path data;
  fs::path results;
  // Set only on the managed path, after the demand fields have been added and all nine
  // network/matrix fields found non-empty; it selects the managed manifest and adds the provenance
  // keys to the metrics.
  std::optional<SnapshotProvenance> provenance;  // managed inputs only
  // True only when both workbook masters were found and copied on the older path; a single master
  // is still copied but leaves this false, and then no manifest is written.
  bool masters_copied = false;                   // both .xlsm masters (older inputs)
};

// Describes a result workbook by its path relative to the run folder in forward-slash form, its
// size and its SHA-256. For example, `<run>/workspace/Results/kpi_stage1_Y.xlsx` becomes
// `workspace/Results/kpi_stage1_Y.xlsx`. Every artifact built here is labelled with the XLSX media
// type.
RunArtifact artifact_for(const fs::path& run_dir, const fs::path& file, const char* id, RunArtifactKind kind) {
  std::string relative = fs::relative(file, run_dir).generic_string();
  return RunArtifact(id, kind, file.filename().string(), relative, static_cast<std::int64_t>(fs::file_size(file)),
                     XLSX_MEDIA_TYPE, sha256_file(file));
}

}  // namespace

fs::path LegacyStage1Adapter::engine_module_dir() { return VELOTRASAN_ENGINE_MODULE_DIR; }

// The lambda captures a copy of the settings and opens new catalogs on each call. It returns
// nullopt when the year has no active network revision. Otherwise it lists the thirteen source
// files under their `Data/` target names. Provenance fields the catalogs leave unset become empty
// strings, which `run_stage1` rejects before sealing.
ManagedInputsResolver catalog_managed_inputs(const Settings& settings) {
  return [settings](int year) -> std::optional<ManagedStage1Inputs> {
    NetworkCatalog networks(settings);
    if (!networks.active_revision_id(year)) return std::nullopt;
    std::optional<NetworkSnapshot> network = networks.network_snapshot(year, true);
    matrix::DigestMemo memo;
    matrix::MatrixSnapshot m = matrix::MatrixCatalog(settings).matrix_snapshot(*network, &memo);
    const std::string y = std::to_string(year);
    ManagedStage1Inputs inputs;
    // An absent source is recorded as an empty path, which fails the regular-file check in
    // `run_stage1`.
    auto add = [&](const std::string& target, const std::optional<fs::path>& source) {
      // A missing source is reported before anything is copied.
      inputs.files.emplace_back("Data/" + target, source.value_or(fs::path()));
    };
    add("district_store_km_" + y + ".npy", m.ds_distance_path);
    add("store_store_km_" + y + ".npy", m.ss_distance_path);
    add("store_district_km_" + y + ".npy", m.sd_distance_path);
    add("district_store_seconds_" + y + ".npy", m.ds_duration_path);
    add("store_store_seconds_" + y + ".npy", m.ss_duration_path);
    add("store_district_seconds_" + y + ".npy", m.sd_duration_path);
    add("store_list_" + y + ".csv", network->store_list_path);
    add("district_list_" + y + ".csv", network->district_list_path);
    add("store_master.csv", network->store_master_path);
    add("district_master.csv", network->district_master_path);
    add("matrix_manifest.json", m.manifest_path);
    add("matrix_store_ids.csv", m.store_ids_path);
    add("matrix_district_ids.csv", m.district_ids_path);
    inputs.district_master = network->district_master_path;
    SnapshotProvenance& p = inputs.provenance;
    p.network_revision_id = network->revision_id.value_or("");
    p.network_hash = network->network_hash.value_or("");
    p.matrix_revision_id = m.revision_id.value_or("");
    p.matrix_hash = m.matrix_hash.value_or("");
    p.matrix_manifest_sha256 = m.manifest_sha256.value_or("");
    p.matrix_provider = m.provider.value_or("");
    p.store_order_hash = m.store_order_hash.value_or("");
    p.district_order_hash = m.district_order_hash.value_or("");
    p.coordinate_hash = m.coordinate_hash.value_or("");
    return inputs;
  };
}

// `settings_` is declared before `managed_`, so it is already initialised when the default
// resolver is built from it; reversing the members would hand the resolver a moved-from object.
LegacyStage1Adapter::LegacyStage1Adapter(Settings settings, ManagedInputsResolver managed)
    : settings_(std::move(settings)),
      managed_(managed ? std::move(managed) : catalog_managed_inputs(settings_)) {}

// Reports progress at 5, 15, 25, 90 and 98. Cancellation is checked only before the workspace is
// made and after the inputs are copied; once the engine call starts, this code polls for nothing.
RunResult LegacyStage1Adapter::run_stage1(const ScenarioRequest& scenario, const fs::path& run_dir,
                                          const RunCallbacks& callbacks) {
  const int year = scenario.year();
  const std::string y = std::to_string(year);
  if (callbacks.cancel_requested()) throw RunCancelled("Çalışma başlamadan iptal edildi.");
  callbacks.progress(5, "preparing", "Yalıtılmış senaryo klasörü hazırlanıyor.");

  // Workspace: Data/ and Results/ are new.
  Workspace ws;
  // Both sub-folders must be created here; if `Data` or `Results` already exists,
  // `create_directory` returns false and the run stops. This keeps a second run from mixing with
  // an earlier workspace in the same folder.
  ws.root = ensure_within(run_dir, run_dir / "workspace");
  ws.data = ws.root / "Data";
  ws.results = ws.root / "Results";
  fs::create_directories(ws.root);
  if (!fs::create_directory(ws.data) || !fs::create_directory(ws.results))
    throw Stage1Error("Çalışma klasörü zaten var: " + ws.root.string());

  // Every source is checked before the first copy, so a missing matrix or list leaves the
  // workspace without a partial set of managed inputs.
  std::optional<ManagedStage1Inputs> managed = managed_(year);
  if (managed) {
    for (const auto& [target, source] : managed->files) {
      std::error_code ec;
      if (!fs::is_regular_file(source, ec)) throw Stage1Error("Etkin matris revizyonunda yön/süre dosyası eksik.");
    }
    for (const auto& [target, source] : managed->files) copy_input(source, ensure_within(ws.root, ws.root / target));
    write_fixed_depots(managed->district_master, ws.root / "fixed_depots.txt");
  } else {
    // The older layout: each file is looked up under its year-suffixed name first and its plain
    // name second, but is always copied under the year-suffixed name the engine expects.
    const fs::path data = settings_.data_dir();
    const std::pair<std::string, std::string> legacy[] = {
        {"district_store_km_" + y + ".npy", "district_store_km.npy"},
        {"store_store_km_" + y + ".npy", "store_store_km.npy"},
        {"district_list_" + y + ".csv", "district_list.csv"},
        {"store_list_" + y + ".csv", "store_list.csv"},
    };
    for (const auto& [preferred, fallback] : legacy) {
      ResolvedFile file = resolve_year_file(data, preferred, fallback);
      if (!file.path) throw Stage1Error("Girdi dosyası bulunamadı: " + preferred);
      if (preferred.ends_with(".npy")) {
        // Older matrices may hold any numeric type; the engine gets float64.
        io::copy_npy_as_float64(*file.path, ws.data / preferred);
        // The converted copy gets the source's modification time, matching what `copy_input` does
        // for the other files.
        fs::last_write_time(ws.data / preferred, fs::last_write_time(*file.path));
      } else {
        copy_input(*file.path, ws.data / preferred);
      }
    }
    int masters = 0;
    for (const char* master : {"store-store.xlsm", "district-store.xlsm"}) {
      std::error_code ec;
      if (fs::is_regular_file(data / master, ec)) {
        copy_input(data / master, ws.data / master);
        ++masters;
      }
    }
    ws.masters_copied = masters == 2;
  }

  // Demand of the year: the active revision, or Data/.
  DemandSnapshot demand = DataCatalog(settings_).demand_snapshot(year);
  const fs::path frequency = demand.paths.at(DataKind::frequency);
  const fs::path pallet = demand.paths.at(DataKind::pallet);
  require_file(frequency, frequency.string());
  copy_input(frequency, ws.data / ("faz4_frakans_" + y + ".xlsx"));
  require_file(pallet, pallet.string());
  copy_input(pallet, ws.data / ("faz4_palet_" + y + ".xlsx"));

  // The managed provenance is completed with the demand revision and a hash of both demand files.
  // Only the network and matrix fields are required to be non-empty.
  if (managed) {
    SnapshotProvenance p = managed->provenance;
    p.demand_revision_id = demand.revision_id;
    p.demand_hash = demand_hash(sha256_file(frequency), sha256_file(pallet));
    for (const std::string* value : {&p.network_revision_id, &p.network_hash, &p.matrix_revision_id, &p.matrix_hash,
                                     &p.matrix_manifest_sha256, &p.matrix_provider, &p.store_order_hash,
                                     &p.district_order_hash, &p.coordinate_hash})
      if (value->empty()) throw Stage1Error("Yönetilen ağ/matris provenance alanları eksik.");
    ws.provenance = p;
  } else {
    // Without managed inputs, `fixed_depots.txt` is taken from the project root first and from the
    // data folder second; `ec` is only a sink for the non-throwing checks.
    fs::path fixed = settings_.project_root / "fixed_depots.txt";
    std::error_code ec;
    if (!fs::is_regular_file(fixed, ec)) fixed = settings_.data_dir() / "fixed_depots.txt";
    if (!fs::is_regular_file(fixed, ec)) throw Stage1Error("fixed_depots.txt bulunamadı.");
    copy_input(fixed, ws.root / "fixed_depots.txt");
  }

  callbacks.log("info", "Girdiler yalıtılmış çalışma alanına kopyalandı.");
  callbacks.progress(15, "inputs_ready", "Girdi kopyaları hazır; Stage 1 yükleniyor.");
  if (callbacks.cancel_requested()) throw RunCancelled("Girdiler hazırlandıktan sonra çalışma iptal edildi.");

  // The engine, loaded afresh in a host process of this run.
  const fs::path script = settings_.legacy_src_dir() / "stage1_depot_selection.py";
  // The engine runs with the workspace as its working directory, so relative paths inside the
  // script resolve against the copied inputs.
  EngineHostOptions options;
  options.python = settings_.python_executable;
  options.working_directory = ws.root;
  if (!engine_module_dir().empty()) options.import_paths.push_back(engine_module_dir());
  EngineProcess engine(options);
  try {
    engine.load(script, "run_stage1");
  } catch (const EngineLoadError& e) {
    // Each load failure reason becomes a `Stage1Error` with a fixed message.
    switch (e.reason()) {
      case EngineLoadError::Reason::missing_script:
        throw Stage1Error("Stage 1 betiği bulunamadı: " + script.string());
      case EngineLoadError::Reason::cannot_start:
      case EngineLoadError::Reason::load_failed:
        // The run's error keeps the fixed text; the Python cause goes to its log.
        callbacks.log("error", "Stage 1 modülü yükleme hatası: " + e.detail());
        throw Stage1Error("Stage 1 modülü yüklenemedi: " + script.string());
      case EngineLoadError::Reason::missing_function:
        throw Stage1Error("Eski Stage 1 betiğinde run_stage1 fonksiyonu bulunamadı.");
    }
  }
  callbacks.progress(25, "optimizing",
                     "Aktarma merkezi seçimi çalışıyor. Bu adım başladıktan sonra iptal ilk güvenli noktada "
                     "uygulanır.");
  CapturedOutput output;
  const auto& params = scenario.parameters();
  // The keyword arguments of `run_stage1`: the workspace root, the year, and the scenario's depot
  // count, pallet weight and swap pass limit.
  Json result = engine.call({{"root", ws.root.string()},
                             {"year", year},
                             {"k_total", params.depot_count()},
                             {"alpha", params.pallet_weight()},
                             {"swap_max_passes", params.swap_passes()}},
                            &output);
  // Captured engine output goes to the run log trimmed, with blank lines dropped; stdout lines are
  // logged as info and stderr lines as warnings.
  for (const auto& line : output.stdout_lines)
    if (!trim(line).empty()) callbacks.log("info", trim(line));
  for (const auto& line : output.stderr_lines)
    if (!trim(line).empty()) callbacks.log("warning", trim(line));

  callbacks.progress(90, "collecting", "Stage 1 tamamlandı; çıktı dosyaları doğrulanıyor.");
  const fs::path selected = ws.results / ("selected_depots_" + y + ".xlsx");
  const fs::path assignment = ws.results / ("store_assignment_" + y + ".xlsx");
  const fs::path kpi = ws.results / ("kpi_stage1_" + y + ".xlsx");
  std::vector<std::string> missing;
  // All three workbooks are checked before reporting, so one error names every missing file. For
  // example, a run with only `selected_depots` fails with `['store_assignment_Y.xlsx',
  // 'kpi_stage1_Y.xlsx']`.
  for (const auto& p : {selected, assignment, kpi}) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) missing.push_back("'" + p.filename().string() + "'");
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    throw Stage1Error("Stage 1 beklenen çıktıları üretmedi: [" + list + "]");
  }

  // Seal the workspace, and check the seal at once.
  std::error_code ec;
  // A manifest with provenance is written only for managed inputs whose two CSV masters reached
  // `Data/`. The older path gets a manifest without provenance only when both workbook masters
  // were copied. Otherwise nothing is sealed. Each manifest is verified right after it is written.
  const bool managed_masters = managed && fs::is_regular_file(ws.data / "store_master.csv", ec) &&
                               fs::is_regular_file(ws.data / "district_master.csv", ec);
  if (managed_masters) {
    write_snapshot_manifest(ws.root, year, ws.provenance);
    verify_snapshot_manifest(ws.root, year);
  } else if (ws.masters_copied) {
    write_snapshot_manifest(ws.root, year, std::nullopt);
    verify_snapshot_manifest(ws.root, year);
  }

  RunResult run_result;
  run_result.artifacts.push_back(artifact_for(run_dir, selected, "selected-depots", RunArtifactKind::selected_depots));
  run_result.artifacts.push_back(
      artifact_for(run_dir, assignment, "store-assignment", RunArtifactKind::store_assignment));
  run_result.artifacts.push_back(artifact_for(run_dir, kpi, "stage1-kpi", RunArtifactKind::stage1_kpi));
  Json metrics;
  metrics["year"] = year;
  metrics["selected_depot_count"] = params.depot_count();
  metrics["pallet_weight"] = params.pallet_weight();
  // The two weights add up to one; for example, a pallet weight of 0.7 gives a frequency weight of
  // 0.3.
  metrics["frequency_weight"] = 1.0 - params.pallet_weight();
  // The objective is required and must be numeric; any other shape of answer fails the run even
  // though the three workbooks exist.
  if (!result.is_object() || !result.contains("objective") || !result["objective"].is_number())
    throw Stage1Error("Stage 1 motoru sayısal bir amaç değeri döndürmedi.");
  metrics["objective"] = result["objective"];
  // The store count is read from a dataframe-style object's row count or from an array's length;
  // any other answer leaves it null in the metrics.
  Json store_count = nullptr;
  if (result.is_object() && result.contains("store_assignment_df")) {
    const Json& df = result["store_assignment_df"];
    if (df.is_object() && df.contains("__dataframe__")) store_count = df["__dataframe__"]["rows"];
    else if (df.is_array()) store_count = df.size();
  }
  metrics["store_count"] = store_count;
  // On the managed path, each provenance field is also added to the metrics under its own key.
  if (ws.provenance) {
    const OJson provenance = ws.provenance->to_json();
    for (const auto& [key, value] : provenance.items()) metrics[key] = value;
  }
  run_result.metrics = metrics;
  callbacks.progress(98, "finalizing", "Sonuç bilgileri kaydediliyor.");
  return run_result;
}

}  // namespace velotrasan
