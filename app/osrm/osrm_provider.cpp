/*
 * Queries a local OSRM engine's table service over plain HTTP on a loopback address and turns its
 * JSON answer into a MatrixBlock of kilometres and seconds. validate_local_osrm_url normalises the
 * configured address, and table_request_target writes the request for one block.
 * OsrmProvider::table sends it under time and size limits. parse_table_answer then streams the
 * body through AnswerReader, trying the fast read_plain_json tokenizer before nlohmann's SAX
 * parser, and checks it for shape, unreachable pairs, and non-numeric, negative or non-finite
 * values. health runs one fixed request and reports latency and data version.
 */
#include "app/osrm/osrm_provider.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <httplib.h>

#include "app/core/record_fields.h"
#include "app/core/text.h"

namespace velotrasan::osrm {

namespace {

using Json = nlohmann::json;

// Every refusal of the address's form, scheme or host uses this one message.
constexpr const char* LOOPBACK_MESSAGE =
    "OSRM adresi yalnız bu bilgisayardaki http://127.0.0.1 veya http://localhost servisi olabilir.";
constexpr const char* UNREACHABLE_MESSAGE = "Yerel OSRM servisine ulaşılamadı.";
constexpr const char* HEALTH_MESSAGE = "Yerel OSRM distance+duration table çağrısı başarılı.";
// The limit is on the length that utf8_length reports, not on bytes.
constexpr std::size_t MAX_DATA_VERSION_LENGTH = 200;

// The fixed pair of the health probe (Istanbul, Sultanahmet).
constexpr Coordinate HEALTH_SOURCE{41.015, 28.979};
constexpr Coordinate HEALTH_DESTINATION{41.016, 28.981};

// Refusals of request or answer content are never retryable.
[[noreturn]] void refuse(const std::string& message) { throw MatrixProviderError(message, false); }

bool is_ascii_digits(std::string_view text) {
  // An empty text does not count as digits here.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- URL parts -------------------------------------------------------------------

struct LocalUrl {
  std::string host;  // lower case, brackets removed
  // True when the host was written in square brackets, which only ::1 may and must be.
  bool bracketed = false;
  // A view into the text given to split_local_url, valid only while that text lives; empty when no
  // colon follows the host.
  std::string_view port;
};

// Splits "scheme://netloc/path?query#fragment" and applies the loopback
// rules; the port text is checked by the caller.
LocalUrl split_local_url(std::string_view text) {
  const ValueError loopback(LOOPBACK_MESSAGE);
  const std::size_t colon = text.find(':');
  // The scheme is compared case-insensitively and only http is accepted; a text without any colon
  // is refused here, which covers an empty or absent address.
  if (colon == std::string_view::npos || ascii_lower(text.substr(0, colon)) != "http") throw loopback;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) throw loopback;
  rest.remove_prefix(2);
  const std::size_t netloc_end = rest.find_first_of("/?#");
  const std::string_view netloc = rest.substr(0, netloc_end);
  // Everything after the host part: path, query and fragment, split below.
  const std::string_view tail = netloc_end == std::string_view::npos ? std::string_view() : rest.substr(netloc_end);
  const std::size_t fragment_at = tail.find('#');
  const std::string_view before_fragment = tail.substr(0, fragment_at);
  const std::size_t query_at = before_fragment.find('?');
  const std::string_view path = before_fragment.substr(0, query_at);
  // A bare "?" or "#" with nothing after it is tolerated; any query or fragment text, or a path
  // other than "/", is refused.
  const bool has_query = query_at != std::string_view::npos && query_at + 1 < before_fragment.size();
  const bool has_fragment = fragment_at != std::string_view::npos && fragment_at + 1 < tail.size();
  if (has_query || has_fragment || !(path.empty() || path == "/")) throw loopback;
  // User information before an @ is refused.
  if (netloc.find('@') != std::string_view::npos) throw loopback;

  LocalUrl url;
  std::string_view after_host;
  if (netloc.starts_with("[")) {
    const std::size_t close = netloc.find(']');
    if (close == std::string_view::npos) throw loopback;
    url.host = ascii_lower(netloc.substr(1, close - 1));
    url.bracketed = true;
    after_host = netloc.substr(close + 1);
    // After the closing bracket only ":port" or nothing may follow.
    if (!after_host.empty() && after_host.front() != ':') throw loopback;
  } else {
    const std::size_t port_at = netloc.find(':');
    // The first colon ends the host, so an unbracketed "::1" leaves an empty host and is refused
    // below.
    url.host = ascii_lower(netloc.substr(0, port_at));
    after_host = port_at == std::string_view::npos ? std::string_view() : netloc.substr(port_at);
  }
  // A trailing colon with no digits leaves an empty port, which checked_port refuses as missing.
  if (!after_host.empty()) url.port = after_host.substr(1);
  const bool ipv6 = url.host == "::1";
  // The host must be listed in LOOPBACK_HOSTS, and brackets are allowed only around "::1".
  if (ipv6 != url.bracketed ||
      std::find(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end(), url.host) == LOOPBACK_HOSTS.end())
    throw loopback;
  return url;
}

// 1..65535 from ASCII digits.
int checked_port(std::string_view text) {
  if (text.empty()) throw ValueError("OSRM adresinde geçerli bir port zorunludur.");
  if (!is_ascii_digits(text)) throw ValueError("OSRM portu geçersiz.");
  // Leading zeros are stripped first, so "05000" becomes 5000 and "000" becomes "0", which is
  // refused as a missing port.
  while (text.size() > 1 && text.front() == '0')
    text.remove_prefix(1);
  int port = 0;
  // More than five significant digits is refused before parsing, so from_chars cannot overflow an
  // int; "70000" parses but exceeds 65535.
  if (text.size() > 5 || std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc() ||
      port > 65535)
    throw ValueError("OSRM portu geçersiz.");
  if (port == 0) throw ValueError("OSRM adresinde geçerli bir port zorunludur.");
  return port;
}

// ---- request ----------------------------------------------------------------------

void check_coordinate(const Coordinate& c) {
  // The finiteness test comes first because every range comparison with NaN is false, so NaN would
  // pass the bounds check.
  if (!std::isfinite(c.latitude) || !std::isfinite(c.longitude)) refuse("OSRM koordinatı sonlu değil.");
  if (c.latitude < -90.0 || c.latitude > 90.0 || c.longitude < -180.0 || c.longitude > 180.0)
    refuse("OSRM koordinatı dünya sınırları dışında.");
}

void append_fixed7(std::string& out, double value) {
  char buffer[64];
  // Seven fixed decimals, e.g. 28.979 becomes "28.9790000"; coordinates are range-checked before
  // this, so 64 bytes is ample.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 7);
  out.append(buffer, result.ptr);
}

// Writes first..end-1 joined by ';', e.g. 2 and 5 give "2;3;4"; an empty range writes nothing.
void append_indices(std::string& out, std::size_t first, std::size_t end) {
  for (std::size_t i = first; i < end; ++i) {
    if (i != first) out += ';';
    out += std::to_string(i);
  }
}

// ---- answer -----------------------------------------------------------------------

// One of the two tables of an answer as it streams past: its shape and, while
// the shape holds, its values in row-major order (NaN for a null or a value
// that is not a number).
struct TableCapture {
  // The expected shape, set by reset for each occurrence of the field.
  std::size_t rows = 0;
  std::size_t columns = 0;
  // False until a list opens, so a missing table or one given as a scalar or object fails the
  // shape check.
  bool shape_ok = false;
  std::size_t rows_seen = 0;
  std::size_t row_length = 0;
  bool has_null = false;
  std::size_t first_null = 0;  // index in row-major order, while has_null
  bool non_numeric = false;
  std::vector<double> values;

