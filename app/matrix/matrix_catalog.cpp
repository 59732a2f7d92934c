/*
 * Keeps the matrix catalog on disk: jobs whose immutable manifest and mutable state file must
 * agree, block checkpoints kept as ordinal ranges in the state with their hashes in a separate
 * .blocks file, revisions published from a job's work folder through a staging folder, and one
 * active pointer per year. A job moves through create_job, checkpoint_blocks or checkpoint during
 * its run, complete_job (which validates the work and publishes the revision), activate (which
 * writes the pointer) and release_work; prepare_resume resets checkpoints whose arrays were
 * released. Readers such as get_active, matrix_snapshot and find_equivalent_job verify a
 * revision's manifest, file sizes, digests and matrix hash on each call, sharing a DigestMemo when
 * the caller passes one. Most public methods lock mutex_ and then call get_job, update_job,
 * list_jobs or release_work, which lock it again on the same thread.
 */
#include "app/matrix/matrix_catalog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include "app/core/normalization.h"
#include "app/core/parallel.h"
#include "app/io/csv.h"
#include "app/matrix/matrix_job_plan.h"

namespace velotrasan::matrix {

namespace {

// Name of both the job manifest in a job folder and the revision manifest in a revision folder;
// verify_revision and the pointer's manifest_sha256 read the revision's copy.
constexpr const char* kManifest = "manifest.json";

// Drops leading and trailing bytes that std::isspace accepts; each byte goes through unsigned char
// so bytes of 0x80 and above, as in UTF-8 text, never reach isspace as negative values.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
// The write options passed to every JSON record this file writes, so job manifests, states,
// revision manifests and pointers are all written alike.
const WriteOptions kWithNewline{true};

// The exact key set of an active pointer: read_pointer rejects a record with a different count of
// keys or any key outside it, and activate writes exactly these eight.
const std::set<std::string> kPointerKeys = {"year",          "revision_id", "source_job_id", "activated_at",
                                            "network_revision_id", "network_hash", "matrix_hash",
                                            "manifest_sha256"};
// Provenance keys a schema_version 1 revision manifest must carry, no more and no fewer; only this
// set has persistence_authorized, which step 9 of verify_revision requires to be true.
const std::set<std::string> kProvenanceV1 = {"source",
                                             "profile",
                                             "base_url",
                                             "data_version",
                                             "dataset_fingerprint",
                                             "dataset_identity_verified",
                                             "source_timestamp_available",
                                             "persistence_authorized"};
// Provenance keys of a schema_version 2 manifest, the ten that publish_revision writes; step 6 of
// verify_revision requires exactly this set.
const std::set<std::string> kProvenanceV2 = {"profile",
                                             "base_url",
                                             "dataset_fingerprint",
                                             "data_version",
                                             "source",
                                             "persistence_basis",
                                             "authorization_declared_by_importer",
                                             "dataset_identity_basis",
                                             "dataset_identity_verified",
                                             "source_timestamp_available"};

// Identifier of a job or revision; MatrixJobNotFound "Geçersiz {label} kimliği.".
void require_id(std::string_view id, std::string_view label) {
  // The check comes before any path is built from the identifier, and a failing identifier is
  // reported as a missing job rather than as catalog damage.
  if (!is_catalog_id(id)) throw MatrixJobNotFound("Geçersiz " + std::string(label) + " kimliği.");
}

// A key counts as text only when it is present and holds a JSON string; at() needs a std::string
// because the key arrives as a view.
bool is_text(const Json& j, std::string_view key) { return j.contains(key) && j.at(std::string(key)).is_string(); }
bool is_nonempty_text(const Json& j, std::string_view key) {
  return is_text(j, key) && !j.at(std::string(key)).get<std::string>().empty();
}
// True only for a string that is_sha256_hex accepts; a missing key or a number gives false.
bool is_hex64_at(const Json& j, std::string_view key) {
  return is_text(j, key) && is_sha256_hex(j.at(std::string(key)).get<std::string>());
}
// Rejects floating values such as 2.0 as well as booleans, so counts, years and schema versions
// must be stored as JSON integers.
bool is_plain_int(const Json& v) { return v.is_number_integer(); }  // booleans are not numbers here
// Yields an empty string for a missing or non-string value, so callers that must tell those cases
// apart also ask is_text.
std::string text_at(const Json& j, std::string_view key) {
  return is_text(j, key) ? j.at(std::string(key)).get<std::string>() : std::string();
}

// Prefixes job record errors so get_job's messages name the job record as their source.
std::string job_prefix(const std::string& detail) { return "Matris işi kaydı geçersiz: " + detail; }

// One formatted UTC timestamp; updated_at, completed_at and activated_at in this file all come
// from here.
std::string now_text() { return format_timestamp(utc_now()); }

// Python float(): surrounding white space, optional sign, decimal or
// exponent form, inf/infinity/nan.
std::optional<double> parse_number(std::string_view text) {
  // Example: " -3.5 " trims to "-3.5" and yields -3.5; "" and "   " yield nothing.
  std::string_view s = trim_ascii(text);
  if (s.empty()) return std::nullopt;
  std::string buffer(s);
  // Any x or p refuses the text, so strtod never reads a hexadecimal float; "inf", "infinity" and
  // "nan" contain neither letter and still parse.
  for (char& c : buffer)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;  // no hexadecimal floats
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(buffer.c_str(), &end);
  // The whole trimmed text must be consumed: for "12abc" strtod stops before the letters and the
  // text is refused, while "1e400" is consumed entirely and comes back as infinity from strtod's
  // overflow.
  if (end != buffer.c_str() + buffer.size()) return std::nullopt;
  return v;
}

// Returns header.size() as the not-found value; when a column name repeats, the first one wins.
std::size_t column_index(const io::CsvRow& header, const std::string& name) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return header.size();
}

// A row shorter than the header reads as empty text in its missing fields.
std::string field(const io::CsvRow& row, std::size_t index) { return index < row.size() ? row[index] : std::string(); }

// Counts the lines that hold anything besides white space, after dropping a UTF-8 byte order mark
// from any line, and subtracts one for the header. Example: "StoreID\nA\n\nB\n" has the non-blank
// lines StoreID, A and B, so the result is 2. A file that cannot be read counts 0.
std::int64_t non_blank_lines_minus_header(const fs::path& path) {
  std::int64_t lines = 0;
  try {
    const std::string text = read_file(path);
    std::size_t start = 0;
    // The <= also visits the piece after the last newline, which is empty when the text ends with
    // one and is then not counted.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      if (!trim_ascii(line).empty()) ++lines;
      start = end + 1;
    }
  } catch (const Error&) {
    return 0;
  }
  // An empty file reaches -1 here and is held at 0.
  return std::max<std::int64_t>(0, lines - 1);
}

// The older project matrix of a year: "{stem}_{year}.npy", else "{stem}.npy".
std::optional<fs::path> legacy_matrix(const Settings& settings, std::string_view stem, int year) {
  const fs::path dir = settings.data_dir();
  std::error_code ec;
  // The year-specific file is preferred over the plain one; the error_code overloads make an
  // unreadable path count as absent instead of throwing.
  const fs::path specific = dir / (std::string(stem) + "_" + std::to_string(year) + ".npy");
  if (fs::is_regular_file(specific, ec)) return specific;
  const fs::path plain = dir / (std::string(stem) + ".npy");
  if (fs::is_regular_file(plain, ec)) return plain;
  return std::nullopt;
}

// Builds the store's layout with its root at the matrix data folder, checked by ensure_within
// against runtime_root; every path of the catalog is formed under this root.
CatalogLayout matrix_layout(const Settings& settings) {
  CatalogLayout layout;
  layout.root = ensure_within(settings.runtime_root, settings.matrix_data_dir());
  layout.imports = "jobs";
  layout.unreadable_record = "Matris kataloğu kaydı okunamadı: ";
  layout.record_not_object = "Matris kataloğu kaydı nesne değil: ";
  return layout;
}

// State key holding the checkpointed block ordinals as BlockHashes::ranges(); the hashes
// themselves are kept in the job's .blocks file.
constexpr const char* kRanges = "completed_block_ranges";
// {"count": N, "samples": [MatrixClampedCell, ...]} of the checkpointed blocks.
constexpr const char* kClamped = "clamped_distances";
// The older state key: an object from block key to hash; read_checkpoints still reads it, and
// checkpoint_blocks removes it when it writes ranges.
constexpr const char* kLegacyBlocks = "completed_blocks";

// The number of blocks in the job's plan, from the roster counts and block size; BlockHashes is
// sized to it and every checkpointed ordinal must fall below it.
std::size_t plan_size(const MatrixJob& job) {
  return planned_block_count(static_cast<std::size_t>(job.store_count), static_cast<std::size_t>(job.district_count),
                             static_cast<std::size_t>(job.config.block_size));
}

}  // namespace

// ---- construction and paths ---------------------------------------------------------

MatrixCatalog::MatrixCatalog(Settings settings, bool recover_interrupted)
    : settings_(std::move(settings)), store_(matrix_layout(settings_)) {
  // The subfolders the rest of the class works in: jobs (a folder per job), states (state and
  // .blocks files), revisions (by year), active (a pointer per year) and staging (publications in
  // progress).
  for (const char* name : {"jobs", "states", "revisions", "active", "staging"})
    (void)ensure_within(settings_.runtime_root, store_.root() / name);
  // Recovery runs only after the folder step, because it walks the states and jobs folders.
  if (recover_interrupted) recover_interrupted_jobs();
}

