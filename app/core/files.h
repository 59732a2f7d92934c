#pragma once
// File disciplines shared by every module: hashing, path confinement, the
// atomic and exclusive JSON writes, atomic file replacement, no-replace
// renames and random identifiers. Nothing else in the code base writes
// state files by other means.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velotrasan {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// Current time in UTC, microsecond resolution.
TimePoint utc_now();
// ISO 8601 with offset, e.g. "2026-01-02T03:04:05.123456+00:00".
std::string format_timestamp(TimePoint t);
// Accepts any ISO 8601 date-time with an offset ("Z" or +hh:mm); throws ValueError.
TimePoint parse_timestamp(std::string_view text);

// Lower-case hex SHA-256.
std::string sha256_bytes(std::string_view data);
// Reads the file in 1 MiB chunks; throws IoError.
std::string sha256_file(const fs::path& path);

// Incremental SHA-256 for callers that stream.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::string hex_digest();  // finishes the hash

private:
  void* ctx_;
};

// 32 lower-case hex characters from a cryptographic random source.
std::string random_hex_id();

// Resolves both paths (absolute, symbolic links and ".." followed, also for
// parts that do not exist yet) and returns the resolved candidate when it lies
// at or below the resolved base; otherwise throws ValueError
// "Guvenli olmayan yol reddedildi: <resolved candidate>".
fs::path ensure_within(const fs::path& base, const fs::path& candidate);
// Resolution used by ensure_within: weakly_canonical of the absolute path.
fs::path resolve_path(const fs::path& p);

// JSON text as written by the atomic/exclusive writes: indent 2, UTF-8 kept
// (invalid UTF-8 replaced), insertion order of ordered_json kept.
std::string json_text(const nlohmann::ordered_json& value);

// The temporary the write disciplines use beside `target`:
// ".{name}.{32 hex}.tmp". A start-up sweep removes such names that a killed
// process left (is_temporary_name).
fs::path temporary_beside(const fs::path& target);
bool is_temporary_name(std::string_view name);

struct WriteOptions {
  bool final_newline = false;
};

// Writes `value` to `target` through an exclusive temporary
// ".{name}.{32 hex}.tmp" beside it, fsync, one rename over the target. The
// temporary is removed in any case. Throws IoError.
void atomic_write_json(const fs::path& target, const nlohmann::ordered_json& value,
                       WriteOptions options = {});
// Same discipline for arbitrary bytes.
void atomic_write_bytes(const fs::path& target, std::string_view bytes);
// The first half of that discipline for a caller that places several files
// together: writes `bytes` to a new temporary ".{name}.{32 hex}.tmp" beside
// `target` (fsync) and returns its path; the caller renames it into place
// and removes it on failure. Throws IoError.
fs::path write_temporary_beside(const fs::path& target, std::string_view bytes);
// Same discipline where the caller writes the temporary file itself (for
// example a library that only writes to a path). `produce` receives the
// temporary path; the file it leaves there is fsynced and renamed.
void atomic_write_with(const fs::path& target, const std::function<void(const fs::path&)>& produce);

// Creates `target` exclusively (fails with ConflictError when it exists):
// the content goes to a temporary ".{name}.{32 hex}.tmp" beside it (fsync)
// that is then moved into place by the no-replace rename, so the record is
// either absent or complete, also after a kill. Throws IoError on other
// failures.
void exclusive_write_json(const fs::path& target, const nlohmann::ordered_json& value,
                          WriteOptions options = {});
void exclusive_write_bytes(const fs::path& target, std::string_view bytes);

// Test seam: named points of the write disciplines and of the catalogs'
// publishing where a test may end the process ("exclusive_write_created":
// an exclusive write's temporary exists, nothing is written yet;
// "temporary_written": write_temporary_beside's file is complete). The hook
// is process-wide; an empty function removes it. Not for production use.
using StorageFaultHook = std::function<void(std::string_view point)>;
void set_storage_fault_hook(StorageFaultHook hook);
void storage_fault_point(std::string_view point);

// Renames `from` to `to` only if `to` does not exist (renameat2 with
// RENAME_NOREPLACE). Throws ConflictError when the target exists, IoError
// otherwise.
void rename_no_replace(const fs::path& from, const fs::path& to);

