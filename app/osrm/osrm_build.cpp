/*
 * Runs a queued OSRM data build as a chain of container steps and publishes the output as a new
 * dataset revision. Each job is a JSON record in the jobs folder with a log beside it; every state
 * change goes through save, which stamps updated_at, and append, which writes a timestamped log
 * line. submit and resume write a queued record and hand its id to a one-worker pool. run_task
 * picks up the latest Run and its shared cancel flag; execute stages and verifies the source PBF
 * and runs the four commands; publish moves the staging folder into the revisions folder and then
 * rewrites the active pointer. cancel, shutdown and recover reach a running step through that
 * flag, the named build container and the active streaming process.
 */
#include "app/osrm/osrm_build.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "app/core/files.h"
#include "app/core/input_hashes.h"
#include "app/core/text.h"
#include "app/osrm/osrm_runtime.h"

namespace velotrasan::osrm {

using nlohmann::json;

namespace {

// Forces a file's content to disk (IoError on failure).
void force_to_disk(const fs::path& path) {
  // The file is opened read-only only to get a descriptor for fsync. O_CLOEXEC keeps that
  // descriptor from being inherited by any program started through exec while it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError("Dosya açılamadı: " + path.string() + ": " + std::strerror(errno));
  const int synced = ::fsync(fd);
  // errno is saved before close because close may overwrite it, and the message must report the
  // fsync failure.
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw IoError("Dosya diske yazılamadı: " + path.string() + ": " + std::strerror(error));
}

// 10'485'760 bytes is 10 MiB. When a job log reaches this size, append renames it to "<id>.log.1",
// replacing any earlier one, so at most two log files exist per job.
constexpr std::uint64_t LOG_ROTATE_BYTES = 10'485'760;
constexpr const char* BUILD_IN_PROGRESS = "Başka bir OSRM veri hazırlama işi devam ediyor.";

std::string now_text() { return format_timestamp(utc_now()); }

// A missing or null key gives nullopt. A key that is present but not a string throws instead, so a
// wrong type is never read as missing.
std::optional<std::string> opt_text(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ValueError(std::string(key) + " geçersiz");
  return it->get<std::string>();
}

std::string text(const json& j, const char* key) {
  const auto value = opt_text(j, key);
  if (!value) throw ValueError(std::string(key) + " eksik");
  return *value;
}

// from_json rejects any record whose status or progress phase is outside these sets, so a new
// state has to be added here before any code writes it.
const std::set<std::string> STATUSES = {"queued",    "running", "paused",   "cancelling",
                                        "cancelled", "failed",  "completed"};
const std::set<std::string> PHASES = {"queued",     "preparing", "extracting", "partitioning", "customizing",
                                      "publishing", "completed", "paused",     "cancelled",    "failed"};

// Trailing spaces, tabs, CR and LF are cut so each log entry ends with exactly the newline that
// append adds; for example "done\r\n" becomes "done". Invalid UTF-8 is then repaired.
std::string rstrip(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r' || line[end - 1] == '\n'))
    --end;
  return to_valid_utf8(line.substr(0, end));
}

}  // namespace

// execute runs these entries by position (0 extract, 1 partition, 2 customize, 3 the routed load
// check under the "publishing" phase), so reordering them changes which phase label each command
// runs under.
const std::vector<std::vector<std::string>>& build_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"osrm-extract", "-p", "/opt/car.lua", "--threads", "8", "/data/turkey-latest.osm.pbf"},
      {"osrm-partition", "/data/turkey-latest.osrm"},
      {"osrm-customize", "/data/turkey-latest.osrm"},
      {"osrm-routed", "--algorithm", "mld", "--trial=true", "/data/turkey-latest.osrm"}};
  return commands;
}

// ---- records ---------------------------------------------------------------

nlohmann::ordered_json OsrmBuildJob::to_json() const {
  // A missing error is written as null, and from_json reads null back as no error, so a record
  // round-trips without inventing one.
  nlohmann::ordered_json err = nullptr;
  if (error) err = {{"type", error->type}, {"message", error->message}, {"retryable", error->retryable}};
  return {{"id", id},
          {"status", status},
          {"created_at", created_at},
          {"updated_at", updated_at},
          {"started_at", optional_json(started_at)},
          {"completed_at", optional_json(completed_at)},
          {"source_pbf_name", source_pbf_name},
          {"source_pbf_size_bytes", source_pbf_size_bytes},
          {"source_pbf_sha256", optional_json(source_pbf_sha256)},
          {"image", image},
          {"image_digest", optional_json(image_digest)},
          {"dataset_revision_id", optional_json(dataset_revision_id)},
          {"dataset_fingerprint", optional_json(dataset_fingerprint)},
          {"cancel_requested", cancel_requested},
          {"progress", {{"phase", progress.phase}, {"percent", progress.percent}, {"message", progress.message}}},
          {"error", err}};
}