fs::path MatrixCatalog::job_dir(std::string_view job_id) const {
  // Every path helper checks the identifier before building a path, so a job folder is always
  // jobs/<id> under the catalog root.
  require_id(job_id, "matris işi");
  return ensure_within(store_.root() / "jobs", store_.root() / "jobs" / std::string(job_id));
}

fs::path MatrixCatalog::work_dir(std::string_view job_id) const {
  const fs::path dir = job_dir(job_id);
  return ensure_within(dir, dir / "work");
}

fs::path MatrixCatalog::state_file(std::string_view job_id) const {
  // The state file lives outside the job folder and its presence decides whether a job exists:
  // recovery deletes job folders without one, and delete_job removes it first.
  require_id(job_id, "matris işi");
  return ensure_within(store_.root() / "states", store_.root() / "states" / (std::string(job_id) + ".json"));
}

fs::path MatrixCatalog::block_hash_file(std::string_view job_id) const {
  // The .blocks file sits next to the state; checkpoint_blocks writes it before the state that
  // names its blocks.
  require_id(job_id, "matris işi");
  return ensure_within(store_.root() / "states", store_.root() / "states" / (std::string(job_id) + ".blocks"));
}

fs::path MatrixCatalog::revision_dir(int year, std::string_view revision_id) const {
  // Gives revisions/<year>/<revision id>; the year is checked by require_catalog_year before any
  // path is formed.
  require_catalog_year(year);
  require_id(revision_id, "matris revizyonu");
  const fs::path year_dir = ensure_within(store_.root() / "revisions", store_.root() / "revisions" / std::to_string(year));
  return ensure_within(year_dir, year_dir / std::string(revision_id));
}

fs::path MatrixCatalog::active_file(int year) const {
  // One pointer file per year, active/<year>.json, written by activate and read by read_pointer.
  require_catalog_year(year);
  return ensure_within(store_.root() / "active", store_.root() / "active" / (std::to_string(year) + ".json"));
}

// ---- jobs ------------------------------------------------------------------------------

MatrixJob MatrixCatalog::create_job(const MatrixJob& job) {
  std::lock_guard lock(mutex_);
  // The job record is checked before anything touches the disk, so an invalid job leaves no folder
  // behind.
  record_io::check(job);
  const fs::path dir = job_dir(job.id);
  const fs::path state_path = state_file(job.id);
  std::error_code ec;
  // An existing state file means the id is taken even when its folder is gone.
  if (fs::exists(state_path, ec)) throw DataConflict("Matris işi kimliği zaten kullanılıyor.");
  // mkdir reports EEXIST when the folder already exists, so of two creations with the same id at
  // most one gets past this step.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) throw DataConflict("Matris işi kimliği zaten kullanılıyor.");
    throw IoError("Matris işi klasörü oluşturulamadı: " + dir.string() + ": " + std::strerror(errno));
  }
  const OJson record = job.to_json();
  try {
    fs::create_directory(dir / "work");
    OJson manifest;
    // The manifest keeps only the job_manifest_keys fields of the record; get_job compares them
    // with the state on every read, so they cannot drift apart unnoticed.
    for (const auto& key : job_manifest_keys()) manifest[key] = record.at(key);
    exclusive_write_json(dir / kManifest, manifest, kWithNewline);
    // The state starts as the full record with no checkpointed ranges and no data version seen;
    // checkpoint_blocks fills these on its first batch.
    OJson state = record;
    state[kRanges] = OJson::array();
    state["data_version_seen"] = false;
    state["data_version"] = nullptr;
    exclusive_write_json(state_path, state, kWithNewline);
  } catch (...) {
    remove_tree_quietly(dir);
    std::error_code ignored;
    fs::remove(state_path, ignored);
    throw;
  }
  // The new job is read back through the same checks as any later read.
  return get_job(job.id);
}

MatrixJob MatrixCatalog::get_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  require_id(job_id, "matris işi");
  std::optional<Json> state, manifest;
  try {
    // read_record gives nothing for a missing file, which is reported below as a missing job; a
    // read error becomes a catalog error carrying the job prefix.
    state = store_.read_record(state_file(job_id));
    manifest = store_.read_record(job_dir(job_id) / kManifest);
  } catch (const DataCatalogError& e) {
    throw DataCatalogError(job_prefix(e.what()));
  }
  if (!state || !manifest) throw MatrixJobNotFound("Matris işi bulunamadı.");
  // The keys to compare are the required manifest keys plus any further key the manifest holds.
  std::vector<std::string> keys = job_manifest_keys();
  for (auto it = manifest->begin(); it != manifest->end(); ++it)
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.push_back(it.key());
  // Each key must be in the manifest and equal in the state. Example: a state whose year is 2025
  // beside a manifest saying 2024 fails naming year; a required key missing from the manifest
  // fails the same way.
  for (const auto& key : keys) {
    const bool in_manifest = manifest->contains(key);
    const bool same = in_manifest ? state->contains(key) && (*state)[key] == (*manifest)[key] : true;
    if (!in_manifest || !same) throw DataCatalogError(job_prefix("Matris işi değişmez alanı doğrulanamadı: " + key));
  }
  // The state's own id must be the one asked for, so a state file stored under another name is
  // refused.
  if (!state->contains("id") || (*state)["id"] != std::string(job_id))
    throw DataCatalogError(job_prefix("Matris işi değişmez alanı doğrulanamadı: id"));
  try {
    // The MatrixJob is built from the state, not the manifest; its validation errors are described
    // in one catalog error.
    return record_io::build<MatrixJob>(*state);
  } catch (const RecordValidationError& e) {
    throw DataCatalogError(job_prefix(describe_record_errors(e)));
  }
}

