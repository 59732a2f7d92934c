#pragma once
// The pieces every management report page shares: Turkish number style,
// HTML escaping, percentiles, the offline page skeleton (inline style and
// script under a Content-Security-Policy that forbids anything external)
// and the map projection of Turkey with the country outline.
#include <string>
#include <string_view>
#include <vector>

namespace velotrasan::report {

// Turkish number style. Whole numbers: rounded to the nearest integer (ties
// to the even neighbour), thousands grouped with '.' (1234567 -> "1.234.567").
std::string format_tr_whole(double value);
// Fixed `places` decimals of the exact binary value (ties to even), '.'
// between thousands and ',' before the decimals (1234.56 -> "1.234,6").
std::string format_tr_decimal(double value, int places = 1);

// Percentile by linear interpolation between the two nearest ranks of the
// sorted values (rank = fraction x (count - 1)); 0 for no values.
// `fraction` lies in 0..1 (0.9 for the 90th percentile).
double percentile_linear(std::vector<double> values, double fraction);

// HTML text with &, <, >, double and single quote escaped.
std::string html_escape(std::string_view text);

// The page up to and including <body>: the shared style (plus
// `extra_style`), the title (escaped) and the security policy.
std::string page_open(const std::string& title, std::string_view extra_style = {});
// The page's inline script and closing tags.
std::string page_close(std::string_view script);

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
