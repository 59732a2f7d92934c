#pragma once
// Records declared once: a table of field descriptors per record type, read
// from JSON and written to JSON by the same table, with FastAPI-style error
// collection. Each failing rule adds one item {"type","loc","msg","input"};
// RecordValidationError carries all of them once the record is read.
//
// Declaring a record (see the records in app/core/models.h, app/demand,
// app/network, app/matrix for more):
//
//   struct MonthTotal {
//     std::string month;
//     std::int64_t total = 0;             // the default of an absent field
//     std::optional<std::string> note;    // null or absent → nullopt; written as null
//     VELOTRASAN_RECORD(MonthTotal)       // read, from_json, to_json, field_table(), ==
//   };
//
//   // in the .cpp, the one place that names the keys:
//   const RecordFields<MonthTotal>& MonthTotal::field_table() {
//     static const RecordFields<MonthTotal> table{
//         {field("month", &MonthTotal::month, Presence::required, {.text = month_rule()}),
//          field("total", &MonthTotal::total, Presence::optional, {.min = 0}),
//          field("note", &MonthTotal::note)},
//         {.cross_check = [](const MonthTotal& m) -> std::optional<std::string> { ... }}};
//     return table;
//   }
//
// Keys are written in table order. The member type chooses the JSON form:
// bool, integers, double, std::string (FieldRule::text, or ::choices for a
// fixed set), enumerations with enum_values(E), TimePoint (ISO 8601 text),
// std::optional<X> (null), std::vector<X>, std::map<std::string, X> (keys
// in FieldRule::key_order first), Json (FieldRule::json for its shape), and
// other records (nested, errors located below the field). Hooks: a
// cross-field rule (run when the fields read cleanly), a migration of older
// stored forms, the refusal of unknown keys. Classes (private members, a
// validating constructor) use VELOTRASAN_RECORD_FIELDS, write their own
// from_json/to_json in one line each, and check a record built by code with
// `*this = record_io::validated(*this)` (every field rule, texts normalised).
// A field no member type fits (one JSON key per map entry, say) is a
// RecordField with its own read and write functions (MatrixQuality).
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/errors.h"
#include "app/core/files.h"

