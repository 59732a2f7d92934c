/*
 * Checks that a succeeded Stage 2 route run can feed a fleet plan and builds its
 * FleetSourceContext: the run record, its month, its route artifact, the sealed snapshot of its
 * parent Stage 1 run and the Stage 2 run's own copies of the required data files. The checks run
 * in a fixed order, and the first one that fails throws. The other public functions take that
 * context. stage_fleet_source_snapshot copies the route file and data files into a new
 * source_snapshot folder with a checked copy, writes a canonical manifest and returns a context
 * that points at the copies. operation_scope reads the route file for centres, visited stores and
 * the largest route load, and operation_source_binding seals the context into a revision binding.
 * list_fleet_sources runs the same validation over a year's runs to report which are eligible and
 * why.
 */
#include "app/fleet/fleet_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <regex>

#include "app/core/files.h"
#include "app/core/json_canonical.h"
#include "app/core/normalization.h"
#include "app/core/runs.h"
#include "app/core/text.h"
#include "app/io/csv.h"

namespace velotrasan {

namespace {

// Appended to the count of route-mode runs in list_fleet_sources' message.
constexpr const char* ROUTE_MODES_LISTED = " gercek Stage 2 rota kosusu bulundu.";
constexpr const char* ELIGIBLE_MESSAGE = "Rota ve yonlu sure snapshot'i hazir.";
constexpr const char* SCOPE_INVALID = "Stage 2 operasyon kapsami gecersiz.";

[[noreturn]] void fail(const std::string& message) { throw FleetSourceError(message); }

// Only these two modes hold real routes; any other Stage 2 mode is rejected by
// validate_fleet_source and left out of the route-run count.
bool is_route_mode(ScenarioMode mode) {
  return mode == ScenarioMode::single_depot || mode == ScenarioMode::all_depots_actual;
}

// The month metric as text (a non-text metric in its JSON form).
std::string metric_text(const Json& metrics, const char* key) {
  // A non-object metrics value, a missing key or a null value all give "".
  if (!metrics.is_object()) return "";
  auto it = metrics.find(key);
  if (it == metrics.end() || it->is_null()) return "";
  // Non-text values are dumped as JSON, so a numeric metric 3 becomes "3".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// Parses the whole trimmed text as a finite double, with one optional leading '+'. " +12.5 " gives
// 12.5. "12abc" fails because from_chars stops before the end, "1e999" fails on its range error,
// and "++1" fails on the second '+'.
std::optional<double> number_text(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

namespace {

std::optional<double> metric_number(const Json& metrics, const char* key) {
  if (!metrics.is_object()) return std::nullopt;
  auto it = metrics.find(key);
  if (it == metrics.end()) return std::nullopt;
  // Only numbers (excluding booleans) and numeric text are read; any other JSON type counts as
  // absent.
  if (it->is_number() && !it->is_boolean()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (it->is_string()) return number_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

// Missing, unreadable or negative gives 0.
std::int64_t count_metric(const Json& metrics, const char* key) {
  const auto v = metric_number(metrics, key);
  // Fractions are truncated (3.7 gives 3), and values are capped at 9e15 so the cast stays inside
  // int64.
  return v && *v > 0 ? static_cast<std::int64_t>(std::min(*v, 9.0e15)) : 0;
}

double decimal_metric(const Json& metrics, const char* key) {
  const auto v = metric_number(metrics, key);
  return v && *v > 0 ? *v : 0.0;
}

// "YYYY-MM" with month 01..12 and the given year.
bool is_month_of(const std::string& text, int year) {
  // Built once. "2024-13" fails the pattern, and "2024-03" fails for year 2023 on the year
  // comparison.
  static const std::regex pattern("^([0-9]{4})-(0[1-9]|1[0-2])$");
  std::smatch m;
  return std::regex_match(text, m, pattern) && std::stoi(m[1].str()) == year;
}

FleetSourceItem source_item(const RunPublic& run, bool eligible, const std::string& message) {
  // A run without a result gets an empty object, so every metric falls back to "" or 0.
  const Json metrics = run.result ? run.result->metrics : Json::object();
  const std::string month = metric_text(metrics, "month");
  FleetSourceItem item;
  item.id = run.id;
  // Uses the scenario name when it is non-empty; otherwise "Stage 2 " plus the month, or the
  // scenario year when no month is recorded (e.g. "Stage 2 2024-03").
  item.name = run.scenario.name() && !run.scenario.name()->empty()
                  ? *run.scenario.name()
                  : "Stage 2 " + (month.empty() ? std::to_string(run.scenario.year()) : month);
  item.year = run.scenario.year();
  item.month = month;
  item.mode = run.scenario.mode();
  item.created_at = run.created_at;
  item.depot_count = count_metric(metrics, "depot_count");
  item.route_count = count_metric(metrics, "route_count");
  item.total_distance_km = decimal_metric(metrics, "total_distance_km");
  // Both flags come from the same argument, so the two never disagree.
  item.duration_ready = eligible;
  item.eligible = eligible;
  item.message = message;
  return item;
}

// ---- the verified copy ---------------------------------------------------------------

struct SizedDigest {
  std::uint64_t size = 0;
  std::string sha256;
  // Equal only when both the byte count and the digest match.
  bool operator==(const SizedDigest&) const = default;
};

SizedDigest digest_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A size failure becomes IoError; errors from sha256_file pass through unchanged.
  if (ec) throw IoError("Dosya okunamadı: " + path.filename().string());
  return SizedDigest{size, sha256_file(path)};
}

// Owns one POSIX descriptor and closes it on scope exit. release() hands the descriptor back so
// the caller can close it and check the result without a second close.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// Copies in 1 MiB chunks into a new file, hashing and counting on the way;
// the target is forced to disk. Throws IoError.
SizedDigest copy_counting(const fs::path& source, const fs::path& target) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw IoError("Kaynak açılamadı.");
  // O_EXCL makes the copy fail rather than overwrite an existing target.
  Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) throw IoError("Hedef oluşturulamadı.");
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    // Reads interrupted by a signal (EINTR) are retried; any other read error aborts.
    const ssize_t n = ::read(in.get(), buffer.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Kaynak okunamadı.");
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the loop continues until the whole chunk is
    // written.
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out.get(), buffer.get() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw IoError("Hedef yazılamadı.");
      }
      written += w;
    }
    // Hashes the bytes as read from the source; the target is re-read on its own in verified_copy.
    hash.update(buffer.get(), static_cast<std::size_t>(n));
    count += static_cast<std::uint64_t>(n);
  }
  // The descriptor is released before close so the destructor does not close it again, and a
  // failure of either fsync or close throws.
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) throw IoError("Hedef diske yazılamadı.");
  return SizedDigest{count, hash.hex_digest()};
}

// The four-fold check of one copy: the source before, the bytes while
// copying, the source after, the target read back.
void verified_copy(const fs::path& source, const fs::path& target, const SizedDigest& expected) {
  const std::string name = source.filename().string();
  // The order matters. A change is caught before any write, during the copy (the bytes read must
  // match), and after it (the source is re-hashed). Last, the target is read back.
  // FleetSourceError passes through with its specific message; any other exception becomes the
  // generic one.
  try {
    if (digest_of(source) != expected) fail("Filo kaynagi staging oncesi degisti: " + name);
    if (copy_counting(source, target) != expected) fail("Filo kaynagi staging sirasinda degisti: " + name);
    if (digest_of(source) != expected) fail("Filo kaynagi staging sonrasinda degisti: " + name);
    if (digest_of(target) != expected) fail("Filo run-local snapshot dogrulanamadi: " + name);
  } catch (const FleetSourceError&) {
    throw;
  } catch (const std::exception&) {
    fail("Filo kaynagi run-local snapshot'a alinamadi: " + name);
  }
}

// ---- scope -------------------------------------------------------------------------

std::optional<std::size_t> column_of(const io::CsvRow& header, std::string_view name) {
  // The first exact, case-sensitive header match wins.
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return std::nullopt;
}

// Short rows read as empty cells instead of failing.
std::string cell(const io::CsvRow& row, std::size_t index) { return index < row.size() ? row[index] : std::string(); }

// Any failure while reading the CSV becomes FleetScopeError with the generic scope message.
io::CsvTable read_scope_table(const fs::path& path) {
  try {
    return io::read_csv_table(path);
  } catch (const std::exception&) {
    throw FleetScopeError(SCOPE_INVALID);
  }
}

// Store names of the source's store list: identifier column StoreID, else
// store_id, else the first; name column the first of StoreName, Name,
// Magaza, Mağaza (without one, no names).
std::map<std::string, std::string> store_names(const fs::path& path) {
  const io::CsvTable table = read_scope_table(path);
  std::map<std::string, std::string> names;
  if (table.header.empty()) return names;
  // The ID column is StoreID if present, else store_id, else column 0.
  std::size_t id_column = column_of(table.header, "StoreID").value_or(column_of(table.header, "store_id").value_or(0));
  std::optional<std::size_t> name_column;
  // Candidates are tried in order, and the first header found wins.
  for (const char* candidate : {"StoreName", "Name", "Magaza", "Mağaza"})
    if (!name_column) name_column = column_of(table.header, candidate);
  if (!name_column) return names;
  for (const auto& row : table.rows) {
    const std::string id = normalize_id_text(cell(row, id_column));
    // IDs are normalized so they match the route file's normalized store IDs; a later row with the
    // same ID replaces the earlier name.
    if (!id.empty()) names[id] = cell(row, *name_column);
  }
  return names;
}

}  // namespace

