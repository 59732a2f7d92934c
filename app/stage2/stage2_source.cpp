/*
 * Decides whether a Stage 1 run can serve as the source of a Stage 2 scenario.
 * inspect_stage2_source runs the checks in a fixed order: run status and stage, the workspace
 * path, the registered artifacts (kind, name, path, size, SHA-256), the snapshot manifest with its
 * provenance, and the content of the result and data files. Each passed step appends a Turkish
 * message to context.checks. The first failure throws Ineligible, which is caught once at the end
 * and turned into an ineligible context. validate, review and list build on that single
 * inspection.
 */
#include "app/stage2/stage2_source.h"

#include <algorithm>
#include <cmath>

#include "app/core/normalization.h"
#include "app/core/runs.h"
#include "app/core/text.h"
#include "app/io/csv.h"
#include "app/stage1/snapshot_manifest.h"
#include "app/stage2/stage2_demand.h"

namespace velotrasan {

namespace {

// check_artifacts builds the expected file name as stem + "_" + year + ".xlsx", so "kpi_stage1"
// with year Y must be registered as "kpi_stage1_Y.xlsx".
struct ArtifactSpec {
  const char* id;
  RunArtifactKind kind;
  const char* stem;  // file name without "_{year}.xlsx"
};
// Checked in this order, and the first artifact that fails decides the reported message.
constexpr ArtifactSpec kStage1Artifacts[] = {
    {"selected-depots", RunArtifactKind::selected_depots, "selected_depots"},
    {"store-assignment", RunArtifactKind::store_assignment, "store_assignment"},
    {"stage1-kpi", RunArtifactKind::stage1_kpi, "kpi_stage1"},
};

// A check failed: the context becomes ineligible with this message.
struct Ineligible {
  // Copied verbatim into context.message when inspect_stage2_source catches it.
  std::string message;
};

// The separator goes only between items: {"A","B"} with ", " gives "A, B", and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// A numeric cell value: numbers, and texts that read as decimal numbers;
// absent cells are NaN. nullopt for anything else.
std::optional<double> number_of(const io::TableValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (std::holds_alternative<std::monostate>(v)) return std::nan("");
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string t(trim_unicode_whitespace(*s));
    if (t.empty()) return std::nan("");
    // Texts holding an x are refused before strtod runs, because strtod would also accept
    // hexadecimal forms such as "0x1A".
    if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    double out = std::strtod(t.c_str(), &end);
    // The whole trimmed text must be consumed, so "12abc" stops at 'a' and yields nullopt. Texts
    // that strtod reads as inf or nan pass here and are rejected by the caller's finiteness check.
    if (end == t.c_str() || *end != '\0') return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Booleans count as they are and blanks are false. Any other cell is trimmed and compared
// caselessly against 1, x, yes, evet and true, so "0" or "hayır" is false.
bool fixed_flag(const io::TableValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (is_blank(v)) return false;
  std::string key = caseless_key(trim_unicode_whitespace(io::table_value_text(v)));
  return key == "1" || key == "x" || key == "yes" || key == "evet" || key == "true";
}

// Every read failure, a missing sheet included, becomes a Stage2SourceError naming the label and
// the sheet; the original message is dropped.
io::SheetTable read_result_sheet(const fs::path& path, const std::string& sheet, const std::string& label) {
  try {
    return io::read_sheet_table(path, sheet);
  } catch (const std::exception&) {
    throw Stage2SourceError(label + " okunamadı veya '" + sheet + "' sayfası eksik.");
  }
}

// Positions come back in the order the columns were requested, so callers index them as sel[0],
// sel[1] and so on. All missing names are reported together rather than only the first.
std::vector<std::size_t> require_columns(const io::SheetTable& table, const std::vector<std::string>& columns,
                                         const std::string& label) {
  std::vector<std::size_t> at;
  std::vector<std::string> missing;
  for (const auto& c : columns) {
    auto i = table.find_column(c);
    if (!i) missing.push_back(c);
    else at.push_back(*i);
  }
  if (!missing.empty()) throw Stage2SourceError(label + " sütunları eksik: " + join(missing, ", "));
  return at;
}

// Each artifact must match its registered kind and name, its registered relative path and resolved
// location, be a regular file of the recorded size, and carry a matching SHA-256. The hash is
// checked last, so a size mismatch never costs a full hash.
void check_artifacts(RunRegistry& registry, const std::string& run_id, const fs::path& workspace, int year) {
  for (const auto& wanted : kStage1Artifacts) {
    const std::string name = std::string(wanted.stem) + "_" + std::to_string(year) + ".xlsx";
    std::string detail;
    try {
      auto [artifact, path] = registry.resolve_artifact(run_id, wanted.id);
      if (artifact.kind() != wanted.kind || artifact.name() != name) {
        detail = std::string(wanted.id) + " artifact kaydı beklenen tür/ad ile uyuşmuyor.";
      } else {
        // The registry's resolved path must point at exactly this file under workspace/Results,
        // not merely at a file with the same name elsewhere.
        const fs::path expected = resolve_path(workspace / "Results" / name);
        std::error_code ec;
        if (artifact.relative_path() != "workspace/Results/" + name || resolve_path(path) != expected ||
            !fs::is_regular_file(expected, ec) ||
            static_cast<std::int64_t>(fs::file_size(expected)) != artifact.size_bytes()) {
          detail = std::string(wanted.id) + " artifact dosya/bütünlük kaydı doğrulanamadı.";
        } else if (!artifact.sha256() || sha256_file_cached(expected) != *artifact.sha256()) {
          detail = std::string(wanted.id) + " artifact bütünlük özeti doğrulanamadı.";
        }
      }
    } catch (const NotFoundError&) {
      // An unregistered artifact reports only its quoted id as the detail.
      detail = std::string("'") + wanted.id + "'";
    } catch (const std::exception&) {
      detail = "artifact dosyası okunamadı";
    }
    if (!detail.empty()) throw Ineligible{"Kaynak Stage 1 artifact bütünlük doğrulaması başarısız: " + detail};
  }
}

// Verifies the seal; returns its relative paths and whether it is the
// managed form.
std::pair<std::vector<std::string>, bool> check_snapshot(const fs::path& workspace, int year, const RunPublic& run) {
  try {
    // Sealed files whose identity did not change since they were last
    // hashed keep their digest; the run verifies every byte before it copies.
    std::vector<VerifiedSnapshotFile> entries = verify_snapshot_manifest(workspace, year, SnapshotDigests::memo);
    // The manifest was verified just now; its provenance is read without a
    // second full verification.
    Json manifest = read_json_file(workspace / SNAPSHOT_MANIFEST_NAME);
    bool managed = false;
    // Schema version 2 is the managed form. Every provenance key must appear in the run's result
    // metrics with an equal value, and the dump/parse round trip converts the ordered JSON value
    // into the metrics' JSON type for comparison.
    if (manifest.value("schema_version", 0) == 2) {
      managed = true;
      OJson provenance = SnapshotProvenance::from_json(manifest.at("provenance")).to_json();
      // A run without a result compares against an empty object, so any provenance key then fails.
      const Json metrics = run.result ? run.result->metrics : Json::object();
      for (const auto& [key, value] : provenance.items())
        if (!metrics.is_object() || !metrics.contains(key) || metrics[key] != Json::parse(value.dump()))
          throw SnapshotManifestError("Yönetilen snapshot provenance değerleri Stage 1 koşu metriğiyle eşleşmiyor.");
    }
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.relative_path);
    // Sorting makes input_files independent of the manifest's entry order.
    std::sort(paths.begin(), paths.end());
    return {paths, managed};
  } catch (const std::exception& e) {
    throw Ineligible{std::string("Kaynak Stage 1 snapshot doğrulaması başarısız: ") + e.what()};
  }
}

// Column 0 is skipped. The remaining headers must be exactly Y-01 through Y-12 in order, so an
// extra, missing or reordered month fails. Excel date headers are keyed by their year and month,
// so a date cell and the text "Y-03" both match March.
void check_demand_months(const fs::path& path, int year, const std::string& label) {
  io::SheetTable table = io::read_sheet_table(path);
  std::vector<std::string> months;
  for (std::size_t i = 1; i < table.header.size(); ++i) months.push_back(demand_month_key(table.header[i]));
  std::vector<std::string> expected;
  for (int m = 1; m <= 12; ++m) expected.push_back(month_key(year, m));
  if (months != expected)
    throw Stage2SourceError(label + " talep ayları " + std::to_string(year) + " için 12 aylık sözleşmeyle uyuşmuyor.");
}

// The content checks; fills the centre options and identifiers.
void check_content(const fs::path& workspace, int year, Stage2SourceSnapshot& out) {
  const std::string y = std::to_string(year);
  io::SheetTable selected =
      read_result_sheet(workspace / "Results" / ("selected_depots_" + y + ".xlsx"), "SelectedDepots", "Seçilen merkezler");
  io::SheetTable assignment = read_result_sheet(workspace / "Results" / ("store_assignment_" + y + ".xlsx"),
                                                "StoreAssignment", "Mağaza atamaları");
  auto sel = require_columns(selected, {"DistrictID", "Province", "District", "IsFixed"}, "Seçilen merkez");
  auto asg = require_columns(assignment, {"StoreID", "AssignedDistrictID"}, "Mağaza atama");

  std::vector<std::string> centre_ids;
  std::set<std::string> centres;
  // Centre ids must be non-empty and unique; the set also serves the later lookups of assigned
  // centres.
  for (const auto& row_ids : selected.ids) {
    std::string id = row_ids[sel[0]];
    if (id.empty() || !centres.insert(id).second)
      throw Stage2SourceError("Seçilen merkez kimlikleri boş veya yineleniyor.");
    centre_ids.push_back(id);
  }
  // The run refuses centres its district list does not know; so does the source check.
  io::CsvTable district_list = io::read_csv_table(workspace / "Data" / ("district_list_" + y + ".csv"));
  std::set<std::string> districts;
  std::optional<std::size_t> district_col;
  for (std::size_t i = 0; i < district_list.header.size(); ++i)
    if (district_list.header[i] == "DistrictID") district_col = i;
  if (!district_col) throw Stage2SourceError("İlçe listesi zorunlu sütunları eksik: DistrictID");
  // A row shorter than the DistrictID column contributes an empty id.
  for (const auto& row : district_list.rows)
    districts.insert(normalize_id_text(*district_col < row.size() ? row[*district_col] : std::string()));
  require_known_centres(centre_ids, districts);

  std::vector<std::string> store_ids, assigned;
  std::set<std::string> stores;
  // Each store id must be non-empty, unique and assigned to one of the selected centres;
  // assigned[r] keeps the row order for the totals loop below.
  for (const auto& row_ids : assignment.ids) {
    std::string id = row_ids[asg[0]];
    if (id.empty() || !stores.insert(id).second)
      throw Stage2SourceError("Mağaza atama kimlikleri boş veya yineleniyor.");
    store_ids.push_back(id);
    std::string centre = row_ids[asg[1]];
    if (centre.empty() || !centres.count(centre))
      throw Stage2SourceError("Atamalarda seçilmeyen veya boş merkez kimliği var.");
    assigned.push_back(centre);
  }

  io::CsvTable list = io::read_csv_table(workspace / "Data" / ("store_list_" + y + ".csv"));
  std::set<std::string> listed;
  // The first column is taken as the store id whatever its header says. Requiring both an equal
  // set and an equal row count makes the match one-to-one: list rows A, A, B against stores A, B
  // give equal sets but 3 ≠ 2, so the check fails.
  for (const auto& row : list.rows) listed.insert(normalize_id_text(row.empty() ? std::string() : row[0]));
  if (list.header.empty() || listed != stores || list.rows.size() != store_ids.size())
    throw Stage2SourceError("Atama mağaza kümesi snapshot mağaza listesiyle birebir uyuşmuyor.");

  const std::string pallet_column = "TotalPallet_" + y, frequency_column = "TotalFreq_" + y;
  auto totals = require_columns(assignment, {pallet_column, frequency_column}, "Mağaza atama");
  std::map<std::string, Stage2DepotOption> by_centre;
  // Index r runs over assignment.rows in parallel with assigned[r], which was filled from
  // assignment.ids in the same order.
  for (std::size_t r = 0; r < assignment.rows.size(); ++r) {
    double values[2];
    for (int k = 0; k < 2; ++k) {
      const std::string label = (k == 0 ? pallet_column : frequency_column) + " değeri";
      std::optional<double> v = number_of(assignment.rows[r][totals[k]]);
      if (!v) throw Stage2SourceError(label + " sayısal değil.");
      // A blank cell reads as NaN and is rejected here along with negative and infinite values.
      if (!std::isfinite(*v) || *v < 0) throw Stage2SourceError(label + " negatif, NaN veya sonsuz olamaz.");
      values[k] = *v;
    }
    // operator[] creates the centre's option on its first store; count, pallets and frequency then
    // accumulate per centre.
    Stage2DepotOption& option = by_centre[assigned[r]];
    option.store_count += 1;
    option.total_pallet += values[0];
    option.total_frequency += values[1];
  }
  for (std::size_t i = 0; i < selected.rows.size(); ++i) {
    const auto& row = selected.rows[i];
    // Copying through operator[] gives a centre without stores zero totals. Depots are listed in
    // the selected file's row order.
    Stage2DepotOption option = by_centre[centre_ids[i]];
    option.id = centre_ids[i];
    option.province = std::string(trim_unicode_whitespace(io::table_value_text(row[sel[1]])));
    option.district = std::string(trim_unicode_whitespace(io::table_value_text(row[sel[2]])));
    option.is_fixed = fixed_flag(row[sel[3]]);
    out.context.depots.push_back(option);
  }

  check_demand_months(workspace / "Data" / ("faz4_palet_" + y + ".xlsx"), year, "Palet");
  check_demand_months(workspace / "Data" / ("faz4_frakans_" + y + ".xlsx"), year, "Frekans");
  for (int m = 1; m <= 12; ++m)
    out.context.months.push_back(Stage2MonthOption{m, month_key(year, m).substr(5) + " - " + MONTH_LABELS[m - 1]});
  out.depot_ids = centres;
}

}  // namespace

std::string month_key(int year, int month) {
  // Single-digit months are zero-padded: year Y with month 3 gives "Y-03", while months 10 to 12
  // need no padding.
  return std::to_string(year) + "-" + (month < 10 ? "0" : "") + std::to_string(month);
}

std::string demand_month_key(const io::TableValue& header) {
  if (const auto* dt = std::get_if<io::ExcelDateTime>(&header)) return month_key(dt->year, static_cast<int>(dt->month));
  return std::string(trim_unicode_whitespace(io::table_value_text(header)));
}

// Ineligibility never escapes; it yields a returned snapshot with eligible false. An error from
// registry.get before the try block does propagate, and review_stage2_source relies on that for
// RunNotFound.
Stage2SourceSnapshot inspect_stage2_source(RunRegistry& registry, const std::string& run_id) {
  const RunPublic run = registry.get(run_id);
  Stage2SourceSnapshot out;
  Stage2ContextResponse& context = out.context;
  context.run_id = run_id;
  context.year = run.scenario.year();
  auto& checks = context.checks;
  try {
    if (run.status != RunStatus::succeeded) throw Ineligible{"Kaynak çalışma başarıyla tamamlanmış değil."};
    checks.push_back("Kaynak çalışma başarıyla tamamlandı.");
    if (run.scenario.stage() != RunStage::stage1) throw Ineligible{"Kaynak çalışma bir Stage 1 çalışması değil."};
    checks.push_back("Kaynak çalışma Stage 1 türünde.");

    const fs::path runs_dir = resolve_path(registry.settings().runs_dir());
    out.run_directory = resolve_path(runs_dir / run_id);
    try {
      // A workspace path that ensure_within rejects makes the run ineligible instead of raising an
      // error.
      out.workspace = ensure_within(out.run_directory, out.run_directory / "workspace");
    } catch (const std::exception&) {
      throw Ineligible{"Kaynak Stage 1 workspace yolu güvenli değil."};
    }
    std::error_code ec;
    if (!fs::is_directory(out.workspace, ec)) throw Ineligible{"Kaynak Stage 1 workspace snapshot'ı bulunamadı."};

    check_artifacts(registry, run_id, out.workspace, context.year);
    checks.push_back("Stage 1 merkez, atama ve KPI artifact bütünlükleri doğrulandı.");

    auto [paths, managed] = check_snapshot(out.workspace, context.year, run);
    out.input_files = paths;
    checks.push_back("Stage 2 ham girdilerinin boyut ve SHA-256 manifesti doğrulandı.");
    if (managed)
      checks.push_back("Ağ, talep ve üç yönlü mesafe/süre matrisi provenance kimlikleri v2 manifestte mühürlü.");
    checks.push_back("Stage 2 için gereken yalıtılmış veri snapshot'ı eksiksiz.");

    // Source and validation errors keep their own text behind the prefix; any other exception gets
    // a generic message, so the original text never reaches the user.
    try {
      check_content(out.workspace, context.year, out);
    } catch (const Stage2SourceError& e) {
      throw Ineligible{std::string("Stage 1 sonuç içeriği geçersiz: ") + e.what()};
    } catch (const Stage2ValidationError& e) {
      throw Ineligible{std::string("Stage 1 sonuç içeriği geçersiz: ") + e.what()};
    } catch (const std::exception&) {
      throw Ineligible{"Stage 1 sonuç içeriği geçersiz: sonuç dosyalarından biri okunamadı veya bozuk"};
    }
    checks.push_back("Seçilen merkezler, atamalar ve 12 aylık talepler birbiriyle tutarlı.");
    context.eligible = true;
    context.message = "Stage 1 sonucu Stage 2 senaryolarında kullanılmaya hazır.";
  } catch (const Ineligible& failure) {
    context.eligible = false;
    context.message = failure.message;
    context.months.clear();
    context.depots.clear();
    out.depot_ids.clear();
  }
  return out;
}

// Builds on inspect_stage2_source and turns every refusal into a thrown Stage2SourceError: a
// missing source id, ineligibility, a year mismatch, or a single-depot id outside the source
// centres.
Stage2SourceSnapshot validate_stage2_source(RunRegistry& registry, const ScenarioRequest& scenario) {
  if (scenario.stage() != RunStage::stage2 || !scenario.source_run_id() || scenario.source_run_id()->empty())
    throw Stage2SourceError("Stage 2 senaryosunda geçerli bir source_run_id zorunludur.");
  Stage2SourceSnapshot source = inspect_stage2_source(registry, *scenario.source_run_id());
  if (!source.context.eligible) throw Stage2SourceError(source.context.message);
  if (source.context.year != scenario.year())
    throw Stage2SourceError("Stage 1 kaynak yılı ile Stage 2 senaryo yılı uyuşmuyor.");
  // The requested depot id goes through normalize_id_text before lookup, the same normalization
  // applied to the district ids.
  if (scenario.mode() == ScenarioMode::single_depot &&
      !source.depot_ids.count(normalize_id_text(scenario.parameters().depot_id().value_or(""))))
    throw Stage2SourceError("Seçilen depot_id kaynak Stage 1 merkezleri arasında değil.");
  return source;
}

// Never throws: on success it copies the files and checks, and on failure it fills only error,
// with a fixed message when the run is not found.
Stage2SourceReview review_stage2_source(RunRegistry& registry, const ScenarioRequest& scenario) {
  Stage2SourceReview review;
  try {
    Stage2SourceSnapshot source = validate_stage2_source(registry, scenario);
    review.input_files = source.input_files;
    review.checks = source.context.checks;
  } catch (const RunNotFound&) {
    review.error = "Kaynak Stage 1 çalışması bulunamadı.";
  } catch (const std::exception& e) {
    review.error = e.what();
  }
  return review;
}

// scan_limit bounds how many succeeded runs the registry returns. Each Stage 1 run of the year
// then gets a full inspection, hashing included, and runs that are ineligible or throw are skipped
// silently.
Stage2SourcesResponse list_stage2_sources(RunRegistry& registry, int year, std::int64_t scan_limit) {
  Stage2SourcesResponse out;
  RunsResponse runs = registry.list(scan_limit, RunStatus::succeeded);
  for (const RunPublic& run : runs.runs) {
    if (run.scenario.stage() != RunStage::stage1 || run.scenario.year() != year) continue;
    try {
      if (!inspect_stage2_source(registry, run.id).context.eligible) continue;
    } catch (const std::exception&) {
      continue;
    }
    std::int64_t depot_count = run.scenario.parameters().depot_count();
    // The parameter depot_count is replaced by the metric selected_depot_count when that is a
    // non-negative integer, or a finite non-negative float below 9e15, truncated so that 7.9
    // becomes 7. Any other value leaves the parameter in place.
    if (run.result && run.result->metrics.is_object() && run.result->metrics.contains("selected_depot_count")) {
      const Json& v = run.result->metrics["selected_depot_count"];
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0) depot_count = v.get<std::int64_t>();
      else if (v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() >= 0 &&
               v.get<double>() < 9e15)
        depot_count = static_cast<std::int64_t>(v.get<double>());
    }
    out.sources.push_back(Stage2SourceItem{
        run.id, run.scenario.name().value_or(std::to_string(run.scenario.year()) + " merkez seçimi"), year,
        run.created_at, depot_count});
  }
  out.message = out.sources.empty()
                    ? std::to_string(year) + " için Stage 2'ye uygun başarılı Stage 1 kaynağı bulunamadı."
                    : std::to_string(year) + " için Stage 2'ye uygun " + std::to_string(out.sources.size()) +
                          " başarılı Stage 1 kaynağı bulundu.";
  return out;
}

}  // namespace velotrasan
