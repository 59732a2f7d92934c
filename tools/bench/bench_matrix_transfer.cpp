// Export and import of a matrix transfer package of a large store matrix
// pair (two stores x stores arrays of 64-bit floats, generated row by row),
// against a plain `sha256sum` of the same package bytes. Prints the speeds
// of export (revision to package), import preparation (package checked and
// staged), publication (the imported revision sealed) and sha256sum, and the
// ratios. The package limits are raised for the size; asserts nothing.
//
//   bench_matrix_transfer [stores=10000] [districts=10] [folder]
//
// Needs about 8 x 8 x stores^2 bytes of free disk space (10 000 stores:
// 6.4 GB); everything is deleted at the end.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/io/npy.h"
#include "app/matrix/matrix_transfers.h"
#include "tools/bench/bench_matrix_network.h"
#include "tools/bench/bench_timing.h"

using namespace velotrasan;
using namespace velotrasan::matrix;
using velotrasan::bench::seconds_since;

namespace {

double sha256sum_seconds(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t stores = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t districts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  const fs::path root =
      argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / ("velotrasan-bench-" + random_hex_id());
  fs::create_directories(root);

  const bench::BenchNetwork b = bench::make_bench_network(root, stores, districts, 2026, 1e-4);
  MatrixCatalog source(b.settings);
  MatrixJob job = bench::create_bench_job(source, b);
  const fs::path work = source.work_dir(job.id);
  bench::write_bench_arrays(work, stores, districts);
  source.complete_job(job.id, b.network);

  TransferLimits limits;
  limits.archive_bytes = limits.uncompressed_bytes = limits.entry_bytes = UINT64_MAX / 4;
  auto start = std::chrono::steady_clock::now();
  const MatrixTransferPackage package = create_matrix_transfer_package(source, job.id, limits);
  const double export_seconds = seconds_since(start);

  Settings elsewhere = b.settings;
  elsewhere.runtime_root = root / "elsewhere";
  fs::create_directories(elsewhere.runtime_root);
  MatrixCatalog target(elsewhere);
  start = std::chrono::steady_clock::now();
  const PreparedMatrixImport prepared = prepare_matrix_package(package.path, b.network, target.staging_dir(), limits);
  const double prepare_seconds = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const MatrixJob imported = publish_matrix_package(prepared, b.network, target, "reject");
  const double publish_seconds = seconds_since(start);
  prepared.cleanup();

  const double sum_seconds = sha256sum_seconds(package.path);
  const double mb = static_cast<double>(package.size_bytes) / 1e6;
  const double sum_speed = mb / sum_seconds;
  const auto line = [&](const char* what, double seconds) {
    std::printf("%-46s %7.1f s  %7.0f MB/s  %.2f x sha256sum\n", what, seconds, mb / seconds, mb / seconds / sum_speed);
  };
  std::printf("package: %zu stores x %zu districts, %.0f MB, imported job %s\n", stores, districts, mb,
              imported.status == MatrixJobStatus::completed ? "completed" : "NOT completed");
  std::printf("%-46s %7.1f s  %7.0f MB/s\n", "sha256sum of the package", sum_seconds, sum_speed);
  line("export (revision verified, package written)", export_seconds);
  line("import preparation (checked, staged, gated)", prepare_seconds);
  line("import publication (revision sealed)", publish_seconds);
  line("import as a whole", prepare_seconds + publish_seconds);
  package.cleanup();
  if (argc <= 3) remove_tree_quietly(root);
  return 0;
}
