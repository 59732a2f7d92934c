/*
 * normalize_id dispatches on the variant through an Overloaded visitor: integers print with
 * std::to_string, reals go through format_real, and text goes through normalize_id_text. That text
 * path applies NFKC, trims, blanks the missing markers and canonicalises integer-looking text with
 * integer_digits. normalize_id_json maps each JSON type onto these same paths, and the list
 * functions apply them element by element.
 */
#include "app/core/normalization.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "app/core/errors.h"
#include "app/core/text.h"

namespace velotrasan {
namespace {

// Merges the lambdas into one visitor whose call operators overload each other, so std::visit
// picks the lambda matching the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ASCII only; full-width digits still count because NFKC has already turned them into ASCII before
// integer_digits runs.
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is folded to lower case, so lower_word must already be lower case; e.g. "NULL" matches
// "null".
bool equals_ascii_caseless(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  return true;
}

bool is_missing_marker(std::string_view text) noexcept {
  for (std::string_view word : {"nan", "nat", "none", "null"})
    if (equals_ascii_caseless(text, word)) return true;
  return false;
}

// The digits of an integer-looking text ([+-]?[0-9]+(\.0+)?) without sign,
// leading zeros and zero fraction, with `negative` set; nullopt otherwise.
std::optional<std::string_view> integer_digits(std::string_view text, bool& negative) noexcept {
  std::size_t i = 0;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits_begin = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  const std::size_t digits_end = i;
  if (digits_end == digits_begin) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != '.') return std::nullopt;
    const std::size_t zeros_begin = ++i;
    while (i < text.size() && text[i] == '0') ++i;
    // Needs at least one zero after the dot and nothing else after them: "12." and "12.05" both
    // fall back to the plain text rule.
    if (i == zeros_begin || i != text.size()) return std::nullopt;
  }
  std::size_t first = digits_begin;
  while (first + 1 < digits_end && text[first] == '0') ++first;
  return text.substr(first, digits_end - first);
}

std::string format_real(double value) {
  if (!std::isfinite(value)) return {};
  // Integral doubles print exactly with "%.0f" (glibc), up to 309 digits.
  const bool integral = std::trunc(value) == value;
  // -0.0 compares equal to 0.0, so both print "0" here instead of "%.0f" giving "-0".
  if (integral && value == 0.0) return "0";  // also -0.0
  // 400 bytes hold the largest finite double printed in full, 309 digits plus sign and terminator.
  std::array<char, 400> buffer{};
  const int n = std::snprintf(buffer.data(), buffer.size(), integral ? "%.0f" : "%.15g", value);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string normalize_id_text(std::string_view text) {
  const std::string normalised = nfkc(text);
  const std::string_view trimmed = trim_unicode_whitespace(normalised);
  // Markers are tested after trimming, so " NULL " also yields the empty text.
  if (trimmed.empty() || is_missing_marker(trimmed)) return {};
  bool negative = false;
  if (const auto digits = integer_digits(trimmed, negative)) {
    // Drops the sign of zero: "-0" and "-000.0" both give "0".
    if (*digits == "0") return "0";
    std::string out;
    out.reserve(digits->size() + 1);
    if (negative) out.push_back('-');
    out.append(*digits);
    return out;
  }
  return std::string(trimmed);
}

std::string normalize_id(const IdValue& value) {
  // bool has its own alternative, so true never reaches the integer branch and prints as "True".
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](bool b) { return std::string(b ? "True" : "False"); },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](std::uint64_t u) { return std::to_string(u); },
                        [](double d) { return format_real(d); },
                        [](const std::string& s) { return normalize_id_text(s); },
                    },
                    value);
}

std::string normalize_id_json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return {};
    case Type::boolean:
      return normalize_id(value.get<bool>());
    case Type::number_integer:
      return normalize_id(value.get<std::int64_t>());
    case Type::number_unsigned:
      return normalize_id(value.get<std::uint64_t>());
    case Type::number_float:
      return normalize_id(value.get<double>());
    case Type::string:
      return normalize_id_text(value.get_ref<const std::string&>());
    default:
      // Arrays and objects are dumped compactly without ASCII escaping, with invalid UTF-8
      // replaced instead of throwing, then passed through the text rule, e.g. [1, 2] gives
      // "[1,2]".
      return normalize_id_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

std::vector<std::string> normalize_ids(std::span<const IdValue> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  // One output per input, empty text included, so positions stay aligned with the inputs.
  for (const IdValue& v : values) out.push_back(normalize_id(v));
  return out;
}

std::vector<std::string> normalize_ids_json(const nlohmann::json& values) {
  if (!values.is_array()) throw ValueError("Kimlik listesi bir JSON dizisi olmalıdır.");
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const nlohmann::json& v : values) out.push_back(normalize_id_json(v));
  return out;
}

}  // namespace velotrasan
