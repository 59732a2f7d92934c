#pragma once
// The run registry: accepts scenarios, gives each run an identifier and a
// directory under <runtime root>/runs, queues it on a small pool of worker
// threads, hands it to the runner of its stage, records progress, logs,
// errors and results, generates the management report after a success and
// keeps every run's state in its run.json manifest so that the run list
// survives restarts. It also offers the guard under which the data catalogs
// change a year's active inputs only while no run of that year is queued or
// running.
//
// Thread-safe: HTTP request threads and worker threads use it at once. One
// re-entrant lock guards the run map, the pending tasks, every change to a
// record and every manifest write; runners and the report generator run on
// the worker threads without it, and their callbacks take it for one short
// step each. Callers only ever receive copies of records.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/models.h"
#include "app/core/worker_pool.h"

namespace velotrasan {

namespace fs = std::filesystem;

// Provided by the fleet subsystem (verified fleet source, active operation
// parameters, the operation catalog); the registry only passes them on.
struct FleetSourceContext;
struct OperationCanonicalPayload;
class OperationCatalog;
class RunRegistry;

// A run identifier: 32 lower-case hex characters (what submit gives). Checked
// before any path is built from one.
bool is_run_id(std::string_view text) noexcept;

// ---- errors ------------------------------------------------------------------

// Unknown run identifier. Its message is the answer text of the run routes.
class RunNotFound : public NotFoundError {
public:
  explicit RunNotFound(std::string run_id)
      : NotFoundError("Çalışma kaydı bulunamadı."), run_id_(std::move(run_id)) {}
  const char* kind() const noexcept override { return "RunNotFound"; }
  const std::string& run_id() const noexcept { return run_id_; }

private:
  std::string run_id_;
};

// Unknown artifact, or one whose file fails verification.
class ArtifactNotFound : public NotFoundError {
public:
  ArtifactNotFound(std::string run_id, std::string artifact_id)
      : NotFoundError("Çalışma çıktısı bulunamadı."), run_id_(std::move(run_id)),
        artifact_id_(std::move(artifact_id)) {}
  const char* kind() const noexcept override { return "ArtifactNotFound"; }
  const std::string& run_id() const noexcept { return run_id_; }
  const std::string& artifact_id() const noexcept { return artifact_id_; }

private:
  std::string run_id_;
  std::string artifact_id_;
};

// A data activation refused because a run of the year is queued or running.
VELOTRASAN_ERROR_KIND(ActiveRunsConflict, ConflictError)
// Raised by a stage runner at a safe point after a cancel was requested; its
// message says (in Turkish) where the run stopped.
VELOTRASAN_ERROR_KIND(RunCancelled, Error)
// A submission of a stage for which no runner is configured. Nothing is
// registered.
VELOTRASAN_ERROR_KIND(StageRunnerUnavailable, Error)
// A submission after shutdown(). Nothing is registered.
VELOTRASAN_ERROR_KIND(RegistryClosed, Error)

// ---- runner and report-generator contracts -----------------------------------

// Bound to one run; each call takes the registry lock for one short step.
struct RunCallbacks {
  // (percent, phase, message): the stored percent never goes down and is
  // capped at 100; every call rewrites run.json; ignored once the run ended.
  std::function<void(int percent, const std::string& phase, const std::string& message)> progress;
  // (level, message): level "info", "warning" or "error" (others are stored
  // as "info"); the message is path-redacted; saved with the next state change.
  std::function<void(const std::string& level, const std::string& message)> log;
  // True once a cancel was requested: the runner then raises RunCancelled at
  // its next safe point.
  std::function<bool()> cancel_requested;
};

// The run directory exists and holds only run.json when a runner is called;
// the runner creates workspace/ inside it and writes nothing outside it.
// Every artifact of the returned result lies in workspace/Results/, its
// relative_path relative to the run directory, its size_bytes and sha256
// describing the file as written. RunCancelled ends the run as cancelled,
// any other error as failed.
class Stage1Runner {
public:
  virtual ~Stage1Runner() = default;
  virtual RunResult run_stage1(const ScenarioRequest& scenario, const fs::path& run_dir,
                               const RunCallbacks& callbacks) = 0;
};

class Stage2Runner {
public:
  virtual ~Stage2Runner() = default;
  // The source check of a Stage 2 scenario: returns the run directory of its
  // source Stage 1 run, or throws when that run is not an eligible source.
  // Called at submission and again when the run starts.
  virtual fs::path check_source(RunRegistry& registry, const ScenarioRequest& scenario) = 0;
  virtual RunResult run_stage2(const ScenarioRequest& scenario, const fs::path& run_dir,
                               const fs::path& source_run_dir, const RunCallbacks& callbacks) = 0;
};

class FleetRunner {
public:
  struct Inputs {
    std::shared_ptr<const FleetSourceContext> source;
    std::shared_ptr<const OperationCanonicalPayload> operation;
  };
  virtual ~FleetRunner() = default;
  // The fleet source check followed by require_active of the operation
  // catalog for the scenario's revision and the source's binding; throws
  // when either fails. Called at submission (twice: before and under the
  // registry lock) and again when the run starts.
  virtual Inputs check_source(RunRegistry& registry, OperationCatalog& catalog,
                              const ScenarioRequest& scenario) = 0;
  virtual RunResult run_fleet(const ScenarioRequest& scenario, const fs::path& run_dir,
                              const FleetSourceContext& source, const OperationCanonicalPayload& operation,
                              const RunCallbacks& callbacks) = 0;
};

// What a report generator wrote: one file in <run dir>/workspace/Results/.
struct GeneratedReport {
  std::string name;           // the file's name
  std::string media_type;     // e.g. "text/html; charset=utf-8"
  std::int64_t size_bytes = 0;
  std::string sha256;         // lower-case hex of the file
  std::string relative_path;  // relative to the run directory
};

// Called once per successful run on its worker thread, after the run was
// marked succeeded. An error marks only the report as failed.
class ReportGenerator {
public:
  virtual ~ReportGenerator() = default;
  virtual GeneratedReport generate(const ScenarioRequest& scenario, const fs::path& run_dir,
                                   const RunResult& result) = 0;
};

// ---- the registry -------------------------------------------------------------

struct RunRegistryOptions {
  std::shared_ptr<Stage1Runner> stage1;
  std::shared_ptr<ReportGenerator> report_generator;
  std::shared_ptr<Stage2Runner> stage2;
  std::shared_ptr<FleetRunner> fleet;
  std::shared_ptr<OperationCatalog> operation_catalog;
  // Writes one manifest (target, document). Default: the atomic JSON write
  // with a final line feed. Replaced only to inject write failures.
  std::function<void(const fs::path&, const OJson&)> manifest_writer;
};

// Holds the registry lock for a data activation of one year.
class DataMutationGuard {
public:
  DataMutationGuard(DataMutationGuard&&) = default;

private:
  friend class RunRegistry;
  explicit DataMutationGuard(std::unique_lock<std::recursive_mutex> lock) : lock_(std::move(lock)) {}
  std::unique_lock<std::recursive_mutex> lock_;
};


class RunRegistry {
public:
  inline static const char* const WORKER_NAME_PREFIX = "velotrasan-optimization_";
  inline static const char* const REPORT_ARTIFACT_ID = "management-report";

