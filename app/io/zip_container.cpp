/*
 * Reads ZIP archives from memory or from a file through libzip, and writes uncompressed ZIP files.
 * Before libzip opens an archive, the central directory is parsed by hand. load_entries then
 * requires the entry count and every raw name to match what libzip reports, and it carries over
 * the flags and creator system that libzip's getters do not return. Entries are read through
 * ZipEntryReader, which enforces a byte cap and checks the declared length. ZipStoredWriter
 * streams entries using data descriptors, then writes the central directory and fsyncs. It hashes
 * every byte it emits with SHA-256.
 */
#include "app/io/zip_container.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velotrasan::io {
namespace {

// These are the Unix file-type bits of st_mode, which sit in the high 16 bits of an entry's
// external attributes.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

// ---------------------------------------------------------------------------
// Little-endian field access over a bounded byte view.

std::uint16_t le16(const unsigned char* p) noexcept {
  // The caller must guarantee two readable bytes; for example, bytes 0x50 0x4B give 0x4B50.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// The low 32-bit half comes first, so eight readable bytes are required.
std::uint64_t le64(const unsigned char* p) noexcept {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Every structural inconsistency ends up as a ZipError carrying this prefix.
[[noreturn]] void damaged(const std::string& what) {
  throw ZipError("ZIP arşivi bozuk: " + what);
}

// Random access to the archive bytes, in memory or in a file.
class ByteSource {
public:
  // The view does not own the bytes, so they must outlive the source.
  explicit ByteSource(std::string_view memory) : memory_(memory), size_(memory.size()) {}
  // The stream is borrowed; read() repositions it on every call.
  explicit ByteSource(std::ifstream& file, std::uint64_t size) : file_(&file), size_(size) {}

  std::uint64_t size() const noexcept { return size_; }

  // Bytes [offset, offset + length); the range must lie inside the source.
  std::string read(std::uint64_t offset, std::uint64_t length) const {
    // The check is written as a subtraction so that a huge offset plus length cannot wrap. For
    // example, offset 10 with length near UINT64_MAX is rejected rather than passing.
    if (offset > size_ || length > size_ - offset) damaged("merkezi dizin dosya sınırlarının dışında");
    if (!file_) return std::string(memory_.substr(offset, length));
    std::string out(length, '\0');
    // This clears eof/fail left by an earlier read; otherwise seekg and read would do nothing.
    file_->clear();
    file_->seekg(static_cast<std::streamoff>(offset));
    file_->read(out.data(), static_cast<std::streamsize>(length));
    if (!*file_) throw IoError("Arşiv dosyası okunamadı.");
    return out;
  }

private:
  std::string_view memory_;
  std::ifstream* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// What the central directory holds beyond libzip's getters.
struct RawRecord {
  // These are the name bytes exactly as stored, with no encoding conversion, for comparison with
  // libzip's raw name.
  std::string raw_name;
  std::uint16_t flags = 0;
  std::uint8_t creator_system = 0;
};

// Where the central directory starts, how many bytes it spans, and how many records it declares.
struct DirectoryLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

constexpr std::uint32_t kSigEocd = 0x06054b50;
constexpr std::uint32_t kSigZip64Locator = 0x07064b50;
constexpr std::uint32_t kSigZip64Eocd = 0x06064b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
// These are the fixed-part sizes of each record, without their variable-length name, extra or
// comment fields.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralSize = 46;

// Finds the end-of-central-directory record (scanning back over a possible
// archive comment) and, when its fields are saturated, the ZIP64 record.
DirectoryLocation locate_directory(const ByteSource& src) {
  if (src.size() < kEocdSize) throw NotZipArchive("Dosya bir ZIP arşivi değil.");
  // The record is 22 bytes and may be followed by a comment of up to 65535 bytes, so that is the
  // furthest back it can start. A 100-byte file is read whole.
  const std::uint64_t tail_len = std::min<std::uint64_t>(src.size(), kEocdSize + 0xFFFF);
  const std::uint64_t tail_start = src.size() - tail_len;
  const std::string tail = src.read(tail_start, tail_len);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());

  std::optional<std::size_t> eocd;
  // The scan runs backwards from the last position where a 22-byte record fits, so the match
  // nearest the end wins. With a 22-byte tail, pos starts at 1 and only position 0 is tested.
  for (std::size_t pos = tail.size() - kEocdSize + 1; pos-- > 0;) {
    // The declared comment length at offset 20 must end inside the tail. This drops signature
    // bytes that appear by chance where no complete record fits.
    if (le32(t + pos) == kSigEocd && pos + kEocdSize + le16(t + pos + 20) <= tail.size()) {
      eocd = pos;
      break;
    }
  }
  if (!eocd) throw NotZipArchive("Dosya bir ZIP arşivi değil.");
  const unsigned char* e = t + *eocd;
  // The disk-number fields at 4 and 6 must be zero, and the count on this disk (8) must equal the
  // total count (10).
  if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10)) {
    throw ZipError("Çok parçalı ZIP arşivleri desteklenmiyor.");
  }
  // Directory offset is at 16, size at 12, and total record count at 10.
  DirectoryLocation loc{le32(e + 16), le32(e + 12), le16(e + 10)};
  const std::uint64_t eocd_offset = tail_start + *eocd;
  std::uint64_t directory_end = eocd_offset;

  // A field at its maximum value means the real value is stored in the ZIP64 record.
  const bool saturated = loc.count == 0xFFFF || loc.size == 0xFFFFFFFF || loc.offset == 0xFFFFFFFF;
  // The locator sits directly before the classic record. Without it, the saturated 32-bit values
  // are kept and judged by the checks below.
  if (saturated && eocd_offset >= kZip64LocatorSize) {
    const std::string locator = src.read(eocd_offset - kZip64LocatorSize, kZip64LocatorSize);
    const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
    if (le32(l) == kSigZip64Locator) {
      // Offset 8 of the locator holds the absolute position of the ZIP64 end record.
      const std::uint64_t record_offset = le64(l + 8);
      const std::string record = src.read(record_offset, kZip64EocdSize);
      const auto* r = reinterpret_cast<const unsigned char*>(record.data());
      if (le32(r) != kSigZip64Eocd) damaged("ZIP64 dizin kaydı bulunamadı");
      // The ZIP64 end record holds the total count at 32, the directory size at 40 and the
      // directory offset at 48.
      loc = DirectoryLocation{le64(r + 48), le64(r + 40), le64(r + 32)};
      // The directory must then end before the ZIP64 record rather than before the classic one.
      directory_end = record_offset;
    }
  }
  // The directory must lie wholly before directory_end; the subtraction form avoids overflow.
  if (loc.offset > directory_end || loc.size > directory_end - loc.offset) {
    damaged("merkezi dizin konumu geçersiz");
  }
  // Each record is at least 46 bytes, so for example a 92-byte directory can hold at most 2
  // records. This also bounds the reserve in read_directory.
  if (loc.count > loc.size / kCentralSize) damaged("merkezi dizin kayıt sayısı geçersiz");
  return loc;
}

// Walks the records in directory order, keeping the raw name, flags and creator system of each.
std::vector<RawRecord> read_directory(const ByteSource& src) {
  const DirectoryLocation loc = locate_directory(src);
  const std::string dir = src.read(loc.offset, loc.size);
  const auto* d = reinterpret_cast<const unsigned char*>(dir.data());
  std::vector<RawRecord> records;
  records.reserve(static_cast<std::size_t>(loc.count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < loc.count; ++i) {
    // pos never exceeds dir.size(), because the truncation check below bounds every advance; so
    // this subtraction cannot wrap.
    if (dir.size() - pos < kCentralSize || le32(d + pos) != kSigCentral) {
      damaged("merkezi dizin kaydı okunamadı");
    }
    const unsigned char* h = d + pos;
    // Name length is at 28, extra-field length at 30 and comment length at 32. All three are
    // skipped to reach the next record.
    const std::size_t name_len = le16(h + 28);
    const std::size_t variable = name_len + le16(h + 30) + le16(h + 32);
    if (dir.size() - pos - kCentralSize < variable) damaged("merkezi dizin kaydı kesik");
    RawRecord rec;
    // Byte 5 is the high byte of "version made by", which identifies the creator system.
    rec.creator_system = h[5];
    rec.flags = le16(h + 8);
    rec.raw_name.assign(dir, pos + kCentralSize, name_len);
    records.push_back(std::move(rec));
    pos += kCentralSize + variable;
  }
  return records;
}

// Gives Turkish text for the codes this module expects and falls back to libzip's own message for
// any other code.
std::string describe_zip_error(int code) {
  switch (code) {
    case ZIP_ER_NOZIP: return "ZIP arşivi değil";
    case ZIP_ER_INCONS: return "arşiv tutarsız";
    case ZIP_ER_CRC: return "CRC denetimi başarısız";
    case ZIP_ER_COMPNOTSUPP: return "sıkıştırma yöntemi desteklenmiyor";
    case ZIP_ER_ENCRNOTSUPP: return "şifreleme yöntemi desteklenmiyor";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "öğe parola ile şifrelenmiş";
    case ZIP_ER_MULTIDISK: return "çok parçalı arşiv desteklenmiyor";
    case ZIP_ER_EOF: return "beklenmeyen dosya sonu";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "sıkıştırılmış veri geçersiz";
    case ZIP_ER_READ:
    case ZIP_ER_SEEK: return "okuma hatası";
    case ZIP_ER_MEMORY: return "bellek yetersiz";
    default: {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      return text;
    }
  }
}

// ZIP_ER_NOZIP becomes NotZipArchive so that callers can tell a non-archive from a damaged one.
[[noreturn]] void throw_open_error(int code) {
  if (code == ZIP_ER_NOZIP) throw NotZipArchive("Dosya bir ZIP arşivi değil.");
  throw ZipError("ZIP arşivi açılamadı: " + describe_zip_error(code));
}

}  // namespace

// ---------------------------------------------------------------------------

bool has_ole_signature(std::string_view head) noexcept {
  // A head shorter than the signature yields a shorter substring and so never matches.
  return head.substr(0, kOleSignature.size()) == kOleSignature;
}

// Rejects a leading '/' and any path component that is exactly "..". For example, "a/../b" is
// unsafe while "a/..b" is not. An empty name passes.
bool is_unsafe_entry_path(std::string_view name) noexcept {
  if (!name.empty() && name.front() == '/') return true;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

// Without a Unix creator the attributes carry no mode, so the result is 0 and is_symlink is false.
std::uint32_t ZipEntry::unix_mode() const noexcept {
  return creator_system == kSystemUnix ? external_attributes >> 16 : 0;
}

bool ZipEntry::is_symlink() const noexcept {
  return (unix_mode() & kUnixTypeMask) == kUnixSymlink;
}

// ---------------------------------------------------------------------------

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), entry_(other.entry_), cap_(other.cap_),
      total_(other.total_), finished_(other.finished_) {}

// The handle this reader already holds is closed first so that it is not leaked by the overwrite.
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::exchange(other.file_, nullptr);
    entry_ = other.entry_;
    cap_ = other.cap_;
    total_ = other.total_;
    finished_ = other.finished_;
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() { close(); }

// Calling this twice is harmless, since file_ is reset to null.
void ZipEntryReader::close() noexcept {
  if (file_) zip_fclose(static_cast<zip_file_t*>(file_));
  file_ = nullptr;
}

// Returns 0 at the end or after any earlier failure. Throws on a libzip error, on a length that
// differs from the declaration, or on passing the cap.
std::size_t ZipEntryReader::read(char* buffer, std::size_t size) {
  if (finished_ || !file_ || size == 0) return 0;
  // One byte past the cap is enough to prove the entry is too large.
  const std::uint64_t allowed = cap_ - total_ + 1;
  const std::uint64_t want = std::min<std::uint64_t>(size, allowed);
  auto* file = static_cast<zip_file_t*>(file_);
  const zip_int64_t got = zip_fread(file, buffer, want);
  if (got < 0) {
    const int code = zip_error_code_zip(zip_file_get_error(file));
    // finished_ is set before throwing so that every later call returns 0 instead of reading on.
    finished_ = true;
    throw ZipError("Arşiv öğesi okunamadı: " + entry_->name + " (" + describe_zip_error(code) + ")");
  }
  if (got == 0) {
    finished_ = true;
    // libzip checks the CRC but not the length against the declaration.
    if (total_ != entry_->uncompressed_size) {
      throw ZipError("Arşiv öğesinin açılmış boyutu bildirilenden farklı: " + entry_->name);
    }
    return 0;
  }
  total_ += static_cast<std::uint64_t>(got);
  // The bytes are counted before the check, so the caller's buffer may already hold the excess
  // byte when this throws.
  if (total_ > cap_) {
    finished_ = true;
    throw ZipEntryTooLarge("Arşiv öğesi açıldığında " + std::to_string(cap_) +
                           " bayt sınırını aşıyor: " + entry_->name);
  }
  return static_cast<std::size_t>(got);
}

// ---------------------------------------------------------------------------

struct ZipArchive::Impl {
  // libzip reads this buffer without owning it, so it must outlive zip. ~Impl discards zip before
  // the members are destroyed.
  std::string bytes;  // owned archive bytes (memory mode)
  zip_t* zip = nullptr;
  std::vector<ZipEntry> entries;
  // The keys are views into entries' name strings, so entries must not reallocate once this map is
  // filled.
  std::unordered_map<std::string_view, std::size_t> first_by_name;