namespace velotrasan {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Text rule: length bounds in code points, an anchored pattern (the
// displayed pattern text and its checker) and a check that may refuse the
// text by throwing ValueError (a "value_error" item "Value error, {what}")
// or return it normalised.
struct TextRule {
  std::optional<std::size_t> min_length = std::nullopt;
  std::optional<std::size_t> max_length = std::nullopt;
  const char* pattern = nullptr;                // shown in the message
  bool (*matches)(std::string_view) = nullptr;  // the check itself
  std::string (*check)(const std::string&) = nullptr;
};

// ---- reading single values ---------------------------------------------------
// Each adds one error item at `loc` and returns nullopt when the value breaks
// its rule.
namespace field_value {

// Integers accept JSON integers and floats with no fraction; strings and
// booleans are refused; values outside 64-bit range are refused.
std::optional<std::int64_t> integer(const Json& v, const Json& loc, Json* errors,
                                    std::optional<std::int64_t> min = std::nullopt,
                                    std::optional<std::int64_t> max = std::nullopt);
std::optional<double> number(const Json& v, const Json& loc, Json* errors, std::optional<double> min = std::nullopt,
                             std::optional<double> max = std::nullopt);
std::optional<bool> boolean(const Json& v, const Json& loc, Json* errors);
std::optional<std::string> text(const Json& v, const Json& loc, Json* errors, const TextRule& rule = {});
// One of the given values.
std::optional<std::string> choice(const Json& v, const Json& loc, Json* errors, const std::vector<std::string>& values);
// An ISO 8601 date-time with an offset.
std::optional<TimePoint> time(const Json& v, const Json& loc, Json* errors);

}  // namespace field_value

class FieldReader {
public:
  // `loc` is the location prefix, e.g. ["body"] or ["body", "parameters"].
  FieldReader(const Json& object, Json loc, Json* errors);

  // Fails the whole object when it is not a JSON object; returns false then.
  bool is_object() const { return ok_object_; }

  // The field readers: an absent key gives `fallback` (an error "missing"
  // when required); the optional_ forms also give nullopt for JSON null.
  std::optional<std::int64_t> integer(const std::string& key, std::optional<std::int64_t> fallback, bool required,
                                      std::optional<std::int64_t> min = std::nullopt,
                                      std::optional<std::int64_t> max = std::nullopt);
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
  std::optional<std::string> choice(const std::string& key, const std::vector<std::string>& values,
                                    std::optional<std::string> fallback, bool required);
  // The raw value (nullptr when absent).
  const Json* raw(const std::string& key) const;
  bool has(const std::string& key) const { return raw(key) != nullptr; }
  bool has_non_null(const std::string& key) const {
    auto* v = raw(key);
    return v && !v->is_null();
  }

  Json loc(const std::string& key) const;
  const Json& prefix() const { return loc_; }
  const Json& object() const { return object_; }
  Json* errors() const { return errors_; }
  void add_error(const std::string& type, const Json& loc, const std::string& msg, const Json& input);
  // An error "missing" for `key` (the input is the whole object).
  void add_missing(const std::string& key);
  bool failed() const { return errors_->size() > start_size_; }

private:
  bool absent(const Json* v, const std::string& key, bool required);

  const Json& object_;
  Json loc_;
  Json* errors_;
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
void raise_if_errors(const Json& errors);


namespace record_io {
// loc + key / loc + index.
Json sub_loc(const Json& loc, const std::string& key);
Json sub_loc(const Json& loc, std::size_t index);
OJson to_ojson(const Json& value);
OJson or_null_time(const std::optional<TimePoint>& t);
}  // namespace record_io

// ---- declared records ----------------------------------------------------------

// Presence of a field in the JSON form. An absent optional field keeps the
// value of a default-constructed record; `nullable` also reads JSON null as
// absent. std::optional members always read null as nullopt, TimePoint
// members read null as absent.
enum class Presence { optional, required, nullable };

// Which form a record is written in: `public_form` leaves out the fields
// marked stored_only (paths inside the runtime folder).
enum class RecordForm { stored, public_form };

enum class JsonShape { any, object, array };

// The rule of one field; members that do not apply to its type are ignored.
struct FieldRule {
  std::optional<double> min = std::nullopt;  // integers, numbers
  std::optional<double> max = std::nullopt;  // integers, numbers; lists: most items
  TextRule text = {};                        // texts
  std::vector<std::string> choices = {};     // texts limited to these values
  JsonShape json = JsonShape::any;           // Json members
  std::vector<std::string> key_order = {};   // maps: these keys first, in this order
  bool stored_only = false;
};

template <class R>
struct RecordHooks {
  // Rule across fields, run when every field was read without error; a
  // message becomes the item {"type": "value_error", "loc": <record>,
  // "msg": "Value error, {message}", "input": <record input>}.
  std::optional<std::string> (*cross_check)(const R&) = nullptr;
  // Rewrites an object input before its fields are read (older stored forms).
  void (*migrate)(Json&) = nullptr;
  // Keys not in the table are errors "extra_forbidden" (otherwise ignored).
  bool forbid_extra = false;
};

template <class R>
struct RecordField {
  std::string name;
  FieldRule rule;
  std::function<void(FieldReader&, R&)> read;
  std::function<OJson(const R&, RecordForm)> write;
  // JSON Schema of the value (none: any value) and whether the key must be
  // present; both feed the API description.
  std::function<OJson(RecordForm)> schema = nullptr;
  bool required = false;
};

template <class R>
class RecordFields {
public:
  RecordFields(std::vector<RecordField<R>> fields, RecordHooks<R> hooks = {})
      : fields_(std::move(fields)), hooks_(hooks) {}

  // Reads `input` into `into` (which holds the defaults), adding an item to
  // `errors` for every failing rule; `loc` is the location prefix.
  void read(const Json& input, const Json& loc, Json* errors, R& into) const;
  OJson write(const R& value, RecordForm form = RecordForm::stored) const;
  // The JSON Schema of the record's form (an object with its properties in
  // table order and the required keys).
  OJson schema(RecordForm form = RecordForm::stored) const;
  const std::vector<RecordField<R>>& fields() const { return fields_; }

private:
  std::vector<RecordField<R>> fields_;
  RecordHooks<R> hooks_;
};

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Record = requires(const Json& j, Json* errors) {
  { T::read(j, j, errors) } -> std::same_as<T>;
  T::field_table();
};

void add_error(Json* errors, const char* type, const Json& loc, const std::string& msg, const Json& input);
std::optional<std::int64_t> bound(const std::optional<double>& value);
std::string too_long_message(std::size_t limit, std::size_t size);
bool has_shape(const Json& v, JsonShape shape, const Json& loc, Json* errors);

template <class M>
std::optional<M> read_value(const Json& v, const Json& loc, Json* errors, const FieldRule& rule) {
  if constexpr (is_optional<M>::value) {
    if (v.is_null()) return M{};
    if (auto x = read_value<typename M::value_type>(v, loc, errors, rule)) return M(std::move(*x));
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, bool>) {
    return field_value::boolean(v, loc, errors);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!rule.choices.empty()) return field_value::choice(v, loc, errors, rule.choices);
    return field_value::text(v, loc, errors, rule.text);
  } else if constexpr (std::is_enum_v<M>) {
    const auto& values = enum_values(M{});
    auto text = field_value::choice(v, loc, errors, values);
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == *text) return static_cast<M>(i);
    return std::nullopt;
  } else if constexpr (std::is_integral_v<M>) {
    auto x = field_value::integer(v, loc, errors, bound(rule.min), bound(rule.max));
    if (!x) return std::nullopt;
    return static_cast<M>(*x);
  } else if constexpr (std::is_floating_point_v<M>) {
    return field_value::number(v, loc, errors, rule.min, rule.max);
  } else if constexpr (std::is_same_v<M, TimePoint>) {
    return field_value::time(v, loc, errors);
  } else if constexpr (std::is_same_v<M, Json>) {
    if (!has_shape(v, rule.json, loc, errors)) return std::nullopt;
    return v;
  } else if constexpr (std::is_same_v<M, OJson>) {
    if (!has_shape(v, rule.json, loc, errors)) return std::nullopt;
    return record_io::to_ojson(v);
  } else if constexpr (is_vector<M>::value) {
    if (!v.is_array()) {
      add_error(errors, "list_type", loc, "Input should be a valid list", v);
      return std::nullopt;
    }
    M out;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto x = read_value<typename M::value_type>(v[i], record_io::sub_loc(loc, i), errors, {}))
        out.push_back(std::move(*x));
    if (rule.max && out.size() > static_cast<std::size_t>(*rule.max)) {
      add_error(errors, "too_long", loc, too_long_message(static_cast<std::size_t>(*rule.max), out.size()), v);
      return std::nullopt;
    }
    return out;
  } else if constexpr (is_map<M>::value) {
    if (!v.is_object()) {
      add_error(errors, "dict_type", loc, "Input should be a valid dictionary", v);
      return std::nullopt;
    }
    M out;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto x = read_value<typename M::mapped_type>(it.value(), record_io::sub_loc(loc, it.key()), errors, {}))
        out.emplace(it.key(), std::move(*x));
    return out;
  } else {
    static_assert(Record<M>, "no JSON form for this member type");
    return M::read(v, loc, errors);
  }
}

