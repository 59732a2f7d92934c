/*
 * Validates JSON records field by field and collects every problem as an error entry with type,
 * location path, message and input, instead of stopping at the first. Single-value checkers in
 * field_value do the type, range, length, pattern and choice checks. FieldReader looks keys up in
 * one object and applies those checkers, turning a missing key into a fallback or a "missing"
 * error. The errors are thrown together by raise_if_errors, and record_detail also builds
 * JSON-schema fragments from the same field rules.
 */
#include "app/core/record_fields.h"

#include <cmath>

#include "app/core/json_canonical.h"

namespace velotrasan {

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes (10xxxxxx) are skipped, so valid UTF-8 counts code points: "ğ" is two bytes
  // but counts as 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string number_text(double value) {
  // Whole values below 1e15 in magnitude print as integers, so 5.0 gives "5"; 2.5 goes to
  // format_python_float.
  if (std::floor(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  return format_python_float(value);
}

void raise_if_errors(const Json& errors) {
  // All collected errors are thrown together in one exception, and only if there is at least one.
  if (!errors.empty()) throw RecordValidationError(errors);
}

namespace record_io {

Json sub_loc(const Json& loc, const std::string& key) {
  // The location is copied before appending, so the parent path stays unchanged: ["items"] with 2
  // gives ["items", 2].
  Json l = loc;
  l.push_back(key);
  return l;
}

Json sub_loc(const Json& loc, std::size_t index) {
  Json l = loc;
  l.push_back(index);
  return l;
}

// Converts by dumping to text and parsing back into OJson.
OJson to_ojson(const Json& value) { return OJson::parse(value.dump()); }

OJson or_null_time(const std::optional<TimePoint>& t) { return t ? OJson(format_timestamp(*t)) : OJson(nullptr); }

}  // namespace record_io

namespace record_detail {

void add_error(Json* errors, const char* type, const Json& loc, const std::string& msg, const Json& input) {
  // Every error entry has these four keys, and loc is the full path to the offending value.
  errors->push_back(Json{{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}});
}

std::optional<std::int64_t> bound(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  // The value is truncated toward zero, so 2.9 becomes 2.
  return static_cast<std::int64_t>(*value);
}

std::string too_long_message(std::size_t limit, std::size_t size) {
  return "List should have at most " + std::to_string(limit) + " items after validation, not " +
         std::to_string(size);
}

bool has_shape(const Json& v, JsonShape shape, const Json& loc, Json* errors) {
  if (shape == JsonShape::object && !v.is_object()) {
    add_error(errors, "dict_type", loc, "Input should be a valid dictionary", v);
    return false;
  }
  if (shape == JsonShape::array && !v.is_array()) {
    add_error(errors, "list_type", loc, "Input should be a valid list", v);
    return false;
  }
  return true;
}

OJson text_schema(const FieldRule& rule) {
  OJson out{{"type", "string"}};
  // Choices become an enum alongside any length and pattern limits; an empty choice list adds no
  // enum.
  if (!rule.choices.empty()) out["enum"] = rule.choices;
  if (rule.text.min_length) out["minLength"] = *rule.text.min_length;
  if (rule.text.max_length) out["maxLength"] = *rule.text.max_length;
  if (rule.text.pattern) out["pattern"] = rule.text.pattern;
  return out;
}

OJson number_schema(const char* type, const FieldRule& rule) {
  OJson out{{"type", type}};
  const bool integer = std::string_view(type) == "integer";
  // Integer schemas truncate fractional bounds, so a min of 1.5 is published as 1.
  auto bound_value = [integer](double v) { return integer ? OJson(static_cast<std::int64_t>(v)) : OJson(v); };
  if (rule.min) out["minimum"] = bound_value(*rule.min);
  if (rule.max) out["maximum"] = bound_value(*rule.max);
  return out;
}

OJson json_shape_schema(JsonShape shape) {
  switch (shape) {
    case JsonShape::object: return OJson{{"type", "object"}};
    case JsonShape::array: return OJson{{"type", "array"}};
    case JsonShape::any: break;
  }
  // JsonShape::any gives an empty schema, which puts no constraint on the value.
  return OJson::object();
}

}  // namespace record_detail

// ---- single values -------------------------------------------------------------

namespace field_value {

using record_detail::add_error;

namespace {

// Range checks shared by integers and numbers.
template <class T>
bool in_range(T value, std::optional<T> min, std::optional<T> max, const Json& loc, Json* errors, const Json& input) {
  // The lower bound is checked first, so a value breaking one bound produces exactly one error.
  if (min && value < *min) {
    add_error(errors, "greater_than_equal", loc,
              "Input should be greater than or equal to " + number_text(static_cast<double>(*min)), input);
    return false;
  }
  if (max && value > *max) {
    add_error(errors, "less_than_equal", loc,
              "Input should be less than or equal to " + number_text(static_cast<double>(*max)), input);
    return false;
  }
  return true;
}

// Example: 1 gives "1 character" and 3 gives "3 characters".
std::string characters(std::size_t n) { return std::to_string(n) + (n == 1 ? " character" : " characters"); }

}  // namespace

std::optional<std::int64_t> integer(const Json& v, const Json& loc, Json* errors, std::optional<std::int64_t> min,
                                    std::optional<std::int64_t> max) {
  constexpr const char* too_big = "Unable to parse input string as an integer, exceeded maximum size";
  std::int64_t value = 0;
  // Signed integers are taken as they are; unsigned ones are taken only up to INT64_MAX.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    value = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      add_error(errors, "int_parsing_size", loc, too_big, v);
      return std::nullopt;
    }
    value = static_cast<std::int64_t>(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      add_error(errors, "finite_number", loc, "Input should be a finite number", v);
      return std::nullopt;
    }
    // Floats are accepted only when whole, so 3.0 becomes 3 and 3.5 is reported as int_from_float.
    if (std::floor(d) != d) {
      add_error(errors, "int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
                v);
      return std::nullopt;
    }
    // Whole floats outside this bound get the same too-big error as oversized unsigned input.
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      add_error(errors, "int_parsing_size", loc, too_big, v);
      return std::nullopt;
    }
    value = static_cast<std::int64_t>(d);
  } else {
    add_error(errors, "int_type", loc, "Input should be a valid integer", v);
    return std::nullopt;
  }
  if (!in_range<std::int64_t>(value, min, max, loc, errors, v)) return std::nullopt;
  return value;
}

