#pragma once
// The hashes that bind a matrix revision to its network revision, and a
// per-request memo of file digests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/coordinate.h"

namespace velotrasan::matrix {

namespace fs = std::filesystem;

using velotrasan::Coordinate;

// SHA-256 of the identifiers joined by line feeds, with a final line feed
// ("A\nB\n" for A, B).
std::string order_hash(const std::vector<std::string>& ids);

// Fixed-point text with exactly ten decimals, correctly rounded from the
// stored double (41.015 -> "41.0150000000", -0.5 -> "-0.5000000000").
std::string coordinate_text(double value);

// One line "store:{id}:{lat}:{lon}" per store in roster order, then
// "district:{id}:{lat}:{lon}" per district, each line ended by a line feed;
// SHA-256 of the text. ValueError when a list and its coordinates differ in
// length.
std::string coordinate_hash(const std::vector<std::string>& store_ids,
                            const std::vector<Coordinate>& store_coordinates,
                            const std::vector<std::string>& district_ids,
                            const std::vector<Coordinate>& district_coordinates);

// "network:{network hash}" then "{key}:{digest}" for the eight file keys in
// their fixed order, joined by line feeds WITHOUT a final line feed; SHA-256.
// `digests` maps file key to digest; a missing key hashes as an empty digest.
std::string matrix_hash(std::string_view network_hash, const std::map<std::string, std::string>& digests);

// File digests remembered for the length of one request: a file whose
// identity (path, size, modification and change time, inode) did not change
// since it was hashed is not read again. Not thread-safe; one per request.
class DigestMemo {
public:
  struct Digest {
    std::uint64_t size_bytes = 0;
    std::string sha256;
  };
  // Size and SHA-256 of the file (read in 1 MiB chunks). Throws IoError.
  Digest digest(const fs::path& path);
  // Number of files actually read and hashed so far.
  std::size_t files_hashed() const noexcept { return files_hashed_; }
  std::uint64_t bytes_hashed() const noexcept { return bytes_hashed_; }

private:
  struct Identity {
    std::uint64_t size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    unsigned long long inode = 0;
    unsigned long long device = 0;
    bool operator==(const Identity&) const = default;
  };
  static Identity identity_of(const fs::path& path);
  std::map<std::string, std::pair<Identity, std::string>> entries_;
  std::size_t files_hashed_ = 0;
  std::uint64_t bytes_hashed_ = 0;
};

}  // namespace velotrasan::matrix
