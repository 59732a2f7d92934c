/*
 * Fills a matrix job's working arrays block by block and records progress in checkpoints. Blocks
 * already checkpointed are first checked against their saved hashes; the rest are requested from
 * the routing provider by a BlockRequester thread, which passes answers to the calling thread in
 * block order. The calling thread copies each answer into the writable .npy arrays, hashes it and
 * keeps it pending. Pending blocks are checkpointed when a count or a time limit is reached, on
 * cancel and on failure. Each checkpoint syncs the arrays before the catalog records the blocks.
 */
#include "app/matrix/matrix_blocks.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "app/core/catalog_store.h"
#include "app/core/files.h"
#include "app/matrix/matrix_models.h"

namespace velotrasan::matrix {

namespace {

// Picks the length of one side of an array: the store count or the district count.
std::size_t roster_size(RosterKind kind, std::size_t stores, std::size_t districts) {
  return kind == RosterKind::stores ? stores : districts;
}

// Rows are row-major with a stride of array.cols(). For r0=2, r1=4, c0=10, five columns and
// cols()=100, it hashes 5 doubles at offset 210, then 5 at 310. That is the same byte stream
// block_hash sees in the contiguous answer.
void hash_rows(Sha256& h, const io::NpyArray& array, const BlockSpec& block) {
  const std::span<const double> values = array.values();
  for (std::size_t i = block.r0; i < block.r1; ++i)
    h.update(values.data() + i * array.cols() + block.c0, block.columns() * sizeof(double));
}

// The entity of `index` on one side of a relation.
struct Entity {
  std::string kind;  // "mağaza" | "ilçe"
  std::string id;
  std::string name;
};

// An index past the labels gets the fallback id "#" plus its 1-based position, with an empty name.
// Index 4 with three ids gives "#5".
Entity entity(bool stores, std::size_t index, const RosterLabels& labels) {
  const std::vector<std::string>& ids = stores ? labels.store_ids : labels.district_ids;
  const std::vector<std::string>& names = stores ? labels.store_names : labels.district_names;
  Entity e;
  e.kind = stores ? "mağaza" : "ilçe";
  e.id = index < ids.size() ? ids[index] : "#" + std::to_string(index + 1);
  e.name = index < names.size() ? names[index] : std::string();
  return e;
}

// Builds text such as "mağaza S1 (Merkez)". The parenthesised name is left out when it is empty.
std::string described(const Entity& e) { return e.kind + " " + e.id + (e.name.empty() ? "" : " (" + e.name + ")"); }

// std::to_chars with no format writes the shortest text that reads back to the same double, so
// 1500.5 becomes "1500.5". 64 bytes is enough for any double.
std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// ss has stores on both sides, sd has stores as rows and districts as columns, and ds has
// districts as rows and stores as columns.
bool rows_are_stores(const BlockSpec& block) { return block.relation != Relation::ds; }
bool columns_are_stores(const BlockSpec& block) { return block.relation != Relation::sd; }

}  // namespace

// Needs error.cell() to be set, which the caller checks. The cell's row and column are relative to
// the block, so r0 and c0 are added to reach roster indexes.
MatrixCellRefusal place_cell_refusal(const osrm::MatrixProviderError& error, const BlockSpec& block,
                                     const RosterLabels& labels) {
  const osrm::RefusedCell& cell = *error.cell();
  const Entity source = entity(rows_are_stores(block), block.r0 + cell.row, labels);
  const Entity destination = entity(columns_are_stores(block), block.c0 + cell.column, labels);
  // Any table other than "distances" is reported as a duration.
  const bool distance = cell.table == "distances";
  MatrixErrorCell detail;
  detail.block_key = block.key();
  detail.source_id = source.id;
  detail.source_name = source.name;
  detail.destination_id = destination.id;
  detail.destination_name = destination.name;
  detail.quantity = distance ? "distance" : "duration";
  detail.value = cell.value;
  // Distances carry the unit m and durations the unit s. A missing value means the pair cannot be
  // reached.
  const std::string value =
      cell.value ? shortest(*cell.value) + (distance ? " m" : " s") : std::string("null (erişilemeyen çift)");
  const std::string message = std::string(error.what()) + " Blok " + detail.block_key + "; kaynak " +
                              described(source) + ", hedef " + described(destination) + "; " +
                              (distance ? "mesafe " : "süre ") + value + ".";
  return MatrixCellRefusal(message, std::move(detail));
}

// Uses the same block-to-roster index translation as place_cell_refusal but keeps only the ids,
// not the names.
std::vector<MatrixClampedCell> place_clamped_cells(const osrm::MatrixBlock& answer, const BlockSpec& block,
                                                   const RosterLabels& labels) {
  std::vector<MatrixClampedCell> out;
  out.reserve(answer.clamped().size());
  for (const osrm::ClampedCell& cell : answer.clamped()) {
    MatrixClampedCell placed;
    placed.block_key = block.key();
    placed.source_id = entity(rows_are_stores(block), block.r0 + cell.row, labels).id;
    placed.destination_id = entity(columns_are_stores(block), block.c0 + cell.column, labels).id;
    placed.distance_m = cell.distance_m;
    placed.duration_seconds = cell.duration_seconds;
    out.push_back(std::move(placed));
  }
  return out;
}

// Hashes all distance bytes and then all duration bytes, so the digest equals WorkArrays::hash
// over the same block after write.
std::string block_hash(std::span<const double> distances, std::span<const double> durations) {
  Sha256 h;
  h.update(distances.data(), distances.size_bytes());
  h.update(durations.data(), durations.size_bytes());
  return h.hex_digest();
}

// Attempts 0, 1, 2 and 3 wait 0.5, 1, 2 and 4 seconds; later attempts stay at 4.
double retry_wait_seconds(int attempt) noexcept { return std::min(4.0, 0.5 * std::pow(2.0, attempt)); }

osrm::MatrixBlock request_block(const osrm::MatrixProvider& provider, const std::vector<Coordinate>& sources,
                                const std::vector<Coordinate>& destinations, int retry_limit,
                                const std::function<void(double seconds)>& wait) {
  // Makes at most retry_limit + 1 requests. A non-retryable error is rethrown at once, and there
  // is no wait after the last attempt.
  for (int attempt = 0;; ++attempt) {
    try {
      return provider.table(sources, destinations);
    } catch (const osrm::MatrixProviderError& error) {
      if (!error.retryable() || attempt >= retry_limit) throw;
    }
    wait(retry_wait_seconds(attempt));
  }
}

// ---- WorkArrays -----------------------------------------------------------------

WorkArrays::WorkArrays(const fs::path& work_dir, std::size_t stores, std::size_t districts) {
  // Only the array entries of MATRIX_FILES are opened. A missing file is created filled with NaN;
  // an existing file is reused as it is.
  for (const MatrixFileSpec& file : MATRIX_FILES) {
    if (!file.is_array) continue;
    const fs::path path = work_dir / file.filename;
    const std::size_t rows = roster_size(file.rows, stores, districts);
    const std::size_t columns = roster_size(file.columns, stores, districts);
    const std::string refusal = "Checkpoint matris boyutu/türü geçersiz: " + std::string(file.filename);
    if (!fs::exists(path)) {
      const std::vector<double> nan_row(columns, std::numeric_limits<double>::quiet_NaN());
      io::write_npy_rows(path, rows, columns, [&](io::NpyRowSink& sink) {
        for (std::size_t i = 0; i < rows; ++i)
          sink.write_row(nan_row);
      });
    }
    try {
      io::NpyArray array = io::NpyArray::open_writable(path);
      // A shape that does not match the roster, or an unreadable file, is refused as an invalid
      // checkpoint rather than resized.
      if (array.shape() != io::NpyShape{rows, columns}) throw DataCatalogError(refusal);
      arrays_.push_back(std::move(array));
    } catch (const io::NpyFormatError&) {
      throw DataCatalogError(refusal);
    }
  }
}

// The size check runs before any copy, so a mismatched answer leaves the arrays unchanged.
void WorkArrays::write(const BlockSpec& block, const osrm::MatrixBlock& answer) {
  if (answer.rows() != block.rows() || answer.columns() != block.columns())
    throw ValueError("Matris bloğu " + block.key() + " yanıtın boyutuyla uyuşmuyor.");
  // Copies answer row i, which is contiguous, to row r0+i starting at column c0 of the full array.
  const auto place = [&](io::NpyArray& array, const std::vector<double>& values) {
    const std::span<double> target = array.mutable_values();
    for (std::size_t i = 0; i < block.rows(); ++i)
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * block.columns()), block.columns(),
                  target.begin() + static_cast<std::ptrdiff_t>((block.r0 + i) * array.cols() + block.c0));
  };
  place(distances(block.relation), answer.distances_km());
  place(durations(block.relation), answer.durations_seconds());
  // Marks the relation so the next sync flushes only the arrays that were touched.
  dirty_[static_cast<int>(block.relation)] = true;
}