// Strict parsing: any missing or wrongly typed required field throws ValueError. list() skips such
// records and get() reports them as OsrmRuntimeError.
OsrmBuildJob OsrmBuildJob::from_json(const json& j) {
  if (!j.is_object()) throw ValueError("iş kaydı nesne değil");
  OsrmBuildJob job;
  job.id = text(j, "id");
  if (!is_catalog_id(job.id)) throw ValueError("id geçersiz");
  job.status = text(j, "status");
  if (!STATUSES.count(job.status)) throw ValueError("status geçersiz");
  job.created_at = text(j, "created_at");
  job.updated_at = text(j, "updated_at");
  // The parsed values are discarded; these calls exist only to throw on malformed created_at and
  // updated_at. started_at and completed_at are not checked this way.
  parse_timestamp(job.created_at);
  parse_timestamp(job.updated_at);
  job.started_at = opt_text(j, "started_at");
  job.completed_at = opt_text(j, "completed_at");
  job.source_pbf_name = text(j, "source_pbf_name");
  // The size must be an integer of at least 1; for example 0, -5 or 12.5 is rejected.
  if (!j.contains("source_pbf_size_bytes") || !j["source_pbf_size_bytes"].is_number_integer() ||
      j["source_pbf_size_bytes"].get<std::int64_t>() < 1)
    throw ValueError("source_pbf_size_bytes geçersiz");
  job.source_pbf_size_bytes = j["source_pbf_size_bytes"].get<std::int64_t>();
  job.source_pbf_sha256 = opt_text(j, "source_pbf_sha256");
  job.image = text(j, "image");
  job.image_digest = opt_text(j, "image_digest");
  job.dataset_revision_id = opt_text(j, "dataset_revision_id");
  job.dataset_fingerprint = opt_text(j, "dataset_fingerprint");
  // An absent cancel_requested reads as false. An absent error.retryable reads as true.
  job.cancel_requested = j.value("cancel_requested", false);
  const json& p = j.at("progress");
  job.progress.phase = text(p, "phase");
  if (!PHASES.count(job.progress.phase)) throw ValueError("phase geçersiz");
  // The negated range test also rejects NaN, because every comparison with NaN is false.
  job.progress.percent = p.at("percent").get<double>();
  if (!(job.progress.percent >= 0 && job.progress.percent <= 100)) throw ValueError("percent geçersiz");
  job.progress.message = text(p, "message");
  if (j.contains("error") && !j["error"].is_null()) {
    const json& e = j["error"];
    job.error = OsrmBuildError{text(e, "type"), text(e, "message"), e.value("retryable", true)};
  }
  return job;
}

// Jobs keep the order of the jobs vector, which list() has already sorted newest first.
nlohmann::ordered_json OsrmBuildJobsResponse::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& job : jobs)
    list.push_back(job.to_json());
  return {{"jobs", list}, {"message", message}};
}

// ---- manager ---------------------------------------------------------------

OsrmBuildManager::OsrmBuildManager(OsrmRuntimeManager& runtime)
    : runtime_(runtime),
      pool_(
          1, "velotrasan-osrm-build_", [this](const std::string& id) { run_task(id); },
          [] { return OsrmRuntimeError("Uygulama kapanıyor; OSRM veri hazırlığı başlatılamaz."); }) {}

// shutdown(false) withdraws a queued run and cancels the running one without waiting; join then
// waits for the worker. A build interrupted this way is recorded as paused because shutting_down_
// is already set.
OsrmBuildManager::~OsrmBuildManager() {
  shutdown(false);
  pool_.join();
}

// The id comes from random_hex_id or has passed is_catalog_id in get, so the id becomes a plain
// file name in the jobs folder.
fs::path OsrmBuildManager::record_path(const std::string& id) const {
  return runtime_.layout().jobs() / (id + ".json");
}
fs::path OsrmBuildManager::log_path(const std::string& id) const { return runtime_.layout().jobs() / (id + ".log"); }
fs::path OsrmBuildManager::staging_folder(const std::string& id) const { return runtime_.layout().staging() / id; }

// Deletion is refused unless the resolved folder's parent is exactly the resolved staging root, so
// a path that resolves elsewhere is never removed. Every error is swallowed to honor noexcept.
void OsrmBuildManager::remove_staging(const std::string& id) const noexcept {
  try {
    const fs::path folder = staging_folder(id);
    if (resolve_path(folder).parent_path() != resolve_path(runtime_.layout().staging())) return;
    remove_tree_quietly(folder);
  } catch (...) {
  }
}

