/*
 * Produces canonical JSON text: objects are re-emitted with keys sorted, arrays keep their order,
 * doubles go through format_python_float and every other value through nlohmann's compact dump.
 * Plain and ordered JSON share one template, so the insertion order of an ordered_json never
 * reaches the output.
 */
#include "app/core/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "app/core/errors.h"

namespace velotrasan {

// to_chars in scientific format without a precision gives the shortest digits that read back to
// the same double, e.g. 1234.5 becomes "1.2345e+03".
std::string format_python_float(double value) {
  if (!std::isfinite(value)) throw ValueError("JSON sayısı sonlu olmalıdır.");
  // Zero is handled before to_chars so its sign survives as "-0.0".
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+05": split into sign, digits and exponent.
  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = std::stoi(sci.substr(e + 1));
  // For 1234.5: digits "12345", exp10 3, decpt 4, so the positional branch prints "1234.5".
  int decpt = exp10 + 1;  // value = 0.digits × 10^decpt
  // Only exp10 from -4 to 15 stays positional: 0.0001 prints "0.0001", while 1e-05 and 1e16 take
  // the exponent form.
  if (decpt > -4 && decpt <= 16) {
    std::string out;
    if (decpt <= 0) {
      // 0.00125 gives digits "125" and decpt -2, hence "0." + "00" + "125".
      out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      // 10.0 gives digits "1" and decpt 2, so one zero is padded and ".0" appended: "10.0".
      out = digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    }
    return sign + out;
  }
  // Exponent form keeps at least two exponent digits: 1e-05 has digits "1" and shown -5, giving
  // "1e-05".
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  int shown = decpt - 1;
  std::string exp_text = std::to_string(std::abs(shown));
  if (exp_text.size() < 2) exp_text = "0" + exp_text;
  return sign + mantissa + "e" + (shown < 0 ? "-" : "+") + exp_text;
}

namespace {

// Recurses by value type, appending to one shared output string.
template <class Json>
void encode(const Json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> items;
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Byte order of UTF-8 equals code-point order.
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, child] : items) {
        if (!first) out.push_back(',');
        first = false;
        // Keys are dumped as JSON strings so their escaping matches that of string values.
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out.push_back(':');
        encode(*child, out);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& child : value) {
        if (!first) out.push_back(',');
        first = false;
        encode(child, out);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::number_float:
      out += format_python_float(value.template get<double>());
      break;
    default:
      // Integers, strings, booleans and null use the compact dump; the replace handler substitutes
      // invalid UTF-8 instead of throwing.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  encode(value, out);
  return out;
}

std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  encode(value, out);
  return out;
}

}  // namespace velotrasan
