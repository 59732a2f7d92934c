// Throughput of the XLSX writer and of the streaming sheet reader on a
// 100 000 x 14 numeric sheet: writes it with XlsxWriter (in-memory and
// constant-memory modes) into a scratch folder, then reads it back row by
// row. Prints rows/s and cells/s; asserts nothing.
//
//   bench_xlsx_reader [scratch folder]   (default: $TMPDIR or /tmp)
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/files.h"
#include "app/io/xlsx_reader.h"
#include "app/io/xlsx_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace velotrasan::io;

// kRows × kColumns = 1 400 000 cells. kPartCap, 512 MiB, is passed to XlsxWorkbook::open.
constexpr std::uint32_t kRows = 100'000;
constexpr std::uint32_t kColumns = 14;
constexpr std::uint64_t kPartCap = 512ull << 20;

struct Timing {
  double wall = 0;
  double cpu = 0;  // process CPU time: meaningful when the machine is shared
};

// A single run, not a best-of like the read loop below.
template <class F>
Timing measure(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC};
}

void report(const char* what, std::uint64_t rows, std::uint64_t cells, const Timing& t) {
  std::printf("%-34s %6.3f s wall %9.0f rows/s %10.0f cells/s | %6.3f s CPU %9.0f rows/s %10.0f cells/s\n", what,
              t.wall, rows / t.wall, cells / t.wall, t.cpu, rows / t.cpu, cells / t.cpu);
}

// Each cell holds r × 0.25 + c, so row 2, column 3 holds 3.5. Rows and columns start at 1.
void write_sheet(const fs::path& file, bool constant_memory) {
  XlsxWriterOptions options;
  options.constant_memory = constant_memory;
  write_xlsx_file(
      file,
      [](XlsxWriter& writer) {
        XlsxSheetWriter& sheet = writer.add_sheet("Veri");
        for (std::uint32_t r = 1; r <= kRows; ++r) {
          for (std::uint32_t c = 1; c <= kColumns; ++c) sheet.write_number({r, c}, r * 0.25 + c);
        }
      },
      options);
}

struct ReadResult {
  std::uint64_t rows = 0;
  std::uint64_t cells = 0;
  double sum = 0;
};

// Counts every cell the reader gives per row. The sum serves as a checksum of the numbers read
// back.
ReadResult read_sheet(const fs::path& file) {
  ReadResult result;
  XlsxWorkbook book = XlsxWorkbook::open(file, kPartCap);
  SheetReader reader = book.read_sheet(0);
  while (const Row* row = reader.next()) {
    ++result.rows;
    for (const Cell& cell : row->cells) {
      ++result.cells;
      result.sum += cell.number;
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = base / ("velotrasan-bench-xlsx-" + velotrasan::random_hex_id());
  fs::create_directories(dir);
  const fs::path file = dir / "numbers.xlsx";

  // Both modes write to the same path. The second write replaces the first, so the size printed is
  // that of the constant-memory file.
  for (const bool constant_memory : {false, true}) {
    const Timing t = measure([&] { write_sheet(file, constant_memory); });
    report(constant_memory ? "write (constant memory)" : "write (in memory)", kRows, kRows * kColumns, t);
  }
  std::printf("file: %.1f MiB\n", static_cast<double>(fs::file_size(file)) / (1 << 20));

  Timing best;
  ReadResult result;
  // Keeps the smallest wall and CPU time separately over 3 reads. The counts printed come from the
  // last pass.
  for (int pass = 0; pass < 3; ++pass) {
    const Timing t = measure([&] { result = read_sheet(file); });
    if (pass == 0 || t.wall < best.wall) best.wall = t.wall;
    if (pass == 0 || t.cpu < best.cpu) best.cpu = t.cpu;
  }
  report("read (best of 3)", result.rows, result.cells, best);
  std::printf("read %llu rows, %llu cells, checksum %.2f\n", static_cast<unsigned long long>(result.rows),
              static_cast<unsigned long long>(result.cells), result.sum);

  // Removes the scratch folder. An exception thrown earlier would skip this step.
  velotrasan::remove_tree_quietly(dir);
  return 0;
}
