#pragma once
// OsrmBuildManager: turns the user's source extract into a sealed dataset
// revision by running the four OSRM preparation programs, one after
// another, in short-lived locked-down build containers. The extract is
// copied into a private staging folder and the copy proven identical (and
// the source unchanged since submission); the engine image is pinned by
// digest; every output line goes into the build's log; the output must be
// exactly the expected set of regular files; it is sealed with a manifest and
// fingerprint, moved into place by one rename, and only then made active.
//
// One worker thread runs builds one after another. The build lock
// (re-entrant) guards submit, cancel, resume and the in-progress checks;
// the process lock guards the Docker process currently streaming, which
// request threads terminate on cancel. Submission and resumption run inside
// the matrix jobs' provider lifecycle guard, taken before the build lock.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/process_run.h"
#include "app/core/worker_pool.h"
#include "app/osrm/osrm_models.h"

namespace velotrasan::osrm {

class OsrmRuntimeManager;

// The four commands a build container may carry, one word per item.
const std::vector<std::vector<std::string>>& build_commands();

struct OsrmBuildProgress {
  std::string phase = "queued";  // queued, preparing, extracting, partitioning, customizing, publishing,
                                 // completed, paused, cancelled, failed
  double percent = 0;            // 0..100
  std::string message = "OSRM veri hazırlığı sırada.";
};

struct OsrmBuildError {
  std::string type;
  std::string message;
  bool retryable = true;
};

struct OsrmBuildJob {
  std::string id;
  std::string status;  // queued, running, paused, cancelling, cancelled, failed, completed
  std::string created_at, updated_at;
  std::optional<std::string> started_at, completed_at;
  std::string source_pbf_name = "turkey-latest.osm.pbf";
  std::int64_t source_pbf_size_bytes = 1;
  std::optional<std::string> source_pbf_sha256;
  std::string image;
  std::optional<std::string> image_digest;
  std::optional<std::string> dataset_revision_id, dataset_fingerprint;
  bool cancel_requested = false;
  OsrmBuildProgress progress;
  std::optional<OsrmBuildError> error;

  nlohmann::ordered_json to_json() const;
  // Reads a stored record; throws ValueError when it breaks a field rule.
  static OsrmBuildJob from_json(const nlohmann::json& j);
  bool in_progress() const { return status == "queued" || status == "running" || status == "cancelling"; }
};

struct OsrmBuildJobsResponse {
  std::vector<OsrmBuildJob> jobs;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

class OsrmBuildManager {
public:
  explicit OsrmBuildManager(OsrmRuntimeManager& runtime);
  ~OsrmBuildManager();  // shutdown, then waits for the worker
  OsrmBuildManager(const OsrmBuildManager&) = delete;
  OsrmBuildManager& operator=(const OsrmBuildManager&) = delete;

  // At service start: stops a trusted build container left running, pauses
  // every build left queued, running or cancelling.
  void recover();
  // No more runs; a run in progress is stopped and recorded "paused".
  void shutdown(bool wait = false);

  OsrmBuildJobsResponse list() const;
  OsrmBuildJob get(const std::string& job_id) const;
  OsrmBuildJob submit();
  OsrmBuildJob cancel(const std::string& job_id);
  OsrmBuildJob resume(const std::string& job_id);
  OsrmRuntimeLogs logs(const std::string& job_id, int limit = 200) const;

  // Whether any stored build is queued, running or cancelling.
  bool any_in_progress() const;
  // The progress message of the build in progress, when there is one.
  std::optional<std::string> active_progress_message() const;

private:
  struct Run {
    std::string job_id;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  void run_task(const std::string& job_id);
  void execute(const Run& run);
  void publish(OsrmBuildJob& job, const fs::path& folder, const std::string& image_id, const Run& run);
  std::pair<std::string, std::string> ensure_build_image(const std::string& job_id, const Run& run);
  void run_container(const std::string& job_id, const fs::path& folder, const std::vector<std::string>& command,
                     const Run& run);
  void stream(const std::string& job_id, const std::vector<std::string>& argv, const Run& run);
  void stop_build_container() noexcept;
  void terminate_active() noexcept;
  void step(const std::string& job_id, const std::string& phase, double percent, const std::string& message);
  void save(OsrmBuildJob& job);
  std::optional<OsrmBuildJob> read(const std::string& job_id) const;
  void append(const std::string& job_id, const std::string& text) const;
  fs::path record_path(const std::string& job_id) const;
  fs::path log_path(const std::string& job_id) const;
  fs::path staging_folder(const std::string& job_id) const;
  void remove_staging(const std::string& job_id) const noexcept;
  void enqueue(const std::string& job_id);

  OsrmRuntimeManager& runtime_;
  mutable std::recursive_mutex build_lock_;
  std::mutex process_lock_;
  StreamingCommand* active_process_ = nullptr;  // under process_lock_
  std::mutex queue_mutex_;
  std::optional<Run> latest_;        // the latest run submitted (under queue_mutex_)
  std::optional<std::string> busy_;  // the job the worker is running (under queue_mutex_)
  std::atomic<bool> shutting_down_{false};
  WorkerPool pool_;  // one thread; declared last, so it ends before the state it uses
};

}  // namespace velotrasan::osrm
