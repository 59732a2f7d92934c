#pragma once
// UTF-8 text helpers: validity, Unicode white space, normalisation forms and
// Turkish case mapping (locale "tr": İ <-> i, I <-> ı). Every function accepts
// ill-formed UTF-8 without failing; the transforming ones replace each
// ill-formed sequence with U+FFFD. Texts over 512 MiB are refused by the
// transforming functions with ValueError.
#include <string>
#include <string_view>
#include <vector>

namespace velotrasan {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The Unicode White_Space property (space, tab, line breaks, NBSP, U+2000..200A,
// U+3000, ...). Zero-width characters are not white space.
bool is_unicode_whitespace(char32_t c) noexcept;

// `text` without spaces, tabs, CR and LF at both ends (a view into `text`).
std::string_view trim_ascii(std::string_view text) noexcept;

// ASCII letters in lower case, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// `text` without Unicode white space at both ends (a view into `text`).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Runs of Unicode white space collapsed to one space, trimmed at both ends.
std::string collapse_whitespace(std::string_view text);

// Clean form of a cell or header text: every U+FEFF removed, then white
// space collapsed as above (U+00A0 is white space, so it becomes a space).
std::string clean_text(std::string_view text);

// Unicode normalisation forms NFC and NFKC.
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);

// Turkish lower and upper case: "İstanbul" -> "istanbul", "ISPARTA" -> "ısparta",
// "şehir" -> "ŞEHİR", "iI" -> "İI".
std::string turkish_lower(std::string_view text);
std::string turkish_upper(std::string_view text);

// Caseless key under Turkish rules: NFC, then Turkic case folding (I -> ı,
// İ -> i). Two texts that differ only in Turkish letter case, or in composed
// versus decomposed form, have the same key.
std::string turkish_fold(std::string_view text);

// Lower case for comparing fixed words "without case": an ASCII I is the
// Latin i (as in "StoreID", "YES"), every other letter follows the Turkish
// rules ("İl" -> "il", "ŞEHİR" -> "şehir", "MAĞAZA" -> "mağaza").
std::string caseless_key(std::string_view text);

// The first `limit` items as a bracketed list of single-quoted texts, the
// way the messages show identifiers: ['a', 'b'] ("[]" when empty).
std::string quoted_list(const std::vector<std::string>& items, std::size_t limit);

// Splits captured output into lines: "\n" ends a line, a "\r" before it is
// dropped, and a last line without line feed counts.
std::vector<std::string> split_lines(const std::string& text);

// turkish_fold(a) == turkish_fold(b).
bool turkish_equals(std::string_view a, std::string_view b);

// Whether `needle` occurs in `haystack` when both are Turkish-folded. An empty
// needle occurs everywhere.
bool turkish_contains(std::string_view haystack, std::string_view needle);

}  // namespace velotrasan
