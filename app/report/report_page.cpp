/*
 * Shared building blocks for the generated HTML reports. It formats numbers in Turkish style (dot
 * thousands separators, decimal comma), with a JavaScript counterpart for scaled integers. It
 * escapes text for HTML, JSON and JavaScript literals, and projects a country outline onto a fixed
 * SVG frame. It also picks distinct centre colours and renders header, card, bar-chart and
 * source-table fragments. page_open leaves the body open with the inlined stylesheet and a
 * Content-Security-Policy meta tag, and page_close ends it after an inline script, so the parts go
 * between them. Finished pages are written atomically under workspace/Results, and
 * table_filter_script adds client-side search and select filtering with Turkish-aware search keys.
 */
#include "app/report/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "app/core/files.h"
#include "app/core/text.h"

namespace velotrasan::report {

namespace {

// ---- country outline ----------------------------------------------------------
// Natural Earth Admin 0 1:110m v5.1.1 (public domain), simplified: (longitude,
// latitude) in degrees; each ring ends with its first point.
struct LonLat {
  double lon;
  double lat;
};
constexpr LonLat kOutlineMain[] = {
    {44.7727, 37.1704}, {44.2935, 37.0015}, {43.9423, 37.2562}, {42.7791, 37.3853}, {42.3496, 37.2299},
    {41.2121, 37.0744}, {40.6733, 37.0913}, {39.5226, 36.7161}, {38.6999, 36.7129}, {38.1677, 36.9012},
    {37.0668, 36.623},  {36.7395, 36.8175}, {36.6854, 36.2597}, {36.4175, 36.0406}, {36.1498, 35.8215},
    {35.7821, 36.275},  {36.1608, 36.6506}, {35.5509, 36.5654}, {34.7146, 36.7955}, {34.0269, 36.22},
    {32.5092, 36.1076}, {31.6996, 36.6443}, {30.6216, 36.6779}, {30.3911, 36.263},  {29.7, 36.1444},
    {28.7329, 36.6768}, {27.6412, 36.6588}, {27.0488, 37.6534}, {26.3182, 38.2081}, {26.8047, 38.9858},
    {26.1708, 39.4636}, {27.28, 40.42},     {28.82, 40.46},     {29.24, 41.22},     {31.1459, 41.0876},
    {32.348, 41.7363},  {33.5133, 42.019},  {35.1677, 42.0402}, {36.9131, 41.3354}, {38.3477, 40.9486},
    {39.5126, 41.1028}, {40.3734, 41.0137}, {41.5541, 41.5357}, {42.6195, 41.5832}, {43.5827, 41.0921},
    {43.7527, 40.7402}, {43.6564, 40.2536}, {44.4, 40.005},     {44.794, 39.713},   {44.1092, 39.4281},
    {44.4214, 38.2813}, {44.2258, 37.9716}, {44.7727, 37.1704}};
constexpr LonLat kOutlineEurope[] = {
    {26.117, 41.8269},  {27.1357, 42.1415}, {27.9967, 42.0074}, {28.1155, 41.6229}, {28.9884, 41.2999},
    {28.8064, 41.055},  {27.619, 40.9998},  {27.1924, 40.6906}, {26.358, 40.152},   {26.0434, 40.6178},
    {26.0569, 40.8241}, {26.2946, 40.9363}, {26.6042, 41.5621}, {26.117, 41.8269}};
// Counts include the closing repeat of the first point, so a point dropped or added while editing
// the outlines stops the build.
static_assert(std::size(kOutlineMain) == 53 && std::size(kOutlineEurope) == 14);

// The single stylesheet that page_open inlines into each page; its classes (band, card, figure,
// bar-*, legend, map-marker, filters) are the ones the page parts below emit. The print rules hide
// the filters and let table frames grow to full height.
const char* const kStyle = R"CSS(
:root{--ink:#17251f;--muted:#637068;--line:#dfe6e1;--soft:#f4f7f5;--green:#075e45;--green2:#0c7a58;--mint:#dff1e9;--yellow:#f6c344;--red:#b94135;--orange:#b96913}
*{box-sizing:border-box}
body{margin:0;background:#eef3f0;color:var(--ink);font-family:"Segoe UI",Roboto,Arial,sans-serif;font-size:14px;line-height:1.45}
.wrap{max-width:1480px;margin:0 auto;padding:0 20px 32px}
header.band{background:linear-gradient(135deg,#053d2e 0%,var(--green) 55%,var(--green2) 100%);color:#fff;padding:32px 20px 28px}
header.band .inner{max-width:1480px;margin:0 auto}
.eyebrow{font-variant:small-caps;letter-spacing:.12em;font-size:12px;opacity:.85}
header.band h1{margin:6px 0 8px;font-size:30px}
header.band p{margin:0 0 14px;max-width:900px;opacity:.92}
.chips{display:flex;flex-wrap:wrap;gap:8px}
.chip{background:rgba(255,255,255,.14);border:1px solid rgba(255,255,255,.3);border-radius:999px;padding:4px 12px;font-size:13px}
section.card{background:#fff;border-radius:14px;box-shadow:0 2px 10px rgba(23,37,31,.08);padding:22px 24px;margin-top:20px}
section.card h2{margin:0 0 4px;font-size:20px}
.lead{margin:0 0 16px;color:var(--muted)}
.figures{display:grid;grid-template-columns:repeat(6,1fr);gap:12px}
.figure{background:var(--soft);border:1px solid var(--line);border-radius:10px;padding:12px 14px}
.figure .k{color:var(--muted);font-size:12px}
.figure .v{font-size:22px;font-weight:700;color:var(--green)}
.figure.alert .v{color:var(--red)}
.map-grid{display:grid;grid-template-columns:minmax(0,2fr) minmax(0,1fr);gap:18px;align-items:start}
svg.map{width:100%;height:auto;background:var(--soft);border-radius:10px;border:1px solid var(--line)}
.country{fill:#f9fbfa;stroke:#839d90;stroke-width:1.2}
.map-marker circle{fill:var(--green2);stroke:#fff;stroke-width:2.5;opacity:.9}
.map-marker.fixed circle{stroke:var(--yellow);stroke-width:5}
.map-marker text{fill:#fff;font-size:11px;font-weight:700;text-anchor:middle;dominant-baseline:central}
.legend{list-style:none;margin:0;padding:0;max-height:430px;overflow:auto;border:1px solid var(--line);border-radius:10px}
.legend li{display:flex;gap:10px;padding:8px 12px;border-bottom:1px solid var(--line)}
.legend .num{flex:0 0 26px;height:26px;border-radius:50%;background:var(--green);color:#fff;font-weight:700;display:flex;align-items:center;justify-content:center;font-size:12px}
.legend .sub{color:var(--muted);font-size:12px}
.badge{display:inline-block;border-radius:999px;padding:1px 9px;font-size:12px;font-weight:600}
.badge.fixed{background:#fff4d6;color:#7a5a00;border:1px solid var(--yellow)}
.badge.normal{background:#e2f3ea;color:#086344}
.badge.watch{background:#fff0cd;color:#85520a}
.badge.high{background:#fde3df;color:#9f3026}
.charts{display:grid;grid-template-columns:1fr 1fr;gap:18px}
.chart h3{margin:0 0 10px;font-size:15px}
.bar-row{display:grid;grid-template-columns:minmax(0,220px) 1fr auto;gap:10px;align-items:center;margin:4px 0}
.bar-label{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.bar-track{position:relative;background:var(--soft);border-radius:6px;height:14px;overflow:hidden}
.bar-ref{position:absolute;top:0;bottom:0;width:3px;margin-left:-1px;background:var(--orange)}
.bar{background:linear-gradient(90deg,var(--green),var(--green2));height:100%;border-radius:6px}
.bar-value{color:var(--muted);font-size:12px;white-space:nowrap}
.table-frame{max-height:560px;overflow:auto;border:1px solid var(--line);border-radius:10px}
table{border-collapse:collapse;width:100%}
th,td{padding:7px 10px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
th{position:sticky;top:0;background:var(--mint);font-size:12px;z-index:1}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
.id{color:var(--muted);font-size:12px}
.filters{display:flex;flex-wrap:wrap;gap:14px;align-items:flex-end;margin-bottom:12px}
.filters label{display:flex;flex-direction:column;font-size:11px;color:var(--muted);letter-spacing:.06em;gap:4px}
.filters input,.filters select{font:inherit;padding:6px 10px;border:1px solid var(--line);border-radius:8px;min-width:200px}
.counter{margin-left:auto;font-weight:600;color:var(--green)}
.two-col{display:grid;grid-template-columns:1fr 1fr;gap:18px}
code{background:var(--soft);padding:0 4px;border-radius:4px}
footer{color:var(--muted);text-align:center;font-size:12px;margin-top:24px}
@media (max-width:1050px){.figures{grid-template-columns:repeat(3,1fr)}.map-grid,.charts,.two-col{grid-template-columns:1fr}}
@media (max-width:640px){.figures{grid-template-columns:repeat(2,1fr)}}
@media print{body{background:#fff}section.card{box-shadow:none}.filters{display:none}.table-frame{max-height:none;overflow:visible}}
)CSS";

// SVG coordinates need the '.' decimal form, so this uses plain printf notation instead of
// format_tr_decimal.
std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Inserts '.' between groups of three digits of an unsigned digit string.
std::string group_thousands(const std::string& digits) {
  // Digits are grouped from the right: "1234567" has n = 7, so a dot goes before index 1 and index
  // 4, giving "1.234.567". The input must hold only digits, without sign or decimal part.
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i && (n - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

// Declared here and defined after map_point, which it uses.
std::string ring_path(const LonLat* points, std::size_t count);

}  // namespace

// NaN gives an em dash, and infinities give signed ∞. The places value is clamped to 0..12, and
// the 400-byte buffer holds %f output of the largest doubles, which have over 300 integer digits.
// Example: 1234.5 with 2 places prints "1234.50", which becomes "1.234,50".
std::string format_tr_decimal(double value, int places) {
  if (!std::isfinite(value)) return std::isnan(value) ? "—" : (value > 0 ? "∞" : "-∞");
  places = std::clamp(places, 0, 12);
  std::vector<char> buf(400);
  std::snprintf(buf.data(), buf.size(), "%.*f", places, value);
  std::string text = buf.data();
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  std::string integer = text, fraction;
  if (auto dot = text.find('.'); dot != std::string::npos) {
    integer = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  // A value that rounds to zero is written without sign.
  if (negative && integer.find_first_not_of('0') == std::string::npos &&
      fraction.find_first_not_of('0') == std::string::npos)
    negative = false;
  // Example: -0.04 with 1 place prints "-0.0", the sign is dropped, and the result is "0,0".
  std::string out = (negative ? "-" : "") + group_thousands(integer);
  if (!fraction.empty()) out += "," + fraction;
  return out;
}

// Rounded by printf's %.0f, so there is never a decimal part.
std::string format_tr_whole(double value) { return format_tr_decimal(value, 0); }

// Returns the value times 10^places as an integer read from the printf digits, e.g. 3.5 with 2
// places gives "3.50", which is 350. Magnitudes at or above 2^53 and non-finite values give
// nullopt, so every result is exactly representable both in a double and in a JavaScript number. A
// rounded "-0.00" yields 0.
std::optional<long long> scaled_integer(double value, int places) {
  places = std::clamp(places, 0, 12);
  if (!std::isfinite(value) || std::fabs(value) * std::pow(10.0, places) >= 9007199254740992.0) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
  long long digits = 0;
  bool negative = false;
  for (const char* c = buffer; *c; ++c) {
    if (*c == '-') negative = true;
    else if (*c >= '0' && *c <= '9') digits = digits * 10 + (*c - '0');
  }
  return negative ? -digits : digits;
}

// trScaled(n, p) formats an integer from scaled_integer in the same Turkish style in the browser:
// trScaled(-123456, 2) splits 123456 into 1234 and 56, giving "-1.234,56". The fraction is
// left-padded with zeros to p digits.
const char* const FORMAT_TR_JS =
    "function trScaled(n,p){var a=Math.abs(n),d=Math.pow(10,p),i=Math.floor(a/d),f=String(a-i*d);"
    "while(f.length<p)f='0'+f;"
    "return(n<0?'-':'')+String(i).replace(/\\B(?=(\\d{3})+(?!\\d))/g,'.')+(p>0?','+f:'');}\n";

// Linear interpolation between the closest ranks, for fractions from 0 to 1. Example: {4, 1, 3, 2}
// at 0.5 sorts to 1..4, rank 1.5 gives 2 + (3 − 2) × 0.5 = 2.5. An empty list gives 0.
double percentile_linear(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double rank = fraction * static_cast<double>(values.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(rank));
  const std::size_t hi = std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(rank)));
  return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
}

// Covers all five special characters, so the output can go into element text and into both double-
// and single-quoted attribute values.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string json_text(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<std::string> centre_colours(std::size_t count) {
  // Picked greedily for the largest smallest CIELAB distance among colours
  // of medium lightness (the first five are the report's earlier colours).
  static const char* const palette[] = {"#075e45", "#1f6fb2", "#d9730d", "#8e3fa8", "#c0392b",
                                        "#0fbd0f", "#1313ec", "#a8a824", "#ec1380", "#ec13ec",
                                        "#694816", "#762d4a", "#0fbd77", "#0fabbd", "#136aec",
                                        "#35760a", "#c77d6b", "#234b5c", "#7f2dd2", "#c76ba2"};
  std::vector<std::string> colours;
  colours.reserve(count);
  // The first twenty centres take the fixed palette. Later ones are generated, so any count yields
  // that many colours in a stable order.
  for (std::size_t i = 0; i < count; ++i) {
    if (i < std::size(palette)) {
      colours.emplace_back(palette[i]);
      continue;
    }
    // Hue stepped by the golden angle; saturation 70 %, lightness 38 or 50 %.
    const double hue = std::fmod(static_cast<double>(i - std::size(palette)) * 137.508 + 17.0, 360.0);
    const double s = 0.7, l = (i % 2) ? 0.38 : 0.5;
    const double c = (1 - std::fabs(2 * l - 1)) * s, h = hue / 60.0;
    const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = l - c / 2;
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(h)) {
      case 0: r = c, g = x; break;
      case 1: r = x, g = c; break;
      case 2: g = c, b = x; break;
      case 3: g = x, b = c; break;
      case 4: r = x, b = c; break;
      default: r = c, b = x; break;
    }
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", static_cast<int>(std::lround((r + m) * 255)),
                  static_cast<int>(std::lround((g + m) * 255)), static_cast<int>(std::lround((b + m) * 255)));
    colours.emplace_back(buffer);
  }
  return colours;
}

// Longitudes 25.5..45.2 map onto x 40..820 and latitudes 42.5..35.5 onto y 40..390, leaving a
// 40-unit margin. Example: (44.7727, 37.1704) becomes "803.1 306.5".
double map_x(double lon) noexcept { return 40 + (lon - 25.5) / (45.2 - 25.5) * 780; }
double map_y(double lat) noexcept { return 40 + (42.5 - lat) / 7.0 * 350; }

std::string map_point(double lon, double lat) { return one_decimal(map_x(lon)) + " " + one_decimal(map_y(lat)); }

namespace {

// Builds an SVG path "M x y L x y … Z" with one-decimal coordinates.
std::string ring_path(const LonLat* points, std::size_t count) {
  std::string d;
  for (std::size_t i = 0; i < count; ++i) {
    d += i == 0 ? "M " : " L ";
    d += map_point(points[i].lon, points[i].lat);
  }
  return d + " Z";
}

}  // namespace

// Returns two closed paths, the main ring first, both in the same projection as map_point so
// markers line up with the outline.
std::vector<std::string> country_outline_paths() {
  return {ring_path(kOutlineMain, std::size(kOutlineMain)), ring_path(kOutlineEurope, std::size(kOutlineEurope))};
}

// The title is escaped, but policy and extra_style are inserted exactly as given. extra_style
// follows kStyle, so its rules win over the shared ones of equal specificity.
std::string page_open(const std::string& title, std::string_view extra_style, std::string_view policy) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  h += policy;
  h += "\">\n<title>" + html_escape(title) + "</title>\n<style>" + kStyle;
  h += extra_style;
  h += "</style>\n</head>\n<body>\n";
  return h;
}

// The script is inserted unescaped, so any text data inside it needs js_string or json_text.
std::string page_close(std::string_view script) {
  std::string h = "<script>";
  h += script;
  h += "</script>\n</body>\n</html>\n";
  return h;
}

// ---- page parts ------------------------------------------------------------------

std::string header_band(const std::string& eyebrow, const std::string& heading, const std::string& sentence,
                        const std::vector<std::string>& chips) {
  // Every piece of text, including each chip, is HTML-escaped.
  std::string h = "<header class=\"band\"><div class=\"inner\">\n<div class=\"eyebrow\">" + html_escape(eyebrow) +
                  "</div>\n<h1>" + html_escape(heading) + "</h1>\n<p>" + html_escape(sentence) +
                  "</p>\n<div class=\"chips\">";
  for (const auto& chip : chips)
    h += "<span class=\"chip\">" + html_escape(chip) + "</span>";
  h += "</div>\n</div></header>\n";
  return h;
}

// The id and heading are escaped, but lead_html is inserted as markup.
std::string section_open(const std::string& id, const std::string& heading, const std::string& lead_html) {
  return "<section class=\"card\" id=\"" + html_escape(id) + "\"><h2>" + html_escape(heading) +
         "</h2>\n<p class=\"lead\">" + lead_html + "</p>\n";
}

// An alert card gets the .figure.alert class, which colours its value red.
std::string figure_card(const std::string& label, const std::string& value, bool alert) {
  return std::string("<div class=\"figure") + (alert ? " alert" : "") + "\"><div class=\"k\">" + html_escape(label) +
         "</div><div class=\"v\">" + html_escape(value) + "</div></div>";
}

namespace {

// Two-decimal '.' notation for CSS percentages.
std::string percent_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

std::string bar_chart(const std::string& title, std::vector<Bar> bars, const std::string& unit, double zero_percent) {
  // Bars are ordered by descending value, with ties ordered by label, so the output does not
  // depend on input order.
  std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.label < b.label;
  });
  double top = 0;
  for (const auto& bar : bars)
    top = std::max(top, bar.value);
  // With no positive value, the divisor becomes 1 so that no bar divides by zero.
  if (top == 0) top = 1;
  std::string h = "<div class=\"chart\"><h3>" + html_escape(title) + "</h3>\n";
  for (const auto& bar : bars) {
    // Widths are relative to the largest value, and any non-zero bar gets at least 1%: against a
    // top of 1000, a value of 1 gives 0.1, which is raised to 1.00%. Zero values take the caller's
    // zero_percent.
    const double width = bar.value == 0 ? zero_percent : std::max(1.0, bar.value / top * 100);
    const std::string label = html_escape(bar.label);
    h += "<div class=\"bar-row\"><span class=\"bar-label\" title=\"" + label + "\">" + label +
         "</span><span class=\"bar-track\"><span class=\"bar\" style=\"display:block;width:" + percent_text(width) +
         "%\"></span>";
    // A negative reference means none. Otherwise a marker is drawn, capped at the right edge, and
    // reference_html is appended after the value as markup.
    if (bar.reference >= 0)
      h += "<span class=\"bar-ref\" style=\"left:" + percent_text(std::min(100.0, bar.reference / top * 100)) +
           "%\"></span>";
    h += "</span><span class=\"bar-value\">" + format_tr_whole(bar.value) + " " + html_escape(unit) +
         bar.reference_html + "</span></div>\n";
  }
  h += "</div>\n";
  return h;
}

std::string sources_table(const std::vector<SourceFile>& sources) {
  std::string h =
      "<div class=\"table-frame\"><table>\n<thead><tr><th>Dosya</th><th>SHA-256 (ilk 16)</th><th "
      "class=\"num\">Boyut</th></tr></thead>\n<tbody>\n";
  // Only the first 16 characters of each hash are shown, followed by an ellipsis; a shorter hash
  // is shown whole.
  for (const auto& src : sources)
    h += "<tr><td>" + html_escape(src.name) + "</td><td><code>" + html_escape(src.sha256.substr(0, 16)) +
         "…</code></td><td class=\"num\">" + format_tr_whole(static_cast<double>(src.size)) + " bayt</td></tr>\n";
  h += "</tbody>\n</table></div>";
  return h;
}

// The first eight characters of the run id, with ASCII lowercase letters made uppercase; a shorter
// id is kept whole.
std::string run_tag(const std::string& run_id) {
  std::string tag = run_id.substr(0, std::min<std::size_t>(8, run_id.size()));
  for (char& c : tag)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return tag;
}

// The page is converted to valid UTF-8 and written atomically. The size and hash are then read
// back from the written file, so the record describes the bytes on disk. relative_path always uses
// forward slashes.
GeneratedReport write_report_file(const fs::path& run_dir, const std::string& name, const std::string& html) {
  const fs::path results = run_dir / "workspace" / "Results";
  const fs::path target = ensure_within(results, results / name);
  atomic_write_bytes(target, to_valid_utf8(html));
  GeneratedReport report;
  report.name = name;
  report.media_type = "text/html; charset=utf-8";
  report.size_bytes = static_cast<std::int64_t>(fs::file_size(target));
  report.sha256 = sha256_file(target);
  report.relative_path = "workspace/Results/" + name;
  return report;
}

// ---- search ----------------------------------------------------------------------

std::string search_key(std::string_view text) {
  // After NFC normalisation and Turkish lowering, the two-byte dotless ı becomes i, and an i
  // followed by the combining dot above becomes a plain i. Spellings that differ only in the dot
  // therefore share a key.
  const std::string lower = turkish_lower(nfc(text));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower.compare(i, 2, "\xC4\xB1") == 0) {  // ı
      out += 'i';
      ++i;
    } else if (lower[i] == 'i' && lower.compare(i + 1, 2, "\xCC\x87") == 0) {  // i + combining dot above
      out += 'i';
      i += 2;
    } else {
      out += lower[i];
    }
  }
  return out;
}

// The browser-side key: I, İ and ı all become i before lowercasing, and i followed by the
// combining dot is merged, so "İstanbul" and "istanbul" both give "istanbul".
const char* const SEARCH_KEY_JS =
    "function searchKey(s){return String(s==null?'':s).normalize('NFC').replace(/[I\\u0130\\u0131]/g,'i')"
    ".replace(/i\\u0307/g,'i').toLowerCase();}\n";

namespace {

// Expects searchKey to be defined first. Row keys are computed once from each row's data-search
// attribute. A row stays visible when its key contains the query and every select with a non-empty
// value equals the row's named attribute. Selects whose element is missing are dropped, and
// without the search box nothing is wired. apply runs only on input and change events, so the
// counter keeps its markup text until the first one.
const char* const kTableFilterJs = R"JS(function tableFilter(cfg){
  var search=document.getElementById(cfg.search);
  if(!search)return;
  var counter=document.getElementById(cfg.counter);
  var choices=cfg.choices.map(function(c){return [document.getElementById(c[0]),c[1]];}).filter(function(c){return c[0];});
  var rows=Array.prototype.slice.call(document.querySelectorAll(cfg.rows));
  var keys=rows.map(function(row){return searchKey(row.getAttribute('data-search')||'');});
  function group(n){return String(n).replace(/\B(?=(\d{3})+(?!\d))/g,'.');}
  function apply(){
    var q=searchKey(search.value.trim()),shown=0;
    rows.forEach(function(row,i){
      var ok=q===''||keys[i].indexOf(q)!==-1;
      for(var j=0;ok&&j<choices.length;j++){var v=choices[j][0].value;if(v!==''&&row.getAttribute(choices[j][1])!==v)ok=false;}
      row.hidden=!ok;
      if(ok)shown++;
    });
    if(counter)counter.textContent=group(shown)+cfg.suffix;
  }
  search.addEventListener('input',apply);
  choices.forEach(function(c){c[0].addEventListener('change',apply);});
}
)JS";

// A JavaScript string literal of `text` (safe inside a <script> element).
std::string js_string(std::string_view text) {
  // Backslash, single quote and newline are escaped, and '<' becomes \x3c, so "</script>" inside
  // the text cannot close the element.
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '<': out += "\\x3c"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "'";
}

}  // namespace

// Emits searchKey, the filter function and one call with the element ids, row selector, counter
// suffix and [select id, attribute] pairs, all as escaped string literals.
std::string table_filter_script(const TableFilter& filter) {
  std::string choices;
  for (const auto& [select, attribute] : filter.choices)
    choices += (choices.empty() ? "" : ",") + std::string("[") + js_string(select) + "," + js_string(attribute) + "]";
  return std::string(SEARCH_KEY_JS) + kTableFilterJs + "tableFilter({search:" + js_string(filter.search_id) +
         ",rows:" + js_string(filter.rows_selector) + ",counter:" + js_string(filter.counter_id) +
         ",suffix:" + js_string(filter.counter_suffix) + ",choices:[" + choices + "]});\n";
}

}  // namespace velotrasan::report
