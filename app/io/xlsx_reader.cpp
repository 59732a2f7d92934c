/*
 * Reads spreadsheet workbooks stored as ZIP archives of XML parts, one part at a time through
 * expat. XmlDriver feeds a ZIP entry to a handler struct in bounded chunks and carries handler
 * exceptions back out of expat; handlers can pause the parse or end it early. XlsxWorkbook::Impl
 * parses the relationships and workbook parts when it is built, tying each sheet to a checked ZIP
 * entry name. It loads shared strings and styles only when they are first needed.
 * SheetReader::Impl keeps one driver open per sheet and pauses it at the start of the sheet data
 * and after every row, so next() hands out one row at a time from storage reused across rows. A1
 * reference helpers, number-format classification, serial-date conversion and a raw start-tag
 * scanner use the same parsing pieces.
 */
#include "app/io/xlsx_reader.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>

#include "app/core/text.h"

namespace velotrasan::io {
namespace {

// Bytes handed to expat at a time: large for sheets, small for small parts
// (the declared size only sizes the buffer; it is not trusted otherwise).
constexpr std::size_t kMaxReadChunk = 256 * 1024;
// Together with kMaxReadChunk this bounds the chunk size worked out in the XmlDriver constructor,
// so a 200-byte part still gets a 4 KiB read and a 50 MB sheet a 256 KiB one.
constexpr std::size_t kMinReadChunk = 4 * 1024;
constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kWorkbookRelsPart = "xl/_rels/workbook.xml.rels";

// ---------------------------------------------------------------------------
// Small parsing helpers

// Local part of an XML name ("x:row" -> "row"); namespaces are not resolved.
// One pass: names are short and this runs for every element and attribute.
std::string_view local_name(const char* name) noexcept {
  // `start` moves to just past each colon, so only the text after the last colon survives: "a:b:c"
  // gives "c", and a name with no colon is returned whole.
  const char* start = name;
  const char* p = name;
  for (; *p; ++p) {
    if (*p == ':') start = p + 1;
  }
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// Expat passes attributes as a null-terminated array of name/value pairs. Names are compared by
// local part, so "r:id" matches "id". The first match wins, and nullptr means the attribute is
// absent.
const char* find_attribute(const char** attributes, std::string_view local) noexcept {
  for (; *attributes; attributes += 2) {
    if (local_name(attributes[0]) == local) return attributes[1];
  }
  return nullptr;
}


// The whole string must be decimal digits. Empty input, a sign, spaces, trailing text, or a value
// above 4294967295 (from_chars reports out of range) all give nullopt.
std::optional<std::uint32_t> parse_uint32(std::string_view s) noexcept {
  std::uint32_t value = 0;
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Surrounding ASCII whitespace and one leading '+' are removed first, because from_chars rejects a
// plus sign. Any unread trailing character rejects the text, so "12abc" fails.
std::optional<double> parse_double(std::string_view s) noexcept {
  s = trim_ascii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A well-formed number beyond the range of double (1e400): as a
    // spreadsheet program holds it, infinite (or zero below the range), so
    // that it is judged like any other non-finite cell.
    const std::string text(s);
    return std::strtod(text.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Accepts either case, so "_x00aF_" and "_x00AF_" decode the same. Returns -1 so that escape_at
// can reject the whole escape.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "_xHHHH_" at `pos`: the code unit, or -1.
long escape_at(const std::string& s, std::size_t pos) noexcept {
  // An escape is exactly seven bytes: '_', lowercase 'x', four hex digits and '_'. "_x000D_" gives
  // 13, while "_X000D_" or "_x00D_" give -1 and stay literal text.
  if (pos + 7 > s.size() || s[pos] != '_' || s[pos + 1] != 'x' || s[pos + 6] != '_') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Writes 1 to 4 bytes, and the caller must have that much room. For example 0x20AC takes the
// three-byte branch: E0|(0x20AC>>12)=E2, 80|((0x20AC>>6)&3F)=82, 80|(0x20AC&3F)=AC.
std::size_t put_utf8(char* out, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes the "_xHHHH_" escapes that spreadsheet strings use for characters
// XML cannot carry, in place, from `from` on. The UTF-8 form is never longer
// than the escape, so the text only shrinks.
void decode_escapes(std::string& s, std::size_t from) {
  // Text before the first "_x" is left alone. `in` reads while `out` writes behind it; writing in
  // place works because each 7-byte escape yields at most 3 bytes and each 14-byte pair yields 4.
  std::size_t in = s.find("_x", from);
  if (in == std::string::npos) return;
  std::size_t out = in;
  while (in < s.size()) {
    const long unit = s[in] == '_' ? escape_at(s, in) : -1;
    // A high-surrogate escape directly followed by a low-surrogate escape becomes one code point.
    // For "_xD83D__xDE00_": 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_at(s, in + 7);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        const auto cp = static_cast<std::uint32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        out += put_utf8(&s[out], cp);
        in += 14;
        continue;
      }
    } else if (unit >= 0 && (unit < 0xDC00 || unit > 0xDFFF)) {
      out += put_utf8(&s[out], static_cast<std::uint32_t>(unit));
      in += 7;
      continue;
    }
    // Ordinary bytes, unpaired surrogate escapes and malformed escapes are copied one byte at a
    // time, so their original text is kept.
    s[out++] = s[in++];
  }
  s.resize(out);
}

// Marked noreturn so callers inside value-returning functions, such as cell_type, need no dummy
// return after it. The message always names the part that failed.
[[noreturn]] void malformed(const std::string& part, const std::string& what) {
  throw XlsxError("Çalışma kitabı bölümü geçersiz: " + part + ": " + what);
}

// ---------------------------------------------------------------------------
// Expat driver: feeds one ZIP entry to a handler in bounded chunks. Handlers
// may throw; the exception is carried across expat and rethrown by run().
// A handler may pause() (run() returns true, the next run() resumes) or
// finish() (the rest of the part is not read).

template <class H>
concept HandlesEnd = requires(H& h, std::string_view name) { h.end(name); };
// These concepts let bind() register only the callbacks a handler defines. A handler with just
// start(), such as RelationshipsHandler, gets no end-element or character-data callback from
// expat.
template <class H>
concept HandlesText = requires(H& h, const char* s, int len) { h.text(s, len); };

// Owns one expat parser and one entry reader. State moves one way: a stored error_ or done_ makes
// every later run() rethrow or return false without reading again.
class XmlDriver {
public:
  // The chunk is the declared size plus one, clamped to [4 KiB, 256 KiB]: a 100-byte part reads
  // 4096 bytes at a time and a 1 MB part 262144. Handlers for DOCTYPE and entity declarations are
  // installed before any parsing, so such markup is refused wherever it appears.
  XmlDriver(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t max_bytes)
      : input_(archive.open_entry(entry, max_bytes)),
        part_(entry.name),
        chunk_(static_cast<int>(std::clamp<std::uint64_t>(entry.uncompressed_size + 1, kMinReadChunk, kMaxReadChunk))) {
    parser_ = XML_ParserCreate(nullptr);
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetStartDoctypeDeclHandler(parser_, &refuse_doctype);
    XML_SetEntityDeclHandler(parser_, &refuse_entity);
  }
  XmlDriver(const XmlDriver&) = delete;
  XmlDriver& operator=(const XmlDriver&) = delete;
  ~XmlDriver() { XML_ParserFree(parser_); }

  // Must be called before run(). The handler is kept as an untyped pointer, and the trampolines
  // instantiated for H cast it back. The handler must outlive every later run() call, and every H
  // must provide start().
  template <class H>
  void bind(H& handler) {
    handler_ = &handler;
    XML_SetStartElementHandler(parser_, &on_start<H>);
    if constexpr (HandlesEnd<H>) XML_SetEndElementHandler(parser_, &on_end<H>);
    if constexpr (HandlesText<H>) XML_SetCharacterDataHandler(parser_, &on_text<H>);
  }

  // Parses until a handler pauses (true) or the part is done (false).
  bool run() {
    // Each pass either resumes a suspended parse or reads the next chunk straight into expat's own
    // buffer. The loop ends only on a pause, an error, or a successful parse of the final empty
    // read.
    for (;;) {
      // Errors stick: once a read or a handler has failed, each later call rethrows that same
      // exception.
      if (error_) std::rethrow_exception(error_);
      if (done_) return false;
      XML_Status status;
      // Resuming continues the buffer that was being parsed when the handler paused. No new bytes
      // are read until that buffer is used up.
      if (suspended_) {
        suspended_ = false;
        status = XML_ResumeParser(parser_);
      } else {
        void* buffer = XML_GetBuffer(parser_, chunk_);
        if (!buffer) throw std::bad_alloc();
        std::size_t got = 0;
        // A failing read is recorded before being rethrown, so that a caller who retries gets the
        // same exception instead of a parse of a half-read part.
        try {
          got = input_.read(static_cast<char*>(buffer), static_cast<std::size_t>(chunk_));
        } catch (...) {
          error_ = std::current_exception();
          done_ = true;
          throw;
        }
        // The part is over only when a read returns zero bytes, so the last call to expat is
        // always an empty buffer with isFinal set.
        final_ = got == 0;
        status = XML_ParseBuffer(parser_, static_cast<int>(got), final_);
      }
      // A handler exception stops expat without resumption, which makes the status an error.
      // error_ is therefore checked first, so the handler's own exception wins over a generic XML
      // error.
      if (error_) {
        done_ = true;
        std::rethrow_exception(error_);
      }
      // pause() caused this. Returning true tells the caller that a unit of work, such as a row or
      // the sheet-data start, is ready.
      if (status == XML_STATUS_SUSPENDED) {
        suspended_ = true;
        return true;
      }
      // finish() also yields an error status from expat. finished_early_ separates that deliberate
      // stop, which ends quietly and may drain the rest, from a real syntax error.
      if (status == XML_STATUS_ERROR) {
        done_ = true;
        if (finished_early_) {
          if (verify_rest_) drain();
          return false;
        }
        // The message carries the part name, expat's current line number and its error text. It is
        // kept in error_, so repeated calls report the same failure.
        error_ = std::make_exception_ptr(XlsxError(
            "XML ayrıştırma hatası: " + part_ + " (satır " +
            std::to_string(XML_GetCurrentLineNumber(parser_)) + "): " +
            XML_ErrorString(XML_GetErrorCode(parser_))));
        std::rethrow_exception(error_);
      }
      if (final_) {
        done_ = true;
        return false;
      }
    }
  }

  // A resumable stop. Expat allows it only from inside a callback, which is where every handler
  // calls it.
  void pause() noexcept { XML_StopParser(parser_, XML_TRUE); }
  // After finish(), the rest of the part is still inflated (and thrown
  // away) so that the entry's length and CRC are checked.
  void verify_rest_on_finish() noexcept { verify_rest_ = true; }
  // A non-resumable stop. run() then returns false instead of reporting the error status that
  // expat gives after such a stop.
  void finish() noexcept {
    finished_early_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }
private:
  // Reads and discards the remaining inflated bytes until the reader returns zero, so the reader's
  // end-of-entry checks still run.
  void drain() {
    char sink[16384];
    while (input_.read(sink, sizeof sink) > 0) {
    }
  }

  // Exceptions must not unwind through expat's C frames, so they are caught and stored here, and
  // the parser is stopped. Once an error is stored, later callbacks do nothing.
  template <class F>
  void guarded(F&& call) noexcept {
    if (error_) return;
    try {
      call();
    } catch (...) {
      error_ = std::current_exception();
      XML_StopParser(parser_, XML_FALSE);
    }
  }
  template <class H>
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* d = static_cast<XmlDriver*>(self);
    d->guarded([&] { static_cast<H*>(d->handler_)->start(local_name(name), attributes); });
  }
  template <class H>
  static void XMLCALL on_end(void* self, const XML_Char* name) {
    auto* d = static_cast<XmlDriver*>(self);
    d->guarded([&] { static_cast<H*>(d->handler_)->end(local_name(name)); });
  }
  template <class H>
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    auto* d = static_cast<XmlDriver*>(self);
    d->guarded([&] { static_cast<H*>(d->handler_)->text(s, len); });
  }
  // Throws inside guarded(), so the refusal is stored like any handler error and run() rethrows it
  // as XlsxUnsafeXml.
  void refuse() noexcept {
    guarded([&] {
      throw XlsxUnsafeXml("XML bölümünde DOCTYPE veya varlık (entity) bildirimi reddedildi: " + part_);
    });
  }
  // Any DOCTYPE is refused, even one that declares no entities.
  static void XMLCALL refuse_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                     int) {
    static_cast<XmlDriver*>(self)->refuse();
  }
  static void XMLCALL refuse_entity(void* self, const XML_Char*, int, const XML_Char*, int,
                                    const XML_Char*, const XML_Char*, const XML_Char*,
                                    const XML_Char*) {
    static_cast<XmlDriver*>(self)->refuse();
  }

  // Declared before parser_ and constructed first in the initializer list, so the entry is opened
  // before the parser exists.
  ZipEntryReader input_;
  std::string part_;
  int chunk_;
  XML_Parser parser_ = nullptr;
  // Type-erased. Only the trampolines set by the latest bind() know its real type.
  void* handler_ = nullptr;
  std::exception_ptr error_;
  // suspended_ is true between a pause and the next run(). final_ records whether the buffer last
  // given to expat was the empty final one. done_ is set once parsing has ended by any route.
  bool suspended_ = false;
  bool final_ = false;
  bool done_ = false;
  bool finished_early_ = false;
  bool verify_rest_ = false;
};

// Parses a whole part with a handler that never pauses.
template <class H>
void parse_part(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t max_bytes,
                H& handler) {
  XmlDriver driver(archive, entry, max_bytes);
  driver.bind(handler);
  // Handlers used here never pause, so the first run() parses the whole part. The loop only keeps
  // the call correct if one ever did.
  while (driver.run()) {
  }
}

// ---------------------------------------------------------------------------
// Workbook structure parts

struct Relationship {
  // `external` is true only for TargetMode="External". Such targets are not entries in the
  // archive.
  std::string type;
  std::string target;
  bool external = false;
};

// Collects Relationship elements keyed by Id. emplace keeps the first entry for a repeated Id,
// elements without an Id are skipped, and a missing Type or Target becomes an empty string.
struct RelationshipsHandler {
  std::unordered_map<std::string, Relationship> by_id;
  void start(std::string_view name, const char** attributes) {
    if (name != "Relationship") return;
    const char* id = find_attribute(attributes, "Id");
    if (!id) return;
    const char* type = find_attribute(attributes, "Type");
    const char* target = find_attribute(attributes, "Target");
    const char* mode = find_attribute(attributes, "TargetMode");
    by_id.emplace(id, Relationship{type ? type : "", target ? target : "",
                                   mode && std::string_view(mode) == "External"});
  }
};

// A sheet element counts only between the start and end of <sheets>, and its index is its position
// there. A later workbookPr overrides an earlier date1904 flag, and any value other than "1" or
// "true" means false.
struct WorkbookHandler {
  const std::string* part;
  std::vector<SheetInfo> sheets;
  bool date1904 = false;
  bool in_sheets = false;

  void start(std::string_view name, const char** attributes) {
    if (name == "sheets") {
      in_sheets = true;
    } else if (name == "sheet" && in_sheets) {
      add_sheet(attributes);
    } else if (name == "workbookPr") {
      const char* flag = find_attribute(attributes, "date1904");
      date1904 = flag && (std::string_view(flag) == "1" || std::string_view(flag) == "true");
    }
  }
  void end(std::string_view name) {
    if (name == "sheets") in_sheets = false;
  }

  void add_sheet(const char** attributes) {
    const char* name = find_attribute(attributes, "name");
    // Looked up by local name, so the prefixed relationship-id attribute ("r:id") is what matches
    // here.
    const char* id = find_attribute(attributes, "id");
    if (!name || !id) malformed(*part, "sayfa kaydında ad veya ilişki kimliği yok");
    SheetInfo sheet;
    sheet.index = sheets.size();
    sheet.name = name;
    sheet.relationship_id = id;
    const char* raw_state = find_attribute(attributes, "state");
    const std::string_view state = raw_state ? raw_state : "";
    // A missing state or "visible" leaves the field as constructed. Only the two hidden spellings
    // are mapped, and any other value makes the workbook malformed.
    if (state == "hidden") {
      sheet.visibility = SheetVisibility::hidden;
    } else if (state == "veryHidden") {
      sheet.visibility = SheetVisibility::very_hidden;
    } else if (!state.empty() && state != "visible") {
      malformed(*part, "bilinmeyen sayfa görünürlüğü: " + std::string(state));
    }
    sheets.push_back(std::move(sheet));
  }
};

// Resolves a workbook relationship target to a ZIP entry name under xl/.
// Relative targets are relative to xl/ (a target already starting with
// "xl/" is taken as it is), absolute ones to the package root. Targets with
// "..", backslashes or outside xl/ are refused.
std::string resolve_workbook_target(std::string_view target) {
  const auto refuse = [&] {
    throw XlsxUnsafeTarget("Güvenli olmayan çalışma kitabı ilişki hedefi reddedildi: " +
                           std::string(target));
  };
  // Checks for any ".." substring, so even a file name such as "a..b.xml" is refused, not only
  // parent-directory steps.
  if (target.find("..") != std::string_view::npos || target.find('\\') != std::string_view::npos) {
    refuse();
  }
  std::string_view rest = target;
  // Leading slashes are stripped. `absolute` alone decides whether "xl/" is prefixed, because an
  // absolute target is already relative to the package root.
  const bool absolute = rest.starts_with('/');
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Examples: "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml";
  // "/xl/worksheets/sheet1.xml" keeps its path; "/docProps/app.xml" stays outside xl/ and is
  // refused below.
  std::string path = absolute || rest.starts_with("xl/") ? "" : "xl/";
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // Empty components from doubled slashes and "." components are dropped, so
    // "./worksheets//s.xml" becomes "xl/worksheets/s.xml".
    if (!component.empty() && component != ".") {
      if (!path.empty() && path.back() != '/') path += '/';
      path += component;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // The size check rejects a bare "xl/", which is what an empty target or "/xl/" would produce.
  if (!path.starts_with("xl/") || path.size() <= 3) refuse();
  return path;
}

// ---------------------------------------------------------------------------
// Shared strings and styles

struct StringSpan {
  // Offsets into the pool are stored instead of pointers, because the pool reallocates as items
  // are appended.
  std::size_t offset;
  std::size_t size;
};

// The text of each <si> item is the concatenation of its <t> runs, rich-text runs included, minus
// any text inside phonetic (rPh) blocks. The position of an item's span in `spans` is the index
// that cells use.
struct SharedStringsHandler {
  std::string& pool;
  std::vector<StringSpan>& spans;
  bool in_item = false;
  bool capture = false;
  int phonetic = 0;
  std::size_t item_start = 0;

  void start(std::string_view name, const char** attributes) {
    if (name == "si") {
      in_item = true;
      phonetic = 0;
      item_start = pool.size();
    } else if (!in_item) {
      if (name == "sst") {
        // A hint only: bounded so that a lying count cannot reserve much.
        const char* count = find_attribute(attributes, "uniqueCount");
        // With a stated count of 5,000,000, only 1,048,576 slots are reserved. A missing or
        // unparsable count reserves nothing.
        if (const auto n = count ? parse_uint32(count) : std::nullopt) {
          spans.reserve(std::min<std::size_t>(*n, 1u << 20));
        }
      }
    } else if (name == "rPh") {
      // A depth counter, not a flag, so <t> elements anywhere inside nested phonetic blocks stay
      // excluded.
      ++phonetic;
    } else if (name == "t" && phonetic == 0) {
      capture = true;
    }
  }
  void end(std::string_view name) {
    if (name == "t") {
      capture = false;
    } else if (name == "rPh") {
      if (phonetic > 0) --phonetic;
    } else if (name == "si" && in_item) {
      // Decoding runs after the whole item is gathered, so an escape split across two runs is
      // still recognised. It starts at item_start so that earlier items are not scanned again.
      decode_escapes(pool, item_start);
      spans.push_back({item_start, pool.size() - item_start});
      in_item = false;
    }
  }
  void text(const char* s, int len) {
    if (capture) pool.append(s, static_cast<std::size_t>(len));
  }
};

// Keeps custom format codes by id, only inside <numFmts>, and the numFmtId of each <xf> inside
// <cellXfs> in order. A cell's "s" attribute indexes that ordered list, while xf entries
// elsewhere, such as cellStyleXfs, are ignored.
struct StylesHandler {
  const std::string* part;
  std::unordered_map<std::uint32_t, std::string> custom_codes;
  std::vector<std::uint32_t> cell_format_ids;
  bool in_num_fmts = false;  // numFmt elsewhere (differential formats) is not a cell format
  bool in_cell_xfs = false;

  // A missing attribute counts as id 0. Text that is present but not an unsigned number makes the
  // styles part malformed.
  std::uint32_t number_attribute(const char** attributes, std::string_view name) const {
    const char* raw = find_attribute(attributes, name);
    if (!raw) return 0;
    const auto value = parse_uint32(raw);
    if (!value) malformed(*part, "geçersiz sayı biçimi kimliği: " + std::string(raw));
    return *value;
  }
  void start(std::string_view name, const char** attributes) {
    if (name == "numFmts") {
      in_num_fmts = true;
    } else if (name == "numFmt" && in_num_fmts) {
      const char* code = find_attribute(attributes, "formatCode");
      // A repeated numFmtId overwrites the earlier code, and a missing formatCode stores an empty
      // one.
      custom_codes[number_attribute(attributes, "numFmtId")] = code ? code : "";
    } else if (name == "cellXfs") {
      in_cell_xfs = true;
    } else if (name == "xf" && in_cell_xfs) {
      cell_format_ids.push_back(number_attribute(attributes, "numFmtId"));
    }
  }
  void end(std::string_view name) {
    if (name == "cellXfs") in_cell_xfs = false;
    if (name == "numFmts") in_num_fmts = false;
  }
};

// Returned for style indexes beyond the cellXfs list. It is a function-local static, so references
// to it stay valid for the whole program.
const NumberFormat& general_format() {
  static const NumberFormat general;
  return general;
}

struct BuiltinFormat {
  std::uint32_t id;
  std::string_view code;
};

// Searched linearly by id, so entry order does not matter. Ids absent from this list, such as 23
// to 36 and 41 to 44, give an empty code.
constexpr std::array<BuiltinFormat, 32> kBuiltinFormats{{
    {0, "General"},       {1, "0"},
    {2, "0.00"},          {3, "#,##0"},
    {4, "#,##0.00"},      {9, "0%"},
    {10, "0.00%"},        {11, "0.00E+00"},
    {12, "# ?/?"},        {13, "# ?\?/?\?"},
    {14, "mm-dd-yy"},     {15, "d-mmm-yy"},
    {16, "d-mmm"},        {17, "mmm-yy"},
    {18, "h:mm AM/PM"},   {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},         {21, "h:mm:ss"},
    {22, "m/d/yy h:mm"},  {37, "#,##0 ;(#,##0)"},
    {38, "#,##0 ;[Red](#,##0)"}, {39, "#,##0.00;(#,##0.00)"},
    {40, "#,##0.00;[Red](#,##0.00)"}, {45, "mm:ss"},
    {46, "[h]:mm:ss"},    {47, "mmss.0"},
    {48, "##0.0E+0"},     {49, "@"},
    {5, "\"$\"#,##0_);\\(\"$\"#,##0\\)"}, {6, "\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)"},
    {7, "\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)"}, {8, "\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)"},
}};

// Folds only ASCII A-Z, so bytes of multi-byte UTF-8 characters pass through unchanged.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only `text` is folded, so `prefix` must already be lowercase, as every caller's literal is.
bool starts_with_ci(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// A1 references

std::optional<std::uint32_t> parse_column_letters(std::string_view letters) noexcept {
  // Bijective base 26 over one to three uppercase letters: "A"=1, "Z"=26, "AA"=27, "XFD" = 24*676
  // + 6*26 + 4 = 16384. Lowercase letters are rejected, and the upper bound is left to callers.
  if (letters.empty() || letters.size() > 3) return std::nullopt;
  std::uint32_t column = 0;
  for (const char c : letters) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
  }
  return column;
}

// Subtracting one before each division makes the digits run 1 to 26. For 28: (27 % 26) = 1 gives
// 'B', (27 / 26) = 1 then gives 'A', so "AB". Column 0 gives an empty string.
std::string column_letters(std::uint32_t column) {
  std::string letters;
  while (column > 0) {
    const std::uint32_t rem = (column - 1) % 26;
    letters.insert(letters.begin(), static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  return letters;
}

// Uppercase letters first, then 1 to 7 digits with nothing after them. "$A$1", "a1" and "A" fail.
// "A0" parses here; the range checks are done by callers such as begin_cell.
std::optional<CellRef> parse_cell_ref(std::string_view text) noexcept {
  std::size_t letters = 0;
  while (letters < text.size() && text[letters] >= 'A' && text[letters] <= 'Z') ++letters;
  const std::string_view digits = text.substr(letters);
  if (digits.empty() || digits.size() > 7) return std::nullopt;
  const auto column = parse_column_letters(text.substr(0, letters));
  const auto row = parse_uint32(digits);
  if (!column || !row) return std::nullopt;
  return CellRef{*row, *column};
}

// A reference without a colon becomes a one-cell range. A trailing colon as in "A1:" fails,
// because the empty second half does not parse.
std::optional<CellRange> parse_range_ref(std::string_view text) noexcept {
  const std::size_t colon = text.find(':');
  const auto first = parse_cell_ref(text.substr(0, colon));
  if (!first) return std::nullopt;
  if (colon == std::string_view::npos) return CellRange{*first, *first};
  const auto last = parse_cell_ref(text.substr(colon + 1));
  if (!last) return std::nullopt;
  return CellRange{*first, *last};
}

std::string format_cell_ref(CellRef ref) {
  return column_letters(ref.column) + std::to_string(ref.row);
}

// A one-cell range prints without a colon, so "B2" survives parse_range_ref followed by this call.
std::string format_range_ref(const CellRange& range) {
  if (range.first == range.last) return format_cell_ref(range.first);
  return format_cell_ref(range.first) + ":" + format_cell_ref(range.last);
}

// ---------------------------------------------------------------------------
// Number formats and dates

DateTimeKind classify_number_format(std::string_view code) noexcept {
  // Date/time letters in order, runs collapsed: 'y', 'd', 'm', 'h', 's', and
  // 'a' for AM/PM. Elapsed-time brackets count as 'h'.
  std::array<char, 64> tokens{};
  // Number of collapsed tokens kept. push() skips a token equal to the one before and drops
  // anything past 64 tokens, so "yyyy" records one 'y'.
  std::size_t count = 0;
  const auto push = [&](char token) {
    if (count < tokens.size() && (count == 0 || tokens[count - 1] != token)) tokens[count++] = token;
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // Quoted literals are skipped whole, so "\"day\"" adds no 'd'. An unclosed quote ends the
    // scan.
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      i = close == std::string_view::npos ? code.size() : close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // escaped literal, padding or fill character
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      const std::string_view inside =
          code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) push('h');
      i = close == std::string_view::npos ? code.size() : close;
    } else if (starts_with_ci(code.substr(i), "am/pm")) {
      push('a');
      i += 4;
    } else if (starts_with_ci(code.substr(i), "a/p")) {
      push('a');
      i += 2;
    } else {
      const char lower = ascii_lower(c);
      if (lower == 'y' || lower == 'd' || lower == 'm' || lower == 'h' || lower == 's') push(lower);
    }
  }
  bool date = false;
  bool time = false;
  for (std::size_t k = 0; k < count; ++k) {
    switch (tokens[k]) {
      case 'y':
      case 'd': date = true; break;
      // An 'm' means minutes when an 'h' comes just before it or an 's' just after it among the
      // collapsed tokens. "h:mm" gives h,m (time); "mm:ss" gives m,s (time); "mm-dd-yy" gives
      // m,d,y (date); "m/d/yy h:mm" gives m,d,y,h,m (date_time).
      case 'm': {
        const bool minute = (k > 0 && tokens[k - 1] == 'h') || (k + 1 < count && tokens[k + 1] == 's');
        (minute ? time : date) = true;
        break;
      }
      default: time = true; break;
    }
  }
  if (date && time) return DateTimeKind::date_time;
  if (date) return DateTimeKind::date;
  return time ? DateTimeKind::time : DateTimeKind::none;
}

// Returns an empty view for ids with no built-in code.
std::string_view builtin_number_format(std::uint32_t id) noexcept {
  for (const BuiltinFormat& format : kBuiltinFormats) {
    if (format.id == id) return format.code;
  }
  return {};
}

// Zero-padded "YYYY-MM-DD". 16 bytes is enough for the four-digit years that
// excel_serial_to_datetime produces.
std::string ExcelDateTime::date_text() const {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", year, month, day);
  return buffer;
}

// Appends "THH:MM:SS" to the date, and ".ffffff" only when the microsecond field is nonzero.
std::string ExcelDateTime::iso_text() const {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%sT%02u:%02u:%02u", date_text().c_str(), hour, minute, second);
  std::string text = buffer;
  if (microsecond) {
    std::snprintf(buffer, sizeof buffer, ".%06u", microsecond);
    text += buffer;
  }
  return text;
}

// Builds the point from the calendar fields as they are, with no time-zone offset. The fields must
// form a valid date.
std::chrono::sys_time<std::chrono::microseconds> ExcelDateTime::time_point() const {
  using namespace std::chrono;
  const sys_days days{year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}};
  return days + hours{hour} + minutes{minute} + seconds{second} + microseconds{microsecond};
}

// The whole days come from the integer part, and the fraction is rounded to whole milliseconds.
// Serial 1.5 gives day 1 at 43,200,000 ms, which is 12:00:00. A fraction that rounds to 86,400,000
// ms rolls over to midnight of the next day.
std::optional<ExcelDateTime> excel_serial_to_datetime(double serial, bool date1904) noexcept {
  using namespace std::chrono;
  constexpr double kLastSerial = 2958466.0;  // 10000-01-01 in the 1900 system
  if (!std::isfinite(serial) || serial < 0 || serial >= kLastSerial) return std::nullopt;
  constexpr std::int64_t kMillisPerDay = 86'400'000;
  auto day_count = static_cast<std::int64_t>(std::floor(serial));
  auto millis = static_cast<std::int64_t>(std::llround((serial - static_cast<double>(day_count)) * kMillisPerDay));
  if (millis >= kMillisPerDay) {
    ++day_count;
    millis -= kMillisPerDay;
  }
  sys_days date;
  // In the 1900 system, serials below 60 count from an epoch one day later than serials above 60.
  // Both ranges then land on the real calendar, and only serial 60 itself is refused.
  if (date1904) {
    date = sys_days{1904y / January / 1} + days{day_count};
  } else if (day_count < 60) {
    date = sys_days{1899y / December / 31} + days{day_count};
  } else if (day_count == 60) {
    return std::nullopt;  // 1900-02-29 exists only in Excel
  } else {
    date = sys_days{1899y / December / 30} + days{day_count};
  }
  const year_month_day ymd{date};
  // kLastSerial is the 1900-system limit. The 1904 epoch starts later, so 1904 serials near that
  // limit can pass year 9999, and this check catches them.
  if (static_cast<int>(ymd.year()) > 9999) return std::nullopt;
  // Milliseconds are split into clock fields. The microsecond field is milliseconds times 1000, so
  // its last three digits are always zero.
  const hh_mm_ss<std::chrono::milliseconds> clock{std::chrono::milliseconds{millis}};
  ExcelDateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<unsigned>(clock.hours().count());
  out.minute = static_cast<unsigned>(clock.minutes().count());
  out.second = static_cast<unsigned>(clock.seconds().count());
  out.microsecond = static_cast<unsigned>(clock.subseconds().count()) * 1000;
  return out;
}

// Returns the workbook's own attribute spellings, the reverse of the mapping in add_sheet.
std::string_view to_string(SheetVisibility visibility) noexcept {
  switch (visibility) {
    case SheetVisibility::hidden: return "hidden";
    case SheetVisibility::very_hidden: return "veryHidden";
    case SheetVisibility::visible: break;
  }
  return "visible";
}

// Returns the same codes as the cell "t" attribute, the reverse of cell_type.
std::string_view to_string(CellType type) noexcept {
  switch (type) {
    case CellType::shared_string: return "s";
    case CellType::boolean: return "b";
    case CellType::formula_string: return "str";
    case CellType::inline_string: return "inlineStr";
    case CellType::error: return "e";
    case CellType::date: return "d";
    case CellType::number: break;
  }
  return "n";
}

// ---------------------------------------------------------------------------
// Workbook

struct XlsxWorkbook::Impl {
  ZipArchive archive;
  std::uint64_t max_part_bytes;
  std::vector<SheetInfo> sheets;
  bool date1904 = false;
  // Resolved once in load_structure. The lazy loaders open these entries when first needed, and a
  // missing entry there means the part is simply absent.
  std::string shared_strings_part;
  std::string styles_part;

  // The flag is set even when the part is absent, so a workbook without shared strings is loaded
  // once and has zero strings.
  bool shared_strings_loaded = false;
  std::string string_pool;
  std::vector<StringSpan> strings;

  bool styles_loaded = false;
  // Indexed by the cell "s" attribute, in cellXfs order.
  std::vector<NumberFormat> formats;

  // The structure parts are read right away, so open() and from_bytes() throw for a workbook whose
  // sheets cannot be located.
  Impl(ZipArchive zip, std::uint64_t cap) : archive(std::move(zip)), max_part_bytes(cap) {
    load_structure();
  }

  // Used for parts the workbook cannot work without. It throws XlsxError naming the missing entry.
  const ZipEntry& required_part(std::string_view name) const {
    const ZipEntry* entry = archive.find(name);
    if (!entry) throw XlsxError("Çalışma kitabı bölümü bulunamadı: " + std::string(name));
    return *entry;
  }

  // Relationships are parsed first because each sheet entry names its part only by relationship
  // id.
  void load_structure() {
    RelationshipsHandler rels;
    parse_part(archive, required_part(kWorkbookRelsPart), max_part_bytes, rels);
    const std::string workbook_part(kWorkbookPart);
    // The part name outlives this handler, which is used only for the parse just below, so the
    // pointer stays valid for as long as it is needed.
    WorkbookHandler book{&workbook_part, {}, false, false};
    parse_part(archive, required_part(kWorkbookPart), max_part_bytes, book);
    date1904 = book.date1904;
    sheets = std::move(book.sheets);

    // Each sheet must have a relationship that is not external and whose target resolves inside
    // xl/ to an existing entry. Any failure fails the whole open.
    for (SheetInfo& sheet : sheets) {
      const auto rel = rels.by_id.find(sheet.relationship_id);
      if (rel == rels.by_id.end()) {
        throw XlsxError("Sayfa ilişkisi bulunamadı: " + sheet.name + " (" + sheet.relationship_id + ")");
      }
      if (rel->second.external) {
        throw XlsxUnsafeTarget("Sayfa dış bir hedefe bağlı: " + sheet.name);
      }
      sheet.part = resolve_workbook_target(rel->second.target);
      // Only types ending in "/worksheet" are marked as worksheets. Sheets of other types stay
      // listed but are flagged false.
      sheet.is_worksheet = rel->second.type.ends_with("/worksheet");
      // Called only to throw if the sheet's entry is missing; the result is not used.
      required_part(sheet.part);
    }
    // These two parts are optional. Their fallback names are used when no relationship of that
    // type exists.
    shared_strings_part = related_part(rels, "/sharedStrings", "xl/sharedStrings.xml");
    styles_part = related_part(rels, "/styles", "xl/styles.xml");
  }

  // The part of the first relationship of this type, else the usual name.
  static std::string related_part(const RelationshipsHandler& rels, std::string_view type_suffix,
                                  std::string fallback) {
    // The first internal relationship whose type ends with the suffix wins. Its target goes
    // through the same path checks as sheet targets and throws on unsafe ones.
    for (const auto& [id, rel] : rels.by_id) {
      if (rel.type.ends_with(type_suffix) && !rel.external) return resolve_workbook_target(rel.target);
    }
    return fallback;
  }

  // Loads the pool and spans on the first call only. read_sheet calls this before streaming,
  // because rows check shared-string indexes against the const workbook.
  void ensure_shared_strings() {
    if (shared_strings_loaded) return;
    if (const ZipEntry* entry = archive.find(shared_strings_part)) {
      SharedStringsHandler handler{string_pool, strings};
      parse_part(archive, *entry, max_part_bytes, handler);
    }
    shared_strings_loaded = true;
  }

  // Each cellXfs entry becomes a NumberFormat: a custom code if one has that id, else the built-in
  // code, else empty. It is classified once here, so cells only keep a pointer to it.
  void ensure_styles() {
    if (styles_loaded) return;
    if (const ZipEntry* entry = archive.find(styles_part)) {
      StylesHandler handler{&styles_part, {}, {}, false, false};
      parse_part(archive, *entry, max_part_bytes, handler);
      formats.reserve(handler.cell_format_ids.size());
      for (const std::uint32_t id : handler.cell_format_ids) {
        NumberFormat format;
        format.id = id;
        const auto custom = handler.custom_codes.find(id);
        format.code = custom != handler.custom_codes.end() ? custom->second
                                                           : std::string(builtin_number_format(id));
        format.date_time = classify_number_format(format.code);
        formats.push_back(std::move(format));
      }
    }
    styles_loaded = true;
  }

  // Does no bounds check; callers check `index` against `strings` first. The view points into the
  // pool owned by this Impl.
  std::string_view shared_string(std::size_t index) const noexcept {
    const StringSpan& span = strings[index];
    return std::string_view(string_pool).substr(span.offset, span.size);
  }

  // A style index past the loaded list, including any index when there is no styles part, falls
  // back to the shared General format.
  const NumberFormat& format_of(std::uint32_t style) const noexcept {
    return style < formats.size() ? formats[style] : general_format();
  }
};

XlsxWorkbook::XlsxWorkbook(ZipArchive archive, std::uint64_t max_part_bytes)
    : impl_(std::make_unique<Impl>(std::move(archive), max_part_bytes)) {}

XlsxWorkbook XlsxWorkbook::open(const std::filesystem::path& path, std::uint64_t max_part_bytes) {
  return XlsxWorkbook(ZipArchive::open_file(path), max_part_bytes);
}

XlsxWorkbook XlsxWorkbook::from_bytes(std::string bytes, std::uint64_t max_part_bytes) {
  return XlsxWorkbook(ZipArchive::from_bytes(std::move(bytes)), max_part_bytes);
}

// The move operations and destructor are defined here, where Impl is a complete type, as
// std::unique_ptr requires.
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

const std::vector<SheetInfo>& XlsxWorkbook::sheets() const noexcept { return impl_->sheets; }

// An exact, case-sensitive name comparison. The first sheet with that name wins.
const SheetInfo* XlsxWorkbook::find_sheet(std::string_view name) const noexcept {
  for (const SheetInfo& sheet : impl_->sheets) {
    if (sheet.name == name) return &sheet;
  }
  return nullptr;
}

bool XlsxWorkbook::date1904() const noexcept { return impl_->date1904; }
const ZipArchive& XlsxWorkbook::archive() const noexcept { return impl_->archive; }

// Triggers the lazy load, so the first call parses the shared-strings part.
std::size_t XlsxWorkbook::shared_string_count() {
  impl_->ensure_shared_strings();
  return impl_->strings.size();
}

// Loads the strings on first use, then rejects out-of-range indexes with XlsxError before the
// unchecked lookup.
std::string_view XlsxWorkbook::shared_string(std::size_t index) {
  impl_->ensure_shared_strings();
  if (index >= impl_->strings.size()) {
    throw XlsxError("Paylaşılan metin dizini aralık dışında: " + std::to_string(index));
  }
  return impl_->shared_string(index);
}

// Triggers the lazy styles load. Unknown style indexes give the General format instead of an
// error.
const NumberFormat& XlsxWorkbook::cell_format(std::uint32_t style) {
  impl_->ensure_styles();
  return impl_->format_of(style);
}

// ---------------------------------------------------------------------------
// Sheet streaming

struct SheetReader::Impl {
  // The text of one cell while its row is being read; reused across rows so
  // that steady-state reading allocates nothing.
  struct Slot {
    // Holds the raw text of <v> or of inline-string <t> runs, and separately the <f> text. The
    // has_ flags record whether those elements appeared, even when empty.
    std::string value;
    std::string formula;
    CellRef ref;
    CellType type = CellType::number;
    bool has_value = false;
    bool has_formula = false;
    std::uint32_t style = 0;
  };
  // before_data lasts until <sheetData> starts, and after_data begins at its end tag. Elements
  // outside in_data only matter before the data, for <dimension>.
  enum class Phase : std::uint8_t { before_data, in_data, after_data };
  enum class Capture : std::uint8_t { none, value, formula };

  // References into the workbook, so the reader must not outlive the XlsxWorkbook it came from.
  const XlsxWorkbook::Impl& book;
  const SheetInfo& info;
  XmlDriver driver;
  // Taken from <dimension ref> only if it appears before <sheetData>. It is stored as written,
  // without parsing.
  std::optional<std::string> dimension;

  Phase phase = Phase::before_data;
  Capture capture = Capture::none;
  bool in_row = false;
  bool in_cell = false;
  bool in_inline = false;
  int phonetic = 0;
  // Number of the current row. A row without an "r" attribute takes the previous number plus one,
  // so the first unnumbered row is 1.
  std::uint32_t row_index = 0;
  std::uint32_t next_column = 1;
  // Cells completed in the current row, which is also the index of the slot now being filled.
  std::size_t cell_count = 0;
  std::vector<Slot> slots;
  std::vector<Cell> cells;
  Row row;
  bool row_ready = false;

  // The single run() stops at the pause on <sheetData>, so dimension() is known when the
  // constructor returns. If the part has no sheetData, the whole part is parsed here and later
  // next() calls return nullptr.
  Impl(const XlsxWorkbook::Impl& workbook, const SheetInfo& sheet)
      : book(workbook), info(sheet),
        driver(workbook.archive, workbook.archive.at(sheet.part), workbook.max_part_bytes) {
    driver.bind(*this);
    driver.verify_rest_on_finish();
    driver.run();  // up to the start of the sheet data: the dimension is known
  }

  [[noreturn]] void fail(const std::string& what) const { malformed(info.part, what); }

  // Inside the data, "c" always goes to begin_cell, which rejects nesting. Outside a cell only
  // "row" matters. Inside a cell, <v> is ignored within an inline string, so only its <t> runs
  // give the value.
  void start(std::string_view name, const char** attributes) {
    if (phase == Phase::in_data) {
      if (name == "c") {
        begin_cell(attributes);
      } else if (!in_cell) {
        if (name == "row") begin_row(attributes);
      } else if (name == "v") {
        if (!in_inline) open_capture(Capture::value);
      } else if (name == "f") {
        open_capture(Capture::formula);
      } else if (name == "is") {
        in_inline = true;
        // Marks the cell as having a value even when the inline string turns out empty.
        slots[cell_count].has_value = true;
      } else if (in_inline) {
        // As in shared strings, text inside phonetic blocks is skipped, and only <t> outside them
        // is captured.
        if (name == "rPh") {
          ++phonetic;
        } else if (name == "t" && phonetic == 0) {
          capture = Capture::value;
        }
      }
    } else if (phase == Phase::before_data) {
      if (name == "dimension") {
        if (const char* ref = find_attribute(attributes, "ref")) dimension = ref;
      } else if (name == "sheetData") {
        phase = Phase::in_data;
        // Pausing here returns control to the constructor before any row is read.
        driver.pause();
      }
    }
  }

  void end(std::string_view name) {
    if (phase != Phase::in_data) return;
    // Closing a cell commits its slot by advancing cell_count. Text after this point cannot reach
    // the slot.
    if (name == "c") {
      in_cell = false;
      capture = Capture::none;
      ++cell_count;
    } else if (name == "v" || name == "f" || name == "t") {
      capture = Capture::none;
    } else if (name == "row") {
      // Reached when a nested element named "row" closes inside a cell, for example
      // <c><x:row/></c>.
      if (in_cell) fail("hücre içinde satır sonu");
      finish_row();
      // One pause per row, so each next() call gets exactly one finished row.
      driver.pause();
    } else if (name == "is") {
      in_inline = false;
    } else if (name == "rPh") {
      if (phonetic > 0) --phonetic;
    } else if (name == "sheetData") {
      phase = Phase::after_data;
      driver.finish();
    }
  }

  // Expat may split character data across several calls, so text is appended to the slot, not
  // assigned.
  void text(const char* s, int len) {
    if (capture == Capture::value) {
      slots[cell_count].value.append(s, static_cast<std::size_t>(len));
    } else if (capture == Capture::formula) {
      slots[cell_count].formula.append(s, static_cast<std::size_t>(len));
    }
  }

  // The has_ flag is set at the start tag, so an empty <v/> or <f/> still counts as present.
  void open_capture(Capture target) {
    capture = target;
    Slot& slot = slots[cell_count];
    (target == Capture::value ? slot.has_value : slot.has_formula) = true;
  }

  // An explicit row number must lie in 1..kExcelMaxRows. An implicit one fails once the previous
  // row was already at the limit.
  void begin_row(const char** attributes) {
    if (in_row) fail("iç içe satır");
    if (const char* r = find_attribute(attributes, "r")) {
      const auto index = parse_uint32(r);
      if (!index || *index < 1 || *index > kExcelMaxRows) fail("geçersiz satır numarası: " + std::string(r));
      row_index = *index;
    } else {
      if (row_index >= kExcelMaxRows) fail("satır sayısı Excel sınırını aşıyor");
      ++row_index;
    }
    in_row = true;
    cell_count = 0;
    next_column = 1;
  }

  // The slot vector grows only when a row is wider than any row before it. Existing slots are
  // cleared and reused, and the cell count is capped at kExcelMaxColumns.
  void begin_cell(const char** attributes) {
    if (!in_row) fail("satır dışında hücre");
    if (in_cell) fail("iç içe hücre");
    if (cell_count >= kExcelMaxColumns) fail("satırdaki hücre sayısı Excel sınırını aşıyor");
    if (cell_count == slots.size()) slots.emplace_back();
    Slot& slot = slots[cell_count];
    slot.value.clear();
    slot.formula.clear();
    slot.has_value = false;
    slot.has_formula = false;
    slot.style = 0;
    slot.type = CellType::number;
    const char* ref = nullptr;
    // Attributes are matched by local name, and unknown ones are ignored. An unknown type code
    // fails through cell_type.
    for (const char** a = attributes; *a; a += 2) {
      const std::string_view attr = local_name(a[0]);
      if (attr == "r") {
        ref = a[1];
      } else if (attr == "t") {
        slot.type = cell_type(a[1]);
      } else if (attr == "s") {
        const auto style = parse_uint32(a[1]);
        if (!style) fail("geçersiz hücre stili: " + std::string(a[1]));
        slot.style = *style;
      }
    }
    if (ref) {
      const auto parsed = parse_cell_ref(ref);
      // The column needs no lower-bound test, because parse_column_letters never returns 0.
      if (!parsed || parsed->row < 1 || parsed->row > kExcelMaxRows || parsed->column > kExcelMaxColumns) {
        fail("geçersiz hücre başvurusu: " + std::string(ref));
      }
      slot.ref = *parsed;
    } else {
      // A cell without "r" takes the current row and the column after the previous cell. This
      // check keeps that column within range.
      if (next_column > kExcelMaxColumns) fail("sütun sayısı Excel sınırını aşıyor");
      slot.ref = CellRef{row_index, next_column};
    }
    // Tracks the last cell, explicit or implicit, so a cell "C5" followed by a cell without "r"
    // yields D5 for the second.
    next_column = slot.ref.column + 1;
    in_cell = true;
    in_inline = false;
    phonetic = 0;
    capture = Capture::none;
  }

  // No return follows the last test because fail() is noreturn.
  CellType cell_type(std::string_view t) const {
    if (t == "n") return CellType::number;
    if (t == "s") return CellType::shared_string;
    if (t == "b") return CellType::boolean;
    if (t == "str") return CellType::formula_string;
    if (t == "inlineStr") return CellType::inline_string;
    if (t == "e") return CellType::error;
    if (t == "d") return CellType::date;
    fail("bilinmeyen hücre türü: " + std::string(t));
  }

  // `cells` only grows. row.cells is a view over its first cell_count entries, refilled on the
  // next row, so a Row is valid only until the next call to next().
  void finish_row() {
    if (cells.size() < cell_count) cells.resize(cell_count);
    for (std::size_t i = 0; i < cell_count; ++i) fill_cell(slots[i], cells[i]);
    row.index = row_index;
    row.cells = std::span<const Cell>(cells.data(), cell_count);
    in_row = false;
    row_ready = true;
  }

  // Copies the slot into the cell, then interprets its value by type. Numbers are trimmed and
  // parsed. Shared strings are looked up by checked index. Formula and inline strings have their
  // escapes decoded in place. Boolean, error and date cells keep their raw text.
  void fill_cell(Slot& slot, Cell& cell) const {
    cell.ref = slot.ref;
    cell.type = slot.type;
    cell.has_value = slot.has_value;
    cell.has_formula = slot.has_formula;
    cell.formula = slot.formula;
    cell.style = slot.style;
    // Points either into the workbook's formats or at the static General format, so the pointer
    // lasts as long as the workbook.
    cell.number_format = &book.format_of(slot.style);
    // Every cell starts with NaN, and only number cells get a real value.
    cell.number = std::numeric_limits<double>::quiet_NaN();
    cell.text = slot.value;
    cell.shared_string = Cell::kNoSharedString;
    switch (slot.type) {
      case CellType::number: {
        cell.text = trim_ascii(slot.value);
        // A number cell whose <v> holds only whitespace counts as having no value, even though the
        // element was present.
        cell.has_value = !cell.text.empty();
        if (!cell.has_value) break;
        const auto number = parse_double(cell.text);
        if (!number) fail("geçersiz sayısal değer: " + format_cell_ref(slot.ref));
        cell.number = *number;
        break;
      }
      case CellType::shared_string: {
        if (!slot.has_value) break;
        const auto index = parse_uint32(trim_ascii(slot.value));
        if (!index || *index >= book.strings.size()) {
          fail("geçersiz paylaşılan metin dizini: " + format_cell_ref(slot.ref));
        }
        cell.text = book.shared_string(*index);
        cell.shared_string = *index;
        break;
      }
      case CellType::formula_string:
      case CellType::inline_string:
        decode_escapes(slot.value, 0);
        cell.text = slot.value;
        break;
      default: break;
    }
  }

  // Runs the parser until a row is finished or the part ends. After the end, done_ makes each
  // later call return nullptr, while a stored error is rethrown every time.
  const Row* next() {
    row_ready = false;
    while (!row_ready && driver.run()) {
    }
    return row_ready ? &row : nullptr;
  }
};

SheetReader::SheetReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SheetReader::SheetReader(SheetReader&&) noexcept = default;
SheetReader& SheetReader::operator=(SheetReader&&) noexcept = default;
SheetReader::~SheetReader() = default;

const SheetInfo& SheetReader::sheet() const noexcept { return impl_->info; }
const std::optional<std::string>& SheetReader::dimension() const noexcept { return impl_->dimension; }
const Row* SheetReader::next() { return impl_->next(); }

// The first sheet, in workbook order, whose relationship type marked it as a worksheet. Returns
// nullptr if none is.
const SheetInfo* XlsxWorkbook::first_worksheet() const noexcept {
  for (const auto& sheet : impl_->sheets)
    if (sheet.is_worksheet) return &sheet;
  return nullptr;
}

// Shared strings and styles are loaded before streaming starts, because fill_cell reads them
// through a const workbook. The error message shows the index as a 1-based number.
SheetReader XlsxWorkbook::read_sheet(std::size_t index) {
  if (index >= impl_->sheets.size()) {
    throw XlsxError("Çalışma kitabında böyle bir sayfa yok: " + std::to_string(index + 1));
  }
  impl_->ensure_shared_strings();
  impl_->ensure_styles();
  return SheetReader(std::make_unique<SheetReader::Impl>(*impl_, impl_->sheets[index]));
}

SheetReader XlsxWorkbook::read_sheet(const SheetInfo& sheet) {
  // The index and name must both match this workbook's list, so a SheetInfo taken from another
  // workbook is refused unless an equal name sits at the same position here.
  if (sheet.index >= impl_->sheets.size() || impl_->sheets[sheet.index].name != sheet.name) {
    throw XlsxError("Sayfa bu çalışma kitabına ait değil: " + sheet.name);
  }
  return read_sheet(sheet.index);
}

// Stops as soon as on_row returns false. The reader is then destroyed without reading the rest of
// the sheet.
void XlsxWorkbook::for_each_row(const SheetInfo& sheet, const std::function<bool(const Row&)>& on_row) {
  SheetReader reader = read_sheet(sheet);
  while (const Row* row = reader.next()) {
    if (!on_row(*row)) break;
  }
}

// ---------------------------------------------------------------------------
// Raw element scanning

std::optional<std::string_view> XmlStartTag::attribute(std::string_view local) const noexcept {
  // Looked up by local name, like every other attribute lookup in this file.
  if (const char* value = find_attribute(attributes_, local)) return std::string_view(value);
  return std::nullopt;
}

namespace {
// Once on_start asks to stop, `stopped` makes any later start tags passed to this handler be
// ignored.
struct ScanHandler {
  XmlDriver& driver;
  const std::function<ScanControl(const XmlStartTag&)>& on_start;
  bool stopped = false;
  void start(std::string_view name, const char** attributes) {
    if (!stopped && on_start(XmlStartTag(name, attributes)) == ScanControl::stop) {
      stopped = true;
      driver.finish();
    }
  }
};
}  // namespace

// Returns true if the callback ended the scan and false if the whole part was read. Here finish()
// is not paired with verify_rest_on_finish(), so an early stop reads nothing further.
bool scan_xml_starts(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t max_bytes,
                     const std::function<ScanControl(const XmlStartTag&)>& on_start) {
  XmlDriver driver(archive, entry, max_bytes);
  ScanHandler handler{driver, on_start};
  driver.bind(handler);
  while (driver.run()) {
  }
  return handler.stopped;
}

}  // namespace velotrasan::io
