/*
 * Tests the VELOTRASAN_RECORD machinery. A struct declares field_table(), listing each member with
 * its JSON name, presence rule and constraints, and shared code derives JSON writing, validated
 * reading and a JSON schema from that one table. Part sits inside Sample through a map, so nested
 * errors must carry a full location path. The tests check output order and defaults, that the
 * schema matches the table, and that each failing value yields one error entry with type, loc, msg
 * and input.
 */
#include "app/core/record_fields.h"

#include <gtest/gtest.h>

namespace velotrasan {
namespace {

enum class Colour { red, green };
// The reader and the schema both take the allowed strings from this overload. The schema test
// expects them listed in this order, red then green.
const std::vector<std::string>& enum_values(Colour) {
  static const std::vector<std::string> values{"red", "green"};
  return values;
}

struct Part {
  std::int64_t size = 0;
  std::string path;
  VELOTRASAN_RECORD(Part)
};

struct Sample {
  std::string name;
  Colour colour = Colour::red;
  std::optional<TimePoint> seen;
  std::vector<std::string> tags;
  std::map<std::string, Part> parts;
  Json extra = Json::object();
  std::int64_t low = 0;
  std::int64_t high = 10;
  VELOTRASAN_RECORD(Sample)
};

// A text check hook: throwing ValueError makes the reader report a "value_error" at the field's
// location, with the message prefixed "Value error, ".
std::string no_dots(const std::string& path) {
  if (path.find("..") != std::string::npos) throw ValueError("İki nokta olmaz.");
  return path;
}

// The function-local static builds one table per type on first use. size is required with minimum
// 0. path is optional and checked by no_dots, and stored_only keeps it out of the public form of
// both the JSON and the schema.
const RecordFields<Part>& Part::field_table() {
  static const RecordFields<Part> table{{
      field("size", &Part::size, Presence::required, {.min = 0}),
      field("path", &Part::path, Presence::optional, {.text = {.check = no_dots}, .stored_only = true}),
  }};
  return table;
}

// The order of entries here sets the order of JSON output and schema properties. key_order writes
// "z" and "a" first, then any other keys such as "b". extra is nullable, so a null input keeps its
// default empty object. forbid_extra rejects unknown keys.
const RecordFields<Sample>& Sample::field_table() {
  static const RecordFields<Sample> table{
      {
          field("name", &Sample::name, Presence::required, {.text = {.min_length = 1}}),
          field("colour", &Sample::colour),
          field("seen", &Sample::seen),
          field("tags", &Sample::tags, Presence::optional, {.max = 2}),
          field("parts", &Sample::parts, Presence::optional, {.key_order = {"z", "a"}}),
          field("extra", &Sample::extra, Presence::nullable, {.json = JsonShape::object}),
          field("low", &Sample::low),
          field("high", &Sample::high),
      },
      {.cross_check = [](const Sample& s) -> std::optional<std::string> {
         // The cross check sees the whole parsed record. Its error lands at the record's own
         // location, ["body"], with type value_error, and it is not reported while field errors
         // exist.
         if (s.low > s.high) return "low > high";
         return std::nullopt;
       },
       .forbid_extra = true}};
  return table;
}

// Reads with the location prefix ["body"] and collects errors into an array instead of throwing,
// so each case can count and inspect them.
Json errors_of(const Json& input) {
  Json errors = Json::array();
  Sample::read(input, Json::array({"body"}), &errors);
  return errors;
}

TEST(RecordFields, WritesInTableOrderWithDefaultsAndNulls) {
  // Omitted fields take their defaults (colour red, seen null, tags empty, low 0, high 10), and
  // null extra becomes {}. The written parts map follows key_order z, a, then b.
  Sample s = Sample::from_json({{"name", "n"}, {"parts", {{"a", {{"size", 1}}}, {"b", {{"size", 2}}}, {"z", {{"size", 3}}}}},
                                {"extra", nullptr}});
  EXPECT_EQ(s.to_json().dump(),
            R"({"name":"n","colour":"red","seen":null,"tags":[],)"
            R"("parts":{"z":{"size":3,"path":""},"a":{"size":1,"path":""},"b":{"size":2,"path":""}},)"
            R"("extra":{},"low":0,"high":10})");
  // The public form drops the stored_only path of each nested part.
  EXPECT_FALSE(s.to_json(RecordForm::public_form)["parts"]["a"].contains("path"));
  // A round trip through text must compare equal to the original, so writing and reading lose
  // nothing.
  EXPECT_EQ(Sample::from_json(Json::parse(s.to_json().dump())), s);
}

TEST(RecordFields, TheSchemaFollowsTheTable) {
  // The schema is derived from the table. Options map to minLength, maxItems and minimum, and the
  // optional<TimePoint> member becomes an anyOf with null. The map of Part becomes
  // additionalProperties holding Part's schema, only required fields appear in "required", and
  // forbid_extra becomes additionalProperties false.
  const OJson schema = Sample::field_table().schema();
  const OJson expected = OJson::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string", "minLength": 1},
      "colour": {"type": "string", "enum": ["red", "green"]},
      "seen": {"anyOf": [{"type": "string", "format": "date-time"}, {"type": "null"}]},
      "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 2},
      "parts": {"type": "object", "additionalProperties": {
        "type": "object",
        "properties": {"size": {"type": "integer", "minimum": 0}, "path": {"type": "string"}},
        "required": ["size"]}},
      "extra": {"type": "object"},
      "low": {"type": "integer"},
      "high": {"type": "integer"}
    },
    "required": ["name"],
    "additionalProperties": false
  })");
  EXPECT_EQ(schema, expected) << schema.dump(2);
  // The public-form schema also leaves out the stored_only path.
  EXPECT_FALSE(Part::field_table().schema(RecordForm::public_form)["properties"].contains("path"));
}

