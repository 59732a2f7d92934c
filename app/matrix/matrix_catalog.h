#pragma once
// MatrixCatalog: per planning year, the distance and duration matrices
// between the stores and districts of a network revision.
//
//   jobs/{job_id}/manifest.json     immutable job fields (exclusive write)
//   jobs/{job_id}/work/             the job's six arrays and two id files
//   states/{job_id}.json            mutable job state (atomic write)
//   states/{job_id}.blocks          hashes of its checkpointed blocks
//   revisions/{year}/{revision_id}/ sealed revision: eight files + manifest
//   active/{year}.json              active pointer (atomic write)
//   staging/                        publication folders
//
// A revision appears by one no-replace rename of a complete staging folder
// and never changes. Every use of a revision (activation, active view,
// snapshot, export, equivalence search) re-verifies its manifest, sizes,
// digests and matrix hash; within one request a file is hashed once (pass
// the same DigestMemo to every call of the request).
//
// Arrays are read only through read-only memory maps; no whole matrix is
// ever held in memory.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/catalog_store.h"
#include "app/core/config.h"
#include "app/matrix/matrix_checkpoints.h"
#include "app/matrix/matrix_hashes.h"
#include "app/matrix/matrix_models.h"
#include "app/matrix/matrix_quality.h"
#include "app/network/network_models.h"

namespace velotrasan::matrix {

using velotrasan::NetworkSnapshot;
using velotrasan::Settings;

// The store/district order hashes and the coordinate hash of a network.
struct NetworkIdentity {
  std::string store_order_hash;
  std::string district_order_hash;
  std::string coordinate_hash;
  bool operator==(const NetworkIdentity&) const = default;
};

struct VerifiedRevision {
  fs::path folder;
  Json manifest;
};

struct JobRevision {
  MatrixJob job;
  fs::path folder;
  Json manifest;
};

struct CheckpointState {
  BlockHashes blocks;  // by ordinal in the job's block plan
  bool data_version_seen = false;
  std::optional<std::string> data_version;
  // Clamped cells of the checkpointed blocks: their number and the first ones.
  std::int64_t clamped_count = 0;
  std::vector<MatrixClampedCell> clamped_samples;
  // The job's working arrays were removed at its end (release_work).
  bool work_released = false;
};

// One finished block: its ordinal in the job's block plan, its hash and the
// cells whose slightly negative distance it stores as 0.
struct BlockCheckpoint {
  std::size_t ordinal = 0;
  std::string hash;
  std::vector<MatrixClampedCell> clamped;
};

class MatrixCatalog {
public:
  // Creates jobs/, states/, revisions/, active/ and staging/ under the
  // settings' matrix folder; with `recover_interrupted`, jobs left queued,
  // running or cancelling by an earlier process become "paused" (an
  // interrupted import becomes "failed", not retryable: its package can be
  // imported again), job folders without a state file (a creation or a
  // deletion cut short) are removed, and the working arrays of jobs that
  // ended for good are released.
  explicit MatrixCatalog(Settings settings, bool recover_interrupted = false);

  const Settings& settings() const noexcept { return settings_; }
  fs::path root() const { return store_.root(); }
  fs::path staging_dir() const { return store_.staging_dir(); }
  fs::path work_dir(std::string_view job_id) const;
  fs::path revision_dir(int year, std::string_view revision_id) const;

  // Jobs ---------------------------------------------------------------------
  // DataConflict "Matris işi kimliği zaten kullanılıyor." when the job folder
  // or state file exists.
  MatrixJob create_job(const MatrixJob& job);
  // MatrixJobNotFound for a malformed identifier or a missing job;
  // DataCatalogError "Matris işi kaydı geçersiz: ..." otherwise.
  MatrixJob get_job(std::string_view job_id);
  // Valid jobs (others skipped), optionally of one year, newest first.
  std::vector<MatrixJob> list_jobs(std::optional<int> year = std::nullopt);
  // `updates`: JSON object of job fields in their JSON form (and the
  // checkpoint keys data_version_seen, data_version).
  MatrixJob update_job(std::string_view job_id, const Json& updates);
  // Records finished blocks of one data version with the job's progress and
  // their clamped cells (counted, the first ones kept as samples; the
  // completion puts them into the job's quality report):
  // their hashes are forced to disk first, then the state that lists them
  // is replaced atomically. The caller has made the blocks' values durable
  // before. A data version other than the one recorded earlier is refused
  // with "OSRM data_version bloklar arasında değişti; iş durduruldu." and
  // writes nothing.
  MatrixJob checkpoint_blocks(std::string_view job_id, const std::vector<BlockCheckpoint>& blocks,
                              const MatrixProgress& progress, const std::optional<std::string>& data_version);
  // One block named by its key ("ss:0:40:0:40"), which must be a block of
  // the job's plan.
  MatrixJob checkpoint(std::string_view job_id, const std::string& block_key, const std::string& block_hash,
                       const MatrixProgress& progress, const std::optional<std::string>& data_version);
  CheckpointState checkpoint_state(std::string_view job_id);

