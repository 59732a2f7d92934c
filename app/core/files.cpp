/*
 * File, time and digest utilities for the service: UTC timestamps at microsecond precision,
 * SHA-256 of bytes and files (with a memo keyed by path and file identity), reads and writes past
 * the page cache through O_DIRECT with fallbacks, path containment checks, and durable writes.
 * Durable writes go to a hidden temporary beside the target, which is fsynced and then renamed
 * either over the target or only when the target is absent, after which the directory is fsynced;
 * on failure the temporary is removed. Failures surface as IoError, ConflictError or ValueError
 * carrying the path. Named fault points call a process-wide hook when one is set.
 */
#include "app/core/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "app/core/digest_memo.h"
#include "app/core/errors.h"

namespace velotrasan {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on destruction; close() leaves -1 behind, so a later close or
// the destructor does nothing.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// write may accept fewer bytes than asked, so this loops until every byte is written; EINTR
// retries, and any other error throws with the path.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Dosya yazılamadı: " + path.string() + ": " + errno_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fsync_or_throw(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) throw IoError("Dosya diske yazılamadı: " + path.string() + ": " + errno_text(errno));
}

// Creates `path` exclusively and returns the descriptor; EEXIST → ConflictError.
int create_exclusive(const fs::path& path) {
  // O_EXCL fails if anything already sits at the path, so two callers never share one temporary;
  // O_CLOEXEC keeps the descriptor out of processes started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) throw ConflictError("Dosya zaten var: " + path.string());
    throw IoError("Dosya oluşturulamadı: " + path.string() + ": " + errno_text(errno));
  }
  return fd;
}

std::string with_newline(std::string text, WriteOptions options) {
  if (options.final_newline) text.push_back('\n');
  return text;
}

}  // namespace

// Example: target /d/run.json gives /d/.run.json.<32 hex>.tmp. Staying in the same directory keeps
// the later rename on one file system.
fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + random_hex_id() + ".tmp");
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  // Shortest accepted name is 39 characters: leading dot, one name character, the dot before the
  // id, 32 hex digits and ".tmp".
  if (name.size() < 1 + 1 + 1 + 32 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
  const std::string_view hex = name.substr(name.size() - suffix.size() - 32, 32);
  // The character just before the 32 hex digits must be the dot that temporary_beside puts there.
  if (name[name.size() - suffix.size() - 33] != '.') return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Truncated to microseconds, the precision that format_timestamp writes and parse_timestamp reads
// back.
TimePoint utc_now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

std::string format_timestamp(TimePoint t) {
  auto us = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before the epoch need borrowing: us = -1 gives secs 0
  // and frac -1, which become secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // Always UTC with an explicit +00:00 offset and exactly six fractional digits, so the text
  // parses back to the same value.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

TimePoint parse_timestamp(std::string_view text) {
  // YYYY-MM-DD[T ]HH:MM[:SS[.ffffff]](Z|±HH:MM|±HHMM)
  auto fail = [&]() -> TimePoint { throw ValueError("Geçersiz zaman damgası: " + std::string(text)); };
  // Reads exactly n ASCII digits starting at pos; returns false when the text is too short or any
  // of them is not a digit.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int year, mon, day, hour, minute, sec = 0;
  // Date, hour and minute sit at fixed positions, so at least 16 characters are required; the
  // separator may be T, t or a space.
  if (!digits(0, 4, year) || text.size() < 16 || text[4] != '-' || !digits(5, 2, mon) || text[7] != '-' ||
      !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(11, 2, hour) ||
      text[13] != ':' || !digits(14, 2, minute))
    return fail();
  std::size_t pos = 16;
  long micro = 0;
  // Seconds are optional, and a fraction (after '.' or ',') is only accepted after seconds.
  if (pos < text.size() && text[pos] == ':') {
    if (!digits(pos + 1, 2, sec)) return fail();
    pos += 3;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      int ndig = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Digits past the sixth are consumed but dropped, which truncates rather than rounds;
        // fewer digits are scaled up, so ".5" becomes 500000 microseconds.
        if (ndig < 6) micro = micro * 10 + (text[pos] - '0');
        ++ndig;
        ++pos;
      }
      if (ndig == 0) return fail();
      for (int i = ndig; i < 6; ++i) micro *= 10;
    }
  }
  // A time with no zone offset is rejected rather than assumed to be UTC.
  if (pos >= text.size()) return fail();  // an offset is required
  long offset_sec = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int sign = text[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(pos + 1, 2, oh)) return fail();
    std::size_t mpos = pos + 3;
    // The colon is optional, so +0530 and +05:30 both give 19800 seconds; the sign applies to the
    // whole offset, so -05:30 gives -19800.
    if (mpos < text.size() && text[mpos] == ':') ++mpos;
    if (!digits(mpos, 2, om)) return fail();
    pos = mpos + 2;
    offset_sec = sign * (oh * 3600L + om * 60L);
  } else {
    return fail();
  }
  // A seconds value of 60 is accepted and rolls into the next minute; ymd.ok() below also rejects
  // days past the month's length, such as the 29th of February in a common year.
  if (pos != text.size() || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || sec > 60)
    return fail();
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(mon)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return fail();
  auto days = std::chrono::sys_days{ymd};
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00 UTC.
  auto tp = std::chrono::time_point_cast<std::chrono::microseconds>(days) + std::chrono::hours(hour) +
            std::chrono::minutes(minute) + std::chrono::seconds(sec) - std::chrono::seconds(offset_sec) +
            std::chrono::microseconds(micro);
  return TimePoint(tp.time_since_epoch());
}

