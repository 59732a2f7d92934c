/*
 * HTTP helpers over httplib: JSON answers and refusals, request body parsing with a nesting guard,
 * mapping of thrown errors to status codes, connection closing, security headers and content
 * security policies, bounded body reads, and parsing of path and query integers. Validation
 * failures are thrown as RecordValidationError lists of items with type, loc, msg and input, which
 * answer_error later turns into a 422 detail. install_error_handling registers answer_error as the
 * server's exception handler. close_after_answer sets a thread-local flag that take_close_request
 * reads and clears, so both must run on the thread answering the request. keep_multipart_raw
 * rewrites a multipart Content-Type before routing, and request_content_type recovers the original
 * value.
 */
#include "app/core/http.h"


#include <charconv>
#include <utility>
#include <cstdlib>

#include "app/core/catalog_store.h"
#include "app/core/files.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/record_fields.h"
#include "app/core/text.h"

namespace velotrasan::http {

namespace {

// The error's kind for the log: the project's own kinds by name, others as
// the standard library's what() says.
std::string error_kind(const std::exception& e) {
  // Project errors are found by dynamic_cast and report their own kind; any other exception gets
  // the fixed label, and the caller appends what().
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  return "std::exception";
}

}  // namespace

void send_json(httplib::Response& res, int status, const OJson& body) {
  res.status = status;
  // Compact output (indent -1) with non-ASCII kept; invalid UTF-8 is replaced rather than making
  // dump throw.
  res.set_content(body.dump(-1, ' ', false, OJson::error_handler_t::replace), "application/json");
}

void send_refusal(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, OJson{{"detail", OJson{{"message", message}}}});
}

namespace {

// Always throws: one json_invalid item whose loc is ["body", position] and whose input is an empty
// object.
[[noreturn]] void refuse_json(std::size_t position, const std::string& error) {
  Json items = Json::array();
  items.push_back(Json{{"type", "json_invalid"},
                       {"loc", Json::array({"body", static_cast<long long>(position)})},
                       {"msg", "JSON decode error"},
                       {"input", Json::object()},
                       {"ctx", Json{{"error", error}}}});
  throw RecordValidationError(items);
}

// Position of the first bracket nested deeper than `limit`, if any (brackets
// inside strings do not count).
std::optional<std::size_t> too_deep_at(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote inside a string does not end it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example with limit 2: "[[[" returns 2, the index of the third bracket. Extra closers only
      // lower depth and are left for the parser to reject.
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Json parse_json_body(const std::string& body) {
  // Nesting is checked before parsing, so an over-deep body is refused with the offending
  // bracket's position and never reaches Json::parse.
  if (auto at = too_deep_at(body, MAX_JSON_DEPTH)) refuse_json(*at, "Nesting too deep");
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    // parse_error::byte counts from 1, so subtracting one gives a zero-based index; 0 stays 0.
    refuse_json(e.byte > 0 ? e.byte - 1 : 0, "Expecting value");
  } catch (const Json::exception&) {
    // A number beyond the range of a double, and the like.
    refuse_json(0, "Number out of range");
  }
}

void require_local_client(const httplib::Request& req) {
  // A missing header and any value other than LOCAL_CLIENT both get the same 403 detail.
  if (!req.has_header(CLIENT_HEADER) || req.get_header_value(CLIENT_HEADER) != LOCAL_CLIENT) {
    throw HttpError(403, Json{{"message", "Bu işlem yalnız yerel uygulama arayüzünden yapılabilir."},
                              {"required_header", "X-Velotrasan-Client: local-ui"}});
  }
}

namespace {

// What the client sent, as far as it may be echoed: strings cut to
// MAX_ECHOED_TEXT bytes (invalid UTF-8 replaced when the answer is written),
// objects and arrays of the top level kept only one level deep.
constexpr std::size_t MAX_ECHOED_TEXT = 200;
// Caps how many entries of a top-level array or object are echoed.
constexpr std::size_t MAX_ECHOED_ITEMS = 20;

Json echo_excerpt(const Json& value, int depth = 0) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= MAX_ECHOED_TEXT) return value;
    std::size_t cut = MAX_ECHOED_TEXT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "…";
  }
  if (!value.is_structured()) return value;
  // Containers nested in the top level become empty ones of the same kind: {"a":[1,2]} echoes as
  // {"a":[]}.
  if (depth >= 1) return value.is_array() ? Json::array() : Json::object();
  Json out = value.is_array() ? Json::array() : Json::object();
  std::size_t n = 0;
  // Entries past the twentieth are dropped without any marker.
  for (auto it = value.begin(); it != value.end() && n < MAX_ECHOED_ITEMS; ++it, ++n) {
    if (value.is_array())
      out.push_back(echo_excerpt(*it, depth + 1));
    else
      out[it.key()] = echo_excerpt(it.value(), depth + 1);
  }
  return out;
}

