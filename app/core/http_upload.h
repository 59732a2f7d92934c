#pragma once
// Uploads at the HTTP boundary, shared by every router that takes files: the
// size-limited body reader, the multipart form parser, safe original file
// names and the refusal with its status.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/http_routes.h"

namespace velotrasan {

inline constexpr std::size_t MAX_UPLOAD_BYTES = 10485760;      // one uploaded file
inline constexpr std::size_t MAX_MULTIPART_BYTES = 22020096;   // the whole request body

// A refused upload: a Turkish message and the HTTP status (422 or 413).
class UploadRejected : public ValueError {
public:
  explicit UploadRejected(const std::string& message, int status = 422) : ValueError(message), status_(status) {}
  const char* kind() const noexcept override { return "UploadRejected"; }
  int status() const noexcept { return status_; }

private:
  int status_;
};

struct UploadedPart {
  std::string filename;      // safe file name
  std::string content_type;  // the part's media type
  std::string content;       // file bytes
};

// Reads the body chunk by chunk into one text. `read` is httplib's content
// reader (or nullptr for a request without body). A declared Content-Length
// that is not an integer is refused (422), one above `limit` is refused
// (413) before any byte is read, and reading stops as soon as the bytes
// actually received pass `limit` (413), chunked bodies included.
using BodyChunkReader = http::BodyChunkReader;
std::string read_limited_body(const httplib::Request& req, const BodyChunkReader& read,
                              std::size_t limit = MAX_MULTIPART_BYTES);

// Backslashes as slashes, the last path element, trimmed; "upload.xlsx"
// when nothing is left.
std::string safe_original_name(std::string_view value);

// One part of a multipart body, decoded (transfer encoding undone).
struct MultipartPart {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string name;                            // Content-Disposition name ("" when absent)
  bool has_filename = false;
  std::string filename;                        // as sent (before safe_original_name)
  std::string content_type;                    // media type, lower case ("text/plain" when absent)
  std::string charset;                         // charset parameter ("" when absent)
  std::string payload;                         // decoded bytes
};

// Splits a multipart body by the boundary of `content_type`. Returns
// nullopt when the body is not a multipart message (no boundary, no
// delimiter line).
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body);

// Text of a form field in its charset (UTF-8 by default), trimmed; nullopt
// for an unknown charset or bytes that do not decode.
std::optional<std::string> decode_form_text(const MultipartPart& part);

// Whether a (safe) file name ends in ".xlsx", in any letter case, after
// something other than a leading dot.
bool has_xlsx_suffix(const std::string& name);

// A form year: four ASCII digits within 2000..2100. Throws UploadRejected.
int form_year(const std::string& text);

// A multipart/form-data upload of workbooks: text fields decoded and
// trimmed, files with safe names, each an ".xlsx" file of 1 byte to
// MAX_UPLOAD_BYTES. Refuses another content type, an undecodable body, an
// unexpected or repeated field (UploadRejected). Which fields are required
// is the caller's rule.
struct UploadForm {
  std::map<std::string, std::string> fields;
  std::map<std::string, UploadedPart> files;
};
UploadForm read_upload_form(const httplib::Request& req, const http::BodyChunkReader& read,
                            const std::set<std::string>& text_fields, const std::set<std::string>& file_fields);

// Runs `step`; an UploadRejected becomes its own status and message, on a
// connection that is then closed (its body may be unread).
template <class F>
void answering_rejections(const httplib::Request& req, httplib::Response& res, F&& step) {
  try {
    step();
  } catch (const UploadRejected& e) {
    http::send_refusal(res, e.status(), e.what());
    http::close_after_answer(req, res);
  }
}

// Registers an upload route: the local client header is required before any
// body byte is read, then `handler` reads the body through the reader it is
// given (nullptr for a request without body); an UploadRejected it throws
// becomes its own status and message.
// The described body of an upload form: integer fields (format int32) and
// files (format binary); the optional integers are not required.
http::OJson upload_schema(const std::vector<std::string>& integers, const std::vector<std::string>& files,
                          const std::vector<std::string>& optional_integers = {});

void post_upload(http::RouteTable& routes, const std::string& path, http::RouteDoc doc, http::ReadingHandler handler);

}  // namespace velotrasan