std::vector<MatrixJob> MatrixCatalog::list_jobs(std::optional<int> year) {
  std::lock_guard lock(mutex_);
  std::vector<MatrixJob> jobs;
  std::error_code ec;
  // An error of the directory walk ends the loop, so an unreadable states folder gives an empty
  // list.
  for (fs::directory_iterator it(store_.root() / "states", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Only .json files named by a catalog id are jobs; .blocks files and other names are passed
    // over.
    if (p.extension() != ".json" || !is_catalog_id(p.stem().string())) continue;
    try {
      // Each job goes through get_job's checks; one that fails any of them is left out instead of
      // failing the whole list.
      MatrixJob job = get_job(p.stem().string());
      if (!year || job.year == *year) jobs.push_back(std::move(job));
    } catch (const Error&) {
      // Corrupt or foreign state files never reach the list.
    } catch (const std::exception&) {
    }
  }
  // Newest created_at first; jobs with equal created_at follow by descending id, so their order
  // does not depend on the directory walk.
  std::stable_sort(jobs.begin(), jobs.end(), [](const MatrixJob& a, const MatrixJob& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  return jobs;
}

// Reads the state without validating it, as the OJson that write_state writes back whole; callers
// hold mutex_ and call get_job first where the record must be valid.
OJson MatrixCatalog::read_state_raw(std::string_view job_id) {
  const fs::path path = state_file(job_id);
  try {
    OJson state = read_ordered_json_file(path);
    // A non-object document is a catalog error; other read errors are rewrapped with the file
    // name, while catalog errors pass through unchanged.
    if (!state.is_object()) throw DataCatalogError("Matris kataloğu kaydı nesne değil: " + path.filename().string());
    return state;
  } catch (const DataCatalogError&) {
    throw;
  } catch (const Error& e) {
    throw DataCatalogError("Matris kataloğu kaydı okunamadı: " + path.filename().string() + ": " + e.what());
  }
}

void MatrixCatalog::write_state(std::string_view job_id, const OJson& state) {
  // Every state write of this file goes through here except recovery, which writes the path it
  // found in the states folder.
  atomic_write_json(state_file(job_id), state, kWithNewline);
}

MatrixJob MatrixCatalog::update_job(std::string_view job_id, const Json& updates) {
  std::lock_guard lock(mutex_);
  if (!updates.is_object()) throw ValueError("Matris işi güncellemesi nesne olmalıdır.");
  const auto& manifest_keys = job_manifest_keys();
  // No update may name a manifest key, so the fields get_job compares stay as created; get_job
  // then checks the stored record, so a job whose manifest and state disagree is never updated.
  for (auto it = updates.begin(); it != updates.end(); ++it)
    if (std::find(manifest_keys.begin(), manifest_keys.end(), it.key()) != manifest_keys.end())
      throw DataCatalogError("Matris işinin değişmez alanları güncellenemez.");
  (void)get_job(job_id);
  OJson state = read_state_raw(job_id);
  // Each update replaces its whole top-level value; a progress update, for example, replaces every
  // progress field rather than merging into them.
  for (auto it = updates.begin(); it != updates.end(); ++it) state[it.key()] = record_io::to_ojson(it.value());
  state["updated_at"] = now_text();
  // The merged state is turned into a MatrixJob before writing; an update that makes the record
  // invalid throws here and nothing is written.
  const Json plain = Json::parse(state.dump());
  MatrixJob job = record_io::build<MatrixJob>(plain);
  // These two keys get their own type checks because read_checkpoints refuses any other type for
  // them later.
  if (updates.contains("data_version_seen") && !state["data_version_seen"].is_boolean())
    throw DataCatalogError("Matris işi checkpoint kaydı geçersiz.");
  if (updates.contains("data_version") && !state["data_version"].is_null() && !state["data_version"].is_string())
    throw DataCatalogError("Matris işi data_version kaydı geçersiz.");
  write_state(job_id, state);
  // The returned job is the one built from the state just written.
  return job;
}

CheckpointState MatrixCatalog::read_checkpoints(const MatrixJob& job, const OJson& state) const {
  CheckpointState out;
  const std::size_t count = plan_size(job);
  // The current format: the ordinals in the ranges are checked against the plan size, and their
  // hashes are read from the .blocks file.
  if (const auto ranges = state.find(kRanges); ranges != state.end()) {
    out.blocks = BlockHashes::read(block_hash_file(job.id), count, BlockHashes::ordinals(*ranges, count));
  } else {
    // An older state file: one entry per block, keyed by the block key.
    const auto legacy = state.find(kLegacyBlocks);
    // A state with neither format is damaged.
    if (legacy == state.end() || !legacy->is_object()) throw DataCatalogError("Matris işi checkpoint kaydı geçersiz.");
    out.blocks = BlockHashes(count);
    std::unordered_map<std::string, std::size_t> ordinal_of;
    // The plan is only built when there are legacy entries to place.
    if (!legacy->empty()) {
      const std::vector<BlockSpec> plan = plan_blocks(static_cast<std::size_t>(job.store_count),
                                                      static_cast<std::size_t>(job.district_count),
                                                      static_cast<std::size_t>(job.config.block_size));
      // Block key to plan ordinal, so each legacy entry lands on its ordinal.
      for (std::size_t i = 0; i < plan.size(); ++i) ordinal_of.emplace(plan[i].key(), i);
    }
    for (auto it = legacy->begin(); it != legacy->end(); ++it) {
      const auto ordinal = ordinal_of.find(it.key());
      // A key outside the plan or a value that is not a 64-hex hash refuses the whole state.
      if (ordinal == ordinal_of.end() || !it.value().is_string() || !is_sha256_hex(it.value().get<std::string>()))
        throw DataCatalogError("Matris işi checkpoint kaydı geçersiz.");
      out.blocks.set(ordinal->second, it.value().get<std::string>());
    }
  }
  // Only the JSON value true counts as seen; a missing key or any other value reads as not seen.
  out.data_version_seen = state.contains("data_version_seen") && state["data_version_seen"] == true;
  const OJson version = state.contains("data_version") ? state["data_version"] : OJson(nullptr);
  // data_version is either null or a string; a missing key counts as null.
  if (!version.is_null() && !version.is_string()) throw DataCatalogError("Matris işi data_version kaydı geçersiz.");
  if (version.is_string()) out.data_version = version.get<std::string>();
  // Only the presence of work_released counts, not its value.
  out.work_released = state.contains("work_released");
  if (const auto clamped = state.find(kClamped); clamped != state.end()) {
    const auto count = clamped->find("count");
    const auto samples = clamped->find("samples");
    // The clamped record must be an object with an unsigned count and an array of at most
    // MAX_CLAMPED_SAMPLES samples; each sample must then build as a MatrixClampedCell.
    if (!clamped->is_object() || count == clamped->end() || !count->is_number_unsigned() ||
        samples == clamped->end() || !samples->is_array() || samples->size() > MAX_CLAMPED_SAMPLES)
      throw DataCatalogError("Matris işi checkpoint kaydı geçersiz.");
    out.clamped_count = count->get<std::int64_t>();
    try {
      for (const OJson& sample : *samples)
        out.clamped_samples.push_back(record_io::build<MatrixClampedCell>(Json::parse(sample.dump())));
    } catch (const RecordValidationError&) {
      throw DataCatalogError("Matris işi checkpoint kaydı geçersiz.");
    }
  }
  return out;
}

MatrixJob MatrixCatalog::checkpoint_blocks(std::string_view job_id, const std::vector<BlockCheckpoint>& blocks,
                                           const MatrixProgress& progress,
                                           const std::optional<std::string>& data_version) {
  std::lock_guard lock(mutex_);
  // get_job validates the record before its checkpoints are read and extended.
  const MatrixJob stored = get_job(job_id);
  OJson state = read_state_raw(job_id);
  CheckpointState checkpoints = read_checkpoints(stored, state);
  // A state still in the legacy format is converted by this write.
  const bool converting = !state.contains(kRanges);
  std::vector<std::size_t> written;
  // When converting, every legacy hash is listed in written too, so the .blocks file receives them
  // together with the new batch.
  if (converting)
    for (std::size_t i = 0; i < checkpoints.blocks.block_count(); ++i)
      if (checkpoints.blocks.done(i)) written.push_back(i);
  for (const BlockCheckpoint& block : blocks) {
    // A block checkpointed again overwrites its earlier hash.
    checkpoints.blocks.set(block.ordinal, block.hash);
    written.push_back(block.ordinal);
    // The count grows by every clamped cell of the batch while samples stop at
    // MAX_CLAMPED_SAMPLES, so the count can exceed the number of samples kept.
    checkpoints.clamped_count += static_cast<std::int64_t>(block.clamped.size());
    for (const MatrixClampedCell& cell : block.clamped)
      if (checkpoints.clamped_samples.size() < MAX_CLAMPED_SAMPLES) checkpoints.clamped_samples.push_back(cell);
  }
  const OJson new_version = data_version ? OJson(*data_version) : OJson(nullptr);
  // Once a version is seen, every batch must carry the same one; a missing version is null and
  // differs from any string. Example: a first batch with "v1" stores "v1", and a later batch with
  // no version throws here before any file is written.
  if (checkpoints.data_version_seen) {
    const OJson stored_version = state.contains("data_version") ? state["data_version"] : OJson(nullptr);
    if (stored_version != new_version)
      throw DataCatalogError("OSRM data_version bloklar arasında değişti; iş durduruldu.");
  } else {
    // The first batch records whatever version it carries, null included, and later batches are
    // held to it.
    state["data_version_seen"] = true;
    state["data_version"] = new_version;
  }
  // The legacy key is dropped; the ranges now list every checkpointed ordinal.
  state.erase(kLegacyBlocks);
  state[kRanges] = checkpoints.blocks.ranges();
  // With no clamped cells at all the clamped key is left as it was.
  if (checkpoints.clamped_count > 0) {
    OJson samples = OJson::array();
    for (const MatrixClampedCell& cell : checkpoints.clamped_samples) samples.push_back(cell.to_json());
    state[kClamped] = OJson{{"count", checkpoints.clamped_count}, {"samples", samples}};
  }
  state["progress"] = progress.to_json();
  state["updated_at"] = now_text();
  // The new state must still build a valid MatrixJob before either file is written.
  MatrixJob job = record_io::build<MatrixJob>(Json::parse(state.dump()));
  // The hashes are on disk before the state names their blocks.
  checkpoints.blocks.write(block_hash_file(job_id), written);
  // Written after the .blocks file, so a stop between the two writes leaves hashes that no range
  // names yet.
  write_state(job_id, state);
  return job;
}

MatrixJob MatrixCatalog::checkpoint(std::string_view job_id, const std::string& block_key,
                                    const std::string& block_hash, const MatrixProgress& progress,
                                    const std::optional<std::string>& data_version) {
  std::lock_guard lock(mutex_);
  const MatrixJob job = get_job(job_id);
  const std::vector<BlockSpec> plan = plan_blocks(static_cast<std::size_t>(job.store_count),
                                                  static_cast<std::size_t>(job.district_count),
                                                  static_cast<std::size_t>(job.config.block_size));
  // The block key is found by a linear search over the freshly built plan; a key outside the plan
  // is refused before anything is written.
  const auto block = std::find_if(plan.begin(), plan.end(), [&](const BlockSpec& b) { return b.key() == block_key; });
  if (block == plan.end()) throw DataCatalogError("Matris işi checkpoint kaydı geçersiz.");
  // One BlockCheckpoint with that ordinal, the hash and no clamped cells, written through
  // checkpoint_blocks under the same lock.
  return checkpoint_blocks(job_id, {{static_cast<std::size_t>(block - plan.begin()), block_hash, {}}}, progress,
                           data_version);
}

CheckpointState MatrixCatalog::checkpoint_state(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  // The job is validated first, so checkpoints of a damaged record are never returned.
  const MatrixJob job = get_job(job_id);
  return read_checkpoints(job, read_state_raw(job_id));
}

// ---- identifier files and network identity ---------------------------------------------------

std::vector<std::string> MatrixCatalog::ordered_ids(const fs::path& path, const std::string& expected_header,
                                                    bool exact_header) {
  const std::string name = path.filename().string();
  std::error_code ec;
  // A missing file is a NotFoundError, distinct from the catalog errors for a file that exists but
  // is wrong.
  if (!fs::exists(path, ec)) throw NotFoundError("Kimlik dosyası bulunamadı: " + name);
  io::CsvTable table;
  try {
    table = io::read_csv_table(path);
  } catch (const Error& e) {
    throw DataCatalogError("Kimlik sırası okunamadı: " + name + ": " + e.what());
  }
  const std::size_t col = column_index(table.header, expected_header);
  // The header must contain the expected column; with exact_header, as for the work copies, it
  // must be the only column.
  if (col == table.header.size()) throw DataCatalogError("Kimlik sırası başlığı geçersiz: " + name);
  if (exact_header && table.header.size() != 1) throw DataCatalogError("Kimlik dosyası tek kolonlu değil: " + name);
  std::vector<std::string> ids;
  ids.reserve(table.rows.size());
  std::unordered_set<std::string> seen;
  for (const auto& row : table.rows) {
    // Rows with no fields at all are skipped; a row whose id normalizes to empty is refused below.
    if (row.empty()) continue;
    std::string id = normalize_id_text(field(row, col));
    // Normalized ids must be non-empty and unique; the first empty or repeated one refuses the
    // file.
    if (id.empty() || !seen.insert(id).second)
      throw DataCatalogError("Kimlik sırası boş/yinelenen kayıt içeriyor: " + name);
    ids.push_back(std::move(id));
  }
  // A roster with no ids is refused too, so every roster returned has at least one entry.
  if (ids.empty()) throw DataCatalogError("Kimlik sırası boş/yinelenen kayıt içeriyor: " + name);
  return ids;
}

std::vector<Coordinate> MatrixCatalog::master_coordinates(const fs::path& path, const std::vector<std::string>& ids,
                                                          const std::string& id_column) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw NotFoundError("Ağ ana veri dosyası bulunamadı: " + path.filename().string());
  io::CsvTable table;
  try {
    table = io::read_csv_table(path);
  } catch (const Error& e) {
    throw DataCatalogError("Ağ ana verisi okunamadı: " + path.filename().string() + ": " + e.what());
  }
  // Missing columns give the not-found index; without a latitude or longitude column every row
  // with an id fails as non-numeric.
  const std::size_t id_col = column_index(table.header, id_column);
  const std::size_t lat_col = column_index(table.header, "Latitude");
  const std::size_t lon_col = column_index(table.header, "Longitude");
  std::unordered_map<std::string, Coordinate> by_id;
  for (const auto& row : table.rows) {
    if (row.empty()) continue;
    const std::string id = normalize_id_text(field(row, id_col));
    // Rows without an id are passed over.
    if (id.empty()) continue;
    const auto lat = lat_col < table.header.size() ? parse_number(field(row, lat_col)) : std::nullopt;
    const auto lon = lon_col < table.header.size() ? parse_number(field(row, lon_col)) : std::nullopt;
    if (!lat || !lon) throw DataCatalogError("Ağ koordinatı sayısal değil: " + id);
    // When the master file repeats an id, its last row wins.
    by_id[id] = Coordinate{*lat, *lon};
  }
  std::vector<Coordinate> out;
  out.reserve(ids.size());
  // The output follows the roster order; any roster id missing from the master file fails, while
  // master rows outside the roster are ignored.
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) throw DataCatalogError("Ağ ana verisi roster koordinatlarını eksiksiz içermiyor.");
    out.push_back(it->second);
  }
  return out;
}

