#include "app/report/report_page.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "app/core/files.h"
#include "tests/support/temp_dir.h"
#include <gtest/gtest.h>

namespace velotrasan::report {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ReportFormat, TurkishNumbers) {
  EXPECT_EQ(format_tr_whole(2.5), "2");
  EXPECT_EQ(format_tr_whole(3.5), "4");
  EXPECT_EQ(format_tr_whole(1234567), "1.234.567");
  EXPECT_EQ(format_tr_whole(999), "999");
  EXPECT_EQ(format_tr_whole(1000), "1.000");
  EXPECT_EQ(format_tr_whole(-1234.4), "-1.234");
  EXPECT_EQ(format_tr_whole(-0.2), "0");
  EXPECT_EQ(format_tr_decimal(0.25, 1), "0,2");
  EXPECT_EQ(format_tr_decimal(0.05, 1), "0,1");
  EXPECT_EQ(format_tr_decimal(1234.56, 1), "1.234,6");
  EXPECT_EQ(format_tr_decimal(1234567.891, 2), "1.234.567,89");
  EXPECT_EQ(format_tr_decimal(0, 2), "0,00");
}

TEST(ReportFormat, ScaledIntegersHoldTheDigitsTheFormatShows) {
  struct Case {
    double value;
    int places;
    std::optional<long long> expected;
  };
  const Case cases[] = {
      {1234.56, 1, 12346}, {2.25, 1, 22},   {12.75, 1, 128},   {0.05, 1, 1},         {-0.2, 0, 0},
      {-1234.4, 0, -1234}, {2.5, 0, 2},     {3.5, 0, 4},       {1234567.891, 2, 123456789},
      {-0.04, 1, 0},       {-0.3, 1, -3},   {1e16, 1, std::nullopt}, {std::nan(""), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " / " + std::to_string(c.places));
    EXPECT_EQ(scaled_integer(c.value, c.places), c.expected);
    if (!c.expected) continue;
    // The same digits as the text: "1.234,6" -> 12346.
    std::string digits;
    for (char ch : format_tr_decimal(c.value, c.places))
      if ((ch >= '0' && ch <= '9') || ch == '-') digits += ch;
    EXPECT_EQ(std::stoll(digits), *c.expected);
  }
  EXPECT_THAT(std::string(FORMAT_TR_JS), HasSubstr("function trScaled(n,p)"));
}

// The page script's formatter against the server's, run by Node.js when it
// is installed.
TEST(ReportFormat, PageScriptWritesScaledIntegersAsTheServerFormatsValues) {
  const std::filesystem::path node = "/usr/bin/node";
  std::error_code ec;
  if (!std::filesystem::exists(node, ec)) GTEST_SKIP() << "node is not installed";
  const std::pair<double, int> cases[] = {{1234.56, 1}, {2.25, 1},        {-0.3, 1},         {0, 1},
                                          {1234567, 0}, {1234567.891, 2}, {0.05, 2},         {-1234.4, 0},
                                          {999.95, 1},  {1e12 + 0.5, 1},  {-987654.321, 3}, {7, 3}};
  std::string script = std::string(FORMAT_TR_JS) + "console.log([";
  std::string expected;
  for (const auto& [value, places] : cases) {
    script += "trScaled(" + std::to_string(*scaled_integer(value, places)) + "," + std::to_string(places) + "),";
    expected += format_tr_decimal(value, places) + "\n";
  }
  script += "].join('\\n'));\n";
  velotrasan::testing::TempDir tmp;
  const auto file = tmp.write("format.js", script);
  const std::string command = node.string() + " '" + file.string() + "' > '" + (tmp / "out.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(tmp / "out.txt"), expected);
}

TEST(ReportFormat, Percentile) {
  EXPECT_NEAR(percentile_linear({10, 20, 30, 40, 100}, 0.9), 76.0, 1e-9);
  EXPECT_NEAR(percentile_linear({100, 40, 30, 20, 10}, 0.9), 76.0, 1e-9);
  EXPECT_EQ(percentile_linear({}, 0.9), 0.0);
  EXPECT_EQ(percentile_linear({7}, 0.9), 7.0);
}

TEST(ReportFormat, Escaping) {
  EXPECT_EQ(html_escape("<b>\"a\" & 'b'</b>"), "&lt;b&gt;&quot;a&quot; &amp; &#x27;b&#x27;&lt;/b&gt;");
  // JSON inside a script element: nothing can close the element or break the line.
  EXPECT_EQ(json_text("</script>\"a\\b\"\n\x01"), "\"\\u003c/script\\u003e\\\"a\\\\b\\\"\\u000a\\u0001\"");
  EXPECT_EQ(json_text("a&b \xE2\x80\xA8 İ"), "\"a\\u0026b \\u2028 İ\"");
  EXPECT_EQ(nlohmann::json::parse(json_text("Kadıköy <\"A\">")).get<std::string>(), "Kadıköy <\"A\">");
}

TEST(ReportMap, CentreColoursAreDistinctAndWellSeparated) {
  const auto colours = centre_colours(40);
  ASSERT_EQ(colours.size(), 40u);
  EXPECT_EQ(std::set<std::string>(colours.begin(), colours.end()).size(), 40u);
  for (const auto& c : colours)
    EXPECT_THAT(c, ::testing::MatchesRegex("#[0-9a-f]{6}"));
  // The first sixteen (a month of centres) differ clearly in RGB.
  auto channel = [](const std::string& c, int i) { return std::stoi(c.substr(1 + 2 * i, 2), nullptr, 16); };
  double closest = 1e9;
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = i + 1; j < 16; ++j) {
      double d = 0;
      for (int k = 0; k < 3; ++k)
        d += std::pow(channel(colours[i], k) - channel(colours[j], k), 2);
      closest = std::min(closest, std::sqrt(d));
    }
  EXPECT_GT(closest, 50.0);
  EXPECT_EQ(centre_colours(3), std::vector<std::string>(colours.begin(), colours.begin() + 3));
}

