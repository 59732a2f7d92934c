/*
 * Converts block hashes between two forms: 64-hex text in memory and 32 raw bytes per block at 32
 * x ordinal in the block hash file, and between the finished ordinals and the compact range list
 * kept in the job state. `ranges` and `ordinals` are inverses: one emits maximal runs, the other
 * expands them and refuses any list `ranges` could not have produced. `write` packs only the given
 * ordinals and writes them in place, while `read` fills only the ordinals listed in the state, so
 * unfinished slots in the file are never read.
 */
#include "app/matrix/matrix_checkpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/core/catalog_store.h"
#include "app/core/files.h"
#include "app/core/input_hashes.h"

namespace velotrasan::matrix {

namespace {

constexpr std::size_t kHashBytes = 32;

[[noreturn]] void invalid_record() { throw DataCatalogError("Matris işi checkpoint kaydı geçersiz."); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c - 'a' + 10;  // 64-hex texts are checked before
}

// Each hex pair becomes one byte, high digit first: "3f" gives 3 x 16 + 15 = 63; exactly 64
// characters are read.
std::string raw_digest(const std::string& hex) {
  std::string raw(kHashBytes, '\0');
  for (std::size_t i = 0; i < kHashBytes; ++i)
    raw[i] = static_cast<char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  return raw;
}

std::string hex_digest(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  // Inverse of raw_digest: byte 63 gives digits[3] and digits[15], so "3f".
  std::string hex(2 * raw.size(), '0');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    hex[2 * i] = digits[byte >> 4];
    hex[2 * i + 1] = digits[byte & 15];
  }
  return hex;
}

// Writes each (offset, bytes) record in place into `path` (created when
// missing, with its directory entry), extends the file to at least
// `min_size` and forces it to disk; IoError on failure.
void write_records_in_place(const fs::path& path, std::uint64_t min_size,
                            const std::vector<std::pair<std::uint64_t, std::string>>& records) {
  std::error_code ec;
  // Checked before open so that, for a file this call creates, the parent directory is also synced
  // at the end; without that the new entry could be lost on a crash despite the file's own fsync.
  const bool created = !fs::exists(path, ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError("Dosya açılamadı: " + path.string() + ": " + std::strerror(errno));
  const auto failed = [&](const char* what) {
    // errno is copied before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    throw IoError(std::string(what) + path.string() + ": " + std::strerror(error));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) failed("Dosya okunamadı: ");
  // The file only grows to the whole plan's size, never shrinks, so hashes already written at
  // higher offsets survive.
  if (static_cast<std::uint64_t>(st.st_size) < min_size && ::ftruncate(fd, static_cast<off_t>(min_size)) != 0)
    failed("Dosya büyütülemedi: ");
  for (const auto& [offset, bytes] : records)
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      // pwrite may write fewer bytes than asked; the loop resumes at the next unwritten byte, and
      // an interrupted call is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed("Dosyaya yazılamadı: ");
      done += static_cast<std::size_t>(n);
    }
  if (::fsync(fd) != 0) failed("Dosya diske yazılamadı: ");
  ::close(fd);
  if (created) fsync_directory(path.parent_path());
}

}  // namespace

void BlockHashes::set(std::size_t ordinal, const std::string& hash) {
  if (ordinal >= hashes_.size()) invalid_record();
  if (!is_sha256_hex(hash)) throw DataCatalogError("Matris blok checkpoint karması geçersiz.");
  // Counted only on the first hash for an ordinal, so re-recording a block keeps completed_
  // unchanged.
  if (hashes_[ordinal].empty()) ++completed_;
  hashes_[ordinal] = hash;
}

OJson BlockHashes::ranges() const {
  OJson out = OJson::array();
  // Finished ordinals 0, 1, 2 and 5 give [[0,3],[5,6]].
  for (std::size_t i = 0; i < hashes_.size();) {
    if (hashes_[i].empty()) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < hashes_.size() && !hashes_[end].empty())
      ++end;
    out.push_back(OJson::array({i, end}));
    i = end;
  }
  return out;
}

std::vector<std::size_t> BlockHashes::ordinals(const OJson& ranges, std::size_t block_count) {
  if (!ranges.is_array()) invalid_record();
  std::vector<std::size_t> out;
  std::size_t previous_end = 0;
  for (const OJson& range : ranges) {
    if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() || !range[1].is_number_unsigned())
      invalid_record();
    const auto first = range[0].get<std::size_t>();
    const auto end = range[1].get<std::size_t>();
    // Adjacent ranges such as [[0,2],[2,4]] are refused as well, since ranges() would have merged
    // them.
    if (first >= end || end > block_count || (!out.empty() && first <= previous_end)) invalid_record();
    for (std::size_t i = first; i < end; ++i)
      out.push_back(i);
    previous_end = end;
  }
  return out;
}

BlockHashes BlockHashes::read(const fs::path& file, std::size_t block_count, const std::vector<std::size_t>& ordinals) {
  BlockHashes out(block_count);
  // A job with no finished blocks needs no hash file at all.
  if (ordinals.empty()) return out;
  std::string bytes;
  try {
    bytes = read_file(file, static_cast<std::uint64_t>(block_count) * kHashBytes);
  } catch (const Error&) {
    // Any read failure, including a missing file, becomes the invalid-record error.
    invalid_record();
  }
  for (std::size_t ordinal : ordinals) {
    if ((ordinal + 1) * kHashBytes > bytes.size()) invalid_record();
    out.set(ordinal, hex_digest(std::string_view(bytes).substr(ordinal * kHashBytes, kHashBytes)));
  }
  return out;
}

void BlockHashes::write(const fs::path& file, const std::vector<std::size_t>& ordinals) const {
  std::vector<std::pair<std::uint64_t, std::string>> records;
  records.reserve(ordinals.size());
  for (std::size_t ordinal : ordinals)
    records.emplace_back(static_cast<std::uint64_t>(ordinal) * kHashBytes, raw_digest(hash(ordinal)));
  write_records_in_place(file, static_cast<std::uint64_t>(hashes_.size()) * kHashBytes, records);
}

}  // namespace velotrasan::matrix