template <class M>
OJson write_value(const M& value, const FieldRule& rule, RecordForm form) {
  if constexpr (is_optional<M>::value) {
    if (!value) return nullptr;
    if constexpr (std::is_floating_point_v<typename M::value_type>)
      if (!std::isfinite(*value)) return nullptr;
    return write_value(*value, rule, form);
  } else if constexpr (std::is_enum_v<M>) {
    return enum_values(M{})[static_cast<std::size_t>(value)];
  } else if constexpr (std::is_same_v<M, TimePoint>) {
    return format_timestamp(value);
  } else if constexpr (std::is_same_v<M, Json>) {
    return record_io::to_ojson(value);
  } else if constexpr (is_vector<M>::value) {
    OJson out = OJson::array();
    for (const auto& item : value) out.push_back(write_value(item, {}, form));
    return out;
  } else if constexpr (is_map<M>::value) {
    OJson out = OJson::object();
    for (const auto& key : rule.key_order)
      if (auto it = value.find(key); it != value.end()) out[key] = write_value(it->second, {}, form);
    for (const auto& [key, item] : value)
      if (!out.contains(key)) out[key] = write_value(item, {}, form);
    return out;
  } else if constexpr (Record<M>) {
    return M::field_table().write(value, form);
  } else {
    return OJson(value);
  }
}

