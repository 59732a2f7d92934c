/*
 * Checks the NPY matrix arrays of a work folder. read_npy_declaration parses each file's header
 * and checks it against the file size. array_quality then requires a C-ordered little-endian
 * float64 array whose shape comes from the store and district counts, and reads its values in
 * slices of QUALITY_SLICE_ROWS rows, folding each slice's scan into finiteness, sign, range and
 * zero-diagonal findings. validate_matrix_files runs array_quality for each array entry of
 * MATRIX_FILES in parallel, each task writing only its own slot, and then turns the findings into
 * error samples. dtype_name and shape_text format the shape and type refusals.
 */
#include "app/matrix/matrix_quality.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/core/catalog_store.h"
#include "app/core/files.h"
#include "app/core/parallel.h"
#include "app/io/npy.h"

namespace velotrasan::matrix {

namespace {

// Minimal reader of the Python literal in an NPY header: a dict whose values
// are strings, booleans, integers, tuples or lists.
class HeaderParser {
public:
  explicit HeaderParser(std::string_view text) : t_(text) {}

  // Keys may come in any order and a comma may precede the closing brace; a repeated key
  // overwrites the earlier value, and any other key fails. For example, "{'descr': '<f8',
  // 'fortran_order': False, 'shape': (3, 3), }" gives descr "<f8", fortran_order false and shape
  // {3, 3}.
  NpyDeclaration parse() {
    NpyDeclaration d;
    bool have_descr = false, have_order = false, have_shape = false;
    space();
    expect('{');
    space();
    while (!eat('}')) {
      const std::string key = string_literal();
      space();
      expect(':');
      space();
      if (key == "descr") {
        have_descr = true;
        // A quoted descr is a simple type. Anything else, such as a list of fields, is skipped as
        // a whole, and its raw source text is kept with structured set.
        if (peek() == '\'' || peek() == '"') {
          d.descr = string_literal();
        } else {
          const std::size_t start = p_;
          skip_value(0);
          d.descr = std::string(t_.substr(start, p_ - start));
          d.structured = true;
        }
      } else if (key == "fortran_order") {
        have_order = true;
        if (word("True"))
          d.fortran_order = true;
        else if (word("False"))
          d.fortran_order = false;
        else
          fail("fortran_order mantıksal değer değil");
      } else if (key == "shape") {
        have_shape = true;
        d.shape = tuple_of_ints();
      } else {
        fail("beklenmeyen anahtar '" + key + "'");
      }
      space();
      if (eat('}')) break;
      expect(',');
      space();
    }
    // Each of the three keys must have been seen, so a dict that names only descr and shape is
    // refused.
    if (!have_descr || !have_order || !have_shape) fail("descr, fortran_order ve shape anahtarları eksik");
    return d;
  }

private:
  [[noreturn]] void fail(const std::string& what) const { throw ValueError("NPY başlığı okunamadı: " + what); }
  char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  bool eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail(std::string("'") + c + "' bekleniyordu");
  }
  void space() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_])))
      ++p_;
  }
  bool word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // A backslash takes the next character literally without decoding escapes, so \n becomes 'n'.
  // The opening quote must also close the literal.
  std::string string_literal() {
    const char q = peek();
    if (q != '\'' && q != '"') fail("metin bekleniyordu");
    ++p_;
    std::string out;
    while (true) {
      if (p_ >= t_.size()) fail("kapanmamış metin");
      const char c = t_[p_++];
      if (c == q) return out;
      if (c == '\\' && p_ < t_.size())
        out.push_back(t_[p_++]);
      else
        out.push_back(c);
    }
  }
  // "()" gives an empty shape and "(3,)" gives {3}. A minus sign is not a digit, so negative sizes
  // fail. A trailing 'L' after a number is accepted and ignored.
  std::vector<std::int64_t> tuple_of_ints() {
    expect('(');
    std::vector<std::int64_t> out;
    space();
    while (!eat(')')) {
      std::int64_t v = 0;
      bool any = false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        const int digit = t_[p_++] - '0';
        // Before each digit is appended, v ≤ (max − digit) / 10 guarantees that v * 10 + digit
        // stays within int64_t.
        if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) fail("boyut çok büyük");
        v = v * 10 + digit;
        any = true;
      }
      if (!any) fail("boyut tam sayı değil");
      if (eat('L')) {
      }
      out.push_back(v);
      space();
      if (eat(')')) break;
      expect(',');
      space();
    }
    return out;
  }
  // Nesting deeper than 16 levels fails. Inside brackets, a value followed by ':' takes a second
  // value, which covers dict entries. Bare tokens may hold only letters, digits, '-' and '.'.
  void skip_value(int depth) {
    if (depth > 16) fail("iç içe değer çok derin");
    space();
    const char c = peek();
    if (c == '\'' || c == '"') {
      string_literal();
      return;
    }
    if (c == '(' || c == '[' || c == '{') {
      const char close = c == '(' ? ')' : c == '[' ? ']' : '}';
      ++p_;
      space();
      while (!eat(close)) {
        skip_value(depth + 1);
        space();
        if (eat(':')) skip_value(depth + 1);
        space();
        if (eat(close)) break;
        expect(',');
        space();
      }
      return;
    }
    const std::size_t start = p_;
    while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '-' || t_[p_] == '.'))
      ++p_;
    if (p_ == start) fail("tanınmayan değer");
  }

  // Only a view is held, so the header text must outlive the parser.
  std::string_view t_;
  std::size_t p_ = 0;
};

