#pragma once
// The files of the browser UI, served as they were built. Compression is
// never done per request: a file is sent Brotli- or gzip-encoded only when
// its precompressed sibling ("<file>.br", "<file>.gz", made when the UI is
// built) exists, is not older than the file, and the client accepts that
// coding; otherwise the file goes out as it is. Hashed build outputs (under
// "assets/") may be cached for a year without asking again; every other file
// (index.html first) is revalidated each time. HTML pages carry a policy that
// runs only their own scripts (inline ones by hash) and forbids framing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "app/core/files.h"

namespace velotrasan::http {

inline constexpr const char* IMMUTABLE_CACHE = "public, max-age=31536000, immutable";
inline constexpr const char* REVALIDATE_CACHE = "no-cache";

// The file a request path names under the UI root ("/assets/a.js" →
// "assets/a.js"); nullopt for "/", a directory path (trailing "/"), and
// anything that could leave the root or name a hidden file.
std::optional<std::string> static_relative_path(std::string_view request_path);

// Which coding to send: "br", "gzip" or "" as the Accept-Encoding header
// allows (a coding with q=0 is refused), given which siblings exist.
std::string choose_coding(std::string_view accept_encoding, bool have_brotli, bool have_gzip);

// Answers with a body that does not change between requests (a built
// file, a fixed page, a generated document), sent as it is: the library
// would otherwise compress a plain body anew for each request.
void send_unchanging(httplib::Response& res, std::shared_ptr<const std::string> body, const std::string& content_type);

class StaticFiles {
public:
  explicit StaticFiles(fs::path root) : root_(std::move(root)) {}
  const fs::path& root() const { return root_; }
  // Answers the GET or HEAD of `relative` (as static_relative_path gives
  // it); false, with `res` untouched, when no such file exists.
  bool serve(const httplib::Request& req, httplib::Response& res, const std::string& relative) const;

private:
  fs::path root_;
};

}  // namespace velotrasan::http