std::optional<double> number(const Json& v, const Json& loc, Json* errors, std::optional<double> min,
                             std::optional<double> max) {
  // The check needs a JSON number, so booleans and numeric strings are rejected here.
  if (!v.is_number()) {
    add_error(errors, "float_type", loc, "Input should be a valid number", v);
    return std::nullopt;
  }
  double d = v.get<double>();
  if (!std::isfinite(d)) {
    add_error(errors, "finite_number", loc, "Input should be a finite number", v);
    return std::nullopt;
  }
  if (!in_range<double>(d, min, max, loc, errors, v)) return std::nullopt;
  return d;
}

std::optional<bool> boolean(const Json& v, const Json& loc, Json* errors) {
  if (!v.is_boolean()) {
    add_error(errors, "bool_type", loc, "Input should be a valid boolean", v);
    return std::nullopt;
  }
  return v.get<bool>();
}

std::optional<std::string> text(const Json& v, const Json& loc, Json* errors, const TextRule& rule) {
  if (!v.is_string()) {
    add_error(errors, "string_type", loc, "Input should be a valid string", v);
    return std::nullopt;
  }
  std::string s = v.get<std::string>();
  std::size_t len = utf8_length(s);
  // Lengths count UTF-8 code points, not bytes. The checks run in order (min, max, pattern, then
  // check), and only the first failure is reported.
  if (rule.min_length && len < *rule.min_length) {
    add_error(errors, "string_too_short", loc, "String should have at least " + characters(*rule.min_length), v);
    return std::nullopt;
  }
  if (rule.max_length && len > *rule.max_length) {
    add_error(errors, "string_too_long", loc, "String should have at most " + characters(*rule.max_length), v);
    return std::nullopt;
  }
  if (rule.matches && !rule.matches(s)) {
    add_error(errors, "string_pattern_mismatch", loc, std::string("String should match pattern '") + rule.pattern + "'",
              v);
    return std::nullopt;
  }
  if (rule.check) {
    try {
      // The value returned by check replaces s, so a check can also normalise the text; a
      // ValueError becomes a value_error entry.
      return rule.check(s);
    } catch (const ValueError& e) {
      add_error(errors, "value_error", loc, std::string("Value error, ") + e.what(), v);
      return std::nullopt;
    }
  }
  return s;
}

std::optional<std::string> choice(const Json& v, const Json& loc, Json* errors, const std::vector<std::string>& values) {
  // Matching is exact and case-sensitive, and any value that is not a string always fails.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& allowed : values)
      if (allowed == s) return s;
  }
  std::string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // For values a, b, c this builds "'a', 'b' or 'c'".
    if (i > 0) expected += (i + 1 == values.size()) ? " or " : ", ";
    expected += "'" + values[i] + "'";
  }
  add_error(errors, "enum", loc, "Input should be " + expected, v);
  return std::nullopt;
}

