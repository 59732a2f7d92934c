#pragma once
// How often the digest memo of sha256_file_cached (app/core/files.h) had to
// read and hash a file: tests and benchmarks show with it that unchanged
// files are not hashed again.
#include <cstdint>

namespace velotrasan {

// Files read and hashed by sha256_file_cached since the process started.
std::uint64_t sha256_file_cached_reads() noexcept;

}  // namespace velotrasan
