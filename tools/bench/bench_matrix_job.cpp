// A whole matrix job through the job manager against the stand-in routing
// engine: every block of a stores x districts job requested, written into
// the working arrays, forced to disk and checkpointed, then the revision
// published. Prints blocks per second, the manager's time outside the
// engine's answers (arrays, fsync, checkpoints, publication) relative to the
// answers' own time, the peak resident memory, the size of the job's state
// (state file and block hash file), and a projection for 10 000 stores.
// Asserts nothing.
//
//   bench_matrix_job [stores=2000] [districts=400] [block size=50] [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "app/matrix/matrix_blocks.h"
#include "app/matrix/matrix_job_manager.h"
#include "tools/bench/bench_matrix_network.h"
#include "tools/bench/bench_timing.h"
#include "tools/routing_standin/routing_standin.h"

using namespace velotrasan;
using namespace velotrasan::matrix;
namespace fs = std::filesystem;
using velotrasan::bench::peak_rss_kib;
using velotrasan::bench::seconds_since;

namespace {

// Adds the time of the engine's answers, as the client sees them, to a
// shared total.
class TimedProvider final : public osrm::MatrixProvider {
public:
  TimedProvider(std::unique_ptr<osrm::MatrixProvider> inner, double* total) : inner_(std::move(inner)), total_(total) {}
  std::string id() const override { return inner_->id(); }
  osrm::ProviderTestResponse health() const override { return inner_->health(); }
  osrm::MatrixBlock table(const std::vector<Coordinate>& sources,
                          const std::vector<Coordinate>& destinations) const override {
    const auto start = std::chrono::steady_clock::now();
    osrm::MatrixBlock block = inner_->table(sources, destinations);
    *total_ += seconds_since(start);
    return block;
  }

private:
  std::unique_ptr<osrm::MatrixProvider> inner_;
  double* total_;
};

double blocks_of(std::size_t stores, std::size_t districts, std::size_t block) {
  return static_cast<double>(plan_blocks(stores, districts, block).size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t stores = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::size_t districts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 400;
  const std::size_t block = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 50;
  const fs::path root =
      argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / ("velotrasan-bench-" + random_hex_id());
  fs::create_directories(root);

  // Stores 0.002 degrees apart, so that no two share a point.
  const bench::BenchNetwork b = bench::make_bench_network(root, stores, districts, 2026, 2e-3);
  MatrixCatalog catalog(b.settings);
  standin::RoutingStandin engine;
  engine.start();
  double engine_seconds = 0.0;  // one worker: no concurrent additions
  MatrixJobManager manager(
      b.settings, catalog, [&](int) { return std::optional<NetworkSnapshot>(b.network); },
      [&](const MatrixJobConfig&) {
        return std::make_unique<TimedProvider>(std::make_unique<osrm::OsrmProvider>(engine.base_url(), "driving", 60.0),
                                               &engine_seconds);
      });
  const long rss_before = peak_rss_kib();

  MatrixJobRequest request;
  request.year = b.network.year;
  request.block_size = static_cast<std::int64_t>(block);
  const auto t = std::chrono::steady_clock::now();
  const std::string job_id = manager.submit(request).id;
  MatrixJob job = catalog.get_job(job_id);
  double loop_end = 0.0;  // when the last block's checkpoint was seen
  while (job.status == MatrixJobStatus::queued || job.status == MatrixJobStatus::running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job = catalog.get_job(job_id);
    if (loop_end == 0.0 && job.progress.total_blocks > 0 && job.progress.processed_blocks == job.progress.total_blocks)
      loop_end = seconds_since(t);
  }
  const double job_seconds = seconds_since(t);
  if (job.status != MatrixJobStatus::completed) {
    std::fprintf(stderr, "job ended %s: %s\n", job.progress.phase.c_str(), job.error ? job.error->message.c_str() : "");
    return 1;
  }
  const long rss_end = peak_rss_kib();
  const auto state_bytes = fs::file_size(b.settings.matrix_job_states_dir() / (job_id + ".json"));
  const auto hash_bytes = fs::file_size(b.settings.matrix_job_states_dir() / (job_id + ".blocks"));
  const double loop_seconds = job_seconds;

  const double blocks = blocks_of(stores, districts, block);
  std::printf("job: %zu stores x %zu districts, block size %zu, %.0f blocks\n", stores, districts, block, blocks);
  std::printf(
      "job (submission to published revision): %.1f s, %.1f blocks/s; engine answers %.1f s; "
      "the manager outside the answers %.1f s (%+.1f %%)\n",
      loop_seconds, blocks / loop_seconds, engine_seconds, loop_seconds - engine_seconds,
      100.0 * (loop_seconds - engine_seconds) / engine_seconds);
  std::printf(
      "block loop (submission to the last checkpoint): %.1f s, the manager outside the answers %.2f s (%+.1f %%); "
      "publication (quality gate, revision files, digests) %.1f s\n",
      loop_end, loop_end - engine_seconds, 100.0 * (loop_end - engine_seconds) / engine_seconds,
      job_seconds - loop_end);
  std::printf("peak resident memory: %.1f MB before the job, %.1f MB after it (arrays %.1f MB on disk, mapped)\n",
              rss_before / 1024.0, rss_end / 1024.0,
              2.0 * 8.0 * static_cast<double>(stores * stores + 2 * stores * districts) / 1e6);
  std::printf("job state: state file %.1f KB, block hash file %.1f KB (%.0f bytes per block)\n", state_bytes / 1e3,
              hash_bytes / 1e3, static_cast<double>(hash_bytes) / blocks);

  // 10 000 stores: the loop scales with the blocks; the state file keeps its
  // size (ranges of finished blocks) and the hash file grows by 32 bytes a
  // block, written in place.
  const double big_blocks = blocks_of(10'000, districts, block);
  std::printf(
      "projection for 10000 stores x %zu districts: %.0f blocks, about %.1f min at this rate; "
      "state file about %.1f KB, block hash file %.1f MB\n",
      districts, big_blocks, big_blocks / (blocks / loop_seconds) / 60.0, state_bytes / 1e3, 32.0 * big_blocks / 1e6);
  if (argc <= 4) remove_tree_quietly(root);
  return 0;
}