  void reset(std::size_t m, std::size_t n) {
    rows = m;
    columns = n;
    shape_ok = false;
    rows_seen = row_length = 0;
    has_null = non_numeric = false;
    // A repeated key starts the table over, so only its last occurrence counts.
    values.clear();
  }
  void begin_list() {
    shape_ok = true;
    values.reserve(rows * columns);
  }
  void begin_row() {
    // A row beyond the expected count breaks the shape.
    if (rows_seen == rows) shape_ok = false;
    ++rows_seen;
    row_length = 0;
  }
  void end_row() {
    // A row with fewer or more cells than columns breaks the shape.
    if (row_length != columns) shape_ok = false;
  }
  void end_list() {
    // Fewer rows than expected breaks the shape; too many were caught in begin_row.
    if (rows_seen != rows) shape_ok = false;
  }
  void cell(double value, bool is_null, bool is_number) {
    // Cells are still counted after the shape breaks, but no more values are stored.
    if (++row_length > columns) shape_ok = false;
    if (!shape_ok) return;
    if (is_null && !has_null) {
      has_null = true;
      // Every earlier cell was stored, so values.size() is the row-major index; with 3 columns, a
      // null in row 1, column 0 gets index 3.
      first_null = values.size();
    }
    // Strings, booleans and binary values mark the table non-numeric; nulls are tracked apart.
    non_numeric = non_numeric || (!is_null && !is_number);
    values.push_back(value);
  }
};

// Streams the JSON answer once and keeps only what the checks need: the top
// level kind, `code`, `data_version` and the two tables. A later duplicate
// key replaces an earlier one. Strings and booleans are not numbers.
class AnswerReader : public nlohmann::json_sax<Json> {
public:
  enum class Field { other, code, distances, durations, data_version };

