/*
 * Reads and writes NPY array files. On reading, parse_prefix checks the magic, version and header
 * length, LiteralParser turns the header dict into Literal values, and parse_header_dict checks
 * descr, fortran_order and shape and derives the data offset and byte count. open_checked then
 * requires the file size to equal offset plus bytes. NpyArray maps a '<f8' file and serves rows as
 * spans over the mapping, while NpyNumericReader keeps a descriptor and converts any supported
 * numeric dtype to double per row range. Writing always produces version 1.0 '<f8' files:
 * npy_header builds a padded header and write_npy_file writes header then body to the temporary
 * that atomic_write_with supplies.
 */
#include "app/io/npy.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/files.h"

namespace velotrasan::io {

// NpyArray hands out pointers into the mapping as doubles without swapping bytes, and writers dump
// doubles as they lie in memory under a '<f8' header, so a big-endian host is refused at build
// time.
static_assert(std::endian::native == std::endian::little, "NPY data is read in place as little-endian");
static_assert(sizeof(double) == 8);

namespace {

using Reason = NpyFormatError::Reason;

constexpr std::string_view kMagic = "\x93NUMPY";
// Caps the header length field, which in versions 2 and 3 is four bytes wide and could otherwise
// make read_at allocate up to 4 GiB.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kAlign = 64;  // numpy's ARRAY_ALIGN
constexpr std::size_t kGrowthAxisDigits = 21;  // numpy's GROWTH_AXIS_MAX_DIGITS

// Every format failure goes through here with a common prefix; open_checked later prepends the
// file name and keeps the reason.
[[noreturn]] void fail(Reason reason, const std::string& message) {
  throw NpyFormatError(reason, "NPY dosyası: " + message);
}

// ---------------------------------------------------------------------------
// The header is a Python literal: a dict of string keys whose values are
// strings, booleans, integers or tuples of integers. Anything else parses to
// `other` so that it can be refused with the reason of the key it belongs to.

struct Literal {
  // A Literal returned without setting kind, as for None, stays `other`. When too_large is set,
  // `integer` holds a wrapped value, so readers must check too_large first; the sign is kept
  // apart, so "-0" reads as negative with integer 0.
  enum class Kind { string, boolean, integer, tuple, other } kind = Kind::other;
  std::string text;
  bool boolean = false;
  bool negative = false;
  bool too_large = false;
  std::uint64_t integer = 0;
  std::vector<Literal> items;
};

// Recursive-descent parser over a string_view it does not own; pos_ is its only state and every
// consume moves it forward.
class LiteralParser {
public:
  explicit LiteralParser(std::string_view text) : text_(text) {}

  // Reads "{key: value, ...}" with an optional trailing comma, e.g. "{'a': 1, }": after 1, '}' is
  // not next, ',' is taken, and the loop test then takes '}'. Duplicate keys are kept in order
  // here and refused by the caller.
  std::vector<std::pair<std::string, Literal>> parse_dict() {
    skip_space();
    expect('{');
    std::vector<std::pair<std::string, Literal>> entries;
    skip_space();
    while (!consume('}')) {
      Literal key = parse_value(1);
      if (key.kind != Literal::Kind::string) malformed("sözlük anahtarı metin değil");
      skip_space();
      expect(':');
      entries.emplace_back(std::move(key.text), parse_value(1));
      skip_space();
      if (consume('}')) break;
      expect(',');
      skip_space();
    }
    skip_space();
    // The dict must fill the whole text apart from whitespace; header padding is spaces and a
    // final newline, which skip_space passes over.
    if (pos_ != text_.size()) malformed("sözlükten sonra beklenmeyen içerik");
    return entries;
  }

private:
  // Bounds recursion so a header of deeply nested brackets is refused instead of exhausting the
  // stack; parse_dict's keys and values start at depth 1.
  static constexpr int kMaxDepth = 8;

  [[noreturn]] void malformed(const std::string& what) const {
    fail(Reason::malformed_header, "başlık okunamadı (" + what + ", konum " + std::to_string(pos_) + ").");
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    // The at_end test is needed because peek returns '\0' at the end, so consume('\0') would
    // otherwise succeed past the text.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void expect(char c) {
    if (!consume(c)) malformed(std::string("'") + c + "' bekleniyordu");
  }
  void skip_space() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  static bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
  // substr clamps at the end, so a short tail simply compares unequal; the second test refuses a
  // longer name, so "Trueish" does not match "True".
  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    if (pos_ + word.size() < text_.size() && is_name_char(text_[pos_ + word.size()])) return false;
    pos_ += word.size();
    return true;
  }