OJson validation_detail(const Json& details) {
  OJson out = OJson::array();
  for (const Json& item : details) {
    OJson entry = OJson::object();
    for (auto it = item.begin(); it != item.end(); ++it)
      entry[it.key()] = OJson::parse(
          (it.key() == "input" ? echo_excerpt(it.value()) : it.value()).dump(-1, ' ', false, Json::error_handler_t::replace));
    out.push_back(std::move(entry));
  }
  return out;
}

// Last-resort plain-text 500; failures while setting it are swallowed to keep noexcept.
void answer_internal_error(httplib::Response& res) noexcept {
  try {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  } catch (...) {
  }
}

}  // namespace

void answer_error(httplib::Response& res, std::exception_ptr error, const std::string& where) noexcept {
  try {
    // The inner handlers map error kinds to statuses in the order written, so an exception
    // matching an earlier clause never reaches a later one. Only the two fallbacks log. The outer
    // catch covers failures while building the answer itself.
    try {
      std::rethrow_exception(error);
    } catch (const HttpError& e) {
      // The detail is converted through dump with replacement into ordered JSON, which also cleans
      // invalid UTF-8.
      OJson detail = OJson::parse(e.detail().dump(-1, ' ', false, Json::error_handler_t::replace));
      send_json(res, e.status(), OJson{{"detail", detail}});
    } catch (const RecordValidationError& e) {
      send_json(res, 422, OJson{{"detail", validation_detail(e.details())}});
    } catch (const DataCatalogError& e) {
      // The status comes from catalog_error_status, not a fixed code.
      send_refusal(res, catalog_error_status(e), e.what());
    } catch (const NotFoundError& e) {
      send_refusal(res, 404, e.what());
    } catch (const ConflictError& e) {
      send_refusal(res, 409, e.what());
    } catch (const ValueError& e) {
      send_refusal(res, 422, e.what());
    } catch (const std::exception& e) {
      log::error(std::string("500 ") + where + ": " + error_kind(e) + ": " + e.what());
      answer_internal_error(res);
    } catch (...) {
      log::error(std::string("500 ") + where + ": bilinmeyen hata");
      answer_internal_error(res);
    }
  } catch (...) {
    // Answering itself failed (memory, encoding): a plain 500 still goes out.
    log::error(std::string("500 ") + where + ": hata yanıtı oluşturulamadı");
    answer_internal_error(res);
  }
}

void install_error_handling(httplib::Server& server) {
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    // The request's method and path, such as "POST /x", identify the failure in the log.
    answer_error(res, ep, req.method + " " + req.path);
    // The body may be unread: the connection must not carry another request.
    if (has_body(req)) close_after_answer(req, res);
  });
}

bool has_body(const httplib::Request& req) {
  // A chunked transfer encoding counts as a body whatever the length says.
  if (ascii_lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
  const std::string length(trim_ascii(req.get_header_value("Content-Length")));
  // Content-Length counts only when it has a character other than '0': "0" and "000" mean no body,
  // "12" means a body.
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

namespace {
// Set by close_after_answer on the thread answering the request.
thread_local bool close_requested = false;
}  // namespace

void close_after_answer(const httplib::Request&, httplib::Response& res) noexcept {
  try {
    res.set_header("Connection", "close");
  } catch (...) {
  }
  // The flag is set even when adding the header failed.
  close_requested = true;
}

// Returns the flag and resets it, so the next request on this thread starts with it clear.
bool take_close_request() noexcept { return std::exchange(close_requested, false); }

void add_security_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  // A policy already set on the response, such as one built by page_csp, is kept; otherwise
  // DATA_CSP applies.
  if (!res.has_header("Content-Security-Policy")) res.set_header("Content-Security-Policy", DATA_CSP);
}

namespace {

std::string base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each three bytes become four characters. A remaining single byte gives two characters plus
  // "==", two bytes give three plus "=". For example, "ab" becomes "YWI=".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string script_hash(std::string_view script) {
  const std::string hex = sha256_bytes(script);
  std::string digest;
  // CSP hash sources are base64 of the raw digest, so the 64 hex characters are turned back into
  // 32 bytes first.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return "'sha256-" + base64(digest) + "'";
}

std::string page_csp(const std::vector<std::string>& script_hashes) {
  std::string scripts = "'self'";
  for (const auto& hash : script_hashes) scripts += " " + hash;
  // Only 'self' and the listed hashes may run scripts, so an inline script whose hash is missing
  // is blocked.
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  // Tags are searched case-insensitively in a lower-cased copy, while the hashed text is cut from
  // the original html at the same offsets.
  const std::string lower = ascii_lower(std::string(html));
  std::size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = lower.find('>', at);
    // An unterminated tag or script ends the scan; hashes already found are kept.
    if (tag_end == std::string::npos) break;
    const std::string_view tag(lower.data() + at, tag_end - at);
    const std::size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    // A src attribute after a space, tab or newline marks the script as external, and it is not
    // hashed.
    const bool external = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                          tag.find("\nsrc=") != std::string_view::npos;
    if (!external) hashes.push_back(script_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    // The search resumes at the closing tag, so script text that contains "<script" is not scanned
    // as a new tag.
    at = close;
  }
  return hashes;
}

std::optional<std::string> read_body_within(const BodyChunkReader& read, std::size_t limit) {
  std::string body;
  bool too_large = false;
  const bool complete = read([&](const char* data, std::size_t length) {
    // Returning false stops the reader. For example, with limit 10 and chunks of 6 and 5 bytes,
    // the second chunk brings the total to 11 and ends the read.
    if (body.size() + length > limit) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  // A reader stopped by the size callback also reports itself incomplete, so the size check must
  // come first: oversize yields nullopt for the caller to answer, and a genuinely incomplete body
  // yields 400.
  if (too_large) return std::nullopt;
  if (!complete) throw HttpError(400, Json{{"message", "İstek gövdesi eksik veya okunamadı."}});
  return body;
}

int path_year(const std::string& text) {
  int year = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), year);
  // Empty text, trailing characters ("2024a"), a leading '+' and values beyond int range all
  // become the same int_parsing item.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    throw RecordValidationError(Json::array({Json{
        {"type", "int_parsing"},
        {"loc", Json::array({"path", "year"})},
        {"msg", "Input should be a valid integer, unable to parse string as an integer"},
        {"input", text}}}));
  }
  // Both bounds are inclusive: 2000 and 2100 pass, 1999 gets a 422.
  if (year < 2000 || year > 2100) throw HttpError(422, "Yıl 2000–2100 aralığında olmalıdır.");
  return year;
}