// Only a missing file gives nullopt. Read, parse and validation errors propagate to the caller.
std::optional<OsrmBuildJob> OsrmBuildManager::read(const std::string& id) const {
  const fs::path path = record_path(id);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return OsrmBuildJob::from_json(read_json_file(path));
}

// The dump and parse turn the ordered_json into a plain json object, whose keys the library keeps
// in sorted order, so the stored file does not follow to_json's key order.
void OsrmBuildManager::save(OsrmBuildJob& job) {
  job.updated_at = now_text();
  fs::create_directories(runtime_.layout().jobs());
  write_osrm_json(record_path(job.id), json::parse(job.to_json().dump()));
}

// Rotation runs before the write, and a failed size check or rename is ignored through ec. Stream
// errors are not checked, so a logging problem never interrupts a build.
void OsrmBuildManager::append(const std::string& id, const std::string& line) const {
  const fs::path path = log_path(id);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size >= LOG_ROTATE_BYTES) fs::rename(path, runtime_.layout().jobs() / (id + ".log.1"), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << now_text() << ' ' << rstrip(line) << '\n';
}

// A malformed id becomes OsrmNotFound before any path is built from it. A record that exists but
// cannot be parsed becomes OsrmRuntimeError rather than "not found".
OsrmBuildJob OsrmBuildManager::get(const std::string& job_id) const {
  if (!is_catalog_id(job_id)) throw OsrmNotFound("OSRM build iş kimliği geçersiz.");
  std::optional<OsrmBuildJob> job;
  try {
    job = read(job_id);
  } catch (const std::exception&) {
    throw OsrmRuntimeError("OSRM build iş kaydı bozuk.");
  }
  if (!job) throw OsrmNotFound("OSRM build işi bulunamadı.");
  return *job;
}