  ~Impl() {
    // zip_discard closes the archive without writing anything back.
    if (zip) zip_discard(zip);
  }

  // Fills `entries` from libzip and the hand-read directory; both must agree.
  void load_entries(const std::vector<RawRecord>& raw) {
    // If libzip and the hand parse disagree on the count, the archive is treated as damaged.
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != raw.size()) {
      damaged("kayıt sayısı tutarsız");
    }
    entries.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // ZIP_FL_ENC_RAW yields undecoded bytes so they compare like for like with raw_name. st.name
      // below uses libzip's default name decoding.
      const char* stored = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
      if (!stored || raw[i].raw_name != stored) damaged("öğe adları tutarsız");
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(zip, i, 0, &st) != 0 || !st.name) damaged("öğe bilgisi okunamadı");
      ZipEntry entry;
      entry.index = i;
      entry.name = st.name;
      entry.uncompressed_size = st.size;
      entry.compressed_size = st.comp_size;
      entry.compression_method = st.comp_method;
      entry.flags = raw[i].flags;
      entry.creator_system = raw[i].creator_system;
      zip_uint8_t system = 0;
      zip_uint32_t attributes = 0;
      // When libzip supplies external attributes, its creator system replaces the hand-read one.
      if (zip_file_get_external_attributes(zip, i, 0, &system, &attributes) == 0) {
        entry.creator_system = system;
        entry.external_attributes = attributes;
      }
      entries.push_back(std::move(entry));
    }
    // emplace keeps the first index for a name. Later duplicates stay reachable only by position
    // and are reported by duplicate_names.
    for (const ZipEntry& entry : entries) first_by_name.emplace(entry.name, entry.index);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