NetworkIdentity MatrixCatalog::network_identity(const NetworkSnapshot& network) {
  // Both rosters are read under their network headers; any reading error passes through.
  const auto stores = ordered_ids(network.store_list_path, "StoreID", false);
  const auto districts = ordered_ids(network.district_list_path, "DistrictID", false);
  const auto store_coordinates = master_coordinates(network.store_master_path, stores, "StoreID");
  const auto district_coordinates = master_coordinates(network.district_master_path, districts, "DistrictID");
  // The order hashes fix the roster order and the coordinate hash ties each id to its coordinate;
  // complete_job and activate compare these three with the values stored on the job.
  return NetworkIdentity{matrix::order_hash(stores), matrix::order_hash(districts),
                         matrix::coordinate_hash(stores, store_coordinates, districts, district_coordinates)};
}

// ---- completion and publication -----------------------------------------------------------

MatrixJob MatrixCatalog::complete_job(std::string_view job_id, const NetworkSnapshot& network) {
  std::lock_guard lock(mutex_);
  const MatrixJob job = get_job(job_id);
  // Only a queued or running job can complete.
  if (job.status != MatrixJobStatus::running && job.status != MatrixJobStatus::queued)
    throw DataConflict("Yalnız çalışan matris işi tamamlanabilir.");
  // The network must be active with the job's revision and hash; an absent revision id or hash
  // compares unequal.
  if (network.status != "active" || network.revision_id != std::optional<std::string>(job.network_revision_id) ||
      network.network_hash != std::optional<std::string>(job.network_hash))
    throw DataConflict("Tamamlama anında etkin ağ matris işiyle eşleşmiyor.");

  const fs::path work = work_dir(job_id);
  // The work copies of the id files must have exactly one column, and their order must equal the
  // active network rosters.
  const auto work_stores = ordered_ids(work / "store_ids.csv", "StoreID", true);
  const auto work_districts = ordered_ids(work / "district_ids.csv", "DistrictID", true);
  const auto net_stores = ordered_ids(network.store_list_path, "StoreID", false);
  const auto net_districts = ordered_ids(network.district_list_path, "DistrictID", false);
  if (work_stores != net_stores || work_districts != net_districts)
    throw DataCatalogError("Matris kimlik sırası etkin ağ roster sırasıyla eşleşmiyor.");
  // The work orders must also hash to the values in the job manifest.
  if (matrix::order_hash(work_stores) != job.store_order_hash ||
      matrix::order_hash(work_districts) != job.district_order_hash)
    throw DataCatalogError("Matris kimlik sıra karması iş manifestiyle eşleşmiyor.");
  // Recomputing the identity from the network files also checks the coordinates against the job.
  const NetworkIdentity identity = network_identity(network);
  if (identity != NetworkIdentity{job.store_order_hash, job.district_order_hash, job.coordinate_hash})
    throw DataCatalogError("Etkin ağ sıra/koordinat kimliği matris işiyle eşleşmiyor.");

  // validate_work judges the work arrays; its error samples are joined with "; " into one message.
  MatrixQuality quality = validate_work(job, work);
  if (!quality.valid) {
    std::string joined;
    for (const auto& s : quality.error_samples) joined += (joined.empty() ? "" : "; ") + s;
    throw DataCatalogError("Matris kalite kapısından geçemedi: " + joined);
  }
  const OJson state = read_state_raw(job_id);
  const CheckpointState checkpoints = read_checkpoints(job, state);
  // Every planned block must be checkpointed, counted from the block ranges against the job's
  // total.
  if (static_cast<std::int64_t>(checkpoints.blocks.completed()) != job.progress.total_blocks)
    throw DataCatalogError("Matris işi tüm beklenen blok checkpoint'lerini içermiyor.");
  // The quality record carries the clamped cells of all checkpoints.
  quality.clamped_count = checkpoints.clamped_count;
  quality.clamped_samples = checkpoints.clamped_samples;

  const fs::path target = revision_dir(job.year, job.matrix_revision_id);
  std::error_code ec;
  // An existing target must verify and belong to this job; it is then kept instead of published
  // again.
  if (fs::exists(target, ec)) {
    // An earlier completion published the revision and stopped before the
    // state update.
    DigestMemo memo;
    const VerifiedRevision existing = verify_revision(job.year, job.matrix_revision_id, memo);
    if (text_at(existing.manifest, "source_job_id") != job.id) throw DataConflict("Matris revizyonu başka bir işe ait.");
  } else {
    publish_revision(job, state, quality);
  }

  // Progress is filled to its totals at 100 percent.
  MatrixProgress progress = job.progress;
  progress.phase = "completed";
  progress.processed_blocks = progress.total_blocks;
  progress.processed_cells = progress.total_cells;
  progress.percent = 100.0;
  progress.message = "Üç yönlü ilişki için altı mesafe/süre matrisi doğrulandı ve mühürlendi.";
  Json updates;
  updates["status"] = "completed";
  updates["completed_at"] = now_text();
  updates["progress"] = Json::parse(progress.to_json().dump());
  updates["quality"] = Json::parse(quality.to_json().dump());
  updates["error"] = nullptr;
  updates["cancel_requested"] = false;
  // update_job locks again, rereads the state and returns the completed job; the revision already
  // exists when the status says completed.
  return update_job(job_id, updates);
}