// A missing or unreadable jobs folder gives an empty list. Entries that are not "<catalog
// id>.json", or that fail to parse, are silently skipped.
OsrmBuildJobsResponse OsrmBuildManager::list() const {
  OsrmBuildJobsResponse response;
  std::error_code ec;
  for (fs::directory_iterator it(runtime_.layout().jobs(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (path.extension() != ".json" || !is_catalog_id(path.stem().string())) continue;
    try {
      response.jobs.push_back(OsrmBuildJob::from_json(read_json_file(path)));
    } catch (const std::exception&) {
    }
  }
  // Sorted newest first by comparing the created_at strings.
  std::sort(response.jobs.begin(), response.jobs.end(),
            [](const OsrmBuildJob& a, const OsrmBuildJob& b) { return a.created_at > b.created_at; });
  response.message = std::to_string(response.jobs.size()) + " OSRM build işi listelendi.";
  return response;
}

bool OsrmBuildManager::any_in_progress() const {
  std::lock_guard lock(build_lock_);
  const auto jobs = list().jobs;
  return std::any_of(jobs.begin(), jobs.end(), [](const OsrmBuildJob& j) { return j.in_progress(); });
}

// Returns the first in-progress job in list order (newest first). It does not take build_lock_.
std::optional<std::string> OsrmBuildManager::active_progress_message() const {
  for (const OsrmBuildJob& job : list().jobs)
    if (job.in_progress()) return job.progress.message;
  return std::nullopt;
}

// latest_ is replaced by a fresh Run with a new, unset cancel flag before the pool sees the id.
// This lets run_task pick up the very flag that cancel() and shutdown() later set. Only the most
// recent Run is kept.
void OsrmBuildManager::enqueue(const std::string& job_id) {
  {
    std::lock_guard lock(queue_mutex_);
    latest_ = Run{job_id, std::make_shared<std::atomic<bool>>(false)};
  }
  pool_.submit(job_id);
}

// The matrix guard is taken before build_lock_, the same order resume uses. Creating a job needs
// no build in progress and no shutdown.
OsrmBuildJob OsrmBuildManager::submit() {
  auto guard = runtime_.matrix_guard();
  std::lock_guard lock(build_lock_);
  if (shutting_down_) throw OsrmRuntimeError("Uygulama kapanıyor; OSRM veri hazırlığı başlatılamaz.");
  if (any_in_progress()) throw OsrmConflict(BUILD_IN_PROGRESS);
  const fs::path pbf = runtime_.source_pbf();
  OsrmBuildJob job;
  job.id = random_hex_id();
  job.status = "queued";
  job.created_at = now_text();
  // fs::file_size throws if the PBF is missing. The size recorded here is compared again in
  // execute, so a source that changed after submission is refused.
  job.source_pbf_size_bytes = static_cast<std::int64_t>(fs::file_size(pbf));
  job.image = runtime_.image().reference();
  // The record is saved before enqueue so the worker's first get() finds it.
  save(job);
  append(job.id, job.progress.message);
  enqueue(job.id);
  return job;
}

// Terminal states come back unchanged, so repeated cancels are harmless.
OsrmBuildJob OsrmBuildManager::cancel(const std::string& job_id) {
  std::lock_guard lock(build_lock_);
  OsrmBuildJob job = get(job_id);
  if (job.status == "cancelled" || job.status == "failed" || job.status == "completed") return job;
  if (job.status == "paused") {
    // No run holds a paused build: it ends here.
    job.status = "cancelled";
    job.cancel_requested = true;
    job.progress.phase = "cancelled";
    job.progress.message = BUILD_CANCELLED_MESSAGE;
    remove_staging(job.id);
    save(job);
    append(job.id, BUILD_CANCELLED_MESSAGE);
    return job;
  }
  // The record is marked cancelling before the flag is set. The next step() call therefore throws
  // OsrmCancelled even if the in-memory flag belongs to a different Run.
  job.cancel_requested = true;
  job.status = "cancelling";
  job.progress.message = "İptal isteği alındı; etkin Docker adımı durduruluyor.";
  save(job);
  append(job.id, job.progress.message);
  bool active = false;
  {
    std::lock_guard queue(queue_mutex_);
    // The flag is set only when this job's Run is the latest one. The container and process are
    // stopped only when the worker is executing this job right now.
    if (latest_ && latest_->job_id == job_id) {
      latest_->cancel->store(true);
      active = busy_ == job_id;
    }
  }
  if (active) {
    // The container first: the tool's process then ends by itself.
    stop_build_container();
    terminate_active();
  }
  // The record is re-read, so it can already show "cancelled" if the worker finished in between.
  return get(job_id);
}

// Only paused, cancelled or failed jobs restart. They start again from 0% in a fresh staging
// folder, with image and results cleared. started_at is kept, and the size and SHA256 recorded
// earlier are not refreshed.
OsrmBuildJob OsrmBuildManager::resume(const std::string& job_id) {
  auto guard = runtime_.matrix_guard();
  std::lock_guard lock(build_lock_);
  OsrmBuildJob job = get(job_id);
  if (job.status != "paused" && job.status != "cancelled" && job.status != "failed")
    throw OsrmConflict("OSRM build işi bu durumda yeniden başlatılamaz.");
  {
    std::lock_guard queue(queue_mutex_);
    // busy_ also covers a run that is still winding down after its record has left the in-progress
    // states.
    if (busy_) throw OsrmConflict("Başka bir OSRM build işi halen çalışıyor.");
  }
  if (any_in_progress()) throw OsrmConflict(BUILD_IN_PROGRESS);
  // The result is discarded; the call only confirms the source PBF is usable before requeueing.
  runtime_.source_pbf();
  job.status = "queued";
  job.cancel_requested = false;
  job.error.reset();
  job.image = runtime_.image().reference();
  job.image_digest.reset();
  job.dataset_revision_id.reset();
  job.dataset_fingerprint.reset();
  job.completed_at.reset();
  job.progress = OsrmBuildProgress{"queued", 0, "İş, bütünlük için temiz staging alanında baştan sıraya alındı."};
  save(job);
  append(job.id, job.progress.message);
  enqueue(job.id);
  return job;
}

// get() is called only to check the id and that the job exists. limit is clamped to 1..1000; for
// example 0 gives 1 line and 5000 gives 1000.
OsrmRuntimeLogs OsrmBuildManager::logs(const std::string& job_id, int limit) const {
  get(job_id);
  const fs::path path = log_path(job_id);
  std::error_code ec;
  if (!fs::exists(path, ec)) return OsrmRuntimeLogs{{}, "Build logu henüz oluşmadı."};
  std::vector<std::string> lines = split_lines(to_valid_utf8(read_file(path)));
  return tail_logs(std::move(lines), std::clamp(limit, 1, 1000));
}

// Run at startup. A leftover build container is stopped only if it is trusted and its Id is 12 to
// 64 lowercase hex characters; otherwise it is left alone and flagged as foreign. This Docker work
// runs before build_lock_ is taken, so the stop of up to 15 s does not hold the lock.
void OsrmBuildManager::recover() {
  bool foreign = false;
  if (runtime_.layout().explicit_root && runtime_.docker_executable()) {
    try {
      if (const auto data = runtime_.build_container_inspect()) {
        const std::string id = data->value("Id", std::string());
        if (runtime_.trusted_build_container(*data) && id.size() >= 12 && id.size() <= 64 &&
            is_lower_hex(id, id.size())) {
          runtime_.docker({"stop", "--time", "10", id}, std::chrono::seconds(15));
        } else {
          foreign = true;
        }
      }
    } catch (const OsrmRuntimeError&) {
    }
  }
  std::lock_guard lock(build_lock_);
  // Each in-progress record becomes paused with its staging removed. resume later restarts such a
  // job from the beginning.
  for (OsrmBuildJob job : list().jobs) {
    if (!job.in_progress()) continue;
    job.status = "paused";
    job.cancel_requested = false;
    job.progress.phase = "paused";
    if (foreign) {
      job.progress.message = "Aynı adlı yabancı build container bulundu; dokunulmadı. İş duraklatıldı.";
      job.error = OsrmBuildError{"ContainerIdentityConflict",
                                 "Yabancı build container çakışması güvenlik nedeniyle otomatik durdurulmadı.", true};
    } else {
      job.progress.message = "Uygulama yeniden başladı; iş güvenli yeniden devam için duraklatıldı.";
    }
    save(job);
    append(job.id, job.progress.message);
    remove_staging(job.id);
  }
}

// shutting_down_ is set first so that execute's handler records an interrupted build as paused,
// not cancelled.
void OsrmBuildManager::shutdown(bool wait) {
  shutting_down_ = true;
  bool active = false;
  {
    std::lock_guard queue(queue_mutex_);
    // A Run that the pool has not started yet is withdrawn. The running Run is only signalled
    // through its flag.
    if (latest_ && latest_->job_id != busy_) pool_.withdraw(latest_->job_id);
    if (busy_ && latest_ && latest_->job_id == *busy_) latest_->cancel->store(true);
    active = busy_.has_value();
  }
  pool_.close();
  if (active) {
    stop_build_container();
    terminate_active();
  }
  // With wait false, the caller (for example the destructor) joins later.
  if (wait) pool_.join();
}

// If latest_ holds a different id, this run gets its own flag that nothing can set. busy_ is set
// under queue_mutex_ so cancel and shutdown see which job is executing.
void OsrmBuildManager::run_task(const std::string& job_id) {
  Run run;
  {
    std::lock_guard lock(queue_mutex_);
    run = latest_ && latest_->job_id == job_id ? *latest_ : Run{job_id, std::make_shared<std::atomic<bool>>(false)};
    busy_ = job_id;
  }
  try {
    // Exceptions are discarded because execute records failures itself. The only ones that reach
    // here come from reading or saving the record inside its own handler.
    execute(run);
  } catch (...) {
  }
  std::lock_guard lock(queue_mutex_);
  busy_.reset();
}

// Cancellation is read from the stored record at every phase boundary, so a cancel saved by
// cancel() stops the build before the next phase is published.
void OsrmBuildManager::step(const std::string& job_id, const std::string& phase, double percent,
                            const std::string& message) {
  std::lock_guard lock(build_lock_);
  OsrmBuildJob job = get(job_id);
  if (job.cancel_requested || job.status == "cancelling") throw OsrmCancelled(BUILD_CANCELLED_MESSAGE);
  job.progress = OsrmBuildProgress{phase, percent, message};
  save(job);
  append(job_id, message);
}

void OsrmBuildManager::execute(const Run& run) {
  const std::string& id = run.job_id;
  {
    std::lock_guard lock(build_lock_);
    OsrmBuildJob job = get(id);
    // A cancel that arrived while the job was still queued ends it here, before any staging work.
    if (job.cancel_requested || job.status == "cancelling" || run.cancel->load()) {
      job.status = "cancelled";
      job.cancel_requested = true;
      job.progress.phase = "cancelled";
      job.progress.message = "Build başlamadan iptal edildi.";
      save(job);
      append(id, job.progress.message);
      return;
    }
    job.status = "running";
    // started_at is set only once, so a resumed job keeps its first start time.
    if (!job.started_at) job.started_at = now_text();
    job.cancel_requested = false;
    save(job);
  }
  const fs::path folder = staging_folder(id);
  try {
    // The same parent check as remove_staging applies here. The folder is then wiped and recreated
    // so every run starts from an empty staging area.
    if (resolve_path(folder).parent_path() != resolve_path(runtime_.layout().staging()))
      throw OsrmRuntimeError("Staging temizleme hedefi güvenli değil.");
    remove_tree_quietly(folder);
    fs::create_directories(folder);
    step(id, "preparing", 2, "Sabit PBF ve Docker image doğrulanıyor.");
    const fs::path pbf = runtime_.source_pbf();
    const auto [digest, image_id] = ensure_build_image(id, run);
    {
      std::lock_guard lock(build_lock_);
      OsrmBuildJob job = get(id);
      job.image_digest = digest;
      save(job);
    }
    // Snapshot of the record, used to compare the current PBF size with the size recorded at
    // submission.
    const OsrmBuildJob submitted = get(id);
    // Size and mtime are taken before hashing. The copy gets the same mtime and is fsynced,
    // together with its folder, before the checks below.
    const auto size_before = fs::file_size(pbf);
    const auto time_before = fs::last_write_time(pbf);
    const std::string source_sha = sha256_file_cancellable(pbf, run.cancel.get());
    {
      std::lock_guard lock(build_lock_);
      OsrmBuildJob job = get(id);
      job.source_pbf_sha256 = source_sha;
      save(job);
    }
    const fs::path copy = folder / SOURCE_PBF_NAME;
    fs::copy_file(pbf, copy, fs::copy_options::overwrite_existing);
    fs::last_write_time(copy, time_before);
    force_to_disk(copy);
    fsync_directory(folder);
    // The source must be the extract that was submitted and hashed: a change
    // at any point before the copy ended refuses the build.
    std::error_code ec;
    const auto size_after = fs::file_size(pbf, ec);
    // For example, submitted with 1000 bytes but now 1200, or the copy shorter than the source:
    // the build is refused as a changed source.
    if (ec || size_after != size_before || fs::last_write_time(pbf, ec) != time_before ||
        static_cast<std::int64_t>(size_before) != submitted.source_pbf_size_bytes || fs::file_size(copy) != size_before)
      throw OsrmRuntimeError("Kaynak PBF hazırlık sırasında değişti; dosya tamamlandıktan sonra işi yeniden başlatın.");
    // The copy is hashed once and the source a second time. Both must equal the first source hash,
    // so a change during copying is caught even when size and mtime look the same.
    if (sha256_file_cancellable(copy, run.cancel.get()) != source_sha)
      throw OsrmRuntimeError("Staging PBF kopyası kaynak SHA256 ile eşleşmiyor.");
    if (sha256_file_cancellable(pbf, run.cancel.get()) != source_sha)
      throw OsrmRuntimeError("Kaynak PBF hazırlık sırasında değişti; dosya tamamlandıktan sonra işi yeniden başlatın.");

    const auto& commands = build_commands();
    step(id, "extracting", 10, "OSRM extract adımı başladı.");
    run_container(id, folder, commands[0], run);
    step(id, "partitioning", 50, "OSRM MLD partition adımı başladı.");
    run_container(id, folder, commands[1], run);
    step(id, "customizing", 75, "OSRM MLD customize adımı başladı.");
    run_container(id, folder, commands[2], run);
    step(id, "publishing", 90, "OSRM MLD load smoke testi çalışıyor.");
    run_container(id, folder, commands[3], run);
    step(id, "publishing", 94, "OSRM artefakt bütünlüğü doğrulanıyor.");
    // The staged PBF copy is deleted before publish so it does not end up in the revision folder.
    fs::remove(copy);
    OsrmBuildJob job = get(id);
    publish(job, folder, image_id, run);
  } catch (const std::exception& failure) {
    std::lock_guard lock(build_lock_);
    OsrmBuildJob job = get(id);
    const bool cancelled = dynamic_cast<const OsrmCancelled*>(&failure) != nullptr;
    if (cancelled && shutting_down_) {
      job.status = "paused";
      job.cancel_requested = false;
      job.progress.phase = "paused";
      job.progress.message = "Uygulama kapandı; build güvenli devam için duraklatıldı.";
      append(id, failure.what());
    } else if (cancelled) {
      job.status = "cancelled";
      job.cancel_requested = true;
      job.progress.phase = "cancelled";
      job.progress.message = failure.what();
      append(id, failure.what());
    } else {
      const auto* typed = dynamic_cast<const Error*>(&failure);
      job.status = "failed";
      job.error = OsrmBuildError{typed ? typed->kind() : "RuntimeError", failure.what(), true};
      job.progress.phase = "failed";
      job.progress.message = std::string("OSRM build başarısız: ") + failure.what();
      append(id, job.progress.message);
    }
    remove_staging(id);
    save(job);
  }
}

// Every required file must exist and be non-empty. The set of engine files in the folder must then
// equal the required set exactly, so both extra and missing outputs fail the build.
void OsrmBuildManager::publish(OsrmBuildJob& job, const fs::path& folder, const std::string& image_id, const Run& run) {
  std::vector<std::string> missing;
  for (const fs::path& path : required_files(folder)) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!fs::exists(fs::symlink_status(path)) || ec || size == 0) missing.push_back(path.filename().string());
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i)
      names += (i ? ", " : "") + missing[i];
    throw OsrmRuntimeError("Build sonrası eksik OSRM artefaktları: " + names);
  }
  std::set<std::string> expected;
  for (const fs::path& path : required_files(folder))
    expected.insert(path.filename().string());
  const auto present = engine_file_names(folder);
  if (std::set<std::string>(present.begin(), present.end()) != expected)
    throw OsrmRuntimeError("Build sonrası OSRM output seti sabit sürüm sözleşmesiyle eşleşmiyor.");
  const std::string revision_id = random_hex_id();
  json manifest = {{"schema_version", 1},
                   {"revision_id", revision_id},
                   {"dataset_name", DATASET_NAME},
                   {"built_at", now_text()},
                   {"source_pbf_name", SOURCE_PBF_NAME},
                   {"source_pbf_size_bytes", job.source_pbf_size_bytes},
                   {"source_pbf_sha256", job.source_pbf_sha256.value_or("")},
                   {"image", runtime_.image().reference()},
                   {"image_digest", job.image_digest.value_or("")},
                   {"image_id", image_id},
                   {"files", file_manifest(folder, run.cancel.get())}};
  // The fingerprint is computed over the manifest before the key is added, so the stored value
  // does not include itself.
  manifest["fingerprint"] = manifest_fingerprint(manifest);
  write_osrm_json(folder / "manifest.json", manifest);
  const std::string manifest_sha = sha256_file(folder / "manifest.json");
  // The candidate is validated with the same code used for datasets, and its fingerprint must
  // match the manifest before anything is committed.
  const OsrmDatasetStatus candidate =
      validate_dataset_dir(runtime_.layout(), runtime_.image(), folder, "managed", manifest, false);
  if (!candidate.production_ready || candidate.fingerprint != manifest["fingerprint"].get<std::string>())
    throw OsrmRuntimeError("OSRM candidate revision pointer commit öncesi doğrulanamadı.");
  // Last cancellation point. After the rename below the revision is committed and a cancel no
  // longer undoes it.
  if (run.cancel->load()) throw OsrmCancelled(BUILD_CANCELLED_MESSAGE);
  const fs::path target = runtime_.layout().revisions() / revision_id;
  fs::create_directories(runtime_.layout().revisions());
  try {
    // rename_no_replace never overwrites an existing revision; a clash becomes OsrmConflict and
    // the job is recorded as failed.
    rename_no_replace(folder, target);
  } catch (const ConflictError&) {
    throw OsrmConflict("OSRM revision hedefi zaten var.");
  }
  fsync_directory(runtime_.layout().revisions());
  // The pointer is written only after the rename and the directory fsync, so it never names a
  // revision folder that is not yet in place.
  write_osrm_json(runtime_.layout().active_pointer(),
                  active_pointer_record(revision_id, manifest["fingerprint"].get<std::string>(), manifest_sha));
  std::lock_guard lock(build_lock_);
  OsrmBuildJob done = get(job.id);
  done.status = "completed";
  done.cancel_requested = false;
  done.completed_at = now_text();
  done.dataset_revision_id = revision_id;
  done.dataset_fingerprint = manifest["fingerprint"].get<std::string>();
  done.progress = OsrmBuildProgress{"completed", 100, "OSRM dataset güvenle yayımlandı."};
  save(done);
  append(done.id, done.progress.message);
}

