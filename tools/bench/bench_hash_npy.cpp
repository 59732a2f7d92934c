// Throughput of the file paths that dominate matrix and network handling:
// SHA-256 of a large file, writing and reading a 5000 x 5000 float64 NPY
// matrix row by row, and CSV writing and reading. Prints MB/s; asserts
// nothing.
//
//   bench_hash_npy [scratch folder]   (default: $TMPDIR or /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/core/files.h"
#include "app/io/csv.h"
#include "app/io/npy.h"

namespace {

namespace fs = std::filesystem;
using velotrasan::io::CsvReader;
using velotrasan::io::CsvRow;
using velotrasan::io::CsvWriter;
using velotrasan::io::NpyAccess;
using velotrasan::io::NpyArray;
using velotrasan::io::NpyRowSink;

// One MiB is 1 048 576 bytes. Sizes and throughput are both divided by this value.
constexpr double kMiB = 1024.0 * 1024.0;

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rate is size over seconds: for example, 200 MiB read in 0.5 s prints 400.0.
void report(const char* what, std::uintmax_t bytes, double secs) {
  std::printf("%-44s %8.1f MiB in %6.3f s  %8.1f MB/s\n", what, bytes / kMiB, secs, bytes / kMiB / secs);
}

// Asks the kernel to forget the file's (clean) cached pages.
void drop_cached_pages(const fs::path& file) {
  // If the file cannot be opened, nothing is dropped, and the "from disk" figure then measures
  // whatever is still cached.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void bench_sha256(const fs::path& dir) {
  const fs::path file = dir / "hash.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // A fixed xorshift seed makes the file, and so its printed digest, the same on every run.
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    // 200 blocks of 1 MiB give a 209 715 200-byte file.
    for (int mib = 0; mib < 200; ++mib) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The cold pass runs first because the cached pass reuses the pages that the cold read loads.
  for (const bool cold : {true, false}) {
    if (cold) drop_cached_pages(file);
    std::string digest;
    const double secs = seconds([&] { digest = velotrasan::sha256_file(file); });
    report(cold ? "sha256_file 200 MiB (from disk)" : "sha256_file 200 MiB (cached)", fs::file_size(file), secs);
    std::printf("  digest %s\n", digest.c_str());
  }
}

void bench_npy(const fs::path& dir) {
  // 5 000 × 5 000 float64 values are 200 000 000 bytes of data, plus the NPY header counted by
  // file_size.
  constexpr std::size_t n = 5000;
  const fs::path file = dir / "matrix.npy";
  const double write_secs = seconds([&] {
    velotrasan::io::write_npy_rows(file, n, n, [&](NpyRowSink& sink) {
      std::vector<double> row(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Every value lies in 0..499.5, so each pass should print the same sum.
        for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<double>((i * 31 + j * 17) % 1000) * 0.5;
        sink.write_row(row);
      }
    });
  });
  const auto bytes = fs::file_size(file);
  report("write_npy_rows 5000x5000 (incl. fsync)", bytes, write_secs);

  // Pages cached by the write path, then read back from disk after the
  // file's pages are dropped (what a later run sees), then warm.
  const char* passes[] = {"map + sum rows 5000x5000 (just written)", "map + sum rows 5000x5000 (from disk)",
                          "map + sum rows 5000x5000 (cached)"};
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 1) drop_cached_pages(file);
    double sum = 0;
    // The sum is printed after each pass, which keeps the reads from being dropped as unused and
    // lets the three passes be checked against each other.
    const double secs = seconds([&] {
      const NpyArray array = NpyArray::open(file, NpyAccess::sequential);
      for (std::size_t i = 0; i < array.rows(); ++i)
        for (double v : array.row(i)) sum += v;
    });
    report(passes[pass], bytes, secs);
    std::printf("  sum %.1f\n", sum);
  }
}

void bench_csv(const fs::path& dir) {
  const fs::path file = dir / "rows.csv";
  constexpr int rows = 1'000'000;
  const double write_secs = seconds([&] {
    velotrasan::io::write_csv_file(
        file,
        [&](CsvWriter& writer) {
          writer.write_row({"StoreID", "StoreName", "Province", "Latitude", "Longitude", "Note"});
          for (int i = 0; i < rows; ++i) {
            const std::string id = std::to_string(100000 + i);
            // Every tenth Note holds a comma, so the writer has to quote that field and the reader
            // has to unquote it.
            writer.write_row({std::string_view(id), "Mağaza Şişli", "İSTANBUL", "41.0602", "28.9877",
                              i % 10 == 0 ? "has, comma" : ""});
          }
        },
        {.byte_order_mark = true});
  });
  const auto bytes = fs::file_size(file);
  report("write_csv_file 1M rows", bytes, write_secs);
  std::size_t fields = 0;
  // With six fields per row, the header and one million rows give 6 000 006 fields.
  const double read_secs = seconds([&] {
    CsvReader reader(file);
    CsvRow row;
    while (reader.next(row)) fields += row.size();
  });
  report("CsvReader 1M rows (UTF-8 checked)", bytes, read_secs);
  std::printf("  fields %zu\n", fields);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp != nullptr ? tmp : "/tmp");
  const fs::path dir = base / ("velotrasan-bench-" + velotrasan::random_hex_id());
  fs::create_directories(dir);
  // Any exception stops the remaining steps. The scratch folder is removed on both the failure and
  // success paths.
  try {
    bench_sha256(dir);
    bench_npy(dir);
    bench_csv(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    velotrasan::remove_tree_quietly(dir);
    return 1;
  }
  velotrasan::remove_tree_quietly(dir);
  return 0;
}
