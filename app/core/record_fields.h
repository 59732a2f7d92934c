#pragma once
// Reading record fields from JSON with FastAPI-style error collection.
// Each failing rule adds one item {"type","loc","msg","input"}; the caller
// throws RecordValidationError with all of them once the record is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/files.h"

namespace velotrasan {

// Text rule: length bounds in code points and an anchored pattern (the
// displayed pattern text and its checker).
struct TextRule {
  std::optional<std::size_t> min_length;
  std::optional<std::size_t> max_length;
  const char* pattern = nullptr;                // shown in the message
  bool (*matches)(std::string_view) = nullptr;  // the check itself
};

class FieldReader {
public:
  // `loc` is the location prefix, e.g. ["body"] or ["body", "parameters"].
  FieldReader(const nlohmann::json& object, nlohmann::json loc, nlohmann::json* errors);

  // Fails the whole object when it is not a JSON object; returns false then.
  bool is_object() const { return ok_object_; }

  // Integers accept JSON integers and floats with no fraction; strings and
  // booleans are refused; values outside 64-bit range are refused.
  std::optional<std::int64_t> integer(const std::string& key, std::optional<std::int64_t> fallback, bool required,
                                      std::optional<std::int64_t> min = std::nullopt,
                                      std::optional<std::int64_t> max = std::nullopt);
  // Like integer(), but JSON null gives nullopt (an optional field).
  std::optional<std::int64_t> optional_integer(const std::string& key, std::optional<std::int64_t> min = std::nullopt,
                                               std::optional<std::int64_t> max = std::nullopt);
  std::optional<double> number(const std::string& key, std::optional<double> fallback, bool required,
                               std::optional<double> min = std::nullopt, std::optional<double> max = std::nullopt);
  std::optional<double> optional_number(const std::string& key, std::optional<double> min = std::nullopt,
                                        std::optional<double> max = std::nullopt);
  std::optional<bool> boolean(const std::string& key, std::optional<bool> fallback, bool required);
  std::optional<std::string> text(const std::string& key, std::optional<std::string> fallback, bool required,
                                  TextRule rule = {});
  std::optional<std::string> optional_text(const std::string& key, TextRule rule = {});
  // One of the given values; `present` tells whether the key was there.
  std::optional<std::string> choice(const std::string& key, const std::vector<std::string>& values,
                                    std::optional<std::string> fallback, bool required);
  // The raw value (nullptr when absent).
  const nlohmann::json* raw(const std::string& key) const;
  bool has(const std::string& key) const { return raw(key) != nullptr; }
  bool has_non_null(const std::string& key) const {
    auto* v = raw(key);
    return v && !v->is_null();
  }

  nlohmann::json loc(const std::string& key) const;
  const nlohmann::json& prefix() const { return loc_; }
  void add_error(const std::string& type, const nlohmann::json& loc, const std::string& msg,
                 const nlohmann::json& input);
  bool failed() const { return errors_->size() > start_size_; }

private:
  const nlohmann::json& object_;
  nlohmann::json loc_;
  nlohmann::json* errors_;
  std::size_t start_size_;
  bool ok_object_;
};

// An ISO 8601 date-time with an offset; JSON null or absent gives nullopt
// (an error "missing" when required).
std::optional<TimePoint> time_field(FieldReader& r, const std::string& key, bool required);

// Number of Unicode code points of UTF-8 text.
std::size_t utf8_length(std::string_view text);
// Formats an integer bound like Python does for messages ("2", "200").
std::string number_text(double value);

// Throws RecordValidationError when `errors` is non-empty.
void raise_if_errors(const nlohmann::json& errors);

}  // namespace velotrasan