  AnswerReader(std::size_t rows, std::size_t columns) : rows_(rows), columns_(columns) {}

  // Stays false when the body's top value is an array or a scalar.
  bool top_is_object = false;
  std::optional<std::string> code;
  bool data_version_present = false;        // present and not null
  std::optional<std::string> data_version;  // nullopt when present but not a text
  TableCapture distances;
  TableCapture durations;

  // Each SAX event is reduced to one scalar call: NaN takes the place of anything that is not a
  // number, with flags telling null and non-number apart, and a string also passes its text for
  // code and data_version.
  bool null() override { return scalar(NAN, true, false, nullptr); }
  bool boolean(bool) override { return scalar(NAN, false, false, nullptr); }
  bool number_integer(number_integer_t v) override { return scalar(static_cast<double>(v), false, true, nullptr); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<double>(v), false, true, nullptr); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v, false, true, nullptr); }
  bool string(string_t& v) override { return scalar(NAN, false, false, &v); }
  bool binary(binary_t&) override { return scalar(NAN, false, false, nullptr); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Only keys of the top-level object select a field; keys inside skipped values are ignored.
  bool key(string_t& k) override {
    if (skip_ == 0 && depth_ == 1) field_ = field_of(k);
    return true;
  }
  // Returning false stops parsing, and sax_parse then reports failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
  static Field field_of(const std::string& k) {
    if (k == "code") return Field::code;
    if (k == "distances") return Field::distances;
    if (k == "durations") return Field::durations;
    if (k == "data_version") return Field::data_version;
    return Field::other;
  }
  // Null for any other field; depths 2 and 3 are entered only for a table field, and field_ cannot
  // change below depth 1, so the calls below always get a table.
  TableCapture* table() {
    return field_ == Field::distances ? &distances : field_ == Field::durations ? &durations : nullptr;
  }

  // The value of a top-level field starts: forget an earlier one of the same key.
  void begin_field() {
    // A duplicate top-level key replaces the earlier value: {"code":"Error","code":"Ok"} ends with
    // code "Ok".
    if (field_ == Field::code) code.reset();
    if (field_ == Field::data_version) {
      data_version_present = false;
      data_version.reset();
    }
    if (TableCapture* t = table()) t->reset(rows_, columns_);
  }

  bool scalar(double number, bool is_null, bool is_number, std::string* text) {
    // A scalar as the whole body leaves top_is_object false, which is refused later.
    if (skip_ > 0 || depth_ == 0) return true;  // a top-level scalar is not an object
    if (depth_ == 1) {
      // begin_field resets a table given a scalar, so its shape check fails.
      begin_field();
      if (field_ == Field::code && text) code = *text;
      // A non-null data_version counts as present even when it is not text; data_version then
      // stays empty and the answer is refused later.
      if (field_ == Field::data_version && !is_null) {
        data_version_present = true;
        if (text) data_version = *text;
      }
    } else if (depth_ == 3) {
      table()->cell(number, is_null, is_number);
    } else {
      table()->shape_ok = false;  // a row that is not a list
    }
    return true;
  }

  bool open(bool is_array) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      // An array at the top is skipped whole; only an object is read.
      top_is_object = !is_array;
      if (is_array)
        skip_ = 1;
      else
        depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      begin_field();
      // An object or list as data_version is present but not text, so it is refused later.
      if (field_ == Field::data_version) data_version_present = true;
      TableCapture* t = table();
      if (t && is_array) {
        t->begin_list();
        depth_ = 2;
      } else {
        // Any other field's object or list, or a table given as an object, is skipped with its
        // contents.
        skip_ = 1;
      }
    } else if (depth_ == 2) {
      if (is_array) {
        table()->begin_row();
        depth_ = 3;
      } else {
        table()->shape_ok = false;
        skip_ = 1;
      }
    } else {
      table()->cell(NAN, false, false);  // a nested value in a row
      skip_ = 1;
    }
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      // Closing a skipped value only unwinds the skip count; depth stays where it was.
      --skip_;
      return true;
    }
    // Row and list ends are checked before depth drops, so the shape checks see the finished
    // counts.
    if (depth_ == 3) table()->end_row();
    if (depth_ == 2) table()->end_list();
    --depth_;
    return true;
  }

  std::size_t rows_;
  std::size_t columns_;
  int depth_ = 0;  // 1: top-level object, 2: a table, 3: a row
  int skip_ = 0;   // nesting inside a value that is not looked at
  Field field_ = Field::other;
};