ZipArchive ZipArchive::from_bytes(std::string bytes) {
  // The OLE check comes first, before any ZIP parsing.
  if (has_ole_signature(bytes)) {
    throw OleWorkbook(
        "Dosya parola ile korunan (şifrelenmiş) bir Office belgesi veya eski .xls biçiminde; "
        ".xlsx ZIP arşivi değil.");
  }
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  // The hand parse runs before libzip, so a malformed directory raises NotZipArchive or ZipError
  // from here.
  const std::vector<RawRecord> raw = read_directory(ByteSource(impl->bytes));

  zip_error_t error;
  zip_error_init(&error);
  // The last flag is 0, so libzip does not free the buffer; impl->bytes keeps it alive.
  zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (source) {
    impl->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    // When the open fails, the source is not taken over, so it is freed here.
    if (!impl->zip) zip_source_free(source);
  }
  // The code is read before zip_error_fini releases the error.
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (!impl->zip) throw_open_error(code);
  impl->load_entries(raw);
  return ZipArchive(std::move(impl));
}

ZipArchive ZipArchive::open_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw IoError("Arşiv dosyası açılamadı: " + path.string());
  char head[8] = {};
  file.read(head, sizeof head);
  // gcount limits the comparison to what was actually read, which covers files shorter than 8
  // bytes.
  if (has_ole_signature(std::string_view(head, static_cast<std::size_t>(file.gcount())))) {
    // The head goes to from_bytes only so that it raises the same OleWorkbook error.
    return from_bytes(std::string(head, sizeof head));  // raises OleWorkbook
  }
  // clear() is needed because a short file leaves eof set, which would make seekg fail.
  file.clear();
  file.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(file.tellg());
  const std::vector<RawRecord> raw = read_directory(ByteSource(file, size));

  auto impl = std::make_unique<Impl>();
  int code = 0;
  // libzip opens the path on its own, independently of the stream that the hand parse used.
  impl->zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!impl->zip) throw_open_error(code);
  impl->load_entries(raw);
  return ZipArchive(std::move(impl));
}

