#pragma once
// Canonical text of a store or district identifier. Every identifier
// comparison, join, set membership and order hash goes through normalize_id,
// so that a code read as the spreadsheet number 123 or 123.0, the CSV text
// " 00123 " and the JSON value 123 all become "123".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velotrasan {

// One cell value: absent, boolean, integer, real number or text.
//   normalize_id(std::monostate{}), normalize_id(true), normalize_id(123),
//   normalize_id(123.0), normalize_id(std::string("00123"))
using IdValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

// Never fails; the empty text stands for "no identifier".
//   absent                      -> ""
//   boolean                     -> "True" / "False"
//   integer                     -> its decimal form ("-5", "123")
//   real, not finite            -> ""
//   real, no fractional part    -> the decimal form of that integer (-0.0 -> "0",
//                                  1e20 -> "100000000000000000000")
//   real, otherwise             -> C "%.15g" (12.5 -> "12.5", 1e-7 -> "1e-07")
//   text                        -> normalize_id_text
std::string normalize_id(const IdValue& value);

// Text rule: NFKC, then Unicode white space trimmed at both ends.
//   - empty, or nan / nat / none / null in any letter case -> ""
//   - an optional sign, ASCII digits (after NFKC) and optionally "." followed
//     by zeros only -> that integer without plus sign and leading zeros, any
//     number of digits ("-0" -> "0", " +001234.00 " -> "1234")
//   - anything else -> the trimmed NFKC text, letter case kept ("12.50",
//     "1e5", "12.", "A-0012")
std::string normalize_id_text(std::string_view text);

// JSON value: null, booleans and numbers as in normalize_id, strings by the
// text rule, arrays and objects through their compact JSON text.
std::string normalize_id_json(const nlohmann::json& value);

// Element-wise, in order.
std::vector<std::string> normalize_ids(std::span<const IdValue> values);
// `values` must be a JSON array (ValueError otherwise).
std::vector<std::string> normalize_ids_json(const nlohmann::json& values);

}  // namespace velotrasan
