/*
 * Turns a multipart/form-data upload into named text fields and .xlsx files. read_upload_form
 * checks the content type and reads the body under a limit with read_limited_body. parse_multipart
 * then splits the body: find_delimiter locates boundary lines, and parse_part reads each part's
 * headers and undoes its transfer encoding. parse_header_value serves both Content-Type and
 * Content-Disposition. decode_form_text converts text parts to UTF-8. Every refusal is thrown as
 * UploadRejected, with 413 for size overruns.
 */
#include "app/core/http_upload.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <unicode/ucnv.h>

#include "app/core/text.h"

namespace velotrasan {

namespace {

// Shared by every size refusal in read_limited_body, whether the declared length or the bytes read
// pass the limit.
constexpr const char* BODY_TOO_LARGE = "Yükleme paketi boyut sınırını aşıyor.";

// ---- header parameters ---------------------------------------------------------

int hex_value(char c) {
  // -1 marks a non-hex character, which makes both decoders keep the escape character literally.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after '%': "a%20b" gives "a b", while "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// A header value split into its first token (lower case) and its
// parameters (names lower case; quoted strings unquoted; RFC 2231 "name*"
// values decoded into "name", and preferred over the plain form).
struct HeaderValue {
  std::string token;
  std::map<std::string, std::string> params;
};

// Example: `form-data; name="f"; filename*=UTF-8''a%20b.xlsx` gives token "form-data", name "f"
// and filename "a b.xlsx".
HeaderValue parse_header_value(std::string_view value) {
  // Split on ';' outside quoted strings.
  std::vector<std::string> pieces;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Inside quotes a backslash and the next character are copied together, so an escaped quote
    // neither toggles `quoted` nor splits the piece. Unquoting happens later.
    if (quoted && c == '\\' && i + 1 < value.size()) {
      current.push_back(c);
      current.push_back(value[++i]);
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      pieces.push_back(current);
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  pieces.push_back(current);

  HeaderValue out;
  out.token = ascii_lower(trim_ascii(pieces.front()));
  std::map<std::string, std::string> extended;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = trim_ascii(pieces[i]);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = ascii_lower(trim_ascii(piece.substr(0, eq)));
    std::string_view raw = trim_ascii(piece.substr(eq + 1));
    std::string text;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      std::string_view inner = raw.substr(1, raw.size() - 2);
      for (std::size_t k = 0; k < inner.size(); ++k) {
        if (inner[k] == '\\' && k + 1 < inner.size() && (inner[k + 1] == '"' || inner[k + 1] == '\\')) {
          text.push_back(inner[++k]);
        } else {
          text.push_back(inner[k]);
        }
      }
    } else {
      text = std::string(raw);
    }
    if (!name.empty() && name.back() == '*') {
      // charset'language'percent-encoded
      name.pop_back();
      // Only text after the second apostrophe is decoded. The charset and language are dropped, so
      // the bytes stay as sent. Without two apostrophes the whole value is decoded.
      auto first = text.find('\'');
      auto second = first == std::string::npos ? std::string::npos : text.find('\'', first + 1);
      extended[name] = second == std::string::npos ? percent_decode(text) : percent_decode(text.substr(second + 1));
      continue;
    }
    // emplace keeps the first of repeated plain parameters. Extended ones overwrite each other,
    // then replace the plain form in the loop below.
    out.params.emplace(name, text);
  }
  for (auto& [name, text] : extended) out.params[name] = text;
  return out;
}

// ---- transfer encodings -----------------------------------------------------------

std::string decode_base64(std::string_view text) {
  // Characters outside the alphabet are skipped, the first '=' ends decoding, and fewer than 8
  // leftover bits are dropped. Example "TWE=": T and W give 12 bits and emit 77 ('M'); E brings 10
  // bits and emits 97 ('a'); then '=' stops, giving "Ma". Only the 8 bits just above the pending
  // `bits` are read, so bits shifting out of the 32-bit buffer never matter.
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else continue;  // line breaks and other characters outside the alphabet
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
      continue;
    }
    // '=' before LF or CRLF is a soft break: the '=' and the line break are both removed.
    if (i + 1 < text.size() && text[i + 1] == '\n') {  // soft line break
      i += 1;
      continue;
    }
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
      continue;
    }
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back('=');
    }
  }
  return out;
}