// A tokenizer for the plain JSON an engine writes (ASCII strings without
// escapes, numbers, literals), feeding the same SAX events as the general
// parser at a fraction of its cost. It accepts only valid JSON; anything it
// does not handle (an escape, a non-ASCII byte, a syntax error, a number
// outside the double range) makes it give up, and the general parser reads
// the body instead.
bool read_plain_json(std::string_view text, nlohmann::json_sax<Json>& sax) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // The stack of open containers decides whether a comma leads to a key or a value and which
  // closer is expected.
  std::vector<char> open;  // '{' or '['
  std::string token;
  enum class Want { value, key, after_value } want = Want::value;
  const auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
  };
  const auto plain_string = [&]() -> bool {  // p at the opening quote
    const char* start = ++p;
    while (p < end && *p != '"') {
      const auto c = static_cast<unsigned char>(*p);
      // Control characters, non-ASCII bytes and backslashes make it give up, leaving escapes and
      // Unicode to the general parser.
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p;
    }
    // An unterminated string gives up.
    if (p == end) return false;
    token.assign(start, p);
    ++p;
    return true;
  };
  const auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
  };
  const auto digits = [&] {
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9')
      ++p;
    return p > start;
  };
  while (true) {
    skip_space();
    if (want == Want::after_value) {
      // Once the outermost value is closed only whitespace may remain; trailing text gives up.
      if (open.empty()) return p == end;
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        // After a comma a value must follow, so a trailing comma such as [1,] reaches the number
        // code with ']' and gives up.
        want = open.back() == '{' ? Want::key : Want::value;
        continue;
      }
      // A closer that does not match the innermost opener gives up.
      if (*p != (open.back() == '{' ? '}' : ']')) return false;
      ++p;
      const char closed = open.back();
      open.pop_back();
      if (!(closed == '{' ? sax.end_object() : sax.end_array())) return false;
      continue;
    }
    if (p == end) return false;
    if (want == Want::key) {
      if (*p != '"' || !plain_string()) return false;
      skip_space();
      if (p == end || *p != ':') return false;
      ++p;
      if (!sax.key(token)) return false;
      want = Want::value;
      continue;
    }
    // a value
    want = Want::after_value;
    const char c = *p;
    if (c == '{' || c == '[') {
      ++p;
      open.push_back(c);
      // size_t(-1) is nlohmann's marker for an unknown element count.
      if (!(c == '{' ? sax.start_object(static_cast<std::size_t>(-1)) : sax.start_array(static_cast<std::size_t>(-1))))
        return false;
      skip_space();
      // An empty container is closed at once, since no key or value follows its opener.
      if (p < end && *p == (c == '{' ? '}' : ']')) {  // empty
        ++p;
        open.pop_back();
        if (!(c == '{' ? sax.end_object() : sax.end_array())) return false;
      } else {
        want = c == '{' ? Want::key : Want::value;
      }
      continue;
    }
    if (c == '"') {
      if (!plain_string() || !sax.string(token)) return false;
      continue;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      if (literal("true")) {
        if (!sax.boolean(true)) return false;
      } else if (literal("false")) {
        if (!sax.boolean(false)) return false;
      } else if (literal("null")) {
        if (!sax.null()) return false;
      } else {
        return false;
      }
      continue;
    }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    const char* start = p;
    if (p < end && *p == '-') ++p;
    // A leading 0 takes no more digits, so "01" leaves "1" where a comma or closer belongs and
    // gives up.
    if (p < end && *p == '0')
      ++p;
    else if (p == end || *p < '1' || *p > '9' || !digits())
      return false;
    if (p < end && *p == '.' && (++p, !digits())) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    double value = 0.0;
    const auto parsed = std::from_chars(start, p, value);
    // A number outside the double range, such as 1e400, gives up and is left to the general
    // parser.
    if (parsed.ec != std::errc() || parsed.ptr != p || !std::isfinite(value)) return false;
    token.clear();
    // Every number is reported as a float with empty raw text; AnswerReader turns all numbers into
    // doubles anyway.
    if (!sax.number_float(value, token)) return false;
  }
}