// stage_fleet_source_snapshot copies the data files in this order, and the manifest lists them in
// this order.
std::vector<std::string> fleet_required_data_names(int year) {
  const std::string y = std::to_string(year);
  return {"store_list_" + y + ".csv",
          "district_list_" + y + ".csv",
          "district_store_km_" + y + ".npy",
          "store_store_km_" + y + ".npy",
          "store_district_km_" + y + ".npy",
          "district_store_seconds_" + y + ".npy",
          "store_store_seconds_" + y + ".npy",
          "store_district_seconds_" + y + ".npy",
          "matrix_store_ids.csv",
          "matrix_district_ids.csv",
          "matrix_manifest.json"};
}

FleetSourceContext validate_fleet_source(RunRegistry& registry, const std::string& run_id, int year) {
  // 1-5. the run record
  RunPublic run;
  // Only NotFoundError is turned into a message; other registry errors propagate.
  try {
    run = registry.get(run_id);
  } catch (const NotFoundError&) {
    fail("Kaynak Stage 2 kosusu bulunamadi.");
  }
  if (run.status != RunStatus::succeeded || run.scenario.stage() != RunStage::stage2)
    fail("Filo plani yalniz basarili bir Stage 2 kosusunu kullanabilir.");
  if (!is_route_mode(run.scenario.mode())) fail("Filo plani hizli ozet yerine gercek Stage 2 rota kosusu gerektirir.");
  if (run.scenario.year() != year) fail("Kaynak Stage 2 yili filo senaryosuyla uyusmuyor.");
  if (!run.result) fail("Kaynak Stage 2 teknik sonucu bulunamadi.");
  // 6. month
  const std::string month = metric_text(run.result->metrics, "month");
  // The month metric must be "YYYY-MM" in the scenario's own year.
  if (!is_month_of(month, year)) fail("Kaynak Stage 2 ayi gecersiz.");
  // 7-8. route artifact
  const RunArtifact* routes = nullptr;
  // The first stage2_routes artifact is used; later ones are ignored.
  for (const auto& artifact : run.result->artifacts)
    if (!routes && artifact.kind() == RunArtifactKind::stage2_routes) routes = &artifact;
  if (!routes) fail("Kaynak Stage 2 rota dosyasi bulunamadi.");
  std::optional<std::pair<RunArtifact, fs::path>> resolved;
  try {
    // Any resolve failure is reported as an integrity failure; the returned artifact and path go
    // into the context.
    resolved = registry.resolve_artifact(run.id, routes->id());
  } catch (const std::exception&) {
    fail("Kaynak Stage 2 rota dosyasi butunluk kontrolunu gecemedi.");
  }
  // 9. the parent Stage 1 run
  const std::string stage1_id = run.scenario.source_run_id().value_or("");
  if (stage1_id.empty()) fail("Stage 2 kosusunun kaynak Stage 1 kimligi yok.");
  RunPublic stage1;
  try {
    stage1 = registry.get(stage1_id);
  } catch (const NotFoundError&) {
    fail("Stage 2 kosusunun kaynak Stage 1 kaydi bulunamadi.");
  }
  if (stage1.status != RunStatus::succeeded || stage1.scenario.stage() != RunStage::stage1)
    fail("Stage 2 kaynak Stage 1 kosusu basarili durumda degil.");
  // 10. the Stage 1 seal, schema 2
  const fs::path runs_dir = resolve_path(registry.settings().runs_dir());
  VerifiedSnapshot snapshot;
  try {
    // The Stage 1 workspace path must stay inside runs_dir; the verifier's reason is appended to
    // the message.
    snapshot = verify_snapshot(ensure_within(runs_dir, runs_dir / stage1_id / "workspace"), year);
  } catch (const std::exception& e) {
    fail(std::string("Stage 1 snapshot butunlugu dogrulanamadi: ") + e.what());
  }
  // Without provenance the snapshot carries no directional duration matrices, and the fleet plan
  // needs them.
  if (!snapshot.provenance) fail("Filo plani yonlu sure matrislerini iceren v2 snapshot gerektirir.");
  // 11. the Stage 2 run's copies of the data files
  const fs::path run_directory = ensure_within(runs_dir, runs_dir / run.id);
  const fs::path data_directory = run_directory / "workspace" / "Data";
  std::vector<VerifiedSnapshotFile> data_files;
  for (const auto& name : fleet_required_data_names(year)) {
    // Entries are matched by file name alone, so the folder in relative_path does not matter; the
    // first match is used.
    auto entry = std::find_if(snapshot.files.begin(), snapshot.files.end(), [&](const VerifiedSnapshotFile& f) {
      return fs::path(f.relative_path).filename().string() == name;
    });
    if (entry == snapshot.files.end()) fail("Kaynak snapshot filo icin zorunlu dosyayi icermiyor: " + name);
    fs::path copy;
    try {
      copy = ensure_within(data_directory, data_directory / name);
    } catch (const std::exception&) {
      fail("Stage 2 veri snapshot yolu guvenli degil.");
    }
    std::error_code ec;
    if (!fs::is_regular_file(copy, ec)) fail("Stage 2 veri snapshot dosyasi eksik: " + name);
    try {
      // The Stage 2 run's own copy must match the size and digest sealed in the Stage 1 snapshot.
      // The empty IoError only routes a mismatch into the same message as a read error.
      if (digest_of(copy) != SizedDigest{entry->size_bytes, entry->sha256}) throw IoError("");
    } catch (const std::exception&) {
      fail("Stage 2 veri snapshot butunlugu bozuk: " + name);
    }
    // Keeps the sealed size and digest but points path at the Stage 2 copy.
    VerifiedSnapshotFile verified = *entry;
    verified.path = copy;
    data_files.push_back(std::move(verified));
  }
  // 12.
  return FleetSourceContext{std::move(run),     run_directory, resolved->first, resolved->second,
                            data_directory,     month,         *snapshot.provenance,
                            std::move(data_files)};
}