// ---- delimiter lines ------------------------------------------------------------

struct Delimiter {
  std::size_t start = 0;     // where the line break before the delimiter begins
  std::size_t next = 0;      // first byte after the delimiter line
  // Marks a closing delimiter (boundary then "--"); parse_multipart stops there and ignores the
  // rest.
  bool close = false;
};

// The next delimiter line at or after `from`: "--boundary" at the start of
// the body or of a line, optionally "--", blanks, then a line break or the
// end of the body.
std::optional<Delimiter> find_delimiter(std::string_view body, std::string_view dash_boundary, std::size_t from) {
  // A match counts only at the body's start or right after CR or LF, and `start` backs over that
  // line break so it stays out of the previous part. Example with boundary "--b" and body
  // "--b\r\nX\r\n--b--": the first match gives next 5. The second, at 8, gives start 6, close,
  // next 13, so the part is "X".
  std::size_t pos = from;
  while (true) {
    pos = body.find(dash_boundary, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    Delimiter d;
    bool line_start = pos == 0;
    d.start = pos;
    if (pos > 0 && body[pos - 1] == '\n') {
      line_start = true;
      d.start = pos - 1;
      if (pos > 1 && body[pos - 2] == '\r') d.start = pos - 2;
    } else if (pos > 0 && body[pos - 1] == '\r') {
      line_start = true;
      d.start = pos - 1;
    }
    std::size_t i = pos + dash_boundary.size();
    if (line_start) {
      if (body.substr(i, 2) == "--") {
        d.close = true;
        i += 2;
      }
      while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
      if (i == body.size()) {
        d.next = i;
        return d;
      }
      if (body[i] == '\n' || body[i] == '\r') {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
        d.next = i + 1;
        return d;
      }
    }
    // A match inside a line, or one followed by anything but blanks and a line break, is no
    // delimiter; the search resumes one byte later.
    pos += 1;
  }
}

MultipartPart parse_part(std::string_view raw) {
  MultipartPart part;
  // Header section up to the first empty line.
  std::size_t body_start = raw.size();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t eol = raw.find('\n', pos);
    std::size_t line_end = eol == std::string_view::npos ? raw.size() : eol;
    std::string_view line = raw.substr(pos, line_end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t after = eol == std::string_view::npos ? raw.size() : eol + 1;
    if (line.empty()) {
      body_start = after;
      break;
    }
    // A line starting with a blank continues the previous header, joined by one space. Before any
    // header it stands as its own line.
    if ((line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back() += " ";
      lines.back() += std::string(trim_ascii(line));
    } else {
      lines.emplace_back(line);
    }
    pos = after;
  }
  for (const std::string& line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = ascii_lower(trim_ascii(std::string_view(line).substr(0, colon)));
    // Names are lower-cased and the first occurrence wins.
    if (!part.headers.count(name)) part.headers[name] = std::string(trim_ascii(std::string_view(line).substr(colon + 1)));
  }
  std::string_view payload = body_start < raw.size() ? raw.substr(body_start) : std::string_view{};

  if (auto it = part.headers.find("content-disposition"); it != part.headers.end()) {
    HeaderValue disposition = parse_header_value(it->second);
    if (auto n = disposition.params.find("name"); n != disposition.params.end()) part.name = n->second;
    if (auto f = disposition.params.find("filename"); f != disposition.params.end()) {
      // Set even for an empty filename, which makes the part a file that safe_original_name then
      // calls "upload.xlsx".
      part.has_filename = true;
      part.filename = to_valid_utf8(f->second);
    }
  }
  part.content_type = "text/plain";
  if (auto it = part.headers.find("content-type"); it != part.headers.end()) {
    HeaderValue type = parse_header_value(it->second);
    if (!type.token.empty()) part.content_type = type.token;
    if (auto c = type.params.find("charset"); c != type.params.end()) part.charset = c->second;
  }
  std::string encoding;
  if (auto it = part.headers.find("content-transfer-encoding"); it != part.headers.end())
    encoding = ascii_lower(trim_ascii(it->second));
  // Any other encoding value, 7bit, 8bit, binary or unknown, leaves the payload as raw bytes.
  if (encoding == "base64") {
    part.payload = decode_base64(payload);
  } else if (encoding == "quoted-printable") {
    part.payload = decode_quoted_printable(payload);
  } else {
    part.payload = std::string(payload);
  }
  return part;
}

}  // namespace

bool has_xlsx_suffix(const std::string& name) {
  // The suffix as a file name has it: after the last dot, not a leading one.
  auto dot = name.rfind('.');
  // "a.XLSX" passes; ".xlsx" (leading dot) and "a.xlsx.exe" fail.
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_lower(name.substr(dot)) == ".xlsx";
}

int form_year(const std::string& text) {
  // Exactly four ASCII digits, so stoi cannot fail. "0999" passes here and is refused by the
  // inclusive 2000–2100 range.
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw UploadRejected("Yıl dört basamaklı bir sayı olmalıdır.");
  int year = std::stoi(text);
  if (year < 2000 || year > 2100) throw UploadRejected("Yıl 2000–2100 aralığında olmalıdır.");
  return year;
}

// ---- body and form -------------------------------------------------------------------

std::string read_limited_body(const httplib::Request& req, const BodyChunkReader& read, std::size_t limit) {
  // The declared length is checked before any byte is read. An all-digit number too large for
  // unsigned long long is refused as 413, while a sign, letters or trailing junk give the
  // invalid-header refusal without 413.
  const std::string declared = req.get_header_value("Content-Length");
  if (!trim_ascii(declared).empty()) {
    std::string_view text = trim_ascii(declared);
    unsigned long long length = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size())
      throw UploadRejected(BODY_TOO_LARGE, 413);
    if (ec != std::errc() || ptr != text.data() + text.size()) throw UploadRejected("Geçersiz Content-Length başlığı.");
    if (length > limit) throw UploadRejected(BODY_TOO_LARGE, 413);
  }
  // Otherwise the bytes received are read under the same limit, and an empty result from
  // read_body_within is taken as too large.
  if (!read || !http::has_body(req)) return std::string();
  auto body = http::read_body_within(read, limit);
  if (!body) throw UploadRejected(BODY_TOO_LARGE, 413);
  return std::move(*body);
}