TEST(ReportPage, OfflineSkeletonAndMap) {
  const std::string open = page_open("Rapor <2026>", ".extra{color:red}");
  EXPECT_THAT(open, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(open, HasSubstr("Content-Security-Policy\" content=\"default-src 'none'"));
  EXPECT_THAT(open, HasSubstr("<title>Rapor &lt;2026&gt;</title>"));
  EXPECT_THAT(open, HasSubstr(".extra{color:red}</style>"));
  EXPECT_EQ(page_close("x()"), "<script>x()</script>\n</body>\n</html>\n");
  // The projection's corners: 25.5°E/42.5°N top left, 45.2°E/35.5°N bottom right.
  EXPECT_EQ(map_point(25.5, 42.5), "40.0 40.0");
  EXPECT_EQ(map_point(45.2, 35.5), "820.0 390.0");
  const auto rings = country_outline_paths();
  ASSERT_EQ(rings.size(), 2u);
  for (const auto& ring : rings) {
    EXPECT_THAT(ring, StartsWith("M "));
    EXPECT_THAT(ring, ::testing::EndsWith(" Z"));
  }
}

TEST(ReportSearch, KeyFindsTurkishNamesWhateverTheCase) {
  // What the page stores for a row and what a typed query becomes.
  const std::string istanbul = search_key("İstanbul Kadıköy"), isparta = search_key("ISPARTA");
  for (const char* query : {"istanbul", "İSTANBUL", "Istanbul", "ıstanbul", "İstanbul"})
    EXPECT_NE(istanbul.find(search_key(query)), std::string::npos) << query;
  for (const char* query : {"isparta", "ISPARTA", "Isparta", "ısparta", "İSPARTA"})
    EXPECT_NE(isparta.find(search_key(query)), std::string::npos) << query;
  EXPECT_EQ(search_key("İstanbul Kadıköy"), "istanbul kadiköy");
  EXPECT_EQ(search_key("ŞEHİR ÇAĞ ÖÜ"), "şehir çağ öü");
  EXPECT_EQ(search_key("i\xCC\x87"), "i");  // decomposed dotted i
  EXPECT_THAT(std::string(SEARCH_KEY_JS), HasSubstr("function searchKey("));
}

TEST(ReportPage, TableFilterScriptAndParts) {
  const std::string script =
      table_filter_script({"s", "#t tbody tr", "c", " adım", {{"centre", "data-centre"}, {"risk", "data-risk"}}});
  EXPECT_THAT(script, HasSubstr(SEARCH_KEY_JS));
  EXPECT_THAT(script, HasSubstr("tableFilter({search:'s',rows:'#t tbody tr',counter:'c',suffix:' adım',"
                                "choices:[['centre','data-centre'],['risk','data-risk']]});"));
  EXPECT_EQ(run_tag("3f2a9c1d0011"), "3F2A9C1D");
  EXPECT_EQ(run_tag("ab"), "AB");
  EXPECT_THAT(figure_card("A<", "1", true), HasSubstr("<div class=\"figure alert\"><div class=\"k\">A&lt;</div>"));
  const std::string chart = bar_chart("T", {{.label = "b", .value = 0}, {.label = "a", .value = 4}}, "u", 1.0);
  EXPECT_LT(chart.find(">a<"), chart.find(">b<"));  // value descending
  EXPECT_THAT(chart, HasSubstr("width:100.00%"));
  EXPECT_THAT(chart, HasSubstr("width:1.00%"));
  EXPECT_THAT(bar_chart("T", {{.label = "z", .value = 0}}, "u"), HasSubstr("width:0.00%"));
  EXPECT_THAT(page_open("x", {}, CSP_INLINE_ONLY),
              HasSubstr("content=\"default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline';\">"));
}

}  // namespace
}  // namespace velotrasan::report