FleetSourceContext validate_fleet_scenario_source(RunRegistry& registry, const ScenarioRequest& scenario) {
  // Only fleet scenarios with a non-empty source run pass; the year checked is the fleet
  // scenario's year.
  if (scenario.stage() != RunStage::fleet || !scenario.source_run_id() || scenario.source_run_id()->empty())
    fail("Gecersiz filo senaryosu.");
  return validate_fleet_source(registry, *scenario.source_run_id(), scenario.year());
}

FleetSourcesResponse list_fleet_sources(RunRegistry& registry, int year) {
  // Only the first 500 succeeded runs the registry returns are considered.
  const RunsResponse runs = registry.list(500, RunStatus::succeeded);
  FleetSourcesResponse out;
  std::int64_t route_runs = 0;
  for (const auto& run : runs.runs) {
    if (run.scenario.year() != year || run.scenario.stage() != RunStage::stage2) continue;
    // Counts route-mode runs of the year whether or not they turn out eligible; this count feeds
    // the message, not the list length.
    if (is_route_mode(run.scenario.mode())) ++route_runs;
    try {
      out.sources.push_back(fleet_source_item(validate_fleet_source(registry, run.id, year)));
    } catch (const Error& e) {
      out.sources.push_back(source_item(run, false, e.what()));
    } catch (const fs::filesystem_error& e) {
      out.sources.push_back(source_item(run, false, e.what()));
    }
  }
  // Newest first; the stable sort keeps registry order among runs with equal timestamps.
  std::stable_sort(out.sources.begin(), out.sources.end(),
                   [](const FleetSourceItem& a, const FleetSourceItem& b) { return a.created_at > b.created_at; });
  out.message = std::to_string(route_runs) + ROUTE_MODES_LISTED;
  return out;
}

