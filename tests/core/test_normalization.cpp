/*
 * Fixes the exact text that normalize_id produces for identifiers that arrive as null, booleans,
 * integers, reals, strings or JSON. The aim is that one store code written in different ways maps
 * to one key. A table-driven suite feeds IdRow values through normalize_id in groups: absent
 * values, spellings that collapse to the same digits, signs, text kept as written, digit strings
 * beyond 64-bit range and number formatting. Separate tests cover the convenience overloads,
 * ill-formed UTF-8, JSON arrays, list order and equality across sources.
 */
#include "app/core/normalization.h"
#include "app/core/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velotrasan {
namespace {

// One table entry: label names the case in test output, input is the IdValue variant under test,
// and expected is the exact string normalize_id must return.
struct IdRow {
  const char* label;
  IdValue input;
  std::string expected;
};

// gtest finds this overload and prints only the label for a failing parameter, instead of the raw
// variant bytes, which may be multi-byte or non-printable text.
void PrintTo(const IdRow& row, std::ostream* os) { *os << row.label; }

class NormalizeIdTable : public ::testing::TestWithParam<IdRow> {};

// The comparison is exact string equality with no trimming on the test side, so each expected
// value spells out every character the function keeps.
TEST_P(NormalizeIdTable, CanonicalText) { EXPECT_EQ(normalize_id(GetParam().input), GetParam().expected); }

// Non-finite reals count as absent: the Absent rows expect NaN and both infinities to give the
// empty string, just as std::monostate does.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Every row here must give the empty string, so a missing cell never becomes an identifier. That
// covers null, empty or whitespace-only text (including no-break and ideographic spaces), and the
// markers nan, NaT, None and null in each letter case tested.
INSTANTIATE_TEST_SUITE_P(
    Absent, NormalizeIdTable,
    ::testing::Values(IdRow{"null", std::monostate{}, ""},
                      IdRow{"empty", std::string(""), ""},
                      IdRow{"blanks", std::string("   \t "), ""},
                      IdRow{"nan", std::string("nan"), ""},
                      IdRow{"NAN", std::string("NAN"), ""},
                      IdRow{"NaN spaced", std::string("  NaN "), ""},
                      IdRow{"nat", std::string("NaT"), ""},
                      IdRow{"none", std::string("None"), ""},
                      IdRow{"NONE", std::string("NONE"), ""},
                      IdRow{"null text", std::string("null"), ""},
                      IdRow{"Null text", std::string("Null"), ""},
                      IdRow{"real nan", kNaN, ""},
                      IdRow{"real inf", kInf, ""},
                      IdRow{"real -inf", -kInf, ""},
                      IdRow{"no-break spaces only", std::string("\u00A0\u3000"), ""}));

// Every row must give "1234". Leading zeros, a plus sign and an all-zero fraction are dropped, and
// surrounding Unicode whitespace is trimmed. Full-width and superscript digits fold to ASCII, for
// example superscript one and two become "12".
INSTANTIATE_TEST_SUITE_P(
    SameStore, NormalizeIdTable,
    ::testing::Values(IdRow{"real 1234.0", 1234.0, "1234"},
                      IdRow{"integer", std::int64_t{1234}, "1234"},
                      IdRow{"text", std::string("1234"), "1234"},
                      IdRow{"leading zeros", std::string("001234"), "1234"},
                      IdRow{"plus sign", std::string("+1234"), "1234"},
                      IdRow{"zero fraction", std::string("1234.000"), "1234"},
                      IdRow{"blanks around", std::string("  001234.0  "), "1234"},
                      IdRow{"tab and newline", std::string("\t1234\n"), "1234"},
                      IdRow{"no-break spaces", std::string("\u00A01234\u00A0"), "1234"},
                      IdRow{"ideographic space", std::string("\u30001234\u3000"), "1234"},
                      IdRow{"full-width digits", std::string("\uFF10\uFF10\uFF11\uFF12\uFF13\uFF14"), "1234"},
                      IdRow{"full-width point", std::string("\uFF11\uFF12\uFF13\uFF14\uFF0E\uFF10"), "1234"},
                      IdRow{"superscript digits", std::string("\u00B9\u00B2"), "12"}));

// Any zero becomes "0" whatever its sign or padding. A negative value keeps one minus after zeros
// are stripped, for example "-0012.0" goes to "-12". Text that is not a well-formed number, such
// as a lone or doubled sign, comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Signs, NormalizeIdTable,
    ::testing::Values(IdRow{"minus zero text", std::string("-0"), "0"},
                      IdRow{"minus zero fraction text", std::string("-0.00"), "0"},
                      IdRow{"minus zeros", std::string("-000"), "0"},
                      IdRow{"plus zero", std::string("+0"), "0"},
                      IdRow{"zeros", std::string("0000"), "0"},
                      IdRow{"real minus zero", -0.0, "0"},
                      IdRow{"negative text", std::string("-0012.0"), "-12"},
                      IdRow{"negative integer", std::int64_t{-5}, "-5"},
                      IdRow{"negative real", -7.0, "-7"},
                      IdRow{"lone sign", std::string("-"), "-"},
                      IdRow{"double sign", std::string("--1"), "--1"}));