  // Dispatches on the first character; None yields a default Literal of kind `other`, and anything
  // else, including a leading '+', ends in malformed, which never returns.
  Literal parse_value(int depth) {
    if (depth > kMaxDepth) malformed("iç içe değer çok derin");
    skip_space();
    const char c = peek();
    if (c == '\'' || c == '"') return parse_string();
    if (c == '(' || c == '[' || c == '{') return parse_sequence(depth);
    if (c == '-' || (c >= '0' && c <= '9')) return parse_integer();
    Literal value;
    for (const bool truth : {true, false}) {
      if (consume_word(truth ? "True" : "False")) {
        value.kind = Literal::Kind::boolean;
        value.boolean = truth;
        return value;
      }
    }
    if (consume_word("None")) return value;
    malformed("tanınmayan değer");
  }

  // A backslash keeps the next character as written without interpreting escapes: 'a\'b' gives
  // a'b, and a backslash before n gives a plain 'n'.
  Literal parse_string() {
    const char quote = text_[pos_++];
    Literal value;
    value.kind = Literal::Kind::string;
    for (;;) {
      if (at_end()) malformed("kapanmamış metin");
      const char c = text_[pos_++];
      if (c == quote) return value;
      if (c == '\\') {
        if (at_end()) malformed("kapanmamış metin");
        value.text.push_back(text_[pos_++]);
      } else {
        value.text.push_back(c);
      }
    }
  }

  Literal parse_integer() {
    Literal value;
    value.kind = Literal::Kind::integer;
    value.negative = consume('-');
    const std::size_t begin = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying: integer*10+digit exceeds the maximum exactly when integer >
      // (max-digit)/10. For 18446744073709551616 the last step has integer 1844674407370955161 and
      // (max-6)/10 = 1844674407370955160, so too_large is set.
      if (value.integer > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) value.too_large = true;
      value.integer = value.integer * 10 + digit;
      ++pos_;
    }
    if (pos_ == begin) malformed("sayı bekleniyordu");
    // A float or other number form is not an integer.
    if (!at_end() && (is_name_char(text_[pos_]) || text_[pos_] == '.'))
      malformed("tam sayı değil");
    return value;
  }

