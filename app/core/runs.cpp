/*
 * Keeps the registry of runs: each RunPublic record lives in runs_ under its id, order_ keeps the
 * order of registration, and a copy is written to run.json in the run's own folder. submit
 * registers a queued run and hands its id to a worker pool. execute marks the run as running,
 * calls the stage runner without the lock, records the outcome and then has generate_report build
 * and check the management report. Records change under mutex_ and are written through
 * write_manifest, which also bumps revision_. At construction, stored manifests are reloaded and
 * recover closes runs that an earlier session left unfinished.
 */
#include "app/core/runs.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "app/core/input_hashes.h"

namespace velotrasan {

namespace {

constexpr const char* QUEUED_MESSAGE = "Çalışma kuyruğa alındı.";
constexpr const char* QUEUED_CANCEL_MESSAGE = "Kuyruktaki çalışma iptal edildi.";
constexpr const char* REPORT_SKIPPED_CANCELLED = "Çalışma iptal edildiği için yönetim raporu hazırlanmadı.";
constexpr const char* REPORT_SKIPPED_UNFINISHED = "Teknik çalışma tamamlanmadığı için yönetim raporu hazırlanmadı.";
constexpr const char* RESULT_LOST = "Teknik sonuç rapor kaydından önce kayboldu.";
constexpr const char* CATALOG_MISSING = "Filo operasyon katalogu bagli degil.";
// Texts put in place of the runtime root, the project root and any other local path found by
// redact.
constexpr const char* RUNTIME_MASK = "[uygulama-verisi]";
constexpr const char* PROJECT_MASK = "[proje]";
constexpr const char* PATH_MASK = "[yerel-yol]";

// The final return covers a value outside the three enumerators.
const char* stage_label(RunStage stage) {
  switch (stage) {
    case RunStage::stage1: return "Stage 1";
    case RunStage::stage2: return "Stage 2";
    case RunStage::fleet: return "Filo plani";
  }
  return "Stage";
}

// The kind name a failed run records: the typed error's kind, else the
// unqualified class name of the exception.
std::string error_kind(const std::exception& e) {
  // Example: a std::runtime_error demangles to "std::runtime_error" and is recorded as
  // "runtime_error". If demangling fails, the raw typeid name is kept. std::free on a null pointer
  // does nothing.
  if (auto* typed = dynamic_cast<const Error*>(&e)) return typed->kind();
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

// Rethrows to reach the dynamic type. Anything not derived from std::exception becomes
// UnknownError with a fixed message.
std::pair<std::string, std::string> describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {error_kind(e), e.what()};
  } catch (...) {
    return {"UnknownError", "Bilinmeyen hata."};
  }
}

// These tests accept ASCII only, so the bytes of multi-byte UTF-8 characters never count as space,
// letters or digits.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Ends a local path in free text.
bool ends_path(char c) { return is_ascii_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '|'; }
// Only 'A' to 'Z' change, one byte for one byte, so an offset in the lowered copy is the same
// offset in the original text.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Literal replacement ignoring ASCII letter case.
std::string replace_ignoring_case(const std::string& text, const std::string& needle, const std::string& mask) {
  // An empty needle returns the text unchanged; otherwise find would match at every position.
  // Matches are found in the lowered copies, but the text in between is copied from the original,
  // so its case is kept. Example: with text "C:\Data\x" and needle "c:\data", the result is the
  // mask followed by "\x". Resuming past each match keeps matches from overlapping.
  if (needle.empty()) return text;
  std::string haystack = lowered(text);
  std::string lowered_needle = lowered(needle);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = haystack.find(lowered_needle); at != std::string::npos;
       at = haystack.find(lowered_needle, from)) {
    out.append(text, from, at - from);
    out += mask;
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Replaces every match found by `match_at` (which returns the match length
// at a position, 0 for none) by `mask`.
template <class Match>
std::string replace_matches(const std::string& text, const std::string& mask, Match match_at) {
  // After a match the scan resumes past it, so masked text is not examined again in this pass.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = match_at(text, i);
    if (length > 0) {
      out += mask;
      i += length;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// A Windows drive path ("C:\", "d:/") or network path ("\\") not preceded by
// an ASCII letter or digit, up to the first white space, quote, '<', '>' or '|'.
std::size_t windows_path_at(const std::string& text, std::size_t i) {
  // A letter or digit just before the match refuses it, so "abC:\x" is not masked. Example: in
  // "see C:\data\x.csv now", the match starts at 'C' and stops before the space, a length of 13.
  // Trailing punctuation stays inside a Windows path.
  if (i > 0 && is_ascii_alnum(text[i - 1])) return 0;
  bool drive = i + 2 < text.size() && is_ascii_letter(text[i]) && text[i + 1] == ':' &&
               (text[i + 2] == '\\' || text[i + 2] == '/');
  bool network = i + 1 < text.size() && text[i] == '\\' && text[i + 1] == '\\';
  if (!drive && !network) return 0;
  std::size_t end = i + 2;
  while (end < text.size() && !ends_path(text[end])) ++end;
  return end - i;
}

// A POSIX absolute path of at least two components ("/home/user", "/tmp/x/y")
// that starts the text or follows white space, a quote, '(', '[', '=' or ',';
// it ends like a Windows path, and trailing sentence punctuation is left out.
// Paths that follow a mask ("[proje]/src/x") or a URL scheme ("http://") do
// not match.
std::size_t posix_path_at(const std::string& text, std::size_t i) {
  // Example: "/tmp/x." has a first component "tmp", a second starting at offset 5, and a scan end
  // of 7. Trimming the '.' leaves 6, so "/tmp/x" is masked and the period kept. "/tmp" has no
  // second component and gives 0. The '/' after "http:" follows ':', which is not an allowed
  // preceding character.
  if (text[i] != '/') return 0;
  if (i > 0) {
    char before = text[i - 1];
    if (!is_ascii_space(before) && before != '"' && before != '\'' && before != '(' && before != '[' &&
        before != '=' && before != ',')
      return 0;
  }
  std::size_t end = i + 1;
  while (end < text.size() && text[end] != '/' && !ends_path(text[end])) ++end;
  // The first component must be non-empty and followed by '/'; "//x" and "/tmp" both fail here.
  if (end == i + 1 || end >= text.size() || text[end] != '/') return 0;  // first component, then '/'
  std::size_t second = end + 1;
  while (end < text.size() && !ends_path(text[end])) ++end;
  while (end > second && (text[end - 1] == '.' || text[end - 1] == ',' || text[end - 1] == ':' ||
                          text[end - 1] == ';' || text[end - 1] == ')'))
    --end;
  if (end <= second) return 0;  // no second component
  return end - i;
}

}  // namespace

// ---- construction ----------------------------------------------------------------

RunRegistry::RunRegistry(Settings settings, RunRegistryOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {
  // A writer supplied in the options is kept. The default writes each manifest atomically, with a
  // final newline.
  if (!options_.manifest_writer)
    options_.manifest_writer = [](const fs::path& target, const OJson& document) {
      atomic_write_json(target, document, WriteOptions{.final_newline = true});
    };
  // The folder is created before resolve_path, so runs_dir_ is the resolved existing folder that
  // every run path is checked against.
  fs::create_directories(settings_.runs_dir());
  runs_dir_ = resolve_path(settings_.runs_dir());

  // Each configured root yields its native and generic spellings. They are sorted longest first,
  // so a longer spelling is masked before a shorter one it contains, and duplicates are dropped.
  // The runtime root's spellings come before the project root's.
  for (const auto& [root, mask] : {std::pair{settings_.runtime_root, RUNTIME_MASK},
                                   std::pair{settings_.project_root, PROJECT_MASK}}) {
    if (root.empty()) continue;
    fs::path resolved = resolve_path(root);
    std::vector<std::string> spellings{resolved.native(), resolved.generic_string()};
    std::sort(spellings.begin(), spellings.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
    for (const auto& spelling : spellings)
      if (spelling.size() > 1) redactions_.emplace_back(spelling, mask);  // never the bare "/"
  }

  // Runs are loaded before the pool exists, so no worker touches runs_ while loading proceeds
  // without the lock.
  load_existing_runs();
  // At least one worker runs even when max_workers is zero or negative. Each submitted id is
  // passed to execute, and the last function makes the error for a submission after close.
  pool_ = std::make_unique<WorkerPool>(
      std::max(1, settings_.max_workers), WORKER_NAME_PREFIX, [this](const std::string& run_id) { execute(run_id); },
      [] { return RegistryClosed("Çalışma kuyruğu kapatıldı; yeni çalışma kabul edilmiyor."); });
}

RunRegistry::~RunRegistry() {
  // Workers are closed and joined before the pool and the members execute uses are destroyed.
  shutdown(true);
  pool_.reset();
}

bool is_run_id(std::string_view text) noexcept { return is_lower_hex(text, 32); }

std::string RunRegistry::worker_thread_name(int index) { return pool_thread_name(WORKER_NAME_PREFIX, index); }

// The caller gets its own shared pointer, so the catalog stays alive even if
// attach_operation_catalog later replaces it.
std::shared_ptr<OperationCatalog> RunRegistry::operation_catalog() const {
  std::lock_guard lock(mutex_);
  return options_.operation_catalog;
}

void RunRegistry::attach_operation_catalog(std::shared_ptr<OperationCatalog> catalog) {
  std::lock_guard lock(mutex_);
  options_.operation_catalog = std::move(catalog);
}

// ---- records and manifests ---------------------------------------------------------

RunPublic& RunRegistry::entry(const std::string& run_id) {
  // Callers hold mutex_; an unknown id throws RunNotFound.
  auto it = runs_.find(run_id);
  if (it == runs_.end()) throw RunNotFound(run_id);
  return it->second;
}

const RunPublic& RunRegistry::entry(const std::string& run_id) const {
  auto it = runs_.find(run_id);
  if (it == runs_.end()) throw RunNotFound(run_id);
  return it->second;
}

fs::path RunRegistry::run_dir(const std::string& run_id) const { return ensure_within(runs_dir_, runs_dir_ / run_id); }

// Callers hold mutex_, except during loading in the constructor. schema_version 1 is the only
// version load_existing_runs accepts. A write failure throws after the record in memory has
// already changed.
void RunRegistry::write_manifest(const RunPublic& run) {
  // Every change of a run's record is written: the written record is the
  // one answers are built from.
  ++revision_;
  fs::path dir = run_dir(run.id);
  fs::create_directories(dir);
  fs::path target = ensure_within(dir, dir / "run.json");
  OJson document;
  document["schema_version"] = 1;
  document["run"] = run.to_json(true);
  options_.manifest_writer(target, document);
}

// Used where a record change must stand even when the disk write fails.
bool RunRegistry::try_write_manifest(const RunPublic& run) noexcept {
  try {
    write_manifest(run);
    return true;
  } catch (...) {
    return false;
  }
}

// Configured roots are masked first, so they get their own masks; then Windows paths, then POSIX
// paths. A masked "[proje]/src/x" stays as it is, because its '/' follows ']'.
std::string RunRegistry::redact(const std::string& text) const {
  std::string out = text;
  for (const auto& [spelling, mask] : redactions_) out = replace_ignoring_case(out, spelling, mask);
  out = replace_matches(out, PATH_MASK, windows_path_at);
  return replace_matches(out, PATH_MASK, posix_path_at);
}

// An unknown level is stored as "info". Only the newest `cap` entries are kept: with cap 3 and a
// fourth entry, the oldest one is erased. A max_log_entries below 1 still keeps one entry.
void RunRegistry::add_log(RunPublic& run, const std::string& level, const std::string& message, TimePoint when) {
  bool known = level == "info" || level == "warning" || level == "error";
  run.logs.push_back(RunLog{when, known ? level : "info", redact(message)});
  std::size_t cap = static_cast<std::size_t>(std::max(1, settings_.max_log_entries));
  if (run.logs.size() > cap) run.logs.erase(run.logs.begin(), run.logs.end() - static_cast<std::ptrdiff_t>(cap));
}

// The caller holds mutex_. The report is marked skipped with the run's completion time, and the
// write may throw.
void RunRegistry::finish_cancelled(RunPublic& run, const std::string& message) {
  run.status = RunStatus::cancelled;
  run.completed_at = utc_now();
  run.progress.phase = "cancelled";
  run.progress.message = message;
  run.management_report.status = ManagementReportStatus::skipped;
  run.management_report.message = REPORT_SKIPPED_CANCELLED;
  run.management_report.completed_at = run.completed_at;
  add_log(run, "warning", message);
  write_manifest(run);
}

void RunRegistry::finish_failed(RunPublic& run, const std::string& kind, const std::string& message) {
  run.status = RunStatus::failed;
  run.completed_at = utc_now();
  // The stored error message is redacted here; the log line is redacted by add_log.
  run.error = RunError{kind, redact(message), std::nullopt};
  run.progress.phase = "failed";
  run.progress.message = "Çalışma hata nedeniyle tamamlanamadı.";
  run.management_report.status = ManagementReportStatus::skipped;
  run.management_report.message = REPORT_SKIPPED_UNFINISHED;
  run.management_report.completed_at = run.completed_at;
  add_log(run, "error", kind + ": " + message);
  write_manifest(run);
}

// Removes the report artifact, so resolve_artifact can no longer find it. The manifest is not
// written here; callers write it.
void RunRegistry::invalidate_report(RunPublic& run, const std::string& message) {
  auto& report = run.management_report;
  if (report.artifact_id && run.result) {
    auto& artifacts = run.result->artifacts;
    std::erase_if(artifacts, [&](const RunArtifact& a) { return a.id() == *report.artifact_id; });
  }
  report.status = ManagementReportStatus::failed;
  report.message = message;
  report.artifact_id.reset();
  report.completed_at = utc_now();
  add_log(run, "warning", "Yönetim raporu dosyası eksik veya bütünlüğü bozulduğu için hazır durumu kaldırıldı.");
}

// The file must lie under workspace/Results, carry the recorded name, be a regular file of the
// recorded size and, when a sha256 is recorded, have that digest. Any exception from the path
// checks or file access gives nullopt, so this never throws.
std::optional<fs::path> RunRegistry::verify_artifact(const std::string& run_id, const RunArtifact& artifact) const {
  try {
    fs::path dir = run_dir(run_id);
    fs::path results = ensure_within(dir, dir / "workspace" / "Results");
    fs::path candidate = ensure_within(results, dir / artifact.relative_path());
    if (candidate.filename().string() != artifact.name()) return std::nullopt;
    if (!fs::is_regular_file(candidate)) return std::nullopt;
    if (static_cast<std::int64_t>(fs::file_size(candidate)) != artifact.size_bytes()) return std::nullopt;
    if (artifact.sha256() && sha256_file(candidate) != *artifact.sha256()) return std::nullopt;
    return candidate;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- submission ---------------------------------------------------------------------

void RunRegistry::check_stage_available(const ScenarioRequest& scenario) const {
  // Throws StageRunnerUnavailable when no runner is configured for the scenario's stage.
  bool available = false;
  switch (scenario.stage()) {
    case RunStage::stage1: available = options_.stage1 != nullptr; break;
    case RunStage::stage2: available = options_.stage2 != nullptr; break;
    case RunStage::fleet: available = options_.fleet != nullptr; break;
  }
  if (!available)
    throw StageRunnerUnavailable(std::string(stage_label(scenario.stage())) +
                                 " hesaplaması bu kurulumda kullanılamıyor.");
}

FleetRunner::Inputs RunRegistry::fleet_inputs(const ScenarioRequest& scenario) {
  std::shared_ptr<OperationCatalog> catalog = operation_catalog();
  // Without an attached catalog, a fleet run is refused with ConflictError.
  if (!catalog) throw ConflictError(CATALOG_MISSING);
  return options_.fleet->check_source(*this, *catalog, scenario);
}

RunPublic RunRegistry::submit(const ScenarioRequest& scenario) {
  // The source checks run before the lock, so a bad scenario is refused before any id or folder
  // exists.
  check_stage_available(scenario);
  if (scenario.stage() == RunStage::stage2) options_.stage2->check_source(*this, scenario);
  if (scenario.stage() == RunStage::fleet) fleet_inputs(scenario);

  const TimePoint now = utc_now();
  // The whole record is built before the lock is taken.
  RunPublic run{.id = random_hex_id(),
                .status = RunStatus::queued,
                .scenario = scenario,
                .progress = RunProgress{0, "queued", QUEUED_MESSAGE},
                .logs = {},
                .error = std::nullopt,
                .result = std::nullopt,
                .management_report = ManagementReportState{},
                .cancel_requested = false,
                .created_at = now,
                .started_at = std::nullopt,
                .completed_at = std::nullopt};
  add_log(run, "info", QUEUED_MESSAGE, now);

  std::lock_guard lock(mutex_);
  if (closed_) throw RegistryClosed("Çalışma kuyruğu kapatıldı; yeni çalışma kabul edilmiyor.");
  // An operation activation holds this lock through data_mutation_guard, so
  // the active revision cannot change between this check and registration.
  if (scenario.stage() == RunStage::fleet) fleet_inputs(scenario);
  fs::path dir = run_dir(run.id);
  fs::create_directories(runs_dir_);
  // create_directory returns false for a folder that already exists, so an id clash becomes a
  // conflict instead of reusing that folder.
  if (!fs::create_directory(dir)) throw ConflictError("Çalışma klasörü zaten var.");
  // The run is registered before its manifest is written and before the pool gets its id, so
  // execute always finds the entry.
  runs_.emplace(run.id, run);
  order_.push_back(run.id);
  try {
    write_manifest(run);
    pool_->submit(run.id);
  } catch (...) {
    // A half-registered run would block data_mutation_guard for its year.
    runs_.erase(run.id);
    order_.pop_back();
    ++revision_;
    remove_tree_quietly(dir);
    throw;
  }
  return run;
}

// ---- queries --------------------------------------------------------------------------

RunPublic RunRegistry::get(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can read after the lock is released.
  return entry(run_id);
}

RunsResponse RunRegistry::list(std::int64_t limit, std::optional<RunStatus> status) const {
  std::lock_guard lock(mutex_);
  std::vector<const RunPublic*> selected;
  for (const auto& id : order_) {
    const RunPublic& run = runs_.at(id);
    if (!status || run.status == *status) selected.push_back(&run);
  }
  // Newest created_at first; the stable sort keeps order_ among equal times.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const RunPublic* a, const RunPublic* b) { return a->created_at > b->created_at; });
  RunsResponse response;
  response.total = static_cast<std::int64_t>(selected.size());
  // total counts every matching run, while `limit` only bounds the returned list. Example: a limit
  // of -1 gives 0 runs, and a limit of 50 with 3 matches gives 3.
  std::size_t count = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, response.total));
  response.runs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) response.runs.push_back(*selected[i]);
  response.message = std::to_string(response.total) + " çalışma kaydı bulundu.";
  return response;
}

// The artifact is copied under the lock, and verification, which reads and hashes the file, runs
// without it. On a failed check, a ready report naming this artifact is invalidated and written.
// Either way ArtifactNotFound is thrown, so a failed check answers like an absent artifact.
std::pair<RunArtifact, fs::path> RunRegistry::resolve_artifact(const std::string& run_id,
                                                               const std::string& artifact_id) {
  std::optional<RunArtifact> artifact;
  {
    std::lock_guard lock(mutex_);
    const RunPublic& run = entry(run_id);
    if (run.result)
      for (const auto& a : run.result->artifacts)
        if (a.id() == artifact_id) artifact = a;
  }
  if (!artifact) throw ArtifactNotFound(run_id, artifact_id);
  if (auto path = verify_artifact(run_id, *artifact)) return {*artifact, *path};

  {
    std::lock_guard lock(mutex_);
    RunPublic& run = entry(run_id);
    const auto& report = run.management_report;
    if (report.status == ManagementReportStatus::ready && report.artifact_id == artifact->id()) {
      invalidate_report(run, "Yönetim raporu dosyası eksik veya bütünlük doğrulamasını geçemedi.");
      try_write_manifest(run);
    }
  }
  throw ArtifactNotFound(run_id, artifact_id);
}

// ---- cancellation and the data guard ----------------------------------------------------

RunPublic RunRegistry::cancel(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  RunPublic& run = entry(run_id);
  // A finished run is returned unchanged.
  if (is_terminal(run.status)) return run;
  run.cancel_requested = true;
  // A queued run withdrawn from the pool ends at once. Otherwise the runner sees the flag through
  // its cancel_requested callback, and a queued run a worker already took is ended by execute.
  if (run.status == RunStatus::queued && pool_->withdraw(run_id)) {
    finish_cancelled(run, QUEUED_CANCEL_MESSAGE);
    return run;
  }
  run.status = RunStatus::cancelling;
  run.progress.phase = "cancelling";
  run.progress.message = "İptal istendi; ilk güvenli kontrol noktası bekleniyor.";
  add_log(run, "warning", "Kullanıcı iptal isteği gönderdi.");
  write_manifest(run);
  return run;
}

DataMutationGuard RunRegistry::lock_data_mutation(int year) {
  // The unique_lock moves into the guard, so mutex_ stays held while the guard lives. No run can
  // be registered, and no other registry call can proceed, until it is released.
  std::unique_lock lock(mutex_);
  for (const auto& [id, run] : runs_)
    if (run.scenario.year() == year && !is_terminal(run.status))
      throw ActiveRunsConflict(std::to_string(year) +
                               " için kuyrukta veya çalışan optimizasyon varken veri revizyonu değiştirilemez.");
  return DataMutationGuard(std::move(lock));
}

void RunRegistry::shutdown(bool wait) {
  {
    // Once closed_ is set, submit refuses under the same lock.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // The pool is closed and joined outside the lock, because workers finishing execute need mutex_.
  pool_->close();
  if (wait) pool_->join();
}

// ---- execution ------------------------------------------------------------------------------

RunCallbacks RunRegistry::callbacks_for(const std::string& run_id) {
  RunCallbacks callbacks;
  callbacks.progress = [this, run_id](int percent, const std::string& phase, const std::string& message) {
    std::lock_guard lock(mutex_);
    RunPublic& run = entry(run_id);
    if (is_terminal(run.status)) return;
    // The percent never goes down and is capped at 100. Example: at 40, a report of 30 keeps 40,
    // and a report of 150 gives 100. Updates after a terminal status are ignored.
    run.progress.percent = std::max(run.progress.percent, std::min(percent, 100));
    run.progress.phase = phase;
    run.progress.message = message;
    write_manifest(run);
  };
  callbacks.log = [this, run_id](const std::string& level, const std::string& message) {
    std::lock_guard lock(mutex_);
    // Log entries change the record in memory only; they reach disk with the next manifest write.
    add_log(entry(run_id), level, message);
  };
  callbacks.cancel_requested = [this, run_id] {
    std::lock_guard lock(mutex_);
    return entry(run_id).cancel_requested;
  };
  return callbacks;
}

RunResult RunRegistry::call_runner(const std::string& run_id, const ScenarioRequest& scenario,
                                   const RunCallbacks& callbacks) {
  // Availability and sources are checked again at run time. The stage 2 source folder is taken
  // from this new check, and fleet inputs are rebuilt from the catalog attached at this point.
  check_stage_available(scenario);
  fs::path dir = run_dir(run_id);
  switch (scenario.stage()) {
    case RunStage::stage1:
      return options_.stage1->run_stage1(scenario, dir, callbacks);
    case RunStage::stage2: {
      fs::path source_dir = options_.stage2->check_source(*this, scenario);
      return options_.stage2->run_stage2(scenario, dir, source_dir, callbacks);
    }
    case RunStage::fleet: {
      FleetRunner::Inputs inputs = fleet_inputs(scenario);
      if (!inputs.source || !inputs.operation) throw Error("Filo kaynağı veya operasyon parametreleri eksik.");
      return options_.fleet->run_fleet(scenario, dir, *inputs.source, *inputs.operation, callbacks);
    }
  }
  // Reached only for a stage value outside the enumeration.
  throw Error("Bilinmeyen aşama.");
}

void RunRegistry::end_with_error(const std::string& run_id, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  // A RunCancelled ends the run as cancelled with its own message; any other error ends it as
  // failed. A run already finished, such as one cancelled while queued, is left alone.
  try {
    RunPublic& run = entry(run_id);
    if (is_terminal(run.status)) return;
    try {
      std::rethrow_exception(error);
    } catch (const RunCancelled& e) {
      finish_cancelled(run, e.what());
    } catch (...) {
      auto [kind, message] = describe(std::current_exception());
      finish_failed(run, kind, message);
    }
  } catch (...) {
    // The record is final in memory; its manifest follows the next write.
  }
}

// Runs on a worker in three steps: the run is marked as running under the lock, the runner is
// called without it, and the outcome is recorded under the lock. The report is then generated with
// the lock released.
void RunRegistry::execute(const std::string& run_id) {
  std::optional<ScenarioRequest> scenario;
  try {
    std::lock_guard lock(mutex_);
    RunPublic& run = entry(run_id);
    if (is_terminal(run.status)) return;
    if (run.cancel_requested) {
      // Taken by this worker before the cancel could withdraw it.
      finish_cancelled(run, QUEUED_CANCEL_MESSAGE);
      return;
    }
    run.status = RunStatus::running;
    run.started_at = utc_now();
    run.progress = RunProgress{1, "starting", "Çalışma başlatılıyor."};
    add_log(run, "info", "Arka plan çalışması başladı.");
    scenario = run.scenario;
    write_manifest(run);
  } catch (...) {
    end_with_error(run_id, std::current_exception());
    return;
  }

  std::optional<RunResult> result;
  try {
    // mutex_ is not held here, so the callbacks and other requests can take it while the runner
    // works.
    result = call_runner(run_id, *scenario, callbacks_for(run_id));
  } catch (...) {
    end_with_error(run_id, std::current_exception());
    return;
  }

  bool succeeded = false;
  {
    std::lock_guard lock(mutex_);
    RunPublic& run = entry(run_id);
    // The result is kept even for a cancelled run, so its files stay listed.
    run.result = std::move(*result);
    run.completed_at = utc_now();
    // A cancel request that arrived during the run wins over success, and no report is made.
    if (run.cancel_requested) {
      run.status = RunStatus::cancelled;
      run.progress.phase = "cancelled";
      run.progress.message =
          "İptal isteği optimizasyon sürerken alındı. Üretilmiş teknik dosyalar çalışma klasöründe korunuyor.";
      run.management_report.status = ManagementReportStatus::skipped;
      run.management_report.message = REPORT_SKIPPED_CANCELLED;
      run.management_report.completed_at = run.completed_at;
      add_log(run, "warning", "Çalışma iptal durumunda tamamlandı.");
    } else {
      std::string label = stage_label(run.scenario.stage());
      run.status = RunStatus::succeeded;
      run.progress = RunProgress{100, "completed", label + " başarıyla tamamlandı."};
      run.management_report.status = ManagementReportStatus::generating;
      run.management_report.message = label + " tamamlandı; yönetim raporu hazırlanıyor.";
      run.management_report.started_at = utc_now();
      add_log(run, "info", run.management_report.message);
      succeeded = true;
    }
    // The try_ form keeps a write failure from throwing out of the worker or blocking report
    // generation.
    try_write_manifest(run);
  }
  if (succeeded) generate_report(run_id);
}

namespace {

// Checks the generator's record against the file it names and builds the
// report artifact.
RunArtifact checked_report_artifact(const fs::path& dir, const GeneratedReport& report) {
  // The path is confined to workspace/Results. Existence, name, size and sha256 are checked in
  // that order, and any mismatch throws ValueError, which generate_report records as a failed
  // report. The stored path is relative to the run folder, with '/' separators.
  fs::path path = ensure_within(dir / "workspace" / "Results", dir / report.relative_path);
  if (!fs::is_regular_file(path)) throw ValueError("Üretilen yönetim raporu dosyası bulunamadı.");
  if (path.filename().string() != report.name) throw ValueError("Rapor dosya adı kayıtlı çıktı yoluyla eşleşmiyor.");
  auto size = static_cast<std::int64_t>(fs::file_size(path));
  if (size != report.size_bytes) throw ValueError("Rapor dosya boyutu üretici kaydıyla eşleşmiyor.");
  std::string sha256 = sha256_file(path);
  if (sha256 != report.sha256) throw ValueError("Rapor dosya özeti üretici kaydıyla eşleşmiyor.");
  return RunArtifact(RunRegistry::REPORT_ARTIFACT_ID, RunArtifactKind::management_report, report.name,
                     path.lexically_relative(dir).generic_string(), size, report.media_type, sha256);
}

}  // namespace

// Scenario and result are copied under the lock, and the generator runs without it. Any earlier
// artifact with REPORT_ARTIFACT_ID is replaced, so one report artifact remains. On any failure the
// report is marked failed while the run status stays as it was. A run no longer registered gets
// nothing.
void RunRegistry::generate_report(const std::string& run_id) {
  try {
    std::optional<ScenarioRequest> scenario;
    std::optional<RunResult> result;
    {
      std::lock_guard lock(mutex_);
      const RunPublic& run = entry(run_id);
      // Thrown here, RESULT_LOST leads to the catch, which marks the report failed.
      if (!run.result) throw Error(RESULT_LOST);
      scenario = run.scenario;
      result = run.result;
    }
    if (!options_.report_generator) throw Error("Yönetim raporu üreticisi yapılandırılmamış.");
    fs::path dir = run_dir(run_id);
    RunArtifact artifact = checked_report_artifact(dir, options_.report_generator->generate(*scenario, dir, *result));

    std::lock_guard lock(mutex_);
    RunPublic& run = entry(run_id);
    if (!run.result) throw Error(RESULT_LOST);
    std::erase_if(run.result->artifacts, [](const RunArtifact& a) { return a.id() == REPORT_ARTIFACT_ID; });
    run.result->artifacts.push_back(artifact);
    auto& report = run.management_report;
    report.status = ManagementReportStatus::ready;
    report.message = "Yönetim raporu indirilmeye hazır.";
    report.artifact_id = REPORT_ARTIFACT_ID;
    report.completed_at = utc_now();
    add_log(run, "info", "Yönetim raporu hazırlandı.");
    write_manifest(run);
  } catch (...) {
    auto [kind, message] = describe(std::current_exception());
    std::lock_guard lock(mutex_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return;
    RunPublic& run = it->second;
    run.management_report.status = ManagementReportStatus::failed;
    run.management_report.message = "Teknik çalışma tamamlandı ancak yönetim raporu hazırlanamadı.";
    run.management_report.artifact_id.reset();
    run.management_report.completed_at = utc_now();
    add_log(run, "warning", "Yönetim raporu hazırlanamadı (" + kind + "): " + message);
    try_write_manifest(run);
  }
}

// ---- start-up recovery --------------------------------------------------------------------------

void RunRegistry::load_existing_runs() {
  std::error_code ec;
  // The error_code forms let a missing or unreadable runs folder leave the registry empty instead
  // of throwing from the constructor.
  if (!fs::is_directory(runs_dir_, ec)) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(runs_dir_, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // Sorting by path makes order_ the same from one start-up to the next.
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    std::string name = path.filename().string();
    // Only folders named by a run identifier hold runs (the routes accept no other name).
    if (!is_run_id(name)) continue;
    std::optional<RunPublic> run;
    try {
      if (!fs::is_directory(path)) continue;
      // A link leading elsewhere (even inside the runs directory) is skipped.
      if (run_dir(name) != runs_dir_ / name) continue;
      Json document = read_json_file(path / "run.json");
      const Json* version = document.is_object() && document.contains("schema_version")
                                ? &document["schema_version"]
                                : nullptr;
      // Only an integer schema_version of 1 with a "run" member is read.
      if (!version || !version->is_number_integer() || *version != 1 || !document.contains("run")) continue;
      // from_json throws on any failing field, and the manifest is then skipped. The stored id
      // must also equal the folder name.
      run = RunPublic::from_json(document["run"]);
      if (run->id != name) continue;
    } catch (...) {
      continue;  // unreadable, corrupt or foreign manifests are skipped silently
    }
    bool changed = recover(*run);
    runs_.emplace(name, *run);
    order_.push_back(name);
    // The manifest is rewritten only when recovery changed the record.
    if (changed) try_write_manifest(runs_.at(name));
  }
}

bool RunRegistry::recover(RunPublic& run) {
  // Serialising the record before and after recovery tells whether anything changed, which decides
  // the rewrite.
  const std::string before = run.to_json(true).dump();
  const TimePoint now = utc_now();

  // Stored texts are redacted again with the roots configured now.
  for (auto& log : run.logs) log.message = redact(log.message);
  if (run.error) {
    run.error->message = redact(run.error->message);
    if (run.error->details) run.error->details = redact(*run.error->details);
  }

  auto& report = run.management_report;
  // A run left queued, running or cancelling ends as failed with kind InterruptedRun.
  if (!is_terminal(run.status)) {
    run.status = RunStatus::failed;
    run.completed_at = now;
    run.error = RunError{"InterruptedRun", "Uygulama kapanırken çalışma tamamlanamamış.", std::nullopt};
    run.progress.phase = "interrupted";
    run.progress.message = "Çalışma uygulamanın önceki oturumunda kesintiye uğradı.";
    add_log(run, "error", "Önceki oturumda tamamlanamayan çalışma kesintiye uğramış olarak kapatıldı.", now);
  }
  // A report still generating becomes failed. A pending report becomes failed for a succeeded run
  // and skipped otherwise. A ready report keeps its status only if its management_report artifact
  // still passes verify_artifact.
  if (report.status == ManagementReportStatus::generating) {
    report.status = ManagementReportStatus::failed;
    report.message = "Rapor hazırlanırken uygulama kapandığı için işlem kesintiye uğradı.";
    report.completed_at = now;
    add_log(run, "warning", "Yönetim raporu önceki oturumda hazırlanırken kesintiye uğradı.", now);
  } else if (report.status == ManagementReportStatus::pending) {
    if (run.status == RunStatus::succeeded) {
      report.status = ManagementReportStatus::failed;
      report.message = "Rapor hazırlığı önceki oturumda başlatılamadan kesintiye uğradı.";
      report.completed_at = now;
      add_log(run, "warning", "Yönetim raporu önceki oturumda başlatılamadı.", now);
    } else {
      report.status = ManagementReportStatus::skipped;
      report.message = REPORT_SKIPPED_UNFINISHED;
      report.completed_at = run.completed_at.value_or(now);
    }
  } else if (report.status == ManagementReportStatus::ready) {
    const RunArtifact* artifact = nullptr;
    if (run.result && report.artifact_id)
      for (const auto& a : run.result->artifacts)
        if (a.id() == *report.artifact_id && a.kind() == RunArtifactKind::management_report) artifact = &a;
    if (!artifact || !verify_artifact(run.id, *artifact))
      invalidate_report(run, "Kayıtlı yönetim raporu dosyası eksik veya bütünlük doğrulamasını geçemedi.");
  }
  return run.to_json(true).dump() != before;
}

}  // namespace velotrasan