// Returns the pinned repo digest and the image id. A pull happens only when no local image carries
// a pinned digest, and the image is checked again after the pull.
std::pair<std::string, std::string> OsrmBuildManager::ensure_build_image(const std::string& job_id, const Run& run) {
  if (!runtime_.docker_daemon().running.value_or(false)) throw OsrmRuntimeError("Docker daemon kapalı.");
  // An image counts only if it has a non-empty id and one of its repo digests is accepted by
  // is_pinned_digest; the first such digest is returned.
  auto pinned = [&](const OsrmImageStatus& status) -> std::optional<std::string> {
    if (!status.image_id || status.image_id->empty()) return std::nullopt;
    for (const std::string& d : status.repo_digests)  // sorted
      if (runtime_.image().is_pinned_digest(d)) return d;
    return std::nullopt;
  };
  OsrmImageStatus status = runtime_.image_status();
  if (const auto digest = pinned(status)) return {*digest, *status.image_id};
  append(job_id, "Resmi OSRM image indiriliyor: " + runtime_.image().reference());
  const auto tool = runtime_.docker_executable();
  if (!tool) throw OsrmRuntimeError("Güvenilir Docker CLI bulunamadı.");
  try {
    stream(job_id, {tool->string(), "pull", runtime_.image().reference()}, run);
  } catch (const OsrmCancelled&) {
    throw OsrmCancelled("OSRM image indirme işlemi iptal edildi.");
  } catch (const OsrmRuntimeError& e) {
    // stream reports a failed exit as a bare code, so "1" becomes "OSRM image pull 1 koduyla
    // başarısız…". A start failure carries its own text, which is embedded here as well.
    const std::string code = e.what();
    throw OsrmRuntimeError("OSRM image pull " + code + " koduyla başarısız. Logu inceleyin.");
  }
  status = runtime_.image_status();
  if (const auto digest = pinned(status)) return {*digest, *status.image_id};
  throw OsrmRuntimeError("OSRM image pull sonrası RepoDigest doğrulanamadı.");
}