std::string shape_message(const char* name, std::size_t m, std::size_t n) {
  return std::string("OSRM ") + name + " alanının yapısı/boyutu geçersiz; beklenen (" + std::to_string(m) + ", " +
         std::to_string(n) + ").";
}

// Only bytes below 32 count; bytes of multi-byte UTF-8 characters are 128 or above once made
// unsigned.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

std::string host_header(const std::string& host, int port) {
  // The IPv6 loopback needs brackets next to a port: host "::1" and port 5000 give "[::1]:5000".
  return (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port);
}

}  // namespace

// ---- records ----------------------------------------------------------------------

MatrixBlock::MatrixBlock(std::size_t rows, std::size_t columns, std::vector<double> distances_km,
                         std::vector<double> durations_seconds, std::optional<std::string> data_version,
                         std::vector<ClampedCell> clamped)
    : rows_(rows),
      columns_(columns),
      distances_km_(std::move(distances_km)),
      durations_seconds_(std::move(durations_seconds)),
      data_version_(std::move(data_version)),
      clamped_(std::move(clamped)) {
  // Both tables must hold exactly rows × columns values in row-major order.
  if (distances_km_.size() != rows * columns || durations_seconds_.size() != rows * columns)
    throw ValueError("Matris bloğunun boyutu satır ve sütun sayısıyla uyuşmuyor.");
}

nlohmann::ordered_json ProviderTestResponse::to_json() const {
  nlohmann::ordered_json j;
  j["provider"] = provider;
  j["ok"] = ok;
  j["message"] = message;
  // latency_ms and version are written as null when unknown.
  j["latency_ms"] = latency_ms ? nlohmann::ordered_json(*latency_ms) : nlohmann::ordered_json(nullptr);
  j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  return j;
}

// ---- functions --------------------------------------------------------------------

std::string validate_local_osrm_url(std::optional<std::string_view> value) {
  std::string_view text = trim_unicode_whitespace(value.value_or(std::string_view()));
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  const LocalUrl url = split_local_url(text);
  const int port = checked_port(url.port);
  return "http://" + host_header(url.host == "localhost" ? "127.0.0.1" : url.host, port);
}

std::string table_request_target(const std::string& profile, const std::vector<Coordinate>& sources,
                                 const std::vector<Coordinate>& destinations) {
  // Both lists are checked before any text is written, so a bad coordinate never yields a partial
  // target.
  if (sources.empty() || destinations.empty()) refuse("OSRM table bloğu boş olamaz.");
  for (const Coordinate& c : sources)
    check_coordinate(c);
  for (const Coordinate& c : destinations)
    check_coordinate(c);
  const std::size_t m = sources.size();
  const std::size_t n = destinations.size();
  std::string target;
  target.reserve(32 + profile.size() + (m + n) * 30);
  target += "/table/v1/";
  target += profile;
  target += '/';
  bool first = true;
  // Sources come first and destinations after, each as longitude,latitude, so a point in both
  // lists is sent twice.
  for (const auto* list : {&sources, &destinations}) {
    for (const Coordinate& c : *list) {
      if (!first) target += ';';
      first = false;
      append_fixed7(target, c.longitude);
      target += ',';
      append_fixed7(target, c.latitude);
    }
  }
  // Sources are indices 0..m-1 and destinations m..m+n-1; with one source and two destinations the
  // query ends "sources=0&destinations=1;2".
  target += "?annotations=distance,duration&sources=";
  append_indices(target, 0, m);
  target += "&destinations=";
  append_indices(target, m, m + n);
  return target;
}

