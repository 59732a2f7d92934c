#pragma once
// The HTTP boundary: JSON answers, body parsing, the local client check and
// the translation of typed errors into HTTP answers. Route modules register
// their handlers through these helpers so every route answers alike.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace velotrasan::http {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

inline constexpr const char* CLIENT_HEADER = "X-Velotrasan-Client";
inline constexpr const char* LOCAL_CLIENT = "local-ui";
// Largest JSON request body accepted by the core routes.
inline constexpr std::size_t MAX_JSON_BODY_BYTES = 1 << 20;
// Deepest nesting of arrays and objects accepted in a JSON body.
inline constexpr int MAX_JSON_DEPTH = 64;

void send_json(httplib::Response& res, int status, const OJson& body);
// {"detail": {"message": ...}}
void send_refusal(httplib::Response& res, int status, const std::string& message);

// Parses a JSON request body; an unparsable body, one nested deeper than
// MAX_JSON_DEPTH (refused before it is parsed) or one holding a number out
// of range is a 422 "json_invalid" (RecordValidationError with loc ["body",
// position]).
Json parse_json_body(const std::string& body);

// Throws HttpError 403 unless the request's client header is exactly "local-ui".
void require_local_client(const httplib::Request& req);

// Translates an exception into the answer (used by the server's exception
// handler and by streaming handlers):
//   HttpError → its status and {"detail": detail}
//   RecordValidationError → 422 {"detail": [...]}
//   NotFoundError → 404, ConflictError → 409, ValueError → 422,
//   anything else → 500 "Internal Server Error" without detail, logged with
//   its cause and `where` (the request, "GET /api/...").
// What the client sent is echoed only as a short excerpt (one level, long
// texts cut) and always as valid UTF-8. Never throws: when the answer
// cannot be built, a plain 500 goes out.
void answer_error(httplib::Response& res, std::exception_ptr error, const std::string& where = "") noexcept;
void install_error_handling(httplib::Server& server);

// Reads a request body through `read` (httplib's content reader, handed a
// receiver) and stops as soon as more than `limit` bytes have arrived:
// nullopt then, and the rest is not read.
using BodyChunkReader = std::function<bool(const httplib::ContentReceiver&)>;
// A body that ends before its declared length (or before its last chunk) is
// an HttpError 400.
std::optional<std::string> read_body_within(const BodyChunkReader& read, std::size_t limit);

// Whether the request announces a body (a non-zero Content-Length or
// chunked transfer coding). Without either a request has no body, and
// nothing is waited for.
bool has_body(const httplib::Request& req);

// Answers with "Connection: close" and has the connection closed once the
// answer is out, so that bytes of a body left unread can never be taken as a
// next request. Used whenever a request is refused before its body is read.
void close_after_answer(const httplib::Request& req, httplib::Response& res) noexcept;
// Whether close_after_answer was called for the request answered on this
// thread since the last call (the connection front asks after each answer).
bool take_close_request() noexcept;

// Security headers. Every answer carries "X-Content-Type-Options: nosniff"
// and, unless it set its own, DATA_CSP (nothing of it may run or be framed).
// Pages set a policy of their own that allows their scripts by hash and
// forbids framing (page_csp).
inline constexpr const char* DATA_CSP = "default-src 'none'; frame-ancestors 'none'";
void add_security_headers(httplib::Response& res);
// "'sha256-<base64>'" of an inline script's text, for script-src.
std::string script_hash(std::string_view script);
// The policy of an HTML page of the service: its own origin only, inline
// scripts only by the given hashes, no framing.
std::string page_csp(const std::vector<std::string>& script_hashes);
// The hashes of the inline scripts (<script> without src) of an HTML page.
std::vector<std::string> inline_script_hashes(std::string_view html);

using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& body)>;

// A year path parameter: not an integer → 422 in the framework's
// validation shape (loc ["path", "year"]); outside 2000..2100 → 422
// "Yıl 2000–2100 aralığında olmalıdır.".
int path_year(const std::string& text);

// Bodies of multipart requests reach the routes raw. httplib would split a
// multipart/form-data body itself (and refuses a single body receiver for
// it), so the pre-routing step moves such a Content-Type aside, under
// RAW_CONTENT_TYPE_HEADER; request_content_type() gives the client's value
// either way. A client-sent RAW_CONTENT_TYPE_HEADER is dropped.
inline constexpr const char* RAW_CONTENT_TYPE_HEADER = "X-Velotrasan-Raw-Content-Type";
void keep_multipart_raw(const httplib::Request& req);
std::string request_content_type(const httplib::Request& req);

// Percent-encodes a text for an RFC 5987 extended parameter (UTF-8''...).
std::string rfc5987_encode(const std::string& text);
// Content-Disposition of an attachment: plain filename= for printable ASCII,
// otherwise an ASCII fallback plus filename*=UTF-8''...
std::string attachment_disposition(const std::string& name);

// Query parameter as integer with FastAPI-style 422 details on failure.
long long query_integer(const httplib::Request& req, const std::string& name, long long fallback, long long min,
                        long long max);

}  // namespace velotrasan::http
