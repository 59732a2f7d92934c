#pragma once
// The demand data routes under /api/data: template download, upload of a
// pair of demand workbooks, inspection, activation and discarding of a
// batch, and the year's active demand. Also the pieces shared with the other
// upload routers: the size-limited body reader and the multipart form parser.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/http.h"

namespace velotrasan {

class DataCatalog;
class RunRegistry;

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

struct ImportForm {
  int year = 0;
  UploadedPart frequency;
  UploadedPart pallet;
};

// The demand upload form: "year", "frequency_file", "pallet_file".
// Throws UploadRejected.
ImportForm parse_import_form(const httplib::Request& req, const BodyChunkReader& read);

// Mounts the /api/data demand routes on `server`. The catalog and the
// registry must outlive the server.
void mount_data_routes(httplib::Server& server, const Settings& settings, DataCatalog& catalog,
                       RunRegistry& registry);

}  // namespace velotrasan