// Checks run in a fixed order (valid JSON, object, code, both shapes, nulls, non-numeric values,
// then signs), so an answer with several problems reports the first in that order.
MatrixBlock parse_table_answer(std::string_view body, std::size_t m, std::size_t n) {
  AnswerReader reader(m, n);
  if (!read_plain_json(body, reader)) {
    // The fast pass may have fed some events before giving up, so a fresh reader starts the
    // general parse.
    reader = AnswerReader(m, n);
    if (!Json::sax_parse(body, &reader, Json::input_format_t::json, true)) refuse("OSRM geçerli JSON döndürmedi.");
  }
  if (!reader.top_is_object) refuse("OSRM yanıt biçimi geçersiz.");
  // A missing code, or one that is not text, counts as not Ok.
  if (reader.code != std::optional<std::string>("Ok")) refuse("OSRM table isteğini kabul etmedi.");
  if (!reader.distances.shape_ok) refuse(shape_message("distances", m, n));
  if (!reader.durations.shape_ok) refuse(shape_message("durations", m, n));
  const auto cell_at = [n](std::size_t index, const char* table, std::optional<double> value) {
    return RefusedCell{index / n, index % n, table, value};
  };
  // Unreachable pairs are reported before non-numeric values; when both tables hold a null, the
  // first null of distances is named.
  if (reader.distances.has_null || reader.durations.has_null) {
    const bool in_distances = reader.distances.has_null;
    const std::size_t at = in_distances ? reader.distances.first_null : reader.durations.first_null;
    throw MatrixProviderError("OSRM erişilemeyen koordinat çifti döndürdü.", false,
                              cell_at(at, in_distances ? "distances" : "durations", std::nullopt));
  }
  if (reader.distances.non_numeric || reader.durations.non_numeric) refuse("OSRM table değerleri sayısal değil.");
  std::vector<double> distances = std::move(reader.distances.values);
  std::vector<double> durations = std::move(reader.durations.values);
  const auto sound = [](double v) { return std::isfinite(v) && v >= 0.0; };
  // Every unsound value throws with its row, column, table and raw value.
  const auto unsound = [&](std::size_t at, const char* table, double value) {
    throw MatrixProviderError("OSRM negatif veya sonlu olmayan değer döndürdü.", false, cell_at(at, table, value));
  };
  std::vector<ClampedCell> clamped;
  for (std::size_t i = 0; i < distances.size(); ++i) {
    const double metres = distances[i];
    if (sound(metres)) {
      // Distances arrive in metres and are stored in kilometres: 1234 m becomes 1.234.
      distances[i] = metres / 1000.0;
      continue;
    }
    // A small negative distance within NEGATIVE_DISTANCE_TOLERANCE_M is set to 0 and recorded with
    // its original metres and duration; larger negatives and non-finite values are refused.
    const bool near_zero = std::isfinite(metres) && metres >= -NEGATIVE_DISTANCE_TOLERANCE_M;
    if (!near_zero) unsound(i, "distances", metres);
    // The duration of a clamped pair is checked here, so each recorded cell holds a sound
    // duration.
    if (!sound(durations[i])) unsound(i, "durations", durations[i]);
    clamped.push_back({i / n, i % n, metres, durations[i]});
    distances[i] = 0.0;
  }
  // Durations stay in seconds, and every one must be finite and non-negative.
  for (std::size_t i = 0; i < durations.size(); ++i)
    if (!sound(durations[i])) unsound(i, "durations", durations[i]);
  std::optional<std::string> version;
  // A present data_version must be text of at most 200 characters without control bytes;
  // surrounding whitespace is trimmed and a blank one yields no version, as does an absent or null
  // one.
  if (reader.data_version_present) {
    if (!reader.data_version || utf8_length(*reader.data_version) > MAX_DATA_VERSION_LENGTH ||
        has_control_character(*reader.data_version))
      refuse("OSRM data_version alanı geçersiz.");
    const std::string_view trimmed = trim_unicode_whitespace(*reader.data_version);
    if (!trimmed.empty()) version = std::string(trimmed);
  }
  return MatrixBlock(m, n, std::move(distances), std::move(durations), std::move(version), std::move(clamped));
}

// ---- OsrmProvider -----------------------------------------------------------------

