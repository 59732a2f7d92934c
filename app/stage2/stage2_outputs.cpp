/*
 * Turns a header and rows into Stage 2 CSV text, and places a set of output files into a run's
 * results folder as one group. write_atomic_files checks every name first, then writes every
 * temporary, and only then renames them in order. On any failure it removes the renamed files and
 * the temporaries. It finally records each file's size, SHA-256 and path relative to the run
 * folder.
 */
#include "app/stage2/stage2_outputs.h"

#include "app/core/errors.h"
#include "app/core/files.h"
#include "app/io/csv.h"

namespace velotrasan {

std::string stage2_csv_text(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  io::CsvTable table{header, rows};
  return io::format_csv_table(table, io::CsvWriteOptions{.byte_order_mark = true});
}

std::vector<WrittenFile> write_atomic_files(const fs::path& run_dir, const fs::path& results_dir,
                                            const std::vector<OutputFile>& files) {
  // The results folder must resolve inside the run folder, and every target below is built on this
  // checked path.
  const fs::path results = ensure_within(run_dir, results_dir);
  // Names are checked before anything is written, so a bad name anywhere in the list leaves the
  // folder untouched.
  for (const auto& f : files)
    if (f.name.empty() || f.name == "." || f.name == ".." || f.name.find('/') != std::string::npos ||
        f.name.find('\\') != std::string::npos)
      throw ValueError("Çıktı dosya adı güvenli değil: " + f.name);

  std::vector<fs::path> temporaries;
  std::vector<fs::path> placed;
  auto remove_all_quietly = [](const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  };
  try {
    // Every temporary exists before the first rename, so a failed write never leaves a renamed
    // file behind.
    for (const auto& f : files) temporaries.push_back(write_temporary_beside(results / f.name, f.bytes));
    for (std::size_t i = 0; i < files.size(); ++i) {
      fs::path target = ensure_within(results, results / files[i].name);
      std::error_code ec;
      fs::rename(temporaries[i], target, ec);
      if (ec) throw IoError("Çıktı dosyası yerine konamadı: " + files[i].name + ": " + ec.message());
      placed.push_back(target);
    }
  } catch (...) {
    // Renamed targets are removed before the temporaries, and removal errors are ignored so the
    // original exception is the one rethrown.
    remove_all_quietly(placed);
    remove_all_quietly(temporaries);
    throw;
  }
  // A successful rename has already moved each temporary away, so this quiet removal only clears
  // leftovers.
  remove_all_quietly(temporaries);
  fsync_directory(results);

  std::vector<WrittenFile> out;
  const fs::path base = resolve_path(run_dir);
  for (const auto& f : files) {
    fs::path target = results / f.name;
    // The record is built from the bytes in memory, not from a reread. The path is taken against
    // the resolved run folder, so a file a.csv in workspace/Results reads workspace/Results/a.csv
    // with forward slashes.
    out.push_back(WrittenFile{f.name, static_cast<std::int64_t>(f.bytes.size()), sha256_bytes(f.bytes),
                              fs::relative(target, base).generic_string()});
  }
  return out;
}

}  // namespace velotrasan