std::string safe_original_name(std::string_view value) {
  std::string name(value);
  // Backslashes also separate, so "C:\dir\a.xlsx" becomes "a.xlsx". A trailing separator or an
  // all-whitespace name falls back to "upload.xlsx".
  std::replace(name.begin(), name.end(), '\\', '/');
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name = std::string(trim_unicode_whitespace(name));
  return name.empty() ? "upload.xlsx" : name;
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body) {
  HeaderValue type = parse_header_value(content_type);
  if (type.token.rfind("multipart/", 0) != 0) return std::nullopt;
  auto boundary = type.params.find("boundary");
  if (boundary == type.params.end() || boundary->second.empty()) return std::nullopt;
  const std::string dash_boundary = "--" + boundary->second;
  auto delimiter = find_delimiter(body, dash_boundary, 0);
  if (!delimiter) return std::nullopt;
  std::vector<MultipartPart> parts;
  // The preamble before the first delimiter is skipped, and a closing first delimiter yields no
  // parts.
  while (!delimiter->close) {
    auto next = find_delimiter(body, dash_boundary, delimiter->next);
    // An unterminated last part runs to the end of the body.
    std::size_t end = next ? next->start : body.size();
    parts.push_back(parse_part(body.substr(delimiter->next, end - delimiter->next)));
    if (!next) break;
    delimiter = next;
  }
  return parts;
}

