#pragma once
// MatrixJobManager: computes the six matrices of a year for the active
// network revision on background threads, block by block against the local
// OSRM engine, with checkpoints, cancel, resume and completion into a
// verified revision of the catalog.
//
// The dispatch lock (re-entrant) guards submission, cancel, resume, the first
// step of every run and the provider lifecycle guard; the block loop runs
// outside it and re-reads the job before every block, so a cancel or a
// status request never waits for a computation.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/config.h"
#include "app/matrix/matrix_blocks.h"
#include "app/matrix/matrix_catalog.h"
#include "app/matrix/matrix_job_plan.h"
#include "app/matrix/matrix_transfers.h"
#include "app/osrm/osrm_provider.h"
#include "app/osrm/osrm_runtime_gate.h"

namespace velotrasan::matrix {

// The body of a job submission.
struct MatrixJobRequest {
  int year = 0;                         // 2000..2100, required
  std::string provider = "osrm";        // "osrm" | "google"
  std::optional<std::string> base_url;  // at most 300 characters
  std::string profile = "driving";      // only "driving"
  std::int64_t block_size = 40;         // 1..50
  double timeout_seconds = 180.0;       // 1..600
  std::int64_t retry_limit = 2;         // 0..10

  VELOTRASAN_RECORD_FIELDS(MatrixJobRequest)
};

// A submission refused because the managed routing engine is not ready (not
// running, serving another dataset, or its road data being prepared). The
// route adds the code "osrm_not_ready", by which the UI points the planner
// to the routing engine page.
class MatrixEngineNotReady : public DataConflict {
public:
  using DataConflict::DataConflict;
  const char* kind() const noexcept override { return "DataConflict"; }
};

class MatrixJobManager {
public:
  // The year's network snapshot (nullopt when there is none).
  using NetworkLookup = std::function<std::optional<NetworkSnapshot>(int year)>;
  // Builds the provider of a run from the job's configuration.
  using ProviderFactory = std::function<std::unique_ptr<osrm::MatrixProvider>(const MatrixJobConfig&)>;
  // Waits between attempts of a block (seconds).
  using Wait = std::function<void(double seconds)>;

  // Starts `settings.matrix_workers` (at least 1) worker threads. Without a
  // factory, runs use an OsrmProvider of the job's base URL, profile and
  // time-out. `checkpoints` sets how often runs make their blocks durable.
  MatrixJobManager(Settings settings, MatrixCatalog& catalog, NetworkLookup network, ProviderFactory factory = {},
                   Wait wait = {}, CheckpointPolicy checkpoints = {});
  ~MatrixJobManager();  // shutdown(true)
  MatrixJobManager(const MatrixJobManager&) = delete;
  MatrixJobManager& operator=(const MatrixJobManager&) = delete;

  // From now on submissions and runs check the managed OSRM runtime: no
  // build in progress and a ready engine at submission (its refusals become
  // DataConflicts), the job's dataset before every block (its refusals fail
  // the job retryably). These checks may wait for the engine and are never
  // made under the dispatch lock.
  void attach_osrm_runtime(std::shared_ptr<osrm::MatrixRuntimeGate> runtime);

  MatrixPreview preview(const NetworkSnapshot& network, std::int64_t block_size) const {
    return preview_matrix_job(network, block_size);
  }
  // Refusals are DataConflicts and leave nothing behind.
  MatrixJob submit(const MatrixJobRequest& request);
  // Publishes a prepared transfer package under the dispatch lock: the
  // year's network must still be the one it was prepared for and no job for
  // that network may be in progress (DataConflict otherwise).
  MatrixJob publish_import(const PreparedMatrixImport& prepared, const std::string& conflict_policy = "copy");
  MatrixJob cancel(const std::string& job_id);
  // Also refuses when blocks are checkpointed and the engine now reports
  // another data version than theirs.
  MatrixJob resume(const std::string& job_id);
  // Deletes a job that is not in progress (DataConflict otherwise, and for
  // the source job of the year's active matrix); its revision stays.
  void delete_job(const std::string& job_id);
  // The pool takes no more work; with `wait`, running and waiting runs are
  // finished first.
  void shutdown(bool wait = false);

  // Holds the dispatch lock while the OSRM engine is changed; refuses with
  // DataConflict while any job is queued, running or cancelling.
  std::unique_lock<std::recursive_mutex> provider_lifecycle_guard();

private:
  void worker();
  void run(const std::string& job_id);
  NetworkSnapshot current_network(const MatrixJob& job) const;
  // DataConflict while a job of the year for that network is in progress.
  void refuse_job_in_progress(int year, const std::string& network_hash);
  std::shared_ptr<osrm::MatrixRuntimeGate> runtime() const;
  // Submission readiness: the dataset fingerprint to record.
  std::optional<std::string> ready_fingerprint();
  // Run readiness: the engine still serves the job's dataset.
  void assert_job_dataset(const MatrixJob& job);
  // The job after the checks of a resume (DataConflict otherwise).
  MatrixJob resumable(const std::string& job_id);
  bool in_pool(const std::string& job_id) const;  // queued or running in this process
  // A cancel reached the job while its run was in the pool.
  bool cancel_flagged(const std::string& job_id) const;
  // A run whose job reached its end state leaves the pool; done under the
  // dispatch lock, so that resume never sees an ended job as still running.
  void leave_pool(const std::string& job_id);
  void enqueue(const std::string& job_id);
  // The working arrays of a job that ended for good are removed; a failure
  // to do so is left to the start-up sweep.
  void release_work(const std::string& job_id) noexcept;
  // The manager is being destroyed: runs stop before their next block and
  // leave their job as it is (the recovery at the next start pauses it).
  bool abandoned() const {
    std::lock_guard lock(pool_mutex_);
    return abandon_;
  }

  Settings settings_;
  MatrixCatalog& catalog_;
  NetworkLookup network_;
  ProviderFactory factory_;
  Wait wait_;
  CheckpointPolicy checkpoints_;

  std::recursive_mutex dispatch_;
  std::shared_ptr<osrm::MatrixRuntimeGate> runtime_;  // under pool_mutex_
  mutable std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::deque<std::string> waiting_;
  std::set<std::string> running_;
  std::set<std::string> completing_;  // publishing their revision
  std::set<std::string> cancelled_;   // cancel requested while in the pool
  bool stopping_ = false;
  bool abandon_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace velotrasan::matrix
