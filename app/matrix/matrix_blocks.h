#pragma once
// The block computation of a matrix job: the plan of directed blocks, the
// block hash recorded by checkpoints, the retried block request and the six
// working arrays a job writes its blocks into.
//
// The arrays are memory-mapped NPY files in the job's work folder; a block is
// written in place and forced to disk before its checkpoint is recorded, so a
// job never holds a whole matrix in memory and every checkpointed block
// survives a crash.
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
#include "app/osrm/osrm_provider.h"

namespace velotrasan::matrix {

namespace fs = std::filesystem;

// Store to store, district to store, store to district, processed in this order.
enum class Relation { ss, ds, sd };
// "ss", "ds", "sd".
std::string_view relation_name(Relation relation) noexcept;

// Rows r0..r1-1 and columns c0..c1-1 of one relation.
struct BlockSpec {
  Relation relation = Relation::ss;
  std::size_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  // "{relation}:{r0}:{r1}:{c0}:{c1}", e.g. "ss:0:40:0:40".
  std::string key() const;
  std::size_t rows() const noexcept { return r1 - r0; }
  std::size_t columns() const noexcept { return c1 - c0; }
  // Distance and duration values of the block.
  std::int64_t cells() const noexcept { return 2 * static_cast<std::int64_t>(rows() * columns()); }
  bool operator==(const BlockSpec&) const = default;
};

// Every block of the three relations in processing order (relation, then
// rows outer and columns inner). Block starts are multiples of `block_size`
// (at least 1); edge blocks are cut to the matrix.
std::vector<BlockSpec> plan_blocks(std::size_t stores, std::size_t districts, std::size_t block_size);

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
  // arrays and forces both files to disk. ValueError when the answer's shape
  // differs from the block.
  void write(const BlockSpec& block, const osrm::MatrixBlock& answer);
  // The block hash recomputed from the arrays.
  std::string hash(const BlockSpec& block) const;

private:
  io::NpyArray& distances(Relation relation) { return arrays_[2 * static_cast<int>(relation)]; }
  io::NpyArray& durations(Relation relation) { return arrays_[2 * static_cast<int>(relation) + 1]; }
  const io::NpyArray& distances(Relation relation) const { return arrays_[2 * static_cast<int>(relation)]; }
  const io::NpyArray& durations(Relation relation) const { return arrays_[2 * static_cast<int>(relation) + 1]; }

  std::vector<io::NpyArray> arrays_;  // MATRIX_ARRAY_KEYS order
};

// What the block loop of a job run needs besides the catalog.
struct BlockRun {
  const osrm::MatrixProvider* provider = nullptr;
  std::vector<Coordinate> store_coordinates;     // roster order
  std::vector<Coordinate> district_coordinates;  // roster order
  // Waits between attempts (seconds); sleeps when not set.
  std::function<void(double seconds)> wait;
  // Asked before every block still to compute; true ends the run as cancelled.
  std::function<bool()> cancel_requested;
  // Called before every block still to compute (network and engine checks);
  // whatever it throws ends the run.
  std::function<void()> before_block;
};

enum class BlockRunEnd { all_blocks_done, cancelled };

// The block loop of a job run: every block of the job's plan in order. A
// checkpointed block is verified against the working arrays (DataCatalogError
// "Checkpoint blok bütünlüğü geçersiz: {key}") and counted; any other block
// is requested with retries (the job's retry limit), written into the arrays,
// forced to disk and checkpointed with its hash, data version and progress.
// Provider, catalog and hook failures pass through; blocks checkpointed
// before them stay.
BlockRunEnd compute_job_blocks(MatrixCatalog& catalog, const MatrixJob& job, const BlockRun& run);

}  // namespace velotrasan::matrix