// For a structured type, any 'O' anywhere in the literal text counts. For a simple type, only the
// kind letter after an optional byte-order mark is checked.
bool is_object_type(const NpyDeclaration& d) {
  if (d.structured) return d.descr.find('O') != std::string::npos;
  std::string_view s = d.descr;
  if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '|' || s[0] == '=')) s.remove_prefix(1);
  return !s.empty() && s[0] == 'O';
}

// Item size of a simple declared type ("<f8" -> 8); nullopt when unknown.
std::optional<std::uint64_t> item_size(const NpyDeclaration& d) {
  // Structured types, kinds other than b, i, u, f and c, non-digit sizes and sizes above 64 all
  // give nullopt. For example, "<U10" gives nullopt and "|b1" gives 1.
  if (d.structured) return std::nullopt;
  std::string_view s = d.descr;
  if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '|' || s[0] == '=')) s.remove_prefix(1);
  if (s.size() < 2) return std::nullopt;
  const char kind = s[0];
  if (std::string_view("biufc").find(kind) == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 64) return std::nullopt;
  }
  return n;
}

}  // namespace

// At most 12 + 65536 bytes are read from the front of the file; reading stops early at end of
// file. pread is retried when interrupted by a signal.
NpyDeclaration read_npy_declaration(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(std::string("açılamadı: ") + std::strerror(errno));
  std::string head(12 + 65536, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  head.resize(got);
  // Fewer than 10 bytes, or bytes that do not start with the NPY magic, mean the file is not an
  // NPY file.
  if (head.size() < 10 || head.compare(0, 6, "\x93NUMPY") != 0) throw ValueError("NPY imzası yok.");
  const int major = static_cast<unsigned char>(head[6]);
  if (major < 1 || major > 3) throw ValueError("desteklenmeyen NPY sürümü " + std::to_string(major) + ".");
  // Version 1 stores the header length in 2 bytes; versions 2 and 3 use 4 bytes.
  const std::size_t width = major == 1 ? 2 : 4;
  if (head.size() < 8 + width) throw ValueError("dosya başlıktan kısa.");
  std::size_t header_len = 0;
  // The length is little-endian: the bytes 0x76 0x00 give 118, so the data starts at 8 + 2 + 118 =
  // 128.
  for (std::size_t i = 0; i < width; ++i)
    header_len |= static_cast<std::size_t>(static_cast<unsigned char>(head[8 + i])) << (8 * i);
  if (head.size() < 8 + width + header_len) throw ValueError("dosya başlıktan kısa.");
  NpyDeclaration d = HeaderParser(std::string_view(head).substr(8 + width, header_len)).parse();
  d.data_offset = 8 + width + header_len;
  // The size check is skipped when fstat failed, for object arrays and for types whose item size
  // is unknown. Shape (3, 3) of "<f8" with offset 128 needs 8 * 9 + 128 = 200 bytes. The product
  // is accumulated in 128 bits.
  if (stat_ok && !is_object_type(d)) {
    if (auto size = item_size(d)) {
      unsigned __int128 need = *size;
      for (std::int64_t n : d.shape)
        need *= static_cast<unsigned __int128>(n);
      need += d.data_offset;
      if (need > static_cast<unsigned __int128>(st.st_size))
        throw ValueError("dosya " + std::to_string(st.st_size) + " bayt; başlık daha fazlasını gerektiriyor.");
    }
  }
  return d;
}

// A big-endian type is returned as declared ("&gt;f8"), and so is any unknown type. Otherwise
// "<f4" and "=f4" both give "float32".
std::string dtype_name(const std::string& descr) {
  std::string_view s = descr;
  if (s.empty()) return descr;
  const char order = s[0];
  if (order == '>') return descr;
  if (order == '<' || order == '|' || order == '=') s.remove_prefix(1);
  if (s == "f2") return "float16";
  if (s == "f4") return "float32";
  if (s == "f8") return "float64";
  if (s == "f16") return "float128";
  if (s == "i1") return "int8";
  if (s == "i2") return "int16";
  if (s == "i4") return "int32";
  if (s == "i8") return "int64";
  if (s == "u1") return "uint8";
  if (s == "u2") return "uint16";
  if (s == "u4") return "uint32";
  if (s == "u8") return "uint64";
  if (s == "b1") return "bool";
  if (s == "c8") return "complex64";
  if (s == "c16") return "complex128";
  if (s == "O") return "object";
  return descr;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A single dimension gets a trailing comma, as Python writes one-element tuples: {5} gives
  // "(5,)" and an empty shape gives "()".
  if (shape.size() == 1) out += ",";
  return out + ")";
}

namespace {

// What one scan over a run of values found. NaN fails every comparison: it
// is noted apart and ignored by the minimum and maximum.
struct SliceScan {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool any_nan = false;
  bool any_number = false;  // a value that is not NaN
  bool any_infinite = false;
  bool any_negative = false;
};

void scan_one(SliceScan& scan, double v) noexcept {
  // Only NaN compares unequal to itself.
  if (v != v) {
    scan.any_nan = true;
    return;
  }
  scan.any_number = true;
  scan.lo = std::min(scan.lo, v);
  scan.hi = std::max(scan.hi, v);
  scan.any_infinite |= std::isinf(v);
  scan.any_negative |= v < 0.0;
}

// Whole groups of four values go through the SSE2 loop; the up-to-three values left over, or every
// value without SSE2, go through scan_one.
SliceScan scan_values(std::span<const double> values) noexcept {
  SliceScan scan;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four values a step in two lanes of two; MINPD and MAXPD return their
  // second operand when the first is NaN, so NaN never reaches lo or hi.
  const double* p = values.data();
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
  const __m128d zero = _mm_setzero_pd();
  __m128d lo0 = infinity, lo1 = infinity;
  __m128d hi0 = _mm_set1_pd(-std::numeric_limits<double>::infinity()), hi1 = hi0;
  __m128d nan = zero, number = zero, infinite = zero, negative = zero;
  for (; i + 4 <= values.size(); i += 4) {
    const __m128d a = _mm_loadu_pd(p + i);
    const __m128d b = _mm_loadu_pd(p + i + 2);
    // cmpunord of a value with itself is all-ones only in NaN lanes, and cmpord only in lanes
    // holding a number.
    nan = _mm_or_pd(nan, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
    number = _mm_or_pd(number, _mm_or_pd(_mm_cmpord_pd(a, a), _mm_cmpord_pd(b, b)));
    infinite = _mm_or_pd(infinite, _mm_or_pd(_mm_cmpeq_pd(_mm_and_pd(a, magnitude), infinity),
                                             _mm_cmpeq_pd(_mm_and_pd(b, magnitude), infinity)));
    negative = _mm_or_pd(negative, _mm_or_pd(_mm_cmplt_pd(a, zero), _mm_cmplt_pd(b, zero)));
    lo0 = _mm_min_pd(a, lo0);
    lo1 = _mm_min_pd(b, lo1);
    hi0 = _mm_max_pd(a, hi0);
    hi1 = _mm_max_pd(b, hi1);
  }
  // When no group of four ran, the scan keeps its initial values and the scalar loop fills it
  // alone.
  if (i > 0) {
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, _mm_min_pd(lo0, lo1));
    scan.lo = std::min(lanes[0], lanes[1]);
    _mm_store_pd(lanes, _mm_max_pd(hi0, hi1));
    scan.hi = std::max(lanes[0], lanes[1]);
    // movemask gathers the sign bit of each lane's all-ones or all-zeros flag, so it is nonzero if
    // either lane ever matched.
    scan.any_nan = _mm_movemask_pd(nan) != 0;
    scan.any_number = _mm_movemask_pd(number) != 0;
    scan.any_infinite = _mm_movemask_pd(infinite) != 0;
    scan.any_negative = _mm_movemask_pd(negative) != 0;
  }
#endif
  for (; i < values.size(); ++i)
    scan_one(scan, values[i]);
  return scan;
}

// The quality of one array of the folder; DataCatalogError when it is
// missing, unreadable or of another shape or element type.
MatrixQualityPart array_quality(const fs::path& base, const MatrixFileSpec& matrix_file, std::int64_t store_count,
                                std::int64_t district_count) {
  const std::string name(matrix_file.filename);
  const fs::path path = base / name;
  std::error_code ec;
  // A failure to stat the path counts as missing, just as a non-regular file does.
  if (!fs::is_regular_file(path, ec)) throw DataCatalogError("Matris dosyası eksik: " + name);

  NpyDeclaration decl;
  try {
    // Header errors are rethrown as DataCatalogError with the file name and reason.
    decl = read_npy_declaration(path);
  } catch (const Error& e) {
    throw DataCatalogError("Matris dosyası okunamadı: " + name + ": " + e.what());
  }
  if (is_object_type(decl)) throw DataCatalogError("Matris dosyası okunamadı: " + name + ": nesne dizileri okunmaz.");
  // Reading a Fortran-ordered array in place would transpose the matrix.
  if (decl.fortran_order)
    throw DataCatalogError("Matris dosyası okunamadı: " + name + ": Fortran sıralı diziler desteklenmez.");

  // A stores-by-districts array with S = 120 and D = 12 must have shape (120, 12).
  const std::int64_t rows = matrix_file.rows == RosterKind::stores ? store_count : district_count;
  const std::int64_t cols = matrix_file.columns == RosterKind::stores ? store_count : district_count;
  const std::vector<std::int64_t> expected = {rows, cols};
  if (decl.shape != expected)
    throw DataCatalogError(name + " boyutu " + shape_text(decl.shape) + "; beklenen " + shape_text(expected) + ".");
  // Only the exact text "<f8" passes, so "=f8", "|f8" and ">f8" are refused too.
  if (decl.structured || decl.descr != "<f8")
    throw DataCatalogError(name + " dtype " + dtype_name(decl.descr) + "; beklenen float64.");

  // The values are read once, in slices of rows, past the page cache: a
  // large array is often read right after it was written past it.
  std::optional<UncachedFileReader> reader;
  // The header bytes are read and discarded so that the reader sits at data_offset, where the
  // first row begins.
  std::vector<char> header(decl.data_offset);
  try {
    reader.emplace(path);
    if (reader->read(header.data(), header.size()) != header.size()) throw IoError("dosya başlıktan kısa.");
  } catch (const Error& e) {
    throw DataCatalogError("Matris dosyası okunamadı: " + name + ": " + e.what());
  }

  MatrixQualityPart part;
  part.shape = expected;
  bool finite = true, nonnegative = true, diagonal_zero = true;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool any_number = false;
  // Only the store-to-store array gets the diagonal check.
  const bool square = matrix_file.rows == RosterKind::stores && matrix_file.columns == RosterKind::stores;
  const auto n_rows = static_cast<std::size_t>(rows);
  const auto n_cols = static_cast<std::size_t>(cols);
  std::vector<double> slice_values;
  // With 600 rows, the slices cover rows 0–256, 256–512 and 512–600. The buffer is reused, so
  // memory stays at one slice.
  for (std::size_t begin = 0; begin < n_rows; begin += QUALITY_SLICE_ROWS) {
    const std::size_t end = std::min(n_rows, begin + QUALITY_SLICE_ROWS);
    slice_values.resize((end - begin) * n_cols);
    const std::size_t bytes = slice_values.size() * sizeof(double);
    try {
      if (reader->read(reinterpret_cast<char*>(slice_values.data()), bytes) != bytes)
        throw IoError("dosya beklenenden kısa.");
    } catch (const Error& e) {
      throw DataCatalogError("Matris dosyası okunamadı: " + name + ": " + e.what());
    }
    const std::span<const double> slice(slice_values);
    const SliceScan scan = scan_values(slice);
    // NaN and infinities both clear finite, but an infinity still feeds lo and hi.
    if (scan.any_nan || scan.any_infinite) finite = false;
    if (scan.any_negative) nonnegative = false;
    // Slices holding only NaN leave the range untouched.
    if (scan.any_number) {
      any_number = true;
      lo = std::min(lo, scan.lo);
      hi = std::max(hi, scan.hi);
    }
    if (square) {
      for (std::size_t i = begin; i < end; ++i) {
        // Row i, column i lies at offset (i − begin) * n_cols + i in the slice. For example, with
        // begin 256, n_cols 600 and i 257, the offset is 600 + 257.
        const double v = slice[(i - begin) * n_cols + i];
        // The negated comparison makes NaN fail the diagonal as well.
        if (!(std::fabs(v) <= DIAGONAL_TOLERANCE)) diagonal_zero = false;
      }
    }
  }
  part.finite = finite;
  part.nonnegative = nonnegative;
  // Non-square arrays leave diagonal_zero unset, so no diagonal finding is reported for them.
  if (square) part.diagonal_zero = diagonal_zero;
  // An array with no numeric value at all leaves min_value and max_value unset.
  if (any_number) {
    part.min_value = lo;
    part.max_value = hi;
  }
  return part;
}

}  // namespace

MatrixQuality validate_matrix_files(const fs::path& base, std::int64_t store_count, std::int64_t district_count) {
  // The arrays are scanned a few at a time; the first failing one in table
  // order decides.
  std::vector<const MatrixFileSpec*> arrays;
  // Only entries marked as arrays are checked; the pointers stay valid because they point into the
  // table.
  for (const auto& matrix_file : MATRIX_FILES)
    if (matrix_file.is_array) arrays.push_back(&matrix_file);
  std::vector<MatrixQualityPart> parts(arrays.size());
  // Each task writes only its own element of parts, which is sized beforehand.
  for_each_index_in_parallel(arrays.size(), parallel_threads(), [&](std::size_t i) {
    parts[i] = array_quality(base, *arrays[i], store_count, district_count);
  });

  MatrixQuality quality;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const std::string key(arrays[i]->key);
    const MatrixQualityPart& part = parts[i];
    quality.parts[key] = part;
    if (!part.finite) samples.push_back(key + ": sonlu olmayan değer");
    if (!part.nonnegative) samples.push_back(key + ": negatif değer");
    // A diagonal sample appears only when the check ran and failed.
    if (part.diagonal_zero && !*part.diagonal_zero) samples.push_back(key + ": köşegen sıfır değil");
  }
  // Validity is decided before the list is trimmed to 20 samples, so trimming never hides a
  // failure.
  quality.valid = samples.empty();
  if (samples.size() > 20) samples.resize(20);
  quality.error_samples = std::move(samples);
  quality.unreachable_count = 0;
  return quality;
}

}  // namespace velotrasan::matrix