  // Creates the runs directory, loads and recovers the stored runs, then
  // starts max_workers worker threads.
  explicit RunRegistry(Settings settings, RunRegistryOptions options = {});
  // Stops accepting work and waits for the queued and running runs.
  ~RunRegistry();
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  const Settings& settings() const { return settings_; }
  std::shared_ptr<OperationCatalog> operation_catalog() const;
  void attach_operation_catalog(std::shared_ptr<OperationCatalog> catalog);

  // Registers and queues a run; returns the queued record. Fails with the
  // source check's error (Stage 2, fleet), StageRunnerUnavailable or
  // RegistryClosed without registering anything.
  RunPublic submit(const ScenarioRequest& scenario);
  RunPublic get(const std::string& run_id) const;  // RunNotFound
  // Newest created_at first (ties: registration order), filtered by status,
  // cut to `limit`; total counts the filtered runs before the cut.
  RunsResponse list(std::int64_t limit = 50, std::optional<RunStatus> status = std::nullopt) const;
  // Grows with every change of any run's record: an answer built from the
  // runs at one value stays valid while the value is unchanged.
  std::uint64_t revision() const noexcept { return revision_.load(); }
  // The artifact and the verified absolute path of its file (size and
  // SHA-256 checked now). RunNotFound or ArtifactNotFound.
  std::pair<RunArtifact, fs::path> resolve_artifact(const std::string& run_id, const std::string& artifact_id);
  RunPublic cancel(const std::string& run_id);  // RunNotFound