const std::vector<ZipEntry>& ZipArchive::entries() const noexcept { return impl_->entries; }

// Saturates at the maximum instead of wrapping, so a huge sum still compares as too large.
std::uint64_t ZipArchive::total_uncompressed_size() const noexcept {
  std::uint64_t total = 0;
  for (const ZipEntry& entry : impl_->entries) {
    if (entry.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - total) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    total += entry.uncompressed_size;
  }
  return total;
}

// An entry is a duplicate when its name maps to an earlier index; the set lists each name once.
// For example, names a, b, a, a give ["a"].
std::vector<std::string> ZipArchive::duplicate_names() const {
  std::vector<std::string> duplicates;
  std::unordered_set<std::string_view> reported;
  for (const ZipEntry& entry : impl_->entries) {
    // at() cannot fail here, because load_entries inserted every entry's name.
    if (impl_->first_by_name.at(entry.name) != entry.index && reported.insert(entry.name).second) {
      duplicates.push_back(entry.name);
    }
  }
  return duplicates;
}

// For a duplicated name this returns the first entry.
const ZipEntry* ZipArchive::find(std::string_view name) const noexcept {
  const auto it = impl_->first_by_name.find(name);
  return it == impl_->first_by_name.end() ? nullptr : &impl_->entries[it->second];
}