void keep_multipart_raw(const httplib::Request& request) {
  // The request object handed to the pre-routing step is the server's own,
  // non-const one; only its header table is changed here.
  auto& req = const_cast<httplib::Request&>(request);
  // Any client-sent copy of the raw header is dropped, so request_content_type sees only a value
  // set here.
  req.headers.erase(RAW_CONTENT_TYPE_HEADER);
  auto it = req.headers.find("Content-Type");
  if (it == req.headers.end()) return;
  std::string value = it->second;
  // The first ten characters are compared case-insensitively. A multipart body then reaches the
  // handler as opaque octet-stream bytes, and the original Content-Type (with its boundary) is
  // kept under RAW_CONTENT_TYPE_HEADER.
  if (ascii_lower(value.substr(0, 10)) != "multipart/") return;
  req.headers.erase("Content-Type");
  req.headers.emplace("Content-Type", "application/octet-stream");
  req.headers.emplace(RAW_CONTENT_TYPE_HEADER, value);
}

std::string request_content_type(const httplib::Request& req) {
  if (req.has_header(RAW_CONTENT_TYPE_HEADER)) return req.get_header_value(RAW_CONTENT_TYPE_HEADER);
  return req.get_header_value("Content-Type");
}

std::string rfc5987_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unescaped bytes are the RFC 5987 attr-chars. Every other byte is percent-encoded with
    // upper-case hex, so a space becomes "%20" and "ü" (UTF-8 C3 BC) becomes "%C3%BC".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
                 c == '#' || c == '$' || c == '&' || c == '+' || c == '-' || c == '.' || c == '^' || c == '_' ||
                 c == '`' || c == '|' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string attachment_disposition(const std::string& name) {
  bool plain = true;
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') plain = false;
  if (plain) return "attachment; filename=\"" + name + "\"";
  return "attachment; filename*=utf-8''" + rfc5987_encode(name);
}

long long query_integer(const httplib::Request& req, const std::string& name, long long fallback, long long min,
                        long long max) {
  // An absent parameter returns the fallback unchecked against min and max.
  if (!req.has_param(name.c_str())) return fallback;
  std::string text = req.get_param_value(name.c_str());
  Json errors = Json::array();
  Json loc = Json::array({"query", name});
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // At most one error item is collected. For example, with min 1, "0" yields greater_than_equal
  // with "Input should be greater than or equal to 1".
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    errors.push_back(Json{{"type", "int_parsing"},
                          {"loc", loc},
                          {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                          {"input", text}});
  } else if (value < min) {
    errors.push_back(Json{{"type", "greater_than_equal"},
                          {"loc", loc},
                          {"msg", "Input should be greater than or equal to " + std::to_string(min)},
                          {"input", text}});
  } else if (value > max) {
    errors.push_back(Json{{"type", "less_than_equal"},
                          {"loc", loc},
                          {"msg", "Input should be less than or equal to " + std::to_string(max)},
                          {"input", text}});
  }
  raise_if_errors(errors);
  return value;
}

}  // namespace velotrasan::http