// Each case breaks exactly one thing, naming the expected error type and location. A list item is
// located by its index, a map entry by its key, and a nested field by its full path.
TEST(RecordFields, EveryFailingFieldIsReportedWithItsLocation) {
  struct Case {
    const char* name;
    Json input;
    const char* type;
    Json loc;
  } cases[] = {
      {"not an object", Json::array(), "model_type", Json::array({"body"})},
      {"missing", Json::object(), "missing", Json::array({"body", "name"})},
      {"short", {{"name", ""}}, "string_too_short", Json::array({"body", "name"})},
      {"enum", {{"name", "n"}, {"colour", "blue"}}, "enum", Json::array({"body", "colour"})},
      {"time", {{"name", "n"}, {"seen", "dün"}}, "datetime_from_date_parsing", Json::array({"body", "seen"})},
      {"list item", {{"name", "n"}, {"tags", {"a", 1}}}, "string_type", Json::array({"body", "tags", 1})},
      {"too many", {{"name", "n"}, {"tags", {"a", "b", "c"}}}, "too_long", Json::array({"body", "tags"})},
      {"nested", {{"name", "n"}, {"parts", {{"a", {{"size", -1}}}}}}, "greater_than_equal",
       Json::array({"body", "parts", "a", "size"})},
      {"check", {{"name", "n"}, {"parts", {{"a", {{"size", 1}, {"path", "../x"}}}}}}, "value_error",
       Json::array({"body", "parts", "a", "path"})},
      {"shape", {{"name", "n"}, {"extra", 3}}, "dict_type", Json::array({"body", "extra"})},
      {"unknown key", {{"name", "n"}, {"nmae", "x"}}, "extra_forbidden", Json::array({"body", "nmae"})},
      {"cross-field", {{"name", "n"}, {"low", 11}}, "value_error", Json::array({"body"})},
  };
  // SCOPED_TRACE labels any failure with the case name. The ASSERT on size stops the case before
  // errors[0] is read from an empty array.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json errors = errors_of(c.input);
    ASSERT_EQ(errors.size(), 1u) << errors.dump();
    EXPECT_EQ(errors[0]["type"], c.type);
    EXPECT_EQ(errors[0]["loc"], c.loc);
    EXPECT_TRUE(errors[0].contains("msg") && errors[0].contains("input"));
  }
  // The hook's message is kept as thrown, after the "Value error, " prefix.
  EXPECT_EQ(errors_of({{"name", "n"}, {"parts", {{"a", {{"size", 1}, {"path", ".."}}}}}})[0]["msg"],
            "Value error, İki nokta olmaz.");
  // Several failing fields are all reported; the cross-field rule waits for them.
  EXPECT_EQ(errors_of({{"name", 1}, {"colour", 2}, {"low", 11}}).size(), 2u);
}

}  // namespace
}  // namespace velotrasan