OsrmProvider::OsrmProvider(std::optional<std::string_view> base_url, std::string profile, double timeout_seconds)
    : base_url_(validate_local_osrm_url(base_url)), profile_(std::move(profile)), timeout_seconds_(timeout_seconds) {
  const LocalUrl url = split_local_url(base_url_);
  host_ = url.host;
  port_ = checked_port(url.port);
  // Only ASCII letters, digits, _ and - are allowed, so the profile cannot add path segments or a
  // query to the request target.
  const bool profile_ok = !profile_.empty() && std::all_of(profile_.begin(), profile_.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!profile_ok) throw ValueError("OSRM profili geçersiz.");
  // NaN, infinite, zero and negative timeouts are refused.
  if (!std::isfinite(timeout_seconds_) || timeout_seconds_ <= 0.0) throw ValueError("OSRM zaman aşımı geçersiz.");
}

MatrixBlock OsrmProvider::table(const std::vector<Coordinate>& sources,
                                const std::vector<Coordinate>& destinations) const {
  const std::string target = table_request_target(profile_, sources, destinations);

  // httplib never consults the proxy environment; no proxy is set here, so
  // the request goes straight to the loopback engine. Redirects are not
  // followed, and the target is sent as written (commas and semicolons kept).
  httplib::Client client(host_, port_);
  // Keep-alive is off, so the connection closes after this one request.
  client.set_keep_alive(false);
  client.set_follow_location(false);
  client.set_url_encode(false);
  const auto whole = static_cast<time_t>(timeout_seconds_);
  // The timeout is split into whole seconds and microseconds, so 2.5 s gives 2 s and 500000 µs,
  // used for connecting, reading and writing alike.
  const auto micros = static_cast<time_t>((timeout_seconds_ - static_cast<double>(whole)) * 1e6);
  client.set_connection_timeout(whole, micros);
  client.set_read_timeout(whole, micros);
  client.set_write_timeout(whole, micros);
  // The Host header is set explicitly so ::1 is sent in brackets.
  const httplib::Headers headers = {{"Accept", "application/json"}, {"Host", host_header(host_, port_)}};

  int status = 0;
  bool too_large = false;
  std::string body;
  const httplib::Result result = client.Get(
      target, headers,
      [&](const httplib::Response& response) {
        status = response.status;
        if (status >= 400) return false;  // the body of an error answer is not read
        if (response.has_header("Content-Length")) {
          const std::string declared = response.get_header_value("Content-Length");
          std::uint64_t length = 0;
          const auto parsed = std::from_chars(declared.data(), declared.data() + declared.size(), length);
          // A declared length too large to parse, or above MAX_PROVIDER_RESPONSE_BYTES, stops
          // before any body is read; a header that does not start with digits is passed over, and
          // the cap below still applies.
          if (parsed.ec == std::errc::result_out_of_range ||
              (parsed.ec == std::errc() && length > MAX_PROVIDER_RESPONSE_BYTES)) {
            too_large = true;
            return false;
          }
          if (parsed.ec == std::errc()) body.reserve(static_cast<std::size_t>(length));
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        // Comparing with the room left avoids overflow in body.size() + size and enforces the cap
        // even when no length was declared.
        if (size > MAX_PROVIDER_RESPONSE_BYTES - body.size()) {
          too_large = true;
          return false;
        }
        body.append(data, size);
        return true;
      });
  // A handler returning false cancels the request and leaves no result, so the HTTP status and the
  // size limit are checked before a missing result is taken as an unreachable engine.
  if (status >= 400) {
    // Timeouts, rate limits and server errors may be retried; other 4xx answers may not.
    const bool retryable = status == 408 || status == 429 || status >= 500;
    throw MatrixProviderError("OSRM HTTP " + std::to_string(status) + " hatası döndürdü.", retryable);
  }
  if (too_large) refuse("OSRM yanıtı güvenli boyut sınırını aşıyor.");
  if (!result) throw MatrixProviderError(UNREACHABLE_MESSAGE, true);
  return parse_table_answer(body, sources.size(), destinations.size());
}

ProviderTestResponse OsrmProvider::health() const {
  ProviderTestResponse answer;
  answer.provider = id();
  const auto start = std::chrono::steady_clock::now();
  try {
    const MatrixBlock block = table({HEALTH_SOURCE}, {HEALTH_DESTINATION});
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    answer.ok = true;
    answer.message = HEALTH_MESSAGE;
    // Latency spans the whole request including parsing, rounded to whole milliseconds and never
    // below 0.
    answer.latency_ms = std::max<std::int64_t>(0, std::llround(elapsed_ms));
    answer.version = block.data_version();
  } catch (const MatrixProviderError& error) {
    answer.ok = false;
    answer.message = error.what();
  }
  return answer;
}

}  // namespace velotrasan::osrm
