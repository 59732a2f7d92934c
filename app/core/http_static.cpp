/*
 * Turns a request path into a file under the UI root and answers it. static_relative_path produces
 * the relative name. serve looks up the media type by suffix and, for compressible types, picks a
 * precompressed sibling through fresh_sibling and choose_coding. It then reads the chosen bytes
 * into one shared string that send_unchanging streams unaltered.
 */
#include "app/core/http_static.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "app/core/http.h"
#include "app/core/text.h"

namespace velotrasan::http {

namespace {

struct MediaType {
  const char* extension;
  const char* type;
  bool compressible;
};

// Matched by suffix after lowering the name, so "Index.HTML" counts as HTML. Only entries marked
// compressible are ever sent from a sibling.
constexpr MediaType MEDIA_TYPES[] = {
    {".html", "text/html; charset=utf-8", true},
    {".js", "text/javascript; charset=utf-8", true},
    {".mjs", "text/javascript; charset=utf-8", true},
    {".css", "text/css; charset=utf-8", true},
    {".json", "application/json", true},
    {".map", "application/json", true},
    {".webmanifest", "application/manifest+json", true},
    {".svg", "image/svg+xml", true},
    {".txt", "text/plain; charset=utf-8", true},
    {".wasm", "application/wasm", true},
    {".png", "image/png", false},
    {".jpg", "image/jpeg", false},
    {".jpeg", "image/jpeg", false},
    {".gif", "image/gif", false},
    {".webp", "image/webp", false},
    {".ico", "image/x-icon", false},
    {".woff", "font/woff", false},
    {".woff2", "font/woff2", false},
};

MediaType media_type(const std::string& relative) {
  const std::string lower = ascii_lower(relative);
  for (const MediaType& m : MEDIA_TYPES) {
    const std::string_view ext(m.extension);
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return m;
  }
  return {"", "application/octet-stream", false};
}

// A sibling that was made from the file as it is now (not older than it).
bool fresh_sibling(const fs::path& file, const fs::path& sibling) {
  // Any filesystem error, a missing sibling included, means not fresh, so the plain file goes out.
  // Equal timestamps count as fresh.
  std::error_code ec;
  if (!fs::is_regular_file(sibling, ec)) return false;
  const auto made = fs::last_write_time(sibling, ec);
  if (ec) return false;
  const auto changed = fs::last_write_time(file, ec);
  return !ec && made >= changed;
}

// q value of one Accept-Encoding item ("br;q=0.5" → 0.5); 1 without one.
double quality(std::string_view parameters) {
  std::size_t at = 0;
  while (at < parameters.size()) {
    std::size_t end = parameters.find(';', at);
    if (end == std::string_view::npos) end = parameters.size();
    const std::string item = ascii_lower(trim_ascii(parameters.substr(at, end - at)));
    // Only the first q= counts, and strtod reads what it can, so "q=abc" gives 0 and refuses the
    // coding.
    if (item.rfind("q=", 0) == 0) return std::strtod(item.c_str() + 2, nullptr);
    at = end + 1;
  }
  return 1.0;
}

}  // namespace

std::optional<std::string> static_relative_path(std::string_view request_path) {
  // "/assets/a.js" yields the segments "assets" and "a.js", then `at` passes the end and the loop
  // stops. An empty segment ("//"), a leading '.' (so "." and ".." too), a backslash or a NUL
  // rejects the whole path.
  if (request_path.empty() || request_path.front() != '/' || request_path.back() == '/') return std::nullopt;
  std::string relative;
  std::size_t at = 1;
  while (at <= request_path.size()) {
    std::size_t end = request_path.find('/', at);
    if (end == std::string_view::npos) end = request_path.size();
    const std::string_view segment = request_path.substr(at, end - at);
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += segment;
    at = end + 1;
  }
  return relative;
}

std::string choose_coding(std::string_view accept_encoding, bool have_brotli, bool have_gzip) {
  // The last mention of "br" or "gzip" decides, and an item without parameters is accepted.
  // "gzip;q=0, br" refuses gzip and allows br. Other names, "*" included, are ignored.
  bool brotli = false, gzip = false;
  std::size_t at = 0;
  while (at < accept_encoding.size()) {
    std::size_t end = accept_encoding.find(',', at);
    if (end == std::string_view::npos) end = accept_encoding.size();
    const std::string_view item = accept_encoding.substr(at, end - at);
    const std::size_t semicolon = item.find(';');
    const std::string name = ascii_lower(trim_ascii(item.substr(0, semicolon)));
    const bool accepted =
        semicolon == std::string_view::npos || quality(item.substr(semicolon + 1)) > 0.0;
    if (name == "br") brotli = accepted;
    if (name == "gzip") gzip = accepted;
    at = end + 1;
  }
  if (have_brotli && brotli) return "br";
  if (have_gzip && gzip) return "gzip";
  return "";
}

void send_unchanging(httplib::Response& res, std::shared_ptr<const std::string> body, const std::string& content_type) {
  // An empty body gets its headers but no content provider, so nothing is streamed.
  if (body->empty()) {
    res.set_header("Content-Type", content_type);
    res.set_header("Content-Length", "0");
    return;
  }
  // A content provider's bytes go out as they are.
  const std::size_t size = body->size();
  res.set_content_provider(size, content_type,
                           [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

bool StaticFiles::serve(const httplib::Request& req, httplib::Response& res, const std::string& relative) const {
  const fs::path file = root_ / relative;
  std::error_code ec;
  // Returns before touching `res` when there is no regular file at that path.
  if (!fs::is_regular_file(file, ec)) return false;
  const MediaType type = media_type(relative);
  std::string coding;
  if (type.compressible) {
    const fs::path brotli = fs::path(file.string() + ".br"), gzip = fs::path(file.string() + ".gz");
    coding = choose_coding(req.get_header_value("Accept-Encoding"), fresh_sibling(file, brotli),
                           fresh_sibling(file, gzip));
    // The answer depends on the header whether or not a sibling exists now.
    res.set_header("Vary", "Accept-Encoding");
  }
  const fs::path chosen = coding == "br" ? fs::path(file.string() + ".br")
                          : coding == "gzip" ? fs::path(file.string() + ".gz")
                                             : file;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>(read_file(chosen));
  if (std::string_view(type.extension) == ".html") {
    // The policy hashes inline scripts of the readable page, so when a compressed sibling was
    // chosen the plain file is read again.
    const std::string page = coding.empty() ? *body : read_file(file);
    res.set_header("Content-Security-Policy", page_csp(inline_script_hashes(page)));
  }
  if (!coding.empty()) res.set_header("Content-Encoding", coding);
  res.set_header("Cache-Control", relative.rfind("assets/", 0) == 0 ? IMMUTABLE_CACHE : REVALIDATE_CACHE);
  res.status = 200;
  send_unchanging(res, std::move(body), type.type);
  return true;
}

}  // namespace velotrasan::http