OperationSourceBinding operation_source_binding(const FleetSourceContext& context) {
  // A binding needs the route artifact's recorded SHA-256 and a 64-character matrix hash; the
  // record's field rules are applied before it is returned.
  const std::string route_sha = context.route_artifact.sha256().value_or("");
  if (route_sha.empty()) fail("Stage 2 rota artifact SHA-256 kaydi eksik.");
  if (context.provenance.matrix_hash.size() != 64) fail("Yonlu sure snapshot fingerprint kaydi gecersiz.");
  OperationSourceBinding binding;
  binding.source_run_id = context.record.id;
  binding.year = context.record.scenario.year();
  binding.route_artifact_sha256 = route_sha;
  binding.duration_snapshot_fingerprint = context.provenance.matrix_hash;
  return record_io::validated(binding);
}

FleetSourceItem fleet_source_item(const FleetSourceContext& context) {
  return source_item(context.record, true, ELIGIBLE_MESSAGE);
}

FleetSourceContext stage_fleet_source_snapshot(const FleetSourceContext& context, const fs::path& workspace) {
  // 1. the folders, all new
  fs::path root;
  try {
    const fs::path ws = resolve_path(workspace);
    // Every folder must be new: create_directory returns false for an existing one, so staging
    // twice into the same workspace fails.
    root = ensure_within(ws, ws / "source_snapshot");
    for (const fs::path& folder : {root, root / "Data", root / "Results"})
      if (!fs::create_directory(folder)) throw IoError("exists");
  } catch (const std::exception&) {
    fail("Filo run-local kaynak snapshot klasoru olusturulamadi.");
  }
  // 2-3. the route file
  const std::string route_sha = context.route_artifact.sha256().value_or("");
  if (route_sha.empty()) fail("Stage 2 rota SHA-256 kaydi eksik.");
  const std::string route_name = context.route_artifact.name();
  const fs::path route_copy = root / "Results" / route_name;
  // The route file is checked against the size and digest recorded for the artifact, not against a
  // freshly computed hash.
  verified_copy(context.route_path, route_copy,
                SizedDigest{static_cast<std::uint64_t>(context.route_artifact.size_bytes()), route_sha});
  OJson files = OJson::array();
  // Manifest paths are relative to the snapshot root with forward slashes, and size and digest are
  // the sealed values.
  files.push_back({{"relative_path", "Results/" + route_name},
                   {"size_bytes", context.route_artifact.size_bytes()},
                   {"sha256", route_sha}});
  // 4. the data files, in the order of the required names
  std::vector<VerifiedSnapshotFile> copies;
  for (const auto& entry : context.verified_data_files) {
    const std::string name = fs::path(entry.relative_path).filename().string();
    const fs::path target = root / "Data" / name;
    // Copies from the context's data directory by file name; after validate_fleet_source that is
    // the Stage 2 run's Data folder.
    verified_copy(context.data_directory / name, target, SizedDigest{entry.size_bytes, entry.sha256});
    files.push_back({{"relative_path", "Data/" + name}, {"size_bytes", entry.size_bytes}, {"sha256", entry.sha256}});
    VerifiedSnapshotFile copy = entry;
    copy.path = target;
    copies.push_back(std::move(copy));
  }
  // 5. the manifest
  const OJson manifest = {{"schema_version", 1},
                          {"source_run_id", context.record.id},
                          {"route_artifact_sha256", route_sha},
                          {"duration_snapshot_fingerprint", context.provenance.matrix_hash},
                          {"files", std::move(files)}};
  try {
    // The manifest is written in canonical JSON; exclusive_write_bytes is used so an existing
    // manifest is not replaced.
    exclusive_write_bytes(root / "manifest.json", canonical_json(manifest));
  } catch (const std::exception&) {
    fail("Filo run-local snapshot manifesti yazilamadi.");
  }
  // 6.
  FleetSourceContext staged = context;
  staged.route_path = route_copy;
  staged.data_directory = root / "Data";
  staged.verified_data_files = std::move(copies);
  return staged;
}

