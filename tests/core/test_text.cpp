#include "app/core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace velotrasan {
namespace {

// One row holds an input with its expected Turkish lowercase and uppercase forms.
struct CaseRow {
  std::string input;
  std::string lower;
  std::string upper;
};

class TurkishCaseTable : public ::testing::TestWithParam<CaseRow> {};

TEST_P(TurkishCaseTable, LowerAndUpperFollowTurkishRules) {
  const CaseRow& row = GetParam();
  EXPECT_EQ(turkish_lower(row.input), row.lower);
  EXPECT_EQ(turkish_upper(row.input), row.upper);
}

INSTANTIATE_TEST_SUITE_P(
    Words, TurkishCaseTable,
    ::testing::Values(CaseRow{"İstanbul", "istanbul", "İSTANBUL"},
                      CaseRow{"ISPARTA", "ısparta", "ISPARTA"},
                      CaseRow{"ŞEHİR", "şehir", "ŞEHİR"},
                      CaseRow{"şehir", "şehir", "ŞEHİR"},
                      CaseRow{"İl", "il", "İL"},
                      CaseRow{"ığdır", "ığdır", "IĞDIR"},
                      CaseRow{"Çanakkale Gölü", "çanakkale gölü", "ÇANAKKALE GÖLÜ"},
                      CaseRow{"", "", ""},
                      CaseRow{"DC-01 depo", "dc-01 depo", "DC-01 DEPO"}));

// equal is the expected result of turkish_equals for the pair.
struct FoldRow {
  std::string a;
  std::string b;
  bool equal;
};

class TurkishFoldTable : public ::testing::TestWithParam<FoldRow> {};

TEST_P(TurkishFoldTable, CaselessComparison) {
  const FoldRow& row = GetParam();
  EXPECT_EQ(turkish_equals(row.a, row.b), row.equal) << row.a << " vs " << row.b;
  // Both argument orders are checked, so the comparison must be symmetric.
  EXPECT_EQ(turkish_equals(row.b, row.a), row.equal) << row.b << " vs " << row.a;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TurkishFoldTable,
    ::testing::Values(FoldRow{"ŞEHİR", "şehir", true},
                      FoldRow{"İstanbul", "istanbul", true},
                      FoldRow{"İstanbul", "ISTANBUL", false},  // I is the capital of ı
                      FoldRow{"ISPARTA", "ısparta", true},
                      FoldRow{"ISPARTA", "isparta", false},
                      FoldRow{"İl", "il", true},
                      FoldRow{"İl", "Il", false},
                      FoldRow{"I\u0307l", "il", true},          // decomposed İ
                      FoldRow{"Mağaza Kodu", "MAĞAZA KODU", true},
                      FoldRow{"Mağaza Kodu", "MAGAZA KODU", false},
                      FoldRow{"", "", true}));

// Folded keys are Turkish lowercase, for example ILÇE becomes ılçe, not ilçe.
TEST(TurkishFold, FoldedKeysAreLowerCaseTurkish) {
  EXPECT_EQ(turkish_fold("ŞEHİR"), "şehir");
  EXPECT_EQ(turkish_fold("ILÇE"), "ılçe");
}

TEST(TurkishFold, ContainsForSearch) {
  EXPECT_TRUE(turkish_contains("Kadıköy Şubesi", "ŞUBE"));
  EXPECT_TRUE(turkish_contains("İSTANBUL AVRUPA", "istanbul"));
  EXPECT_TRUE(turkish_contains("anything", ""));
  EXPECT_FALSE(turkish_contains("ISPARTA", "isp"));
  EXPECT_FALSE(turkish_contains("", "a"));
}

// Refused: overlong encodings, surrogates, code points above U+10FFFF, a sequence cut short at the
// end, a stray continuation byte, and the byte 0xFF.
TEST(Utf8Validity, AcceptsWellFormedAndRefusesIllFormed) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("şğüİı 中文 \xF0\x9F\x9A\x9A"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate U+D800
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));       // cut short at the end
  EXPECT_FALSE(is_valid_utf8("\x80"));              // lone continuation byte
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Utf8Validity, ReplacementKeepsTheRest) {
  // A bad byte becomes U+FFFD while the bytes around it stay as they were, and valid text passes
  // through unchanged.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(to_valid_utf8("şehir"), "şehir");
  // Only validity of the result is checked, not how many replacement characters appear.
  EXPECT_TRUE(is_valid_utf8(to_valid_utf8("\xC0\xAF\xED\xA0\x80x")));
}

struct TrimRow {
  std::string input;
  std::string expected;
};

class UnicodeTrimTable : public ::testing::TestWithParam<TrimRow> {};

TEST_P(UnicodeTrimTable, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(std::string(trim_unicode_whitespace(GetParam().input)), GetParam().expected);
}

// White space includes no-break, ideographic, figure, narrow and medium spaces, next line, and the
// line and paragraph separators. Zero-width space and the byte-order mark are not white space.
// Ill-formed bytes, including a sequence cut short, are kept; only the spaces around them are
// trimmed.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnicodeTrimTable,
    ::testing::Values(TrimRow{"  a b  ", "a b"},
                      TrimRow{"\t\r\n a \n", "a"},
                      TrimRow{"\u00A0a\u00A0", "a"},                 // no-break space
                      TrimRow{"\u3000\u2007a\u202F\u205F", "a"},     // ideographic, figure, narrow spaces
                      TrimRow{"\u0085a\u2028\u2029", "a"},           // next line, line and paragraph separators
                      TrimRow{"\u200Ba\u200B", "\u200Ba\u200B"},     // zero-width space is not white space
                      TrimRow{"\uFEFFa", "\uFEFFa"},                 // nor is the byte-order mark
                      TrimRow{"   ", ""},
                      TrimRow{"", ""},
                      TrimRow{" \xFF ", "\xFF"},                     // ill-formed bytes stay
                      TrimRow{"\xE2\x80 ", "\xE2\x80"}));

// The check works per code point; 0x110000 lies past the Unicode range and is not white space.
TEST(UnicodeWhiteSpace, Property) {
  EXPECT_TRUE(is_unicode_whitespace(U' '));
  EXPECT_TRUE(is_unicode_whitespace(U'\u00A0'));
  EXPECT_TRUE(is_unicode_whitespace(U'\u3000'));
  EXPECT_FALSE(is_unicode_whitespace(U'\u200B'));
  EXPECT_FALSE(is_unicode_whitespace(U'a'));
  EXPECT_FALSE(is_unicode_whitespace(static_cast<char32_t>(0x110000)));
}

// NFKC maps full-width letters, superscripts, the fi ligature and no-break space to plain forms.
// NFC only composes s plus a combining cedilla into ş and leaves compatibility characters alone.
TEST(Normalisation, CompatibilityAndCanonicalForms) {
  EXPECT_EQ(nfkc("ＡＢＣ１２３"), "ABC123");
  EXPECT_EQ(nfkc("x²"), "x2");
  EXPECT_EQ(nfkc("\uFB01le"), "file");
  EXPECT_EQ(nfkc("\u00A0"), " ");
  EXPECT_EQ(nfc("s\u0327ehir"), "şehir");
  EXPECT_EQ(nfc("x²"), "x²");  // canonical form keeps compatibility characters
  EXPECT_EQ(nfkc("already ascii"), "already ascii");
}

}  // namespace
}  // namespace velotrasan