std::optional<TimePoint> time(const Json& v, const Json& loc, Json* errors) {
  if (v.is_string()) {
    try {
      return parse_timestamp(v.get<std::string>());
    } catch (const ValueError&) {
    }
  }
  // Values that are not strings and strings that fail to parse get the same error.
  add_error(errors, "datetime_from_date_parsing", loc, "Input should be a valid datetime", v);
  return std::nullopt;
}

}  // namespace field_value

// ---- FieldReader -----------------------------------------------------------------

FieldReader::FieldReader(const Json& object, Json loc, Json* errors)
    : object_(object), loc_(std::move(loc)), errors_(errors), start_size_(errors->size()),
      ok_object_(object.is_object()) {
  // A value that is not an object is recorded once here. From then on every key looks absent, and
  // add_missing adds no further errors.
  if (!ok_object_) add_error("model_type", loc_, "Input should be a valid dictionary or object", object);
}

Json FieldReader::loc(const std::string& key) const { return record_io::sub_loc(loc_, key); }

void FieldReader::add_error(const std::string& type, const Json& loc, const std::string& msg, const Json& input) {
  record_detail::add_error(errors_, type.c_str(), loc, msg, input);
}

void FieldReader::add_missing(const std::string& key) {
  if (ok_object_) add_error("missing", loc(key), "Field required", object_);
}

const Json* FieldReader::raw(const std::string& key) const {
  // A null value is still returned as present, so in the typed readers it reaches the validator
  // and fails its type check.
  if (!ok_object_) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

bool FieldReader::absent(const Json* v, const std::string& key, bool required) {
  if (v) return false;
  // An absent optional key returns true without adding an error, and the caller then uses its
  // fallback.
  if (required) add_missing(key);
  return true;
}

std::optional<TimePoint> time_field(FieldReader& r, const std::string& key, bool required) {
  const Json* v = r.raw(key);
  // Here an explicit null counts the same as an absent key.
  if (!v || v->is_null()) {
    if (required) r.add_missing(key);
    return std::nullopt;
  }
  return field_value::time(*v, r.loc(key), r.errors());
}

std::optional<std::int64_t> FieldReader::integer(const std::string& key, std::optional<std::int64_t> fallback,
                                                 bool required, std::optional<std::int64_t> min,
                                                 std::optional<std::int64_t> max) {
  const Json* v = raw(key);
  // The fallback is returned as given whenever the key is absent, whether or not the key is
  // required.
  if (absent(v, key, required)) return fallback;
  return field_value::integer(*v, loc(key), errors_, min, max);
}

std::optional<std::int64_t> FieldReader::optional_integer(const std::string& key, std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) {
  // The key is treated as absent unless has_non_null(key) holds, so an explicit null yields
  // nullopt with no error.
  if (!has_non_null(key)) return std::nullopt;
  return integer(key, std::nullopt, false, min, max);
}

std::optional<double> FieldReader::number(const std::string& key, std::optional<double> fallback, bool required,
                                          std::optional<double> min, std::optional<double> max) {
  const Json* v = raw(key);
  if (absent(v, key, required)) return fallback;
  return field_value::number(*v, loc(key), errors_, min, max);
}

std::optional<double> FieldReader::optional_number(const std::string& key, std::optional<double> min,
                                                   std::optional<double> max) {
  if (!has_non_null(key)) return std::nullopt;
  return number(key, std::nullopt, false, min, max);
}

std::optional<bool> FieldReader::boolean(const std::string& key, std::optional<bool> fallback, bool required) {
  const Json* v = raw(key);
  if (absent(v, key, required)) return fallback;
  return field_value::boolean(*v, loc(key), errors_);
}

std::optional<std::string> FieldReader::text(const std::string& key, std::optional<std::string> fallback,
                                             bool required, TextRule rule) {
  const Json* v = raw(key);
  if (absent(v, key, required)) return fallback;
  return field_value::text(*v, loc(key), errors_, rule);
}

std::optional<std::string> FieldReader::optional_text(const std::string& key, TextRule rule) {
  if (!has_non_null(key)) return std::nullopt;
  return text(key, std::nullopt, false, rule);
}

std::optional<std::string> FieldReader::choice(const std::string& key, const std::vector<std::string>& values,
                                               std::optional<std::string> fallback, bool required) {
  const Json* v = raw(key);
  if (absent(v, key, required)) return fallback;
  return field_value::choice(*v, loc(key), errors_, values);
}

}  // namespace velotrasan