void MatrixCatalog::publish_revision(const MatrixJob& job, const OJson& state, const MatrixQuality& quality) {
  const fs::path work = work_dir(job.id);
  const fs::path target = revision_dir(job.year, job.matrix_revision_id);
  // The revision is assembled in staging and moved into place only at the end.
  StagingFolder staging(store_.staging_dir(), job.id);

  // The work arrays are never written again once every block is
  // checkpointed, so a second link to the same file is the copy (no bytes
  // moved; content and modification time are the work file's); the job
  // drops its own link once the revision is published (release_work).
  // Where the file system refuses the link, the bytes are copied. The copies are
  // hashed a few files at a time.
  struct Copied {
    std::uint64_t size = 0;
    std::string sha;
  };
  // One slot per file, so the parallel workers write disjoint entries.
  std::vector<Copied> copies(MATRIX_FILES.size());
  for_each_index_in_parallel(MATRIX_FILES.size(), parallel_threads(), [&](std::size_t i) {
    const std::string name(MATRIX_FILES[i].filename);
    const fs::path source = ensure_within(work, work / name);
    const fs::path copy = ensure_within(staging.path(), staging.path() / name);
    // symlink_status looks at the entry itself, so a symbolic link in the work folder is refused
    // like a missing file.
    if (!fs::is_regular_file(fs::symlink_status(source))) throw DataCatalogError("Matris dosyası eksik: " + name);
    // The small identifier files are copied: the job keeps its own.
    std::error_code linked = std::make_error_code(std::errc::operation_not_supported);
    if (MATRIX_FILES[i].is_array) fs::create_hard_link(source, copy, linked);
    if (linked) {
      // copy_options::none fails if the copy already exists; the copy then gets the source's
      // modification time.
      fs::copy_file(source, copy, fs::copy_options::none);
      fs::last_write_time(copy, fs::last_write_time(source));
    }
    // Size and SHA-256 are read from the staged file, which is what the manifest describes.
    copies[i] = {fs::file_size(copy), sha256_file_uncached(copy)};
  });

  // Digests keyed by each file's key feed matrix_hash below.
  std::map<std::string, std::string> digests;
  OJson files = OJson::object();
  for (std::size_t i = 0; i < MATRIX_FILES.size(); ++i) {
    const MatrixFileSpec& matrix_file = MATRIX_FILES[i];
    const std::string name(matrix_file.filename);
    const std::uint64_t size = copies[i].size;
    const std::string& sha = copies[i].sha;
    digests[std::string(matrix_file.key)] = sha;
    OJson entry;
    entry["filename"] = name;
    entry["size_bytes"] = size;
    entry["sha256"] = sha;
    // Example: an array with store rows and district columns, for 120 stores and 30 districts,
    // gets shape [120, 30], the store order hash as row_id_hash and the district order hash as
    // column_id_hash.
    if (matrix_file.is_array) {
      const std::int64_t rows = matrix_file.rows == RosterKind::stores ? job.store_count : job.district_count;
      const std::int64_t cols = matrix_file.columns == RosterKind::stores ? job.store_count : job.district_count;
      entry["direction"] = std::string(matrix_file.direction);
      entry["unit"] = std::string(matrix_file.unit);
      entry["dtype"] = "float64";
      entry["shape"] = OJson::array({rows, cols});
      entry["row_id_hash"] = matrix_file.rows == RosterKind::stores ? job.store_order_hash : job.district_order_hash;
      entry["column_id_hash"] = matrix_file.columns == RosterKind::stores ? job.store_order_hash : job.district_order_hash;
    } else {
      // Identifier files record only the order hash of their roster.
      entry["order_hash"] = matrix_file.rows == RosterKind::stores ? job.store_order_hash : job.district_order_hash;
    }
    files[std::string(matrix_file.key)] = entry;
  }

  const MatrixJobConfig& config = job.config;
  // A data_version that is not a string is published as null.
  const OJson data_version =
      state.contains("data_version") && state["data_version"].is_string() ? state["data_version"] : OJson(nullptr);
  const bool imported = config.source == "imported";
  const bool has_fingerprint = config.dataset_fingerprint && !config.dataset_fingerprint->empty();
  // The basis is importer_declaration for an imported job, configured_fingerprint when a non-empty
  // fingerprint is configured, otherwise unknown; only configured_fingerprint counts as verified,
  // the pairing step 9 of verify_revision requires.
  const std::string basis = imported ? "importer_declaration" : has_fingerprint ? "configured_fingerprint" : "unknown";
  OJson provenance;
  provenance["profile"] = config.profile;
  provenance["base_url"] = config.base_url;
  provenance["dataset_fingerprint"] = config.dataset_fingerprint ? OJson(*config.dataset_fingerprint) : OJson(nullptr);
  provenance["data_version"] = data_version;
  provenance["source"] = config.source;
  provenance["persistence_basis"] = config.persistence_basis ? OJson(*config.persistence_basis) : OJson(nullptr);
  provenance["authorization_declared_by_importer"] = config.authorization_declared_by_importer;
  provenance["dataset_identity_basis"] = basis;
  provenance["dataset_identity_verified"] = basis == "configured_fingerprint";
  // True only for a non-empty data_version string, the rule step 8 of verify_revision checks.
  provenance["source_timestamp_available"] =
      data_version.is_string() && !data_version.get<std::string>().empty();

  OJson manifest;
  // Schema version 2, so verification holds the provenance to kProvenanceV2.
  manifest["schema_version"] = 2;
  manifest["revision_id"] = job.matrix_revision_id;
  manifest["year"] = job.year;
  manifest["source_job_id"] = job.id;
  manifest["created_at"] = now_text();
  manifest["provider"] = job.provider;
  manifest["provider_provenance"] = provenance;
  manifest["network_revision_id"] = job.network_revision_id;
  manifest["network_hash"] = job.network_hash;
  manifest["store_count"] = job.store_count;
  manifest["district_count"] = job.district_count;
  manifest["store_order_hash"] = job.store_order_hash;
  manifest["district_order_hash"] = job.district_order_hash;
  manifest["coordinate_hash"] = job.coordinate_hash;
  manifest["files"] = files;
  // The matrix hash covers the network hash and every file digest; step 14 of verify_revision
  // recomputes it.
  manifest["matrix_hash"] = matrix::matrix_hash(job.network_hash, digests);
  manifest["quality"] = quality.to_json();
  // The manifest is written after every file is staged and hashed.
  exclusive_write_json(staging.path() / kManifest, manifest, kWithNewline);

  fs::create_directories(target.parent_path());
  // The staging folder is renamed into the year folder as a whole, without replacing an existing
  // revision.
  rename_no_replace(staging.path(), target);
  fsync_directory(target.parent_path());
}

// ---- verification ---------------------------------------------------------------------------

