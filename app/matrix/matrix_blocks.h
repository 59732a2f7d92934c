#pragma once
// The block computation of a matrix job: the plan of directed blocks, the
// block hash recorded by checkpoints, the retried block request and the six
// working arrays a job writes its blocks into.
//
// The arrays are memory-mapped NPY files in the job's work folder; a block is
// written in place, so a job never holds a whole matrix in memory.
// Checkpoints are batched: every few blocks or seconds the arrays are forced
// to disk and then the blocks written since are checkpointed together, so
// every checkpointed block survives a crash and a crash costs at most the
// blocks of one batch, which a resumed run computes again. Requests run
// ahead of the writing, so the engine never waits for the disk.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/input_hashes.h"
#include "app/io/npy.h"
#include "app/matrix/matrix_catalog.h"
#include "app/matrix/matrix_job_plan.h"
#include "app/osrm/osrm_provider.h"

namespace velotrasan::matrix {

namespace fs = std::filesystem;

// SHA-256 (64 hex) over the little-endian bytes of the distances followed by
// those of the durations.
std::string block_hash(std::span<const double> distances, std::span<const double> durations);

// Seconds to wait before attempt k + 1 (k counted from 0): min(4, 0.5 x 2^k).
double retry_wait_seconds(int attempt) noexcept;

// One block from `provider` with at most retry_limit + 1 attempts. A provider
// error that is not retryable, or the error of the last attempt, is thrown;
// before every further attempt `wait` is called with retry_wait_seconds.
osrm::MatrixBlock request_block(const osrm::MatrixProvider& provider, const std::vector<Coordinate>& sources,
                                const std::vector<Coordinate>& destinations, int retry_limit,
                                const std::function<void(double seconds)>& wait);

// The six working arrays of a job, "ss_distance_km.npy" ... "sd_duration_seconds.npy"
// in the work folder: stores x stores, districts x stores, stores x districts.
class WorkArrays {
public:
  // Opens the existing files read-write (each must hold 64-bit floats of its
  // shape, else DataCatalogError "Checkpoint matris boyutu/türü geçersiz: {file name}")
  // and creates the missing ones filled with NaN.
  WorkArrays(const fs::path& work_dir, std::size_t stores, std::size_t districts);

  // Writes the block's distances and durations into the relation's two
  // arrays. ValueError when the answer's shape differs from the block.
  void write(const BlockSpec& block, const osrm::MatrixBlock& answer);
  // Forces the arrays written since the last call to disk.
  void sync();
  // The block hash recomputed from the arrays.
  std::string hash(const BlockSpec& block) const;

private:
  io::NpyArray& distances(Relation relation) { return arrays_[2 * static_cast<int>(relation)]; }
  io::NpyArray& durations(Relation relation) { return arrays_[2 * static_cast<int>(relation) + 1]; }
  const io::NpyArray& distances(Relation relation) const { return arrays_[2 * static_cast<int>(relation)]; }
  const io::NpyArray& durations(Relation relation) const { return arrays_[2 * static_cast<int>(relation) + 1]; }

  std::vector<io::NpyArray> arrays_;       // MATRIX_ARRAY_KEYS order
  bool dirty_[3] = {false, false, false};  // by relation
};

// An engine answer refused because of one of its cells, placed in the job:
// the message is the provider's, followed by the block, the source and
// destination (ids and names) and the value; `cell` holds the same. Not
// retryable: the same request gives the same answer.
class MatrixCellRefusal : public osrm::MatrixProviderError {
public:
  MatrixCellRefusal(const std::string& message, MatrixErrorCell cell)
      : MatrixProviderError(message, false), cell_(std::move(cell)) {}
  const MatrixErrorCell& cell_detail() const noexcept { return cell_; }

private:
  MatrixErrorCell cell_;
};

// The entities of a job's rosters, by which refusals and clamped cells are
// named: identifiers and display names in roster order (names may be empty).
struct RosterLabels {
  std::vector<std::string> store_ids;
  std::vector<std::string> store_names;
  std::vector<std::string> district_ids;
  std::vector<std::string> district_names;
};

// The refusal of `error`'s cell in `block`, with the message "{provider
// message} Blok {key}; kaynak {mağaza|ilçe} {id} ({name}), hedef ... ;
// {mesafe|süre} {value}.".
MatrixCellRefusal place_cell_refusal(const osrm::MatrixProviderError& error, const BlockSpec& block,
                                     const RosterLabels& labels);

// The clamped cells of an answer for `block`, named by the roster ids.
std::vector<MatrixClampedCell> place_clamped_cells(const osrm::MatrixBlock& answer, const BlockSpec& block,
                                                   const RosterLabels& labels);

// When the blocks computed since the last checkpoint are made durable and
// checkpointed: after `max_blocks` blocks or `max_seconds`, whichever comes
// first, and always before the run ends (completion, cancel, failure).
struct CheckpointPolicy {
  std::size_t max_blocks = 256;
  double max_seconds = 2.0;
};

// What the block loop of a job run needs besides the catalog.
struct BlockRun {
  const osrm::MatrixProvider* provider = nullptr;
  std::vector<Coordinate> store_coordinates;     // roster order
  std::vector<Coordinate> district_coordinates;  // roster order
  RosterLabels labels;  // names refused and clamped cells; indices stand in where empty
  // Waits between attempts (seconds); sleeps when not set.
  std::function<void(double seconds)> wait;
  // Asked before every block still to compute; true ends the run as cancelled.
  std::function<bool()> cancel_requested;
  // Called before every block still to compute (network and engine checks);
  // whatever it throws ends the run.
  std::function<void()> before_block;
  CheckpointPolicy checkpoints;
  // Blocks are requested by a thread of the run's own (which calls `wait`,
  // `cancel_requested` and `before_block`, in block order) while at most
  // this many answers wait to be written; 0: the next block is requested
  // only once the answer before it is written and checkpointed if due.
  std::size_t answers_ahead = 256;
};

enum class BlockRunEnd { all_blocks_done, cancelled };

// The block loop of a job run: every block of the job's plan in order. The
// checkpointed blocks are verified against the working arrays
// (DataCatalogError "Checkpoint blok bütünlüğü geçersiz: {key}") and counted
// before anything is requested; every other block is requested with retries
// (the job's retry limit) and written into the arrays; the blocks are
// checkpointed in batches (`run.checkpoints`) with their hashes, data
// version, clamped cells (slightly negative distances stored as 0) and progress, also while the engine is slow to answer. An answer of another data version
// than the blocks before it ends the run with "OSRM data_version bloklar
// arasında değişti; iş durduruldu.". A cell refused by the provider fails
// the run with a MatrixCellRefusal. Provider, catalog and hook failures
// pass through after the blocks computed before them are checkpointed.
BlockRunEnd compute_job_blocks(MatrixCatalog& catalog, const MatrixJob& job, const BlockRun& run);

}  // namespace velotrasan::matrix