const ZipEntry& ZipArchive::at(std::string_view name) const {
  const ZipEntry* entry = find(name);
  if (!entry) throw ZipEntryMissing("Arşivde beklenen öğe yok: " + std::string(name));
  return *entry;
}

ZipEntryReader ZipArchive::open_entry(const ZipEntry& entry, std::uint64_t max_bytes) const {
  // Keep cap + 1 representable.
  max_bytes = std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::uint64_t>::max() - 1);
  // The entry is compared by address, so it must be the element from this archive's vector, not a
  // copy or one from another archive.
  if (entry.index >= impl_->entries.size() || &impl_->entries[entry.index] != &entry) {
    throw ZipError("Arşiv öğesi bu arşive ait değil: " + entry.name);
  }
  if (entry.encrypted()) {
    throw ZipEntryEncrypted("Parola ile şifrelenmiş arşiv öğesi okunamaz: " + entry.name);
  }
  // This rejects early on the declared size; the reader still enforces the cap against the bytes
  // actually produced.
  if (entry.uncompressed_size > max_bytes) {
    throw ZipEntryTooLarge("Arşiv öğesi " + std::to_string(max_bytes) +
                           " bayt sınırını aşıyor: " + entry.name);
  }
  zip_file_t* file = zip_fopen_index(impl_->zip, entry.index, 0);
  if (!file) {
    const int code = zip_error_code_zip(zip_get_error(impl_->zip));
    throw ZipError("Arşiv öğesi açılamadı: " + entry.name + " (" + describe_zip_error(code) + ")");
  }
  return ZipEntryReader(file, &entry, max_bytes);
}

std::string ZipArchive::read_entry(const ZipEntry& entry, std::uint64_t max_bytes) const {
  ZipEntryReader reader = open_entry(entry, max_bytes);
  // The reader hands out at most max_bytes + 1 bytes; never grow beyond that.
  const std::uint64_t limit = max_bytes + 1;
  std::string out;
  constexpr std::uint64_t kInitial = 16u << 20;  // declared sizes are not trusted beyond this
  // The +1 leaves room for the end-of-stream read. For example, a declared 1000 bytes under a 10
  // MiB cap starts at 1001 bytes.
  out.resize(static_cast<std::size_t>(std::min({entry.uncompressed_size + 1, limit, kInitial})));
  std::size_t used = 0;
  for (;;) {
    // The buffer doubles, starting from at least 64 KiB, but never beyond max_bytes + 1. At that
    // size the reader has either ended or thrown.
    if (used == out.size()) {
      const std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, 64 * 1024);
      out.resize(static_cast<std::size_t>(std::min(grown, limit)));
    }
    const std::size_t got = reader.read(out.data() + used, out.size() - used);
    if (got == 0) break;
    used += got;
  }
  // Trims the spare capacity so the result holds only the bytes read.
  out.resize(used);
  return out;
}

// ---------------------------------------------------------------------------
// ZipStoredWriter

namespace {

constexpr std::uint16_t kVersion = 20;               // 2.0: data descriptors
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;  // Unix, 2.0
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
// Year field 0, month 1, day 1, with time 0. Every entry gets the same stamp, so the output
// depends only on names and data.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// Regular file with permissions 0600, placed in the high 16 bits as Unix external attributes.
constexpr std::uint32_t kRegularFile0600 = 0100600u << 16;
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFu;

// Appends the value little-endian, low byte first, as every ZIP field requires.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

ZipStoredWriter::ZipStoredWriter(const std::filesystem::path& path) : path_(path), hash_(std::make_unique<Sha256>()) {
  // O_EXCL refuses to overwrite an existing path; that case is reported as ConflictError.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (errno == EEXIST) throw ConflictError("Dosya zaten var: " + path.string());
    throw IoError("ZIP dosyası oluşturulamadı: " + path.string() + ": " + std::strerror(errno));
  }
}