// An exclusive advisory lock (flock) on a lock file, held for the life of
// the object; the kernel drops it when the process ends, however it ends.
// Two holders in one process exclude each other as two processes do.
class ExclusiveFileLock {
public:
  // Creates the file (and its folder) when missing. Throws ConflictError
  // when another holder has the lock, IoError on other failures.
  explicit ExclusiveFileLock(const fs::path& path);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
  int fd_ = -1;
};

// A file descriptor opened past the page cache (O_DIRECT) where the file
// system allows it, that goes through the cache from the first transfer the
// alignment rules refuse on. Closed with the object.
class UncachedFd {
public:
  static constexpr std::size_t kAlignment = 4096;

  // ::open with O_DIRECT added, then without it when the file system
  // refuses it; -1 (errno set) as ::open.
  UncachedFd(const fs::path& path, int flags, unsigned mode = 0);
  ~UncachedFd();
  UncachedFd(const UncachedFd&) = delete;
  UncachedFd& operator=(const UncachedFd&) = delete;

  int get() const noexcept { return fd_; }
  bool direct() const noexcept { return direct_; }
  // Every later transfer goes through the page cache.
  void use_page_cache() noexcept;
  // Closes now; the result of ::close.
  int close() noexcept;

private:
  int fd_ = -1;
  bool direct_ = false;
};

// One chunk of memory aligned for transfers past the page cache.
class AlignedChunk {
public:
  static constexpr std::size_t kBytes = 1 << 20;
  AlignedChunk();  // std::bad_alloc
  char* data() const noexcept { return data_.get(); }

private:
  struct Free {
    void operator()(char* p) const noexcept;
  };
  std::unique_ptr<char, Free> data_;
};

// Writes a new file (created exclusively with `mode`) from a stream of
// bytes, whole aligned chunks past the page cache (O_DIRECT) where the file
// system allows it, the rest through it: for large files that are read back
// at most once. ConflictError when the file exists, IoError on other
// failures; a partly written file is left for the caller to remove.
class UncachedFileWriter {
public:
  static constexpr std::size_t kAlignment = UncachedFd::kAlignment;
  static constexpr std::size_t kChunkBytes = AlignedChunk::kBytes;

  explicit UncachedFileWriter(const fs::path& path, unsigned mode = 0644);
  UncachedFileWriter(const UncachedFileWriter&) = delete;
  UncachedFileWriter& operator=(const UncachedFileWriter&) = delete;

  void write(const char* data, std::size_t size);
  // Writes what is buffered and forces the file to disk (fsync).
  void finish();

private:
  void flush_chunk();

  fs::path path_;
  UncachedFd file_;
  AlignedChunk buffer_;
  std::size_t buffered_ = 0;
};

// Reads a file from its start, past the page cache (O_DIRECT) where the
// file system allows it: for large files read once, which then neither
// crowd the cache nor wait for it. IoError on failure.
class UncachedFileReader {
public:
  explicit UncachedFileReader(const fs::path& path);
  UncachedFileReader(const UncachedFileReader&) = delete;
  UncachedFileReader& operator=(const UncachedFileReader&) = delete;

  // Up to `size` bytes, fewer only at the end of the file (0 there).
  std::size_t read(char* data, std::size_t size);
  // The next bytes read, at most `max`, valid until the next call; empty at
  // the end of the file.
  std::string_view next(std::size_t max = SIZE_MAX);

private:
  fs::path path_;
  UncachedFd file_;
  AlignedChunk buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// SHA-256 of a large file read once (UncachedFileReader).
std::string sha256_file_uncached(const fs::path& path);

// fsync of a directory (after a rename inside it); errors ignored.
void fsync_directory(const fs::path& dir) noexcept;

// Reads a whole file; throws IoError. `max_bytes` guards against huge files.
std::string read_file(const fs::path& path, std::uint64_t max_bytes = UINT64_MAX);
// Reads and parses a JSON file (a leading byte-order mark is accepted);
// throws IoError or ValueError.
nlohmann::json read_json_file(const fs::path& path);
nlohmann::ordered_json read_ordered_json_file(const fs::path& path);

// Removes a tree, ignoring errors.
void remove_tree_quietly(const fs::path& path) noexcept;

// Digest memo keyed on the file's identity (device, inode, size, times in ns; app/core/digest_memo.h
// counts its reads): an unchanged file is not hashed again. Thread-safe; shared process-wide.
std::string sha256_file_cached(const fs::path& path);

}  // namespace velotrasan