OJson text_schema(const FieldRule& rule);
OJson number_schema(const char* type, const FieldRule& rule);
OJson json_shape_schema(JsonShape shape);

template <class M>
OJson schema_value(const FieldRule& rule, RecordForm form) {
  if constexpr (is_optional<M>::value) {
    return OJson{{"anyOf", OJson::array({schema_value<typename M::value_type>(rule, form), OJson{{"type", "null"}}})}};
  } else if constexpr (std::is_same_v<M, bool>) {
    return OJson{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<M, std::string>) {
    return text_schema(rule);
  } else if constexpr (std::is_enum_v<M>) {
    return OJson{{"type", "string"}, {"enum", enum_values(M{})}};
  } else if constexpr (std::is_integral_v<M>) {
    return number_schema("integer", rule);
  } else if constexpr (std::is_floating_point_v<M>) {
    return number_schema("number", rule);
  } else if constexpr (std::is_same_v<M, TimePoint>) {
    return OJson{{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<M, Json> || std::is_same_v<M, OJson>) {
    return json_shape_schema(rule.json);
  } else if constexpr (is_vector<M>::value) {
    OJson out{{"type", "array"}, {"items", schema_value<typename M::value_type>({}, form)}};
    if (rule.max) out["maxItems"] = static_cast<std::int64_t>(*rule.max);
    return out;
  } else if constexpr (is_map<M>::value) {
    return OJson{{"type", "object"}, {"additionalProperties", schema_value<typename M::mapped_type>({}, form)}};
  } else {
    static_assert(Record<M>, "no JSON form for this member type");
    return M::field_table().schema(form);
  }
}

}  // namespace record_detail

// The field `name` of R held in `member`.
template <class R, class M>
RecordField<R> field(std::string name, M R::*member, Presence presence = Presence::optional, FieldRule rule = {}) {
  RecordField<R> f{std::move(name), std::move(rule), nullptr, nullptr};
  f.read = [member, presence, key = f.name, rule = f.rule](FieldReader& r, R& into) {
    const Json* v = r.raw(key);
    if (v && v->is_null()) {
      if constexpr (record_detail::is_optional<M>::value) {
        into.*member = std::nullopt;
        return;
      } else if constexpr (std::is_same_v<M, TimePoint>) {
        v = nullptr;
      } else {
        if (presence == Presence::nullable) return;
      }
    }
    if (!v) {
      if (presence == Presence::required) r.add_missing(key);
      return;
    }
    if (auto x = record_detail::read_value<M>(*v, r.loc(key), r.errors(), rule)) into.*member = std::move(*x);
  };
  f.write = [member, rule = f.rule](const R& value, RecordForm form) {
    return record_detail::write_value(value.*member, rule, form);
  };
  f.schema = [rule = f.rule](RecordForm form) { return record_detail::schema_value<M>(rule, form); };
  f.required = presence == Presence::required;
  return f;
}

template <class R>
void RecordFields<R>::read(const Json& input, const Json& loc, Json* errors, R& into) const {
  Json migrated;
  const Json* j = &input;
  if (hooks_.migrate && input.is_object()) {
    migrated = input;
    hooks_.migrate(migrated);
    j = &migrated;
  }
  FieldReader r(*j, loc, errors);
  if (!r.is_object()) return;
  for (const auto& f : fields_) f.read(r, into);
  if (hooks_.forbid_extra)
    for (auto it = j->begin(); it != j->end(); ++it) {
      bool known = false;
      for (const auto& f : fields_) known = known || f.name == it.key();
      if (!known) r.add_error("extra_forbidden", r.loc(it.key()), "Extra inputs are not permitted", it.value());
    }
  if (hooks_.cross_check && !r.failed())
    if (auto message = hooks_.cross_check(into)) r.add_error("value_error", loc, "Value error, " + *message, input);
}

template <class R>
OJson RecordFields<R>::write(const R& value, RecordForm form) const {
  OJson out = OJson::object();
  for (const auto& f : fields_)
    if (form == RecordForm::stored || !f.rule.stored_only) out[f.name] = f.write(value, form);
  return out;
}

template <class R>
OJson RecordFields<R>::schema(RecordForm form) const {
  OJson properties = OJson::object();
  OJson required = OJson::array();
  for (const auto& f : fields_) {
    if (form == RecordForm::public_form && f.rule.stored_only) continue;
    properties[f.name] = f.schema ? f.schema(form) : OJson::object();
    if (f.required) required.push_back(f.name);
  }
  OJson out{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  if (hooks_.forbid_extra) out["additionalProperties"] = false;
  return out;
}

// The JSON functions of a record type T whose field_table() is defined in
// its .cpp file:
//   read(json, loc, errors)  collects failing fields, returns what could be read
//   from_json(json, loc)     throws RecordValidationError with every failing field
//   to_json(form)            the stored (or public) form, keys in table order
#define VELOTRASAN_RECORD_FIELDS(T)                                                       \
  static const ::velotrasan::RecordFields<T>& field_table();                                  \
  static T read(const ::velotrasan::Json& j, const ::velotrasan::Json& loc,              \
                ::velotrasan::Json* errors) {                                             \
    T value;                                                                              \
    field_table().read(j, loc, errors, value);                                                 \
    return value;                                                                         \
  }

#define VELOTRASAN_RECORD(T)                                                                                  \
  VELOTRASAN_RECORD_FIELDS(T)                                                                                 \
  static T from_json(const ::velotrasan::Json& j, const ::velotrasan::Json& loc = ::velotrasan::Json::array()) { \
    ::velotrasan::Json errors = ::velotrasan::Json::array();                                                  \
    T value = read(j, loc, &errors);                                                                          \
    ::velotrasan::raise_if_errors(errors);                                                                    \
    return value;                                                                                             \
  }                                                                                                           \
  ::velotrasan::OJson to_json(::velotrasan::RecordForm form = ::velotrasan::RecordForm::stored) const {       \
    return field_table().write(*this, form);                                                                       \
  }                                                                                                           \
  friend bool operator==(const T&, const T&) = default;

namespace record_io {

// Builds T from JSON through T::read and throws RecordValidationError with
// every failing field.
template <class T>
T build(const Json& j, const Json& loc = Json::array()) {
  Json errors = Json::array();
  T value = T::read(j, loc, &errors);
  raise_if_errors(errors);
  return value;
}

// A record built by code, read back through its own table: every field rule
// applied (and texts normalised). Throws RecordValidationError.
template <class T>
T validated(const T& value) {
  return build<T>(Json::parse(T::field_table().write(value).dump()));
}

// Checks a record built by code: its JSON form must read back.
template <class T>
void check(const T& value) {
  (void)validated(value);
}

}  // namespace record_io

}  // namespace velotrasan
