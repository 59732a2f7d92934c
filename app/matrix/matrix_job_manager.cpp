/*
 * Runs matrix jobs on a fixed pool of worker threads fed by a queue of job ids, and records each
 * job's life in the MatrixCatalog. submit checks the inputs, creates the job and its roster files,
 * then enqueues it. worker pops an id into running_ and calls run, which marks the job running
 * under the dispatch lock, computes its blocks outside that lock with cancel and network checks
 * between blocks, and then cancels or completes it. cancel, resume, publish_import and delete_job
 * take the dispatch lock and consult the pool sets under pool_mutex_; where both are held,
 * dispatch_ is taken first.
 */
#include "app/matrix/matrix_job_manager.h"

#include <algorithm>
#include <chrono>

#include "app/core/files.h"
#include "app/core/record_fields.h"
#include "app/matrix/matrix_blocks.h"

namespace velotrasan::matrix {

namespace {

// submit accepts only this validated base URL, so managed jobs reach only the local engine.
constexpr const char* MANAGED_BASE_URL = "http://127.0.0.1:5000";

// States that still occupy a job's network: refuse_job_in_progress and provider_lifecycle_guard
// refuse while any job is in one of them.
bool in_progress(MatrixJobStatus status) {
  return status == MatrixJobStatus::queued || status == MatrixJobStatus::running ||
         status == MatrixJobStatus::cancelling;
}

// End states that the failure handler in run never overwrites; cancel also returns jobs in these
// states, and failed jobs, unchanged.
bool settled(MatrixJobStatus status) {
  return status == MatrixJobStatus::cancelled || status == MatrixJobStatus::completed ||
         status == MatrixJobStatus::active;
}

// Converts by dumping the value to text and parsing it again.
Json plain(const OJson& value) { return Json::parse(value.dump()); }

// The updates that set a job's status and its progress phase and message,
// counters kept.
Json status_update(const MatrixJob& job, const std::string& status, const std::string& phase,
                   const std::string& message) {
  MatrixProgress progress = job.progress;
  progress.phase = phase;
  progress.message = message;
  // Every status change also clears cancel_requested, so a resumed job's queued update drops an
  // earlier cancel request.
  return Json{{"status", status}, {"cancel_requested", false}, {"progress", plain(progress.to_json())}};
}

// Writes the header line, then one id per line, each ending in a line feed: header StoreID with
// ids A and B gives "StoreID\nA\nB\n".
void write_ids(const fs::path& path, const char* header, const std::vector<std::string>& ids) {
  std::string text = std::string(header) + "\n";
  for (const std::string& id : ids)
    text += id + "\n";
  exclusive_write_bytes(path, text);
}

}  // namespace

// Bounds of the request fields, built once and shared; the defaults live in the struct. For
// example, a block_size of 0 or 51 is outside its range.
const RecordFields<MatrixJobRequest>& MatrixJobRequest::field_table() {
  using R = MatrixJobRequest;
  static const RecordFields<R> table{{
      field("year", &R::year, Presence::required, {.min = 2000, .max = 2100}),
      field("provider", &R::provider, Presence::optional, {.choices = {"osrm", "google"}}),
      field("base_url", &R::base_url, Presence::optional, {.text = {.max_length = 300}}),
      field("profile", &R::profile, Presence::optional, {.choices = {"driving"}}),
      field("block_size", &R::block_size, Presence::optional, {.min = 1, .max = 50}),
      field("timeout_seconds", &R::timeout_seconds, Presence::optional, {.min = 1.0, .max = 600.0}),
      field("retry_limit", &R::retry_limit, Presence::optional, {.min = 0, .max = 10}),
  }};
  return table;
}

MatrixJobManager::MatrixJobManager(Settings settings, MatrixCatalog& catalog, NetworkLookup network,
                                   ProviderFactory factory, Wait wait, CheckpointPolicy checkpoints)
    : settings_(std::move(settings)),
      catalog_(catalog),
      network_(std::move(network)),
      factory_(std::move(factory)),
      wait_(std::move(wait)),
      checkpoints_(checkpoints) {
  // Without an injected factory, each run talks to an OsrmProvider built from the job's own base
  // URL, profile and time-out.
  if (!factory_)
    factory_ = [](const MatrixJobConfig& config) {
      return std::make_unique<osrm::OsrmProvider>(config.base_url, config.profile, config.timeout_seconds);
    };
  // A setting of zero or less still starts one worker, so queued jobs are always picked up.
  const int workers = std::max(1, settings_.matrix_workers);
  for (int i = 0; i < workers; ++i)
    workers_.emplace_back([this] { worker(); });
}

// abandon_ makes idle workers exit without draining the queue, and makes running runs stop before
// their next block and leave their job as it is; the threads are then joined.
MatrixJobManager::~MatrixJobManager() {
  {
    std::lock_guard lock(pool_mutex_);
    stopping_ = true;
    abandon_ = true;
  }
  pool_cv_.notify_all();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

// Without abandon_, workers go on taking waiting jobs until the queue is empty and only then exit;
// with wait false the threads are joined later, in the destructor.
void MatrixJobManager::shutdown(bool wait) {
  {
    std::lock_guard lock(pool_mutex_);
    stopping_ = true;
  }
  pool_cv_.notify_all();
  if (!wait) return;
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

void MatrixJobManager::enqueue(const std::string& job_id) {
  {
    std::lock_guard lock(pool_mutex_);
    if (stopping_) throw Error("Matris işi kuyruğu kapatıldı.");
    waiting_.push_back(job_id);
  }
  pool_cv_.notify_one();
}

bool MatrixJobManager::in_pool(const std::string& job_id) const {
  std::lock_guard lock(pool_mutex_);
  return running_.count(job_id) > 0 || std::find(waiting_.begin(), waiting_.end(), job_id) != waiting_.end();
}

// The id leaves waiting_ and enters running_ in one critical section, so in_pool sees it
// throughout.
void MatrixJobManager::worker() {
  while (true) {
    std::string job_id;
    {
      std::unique_lock lock(pool_mutex_);
      pool_cv_.wait(lock, [this] { return abandon_ || !waiting_.empty() || stopping_; });
      if (abandon_ || waiting_.empty()) return;
      job_id = waiting_.front();
      waiting_.pop_front();
      running_.insert(job_id);
    }
    run(job_id);
    // run may already have left the pool under the dispatch lock; erasing again is harmless.
    leave_pool(job_id);
  }
}

void MatrixJobManager::leave_pool(const std::string& job_id) {
  std::lock_guard lock(pool_mutex_);
  running_.erase(job_id);
  // The cancel flag is dropped with the run, so a later run of the same id does not inherit it.
  cancelled_.erase(job_id);
}

bool MatrixJobManager::cancel_flagged(const std::string& job_id) const {
  std::lock_guard lock(pool_mutex_);
  return cancelled_.count(job_id) > 0;
}

// Throws unless the year still has an active network with the job's revision id and hash.
NetworkSnapshot MatrixJobManager::current_network(const MatrixJob& job) const {
  const std::optional<NetworkSnapshot> network = network_(job.year);
  if (!network || network->status != "active" || network->revision_id != job.network_revision_id ||
      network->network_hash != job.network_hash)
    throw DataConflict("Etkin ağ revizyonu/hash'i matris işiyle artık eşleşmiyor.");
  return *network;
}

void MatrixJobManager::attach_osrm_runtime(std::shared_ptr<osrm::MatrixRuntimeGate> runtime) {
  std::lock_guard lock(pool_mutex_);
  runtime_ = std::move(runtime);
}

std::shared_ptr<osrm::MatrixRuntimeGate> MatrixJobManager::runtime() const {
  std::lock_guard lock(pool_mutex_);
  return runtime_;
}

// With no runtime gate attached, the fingerprint from settings is recorded. Otherwise the engine
// must be idle and ready, and its refusals become MatrixEngineNotReady.
std::optional<std::string> MatrixJobManager::ready_fingerprint() {
  const auto gate = runtime();
  if (!gate) return settings_.osrm_dataset_fingerprint;
  try {
    gate->assert_build_idle();
    return gate->assert_matrix_ready();
  } catch (const osrm::OsrmRuntimeError& e) {
    throw MatrixEngineNotReady(e.what());
  }
}

void MatrixJobManager::assert_job_dataset(const MatrixJob& job) {
  if (const auto gate = runtime()) gate->assert_job_fingerprint(job.config.dataset_fingerprint);
}

// Walks every job of the year; only a job for the same network hash that is in progress blocks.
void MatrixJobManager::refuse_job_in_progress(int year, const std::string& network_hash) {
  for (const MatrixJob& other : catalog_.list_jobs(year))
    if (other.network_hash == network_hash && in_progress(other.status))
      throw DataConflict("Bu ağ revizyonu için devam eden bir matris işi zaten var.");
}

MatrixJob MatrixJobManager::submit(const MatrixJobRequest& request) {
  if (request.provider != "osrm")
    throw DataConflict("Google bulk matrisi özel lisans ve kalıcı saklama yetkisi olmadan etkin değildir.");
  // Every refusal the inputs give comes before the engine is asked, in this
  // order: network, preview, a job in progress, rosters and coordinates,
  // base URL. The engine is asked outside the dispatch lock (it may wait
  // for the engine); the checks then run again under the lock.
  struct Checked {
    NetworkSnapshot network;
    MatrixPreview preview;
    std::vector<std::string> store_ids, district_ids;
    std::vector<Coordinate> store_coordinates, district_coordinates;
    std::string base_url;
  };
  // Runs every input check and gathers what the job needs; it throws at the first refusal.
  const auto checked = [this, &request] {
    Checked c;
    const std::optional<NetworkSnapshot> network = network_(request.year);
    if (!network || network->status != "active" || !network->revision_id || !network->network_hash)
      throw DataConflict(
          "Yeni matris işi için önce yönetilen ağ revizyonunu etkinleştirin; legacy ağ hash'siz bağlanamaz.");
    c.network = *network;
    c.preview = preview_matrix_job(c.network, request.block_size);
    refuse_job_in_progress(request.year, *c.network.network_hash);
    c.store_ids = read_roster(c.network.store_list_path);
    c.district_ids = read_roster(c.network.district_list_path);
    c.store_coordinates = MatrixCatalog::master_coordinates(c.network.store_master_path, c.store_ids, "StoreID");
    c.district_coordinates =
        MatrixCatalog::master_coordinates(c.network.district_master_path, c.district_ids, "DistrictID");
    c.base_url = osrm::validate_local_osrm_url(request.base_url ? *request.base_url : settings_.osrm_base_url);
    if (c.base_url != MANAGED_BASE_URL || request.profile != "driving")
      throw DataConflict("Managed matris hesabı yalnız http://127.0.0.1:5000 ve driving profiliyle çalışabilir.");
    return c;
  };
  (void)checked();
  const std::optional<std::string> fingerprint = ready_fingerprint();
  std::lock_guard lock(dispatch_);
  // The checks run again under the lock, because the network or the year's jobs may have changed.
  // For example, a competing submit for the same network that got the lock first now has a queued
  // job, so this one is refused.
  const Checked c = checked();
  const NetworkSnapshot& network = c.network;
  const MatrixPreview& preview = c.preview;
  const std::vector<std::string>& store_ids = c.store_ids;
  const std::vector<std::string>& district_ids = c.district_ids;
  const std::vector<Coordinate>& store_coordinates = c.store_coordinates;
  const std::vector<Coordinate>& district_coordinates = c.district_coordinates;
  const std::string& base_url = c.base_url;

  MatrixJob job;
  // The job id and the matrix revision id are drawn separately.
  job.id = random_hex_id();
  job.matrix_revision_id = random_hex_id();
  job.year = request.year;
  job.status = MatrixJobStatus::queued;
  job.provider = request.provider;
  job.network_status = "active";
  job.network_revision_id = *network.revision_id;
  job.network_hash = *network.network_hash;
  job.store_count = preview.store_count;
  job.district_count = preview.district_count;
  job.store_order_hash = order_hash(store_ids);
  job.district_order_hash = order_hash(district_ids);
  job.coordinate_hash = coordinate_hash(store_ids, store_coordinates, district_ids, district_coordinates);
  job.created_at = job.updated_at = utc_now();
  job.config.base_url = base_url;
  job.config.profile = request.profile;
  job.config.block_size = request.block_size;
  job.config.timeout_seconds = request.timeout_seconds;
  job.config.retry_limit = request.retry_limit;
  job.config.dataset_fingerprint = fingerprint;
  job.config.source = "calculated";
  job.config.persistence_basis = "local_osrm";
  job.progress.total_blocks = preview.total_blocks;
  job.progress.total_cells = preview.total_cells;
  job.progress.message = "Matris işi sıraya alındı.";
  // The catalog's stored copy replaces the local one, so the returned and enqueued job is the
  // recorded one.
  job = catalog_.create_job(job);
  try {
    write_ids(catalog_.work_dir(job.id) / "store_ids.csv", "StoreID", store_ids);
    write_ids(catalog_.work_dir(job.id) / "district_ids.csv", "DistrictID", district_ids);
  } catch (const Error& e) {
    // If the roster files cannot be written, the job is recorded as failed with a non-retryable
    // error, so resume refuses it, and the error is rethrown to the caller.
    catalog_.update_job(job.id,
                        Json{{"status", "failed"}, {"error", plain(MatrixError{e.kind(), e.what(), false, std::nullopt}.to_json())}});
    throw;
  }
  enqueue(job.id);
  return job;
}

// Each outcome writes the job's end state before the run leaves the pool. Any exception, including
// the DataConflicts thrown here, ends in the catch below.
void MatrixJobManager::run(const std::string& job_id) {
  try {
    MatrixJob job;
    {
      std::lock_guard lock(dispatch_);
      job = catalog_.get_job(job_id);
      // A cancel recorded while the job waited ends it here, before any block is computed.
      if (job.cancel_requested || job.status == MatrixJobStatus::cancelling) {
        catalog_.update_job(job_id, status_update(job, "cancelled", "cancelled", "İş başlamadan iptal edildi."));
        leave_pool(job_id);
        release_work(job_id);
        return;
      }
      if (job.status != MatrixJobStatus::queued) throw DataConflict("Matris worker yalnız sıradaki işi başlatabilir.");
      current_network(job);
      Json updates = status_update(job, "running", "calculating", "Yönlü matris blokları hesaplanıyor.");
      // A resumed job keeps the start time of its first run.
      updates["started_at"] = job.started_at ? format_timestamp(*job.started_at) : format_timestamp(utc_now());
      updates["error"] = nullptr;
      job = catalog_.update_job(job_id, updates);
    }
    // The dataset check may wait for the engine, so it runs after the dispatch lock is released.
    assert_job_dataset(job);

    // The network and the rosters are read again for the computation itself.
    const NetworkSnapshot network = current_network(job);
    const std::vector<std::string> store_ids = read_roster(network.store_list_path);
    const std::vector<std::string> district_ids = read_roster(network.district_list_path);
    const std::unique_ptr<osrm::MatrixProvider> provider = factory_(job.config);
    BlockRun block_run;
    block_run.provider = provider.get();
    block_run.store_coordinates = MatrixCatalog::master_coordinates(network.store_master_path, store_ids, "StoreID");
    block_run.district_coordinates =
        MatrixCatalog::master_coordinates(network.district_master_path, district_ids, "DistrictID");
    block_run.labels.store_names = roster_names(network.store_master_path, store_ids, "StoreID");
    block_run.labels.district_names = roster_names(network.district_master_path, district_ids, "DistrictID");
    block_run.labels.store_ids = store_ids;
    block_run.labels.district_ids = district_ids;
    block_run.wait = wait_;
    block_run.checkpoints = checkpoints_;
    // The job's state is written only through this manager's catalog, which
    // flags every cancel it records for a job in the pool: the flag stands
    // for reading the job again before every block.
    bool cancel_seen = false;
    // Abandonment stops the run without setting cancel_seen; the check after the block loop uses
    // that difference.
    block_run.cancel_requested = [&] {
      if (abandoned()) return true;
      cancel_seen = cancel_flagged(job_id);
      return cancel_seen;
    };
    // The network's files are verified when it is looked up: at most once a
    // second. The runtime caches its own answer.
    auto network_checked = std::chrono::steady_clock::now();
    // Dataset checks run before every block, network checks at most once a second. With blocks of
    // 200 ms, the network is verified about every fifth block.
    block_run.before_block = [&] {
      if (std::chrono::steady_clock::now() - network_checked >= std::chrono::seconds(1)) {
        current_network(job);
        network_checked = std::chrono::steady_clock::now();
      }
      assert_job_dataset(job);
    };
    const BlockRunEnd end = compute_job_blocks(catalog_, job, block_run);
    // The job is left as it is; the worker still removes the id from the pool.
    if (end == BlockRunEnd::cancelled && !cancel_seen) return;  // the manager is going away
    if (end == BlockRunEnd::all_blocks_done) {
      current_network(job);
      assert_job_dataset(job);
    }

    NetworkSnapshot completion_network;
    {
      std::lock_guard lock(dispatch_);
      job = catalog_.get_job(job_id);
      // A cancel that arrived while the last block was computed ends the job
      // as cancelled too.
      if (end == BlockRunEnd::cancelled || job.cancel_requested || job.status == MatrixJobStatus::cancelling) {
        catalog_.update_job(job_id, status_update(job, "cancelled", "cancelled", "İş checkpoint'te iptal edildi."));
        leave_pool(job_id);
        release_work(job_id);
        return;
      }
      // completing_ is filled while both locks are held, so a cancel either ran before this point
      // or sees the job as completing and leaves it alone.
      completion_network = current_network(job);
      std::lock_guard pool(pool_mutex_);
      completing_.insert(job_id);
    }
    // Publication hashes and copies whole matrices: outside the dispatch
    // lock. A cancel arriving now is too late and leaves the job alone.
    struct Done {
      MatrixJobManager& m;
      const std::string& id;
      ~Done() {
        std::lock_guard pool(m.pool_mutex_);
        m.completing_.erase(id);
      }
    } done{*this, job_id};
    catalog_.complete_job(job_id, completion_network);
    // The published arrays are the work arrays' second names: the job lets
    // go of them, so that nothing of the job can write into a sealed revision.
    release_work(job_id);
  } catch (const std::exception& failure) {
    // Recording happens under the dispatch lock; a job already settled, for example completed, is
    // left untouched.
    try {
      std::lock_guard lock(dispatch_);
      const MatrixJob job = catalog_.get_job(job_id);
      if (settled(job.status)) return;
      const auto* provider_error = dynamic_cast<const osrm::MatrixProviderError*>(&failure);
      const auto* error = dynamic_cast<const Error*>(&failure);
      // Only provider errors that call themselves retryable, and engine runtime errors, let resume
      // retry the job.
      const bool retryable = (provider_error && provider_error->retryable()) ||
                             dynamic_cast<const osrm::OsrmRuntimeError*>(&failure) != nullptr;
      MatrixError recorded{error ? error->kind() : "Error", failure.what(), retryable, std::nullopt};
      // A refused cell adds its detail to the recorded error.
      if (const auto* refused = dynamic_cast<const MatrixCellRefusal*>(&failure)) recorded.cell = refused->cell_detail();
      Json updates = status_update(job, "failed", "failed", "Matris işi güvenli biçimde durduruldu.");
      updates["error"] = plain(recorded.to_json());
      catalog_.update_job(job_id, updates);
      leave_pool(job_id);
      release_work(job_id);  // only when not retryable
    } catch (const std::exception&) {
      // A failure while recording the failure is ignored.
    }
  }
}

// The year's network and the in-progress check are read under the dispatch lock, so no submit can
// start a job for that network in between.
MatrixJob MatrixJobManager::publish_import(const PreparedMatrixImport& prepared, const std::string& conflict_policy) {
  std::lock_guard lock(dispatch_);
  const std::optional<NetworkSnapshot> network = network_(prepared.year());
  if (!network || network->status != "active" || network->revision_id != prepared.network_revision_id() ||
      network->network_hash != prepared.network_hash())
    throw DataConflict("Etkin ağ import hazırlanırken değişti; paket yayımlanmadı.");
  refuse_job_in_progress(prepared.year(), prepared.network_hash());
  return publish_matrix_package(prepared, *network, catalog_, conflict_policy);
}

// Cases in order: an ended job is returned unchanged; a completing one is left alone; a queued one
// is withdrawn and cancelled; a paused one is cancelled; anything else becomes cancelling for its
// run to notice.
MatrixJob MatrixJobManager::cancel(const std::string& job_id) {
  std::lock_guard lock(dispatch_);
  const MatrixJob job = catalog_.get_job(job_id);
  if (settled(job.status) || job.status == MatrixJobStatus::failed) return job;
  bool withdrawn = false;
  {
    std::lock_guard pool(pool_mutex_);
    if (completing_.count(job_id) > 0) return job;
    const auto it = std::find(waiting_.begin(), waiting_.end(), job_id);
    if (it != waiting_.end()) {
      waiting_.erase(it);
      withdrawn = true;
    }
  }
  if (withdrawn) {
    const MatrixJob cancelled =
        catalog_.update_job(job_id, status_update(job, "cancelled", "cancelled", "İş başlamadan iptal edildi."));
    release_work(job_id);
    return cancelled;
  }
  // A paused job has no run that could notice a cancel: it ends now.
  if (job.status == MatrixJobStatus::paused) {
    const MatrixJob cancelled =
        catalog_.update_job(job_id, status_update(job, "cancelled", "cancelled", "Duraklatılmış iş iptal edildi."));
    release_work(job_id);
    return cancelled;
  }
  Json updates{{"status", "cancelling"}, {"cancel_requested", true}};
  const MatrixJob cancelling = catalog_.update_job(job_id, updates);
  std::lock_guard pool(pool_mutex_);
  // Only a run in this pool can read the flag; the run clears it when it leaves.
  if (running_.count(job_id) > 0) cancelled_.insert(job_id);
  return cancelling;
}

// Callers hold the dispatch lock. The order of the checks decides which refusal a caller sees
// first.
MatrixJob MatrixJobManager::resumable(const std::string& job_id) {
  const MatrixJob job = catalog_.get_job(job_id);
  if (in_pool(job_id)) throw DataConflict("Matris işi zaten çalışıyor.");
  if (job.status != MatrixJobStatus::paused && job.status != MatrixJobStatus::cancelled &&
      job.status != MatrixJobStatus::failed)
    throw DataConflict("Yalnız duraklatılmış, iptal edilmiş veya başarısız iş sürdürülebilir.");
  // A failed job resumes only when its recorded error is retryable.
  if (job.status == MatrixJobStatus::failed && !(job.error && job.error->retryable))
    throw DataConflict("Bu hata aynı sağlayıcı ayarlarıyla yeniden denenebilir değil.");
  // A build in progress refuses the resume as a DataConflict.
  if (const auto gate = runtime()) {
    try {
      gate->assert_build_idle();
    } catch (const osrm::OsrmRuntimeError& e) {
      throw DataConflict(e.what());
    }
  }
  current_network(job);
  return job;
}

MatrixJob MatrixJobManager::resume(const std::string& job_id) {
  MatrixJob job;
  CheckpointState checkpoints;
  {
    std::lock_guard lock(dispatch_);
    job = resumable(job_id);
    checkpoints = catalog_.checkpoint_state(job_id);
  }
  // Blocks of another dataset must not join the checkpointed ones: ask the
  // engine for its data version, outside the dispatch lock (the probe may
  // wait for the engine). An engine that does not answer is left to the run,
  // which fails retryably.
  if (checkpoints.blocks.completed() > 0 && !checkpoints.work_released) {
    const osrm::ProviderTestResponse probe = factory_(job.config)->health();
    if (probe.ok && probe.version != checkpoints.data_version)
      throw DataConflict("OSRM veri sürümü işin hesaplanan bloklarından farklı (" +
                         checkpoints.data_version.value_or("yok") + " / " + probe.version.value_or("yok") +
                         "); iş sürdürülemez, yeni bir matris işi başlatın.");
  }
  std::lock_guard lock(dispatch_);
  job = resumable(job_id);  // the state may have changed meanwhile
  catalog_.prepare_resume(job_id);  // a cancelled job whose arrays are gone starts again
  job = catalog_.get_job(job_id);
  Json updates = status_update(job, "queued", "queued", "İş son güvenli checkpoint'ten sürdürülecek.");
  // The previous error is cleared along with the move back to queued.
  updates["error"] = nullptr;
  const MatrixJob queued = catalog_.update_job(job_id, updates);
  enqueue(job_id);
  return queued;
}

// Errors are swallowed so that the job's recorded end state stands.
void MatrixJobManager::release_work(const std::string& job_id) noexcept {
  try {
    catalog_.release_work(job_id);
  } catch (const std::exception&) {
  }
}

// get_job runs first, so an unknown id fails before the pool check.
void MatrixJobManager::delete_job(const std::string& job_id) {
  std::lock_guard lock(dispatch_);
  (void)catalog_.get_job(job_id);
  if (in_pool(job_id)) throw DataConflict("Sırada veya çalışan matris işi silinemez.");
  catalog_.delete_job(job_id);
}

// The lock is handed to the caller and held until the caller drops it. Because submit and each
// run's first step need the same lock, no job can become queued or running meanwhile. Jobs of
// every year are checked.
std::unique_lock<std::recursive_mutex> MatrixJobManager::provider_lifecycle_guard() {
  std::unique_lock lock(dispatch_);
  for (const MatrixJob& job : catalog_.list_jobs())
    if (in_progress(job.status))
      throw DataConflict("Matris hesabı sırada veya çalışıyorken OSRM durdurulamaz/değiştirilemez.");
  return lock;
}

}  // namespace velotrasan::matrix