// A flag is cleared only after both arrays have synced. If a sync throws, the flag stays set and
// the next call retries it.
void WorkArrays::sync() {
  for (const Relation relation : {Relation::ss, Relation::ds, Relation::sd}) {
    bool& dirty = dirty_[static_cast<int>(relation)];
    if (!dirty) continue;
    distances(relation).sync();
    durations(relation).sync();
    dirty = false;
  }
}

std::string WorkArrays::hash(const BlockSpec& block) const {
  Sha256 h;
  hash_rows(h, distances(block.relation), block);
  hash_rows(h, durations(block.relation), block);
  return h.hex_digest();
}

// ---- the block loop ------------------------------------------------------------

namespace {

// What the requesting thread hands to the writing one, in block order: an
// answer, or the end of the requests (all asked, cancelled, or failed).
struct RequestedBlock {
  // answer carries a block. The other three kinds end the stream, and failed also carries the
  // exception.
  enum class Kind { answer, all_requested, cancelled, failed } kind = Kind::answer;
  std::size_t ordinal = 0;
  std::optional<osrm::MatrixBlock> answer;
  std::exception_ptr failure;

  static RequestedBlock ending(Kind kind, std::exception_ptr failure = nullptr) {
    RequestedBlock item;
    item.kind = kind;
    item.failure = std::move(failure);
    return item;
  }
};

// The blocks still to compute are requested by a thread of their own while
// at most `answers_ahead` answers wait for the writer (or are being written),
// so that the engine is kept busy while answers are written, hashed and
// checkpointed. The hooks of the run are called on that thread, in block
// order, as a serial loop would.
class BlockRequester {
public:
  // thread_ is the last member, so request_all starts only after every other field is set.
  BlockRequester(const MatrixJob& job, const BlockRun& run, const std::vector<BlockSpec>& blocks,
                 std::vector<std::size_t> ordinals, std::optional<std::string> version, bool version_known)
      : job_(job),
        run_(run),
        blocks_(blocks),
        ordinals_(std::move(ordinals)),
        version_(std::move(version)),
        version_known_(version_known),
        ahead_(run.answers_ahead),
        thread_([this] { request_all(); }) {}