// Streams the command's merged output into the log; OsrmCancelled when a
// cancel arrived, OsrmRuntimeError carrying the exit code when it failed.
void OsrmBuildManager::stream(const std::string& job_id, const std::vector<std::string>& argv, const Run& run) {
  // The process is registered in active_process_ so terminate_active, called from another thread,
  // can stop it while output is being read.
  std::unique_ptr<StreamingCommand> process;
  try {
    process = std::make_unique<StreamingCommand>(argv, runtime_.environment());
  } catch (const ProcessError& e) {
    throw OsrmRuntimeError(std::string("Docker başlatılamadı: ") + e.what());
  }
  {
    std::lock_guard lock(process_lock_);
    active_process_ = process.get();
  }
  bool stopped = false;
  // Blank lines are not logged. After a cancel, the container is stopped and the process
  // terminated once, and the loop keeps draining output until it ends.
  while (auto line = process->next_line()) {
    if (!trim_ascii(*line).empty()) append(job_id, *line);
    if (run.cancel->load() && !stopped) {
      stopped = true;
      stop_build_container();
      process->terminate();
    }
  }
  const int code = process->wait();
  {
    std::lock_guard lock(process_lock_);
    active_process_ = nullptr;
  }
  // A cancel takes precedence over the exit code, so a step killed by cancel is reported as
  // OsrmCancelled rather than as a failure.
  if (run.cancel->load()) throw OsrmCancelled(BUILD_CANCELLED_MESSAGE);
  if (code != 0) throw OsrmRuntimeError(std::to_string(code));
}

