#include "app/matrix/matrix_blocks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "app/core/catalog_store.h"
#include "app/core/files.h"
#include "app/matrix/matrix_models.h"

namespace velotrasan::matrix {

namespace {

std::size_t roster_size(RosterKind kind, std::size_t stores, std::size_t districts) {
  return kind == RosterKind::stores ? stores : districts;
}

void hash_rows(Sha256& h, const io::NpyArray& array, const BlockSpec& block) {
  const std::span<const double> values = array.values();
  for (std::size_t i = block.r0; i < block.r1; ++i)
    h.update(values.data() + i * array.cols() + block.c0, block.columns() * sizeof(double));
}

}  // namespace

std::string block_hash(std::span<const double> distances, std::span<const double> durations) {
  Sha256 h;
  h.update(distances.data(), distances.size_bytes());
  h.update(durations.data(), durations.size_bytes());
  return h.hex_digest();
}

double retry_wait_seconds(int attempt) noexcept { return std::min(4.0, 0.5 * std::pow(2.0, attempt)); }

osrm::MatrixBlock request_block(const osrm::MatrixProvider& provider, const std::vector<Coordinate>& sources,
                                const std::vector<Coordinate>& destinations, int retry_limit,
                                const std::function<void(double seconds)>& wait) {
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
      if (array.shape() != io::NpyShape{rows, columns}) throw DataCatalogError(refusal);
      arrays_.push_back(std::move(array));
    } catch (const io::NpyFormatError&) {
      throw DataCatalogError(refusal);
    }
  }
}

void WorkArrays::write(const BlockSpec& block, const osrm::MatrixBlock& answer) {
  if (answer.rows() != block.rows() || answer.columns() != block.columns())
    throw ValueError("Matris bloğu " + block.key() + " yanıtın boyutuyla uyuşmuyor.");
  const auto place = [&](io::NpyArray& array, const std::vector<double>& values) {
    const std::span<double> target = array.mutable_values();
    for (std::size_t i = 0; i < block.rows(); ++i)
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * block.columns()), block.columns(),
                  target.begin() + static_cast<std::ptrdiff_t>((block.r0 + i) * array.cols() + block.c0));
  };
  place(distances(block.relation), answer.distances_km());
  place(durations(block.relation), answer.durations_seconds());
  dirty_[static_cast<int>(block.relation)] = true;
}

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

BlockRunEnd compute_job_blocks(MatrixCatalog& catalog, const MatrixJob& job, const BlockRun& run) {
  const auto stores = static_cast<std::size_t>(job.store_count);
  const auto districts = static_cast<std::size_t>(job.district_count);
  if (run.store_coordinates.size() != stores || run.district_coordinates.size() != districts)
    throw ValueError("Matris işinin koordinat sayısı roster ile uyuşmuyor.");
  const std::vector<BlockSpec> blocks = plan_blocks(stores, districts, static_cast<std::size_t>(job.config.block_size));
  WorkArrays arrays(catalog.work_dir(job.id), stores, districts);
  const CheckpointState saved = catalog.checkpoint_state(job.id);
  const auto wait =
      run.wait ? run.wait : [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };

  MatrixProgress progress;
  progress.total_blocks = static_cast<std::int64_t>(blocks.size());
  for (const BlockSpec& block : blocks)
    progress.total_cells += block.cells();
  const auto coordinates = [&](bool stores_side, std::size_t begin, std::size_t end) {
    const std::vector<Coordinate>& all = stores_side ? run.store_coordinates : run.district_coordinates;
    return std::vector<Coordinate>(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                   all.begin() + static_cast<std::ptrdiff_t>(end));
  };

  // Blocks written into the arrays and not yet checkpointed, all of the data
  // version `version` once one is known.
  std::vector<BlockCheckpoint> pending;
  bool version_known = saved.data_version_seen;
  std::optional<std::string> version = saved.data_version;
  auto last_checkpoint = std::chrono::steady_clock::now();
  const auto checkpoint_pending = [&] {
    if (pending.empty()) return;
    arrays.sync();  // the values are durable before any state names them
    catalog.checkpoint_blocks(job.id, pending, progress, version);
    pending.clear();
    last_checkpoint = std::chrono::steady_clock::now();
  };

  try {
    for (std::size_t ordinal = 0; ordinal < blocks.size(); ++ordinal) {
      const BlockSpec& block = blocks[ordinal];
      if (saved.blocks.done(ordinal)) {
        if (arrays.hash(block) != saved.blocks.hash(ordinal))
          throw DataCatalogError("Checkpoint blok bütünlüğü geçersiz: " + block.key());
        progress.processed_blocks += 1;
        progress.processed_cells += block.cells();
        continue;
      }
      if (run.cancel_requested && run.cancel_requested()) {
        checkpoint_pending();
        return BlockRunEnd::cancelled;
      }
      if (run.before_block) run.before_block();
      const bool rows_are_stores = block.relation != Relation::ds;
      const bool columns_are_stores = block.relation != Relation::sd;
      const osrm::MatrixBlock answer = request_block(*run.provider, coordinates(rows_are_stores, block.r0, block.r1),
                                                     coordinates(columns_are_stores, block.c0, block.c1),
                                                     static_cast<int>(job.config.retry_limit), wait);
      if (version_known && answer.data_version() != version)
        throw DataCatalogError("OSRM data_version bloklar arasında değişti; iş durduruldu.");
      version_known = true;
      version = answer.data_version();
      arrays.write(block, answer);
      progress.processed_blocks += 1;
      progress.processed_cells += block.cells();
      progress.percent = std::min(
          99.0, 100.0 * static_cast<double>(progress.processed_cells) / static_cast<double>(progress.total_cells));
      std::string relation(relation_name(block.relation));
      progress.phase = "calculating_" + relation;
      std::transform(relation.begin(), relation.end(), relation.begin(), [](char c) { return c - 'a' + 'A'; });
      progress.message = relation + " bloğu " + std::to_string(progress.processed_blocks) + "/" +
                         std::to_string(progress.total_blocks) + " tamamlandı.";
      pending.push_back({ordinal, block_hash(answer.distances_km(), answer.durations_seconds())});
      const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_checkpoint).count();
      if (pending.size() >= run.checkpoints.max_blocks || since >= run.checkpoints.max_seconds) checkpoint_pending();
    }
    checkpoint_pending();
  } catch (...) {
    // The blocks computed before the failure stay; a failure to record them
    // leaves them to be computed again.
    try {
      checkpoint_pending();
    } catch (const std::exception&) {
    }
    throw;
  }
  return BlockRunEnd::all_blocks_done;
}

}  // namespace velotrasan::matrix