  // Hashes and identifier files --------------------------------------------------
  static std::string order_hash(const std::vector<std::string>& ids) { return matrix::order_hash(ids); }
  static std::string coordinate_hash(const std::vector<std::string>& store_ids,
                                     const std::vector<Coordinate>& store_coordinates,
                                     const std::vector<std::string>& district_ids,
                                     const std::vector<Coordinate>& district_coordinates) {
    return matrix::coordinate_hash(store_ids, store_coordinates, district_ids, district_coordinates);
  }
  // Identifier column of a CSV file, normalised, in file order. Missing
  // file: NotFoundError; other refusals DataCatalogError.
  static std::vector<std::string> ordered_ids(const fs::path& path, const std::string& expected_header,
                                              bool exact_header = true);
  // Coordinates of `ids` from a master CSV keyed by `id_column`.
  static std::vector<Coordinate> master_coordinates(const fs::path& path, const std::vector<std::string>& ids,
                                                    const std::string& id_column);
  // Orders from the network lists, coordinates from the masters.
  static NetworkIdentity network_identity(const NetworkSnapshot& network);

  // Quality gate ----------------------------------------------------------------------
  static MatrixQuality validate_matrix_files(const fs::path& base, std::int64_t store_count,
                                             std::int64_t district_count) {
    return matrix::validate_matrix_files(base, store_count, district_count);
  }
  MatrixQuality validate_work(const MatrixJob& job, const fs::path& base) const {
    return matrix::validate_matrix_files(base, job.store_count, job.district_count);
  }

  // Working files after a job's end ---------------------------------------------------------
  // Removes the working arrays of a job that ended for good: "completed" or
  // "active" (the published arrays are their second names: afterwards no
  // path of the job names a published file), "cancelled" and "failed" not
  // retryable.
  // The job's records stay. Other states are left alone; returns whether
  // files were removed. A cancelled job whose arrays are gone starts again
  // from its first block when resumed (prepare_resume).
  bool release_work(std::string_view job_id);
  // Before a resumed run: a job whose working arrays were released forgets
  // its checkpoints and progress counters, so that the run computes every
  // block again.
  void prepare_resume(std::string_view job_id);
  // Deletes a job's records and working files; its published revision, if
  // any, stays. DataConflict "Sırada veya çalışan matris işi silinemez."
  // while the job is queued, running or cancelling, and "Yılın etkin
  // matrisinin kaynağı olan matris işi silinemez." for the source job of
  // the year's active pointer. The state file goes first: a job interrupted
  // while being deleted is an orphan folder that the start-up sweep removes.
  void delete_job(std::string_view job_id);

  // Publication, verification, activation ------------------------------------------------
  MatrixJob complete_job(std::string_view job_id, const NetworkSnapshot& network);
  // The sealed revision of `revision_id` after every verification rule.
  VerifiedRevision verified_revision(int year, std::string_view revision_id, DigestMemo* memo = nullptr);
  JobRevision verified_job_revision(std::string_view job_id, DigestMemo* memo = nullptr);
  std::optional<MatrixJob> find_equivalent_job(int year, const std::string& network_revision_id,
                                               const std::string& network_hash, const std::string& matrix_hash,
                                               DigestMemo* memo = nullptr);
  ActiveMatrix activate(std::string_view job_id, const NetworkSnapshot& network, DigestMemo* memo = nullptr);
  ActiveMatrix get_active(int year, const std::optional<NetworkSnapshot>& network, DigestMemo* memo = nullptr);
  // Takes no lock: reads only sealed revisions and the pointer.
  MatrixSnapshot matrix_snapshot(const NetworkSnapshot& network, DigestMemo* memo = nullptr) const;

private:
  struct Pointer {
    int year = 0;
    std::string revision_id;
    std::string source_job_id;
    std::string activated_at;
    std::string network_revision_id;
    std::string network_hash;
    std::string matrix_hash;
    std::string manifest_sha256;
  };

  fs::path job_dir(std::string_view job_id) const;
  fs::path state_file(std::string_view job_id) const;
  fs::path block_hash_file(std::string_view job_id) const;
  CheckpointState read_checkpoints(const MatrixJob& job, const OJson& state) const;
  fs::path active_file(int year) const;
  OJson read_state_raw(std::string_view job_id);
  void write_state(std::string_view job_id, const OJson& state);
  std::optional<Pointer> read_pointer(int year) const;
  VerifiedRevision verify_revision(int year, std::string_view revision_id, DigestMemo& memo) const;
  void recover_interrupted_jobs();
  void publish_revision(const MatrixJob& job, const OJson& state, const MatrixQuality& quality);

  Settings settings_;
  CatalogStore store_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace velotrasan::matrix
