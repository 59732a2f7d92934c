/*
 * UTF-8 helpers built on ICU. Validity checks and trimming decode directly on the bytes with ICU's
 * U8 macros. Normalisation and case operations convert to a UnicodeString through to_unicode and
 * back through to_utf8. normalize fetches ICU's NFC or NFKC instance and returns all-ASCII input
 * unchanged. The Turkish functions share one "tr" locale, and turkish_fold composes to NFC before
 * folding. The rest work byte-wise on ASCII.
 */
#include "app/core/text.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "app/core/errors.h"

namespace velotrasan {
namespace {

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decoding with ICU's macros; U8_NEXT yields a negative code point for an
// ill-formed sequence and advances past it.
const std::uint8_t* bytes(std::string_view text) noexcept {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

icu::UnicodeString to_unicode(std::string_view text) {
  // The bound keeps the byte length within the int32_t that StringPiece takes; it works out to
  // texts of about 512 MiB.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) / 4)
    throw ValueError("Metin Unicode işlemi için fazla uzun.");
  // fromUTF8 replaces ill-formed sequences with U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

const icu::Normalizer2& normalizer(bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these instances, so a reference to the returned object is handed out and nothing here
  // frees it.
  const icu::Normalizer2* n = compatibility ? icu::Normalizer2::getNFKCInstance(status)
                                            : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr)
    throw Error(std::string("ICU normalleştirme verisi yüklenemedi: ") + u_errorName(status));
  return *n;
}

std::string normalize(std::string_view text, bool compatibility) {
  // Every ASCII text is already in NFC and NFKC.
  if (is_ascii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = normalizer(compatibility).normalize(to_unicode(text), status);
  if (U_FAILURE(status)) throw Error(std::string("Unicode normalleştirme başarısız: ") + u_errorName(status));
  return to_utf8(result);
}

const icu::Locale& turkish_locale() {
  // Built once on first use; initialisation of a function-local static is thread-safe.
  static const icu::Locale locale("tr");
  return locale;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const std::uint8_t* s = bytes(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    // ASCII bytes are stepped over without the macro; only bytes of 0x80 and above go through
    // U8_NEXT, which rejects overlong forms, surrogates and values past U+10FFFF.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // Valid input is copied unchanged; only otherwise does the text take the ICU round trip that
  // turns each ill-formed sequence into U+FFFD.
  if (is_valid_utf8(text)) return std::string(text);
  return to_utf8(to_unicode(text));
}

bool is_unicode_whitespace(char32_t c) noexcept {
  // Values above U+10FFFF are rejected before the cast, so a char32_t outside Unicode never
  // reaches ICU.
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  const std::uint8_t* s = bytes(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An ill-formed sequence stops the trim, so bytes that do not decode stay at the edge of the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // U8_PREV never steps back before begin, so the two scans cannot cross; for an all-white-space
    // text begin reaches length and the view is empty.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && is_unicode_whitespace(static_cast<char32_t>(c))) {
      // Leading white space sets no pending space because out is still empty, and trailing white
      // space is never followed by a character that would emit it: "  a \t b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // The code point's own bytes are copied, so a sequence that does not decode is never white
    // space and its bytes pass through as they stand.
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string clean_text(std::string_view text) {
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  std::string without_bom;
  without_bom.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Each U+FEFF (bytes EF BB BF) is dropped wherever it occurs, not only at the start.
    if (text.substr(i, 3) == BOM) {
      i += 3;
      continue;
    }
    without_bom.push_back(text[i++]);
  }
  return collapse_whitespace(without_bom);
}

std::string_view trim_ascii(std::string_view text) noexcept {
  constexpr std::string_view space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  // An empty or all-space text gives an empty view; otherwise the view spans from the first to the
  // last non-space byte.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string nfc(std::string_view text) { return normalize(text, false); }

std::string nfkc(std::string_view text) { return normalize(text, true); }

std::string turkish_lower(std::string_view text) {
  return to_utf8(to_unicode(text).toLower(turkish_locale()));
}

std::string turkish_upper(std::string_view text) {
  return to_utf8(to_unicode(text).toUpper(turkish_locale()));
}

std::string turkish_fold(std::string_view text) {
  // Compose first so that I + U+0307 folds like İ.
  return to_utf8(to_unicode(nfc(text)).foldCase(U_FOLD_CASE_EXCLUDE_SPECIAL_I));
}

std::string caseless_key(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == 'I') c = 'i';
  return turkish_lower(s);
}

std::string quoted_list(const std::vector<std::string>& items, std::size_t limit) {
  std::string out = "[";
  // Items past limit are dropped without a marker; a limit of 0 gives "[]".
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

bool turkish_equals(std::string_view a, std::string_view b) { return turkish_fold(a) == turkish_fold(b); }

bool turkish_contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return turkish_fold(haystack).find(turkish_fold(needle)) != std::string::npos;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The loop stops once start passes the last byte, so a final "\n" adds no empty line: "a\r\nb\n"
  // gives ["a", "b"], and "" gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Only the single CR directly before the line feed, or at the end of the text, is dropped; CRs
    // elsewhere stay.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace velotrasan