OperationScope operation_scope(const FleetSourceContext& context) {
  // 1. the route file, every cell as text
  const io::CsvTable routes = read_scope_table(context.route_path);
  const auto depot = column_of(routes.header, "Depot");
  const auto store = column_of(routes.header, "StoreID");
  const auto depot_name = column_of(routes.header, "DepotName");
  const auto vehicle = column_of(routes.header, "VehicleID");
  const auto pallet = column_of(routes.header, "DeliveredPallet");
  // All five columns must be present even though DepotName only supplies display names.
  if (!depot || !store || !depot_name || !vehicle || !pallet)
    throw FleetScopeError("Stage 2 rota dosyasi operasyon sablonu kolonlarini icermiyor.");

  OperationScope scope;
  // 2. centres, first name seen
  for (const auto& row : routes.rows) {
    const std::string id = normalize_id_text(cell(row, *depot));
    if (id.empty() || std::any_of(scope.centres.begin(), scope.centres.end(),
                                  [&](const auto& c) { return c.first == id; }))
      continue;
    std::string name(trim_unicode_whitespace(cell(row, *depot_name)));
    scope.centres.emplace_back(id, name.empty() ? id : name);
  }
  // 3. store rows
  std::vector<const io::CsvRow*> store_rows;
  std::vector<std::string> visited;
  for (const auto& row : routes.rows) {
    // Rows with a blank StoreID are skipped. A non-blank cell that normalizes to an empty ID
    // aborts the whole scope.
    if (trim_unicode_whitespace(cell(row, *store)).empty()) continue;
    const std::string id = normalize_id_text(cell(row, *store));
    if (id.empty()) throw FleetScopeError("Stage 2 rota dosyasinda operasyon magaza kapsami yok.");
    store_rows.push_back(&row);
    visited.push_back(id);
  }
  if (store_rows.empty()) throw FleetScopeError("Stage 2 rota dosyasinda operasyon magaza kapsami yok.");
  // 4-5. visited stores with their names
  const std::string store_list = "store_list_" + std::to_string(context.record.scenario.year()) + ".csv";
  // Reads the store list from the context's data directory; a visited store without a listed name
  // keeps its ID as its name.
  const std::map<std::string, std::string> names = store_names(context.data_directory / store_list);
  for (const auto& id : visited) {
    auto it = names.find(id);
    // A store visited more than once keeps its first entry, because emplace does not overwrite.
    scope.stores.emplace(id, it == names.end() ? id : it->second);
  }
  // 6. the largest route total
  std::map<std::string, double> totals;
  // Pallets are summed per raw VehicleID text, and every store row needs a numeric pallet cell.
  // For example, V1 rows of 3 and 4.5 give 7.5, a V2 row of 6 gives 6, and the largest is 7.5.
  for (const io::CsvRow* row : store_rows) {
    const auto value = number_text(cell(*row, *pallet));
    if (!value) throw FleetScopeError(SCOPE_INVALID);
    totals[cell(*row, *vehicle)] += *value;
  }
  for (const auto& [route, total] : totals) scope.largest_route_pallets = std::max(scope.largest_route_pallets, total);
  // 7.
  if (scope.centres.empty() || scope.stores.empty() || !(scope.largest_route_pallets > 0))
    throw FleetScopeError(SCOPE_INVALID);
  return scope;
}

}  // namespace velotrasan