  BlockRequester(const BlockRequester&) = delete;
  BlockRequester& operator=(const BlockRequester&) = delete;

  // Stops asking for more blocks; waits for a request under way.
  ~BlockRequester() {
    {
      // stopping_ is set under the lock so the wait predicate in request_all sees it. The join
      // still waits for any request already under way.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next item, once the writer is done with the one before; nothing when
  // `deadline` passes first.
  std::optional<RequestedBlock> next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Clearing writing_ tells the requester that the previous item is done with, which frees a
    // slot for another request.
    writing_ = false;
    changed_.notify_all();
    const auto ready = [&] { return !queue_.empty(); };
    // With no deadline it waits for the next item. With a deadline it returns nothing on timeout
    // and leaves the queue as it is.
    if (!deadline)
      changed_.wait(lock, ready);
    else if (!changed_.wait_until(lock, *deadline, ready))
      return std::nullopt;
    RequestedBlock item = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    return item;
  }

private:
  void request_all() {
    // Without a wait hook, the time between retries is spent sleeping on this thread.
    const auto wait = run_.wait ? run_.wait : [](double seconds) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    // Copies the coordinates of roster indexes [begin, end) for one side of the block.
    const auto coordinates = [&](bool stores_side, std::size_t begin, std::size_t end) {
      const std::vector<Coordinate>& all = stores_side ? run_.store_coordinates : run_.district_coordinates;
      return std::vector<Coordinate>(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                     all.begin() + static_cast<std::ptrdiff_t>(end));
    };
    try {
      for (const std::size_t ordinal : ordinals_) {
        {
          std::unique_lock lock(mutex_);
          // Back-pressure: the thread requests only while queued plus held items are at most
          // ahead_. With ahead_=1, a writer holding one item and an empty queue give 1, so one
          // more block is requested.
          changed_.wait(lock, [&] { return stopping_ || queue_.size() + (writing_ ? 1 : 0) <= ahead_; });
          // Stopping hands over no ending item, because the writer has left by then.
          if (stopping_) return;
        }
        // Cancellation is checked only between blocks, never during a request.
        if (run_.cancel_requested && run_.cancel_requested()) {
          hand_over(RequestedBlock::ending(RequestedBlock::Kind::cancelled));
          return;
        }
        if (run_.before_block) run_.before_block();
        const BlockSpec& block = blocks_[ordinal];
        std::optional<osrm::MatrixBlock> asked;
        try {
          asked.emplace(request_block(*run_.provider, coordinates(rows_are_stores(block), block.r0, block.r1),
                                      coordinates(columns_are_stores(block), block.c0, block.c1),
                                      static_cast<int>(job_.config.retry_limit), wait));
        } catch (const osrm::MatrixProviderError& error) {
          // Errors without a cell pass through unchanged. Errors with a cell become a
          // MatrixCellRefusal that names the source and destination.
          if (!error.cell()) throw;
          throw place_cell_refusal(error, block, run_.labels);
        }
        osrm::MatrixBlock answer = std::move(*asked);
        // The first answer is compared with the version saved in the checkpoint when one was seen.
        // Each later answer is compared with the one before it.
        if (version_known_ && answer.data_version() != version_)
          throw DataCatalogError("OSRM data_version bloklar arasında değişti; iş durduruldu.");
        version_known_ = true;
        version_ = answer.data_version();
        RequestedBlock item;
        item.ordinal = ordinal;
        item.answer = std::move(answer);
        hand_over(std::move(item));
      }
      hand_over(RequestedBlock::ending(RequestedBlock::Kind::all_requested));
    } catch (...) {
      // Every exception, including the version mismatch, reaches the writer as a failed item and
      // is rethrown there.
      hand_over(RequestedBlock::ending(RequestedBlock::Kind::failed, std::current_exception()));
    }
  }

  void hand_over(RequestedBlock item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  const MatrixJob& job_;
  const BlockRun& run_;
  const std::vector<BlockSpec>& blocks_;
  const std::vector<std::size_t> ordinals_;
  std::optional<std::string> version_;  // the requesting thread's own
  bool version_known_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RequestedBlock> queue_;
  bool writing_ = false;  // the writer holds an item of the queue
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is set
};

}  // namespace

// Returns all_blocks_done or cancelled, and throws on refusals, a version change or a damaged
// checkpoint.
BlockRunEnd compute_job_blocks(MatrixCatalog& catalog, const MatrixJob& job, const BlockRun& run) {
  const auto stores = static_cast<std::size_t>(job.store_count);
  const auto districts = static_cast<std::size_t>(job.district_count);
  if (run.store_coordinates.size() != stores || run.district_coordinates.size() != districts)
    throw ValueError("Matris işinin koordinat sayısı roster ile uyuşmuyor.");
  const std::vector<BlockSpec> blocks = plan_blocks(stores, districts, static_cast<std::size_t>(job.config.block_size));
  const fs::path work_dir = catalog.work_dir(job.id);
  const CheckpointState saved = catalog.checkpoint_state(job.id);

  MatrixProgress progress;
  progress.total_blocks = static_cast<std::int64_t>(blocks.size());
  for (const BlockSpec& block : blocks)
    progress.total_cells += block.cells();

  // Checkpointed blocks are verified before anything is requested; a fresh
  // job creates its arrays while its first blocks are requested.
  std::optional<WorkArrays> arrays;
  std::vector<std::size_t> to_compute;
  for (std::size_t ordinal = 0; ordinal < blocks.size(); ++ordinal) {
    const BlockSpec& block = blocks[ordinal];
    // A block not marked done is queued to be requested. A done block has its array data hashed
    // and compared with the saved hash.
    if (!saved.blocks.done(ordinal)) {
      to_compute.push_back(ordinal);
      continue;
    }
    // Arrays are opened here only when some block is already checkpointed; otherwise that happens
    // after the requester has started.
    if (!arrays) arrays.emplace(work_dir, stores, districts);
    if (arrays->hash(block) != saved.blocks.hash(ordinal))
      throw DataCatalogError("Checkpoint blok bütünlüğü geçersiz: " + block.key());
    progress.processed_blocks += 1;
    progress.processed_cells += block.cells();
  }
  // Nothing is left to request, so no thread is started.
  if (to_compute.empty()) return BlockRunEnd::all_blocks_done;

  // Blocks written into the arrays and not yet checkpointed, all of the data
  // version `version` once one is known.
  std::vector<BlockCheckpoint> pending;
  std::optional<std::string> version = saved.data_version;
  auto last_checkpoint = std::chrono::steady_clock::now();
  const auto checkpoint_pending = [&] {
    if (pending.empty()) return;
    arrays->sync();  // the values are durable before any state names them
    catalog.checkpoint_blocks(job.id, pending, progress, version);
    pending.clear();
    last_checkpoint = std::chrono::steady_clock::now();
  };
  // Converts the fractional seconds of the checkpoint limit into a steady_clock duration.
  const auto max_wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(run.checkpoints.max_seconds));

