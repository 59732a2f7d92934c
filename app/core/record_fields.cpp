#include "app/core/record_fields.h"

#include <cmath>

#include "app/core/errors.h"
#include "app/core/json_canonical.h"

namespace velotrasan {

using nlohmann::json;

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string number_text(double value) {
  if (std::floor(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  return format_python_float(value);
}

void raise_if_errors(const json& errors) {
  if (!errors.empty()) throw RecordValidationError(errors);
}

FieldReader::FieldReader(const json& object, json loc, json* errors)
    : object_(object), loc_(std::move(loc)), errors_(errors), start_size_(errors->size()),
      ok_object_(object.is_object()) {
  if (!ok_object_) add_error("model_type", loc_, "Input should be a valid dictionary or object", object);
}

json FieldReader::loc(const std::string& key) const {
  json l = loc_;
  l.push_back(key);
  return l;
}

void FieldReader::add_error(const std::string& type, const json& loc, const std::string& msg, const json& input) {
  errors_->push_back(json{{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}});
}

const json* FieldReader::raw(const std::string& key) const {
  if (!ok_object_) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

namespace {

// Range checks shared by integers and numbers. Returns false after adding an error.
template <class T>
bool check_range(FieldReader& r, const std::string& key, T value, std::optional<T> min, std::optional<T> max,
                 const json& input) {
  if (min && value < *min) {
    r.add_error("greater_than_equal", r.loc(key),
                "Input should be greater than or equal to " + number_text(static_cast<double>(*min)), input);
    return false;
  }
  if (max && value > *max) {
    r.add_error("less_than_equal", r.loc(key),
                "Input should be less than or equal to " + number_text(static_cast<double>(*max)), input);
    return false;
  }
  return true;
}

}  // namespace

std::optional<TimePoint> time_field(FieldReader& r, const std::string& key, bool required) {
  const json* v = r.raw(key);
  if (!v || v->is_null()) {
    if (required && r.is_object()) r.add_error("missing", r.loc(key), "Field required", nullptr);
    return std::nullopt;
  }
  if (v->is_string()) {
    try {
      return parse_timestamp(v->get<std::string>());
    } catch (const ValueError&) {
    }
  }
  r.add_error("datetime_from_date_parsing", r.loc(key), "Input should be a valid datetime", *v);
  return std::nullopt;
}

std::optional<std::int64_t> FieldReader::integer(const std::string& key, std::optional<std::int64_t> fallback,
                                                 bool required, std::optional<std::int64_t> min,
                                                 std::optional<std::int64_t> max) {
  const json* v = raw(key);
  if (!v) {
    if (required && ok_object_) add_error("missing", loc(key), "Field required", object_);
    return fallback;
  }
  std::int64_t value = 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    value = v->get<std::int64_t>();
  } else if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      add_error("int_parsing_size", loc(key), "Unable to parse input string as an integer, exceeded maximum size",
                *v);
      return std::nullopt;
    }
    value = static_cast<std::int64_t>(u);
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) {
      add_error("finite_number", loc(key), "Input should be a finite number", *v);
      return std::nullopt;
    }
    if (std::floor(d) != d) {
      add_error("int_from_float", loc(key), "Input should be a valid integer, got a number with a fractional part",
                *v);
      return std::nullopt;
    }
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      add_error("int_parsing_size", loc(key), "Unable to parse input string as an integer, exceeded maximum size",
                *v);
      return std::nullopt;
    }
    value = static_cast<std::int64_t>(d);
  } else {
    add_error("int_type", loc(key), "Input should be a valid integer", *v);
    return std::nullopt;
  }
  if (!check_range<std::int64_t>(*this, key, value, min, max, *v)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> FieldReader::optional_integer(const std::string& key, std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) {
  const json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return integer(key, std::nullopt, false, min, max);
}

std::optional<double> FieldReader::number(const std::string& key, std::optional<double> fallback, bool required,
                                          std::optional<double> min, std::optional<double> max) {
  const json* v = raw(key);
  if (!v) {
    if (required && ok_object_) add_error("missing", loc(key), "Field required", object_);
    return fallback;
  }
  if (!v->is_number()) {
    add_error("float_type", loc(key), "Input should be a valid number", *v);
    return std::nullopt;
  }
  double d = v->get<double>();
  if (!std::isfinite(d)) {
    add_error("finite_number", loc(key), "Input should be a finite number", *v);
    return std::nullopt;
  }
  if (!check_range<double>(*this, key, d, min, max, *v)) return std::nullopt;
  return d;
}

std::optional<double> FieldReader::optional_number(const std::string& key, std::optional<double> min,
                                                   std::optional<double> max) {
  const json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return number(key, std::nullopt, false, min, max);
}

std::optional<bool> FieldReader::boolean(const std::string& key, std::optional<bool> fallback, bool required) {
  const json* v = raw(key);
  if (!v) {
    if (required && ok_object_) add_error("missing", loc(key), "Field required", object_);
    return fallback;
  }
  if (!v->is_boolean()) {
    add_error("bool_type", loc(key), "Input should be a valid boolean", *v);
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<std::string> FieldReader::text(const std::string& key, std::optional<std::string> fallback,
                                             bool required, TextRule rule) {
  const json* v = raw(key);
  if (!v) {
    if (required && ok_object_) add_error("missing", loc(key), "Field required", object_);
    return fallback;
  }
  if (!v->is_string()) {
    add_error("string_type", loc(key), "Input should be a valid string", *v);
    return std::nullopt;
  }
  std::string s = v->get<std::string>();
  std::size_t len = utf8_length(s);
  if (rule.min_length && len < *rule.min_length) {
    add_error("string_too_short", loc(key),
              "String should have at least " + std::to_string(*rule.min_length) +
                  (*rule.min_length == 1 ? " character" : " characters"),
              *v);
    return std::nullopt;
  }
  if (rule.max_length && len > *rule.max_length) {
    add_error("string_too_long", loc(key),
              "String should have at most " + std::to_string(*rule.max_length) +
                  (*rule.max_length == 1 ? " character" : " characters"),
              *v);
    return std::nullopt;
  }
  if (rule.matches && !rule.matches(s)) {
    add_error("string_pattern_mismatch", loc(key), std::string("String should match pattern '") + rule.pattern + "'",
              *v);
    return std::nullopt;
  }
  return s;
}

std::optional<std::string> FieldReader::optional_text(const std::string& key, TextRule rule) {
  const json* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return text(key, std::nullopt, false, rule);
}

std::optional<std::string> FieldReader::choice(const std::string& key, const std::vector<std::string>& values,
                                               std::optional<std::string> fallback, bool required) {
  const json* v = raw(key);
  if (!v) {
    if (required && ok_object_) add_error("missing", loc(key), "Field required", object_);
    return fallback;
  }
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    for (const auto& allowed : values)
      if (allowed == s) return s;
  }
  std::string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expected += (i + 1 == values.size()) ? " or " : ", ";
    expected += "'" + values[i] + "'";
  }
  add_error("enum", loc(key), "Input should be " + expected, *v);
  return std::nullopt;
}

}  // namespace velotrasan