// Only an integer with an optional all-zero fraction is shortened. A non-zero fraction, an
// exponent, a point at either end or a second point leaves the text as trimmed. Inner blanks and
// letter case are kept. Arabic-Indic and Devanagari digits and a zero-width space are not folded,
// while the "fi" ligature is expanded.
INSTANTIATE_TEST_SUITE_P(
    StaysText, NormalizeIdTable,
    ::testing::Values(IdRow{"non-zero fraction", std::string("12.50"), "12.50"},
                      IdRow{"exponent", std::string("1e5"), "1e5"},
                      IdRow{"point without zeros", std::string("12."), "12."},
                      IdRow{"point first", std::string(".0"), ".0"},
                      IdRow{"two points", std::string("1.0.0"), "1.0.0"},
                      IdRow{"alphanumeric", std::string("  A-0012  "), "A-0012"},
                      IdRow{"case kept", std::string("mgz-01"), "mgz-01"},
                      IdRow{"inner blank", std::string("12 34"), "12 34"},
                      IdRow{"arabic-indic digits", std::string("\u0661\u0662\u0663"), "\u0661\u0662\u0663"},
                      IdRow{"devanagari digits", std::string("\u0967\u0968"), "\u0967\u0968"},
                      IdRow{"zero-width space", std::string("\u200B123"), "\u200B123"},
                      IdRow{"ligature folded", std::string("\uFB01"), "fi"},
                      IdRow{"turkish text", std::string(" İzmir Depo "), "İzmir Depo"}));

// Digit strings too long for int64 are still stripped of zeros and kept exact. For example 2^63
// stays "9223372036854775808" with no overflow or rounding, and a 30-digit negative keeps every
// digit.
INSTANTIATE_TEST_SUITE_P(
    LongDigitStrings, NormalizeIdTable,
    ::testing::Values(IdRow{"20 digits", std::string("12345678901234567890"), "12345678901234567890"},
                      IdRow{"20 digits zero padded", std::string("0012345678901234567890"), "12345678901234567890"},
                      IdRow{"30 digits", std::string("999999999999999999999999999999"),
                            "999999999999999999999999999999"},
                      IdRow{"30 digits negative", std::string("-999999999999999999999999999999.0"),
                            "-999999999999999999999999999999"},
                      IdRow{"int64 limit plus one", std::string("9223372036854775808"), "9223372036854775808"}));

