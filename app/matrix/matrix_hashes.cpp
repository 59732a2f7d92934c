/*
 * Builds the hash that ties a matrix revision's files to its network revision, and keeps a
 * per-object memo of file digests. matrix_hash hashes one text: the network hash, then each
 * MATRIX_FILES key with its digest. DigestMemo::digest stats a file before and after reading it
 * and caches the digest under that stat identity only when both stats agree.
 */
#include "app/matrix/matrix_hashes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "app/core/errors.h"
#include "app/core/files.h"
#include "app/matrix/matrix_models.h"

namespace velotrasan::matrix {

std::string matrix_hash(std::string_view network_hash, const std::map<std::string, std::string>& digests) {
  std::string text = "network:";
  text += network_hash;
  // Keys come from MATRIX_FILES, not from the map, so the order is fixed and extra map entries are
  // ignored.
  for (const auto& matrix_file : MATRIX_FILES) {
    text += '\n';
    text += matrix_file.key;
    text += ':';
    auto it = digests.find(std::string(matrix_file.key));
    if (it != digests.end()) text += it->second;
  }
  return sha256_bytes(text);
}

DigestMemo::Identity DigestMemo::identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw IoError("Dosya okunamadı: " + path.string() + ": " + std::strerror(errno));
  Identity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are folded into one count, so a change within the same second still
  // alters the identity.
  id.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  id.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  id.inode = static_cast<unsigned long long>(st.st_ino);
  id.device = static_cast<unsigned long long>(st.st_dev);
  return id;
}

DigestMemo::Digest DigestMemo::digest(const fs::path& path) {
  // The normalized path is the key, so "a/./b" and "a/b" share one entry.
  const std::string key = path.lexically_normal().string();
  const Identity before = identity_of(path);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.first == before) return {before.size, it->second.second};
  std::string sha = sha256_file(path);
  ++files_hashed_;
  bytes_hashed_ += before.size;
  // A second stat catches a file that changed while it was read; its entry is dropped, so the next
  // call reads it again.
  const Identity after = identity_of(path);
  if (after == before)
    entries_[key] = {after, sha};
  else
    entries_.erase(key);
  return {after.size, std::move(sha)};
}

}  // namespace velotrasan::matrix
