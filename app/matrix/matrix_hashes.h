#pragma once
// The hash that binds a matrix revision's files to its network revision,
// and a per-request memo of file digests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/input_hashes.h"

namespace velotrasan::matrix {

namespace fs = std::filesystem;

// The order and coordinate rules are the shared ones.
using velotrasan::Coordinate;
using velotrasan::coordinate_hash;
using velotrasan::coordinate_text;
using velotrasan::order_hash;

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