// ---- hashing -------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 başlatılamadı.");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}
// Each digest byte becomes two lowercase hex characters, high nibble first: 0xA5 gives "a5".
std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  return out;
}

std::string sha256_bytes(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

// Reads in 1 MiB blocks, retrying on EINTR; the fadvise call is only a hint, and its result is
// ignored.
std::string sha256_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw IoError("Dosya okunamadı: " + path.string() + ": " + errno_text(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Dosya okunamadı: " + path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  return h.hex_digest();
}

// ---- files past the page cache -------------------------------------------------------

UncachedFd::UncachedFd(const fs::path& path, int flags, unsigned mode) {
  // If the file system refuses O_DIRECT with EINVAL, the file is opened again without it, and
  // direct_ records which mode is in use; any other failure leaves fd_ at -1 with errno set for
  // the caller.
  fd_ = ::open(path.c_str(), flags | O_DIRECT, mode);
  direct_ = fd_ >= 0;
  if (!direct_ && errno == EINVAL) fd_ = ::open(path.c_str(), flags, mode);
}

UncachedFd::~UncachedFd() { close(); }

void UncachedFd::use_page_cache() noexcept {
  // Clearing O_DIRECT on the open descriptor lets later reads and writes of unaligned lengths or
  // offsets go through the page cache.
  if (direct_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_DIRECT);
  direct_ = false;
}

int UncachedFd::close() noexcept {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

void AlignedChunk::Free::operator()(char* p) const noexcept { std::free(p); }

// The buffer is aligned to UncachedFd::kAlignment because O_DIRECT transfers need an aligned
// memory address.
AlignedChunk::AlignedChunk() : data_(static_cast<char*>(std::aligned_alloc(UncachedFd::kAlignment, kBytes))) {
  if (!data_) throw std::bad_alloc();
}

UncachedFileWriter::UncachedFileWriter(const fs::path& path, unsigned mode)
    : path_(path), file_(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode) {
  // errno still holds the result of the open, because the constructor only retries on EINVAL.
  if (file_.get() < 0 && errno == EEXIST) throw ConflictError("Dosya zaten var: " + path.string());
  if (file_.get() < 0) throw IoError("Dosya oluşturulamadı: " + path.string() + ": " + errno_text(errno));
}

void UncachedFileWriter::write(const char* data, std::size_t size) {
  while (size > 0) {
    // Fills the chunk buffer and writes it as soon as it is full, so while in direct mode only
    // whole chunks go to disk.
    const std::size_t take = std::min(size, kChunkBytes - buffered_);
    std::memcpy(buffer_.data() + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    if (buffered_ == kChunkBytes) flush_chunk();
  }
}

void UncachedFileWriter::flush_chunk() {
  // A tail whose length is not a multiple of the alignment cannot go through O_DIRECT, so the
  // descriptor switches to the page cache first.
  if (buffered_ % kAlignment != 0) file_.use_page_cache();
  for (std::size_t done = 0; done < buffered_;) {
    const ssize_t n = ::write(file_.get(), buffer_.data() + done, buffered_ - done);
    if (n < 0 && errno == EINTR) continue;
    // Some file systems accept an O_DIRECT open but refuse the write; the same range is then
    // retried through the page cache.
    if (n < 0 && errno == EINVAL && file_.direct()) {
      file_.use_page_cache();
      continue;
    }
    if (n < 0) throw IoError("Dosyaya yazılamadı: " + path_.string() + ": " + errno_text(errno));
    done += static_cast<std::size_t>(n);
    // After a short write the file offset is no longer aligned, so the rest of the chunk must go
    // through the page cache.
    if (done % kAlignment != 0) file_.use_page_cache();
  }
  buffered_ = 0;
}

// Writes the remaining bytes and fsyncs before closing, so the data is on disk when this returns.
void UncachedFileWriter::finish() {
  flush_chunk();
  if (::fsync(file_.get()) != 0) throw IoError("Dosya diske yazılamadı: " + path_.string() + ": " + errno_text(errno));
  file_.close();
}

UncachedFileReader::UncachedFileReader(const fs::path& path) : path_(path), file_(path, O_RDONLY | O_CLOEXEC) {
  if (file_.get() < 0) throw IoError("Dosya okunamadı: " + path.string() + ": " + errno_text(errno));
}

std::string_view UncachedFileReader::next(std::size_t max) {
  // Every request is a whole aligned chunk at an aligned offset: only the
  // last one comes back short.
  while (begin_ == end_) {
    // Asks for a whole chunk each time the buffer runs dry; the view returned points into the
    // internal buffer and stays valid only until the next read.
    const ssize_t n = ::read(file_.get(), buffer_.data(), AlignedChunk::kBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && file_.direct()) {
      file_.use_page_cache();
      continue;
    }
    if (n < 0) throw IoError("Dosya okunamadı: " + path_.string() + ": " + errno_text(errno));
    // An empty view signals end of file.
    if (n == 0) return {};
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t take = std::min(max, end_ - begin_);
  const std::string_view bytes(buffer_.data() + begin_, take);
  begin_ += take;
  return bytes;
}

// Returns fewer than size bytes only when the file ends first.
std::size_t UncachedFileReader::read(char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::string_view bytes = next(size - done);
    if (bytes.empty()) break;
    std::memcpy(data + done, bytes.data(), bytes.size());
    done += bytes.size();
  }
  return done;
}

std::string sha256_file_uncached(const fs::path& path) {
  UncachedFileReader reader(path);
  Sha256 h;
  for (std::string_view bytes = reader.next(); !bytes.empty(); bytes = reader.next())
    h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

namespace {

// What identifies a file's content for the digest memo.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  std::uintmax_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Device, inode, size and both change times in nanoseconds: replacing the file by rename,
// rewriting it or changing its metadata alters at least one of them, so a stored digest is not
// reused for different content.
FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw IoError("Dosya okunamadı: " + path.string() + ": " + errno_text(errno));
  return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                      static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

struct DigestMemoEntry {
  FileIdentity identity;
  std::string digest;
};

std::mutex digest_memo_mutex;
std::unordered_map<std::string, DigestMemoEntry> digest_memo;
std::atomic<std::uint64_t> digest_memo_reads{0};
// When the memo is full and a new path arrives, the whole map is cleared rather than evicting a
// single entry.
constexpr std::size_t kDigestMemoPaths = 65536;

}  // namespace

std::string sha256_file_cached(const fs::path& path) {
  const std::string key = path.string();
  // The file is described before hashing, and no lock is held during the read, so other threads
  // are not held up by a large file.
  const FileIdentity before = identity_of(path);
  {
    std::lock_guard lock(digest_memo_mutex);
    auto it = digest_memo.find(key);
    if (it != digest_memo.end() && it->second.identity == before) return it->second.digest;
  }
  // Counts actual reads (memo misses), which sha256_file_cached_reads reports.
  digest_memo_reads.fetch_add(1, std::memory_order_relaxed);
  std::string digest = sha256_file(path);
  // Kept only when the file did not change while it was read.
  if (identity_of(path) == before) {
    std::lock_guard lock(digest_memo_mutex);
    if (digest_memo.size() >= kDigestMemoPaths && !digest_memo.count(key)) digest_memo.clear();
    digest_memo[key] = DigestMemoEntry{before, digest};
  }
  return digest;
}

std::uint64_t sha256_file_cached_reads() noexcept { return digest_memo_reads.load(std::memory_order_relaxed); }

std::string random_hex_id() {
  unsigned char bytes[16];
  // 16 random bytes from OpenSSL become 32 lowercase hex characters, the form is_temporary_name
  // checks for.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("Rastgele kimlik üretilemedi.");
  static const char* hex = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  return out;
}

// ---- paths ---------------------------------------------------------------

fs::path resolve_path(const fs::path& p) {
  // Falls back to the input when absolute() fails, and to lexical normalisation when
  // weakly_canonical fails; otherwise symlinks in the existing part of the path are resolved.
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

// Compares resolved paths component by component, so /data/runs2 does not count as inside
// /data/runs the way a string prefix would; a candidate equal to the base passes, and the resolved
// candidate is returned.
fs::path ensure_within(const fs::path& base, const fs::path& candidate) {
  fs::path rbase = resolve_path(base);
  fs::path rcand = resolve_path(candidate);
  auto b = rbase.begin();
  auto c = rcand.begin();
  for (; b != rbase.end(); ++b, ++c) {
    if (b->empty()) continue;  // trailing separator of the base
    if (c == rcand.end() || *b != *c) throw ValueError("Guvenli olmayan yol reddedildi: " + rcand.string());
  }
  return rcand;
}

// ---- writes --------------------------------------------------------------

std::string json_text(const nlohmann::ordered_json& value) {
  // Indents by two spaces; with the replace handler, invalid UTF-8 in strings is substituted
  // instead of throwing.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Persists rename and create entries in the directory; failures are ignored because the data
// itself was already fsynced.
void fsync_directory(const fs::path& dir) noexcept {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void atomic_write_with(const fs::path& target, const std::function<void(const fs::path&)>& produce) {
  fs::path tmp = temporary_beside(target);
  { Fd reserve(create_exclusive(tmp)); }
  try {
    produce(tmp);
    // Reopened only to fsync, because produce may have written the file through descriptors of its
    // own.
    Fd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw IoError("Dosya açılamadı: " + tmp.string() + ": " + errno_text(errno));
    fsync_or_throw(fd.get(), tmp);
    fd.close();
    // rename replaces the target in one step, so readers see either the old file or the complete
    // new one.
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      throw IoError("Dosya yerine konamadı: " + target.string() + ": " + errno_text(errno));
  } catch (...) {
    // Any failure, including one thrown by produce, removes the temporary before rethrowing.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  fsync_directory(target.parent_path());
}

void atomic_write_bytes(const fs::path& target, std::string_view bytes) {
  atomic_write_with(target, [&](const fs::path& tmp) {
    // O_TRUNC because the reserved temporary already exists.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) throw IoError("Dosya açılamadı: " + tmp.string() + ": " + errno_text(errno));
    write_all(fd.get(), bytes, tmp);
  });
}

void atomic_write_json(const fs::path& target, const nlohmann::ordered_json& value, WriteOptions options) {
  atomic_write_bytes(target, with_newline(json_text(value), options));
}

namespace {

std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
StorageFaultHook& fault_hook() {
  static StorageFaultHook hook;
  return hook;
}

}  // namespace

void set_storage_fault_hook(StorageFaultHook hook) {
  std::lock_guard lock(fault_mutex());
  fault_hook() = std::move(hook);
}

// The hook is copied under the lock and called outside it, so a hook may itself call
// set_storage_fault_hook without deadlocking; without a hook this does nothing.
void storage_fault_point(std::string_view point) {
  StorageFaultHook hook;
  {
    std::lock_guard lock(fault_mutex());
    hook = fault_hook();
  }
  if (hook) hook(point);
}

// The temporary is left for the caller to rename; it is removed only when writing it fails.
fs::path write_temporary_beside(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = temporary_beside(target);
  try {
    Fd fd(create_exclusive(tmp));
    write_all(fd.get(), bytes, tmp);
    fsync_or_throw(fd.get(), tmp);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  storage_fault_point("temporary_written");
  return tmp;
}

void exclusive_write_bytes(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling symlink counts as an existing target;
  // rename_no_replace still makes the final check.
  if (fs::exists(fs::symlink_status(target, ec))) throw ConflictError("Dosya zaten var: " + target.string());
  const fs::path tmp = temporary_beside(target);
  try {
    {
      Fd fd(create_exclusive(tmp));
      storage_fault_point("exclusive_write_created");
      write_all(fd.get(), bytes, tmp);
      fsync_or_throw(fd.get(), tmp);
    }
    try {
      rename_no_replace(tmp, target);
    } catch (const ConflictError&) {
      // Rethrown with a message that names the target instead of the temporary.
      throw ConflictError("Dosya zaten var: " + target.string());
    }
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
}

void exclusive_write_json(const fs::path& target, const nlohmann::ordered_json& value, WriteOptions options) {
  exclusive_write_bytes(target, with_newline(json_text(value), options));
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE checks and moves in one step, failing with EEXIST when `to` exists; it is
  // called through syscall directly.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) throw ConflictError("Hedef zaten var: " + to.string());
    throw IoError("Yeniden adlandırılamadı: " + from.string() + " -> " + to.string() + ": " + errno_text(err));
  }
  fsync_directory(to.parent_path());
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& path) {
  std::error_code ec;
  // Errors from creating the parent are ignored; a missing directory shows up as the open failure
  // below.
  fs::create_directories(path.parent_path(), ec);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw IoError("Kilit dosyası açılamadı: " + path.string() + ": " + errno_text(errno));
  int rc;
  // Non-blocking: a lock held through another open file gives EWOULDBLOCK and becomes
  // ConflictError instead of waiting. The lock lasts as long as the descriptor.
  while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) throw ConflictError("Kilit başka bir süreçte: " + path.string());
    throw IoError("Kilit alınamadı: " + path.string() + ": " + errno_text(err));
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- reads ---------------------------------------------------------------

std::string read_file(const fs::path& path, std::uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw IoError("Dosya okunamadı: " + path.string() + ": " + errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Dosya okunamadı: " + path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    // Checked before appending, so a file larger than max_bytes throws without ever holding more
    // than max_bytes.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes)
      throw IoError("Dosya beklenenden büyük: " + path.string());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
template <class Json>
Json parse_json_text(const fs::path& path) {
  std::string text = read_file(path);
  std::string_view view = text;
  // A leading UTF-8 byte order mark is skipped before parsing.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  try {
    return Json::parse(view);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError("Geçersiz JSON dosyası: " + path.string() + ": " + e.what());
  }
}
}  // namespace

nlohmann::json read_json_file(const fs::path& path) { return parse_json_text<nlohmann::json>(path); }
nlohmann::ordered_json read_ordered_json_file(const fs::path& path) {
  return parse_json_text<nlohmann::ordered_json>(path);
}

void remove_tree_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Joins the string "msg" fields of the detail items with "; ", and falls back to a generic message
// when none are found.
std::string RecordValidationError::summarise(const nlohmann::json& details) {
  std::string out;
  if (details.is_array()) {
    for (const auto& d : details) {
      if (!out.empty()) out += "; ";
      if (d.contains("msg") && d["msg"].is_string()) out += d["msg"].get<std::string>();
    }
  }
  return out.empty() ? "Geçersiz kayıt." : out;
}

}  // namespace velotrasan
