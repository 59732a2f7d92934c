/*
 * Decides, before routing, whether a request may reach the API, and answers CORS. guard_refuses
 * acts only when settings.packaged is set and the path is an API path. The Host header must name a
 * loopback host with no port or the configured port. A POST must also carry the local client
 * header and an Origin from trusted_mutation_origin. apply_cors echoes a listed Origin on ordinary
 * requests and answers preflight requests itself. Refusals carry a JSON body {"detail": {"code",
 * "message"}} and are never cached.
 */
#include "app/core/request_guard.h"

#include <algorithm>
#include <cctype>

#include "app/core/http.h"
#include "app/core/text.h"

namespace velotrasan {

namespace {


// The view points into the request's header storage, so it is valid only while `req` lives.
std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  auto it = req.headers.find(name);
  return std::string_view(it->second);
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

void refuse(httplib::Response& res, int status, const char* code, const char* message) {
  http::send_json(res, status, http::OJson{{"detail", http::OJson{{"code", code}, {"message", message}}}});
  // Set after send_json, so the refusal keeps this header whatever send_json sets.
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

// Example with port 8000: "[::1]:8000" gives host "::1" and port text "8000", which is accepted;
// "LOCALHOST:" has an empty port text and is also accepted. CR, LF, '/' and '@' are refused before
// any parsing.
bool trusted_local_host(std::optional<std::string_view> host_header, int port) {
  if (!host_header || host_header->empty()) return false;
  std::string_view h = *host_header;
  if (h.find_first_of("\r\n/@") != std::string_view::npos) return false;
  std::string_view host, port_text;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = h.substr(1, close - 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = h.rfind(':');
    if (colon != std::string_view::npos) {
      if (h.find(':') != colon) return false;  // a bare IPv6 address needs brackets
      host = h.substr(0, colon);
      port_text = h.substr(colon + 1);
    } else {
      host = h;
    }
  }
  std::string lowered = ascii_lower(host);
  if (lowered != "::1" && lowered != "127.0.0.1" && lowered != "localhost") return false;
  if (port_text.empty()) return true;
  // Five digits at most keeps `value` at or below 99999, so the int cannot overflow.
  if (port_text.size() > 5) return false;
  int value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 && value == port;
}

bool trusted_mutation_origin(std::optional<std::string_view> origin, const Settings& settings) {
  if (!origin || origin->empty()) return false;
  std::string normalized = strip_trailing_slashes(*origin);
  if (normalized.empty()) return false;
  std::string port = std::to_string(settings.port);
  if (normalized == "http://127.0.0.1:" + port || normalized == "http://localhost:" + port) return true;
  return std::find(settings.cors_origins.begin(), settings.cors_origins.end(), normalized) !=
         settings.cors_origins.end();
}

// Example: "//API//Runs" folds to "/api/runs" and matches; "/apix" and "/v1/api" do not. Only runs
// of slashes are folded.
bool is_api_path(std::string_view path) {
  std::string folded;
  for (char c : path) {
    if (c == '/' && !folded.empty() && folded.back() == '/') continue;
    folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return folded == "/api" || folded.rfind("/api/", 0) == 0;
}

// The host check runs first, so a foreign Host gets 400 even on POST. Only POST meets the 403
// check; other methods pass once the host is accepted.
bool guard_refuses(const httplib::Request& req, httplib::Response& res, const Settings& settings) {
  if (!settings.packaged || !is_api_path(req.path)) return false;
  if (!trusted_local_host(header(req, "Host"), settings.port)) {
    refuse(res, 400, "untrusted_host", "Only the local application host is accepted.");
    return true;
  }
  if (req.method == "POST") {
    auto client = header(req, http::CLIENT_HEADER);
    if (!client || *client != http::LOCAL_CLIENT || !trusted_mutation_origin(header(req, "Origin"), settings)) {
      refuse(res, 403, "local_origin_required", "Mutation requires the local UI origin and client header.");
      return true;
    }
  }
  return false;
}

// Returns false for non-preflight requests, so handling goes on; the Origin is compared exactly as
// sent.
bool apply_cors(const httplib::Request& req, httplib::Response& res, const Settings& settings) {
  auto origin = header(req, "Origin");
  if (!origin) return false;
  const bool allowed = std::find(settings.cors_origins.begin(), settings.cors_origins.end(), std::string(*origin)) !=
                       settings.cors_origins.end();
  const bool preflight = req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method");
  if (!preflight) {
    if (allowed) {
      res.set_header("Access-Control-Allow-Origin", std::string(*origin));
      res.set_header("Vary", "Origin");
    }
    return false;
  }
  static const char* kMethods = "GET, POST, OPTIONS";
  std::string method = req.get_header_value("Access-Control-Request-Method");
  bool method_ok = method == "GET" || method == "POST" || method == "OPTIONS";
  bool headers_ok = true;
  // Example: "Content-Type, X-Custom" lowers and trims to "content-type" and "x-custom"; the
  // second is not listed, so headers_ok becomes false. Empty items between commas are ignored.
  std::string requested = ascii_lower(req.get_header_value("Access-Control-Request-Headers"));
  std::size_t start = 0;
  while (start < requested.size()) {
    std::size_t end = requested.find(',', start);
    if (end == std::string::npos) end = requested.size();
    std::string item = requested.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty() && item != "content-type" && item != "accept" && item != "x-velotrasan-client")
      headers_ok = false;
    start = end + 1;
  }
  // These headers go on every preflight answer, accepted or not.
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Allow-Methods", kMethods);
  res.set_header("Access-Control-Allow-Headers", "Accept, Content-Type, X-Velotrasan-Client");
  res.set_header("Access-Control-Max-Age", "600");
  if (allowed && method_ok && headers_ok) {
    res.set_header("Access-Control-Allow-Origin", std::string(*origin));
    res.status = 200;
    res.set_content("OK", "text/plain; charset=utf-8");
  } else {
    res.status = 400;
    // The reason names the first failing check, in the order origin, method, headers.
    res.set_content("Disallowed CORS " + std::string(!allowed ? "origin" : !method_ok ? "method" : "headers"),
                    "text/plain; charset=utf-8");
  }
  return true;
}

}  // namespace velotrasan