VerifiedRevision MatrixCatalog::verify_revision(int year, std::string_view revision_id, DigestMemo& memo) const {
  // 1. year and identifier
  const fs::path folder = revision_dir(year, revision_id);
  // 2. manifest
  const auto read = store_.read_record(ensure_within(folder, folder / kManifest));
  if (!read) throw DataCatalogError("Matris revizyon manifesti bulunamadı.");
  const Json& m = *read;
  // 3. schema, year, identifier
  const Json* schema = m.contains("schema_version") ? &m["schema_version"] : nullptr;
  // A missing or non-integer schema_version reads as 0 and is refused.
  const int version = schema && is_plain_int(*schema) ? schema->get<int>() : 0;
  // The year must be an integer equal to the one asked for, and revision_id a string equal to the
  // folder's identifier.
  if ((version != 1 && version != 2) || !m.contains("year") || !is_plain_int(m["year"]) ||
      m["year"].get<std::int64_t>() != year || text_at(m, "revision_id") != revision_id ||
      !is_text(m, "revision_id"))
    throw DataCatalogError("Matris revizyon manifest kimliği geçersiz.");
  // 4. network hash
  if (!is_hex64_at(m, "network_hash")) throw DataCatalogError("Matris revizyon network hash'i geçersiz.");
  // 5. provider
  if (!is_nonempty_text(m, "provider")) throw DataCatalogError("Matris sağlayıcı kimliği geçersiz.");
  // 6. provenance key set
  const Json* prov = m.contains("provider_provenance") ? &m["provider_provenance"] : nullptr;
  const auto& expected_keys = version == 1 ? kProvenanceV1 : kProvenanceV2;
  // Equal size with every key expected means the key set is exactly the expected one.
  bool keys_ok = prov && prov->is_object() && prov->size() == expected_keys.size();
  if (keys_ok)
    for (auto it = prov->begin(); it != prov->end(); ++it) keys_ok = keys_ok && expected_keys.count(it.key()) > 0;
  if (!keys_ok) throw DataCatalogError("Matris sağlayıcı provenance şeması geçersiz.");
  const Json& p = *prov;
  // 7. provenance values
  auto null_or_text = [&](const char* key) { return p[key].is_null() || p[key].is_string(); };
  // profile and base_url must be non-empty strings, data_version and dataset_fingerprint null or
  // string, the two flags booleans, and source imported or calculated.
  if (!is_nonempty_text(p, "profile") || !is_nonempty_text(p, "base_url") || !null_or_text("data_version") ||
      !null_or_text("dataset_fingerprint") || !p["dataset_identity_verified"].is_boolean() ||
      !p["source_timestamp_available"].is_boolean() ||
      !(p["source"] == "imported" || p["source"] == "calculated"))
    throw DataCatalogError("Matris sağlayıcı provenance değerleri geçersiz.");
  // 8. timestamp flag
  const bool has_version = p["data_version"].is_string() && !p["data_version"].get<std::string>().empty();
  // Example: a data_version of "" or null requires source_timestamp_available false; any non-empty
  // string requires true.
  if (p["source_timestamp_available"].get<bool>() != has_version)
    throw DataCatalogError("Matris dataset kimliği doğrulama bayrağı tutarsız.");
  // 9. persistence
  if (version == 1) {
    if (p["persistence_authorized"] != true) throw DataCatalogError("Legacy matris saklama beyanı geçersiz.");
  } else {
    const std::string basis = p["dataset_identity_basis"].is_string() ? p["dataset_identity_basis"].get<std::string>() : "";
    const bool verified = p["dataset_identity_verified"].get<bool>();
    const bool imported = p["source"] == "imported";
    const bool has_fingerprint =
        p["dataset_fingerprint"].is_string() && !p["dataset_fingerprint"].get<std::string>().empty();
    const Json& persistence = p["persistence_basis"];
    const Json& declared = p["authorization_declared_by_importer"];
    // The basis must fit the source: imported needs importer_declaration and not verified,
    // calculated with a non-empty fingerprint needs configured_fingerprint and verified, any other
    // needs unknown and not verified.
    bool ok = basis == "unknown" || basis == "importer_declaration" || basis == "configured_fingerprint";
    if (imported)
      ok = ok && basis == "importer_declaration" && !verified;
    else if (has_fingerprint)
      ok = ok && basis == "configured_fingerprint" && verified;
    else
      ok = ok && basis == "unknown" && !verified;
    // Then imported needs persistence_basis importer_declaration with the declaration true, and
    // calculated needs local_osrm with false. Example: a calculated job with a fingerprint passes
    // with configured_fingerprint, verified true, local_osrm and false.
    ok = ok && (persistence == "local_osrm" || persistence == "importer_declaration") && declared.is_boolean();
    if (ok) {
      if (imported)
        ok = persistence == "importer_declaration" && declared == true;
      else
        ok = persistence == "local_osrm" && declared == false;
    }
    if (!ok) throw DataCatalogError("Matris saklama kaynağı/kullanıcı beyanı tutarsız.");
  }
  // 10. binding hashes
  for (const char* key : {"store_order_hash", "district_order_hash", "coordinate_hash"})
    if (!is_hex64_at(m, key)) throw DataCatalogError(std::string("Matris revizyon ") + key + " değeri geçersiz.");
  // 11. counts
  auto count_ok = [&](const char* key) {
    // Counts must be integers of at least 1.
    return m.contains(key) && is_plain_int(m[key]) && m[key].get<std::int64_t>() >= 1;
  };
  if (!count_ok("store_count") || !count_ok("district_count"))
    throw DataCatalogError("Matris revizyon roster sayıları geçersiz.");
  const std::int64_t stores = m["store_count"].get<std::int64_t>();
  const std::int64_t districts = m["district_count"].get<std::int64_t>();
  // 12. file set
  const Json* files = m.contains("files") ? &m["files"] : nullptr;
  // Exactly the MATRIX_FILES keys: the same number, with each key present.
  bool set_ok = files && files->is_object() && files->size() == MATRIX_FILES.size();
  if (set_ok)
    for (const auto& matrix_file : MATRIX_FILES) set_ok = set_ok && files->contains(std::string(matrix_file.key));
  if (!set_ok) throw DataCatalogError("Matris revizyon dosya kümesi geçersiz.");
  // 13. every file
  const std::string store_hash = m["store_order_hash"];
  const std::string district_hash = m["district_order_hash"];
  std::map<std::string, std::string> digests;
  for (const auto& matrix_file : MATRIX_FILES) {
    const std::string name(matrix_file.filename);
    const Json& entry = (*files)[std::string(matrix_file.key)];
    const std::string integrity = "Matris revizyon dosya bütünlüğü geçersiz: " + name;
    if (!entry.is_object() || text_at(entry, "filename") != name || !entry.contains("size_bytes") ||
        !is_plain_int(entry["size_bytes"]) || !is_text(entry, "sha256"))
      throw DataCatalogError(integrity);
    const fs::path path = ensure_within(folder, folder / name);
    struct stat st {};
    // The named file must exist and be a regular file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw DataCatalogError(integrity);
    const Json& size_value = entry["size_bytes"];
    // size_bytes may parse as an unsigned or a signed integer, and either form is compared with
    // the file size.
    const bool size_ok = size_value.is_number_unsigned()
                             ? size_value.get<std::uint64_t>() == static_cast<std::uint64_t>(st.st_size)
                             : size_value.get<std::int64_t>() == static_cast<std::int64_t>(st.st_size);
    if (!size_ok) throw DataCatalogError(integrity);
    // The digest's size must equal the stat size as well, and its SHA-256 must equal the recorded
    // one.
    const DigestMemo::Digest digest = memo.digest(path);
    if (digest.size_bytes != static_cast<std::uint64_t>(st.st_size) || digest.sha256 != entry["sha256"])
      throw DataCatalogError(integrity);
    // The verified digests are collected for the matrix hash recomputed after the loop, so
    // changing a file together with its recorded digest still fails there.
    digests[std::string(matrix_file.key)] = digest.sha256;
    if (matrix_file.is_array) {
      const std::int64_t rows = matrix_file.rows == RosterKind::stores ? stores : districts;
      const std::int64_t cols = matrix_file.columns == RosterKind::stores ? stores : districts;
      const std::string& row_hash = matrix_file.rows == RosterKind::stores ? store_hash : district_hash;
      const std::string& col_hash = matrix_file.columns == RosterKind::stores ? store_hash : district_hash;
      // Arrays must record their direction and unit, float64, the shape from the counts, and the
      // order hashes of their row and column rosters.
      if (text_at(entry, "direction") != matrix_file.direction || text_at(entry, "unit") != matrix_file.unit ||
          text_at(entry, "dtype") != "float64" || !entry.contains("shape") ||
          entry["shape"] != Json::array({rows, cols}) || text_at(entry, "row_id_hash") != row_hash ||
          text_at(entry, "column_id_hash") != col_hash || !is_text(entry, "direction") || !is_text(entry, "unit"))
        throw DataCatalogError("Matris yön/birim/sıra sözleşmesi geçersiz: " + name);
    } else {
      // Identifier files must carry their own roster's order hash.
      const std::string& expected = matrix_file.rows == RosterKind::stores ? store_hash : district_hash;
      if (!is_text(entry, "order_hash") || entry["order_hash"] != expected)
        throw DataCatalogError("Kimlik sırası manifesti geçersiz: " + name);
    }
  }
  // 14. matrix hash
  if (!is_text(m, "matrix_hash") || m["matrix_hash"] != matrix::matrix_hash(m["network_hash"].get<std::string>(), digests))
    throw DataCatalogError("Matris revizyon bütünlük karması geçersiz.");
  // 15. quality
  Json errors = Json::array();
  // The quality record is read with the path ["quality"] for its errors; any error or an invalid
  // result refuses the revision.
  const MatrixQuality quality =
      MatrixQuality::read(m.contains("quality") ? m["quality"] : Json(nullptr), Json::array({"quality"}), &errors);
  if (!errors.empty() || !quality.valid) throw DataCatalogError("Matris revizyon kalite kaydı geçersiz.");
  return VerifiedRevision{folder, m};
}

VerifiedRevision MatrixCatalog::verified_revision(int year, std::string_view revision_id, DigestMemo* memo) {
  // Without a caller's memo a local one serves this call only.
  DigestMemo local;
  return verify_revision(year, revision_id, memo ? *memo : local);
}

JobRevision MatrixCatalog::verified_job_revision(std::string_view job_id, DigestMemo* memo) {
  std::lock_guard lock(mutex_);
  DigestMemo local;
  DigestMemo& m = memo ? *memo : local;
  MatrixJob job = get_job(job_id);
  // Only completed or active jobs have a revision to hand out.
  if (job.status != MatrixJobStatus::completed && job.status != MatrixJobStatus::active)
    throw DataConflict("Yalnız tamamlanmış veya etkin matris işi dışa aktarılabilir.");
  VerifiedRevision revision = verify_revision(job.year, job.matrix_revision_id, m);
  const Json& man = revision.manifest;
  // Every identity field of the manifest must equal the job's, the year compared as a JSON
  // integer.
  const bool same = text_at(man, "source_job_id") == job.id && text_at(man, "revision_id") == job.matrix_revision_id &&
                    man["year"] == job.year && text_at(man, "network_revision_id") == job.network_revision_id &&
                    text_at(man, "network_hash") == job.network_hash &&
                    text_at(man, "store_order_hash") == job.store_order_hash &&
                    text_at(man, "district_order_hash") == job.district_order_hash &&
                    text_at(man, "coordinate_hash") == job.coordinate_hash && text_at(man, "provider") == job.provider;
  if (!same) throw DataCatalogError("Matris revizyon kimliği kaynak iş kaydıyla eşleşmiyor.");
  return JobRevision{std::move(job), std::move(revision.folder), std::move(revision.manifest)};
}

std::optional<MatrixJob> MatrixCatalog::find_equivalent_job(int year, const std::string& network_revision_id,
                                                            const std::string& network_hash,
                                                            const std::string& matrix_hash, DigestMemo* memo) {
  std::lock_guard lock(mutex_);
  DigestMemo local;
  DigestMemo& m = memo ? *memo : local;
  // list_jobs gives newest first, so the newest job whose recorded matrix hash matches is
  // returned.
  for (const MatrixJob& job : list_jobs(year)) {
    if (job.status != MatrixJobStatus::completed && job.status != MatrixJobStatus::active) continue;
    if (job.network_revision_id != network_revision_id || job.network_hash != network_hash) continue;
    // Each candidate's revision is verified; a verification error ends the search with that error
    // rather than skipping the job.
    const VerifiedRevision revision = verify_revision(job.year, job.matrix_revision_id, m);
    if (text_at(revision.manifest, "matrix_hash") == matrix_hash) return job;
  }
  return std::nullopt;
}

// ---- active pointer ---------------------------------------------------------------------------

std::optional<MatrixCatalog::Pointer> MatrixCatalog::read_pointer(int year) const {
  const auto record = store_.read_record(active_file(year));
  if (!record) return std::nullopt;
  const Json& j = *record;
  // An exact key set, tested as in verify_revision's provenance check.
  bool keys_ok = j.size() == kPointerKeys.size();
  for (auto it = j.begin(); keys_ok && it != j.end(); ++it) keys_ok = kPointerKeys.count(it.key()) > 0;
  if (!keys_ok) throw DataCatalogError("Etkin matris işaretçisi şeması geçersiz.");
  // A malformed identifier in a pointer is damage of the catalog, reported as
  // a catalog error (not as a missing job), so that readiness can show it.
  for (const auto& [key, label] : {std::pair<const char*, const char*>{"revision_id", "matris revizyonu"},
                                   {"source_job_id", "kaynak matris işi"},
                                   {"network_revision_id", "ağ revizyonu"}})
    if (!is_text(j, key) || !is_catalog_id(j[key].get<std::string>()))
      throw DataCatalogError("Geçersiz " + std::string(label) + " kimliği.");
  // The year must be an integer equal to the file's year.
  if (!is_plain_int(j["year"]) || j["year"].get<std::int64_t>() != year)
    throw DataCatalogError("Etkin matris işaretçisi yılı geçersiz.");
  for (const char* key : {"network_hash", "matrix_hash", "manifest_sha256"})
    if (!is_hex64_at(j, key)) throw DataCatalogError(std::string("Etkin matris işaretçisi ") + key + " değeri geçersiz.");
  // activated_at must be a string parse_timestamp accepts; its parse errors become a catalog
  // error.
  bool time_ok = is_text(j, "activated_at");
  if (time_ok) {
    try {
      (void)parse_timestamp(j["activated_at"].get<std::string>());
    } catch (const Error&) {
      time_ok = false;
    }
  }
  if (!time_ok) throw DataCatalogError("Etkin matris aktivasyon tarihi geçersiz.");
  // The fields are copied only after every check has passed.
  Pointer p;
  p.year = year;
  p.revision_id = j["revision_id"];
  p.source_job_id = j["source_job_id"];
  p.activated_at = j["activated_at"];
  p.network_revision_id = j["network_revision_id"];
  p.network_hash = j["network_hash"];
  p.matrix_hash = j["matrix_hash"];
  p.manifest_sha256 = j["manifest_sha256"];
  return p;
}

