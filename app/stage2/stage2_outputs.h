#pragma once
// Output files of a Stage 2 run: CSV text in the Stage 2 format and the
// writing of a set of files so that either the whole set appears in the
// results folder or none of it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velotrasan {

namespace fs = std::filesystem;

inline constexpr const char* STAGE2_CSV_MEDIA_TYPE = "text/csv; charset=utf-8";

// UTF-8 with a leading byte-order mark, comma separated, the header row
// first, every line ended by "\n", fields quoted only when needed.
std::string stage2_csv_text(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

struct OutputFile {
  std::string name;  // a bare file name
  std::string bytes;
};

struct WrittenFile {
  std::string name;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string relative_path;  // relative to the run folder, forward slashes
};

// Writes every file to an exclusive temporary ".{name}.{32 hex}.tmp" in
// `results_dir` (flushed and forced to disk); only after all of them are
// written, renames each over its final name, in order. When a rename fails,
// the files already renamed are removed again, so the folder never shows
// part of a new set. Temporaries are removed in every case. Throws IoError
// (ValueError for a name that is not a bare file name or a results folder
// outside the run folder).
std::vector<WrittenFile> write_atomic_files(const fs::path& run_dir, const fs::path& results_dir,
                                            const std::vector<OutputFile>& files);

}  // namespace velotrasan
