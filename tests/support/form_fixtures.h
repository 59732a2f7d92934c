#pragma once
// Multipart upload requests as the server hands them to a route: a form
// body built from fields, delivered in chunks through a body reader.
#include <httplib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/core/http.h"

namespace velotrasan::testing {

inline constexpr const char* XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// A request as the server hands it over, with its body in chunks.
struct FormRequest {
  httplib::Request req;
  std::string body;
  std::size_t chunk = 4096;
  std::size_t delivered = 0;

  http::BodyChunkReader reader() {
    return [this](const httplib::ContentReceiver& receiver) {
      for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::size_t n = std::min(chunk, body.size() - at);
        delivered += n;
        if (!receiver(body.data() + at, n)) return false;
      }
      return true;
    };
  }
};

struct FormField {
  std::string name;
  std::string content;
  std::optional<std::string> filename;
};

inline std::string form_body(const std::vector<FormField>& fields, const std::string& boundary = "b0undary") {
  std::string body;
  for (const FormField& f : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.filename) body += "; filename=\"" + *f.filename + "\"";
    body += "\r\n";
    if (f.filename) body += std::string("Content-Type: ") + XLSX_TYPE + "\r\n";
    body += "\r\n" + f.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

inline FormRequest form_request(const std::string& body, const std::string& type = "multipart/form-data; boundary=b0undary") {
  FormRequest r;
  r.req.headers.emplace("Content-Type", type);
  r.req.headers.emplace("Content-Length", std::to_string(body.size()));
  r.body = body;
  return r;
}

}  // namespace velotrasan::testing