// Only closes the descriptor; syncing to disk happens in finish().
ZipStoredWriter::~ZipStoredWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Every emitted byte is hashed, so the digest covers the whole file. Partial writes are continued
// and EINTR is retried. offset_ tracks the file position for header offsets.
void ZipStoredWriter::emit(const char* data, std::size_t size) {
  hash_->update(data, size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("ZIP dosyasına yazılamadı: " + path_.string() + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  offset_ += size;
}

void ZipStoredWriter::emit(const std::string& bytes) { emit(bytes.data(), bytes.size()); }

// Any open entry is ended first. The header's offset must fit the 32-bit field that finish()
// writes.
void ZipStoredWriter::begin_entry(const std::string& name) {
  if (in_entry_) end_entry();
  if (offset_ > kZip32Limit) throw ZipError("ZIP dosyası ZIP64 olmadan yazılamıyor.");
  // CRC and size start at 0, which is also zlib's starting CRC value.
  entries_.push_back(Entry{name, 0, 0, offset_});
  std::string header;
  put32(header, 0x04034b50);
  put16(header, kVersion);
  // The data-descriptor flag lets the CRC and sizes follow the data, so entries stream out without
  // seeking back.
  put16(header, kFlagDataDescriptor);
  put16(header, 0);  // stored
  put16(header, 0);  // time 00:00:00
  put16(header, kDosDate1980);
  put32(header, 0);  // CRC-32, sizes: in the data descriptor
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header += name;
  emit(header);
  in_entry_ = true;
}

void ZipStoredWriter::write(const char* data, std::size_t size) {
  // This must follow begin_entry, because it appends to the last entry.
  Entry& entry = entries_.back();
  std::size_t done = 0;
  // zlib's length parameter is a uInt, so the data is fed to it in 1 GiB slices.
  while (done < size) {  // crc32 takes at most 4 GiB per call
    const auto part = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
    entry.crc = static_cast<std::uint32_t>(
        ::crc32(entry.crc, reinterpret_cast<const Bytef*>(data + done), part));
    done += part;
  }
  entry.size += size;
  // Throws before the oversized bytes are emitted.
  if (entry.size > kZip32Limit) throw ZipError("ZIP girdisi ZIP64 olmadan yazılamıyor: " + entry.name);
  emit(data, size);
}

// For stored data the compressed and uncompressed sizes are equal, so the size is written twice.
void ZipStoredWriter::end_entry() {
  if (!in_entry_) return;
  const Entry& entry = entries_.back();
  std::string descriptor;
  put32(descriptor, 0x08074b50);
  put32(descriptor, entry.crc);
  put32(descriptor, static_cast<std::uint32_t>(entry.size));
  put32(descriptor, static_cast<std::uint32_t>(entry.size));
  emit(descriptor);
  in_entry_ = false;
}

// Writes one central record per entry, in begin_entry order, then the end record. The digest is
// then available from sha256_.
void ZipStoredWriter::finish() {
  end_entry();
  const std::uint64_t directory_offset = offset_;
  std::string directory;
  for (const Entry& entry : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, kMadeByUnix);
    put16(directory, kVersion);
    put16(directory, kFlagDataDescriptor);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, kDosDate1980);
    put32(directory, entry.crc);
    put32(directory, static_cast<std::uint32_t>(entry.size));
    put32(directory, static_cast<std::uint32_t>(entry.size));
    put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, kRegularFile0600);
    put32(directory, static_cast<std::uint32_t>(entry.offset));
    directory += entry.name;
  }
  // Without ZIP64, the record count must fit 16 bits and the directory must end within 32 bits.
  if (entries_.size() > 0xFFFF || directory_offset + directory.size() > kZip32Limit)
    throw ZipError("ZIP dosyası ZIP64 olmadan yazılamıyor.");
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_offset));
  put16(end, 0);
  emit(directory + end);
  // The data is synced before the digest is taken, so a successful finish means the bytes reached
  // the disk.
  if (::fsync(fd_) != 0) throw IoError("ZIP dosyası diske yazılamadı: " + path_.string() + ": " + std::strerror(errno));
  sha256_ = hash_->hex_digest();
}

}  // namespace velotrasan::io
