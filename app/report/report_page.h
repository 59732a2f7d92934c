#pragma once
// The pieces every management report page shares: Turkish number style,
// HTML escaping, percentiles, the offline page skeleton (inline style and
// script under a Content-Security-Policy that forbids anything external),
// the header band, figure cards, bar charts and source table, the table
// filter with its Turkish search key, the atomic write of the page, and the
// map projection of Turkey with the country outline.
#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/runs.h"

namespace velotrasan::report {

namespace fs = std::filesystem;

// Turkish number style. Whole numbers: rounded to the nearest integer (ties
// to the even neighbour), thousands grouped with '.' (1234567 -> "1.234.567").
std::string format_tr_whole(double value);
// Fixed `places` decimals of the exact binary value (ties to even), '.'
// between thousands and ',' before the decimals (1234.56 -> "1.234,6").
std::string format_tr_decimal(double value, int places = 1);
// The digits format_tr_decimal shows, as one integer: the value rounded the
// same way to `places` decimals and multiplied by 10^places (1234.56, 1 ->
// 12346; 2.25, 1 -> 22). Nothing for a value that is not finite or whose
// result lies beyond 2^53 (a page script could not hold it exactly).
std::optional<long long> scaled_integer(double value, int places);
// Defines the script function trScaled(n, places), which writes such an
// integer as format_tr_decimal writes the value (trScaled(12346, 1) ->
// "1.234,6", trScaled(1234567, 0) -> "1.234.567").
extern const char* const FORMAT_TR_JS;

// Percentile by linear interpolation between the two nearest ranks of the
// sorted values (rank = fraction x (count - 1)); 0 for no values.
// `fraction` lies in 0..1 (0.9 for the 90th percentile).
double percentile_linear(std::vector<double> values, double fraction);

// HTML text with &, <, >, double and single quote escaped.
std::string html_escape(std::string_view text);

// A JSON string literal of `text` that is safe inside a <script> element of
// the page: besides the quote, the backslash and control characters, <, >
// and & are written as \u escapes, and so are U+2028 and U+2029.
std::string json_text(std::string_view text);

// `count` colours (#rrggbb) that tell the centres of a map apart: a fixed
// palette of twenty well-separated colours, dark enough for lines on the
// light map, then hues stepped by the golden angle.
std::vector<std::string> centre_colours(std::size_t count);

// Content security policies of the pages: nothing but the page's own inline
// style and script (and, for pages that need them, data: images).
inline constexpr const char* CSP_INLINE_ONLY =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline';";
inline constexpr const char* CSP_INLINE_AND_DATA_IMAGES =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:";

// The page up to and including <body>: the shared style (plus
// `extra_style`), the title (escaped) and the security policy.
std::string page_open(const std::string& title, std::string_view extra_style = {},
                      std::string_view policy = CSP_INLINE_AND_DATA_IMAGES);
// The page's inline script and closing tags.
std::string page_close(std::string_view script);

// ---- page parts ------------------------------------------------------------------
// Texts passed as `html` are inserted as they are; every other text is escaped.

// The header band: small-caps line, heading, sentence and chips (plain texts).
std::string header_band(const std::string& eyebrow, const std::string& heading, const std::string& sentence,
                        const std::vector<std::string>& chips);
// "<section class=\"card\" id=…><h2>…</h2><p class=\"lead\">…</p>" (lead as html).
std::string section_open(const std::string& id, const std::string& heading, const std::string& lead_html);
// One key-figure card; `alert` shows the value in red.
std::string figure_card(const std::string& label, const std::string& value, bool alert = false);

// One bar of a chart: the label, the value shown as a whole number with the
// unit, and an optional reference value drawn as a tick on the track (with
// its caption after the value, as html).
struct Bar {
  std::string label;
  double value = 0;
  double reference = -1;  // below 0: none
  std::string reference_html{};
};
// Bars sorted by value descending, then label; the bar length is value /
// largest value x 100 percent (the largest counts as 1 when it is 0),
// written with two decimals. A non-zero value gets at least 1 percent; a
// zero value gets `zero_percent`.
std::string bar_chart(const std::string& title, std::vector<Bar> bars, const std::string& unit,
                      double zero_percent = 0.0);

// A source file of a report and the table listing them ("Dosya",
// "SHA-256 (ilk 16)", "Boyut").
struct SourceFile {
  std::string name;
  std::string sha256;
  std::uintmax_t size = 0;
};
std::string sources_table(const std::vector<SourceFile>& sources);

// The first eight characters of a run identifier in upper case, as report
// file names and chips show it.
std::string run_tag(const std::string& run_id);

// Writes the page (made valid UTF-8) to <run dir>/workspace/Results/<name>
// atomically (temporary beside it, fsync, one rename; the temporary is
// removed in any case) and describes the written file.
GeneratedReport write_report_file(const fs::path& run_dir, const std::string& name, const std::string& html);

// ---- search ----------------------------------------------------------------------
// The key a table filter compares: Turkish lower case with the dotted and
// dotless i taken as one letter, so that "istanbul", "İSTANBUL" and
// "Istanbul" all find "İstanbul", and "isparta" or "ISPARTA" find "ISPARTA".
// The page's script applies the same rule to the query (SEARCH_KEY_JS).
std::string search_key(std::string_view text);
// Defines the script function searchKey(text) with the rule of search_key.
extern const char* const SEARCH_KEY_JS;

// The filter of a table whose rows carry `data-search` (their search key)
// and one data attribute per choice: on every input in the search field
// and change of a choice, a row stays visible when the query's key is empty
// or contained in its search text and every chosen value equals the row's
// attribute; the counter shows the visible rows in Turkish digit grouping
// followed by `counter_suffix`. Does nothing when the search field is absent.
struct TableFilter {
  std::string search_id;
  std::string rows_selector;  // CSS selector of the rows
  std::string counter_id;
  std::string counter_suffix;
  std::vector<std::pair<std::string, std::string>> choices;  // (select id, row attribute)
};
// Script text: SEARCH_KEY_JS, the filter function and its call.
std::string table_filter_script(const TableFilter& filter);

// The map of Turkey in an 860 x 430 SVG view box: x from longitude 25.5°E
// to 45.2°E over 780 units, y from latitude 42.5°N down 50 units per degree,
// both with a 40-unit margin.
double map_x(double lon) noexcept;
double map_y(double lat) noexcept;
// "x y" with one decimal each.
std::string map_point(double lon, double lat);
// SVG path data of the country outline rings (Natural Earth Admin 0 1:110m
// v5.1.1, public domain): Anatolia, then Thrace.
std::vector<std::string> country_outline_paths();

}  // namespace velotrasan::report