ActiveMatrix MatrixCatalog::activate(std::string_view job_id, const NetworkSnapshot& network, DigestMemo* memo) {
  std::lock_guard lock(mutex_);
  DigestMemo local;
  DigestMemo& m = memo ? *memo : local;
  const MatrixJob job = get_job(job_id);
  // An active job may be activated again, which rewrites the pointer with a new time.
  if (job.status != MatrixJobStatus::completed && job.status != MatrixJobStatus::active)
    throw DataConflict("Yalnız tamamlanmış matris işi etkinleştirilebilir.");
  // The active network's revision and hash must be present, non-empty and equal to the job's.
  if (network.status != "active" || !network.revision_id || network.revision_id->empty() || !network.network_hash ||
      network.network_hash->empty() || *network.revision_id != job.network_revision_id ||
      *network.network_hash != job.network_hash)
    throw DataConflict("Etkin ağ işi başladıktan sonra değişti; matris bu ağ revizyonunda etkinleştirilemez.");
  // The network's id orders and coordinates must still give the identity recorded on the job.
  if (network_identity(network) != NetworkIdentity{job.store_order_hash, job.district_order_hash, job.coordinate_hash})
    throw DataConflict("Etkin ağ sıra/koordinat kimliği matris revizyonuyla eşleşmiyor.");
  const VerifiedRevision revision = verify_revision(job.year, job.matrix_revision_id, m);
  const Json& man = revision.manifest;
  // The verified manifest must name this job and carry the job's identity fields.
  if (text_at(man, "source_job_id") != job.id || text_at(man, "network_revision_id") != job.network_revision_id ||
      text_at(man, "network_hash") != job.network_hash || text_at(man, "store_order_hash") != job.store_order_hash ||
      text_at(man, "district_order_hash") != job.district_order_hash ||
      text_at(man, "coordinate_hash") != job.coordinate_hash || text_at(man, "provider") != job.provider)
    throw DataCatalogError("Matris revizyon kimliği kaynak iş manifestiyle eşleşmiyor.");

  // One timestamp serves both the pointer and the job record.
  const std::string activated_at = now_text();
  OJson pointer;
  pointer["year"] = job.year;
  pointer["revision_id"] = job.matrix_revision_id;
  pointer["source_job_id"] = job.id;
  pointer["activated_at"] = activated_at;
  pointer["network_revision_id"] = job.network_revision_id;
  pointer["network_hash"] = job.network_hash;
  pointer["matrix_hash"] = text_at(man, "matrix_hash");
  // The manifest file's digest is stored so get_active and matrix_snapshot can tell when the
  // manifest changed after activation.
  pointer["manifest_sha256"] = m.digest(revision.folder / kManifest).sha256;
  // The pointer is written before the job's status; get_active reads the pointer alone.
  atomic_write_json(active_file(job.year), pointer, kWithNewline);

  Json updates;
  updates["status"] = "active";
  updates["activated_at"] = activated_at;
  update_job(job_id, updates);
  // The result is read back through get_active with the same memo.
  return get_active(job.year, network, &m);
}

ActiveMatrix MatrixCatalog::get_active(int year, const std::optional<NetworkSnapshot>& network, DigestMemo* memo) {
  std::lock_guard lock(mutex_);
  DigestMemo local;
  DigestMemo& m = memo ? *memo : local;
  require_catalog_year(year);
  ActiveMatrix out;
  out.year = year;
  const auto pointer = read_pointer(year);
  // Without a pointer, legacy matrices are reported only for a network whose status is legacy and
  // only when both legacy files exist; otherwise the year has no matrix.
  if (!pointer) {
    const auto ss = legacy_matrix(settings_, "store_store_km", year);
    const auto ds = legacy_matrix(settings_, "district_store_km", year);
    if (network && network->status == "legacy" && ss && ds) {
      out.status = "legacy";
      // Counts are the non-blank lines of the roster lists minus their headers.
      out.store_count = non_blank_lines_minus_header(network->store_list_path);
      out.district_count = non_blank_lines_minus_header(network->district_list_path);
      // Only the two legacy distance files are listed, with size and digest.
      for (const auto& [key, path] : {std::pair<std::string, fs::path>{"ss_distance", *ss}, {"ds_distance", *ds}}) {
        const auto digest = m.digest(path);
        out.files[key] =
            MatrixFileInfo{path.filename().string(), static_cast<std::int64_t>(digest.size_bytes), digest.sha256};
      }
      out.message =
          "Legacy matris salt okunur; yönlü SD ve süre matrisi olmadığı için yeni filo hesabına uygun değildir.";
    } else {
      out.status = "missing";
      out.message = "Etkin matris revizyonu yok.";
    }
    return out;
  }

  const VerifiedRevision revision = verify_revision(year, pointer->revision_id, m);
  const Json& man = revision.manifest;
  // The manifest must still hash to the digest recorded at activation.
  if (m.digest(revision.folder / kManifest).sha256 != pointer->manifest_sha256)
    throw DataCatalogError("Etkin matris manifest özeti işaretçiyle eşleşmiyor.");
  // The pointer's hashes and identifiers must match the manifest.
  if (text_at(man, "matrix_hash") != pointer->matrix_hash || text_at(man, "network_hash") != pointer->network_hash ||
      text_at(man, "network_revision_id") != pointer->network_revision_id ||
      text_at(man, "source_job_id") != pointer->source_job_id)
    throw DataCatalogError("Etkin matris işaretçisi revizyon manifestiyle eşleşmiyor.");
  // A matrix is still described when it no longer fits the network, but as stale: no network, an
  // inactive one, or a different hash or revision.
  const bool stale = !network || network->status != "active" ||
                     network->network_hash != std::optional<std::string>(text_at(man, "network_hash")) ||
                     network->revision_id != std::optional<std::string>(text_at(man, "network_revision_id"));
  out.status = stale ? "stale" : "active";
  out.revision_id = pointer->revision_id;
  // Already checked by read_pointer, so this parse does not fail.
  out.activated_at = parse_timestamp(pointer->activated_at);
  out.source_job_id = pointer->source_job_id;
  out.provider = text_at(man, "provider");
  out.network_revision_id = text_at(man, "network_revision_id");
  out.network_hash = text_at(man, "network_hash");
  // Counts, file entries and quality come from the manifest verify_revision just checked.
  out.store_count = man["store_count"].get<std::int64_t>();
  out.district_count = man["district_count"].get<std::int64_t>();
  for (const auto& matrix_file : MATRIX_FILES) {
    const Json& entry = man["files"][std::string(matrix_file.key)];
    out.files[std::string(matrix_file.key)] =
        MatrixFileInfo{entry["filename"].get<std::string>(),
                       entry["size_bytes"].get<std::int64_t>(),
                       entry["sha256"].get<std::string>()};
  }
  out.quality = record_io::build<MatrixQuality>(man["quality"]);
  out.message = stale ? "Matris etkin ağ revizyonuyla eşleşmiyor; yeniden hesaplanmalıdır."
                      : "Altı yönlü distance/duration matrisi etkin ve ağ hash'iyle eşleşiyor.";
  return out;
}

MatrixSnapshot MatrixCatalog::matrix_snapshot(const NetworkSnapshot& network, DigestMemo* memo) const {
  DigestMemo local;
  DigestMemo& m = memo ? *memo : local;
  MatrixSnapshot snap;
  snap.year = network.year;
  // A network that is not active reads legacy matrices; both must exist, and the message names the
  // year-specific file although the plain one is accepted too.
  if (network.status != "active") {
    require_catalog_year(network.year);
    snap.status = "legacy";
    const auto ss = legacy_matrix(settings_, "store_store_km", network.year);
    if (!ss) throw NotFoundError("Legacy matris bulunamadı: store_store_km_" + std::to_string(network.year) + ".npy");
    const auto ds = legacy_matrix(settings_, "district_store_km", network.year);
    if (!ds)
      throw NotFoundError("Legacy matris bulunamadı: district_store_km_" + std::to_string(network.year) + ".npy");
    snap.ss_distance_path = *ss;
    snap.ds_distance_path = *ds;
    return snap;
  }
  // An active network requires a pointer for its year.
  const auto pointer = read_pointer(network.year);
  if (!pointer) throw DataCatalogError("Etkin ağ revizyonu için etkin matris bulunamadı.");
  const VerifiedRevision revision = verify_revision(network.year, pointer->revision_id, m);
  const Json& man = revision.manifest;
  const fs::path manifest_path = revision.folder / kManifest;
  // The network's hash and revision must be non-empty and equal to the manifest's, and the
  // pointer's network hash, matrix hash and manifest digest must all agree.
  const bool bound = network.network_hash && !network.network_hash->empty() && network.revision_id &&
                     !network.revision_id->empty() && *network.network_hash == text_at(man, "network_hash") &&
                     *network.revision_id == text_at(man, "network_revision_id") &&
                     pointer->network_hash == *network.network_hash &&
                     pointer->matrix_hash == text_at(man, "matrix_hash") &&
                     pointer->manifest_sha256 == m.digest(manifest_path).sha256;
  if (!bound) throw DataCatalogError("Etkin matris ile etkin ağ revizyonu/hash'i eşleşmiyor.");
  // Paths are formed from the revision folder and the file names in MATRIX_FILES, not from the
  // manifest's filename values.
  auto file = [&](std::string_view key) { return revision.folder / std::string(matrix_file_spec(key)->filename); };
  snap.status = "active";
  snap.revision_id = pointer->revision_id;
  snap.network_revision_id = *network.revision_id;
  snap.network_hash = *network.network_hash;
  snap.provider = text_at(man, "provider");
  snap.ss_distance_path = file("ss_distance");
  snap.ds_distance_path = file("ds_distance");
  snap.sd_distance_path = file("sd_distance");
  snap.ss_duration_path = file("ss_duration");
  snap.ds_duration_path = file("ds_duration");
  snap.sd_duration_path = file("sd_duration");
  snap.manifest_sha256 = pointer->manifest_sha256;
  snap.matrix_hash = text_at(man, "matrix_hash");
  snap.store_order_hash = text_at(man, "store_order_hash");
  snap.district_order_hash = text_at(man, "district_order_hash");
  snap.coordinate_hash = text_at(man, "coordinate_hash");
  snap.manifest_path = manifest_path;
  snap.store_ids_path = file("store_ids");
  snap.district_ids_path = file("district_ids");
  return snap;
}