void OsrmBuildManager::run_container(const std::string& job_id, const fs::path& folder,
                                     const std::vector<std::string>& command, const Run& run) {
  // A cancel that arrives between steps is caught here before a new container starts.
  if (run.cancel->load()) throw OsrmCancelled(BUILD_CANCELLED_MESSAGE);
  const auto tool = runtime_.docker_executable();
  if (!tool) throw OsrmRuntimeError("Güvenilir Docker CLI bulunamadı.");
  const OsrmBuildJob job = get(job_id);
  // The container runs the image by the digest recorded for this job, which is the one
  // ensure_build_image verified.
  if (!job.image_digest) throw OsrmRuntimeError("Mühürlü OSRM image digest yok.");
  std::vector<std::string> argv = {tool->string(),
                                   "run",
                                   "--rm",
                                   "--name",
                                   BUILD_CONTAINER,
                                   "--label",
                                   "com.velotrasan.owner=velotrasan-app",
                                   "--label",
                                   "com.velotrasan.role=osrm-build",
                                   "--label",
                                   "com.velotrasan.instance=local-osrm-v1",
                                   "--label",
                                   "com.velotrasan.job=" + job_id,
                                   "--mount",
                                   OsrmRuntimeManager::bind_mount_option(folder, false),
                                   "--cap-drop",
                                   "ALL",
                                   "--security-opt",
                                   "no-new-privileges:true",
                                   "--network",
                                   "none",
                                   "--read-only",
                                   "--tmpfs",
                                   "/tmp:rw,noexec,nosuid,size=268435456",
                                   *job.image_digest};
  // The tool command follows the image, so it runs as the container's command with the staging
  // folder as the only mount. The tmpfs size 268435456 is 256 MiB, and the container has no
  // network and all capabilities dropped.
  argv.insert(argv.end(), command.begin(), command.end());
  try {
    stream(job_id, argv, run);
  } catch (const OsrmCancelled&) {
    throw;
  } catch (const OsrmRuntimeError& e) {
    const std::string what = e.what();
    // A message made only of digits is stream's exit code and is reworded; for example "137"
    // becomes "OSRM Docker build adımı 137 koduyla başarısız." Any other message is rethrown
    // unchanged.
    if (!what.empty() && std::all_of(what.begin(), what.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw OsrmRuntimeError("OSRM Docker build adımı " + what + " koduyla başarısız.");
    throw;
  }
}

// The pointer is read under process_lock_, the lock stream holds while clearing it, so a process
// is not used after stream has cleared the pointer.
void OsrmBuildManager::terminate_active() noexcept {
  std::lock_guard lock(process_lock_);
  if (active_process_) active_process_->terminate();
}

// This uses the same trust and Id checks as recover. A missing, untrusted or oddly identified
// container is left alone, and every error is swallowed to honor noexcept.
void OsrmBuildManager::stop_build_container() noexcept {
  try {
    const auto data = runtime_.build_container_inspect();
    if (!data || !runtime_.trusted_build_container(*data)) return;
    const std::string id = data->value("Id", std::string());
    if (id.size() < 12 || id.size() > 64 || !is_lower_hex(id, id.size())) return;
    runtime_.docker({"stop", "--time", "10", id}, std::chrono::seconds(15));
  } catch (...) {
  }
}

}  // namespace velotrasan::osrm