  // The requester starts working here, and its destructor joins the thread whichever way this
  // function exits.
  BlockRequester requester(job, run, blocks, std::move(to_compute), saved.data_version, saved.data_version_seen);
  try {
    if (!arrays) arrays.emplace(work_dir, stores, districts);
    for (;;) {
      // Blocks left pending while the engine is slow are checkpointed in time.
      std::optional<RequestedBlock> item =
          requester.next(pending.empty() ? std::nullopt : std::optional(last_checkpoint + max_wait));
      if (!item) {
        checkpoint_pending();
        continue;
      }
      if (item->kind == RequestedBlock::Kind::all_requested) break;
      if (item->kind == RequestedBlock::Kind::cancelled) {
        checkpoint_pending();
        return BlockRunEnd::cancelled;
      }
      // Rethrowing goes to the catch below, which still checkpoints the blocks already written.
      if (item->kind == RequestedBlock::Kind::failed) std::rethrow_exception(item->failure);
      const BlockSpec& block = blocks[item->ordinal];
      const osrm::MatrixBlock& answer = *item->answer;
      // The pending blocks are recorded with the data version of the answers written.
      version = answer.data_version();
      arrays->write(block, answer);
      progress.processed_blocks += 1;
      progress.processed_cells += block.cells();
      // Capped at 99 while computing; for example, 50 of 200 cells gives 25.0.
      progress.percent = std::min(
          99.0, 100.0 * static_cast<double>(progress.processed_cells) / static_cast<double>(progress.total_cells));
      std::string relation(relation_name(block.relation));
      progress.phase = "calculating_" + relation;
      // Turns the lowercase relation name into capitals for the message, for example ss into SS.
      std::transform(relation.begin(), relation.end(), relation.begin(), [](char c) { return c - 'a' + 'A'; });
      progress.message = relation + " bloğu " + std::to_string(progress.processed_blocks) + "/" +
                         std::to_string(progress.total_blocks) + " tamamlandı.";
      pending.push_back({item->ordinal, block_hash(answer.distances_km(), answer.durations_seconds()),
                         place_clamped_cells(answer, block, run.labels)});
      // A checkpoint is taken once max_blocks are pending or max_wait has passed since the last
      // one.
      if (pending.size() >= run.checkpoints.max_blocks ||
          std::chrono::steady_clock::now() - last_checkpoint >= max_wait)
        checkpoint_pending();
    }
    checkpoint_pending();
  } catch (...) {
    // The blocks computed before the failure stay; a failure to record them
    // leaves them to be computed again.
    try {
      // A failure while checkpointing is dropped so that the original exception is the one
      // rethrown.
      if (arrays) checkpoint_pending();
    } catch (const std::exception&) {
    }
    throw;
  }
  return BlockRunEnd::all_blocks_done;
}

}  // namespace velotrasan::matrix
