// The block loop of a matrix job against the stand-in routing engine: every
// block of a stores x districts job requested, written into the working
// arrays, forced to disk and checkpointed, then the revision published.
// Prints blocks per second, the time spent outside the engine's answers
// (arrays, fsync, checkpoints) relative to the answers' own time, the peak
// resident memory, the job state file's size, and a projection for 10 000
// stores. Asserts nothing.
//
//   bench_matrix_job [stores=2000] [districts=400] [block size=50] [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include "app/matrix/matrix_blocks.h"
#include "tools/bench/bench_matrix_network.h"
#include "tools/routing_standin/routing_standin.h"

using namespace velotrasan;
using namespace velotrasan::matrix;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Sums the time of the engine's answers as the client sees them.
class TimedProvider final : public osrm::MatrixProvider {
public:
  explicit TimedProvider(const osrm::MatrixProvider& inner) : inner_(inner) {}
  std::string id() const override { return inner_.id(); }
  osrm::ProviderTestResponse health() const override { return inner_.health(); }
  osrm::MatrixBlock table(const std::vector<Coordinate>& sources,
                          const std::vector<Coordinate>& destinations) const override {
    const auto start = std::chrono::steady_clock::now();
    osrm::MatrixBlock block = inner_.table(sources, destinations);
    seconds_ += seconds_since(start);
    return block;
  }
  double seconds() const { return seconds_; }

private:
  const osrm::MatrixProvider& inner_;
  mutable double seconds_ = 0.0;
};

double blocks_of(std::size_t stores, std::size_t districts, std::size_t block) {
  return static_cast<double>(plan_blocks(stores, districts, block).size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t stores = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::size_t districts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 400;
  const std::size_t block = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 50;
  const fs::path root = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / ("velotrasan-bench-" + random_hex_id());
  fs::create_directories(root);

  // Stores 0.002 degrees apart, so that no two share a point.
  const bench::BenchNetwork b = bench::make_bench_network(root, stores, districts, 2026, 2e-3);
  MatrixCatalog catalog(b.settings);
  const MatrixJob job = bench::create_bench_job(catalog, b, static_cast<std::int64_t>(block));

  standin::RoutingStandin engine;
  engine.start();
  const osrm::OsrmProvider osrm_provider(engine.base_url(), "driving", 60.0);
  const TimedProvider provider(osrm_provider);
  BlockRun run;
  run.provider = &provider;
  run.store_coordinates = b.store_coords;
  run.district_coordinates = b.district_coords;
  const long rss_before = peak_rss_kib();

  auto t = std::chrono::steady_clock::now();
  if (compute_job_blocks(catalog, job, run) != BlockRunEnd::all_blocks_done) return 1;
  const double loop_seconds = seconds_since(t);
  const long rss_loop = peak_rss_kib();
  const auto state_bytes = fs::file_size(b.settings.matrix_job_states_dir() / (job.id + ".json"));

  t = std::chrono::steady_clock::now();
  catalog.complete_job(job.id, b.network);
  const double complete_seconds = seconds_since(t);

  const double blocks = blocks_of(stores, districts, block);
  const double engine_seconds = provider.seconds();
  std::printf("job: %zu stores x %zu districts, block size %zu, %.0f blocks\n", stores, districts, block, blocks);
  std::printf("block loop: %.1f s, %.1f blocks/s; engine answers %.1f s; outside the answers %.1f s (%+.1f %%)\n",
              loop_seconds, blocks / loop_seconds, engine_seconds, loop_seconds - engine_seconds,
              100.0 * (loop_seconds - engine_seconds) / engine_seconds);
  std::printf("completion (quality gate, copy, hashes, publication): %.1f s\n", complete_seconds);
  std::printf("peak resident memory: %.1f MB before the loop, %.1f MB after it (arrays %.1f MB on disk)\n",
              rss_before / 1024.0, rss_loop / 1024.0,
              2.0 * 8.0 * static_cast<double>(stores * stores + 2 * stores * districts) / 1e6);
  std::printf("job state file: %.1f KB (%.0f bytes per checkpointed block)\n", state_bytes / 1e3,
              static_cast<double>(state_bytes) / blocks);

  // 10 000 stores: the loop scales with the blocks; the state file holds one
  // entry per block and is rewritten whole at every checkpoint.
  const double big_blocks = blocks_of(10'000, districts, block);
  const double per_block = static_cast<double>(state_bytes) / blocks;
  std::printf("projection for 10000 stores x %zu districts: %.0f blocks, about %.1f h at this rate; "
              "state file %.1f MB, %.0f GB written by its rewrites over the job\n",
              districts, big_blocks, big_blocks / (blocks / loop_seconds) / 3600.0, per_block * big_blocks / 1e6,
              per_block * big_blocks * big_blocks / 2.0 / 1e9);
  if (argc <= 4) remove_tree_quietly(root);
  return 0;
}
