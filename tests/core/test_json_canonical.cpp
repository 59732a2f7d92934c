/*
 * Pins the canonical JSON writer whose bytes feed hashing and storage. Floats print as Python repr
 * does, object keys sort by code point at every depth, and no whitespace is emitted. Non-ASCII
 * text stays raw UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/errors.h"
#include "app/core/json_canonical.h"

namespace velotrasan {
namespace {

// The writer uses the shortest digits that round-trip. Values of 1e16 and above, or below 1e-4,
// switch to exponent form, and integral floats keep a .0 suffix. NaN and infinity raise
// ValueError.
TEST(CanonicalJson, FloatsAsPythonRepr) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {10.0, "10.0"},          {1.25, "1.25"},     {1e-05, "1e-05"},   {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.1, "0.1"},   {-2.5, "-2.5"},
      {0.0, "0.0"},            {-0.0, "-0.0"},     {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},   {5e-324, "5e-324"}, {0.30000000000000004, "0.30000000000000004"},
      {1234567890123456.7, "1234567890123456.8"}, {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_python_float(c.value), c.text) << c.text;
  EXPECT_THROW(format_python_float(std::nan("")), ValueError);
  EXPECT_THROW(format_python_float(std::numeric_limits<double>::infinity()), ValueError);
}

TEST(CanonicalJson, SortedKeysNoWhitespaceUtf8Kept) {
  nlohmann::ordered_json value = {
      {"z", 1},
      {"a", {{"ğ", "Şehir \"x\"\n"}, {"b", nullptr}}},
      {"list", {3, 2.0, true, "ı"}},
      {"İ", -7},
  };
  // Integers stay bare while 2.0 keeps its fraction, and the nested object is sorted too. Only the
  // quote and newline escapes appear in the string.
  EXPECT_EQ(canonical_json(value),
            "{\"a\":{\"b\":null,\"ğ\":\"Şehir \\\"x\\\"\\n\"},\"list\":[3,2.0,true,\"ı\"],\"z\":1,\"İ\":-7}");
}

TEST(CanonicalJson, KeysOrderedByCodePoint) {
  // "Z" (U+005A) < "a" (U+0061) < "é" (U+00E9) < "€" (U+20AC) < "😀" (U+1F600)
  nlohmann::json value = {{"😀", 1}, {"€", 2}, {"é", 3}, {"a", 4}, {"Z", 5}};
  EXPECT_EQ(canonical_json(value), "{\"Z\":5,\"a\":4,\"é\":3,\"€\":2,\"😀\":1}");
}

}  // namespace
}  // namespace velotrasan