// ---- recovery ------------------------------------------------------------------------------------

void MatrixCatalog::recover_interrupted_jobs() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  std::vector<std::string> ended;
  for (fs::directory_iterator it(store_.root() / "states", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    // Only .json files are states; .blocks files are handled further down.
    if (path.extension() != ".json") continue;
    try {
      OJson state = read_ordered_json_file(path);
      // A record that is not an object or has no status is left for get_job to report.
      if (!state.is_object() || !state.contains("status")) continue;
      const OJson& status = state["status"];
      // An import is recognised by config.source being imported.
      const bool imported = state.contains("config") && state["config"].is_object() &&
                            state["config"].value("source", std::string()) == "imported";
      // Queued, running and cancelling jobs were cut off by the restart.
      const bool interrupted = status == "queued" || status == "running" || status == "cancelling";
      // Every other job, a paused calculated one included, goes on the release list; release_work
      // leaves alone those not ended for good.
      if (!interrupted && !(imported && status == "paused")) {
        ended.push_back(path.stem().string());
        continue;
      }
      OJson error;
      error["type"] = "ProcessInterrupted";
      if (imported) {
        // An import has no blocks to resume: it ends, and the package can
        // be imported again.
        state["status"] = "failed";
        error["message"] = "Matris paketi içe aktarılırken uygulama yeniden başlatıldı; paketi yeniden içe aktarın.";
        error["retryable"] = false;
        // A failed import is ended for good, so its work is released as well.
        ended.push_back(path.stem().string());
      } else {
        // A calculated job pauses with a retryable error, so it can resume from its checkpoints.
        state["status"] = "paused";
        error["message"] = "Uygulama yeniden başlatıldığı için iş güvenli checkpoint'te duraklatıldı.";
        error["retryable"] = true;
      }
      // A pending cancel is cleared, since no run is left to receive it.
      state["cancel_requested"] = false;
      state["updated_at"] = now_text();
      state["error"] = error;
      // Written straight to the file the walk found.
      atomic_write_json(path, state, kWithNewline);
    } catch (const std::exception&) {
      // Unreadable state files are left for get_job to report.
    }
  }
  // Job folders without a state file: a creation or a deletion cut short.
  for (fs::directory_iterator it(store_.root() / "jobs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!is_catalog_id(id) || !it->is_directory(ec)) continue;
    std::error_code missing;
    // A folder is removed only when the state file is known to be absent; an error while checking
    // keeps the folder.
    if (!fs::exists(state_file(id), missing) && !missing) remove_tree_quietly(it->path());
  }
  for (fs::directory_iterator it(store_.root() / "states", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    // A .blocks file without its state file is removed the same way.
    if (path.extension() != ".blocks" || !is_catalog_id(path.stem().string())) continue;
    std::error_code missing;
    if (!fs::exists(state_file(path.stem().string()), missing) && !missing) fs::remove(path, missing);
  }
  // Release runs after the state writes above, so the jobs failed here are already ended for good.
  for (const std::string& id : ended) {
    try {
      release_work(id);
    } catch (const std::exception&) {
      // A job that does not read is left for get_job to report.
    }
  }
}

// ---- working files after the end ------------------------------------------------------------

namespace {

constexpr const char* kReleased = "work_released";

// A failed job with a retryable error keeps its files for a resume; queued, running, cancelling
// and paused jobs are not ended.
bool ended_for_good(const MatrixJob& job) {
  return job.status == MatrixJobStatus::completed || job.status == MatrixJobStatus::active ||
         job.status == MatrixJobStatus::cancelled ||
         (job.status == MatrixJobStatus::failed && !(job.error && job.error->retryable));
}

}  // namespace

bool MatrixCatalog::release_work(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  const MatrixJob job = get_job(job_id);
  // A job not ended for good keeps its work, and false is returned.
  if (!ended_for_good(job)) return false;
  const fs::path work = work_dir(job_id);
  std::vector<fs::path> arrays;
  for (const MatrixFileSpec& file : MATRIX_FILES) {
    const fs::path path = ensure_within(work, work / std::string(file.filename));
    std::error_code ec;
    // symlink_status, so an entry counts even when it is a dangling link.
    if (file.is_array && fs::exists(fs::symlink_status(path, ec))) arrays.push_back(path);
  }
  bool released = false;
  if (!arrays.empty()) {
    // The state says so first: a resume never trusts checkpoints whose
    // arrays may be gone.
    OJson state = read_state_raw(job_id);
    if (!state.contains(kReleased)) {
      state[kReleased] = true;
      // Written only once; a later call finds the key and skips the write.
      write_state(job_id, state);
    }
    for (const fs::path& path : arrays) {
      std::error_code ec;
      // Removal errors are ignored; the state already marks the work as released.
      fs::remove(path, ec);
    }
    released = true;
  }
  // The job's own small identifier files stay (a resumed job needs them);
  // one that an earlier publication linked into its revision becomes a copy
  // of its own.
  if (job.status == MatrixJobStatus::completed || job.status == MatrixJobStatus::active) {
    // Only completed and active jobs have a revision; a link count of 2 or more marks a shared
    // identifier file.
    for (const MatrixFileSpec& file : MATRIX_FILES) {
      if (file.is_array) continue;
      const fs::path path = ensure_within(work, work / std::string(file.filename));
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || st.st_nlink < 2) continue;
      // A hidden temporary copy next to the file; a leftover from a call cut short is removed
      // first.
      const fs::path copy = ensure_within(work, work / ("." + std::string(file.filename) + ".copy"));
      std::error_code ec;
      fs::remove(copy, ec);
      fs::copy_file(path, copy);
      // The rename puts a new file under the name, so the other link keeps the old file unchanged.
      fs::rename(copy, path);
      released = true;
    }
  }
  // True when any array was removed or any identifier file was replaced by its own copy.
  return released;
}

void MatrixCatalog::prepare_resume(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  const MatrixJob job = get_job(job_id);
  OJson state = read_state_raw(job_id);
  // Nothing to do unless the work was released; then every checkpoint refers to arrays that are
  // gone.
  if (!state.contains(kReleased)) return;
  state.erase(kReleased);
  state.erase(kLegacyBlocks);
  state.erase(kClamped);
  // Checkpoints are cleared and the data version is unseen again, as in a new job.
  state[kRanges] = OJson::array();
  state["data_version_seen"] = false;
  state["data_version"] = nullptr;
  // The processed counts and percent are zeroed while the totals stay.
  MatrixProgress progress = job.progress;
  progress.processed_blocks = 0;
  progress.processed_cells = 0;
  progress.percent = 0.0;
  state["progress"] = progress.to_json();
  state["updated_at"] = now_text();
  std::error_code ec;
  // The .blocks file goes before the state is written; if cut short in between, the state still
  // carries work_released and the next call repeats the whole reset.
  fs::remove(block_hash_file(job_id), ec);
  write_state(job_id, state);
}

void MatrixCatalog::delete_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  const MatrixJob job = get_job(job_id);
  // A job that is queued, running or cancelling cannot be deleted.
  if (job.status == MatrixJobStatus::queued || job.status == MatrixJobStatus::running ||
      job.status == MatrixJobStatus::cancelling)
    throw DataConflict("Sırada veya çalışan matris işi silinemez.");
  // The job behind the year's active pointer cannot be deleted.
  const auto pointer = read_pointer(job.year);
  if (pointer && pointer->source_job_id == job.id)
    throw DataConflict("Yılın etkin matrisinin kaynağı olan matris işi silinemez.");
  const fs::path state = state_file(job_id);
  // The state file goes first, which ends the job's existence; a missing file reports a missing
  // job.
  if (!fs::remove(state)) throw MatrixJobNotFound("Matris işi bulunamadı.");
  fsync_directory(state.parent_path());
  // A deletion cut short after this point leaves a folder and .blocks file that recovery removes.
  remove_tree_quietly(job_dir(job_id));
  std::error_code ec;
  fs::remove(block_hash_file(job_id), ec);
}

}  // namespace velotrasan::matrix