  // Tuples keep their items; lists and dicts are parsed for shape only and
  // reported as `other`. A one-item tuple needs its trailing comma.
  Literal parse_sequence(int depth) {
    // Lists and dicts share this loop; for '{' each parsed item is a key, and the value after ':'
    // is parsed only to be skipped.
    const char open = text_[pos_++];
    const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
    Literal value;
    value.kind = open == '(' ? Literal::Kind::tuple : Literal::Kind::other;
    bool trailing_comma = false;
    skip_space();
    while (!consume(close)) {
      value.items.push_back(parse_value(depth + 1));
      skip_space();
      if (open == '{') {
        expect(':');
        parse_value(depth + 1);
        skip_space();
      }
      // Records whether the last separator was a comma; "()" leaves it false with no items and
      // stays an empty tuple.
      trailing_comma = consume(',');
      skip_space();
      if (!trailing_comma) {
        expect(close);
        break;
      }
    }
    // "(5)" is only a parenthesised 5 and returns the integer itself, so read_shape refuses it as
    // a shape; "(5,)" stays a one-item tuple.
    if (open == '(' && value.items.size() == 1 && !trailing_comma) return std::move(value.items.front());
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Checked arithmetic for the byte count of a shape.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  // Compiler builtin that reports overflow and stores the wrapped product; on overflow the result
  // is discarded.
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Accepts a tuple of one or two non-negative integers, e.g. (3, 4) gives {3, 4}; () and (2, 3, 4)
// are refused. "-0" passes as 0, and the size_t bound matters where size_t is narrower than 64
// bits.
NpyShape read_shape(const Literal& value) {
  if (value.kind != Literal::Kind::tuple || value.items.empty() || value.items.size() > 2)
    fail(Reason::unsupported_shape, "yalnız bir veya iki boyutlu diziler desteklenir.");
  NpyShape shape;
  for (const Literal& item : value.items) {
    if (item.kind != Literal::Kind::integer || (item.negative && item.integer != 0))
      fail(Reason::unsupported_shape, "boyutlar negatif olmayan tam sayılar olmalıdır.");
    if (item.too_large || item.integer > std::numeric_limits<std::size_t>::max())
      fail(Reason::shape_overflow, "boyut sınırı aşıldı.");
    shape.push_back(static_cast<std::size_t>(item.integer));
  }
  return shape;
}

// Assembles `width` bytes least significant first; width is only 2 or 4 here, so the value fits in
// 32 bits, e.g. bytes 0x76 0x00 give 118.
std::uint32_t read_le(std::string_view bytes, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// Layout found by parse_prefix; the array data starts at prefix_bytes + header_bytes.
struct Prefix {
  int major_version;
  std::size_t prefix_bytes;  // magic, version and header length field
  std::size_t header_bytes;  // the dict text with its padding
};

// Magic, version and header length; `bytes` holds at least the first 12
// bytes of the file or the whole file when it is shorter.
Prefix parse_prefix(std::string_view bytes) {
  const std::string_view magic_part = bytes.substr(0, kMagic.size());
  // Compares only the bytes present, so a file shorter than the magic reports not_npy when its
  // bytes differ and truncated when they match the start of the magic.
  if (magic_part != kMagic.substr(0, magic_part.size())) fail(Reason::not_npy, "NPY imzası yok.");
  if (bytes.size() < kMagic.size() + 2) fail(Reason::truncated, "dosya başlıktan kısa.");
  const int major = static_cast<unsigned char>(bytes[6]);
  const int minor = static_cast<unsigned char>(bytes[7]);
  // Accepts versions 1.0, 2.0 and 3.0; any other minor number is refused.
  if (major < 1 || major > 3 || minor != 0)
    fail(Reason::unsupported_version,
         "desteklenmeyen sürüm " + std::to_string(major) + "." + std::to_string(minor) + ".");
  // Version 1 stores a 2-byte length and later versions a 4-byte one, so prefix_bytes is 10 or 12;
  // open_checked reads 12 bytes first for this reason.
  const std::size_t length_width = major == 1 ? 2 : 4;
  const std::size_t prefix_bytes = kMagic.size() + 2 + length_width;
  if (bytes.size() < prefix_bytes) fail(Reason::truncated, "dosya başlıktan kısa.");
  const std::size_t header_bytes = read_le(bytes.substr(kMagic.size() + 2), length_width);
  if (header_bytes > kMaxHeaderBytes) fail(Reason::malformed_header, "başlık çok uzun.");
  return {major, prefix_bytes, header_bytes};
}

// A numeric descr: byte order ('<', '>', '|' or '=', native being
// little-endian here), kind and size ('f2', 'f4', 'f8', 'i1'..'i8', 'u1'..'u8').
std::optional<NpyDtype> numeric_dtype(std::string_view descr) {
  // "<i4" gives kind 'i', size 4, not swapped; ">f8" is swapped; "|u1" is accepted but "|i2" is
  // not, since '|' is allowed only for single bytes. '=' counts as little-endian, and '>' with
  // size 1 sets no swap because there is nothing to reverse.
  if (descr.size() != 3) return std::nullopt;
  const char order = descr[0], kind = descr[1], digit = descr[2];
  if (order != '<' && order != '>' && order != '|' && order != '=') return std::nullopt;
  if (digit < '1' || digit > '8') return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(digit - '0');
  const bool integer_size = size == 1 || size == 2 || size == 4 || size == 8;
  if (!((kind == 'f' && (size == 2 || size == 4 || size == 8)) || ((kind == 'i' || kind == 'u') && integer_size)))
    return std::nullopt;
  if (order == '|' && size != 1) return std::nullopt;
  return NpyDtype{kind, size, order == '>' && size > 1};
}

// Each key fills one optional slot; unknown or repeated keys are refused and all three keys are
// required. The float64 mode accepts only the exact text "<f8", so NpyArray can read the data in
// place.
NpyHeader parse_header_dict(const Prefix& prefix, std::string_view dict_text, NpyTypes types) {
  std::optional<Literal> descr, fortran, shape_value;
  auto entries = LiteralParser(dict_text).parse_dict();
  for (auto& [key, value] : entries) {
    std::optional<Literal>* slot = key == "descr"           ? &descr
                                   : key == "fortran_order" ? &fortran
                                   : key == "shape"         ? &shape_value
                                                            : nullptr;
    if (slot == nullptr) fail(Reason::malformed_header, "başlıkta beklenmeyen anahtar '" + key + "'.");
    if (slot->has_value()) fail(Reason::malformed_header, "başlıkta yinelenen anahtar '" + key + "'.");
    *slot = std::move(value);
  }
  if (!descr || !fortran || !shape_value)
    fail(Reason::malformed_header, "başlık descr, fortran_order ve shape anahtarlarını içermelidir.");
  NpyHeader header;
  if (types == NpyTypes::float64) {
    if (descr->kind != Literal::Kind::string || descr->text != "<f8")
      fail(Reason::unsupported_dtype,
           "veri türü '<f8' (little-endian float64) olmalıdır" +
               (descr->kind == Literal::Kind::string ? ", bulunan '" + descr->text + "'." : std::string(".")));
  } else {
    std::optional<NpyDtype> dtype = descr->kind == Literal::Kind::string ? numeric_dtype(descr->text) : std::nullopt;
    if (!dtype)
      fail(Reason::unsupported_dtype,
           "veri türü sayısal olmalıdır" +
               (descr->kind == Literal::Kind::string ? ", bulunan '" + descr->text + "'." : std::string(".")));
    header.dtype = *dtype;
  }
  if (fortran->kind != Literal::Kind::boolean) fail(Reason::malformed_header, "fortran_order mantıksal değer değil.");
  if (fortran->boolean) fail(Reason::fortran_order, "Fortran sıralı diziler desteklenmez.");

  header.major_version = prefix.major_version;
  header.shape = read_shape(*shape_value);
  // Starts at 1 so a 1-D shape yields its length; once a product overflows, count stays empty.
  // Shape (0, 5) gives 0 elements and 0 bytes.
  std::optional<std::uint64_t> count = 1;
  for (std::size_t n : header.shape)
    if (count) count = checked_mul(*count, n);
  const auto bytes = count ? checked_mul(*count, header.dtype.size) : std::nullopt;
  header.data_offset = prefix.prefix_bytes + prefix.header_bytes;
  // Refuses a byte count whose product overflows, whose sum with the offset overflows, or that
  // exceeds the ptrdiff_t range.
  if (!bytes || *bytes > std::numeric_limits<std::uint64_t>::max() - header.data_offset ||
      *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    fail(Reason::shape_overflow, "boyutların bayt sayısı taşıyor.");
  header.data_bytes = *bytes;
  // The mapping starts on a page boundary, so doubles read in place are aligned only when the data
  // offset is a multiple of 8; the numeric reader copies bytes and skips this check.
  if (types == NpyTypes::float64 && header.data_offset % alignof(double) != 0)
    fail(Reason::misaligned_data, "veri 8 baytlık sınırda başlamıyor.");
  return header;
}

// ---------------------------------------------------------------------------
// Files

class Fd {
public:
  // Owns a descriptor and closes it on destruction; a negative value closes nothing, so an Fd
  // built from a failed open can still be tested with get().
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

std::string errno_text(int error) { return std::strerror(error); }

// Reads up to `size` bytes at `offset` (fewer only at the end of the file).
std::string read_at(int fd, std::uint64_t offset, std::size_t size, const fs::path& path) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("NPY dosyası okunamadı: " + path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// Maps the access hint to its madvise constant; normal falls through to MADV_NORMAL.
int advice_flag(NpyAccess access) {
  switch (access) {
    case NpyAccess::sequential:
      return MADV_SEQUENTIAL;
    case NpyAccess::random:
      return MADV_RANDOM;
    case NpyAccess::will_need:
      return MADV_WILLNEED;
    case NpyAccess::normal:
      break;
  }
  return MADV_NORMAL;
}

// A zero-size write skips fwrite, so an empty span's data pointer is never passed on.
void write_or_throw(std::FILE* file, const void* data, std::size_t size, const fs::path& path) {
  if (size > 0 && std::fwrite(data, 1, size, file) != size)
    throw IoError("NPY dosyası yazılamadı: " + path.string() + ": " + errno_text(errno));
}

// Writes header and body (written by `body`) to `target` atomically.
void write_npy_file(const fs::path& target, const NpyShape& shape,
                    const std::function<void(std::FILE*, const fs::path&)>& body) {
  // The header is built before the temporary exists, so a bad shape throws ValueError without
  // creating any file.
  const std::string header = npy_header(shape);
  atomic_write_with(target, [&](const fs::path& temporary) {
    // The 'e' mode letter is glibc's close-on-exec flag for the underlying descriptor.
    std::FILE* file = std::fopen(temporary.c_str(), "wbe");
    if (file == nullptr) throw IoError("NPY dosyası açılamadı: " + temporary.string() + ": " + errno_text(errno));
    // A 1 MiB full buffer lets row-by-row writes from NpyRowSink reach the kernel in large blocks.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    try {
      write_or_throw(file, header.data(), header.size(), temporary);
      body(file, temporary);
    } catch (...) {
      std::fclose(file);
      throw;
    }
    // fclose flushes the buffer, so a write error may appear only here and must be checked.
    if (std::fclose(file) != 0)
      throw IoError("NPY dosyası yazılamadı: " + temporary.string() + ": " + errno_text(errno));
  });
}

// {3} gives "(3,)", with the comma a one-item tuple needs, and {3, 4} gives "(3, 4)".
std::string python_tuple(const NpyShape& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

void check_writable_shape(const NpyShape& shape) {
  if (shape.empty() || shape.size() > 2) throw ValueError("NPY yazımı yalnız bir veya iki boyutlu diziler içindir.");
}

}  // namespace

// ---------------------------------------------------------------------------

std::string NpyDtype::name() const {
  // 'f' with size 4 gives "float32"; any kind other than 'f' and 'i' is named uint.
  const char* base = kind == 'f' ? "float" : kind == 'i' ? "int" : "uint";
  return base + std::to_string(size * 8);
}

NpyHeader parse_npy_header(std::string_view bytes, NpyTypes types) {
  const Prefix prefix = parse_prefix(bytes);
  // The caller must pass at least the whole prefix and header; fewer bytes report truncated.
  if (bytes.size() < prefix.prefix_bytes + prefix.header_bytes) fail(Reason::truncated, "dosya başlıktan kısa.");
  return parse_header_dict(prefix, bytes.substr(prefix.prefix_bytes, prefix.header_bytes), types);
}

namespace {

// Opens an NPY file and checks its header and size against each other.
// `shown` names the file in messages.
std::pair<int, NpyHeader> open_checked(const fs::path& path, NpyTypes types, const std::string& shown,
                                       std::uint64_t* file_size = nullptr, bool writable = false) {
  Fd fd(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (fd.get() < 0) throw IoError("NPY dosyası açılamadı: " + shown + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw IoError("NPY dosyası okunamadı: " + shown + ": " + errno_text(errno));
  // Refuses directories, pipes and other non-regular files, whose st_size is not the content
  // length.
  if (!S_ISREG(st.st_mode)) throw IoError("NPY yolu normal bir dosya değil: " + shown);
  const auto file_bytes = static_cast<std::uint64_t>(st.st_size);
  NpyHeader header;
  try {
    const Prefix prefix = parse_prefix(read_at(fd.get(), 0, 12, shown));
    header = parse_npy_header(read_at(fd.get(), 0, prefix.prefix_bytes + prefix.header_bytes, shown), types);
    const std::uint64_t expected = header.data_offset + header.data_bytes;
    // With a 128-byte prefix and header and shape (10,) of '<f8', 208 bytes are expected: a
    // 200-byte file is truncated and a 216-byte one has trailing bytes.
    if (file_bytes != expected)
      fail(file_bytes < expected ? Reason::truncated : Reason::trailing_bytes,
           "dosya " + std::to_string(file_bytes) + " bayt, başlık ve boyutlar " + std::to_string(expected) +
               " bayt gerektiriyor.");
  } catch (const NpyFormatError& e) {
    // Rethrows with the file name in front and the same reason, so callers can still branch on
    // reason().
    throw NpyFormatError(e.reason(), shown + ": " + e.what());
  }
  if (file_size) *file_size = file_bytes;
  // The local Fd closes its descriptor when this function returns, so the caller gets a duplicate
  // that survives.
  int raw = ::dup(fd.get());
  if (raw < 0) throw IoError("NPY dosyası açılamadı: " + shown + ": " + errno_text(errno));
  ::fcntl(raw, F_SETFD, FD_CLOEXEC);
  return {raw, std::move(header)};
}

// One element at `p` as a double.
template <class T>
double element_as_double(const unsigned char* p, bool swap) {
  // Copies through a buffer so an unaligned p can be read and bytes can be reversed for big-endian
  // data; 64-bit integers beyond 2^53 round to the nearest double.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return static_cast<double>(value);
}

// IEEE 754 half precision to double.
double half_as_double(const unsigned char* p, bool swap) {
  // 0x3C00 has exponent 15 and mantissa 0, so value = ldexp(1024, -10) = 1.0; exponent 0 gives
  // subnormals, e.g. 0x0001 is 2^-24, and exponent 31 gives infinity or NaN.
  std::uint16_t h = swap ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
  const int sign = h >> 15, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  double value;
  if (exponent == 0)
    value = std::ldexp(mantissa, -24);
  else if (exponent == 31)
    value = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else
    value = std::ldexp(mantissa + 1024, exponent - 25);
  return sign ? -value : value;
}

}  // namespace

NpyArray NpyArray::open(const fs::path& path, NpyAccess access) { return map_file(path, access, false); }

NpyArray NpyArray::open_writable(const fs::path& path) { return map_file(path, NpyAccess::normal, true); }

// Only '<f8' files are accepted. The whole file is mapped from offset 0 and data_ points past the
// header; the mapping stays valid after the local Fd closes the descriptor.
NpyArray NpyArray::map_file(const fs::path& path, NpyAccess access, bool writable) {
  std::uint64_t file_bytes = 0;
  auto [raw, header] = open_checked(path, NpyTypes::float64, path.string(), &file_bytes, writable);
  Fd fd(raw);

  NpyArray array;
  array.shape_ = header.shape;
  // The header guarantees data_bytes is 8 bytes per element, so this is the element count.
  array.size_ = static_cast<std::size_t>(header.data_bytes / sizeof(double));
  array.writable_ = writable;
  array.path_ = path;
  // An empty array is not mapped and mapping_ stays null, so release, sync and advise skip munmap,
  // msync and madvise.
  if (header.data_bytes > 0) {
    void* mapping = ::mmap(nullptr, static_cast<std::size_t>(file_bytes), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                           MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED)
      throw IoError("NPY dosyası belleğe eşlenemedi: " + path.string() + ": " + errno_text(errno));
    array.mapping_ = mapping;
    array.mapping_bytes_ = static_cast<std::size_t>(file_bytes);
    array.data_ = reinterpret_cast<const double*>(static_cast<const char*>(mapping) + header.data_offset);
    array.advise(access);
  }
  return array;
}

// The source is left with no mapping, size 0 and shape {0}, so its destructor unmaps nothing.
NpyArray::NpyArray(NpyArray&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_bytes_(std::exchange(other.mapping_bytes_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      shape_(std::exchange(other.shape_, NpyShape{0})),
      writable_(std::exchange(other.writable_, false)),
      path_(std::exchange(other.path_, fs::path())) {}

NpyArray& NpyArray::operator=(NpyArray&& other) noexcept {
  if (this != &other) {
    // Unmaps this object's own mapping before taking the other's; a self-move changes nothing.
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_bytes_ = std::exchange(other.mapping_bytes_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    shape_ = std::exchange(other.shape_, NpyShape{0});
    writable_ = std::exchange(other.writable_, false);
    path_ = std::exchange(other.path_, fs::path());
  }
  return *this;
}

NpyArray::~NpyArray() { release(); }

void NpyArray::release() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_bytes_);
  mapping_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

// Row i occupies values [i*cols, (i+1)*cols): with 4 columns, rows(2, 5) is subspan(8, 12); begin
// == end gives an empty span.
std::span<const double> NpyArray::rows(std::size_t begin, std::size_t end) const {
  if (begin > end || end > rows())
    throw ValueError("NPY satır aralığı [" + std::to_string(begin) + ", " + std::to_string(end) +
                     ") dizinin " + std::to_string(rows()) + " satırı dışında.");
  return values().subspan(begin * cols(), (end - begin) * cols());
}

std::span<const double> NpyArray::row(std::size_t i) const {
  if (i >= rows())
    throw ValueError("NPY satırı " + std::to_string(i) + " dizinin " + std::to_string(rows()) + " satırı dışında.");
  return rows(i, i + 1);
}

// Only the column is checked here, because row() already checks the row index.
double NpyArray::at(std::size_t i, std::size_t j) const {
  if (j >= cols()) throw ValueError("NPY sütunu " + std::to_string(j) + " dizinin " + std::to_string(cols()) +
                                    " sütunu dışında.");
  return row(i)[j];
}

std::span<double> NpyArray::mutable_values() {
  if (!writable_) throw ValueError("NPY dizisi yazılabilir açılmadı: " + path_.string());
  // When writable_ is set the mapping is shared and read-write, so writes through this span change
  // the file's pages.
  return {const_cast<double*>(data_), size_};
}

// msync writes dirty pages of the mapping; the path is then opened again and fsynced. Arrays
// opened read-only return at once.
void NpyArray::sync() const {
  if (!writable_) return;
  if (mapping_ != nullptr && ::msync(mapping_, mapping_bytes_, MS_SYNC) != 0)
    throw IoError("NPY dosyası diske yazılamadı: " + path_.string() + ": " + errno_text(errno));
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0)
    throw IoError("NPY dosyası diske yazılamadı: " + path_.string() + ": " + errno_text(errno));
}

void NpyArray::advise(NpyAccess access) const {
  // Advice is a hint; a refusal changes nothing about correctness.
  if (mapping_ != nullptr) ::madvise(mapping_, mapping_bytes_, advice_flag(access));
}

// ---------------------------------------------------------------------------

NpyNumericReader NpyNumericReader::open(const fs::path& path) {
  // Messages name the file by its file name alone; any numeric dtype is accepted.
  std::string name = path.filename().string();
  auto [fd, header] = open_checked(path, NpyTypes::numeric, name);
  return NpyNumericReader(fd, std::move(header), std::move(name));
}

NpyNumericReader::NpyNumericReader(NpyNumericReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), header_(std::move(other.header_)), name_(std::move(other.name_)) {}

NpyNumericReader::~NpyNumericReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<double> NpyNumericReader::read_rows(std::size_t begin, std::size_t end) const {
  if (begin > end || end > rows())
    throw ValueError("NPY satır aralığı [" + std::to_string(begin) + ", " + std::to_string(end) + ") dizinin " +
                     std::to_string(rows()) + " satırı dışında.");
  const NpyDtype& t = header_.dtype;
  const std::size_t count = (end - begin) * cols();
  // Reads rows [begin, end) in one call: for '<i2' with 3 columns and begin 2, the read starts at
  // data_offset + 12 and takes (end - begin) * 6 bytes.
  const std::string bytes =
      read_at(fd_, header_.data_offset + static_cast<std::uint64_t>(begin) * cols() * t.size, count * t.size, name_);
  // Fires when the file shrank after open_checked checked its size.
  if (bytes.size() != count * t.size) throw IoError("NPY dosyası okunamadı: " + name_ + ": dosya kısaldı.");
  std::vector<double> out(count);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool swap = t.big_endian;
  for (std::size_t i = 0; i < count; ++i, p += t.size) {
    // The key packs kind and size, e.g. '<f4' gives 14 and '>u2' gives 32; numeric_dtype leaves 38
    // (uint64) as the only value for the default case.
    switch (t.kind == 'f' ? 10 + t.size : t.kind == 'i' ? 20 + t.size : 30 + t.size) {
      case 12: out[i] = half_as_double(p, swap); break;
      case 14: out[i] = element_as_double<float>(p, swap); break;
      case 18: out[i] = element_as_double<double>(p, swap); break;
      case 21: out[i] = element_as_double<std::int8_t>(p, swap); break;
      case 22: out[i] = element_as_double<std::int16_t>(p, swap); break;
      case 24: out[i] = element_as_double<std::int32_t>(p, swap); break;
      case 28: out[i] = element_as_double<std::int64_t>(p, swap); break;
      case 31: out[i] = element_as_double<std::uint8_t>(p, swap); break;
      case 32: out[i] = element_as_double<std::uint16_t>(p, swap); break;
      case 34: out[i] = element_as_double<std::uint32_t>(p, swap); break;
      default: out[i] = element_as_double<std::uint64_t>(p, swap); break;
    }
  }
  return out;
}

void copy_npy_as_float64(const fs::path& source, const fs::path& target) {
  NpyNumericReader reader = NpyNumericReader::open(source);
  // A native float64 source is copied byte for byte; copy_options::none makes copy_file fail when
  // the target already exists.
  if (reader.dtype().is_native_float64()) {
    fs::copy_file(source, target, fs::copy_options::none);
    return;
  }
  const std::size_t rows = reader.rows(), cols = reader.cols();
  auto copy_rows = [&](auto&& put) {
    // Converts 512 rows per read, so memory holds at most 512*cols doubles at a time.
    for (std::size_t begin = 0; begin < rows; begin += 512) {
      const std::size_t end = std::min(rows, begin + 512);
      put(reader.read_rows(begin, end), end - begin);
    }
  };
  if (reader.ndim() == 1) {
    std::vector<double> all = reader.read_rows(0, rows);
    write_npy(target, all, reader.shape());
    return;
  }
  write_npy_rows(target, rows, cols, [&](NpyRowSink& sink) {
    copy_rows([&](const std::vector<double>& block, std::size_t n) {
      for (std::size_t r = 0; r < n; ++r) sink.write_row(std::span<const double>(block.data() + r * cols, cols));
    });
  });
}

std::string npy_header(const NpyShape& shape) {
  check_writable_shape(shape);
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': " + python_tuple(shape) + ", }";
  // Spare room so that the first axis can grow in place, as numpy leaves it.
  const std::size_t first_axis_digits = std::to_string(shape[0]).size();
  // Spaces after the dict let the first axis be rewritten with up to 21 digits without moving the
  // data.
  if (first_axis_digits < kGrowthAxisDigits) dict.append(kGrowthAxisDigits - first_axis_digits, ' ');
  const std::size_t prefix_bytes = kMagic.size() + 2 + 2;
  const std::size_t with_newline = dict.size() + 1;
  // Pads so that prefix plus header is a multiple of 64: if prefix and dict with newline total 127
  // bytes, padding is 1 and the data starts at 128. An exact multiple gets 64 more bytes, not 0.
  const std::size_t padding = kAlign - (prefix_bytes + with_newline) % kAlign;
  const std::size_t header_bytes = with_newline + padding;
  std::string out(kMagic);
  // Version 1.0 with its 2-byte little-endian header length.
  out.push_back('\x01');
  out.push_back('\x00');
  out.push_back(static_cast<char>(header_bytes & 0xFF));
  out.push_back(static_cast<char>((header_bytes >> 8) & 0xFF));
  out += dict;
  // Padding goes before the newline that ends the header.
  out.append(padding, ' ');
  out.push_back('\n');
  return out;
}

void write_npy(const fs::path& target, std::span<const double> values, const NpyShape& shape) {
  check_writable_shape(shape);
  std::size_t count = 1;
  // Values are written as raw host doubles, which the static_assert makes little-endian to match
  // '<f8'.
  for (std::size_t n : shape) count *= n;
  if (values.size() != count)
    throw ValueError("NPY yazımı: " + std::to_string(values.size()) + " değer var, boyutlar " +
                     std::to_string(count) + " değer gerektiriyor.");
  write_npy_file(target, shape, [&](std::FILE* file, const fs::path& temporary) {
    write_or_throw(file, values.data(), values.size_bytes(), temporary);
  });
}

void NpyRowSink::write_row(std::span<const double> row) {
  // Extra rows and wrong widths are refused before writing, so the body never exceeds rows*cols
  // values.
  if (written_ >= rows_) throw ValueError("NPY yazımı: " + std::to_string(rows_) + " satırdan fazlası yazılamaz.");
  if (row.size() != cols_)
    throw ValueError("NPY yazımı: satırda " + std::to_string(row.size()) + " değer var, " + std::to_string(cols_) +
                     " bekleniyordu.");
  write_or_throw(file_, row.data(), row.size_bytes(), path_);
  ++written_;
}

void write_npy_rows(const fs::path& target, std::size_t rows, std::size_t cols,
                    const std::function<void(NpyRowSink&)>& produce) {
  write_npy_file(target, NpyShape{rows, cols}, [&](std::FILE* file, const fs::path& temporary) {
    NpyRowSink sink(file, rows, cols, temporary);
    produce(sink);
    // The header already declares rows; too few rows throws here, and the exception leaves
    // write_npy_file through its catch, so the atomic write fails.
    if (sink.rows_written() != rows)
      throw ValueError("NPY yazımı: " + std::to_string(sink.rows_written()) + " satır yazıldı, " +
                       std::to_string(rows) + " bekleniyordu.");
  });
}

}  // namespace velotrasan::io