// Integers print in full from int64 minimum to uint64 maximum. Fractional reals keep 15
// significant digits, so 0.1 + 0.2 shows as "0.3" and 123456789.123456789 rounds to
// "123456789.123457". Small ones use exponent form "1e-07". Integral reals print every digit, even
// 1e20, 2^53 + 2 and the largest double. Booleans become "True" and "False".
INSTANTIATE_TEST_SUITE_P(
    Numbers, NormalizeIdTable,
    ::testing::Values(IdRow{"integer min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
                      IdRow{"unsigned max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
                      IdRow{"integer zero", std::int64_t{0}, "0"},
                      IdRow{"real fraction", 12.5, "12.5"},
                      IdRow{"real 0.1", 0.1, "0.1"},
                      IdRow{"binary sum", 0.1 + 0.2, "0.3"},
                      IdRow{"small real", 1e-7, "1e-07"},
                      IdRow{"15 significant digits", 123456789.123456789, "123456789.123457"},
                      IdRow{"negative fraction", -2.25, "-2.25"},
                      IdRow{"1e20 in full", 1e20, "100000000000000000000"},
                      IdRow{"2^53 + 2", 9007199254740994.0, "9007199254740994"},
                      IdRow{"largest real", std::numeric_limits<double>::max(),
                            "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781"
                            "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
                            "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184"
                            "124858368"},
                      IdRow{"true", true, "True"},
                      IdRow{"false", false, "False"}));

// The int, std::string, C-string and bool overloads must agree with the IdValue path.
// normalize_id_text is the text entry point and trims and strips zeros the same way.
TEST(NormalizeId, ConvenienceConversions) {
  EXPECT_EQ(normalize_id(123), "123");
  EXPECT_EQ(normalize_id(std::string(" 0123 ")), "123");
  EXPECT_EQ(normalize_id("0123"), "123");
  EXPECT_EQ(normalize_id(true), "True");
  EXPECT_EQ(normalize_id_text(" 0012 "), "12");
}

// Invalid UTF-8 must not throw. The second check shows the invalid byte is replaced by U+FFFD,
// while the surrounding blanks are still trimmed.
TEST(NormalizeId, IllFormedUtf8NeverFails) {
  EXPECT_NO_THROW(normalize_id_text("\xFF\xFE 12"));
  EXPECT_EQ(normalize_id_text(" 12\xFF "), "12\uFFFD");
}

// Each array element is normalized in order. -0.0 and 123.0 follow the real-number rules, uint64
// maximum stays exact, and a nested array is rendered as compact JSON text "[1,2]". A top-level
// object instead of an array is rejected with ValueError.
TEST(NormalizeId, JsonValues) {
  const auto values = nlohmann::json::parse(R"([null, true, 123, -0.0, 123.0, 12.5, " 00123 ", "A-7", 18446744073709551615, [1, 2]])");
  EXPECT_EQ(normalize_ids_json(values),
            (std::vector<std::string>{"", "True", "123", "0", "123", "12.5", "123", "A-7", "18446744073709551615", "[1,2]"}));
  EXPECT_THROW(normalize_ids_json(nlohmann::json::object()), ValueError);
}

// The output keeps input order, and an absent entry keeps its slot as "" instead of being dropped,
// so results can be zipped back to their rows.
TEST(NormalizeId, ListKeepsOrder) {
  const std::vector<IdValue> values{std::string("003"), 1.0, std::monostate{}, std::int64_t{2}};
  EXPECT_EQ(normalize_ids(values), (std::vector<std::string>{"3", "1", "", "2"}));
}

TEST(NormalizeId, SameStoreFromEverySource) {
  // A code written 0123 in the workbook, read as the number 123, as 123.0, as
  // CSV text and as JSON, is one identifier.
  const std::string expected = normalize_id(std::int64_t{123});
  // The integer result is the reference. The real, zero-padded text, full-width text and JSON real
  // paths must each produce that same string.
  EXPECT_EQ(normalize_id(123.0), expected);
  EXPECT_EQ(normalize_id_text("0123"), expected);
  EXPECT_EQ(normalize_id_text("\uFF10\uFF11\uFF12\uFF13"), expected);
  EXPECT_EQ(normalize_id_json(nlohmann::json::parse("123.0")), expected);
}

}  // namespace
}  // namespace velotrasan