  // Runs `step` while holding the registry lock, after checking that no run
  // of `year` is queued, running or cancelling (else ActiveRunsConflict).
  template <class F>
  decltype(auto) data_mutation_guard(int year, F&& step) {
    DataMutationGuard guard = lock_data_mutation(year);
    return std::forward<F>(step)();
  }
  // The same guard as a scoped object.
  [[nodiscard]] DataMutationGuard lock_data_mutation(int year);

  // The pool accepts no new work; queued runs are not withdrawn. With `wait`
  // the call returns when every queued and running run has ended.
  void shutdown(bool wait = false);

  // Masks the runtime and project roots and any other absolute path.
  std::string redact(const std::string& text) const;
  // The thread name of worker `index`, as the operating system shows it
  // (thread names there are limited to 15 bytes).
  static std::string worker_thread_name(int index);

private:
  RunPublic& entry(const std::string& run_id);
  const RunPublic& entry(const std::string& run_id) const;
  fs::path run_dir(const std::string& run_id) const;
  void write_manifest(const RunPublic& run);
  // For steps whose state is final in memory: a failed write is left to the
  // next state change.
  bool try_write_manifest(const RunPublic& run) noexcept;
  void add_log(RunPublic& run, const std::string& level, const std::string& message, TimePoint when = utc_now());
  void finish_cancelled(RunPublic& run, const std::string& message);
  void finish_failed(RunPublic& run, const std::string& kind, const std::string& message);
  void invalidate_report(RunPublic& run, const std::string& message);
  // Checks the artifact's file; nullopt when it is missing or altered.
  std::optional<fs::path> verify_artifact(const std::string& run_id, const RunArtifact& artifact) const;
  RunCallbacks callbacks_for(const std::string& run_id);
  void check_stage_available(const ScenarioRequest& scenario) const;
  FleetRunner::Inputs fleet_inputs(const ScenarioRequest& scenario);
  RunResult call_runner(const std::string& run_id, const ScenarioRequest& scenario, const RunCallbacks& callbacks);
  void execute(const std::string& run_id);
  // Ends a run after an error: cancelled for RunCancelled, failed otherwise.
  void end_with_error(const std::string& run_id, std::exception_ptr error);
  void generate_report(const std::string& run_id);
  void load_existing_runs();
  bool recover(RunPublic& run);

  Settings settings_;
  RunRegistryOptions options_;
  fs::path runs_dir_;  // resolved
  std::vector<std::pair<std::string, std::string>> redactions_;  // (spelling, mask), longest first
  mutable std::recursive_mutex mutex_;
  std::map<std::string, RunPublic> runs_;
  std::vector<std::string> order_;  // registration order
  bool closed_ = false;
  std::unique_ptr<WorkerPool> pool_;
  std::atomic<std::uint64_t> revision_{0};
};

}  // namespace velotrasan
