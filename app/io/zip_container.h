#pragma once
// Read-only inspection of ZIP containers (XLSX workbooks, transfer packages),
// and a writer of plain archives of stored entries (transfer packages).
//
// The entry list comes from libzip; what libzip has no getter for (the raw
// general-purpose flags, the raw stored name) is read from the central
// directory directly, so every entry carries the fields a safety check needs:
// declared sizes, compression method, encryption bit, creator system and
// external attributes (symbolic links), and the archive knows its duplicate
// names. Entries are inflated only through a reader that stops as soon as
// more bytes than the caller's cap come out, whatever the archive declares.
//
// A password-protected Office document is not a ZIP archive but an OLE
// compound file; it is recognised by its signature and reported as
// OleWorkbook.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.h"
#include "app/core/files.h"

namespace velotrasan::io {

// The archive cannot be read (damaged, inconsistent, unsupported feature).
VELOTRASAN_ERROR_KIND(ZipError, Error)
// The input is not a ZIP archive at all.
VELOTRASAN_ERROR_KIND(NotZipArchive, ZipError)
// The input is an OLE compound file: a password-protected (encrypted) Office
// workbook or a legacy .xls file, never an .xlsx container.
VELOTRASAN_ERROR_KIND(OleWorkbook, NotZipArchive)
// An entry inflated (or declares) more bytes than the caller allowed.
VELOTRASAN_ERROR_KIND(ZipEntryTooLarge, ZipError)
// An entry whose encryption flag is set was asked for.
VELOTRASAN_ERROR_KIND(ZipEntryEncrypted, ZipError)
// An entry that the caller needs is absent.
VELOTRASAN_ERROR_KIND(ZipEntryMissing, ZipError)

// First bytes of an OLE/CFB compound file.
inline constexpr std::string_view kOleSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// True when `head` (the first bytes of a file) starts with the OLE signature.
bool has_ole_signature(std::string_view head) noexcept;

// True when an entry name, read as a path with "/" separators, is absolute
// or has a ".." component.
bool is_unsafe_entry_path(std::string_view name) noexcept;

// One central-directory record. Sizes are the declared ones.
struct ZipEntry {
  static constexpr std::uint16_t kFlagEncrypted = 0x0001;
  static constexpr std::uint8_t kSystemUnix = 3;

  std::size_t index = 0;                 // position in central-directory order
  std::string name{};                    // UTF-8 (legacy code page names converted)
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint16_t compression_method = 0;  // 0 stored, 8 deflated, ...
  std::uint16_t flags = 0;               // general-purpose bit flags
  std::uint8_t creator_system = 0;       // high byte of "version made by"
  std::uint32_t external_attributes = 0;

  bool encrypted() const noexcept { return (flags & kFlagEncrypted) != 0; }
  bool is_directory() const noexcept { return !name.empty() && name.back() == '/'; }
  // Unix mode (high 16 bits of the external attributes) when made on Unix, else 0.
  std::uint32_t unix_mode() const noexcept;
  bool is_symlink() const noexcept;
};

class ZipArchive;

// Streams the inflated bytes of one entry. Never hands out, nor asks libzip
// for, more than cap + 1 bytes: the byte past the cap raises
// ZipEntryTooLarge. Must not outlive its archive; not thread-safe.
class ZipEntryReader {
public:
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&& other) noexcept;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Fills up to `size` bytes; returns 0 at the end of the entry. Throws
  // ZipEntryTooLarge past the cap, and ZipError on damaged data: a CRC or a
  // length differing from the declared size is detected at the end.
  std::size_t read(char* buffer, std::size_t size);
  std::uint64_t bytes_read() const noexcept { return total_; }
  const ZipEntry& entry() const noexcept { return *entry_; }

private:
  friend class ZipArchive;
  ZipEntryReader(void* file, const ZipEntry* entry, std::uint64_t cap) noexcept
      : file_(file), entry_(entry), cap_(cap) {}
  void close() noexcept;

  void* file_ = nullptr;  // zip_file_t
  const ZipEntry* entry_ = nullptr;
  std::uint64_t cap_ = 0;
  std::uint64_t total_ = 0;
  bool finished_ = false;
};

// A ZIP archive opened read-only. Movable, not copyable, not thread-safe.
class ZipArchive {
public:
  // Takes ownership of the archive bytes. Throws OleWorkbook, NotZipArchive
  // or ZipError.
  static ZipArchive from_bytes(std::string bytes);
  // Opens a file. Throws OleWorkbook, NotZipArchive, ZipError, or IoError
  // when the file cannot be opened.
  static ZipArchive open_file(const std::filesystem::path& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Central-directory order.
  const std::vector<ZipEntry>& entries() const noexcept;
  // Sum of the declared uncompressed sizes (saturates at UINT64_MAX).
  std::uint64_t total_uncompressed_size() const noexcept;
  // Names stored more than once, each listed once, in order of first occurrence.
  std::vector<std::string> duplicate_names() const;
  // First entry with exactly this name, or nullptr.
  const ZipEntry* find(std::string_view name) const noexcept;
  // Like find, but throws ZipEntryMissing.
  const ZipEntry& at(std::string_view name) const;

  // Opens an entry for streaming with a cap on inflated bytes. Throws
  // ZipEntryTooLarge at once when the declared size is above the cap,
  // ZipEntryEncrypted for an encrypted entry, ZipError otherwise.
  ZipEntryReader open_entry(const ZipEntry& entry, std::uint64_t max_bytes) const;
  // Reads a whole entry under the same cap.
  std::string read_entry(const ZipEntry& entry, std::uint64_t max_bytes) const;

private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// Writes a ZIP file front to back: entries stored uncompressed, without
// ZIP64 extensions, each marked as a regular Unix file with permissions 0600
// and the ZIP default time stamp (1980-01-01 00:00:00). Every entry's CRC-32
// and sizes follow its data in a data descriptor, so nothing is written
// twice and the SHA-256 of the whole file is known when it is finished. The
// file is created exclusively; the caller removes it after a failure.
class ZipStoredWriter {
public:
  // Throws IoError (ConflictError when the file exists).
  explicit ZipStoredWriter(const std::filesystem::path& path);
  ~ZipStoredWriter();
  ZipStoredWriter(const ZipStoredWriter&) = delete;
  ZipStoredWriter& operator=(const ZipStoredWriter&) = delete;

  void begin_entry(const std::string& name);
  void write(const char* data, std::size_t size);
  void end_entry();
  // Writes the central directory, flushes and forces the file to disk.
  // ZipError when an entry or the archive would need ZIP64.
  void finish();

  std::uint64_t size() const noexcept { return offset_; }
  // SHA-256 (64 hex) of every byte written; after finish.
  const std::string& sha256() const noexcept { return sha256_; }

private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  void emit(const std::string& bytes);
  void emit(const char* data, std::size_t size);

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<Entry> entries_;
  bool in_entry_ = false;
  std::uint64_t offset_ = 0;
  std::unique_ptr<Sha256> hash_;
  std::string sha256_;
};

}  // namespace velotrasan::io
