// Verification speed of a published matrix revision against raw SHA-256 of
// the same bytes, and the peak resident memory of the process.
//
//   bench_matrix_verify [stores=2000] [districts=1000] [folder]
//
// Builds a network of `stores` stores and `districts` districts, writes the
// six arrays row by row (never holding one whole), completes and activates
// the job, then times one cold verification (a fresh digest memo) next to
// a raw SHA-256 pass over the eight files, and the quality gate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "app/core/files.h"
#include "app/io/npy.h"
#include "app/matrix/matrix_catalog.h"
#include "tools/bench/bench_matrix_network.h"
#include "tools/bench/bench_timing.h"

using namespace velotrasan;
using namespace velotrasan::matrix;
namespace fs = std::filesystem;
using velotrasan::bench::peak_rss_kib;
using velotrasan::bench::seconds_since;

int main(int argc, char** argv) {
  const std::size_t stores = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::size_t districts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / ("velotrasan-bench-" + random_hex_id());
  fs::create_directories(root);
  const int year = 2026;

  const bench::BenchNetwork b = bench::make_bench_network(root, stores, districts, year);
  const NetworkSnapshot& network = b.network;
  MatrixCatalog catalog(b.settings);
  const MatrixJob job = bench::create_bench_job(catalog, b);

  const fs::path work = catalog.work_dir(job.id);
  bench::write_bench_arrays(work, stores, districts);
  const long rss_after_setup = peak_rss_kib();

  auto t = std::chrono::steady_clock::now();
  const MatrixQuality quality = catalog.validate_work(job, work);
  const double gate_seconds = seconds_since(t);
  if (!quality.valid) {
    std::fprintf(stderr, "quality gate failed\n");
    return 1;
  }
  const long rss_after_gate = peak_rss_kib();

  t = std::chrono::steady_clock::now();
  catalog.complete_job(job.id, network);
  const double complete_seconds = seconds_since(t);
  catalog.activate(job.id, network);

  const fs::path folder = catalog.revision_dir(year, job.matrix_revision_id);
  std::uint64_t total_bytes = 0;
  for (const auto& matrix_file : MATRIX_FILES) total_bytes += fs::file_size(folder / std::string(matrix_file.filename));
  const double mb = static_cast<double>(total_bytes) / 1e6;

  // Warm the page cache so both measurements read from memory.
  for (const auto& matrix_file : MATRIX_FILES) (void)sha256_file(folder / std::string(matrix_file.filename));

  const int rounds = 3;
  double raw_best = 1e9, verify_best = 1e9, snapshot_best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    t = std::chrono::steady_clock::now();
    for (const auto& matrix_file : MATRIX_FILES) (void)sha256_file(folder / std::string(matrix_file.filename));
    raw_best = std::min(raw_best, seconds_since(t));

    DigestMemo memo;
    t = std::chrono::steady_clock::now();
    catalog.verified_revision(year, job.matrix_revision_id, &memo);
    verify_best = std::min(verify_best, seconds_since(t));

    DigestMemo request;
    t = std::chrono::steady_clock::now();
    catalog.get_active(year, network, &request);
    catalog.matrix_snapshot(network, &request);
    snapshot_best = std::min(snapshot_best, seconds_since(t));
  }

  std::printf("revision: %zu stores x %zu districts, %.1f MB in 8 files\n", stores, districts, mb);
  std::printf("raw SHA-256 (8 files, 1 MiB chunks):   %8.1f MB/s\n", mb / raw_best);
  std::printf("revision verification (cold memo):     %8.1f MB/s  (%.2f of raw)\n", mb / verify_best,
              raw_best / verify_best);
  std::printf("get_active + matrix_snapshot (1 memo): %8.1f MB/s  (%.2f of raw)\n", mb / snapshot_best,
              raw_best / snapshot_best);
  std::printf("quality gate (6 arrays, 256-row slices): %6.1f MB/s\n",
              (mb - (fs::file_size(folder / "store_ids.csv") + fs::file_size(folder / "district_ids.csv")) / 1e6) /
                  gate_seconds);
  std::printf("complete_job (gate + copy + hash + publish): %.2f s\n", complete_seconds);
  std::printf("peak resident memory: %.1f MB after setup, %.1f MB after gate, %.1f MB at end (revision %.1f MB)\n",
              rss_after_setup / 1024.0, rss_after_gate / 1024.0, peak_rss_kib() / 1024.0, mb);
  if (argc <= 3) remove_tree_quietly(root);
  return 0;
}