std::optional<std::string> decode_form_text(const MultipartPart& part) {
  std::string charset = ascii_lower(part.charset);
  std::string text;
  // A missing charset means UTF-8, and invalid UTF-8 makes the field undecodable.
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    if (!is_valid_utf8(part.payload)) return std::nullopt;
    text = part.payload;
  } else {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(part.charset.c_str(), &status);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    // With the stop callback an unmappable byte fails instead of becoming a substitute. A result
    // too big for the buffer also sets a failure status, so both give nullopt.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::u16string units(part.payload.size() * 2 + 2, u'\0');
    int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()),
                                   static_cast<int32_t>(units.size()), part.payload.data(),
                                   static_cast<int32_t>(part.payload.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<std::size_t>(length));
    UConverter* utf8 = ucnv_open("UTF-8", &status);
    std::string out(units.size() * 4 + 4, '\0');
    int32_t written = ucnv_fromUChars(utf8, out.data(), static_cast<int32_t>(out.size()),
                                      reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                      &status);
    ucnv_close(utf8);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    text = std::move(out);
  }
  return std::string(trim_unicode_whitespace(text));
}

UploadForm read_upload_form(const httplib::Request& req, const http::BodyChunkReader& read,
                            const std::set<std::string>& text_fields, const std::set<std::string>& file_fields) {
  const std::string content_type = http::request_content_type(req);
  // 19 is the length of "multipart/form-data", so case and any trailing parameters are ignored.
  if (ascii_lower(content_type.substr(0, 19)) != "multipart/form-data")
    throw UploadRejected("İçe aktarma multipart/form-data biçiminde gönderilmelidir.");
  const std::string body = read_limited_body(req, read);
  auto parts = parse_multipart(content_type, body);
  if (!parts) throw UploadRejected("Multipart yükleme çözümlenemedi.");

  UploadForm form;
  for (const MultipartPart& part : *parts) {
    // Unnamed parts are skipped. A name in neither set, or one already stored as field or file,
    // rejects the whole form.
    if (part.name.empty()) continue;
    if (!text_fields.count(part.name) && !file_fields.count(part.name))
      throw UploadRejected("Beklenmeyen form alanı: " + part.name);
    if (form.fields.count(part.name) || form.files.count(part.name))
      throw UploadRejected("Form alanı birden fazla gönderildi: " + part.name);
    // Field or file is decided only by whether the part carried a filename, not by which set lists
    // its name.
    if (!part.has_filename) {
      auto text = decode_form_text(part);
      if (!text) throw UploadRejected("Form alanı çözümlenemedi: " + part.name);
      form.fields[part.name] = *text;
      continue;
    }
    const std::string safe_name = safe_original_name(part.filename);
    // Checks run on the sanitized name: suffix, then emptiness, then size. The first failure
    // supplies the message.
    if (!has_xlsx_suffix(safe_name)) throw UploadRejected("Yalnız .xlsx dosyaları kabul edilir: " + safe_name);
    if (part.payload.empty()) throw UploadRejected("Yüklenen dosya boş: " + safe_name);
    if (part.payload.size() > MAX_UPLOAD_BYTES) throw UploadRejected(safe_name + " 10 MB dosya sınırını aşıyor.", 413);
    form.files[part.name] = UploadedPart{safe_name, part.content_type, part.payload};
  }
  return form;
}

http::OJson upload_schema(const std::vector<std::string>& integers, const std::vector<std::string>& files,
                          const std::vector<std::string>& optional_integers) {
  http::OJson properties = http::OJson::object();
  http::OJson required = http::OJson::array();
  for (const auto& name : integers) {
    // Example: integers {"year"} and files {"file"} describe year as int32 and file as binary,
    // both required. Optional integers are described but never required.
    properties[name] = {{"type", "integer"}, {"format", "int32"}};
    required.push_back(name);
  }
  for (const auto& name : optional_integers) properties[name] = {{"type", "integer"}, {"format", "int32"}};
  for (const auto& name : files) {
    properties[name] = {{"type", "string"}, {"format", "binary"}};
    required.push_back(name);
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

void post_upload(http::RouteTable& routes, const std::string& path, http::RouteDoc doc, http::ReadingHandler handler) {
  routes.post_reading(path, std::move(doc),
                      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                     const BodyChunkReader& read) {
                        // The handler gets the same request, response and reader, run inside
                        // answering_rejections.
                        answering_rejections(req, res, [&] { handler(req, res, read); });
                      });
}

}  // namespace velotrasan
