#include "app/core/http.h"

#include <charconv>

#include "app/core/catalog_store.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/record_fields.h"
#include "app/core/text.h"

namespace velotrasan::http {

namespace {

// The error's kind for the log: the project's own kinds by name, others as
// the standard library's what() says.
std::string error_kind(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  return "std::exception";
}

}  // namespace

void send_json(httplib::Response& res, int status, const OJson& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, OJson::error_handler_t::replace), "application/json");
}

void send_refusal(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, OJson{{"detail", OJson{{"message", message}}}});
}

Json parse_json_body(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    Json items = Json::array();
    items.push_back(Json{{"type", "json_invalid"},
                         {"loc", Json::array({"body", static_cast<long long>(e.byte > 0 ? e.byte - 1 : 0)})},
                         {"msg", "JSON decode error"},
                         {"input", Json::object()},
                         {"ctx", Json{{"error", "Expecting value"}}}});
    throw RecordValidationError(items);
  }
}

void require_local_client(const httplib::Request& req) {
  if (!req.has_header(CLIENT_HEADER) || req.get_header_value(CLIENT_HEADER) != LOCAL_CLIENT) {
    throw HttpError(403, Json{{"message", "Bu işlem yalnız yerel uygulama arayüzünden yapılabilir."},
                              {"required_header", "X-Velotrasan-Client: local-ui"}});
  }
}

void answer_error(httplib::Response& res, std::exception_ptr error, const std::string& where) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    OJson detail = OJson::parse(e.detail().dump());
    send_json(res, e.status(), OJson{{"detail", detail}});
  } catch (const RecordValidationError& e) {
    send_json(res, 422, OJson{{"detail", OJson::parse(e.details().dump())}});
  } catch (const DataCatalogError& e) {
    send_refusal(res, catalog_error_status(e), e.what());
  } catch (const NotFoundError& e) {
    send_refusal(res, 404, e.what());
  } catch (const ConflictError& e) {
    send_refusal(res, 409, e.what());
  } catch (const ValueError& e) {
    send_refusal(res, 422, e.what());
  } catch (const std::exception& e) {
    log::error(std::string("500 ") + where + ": " + error_kind(e) + ": " + e.what());
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  } catch (...) {
    log::error(std::string("500 ") + where + ": bilinmeyen hata");
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  }
}

void install_error_handling(httplib::Server& server) {
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    answer_error(res, ep, req.method + " " + req.path);
  });
}

std::optional<std::string> read_body_within(const BodyChunkReader& read, std::size_t limit) {
  std::string body;
  bool too_large = false;
  read([&](const char* data, std::size_t length) {
    if (body.size() + length > limit) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (too_large) return std::nullopt;
  return body;
}

void post_local(httplib::Server& server, const std::string& pattern, BodyHandler handler, std::size_t max_body) {
  // With a body: the header is checked before any byte of it is read.
  server.Post(pattern, [handler, max_body](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    require_local_client(req);
    auto body = read_body_within([&reader](const httplib::ContentReceiver& receiver) { return reader(receiver); },
                                 max_body);
    if (!body) throw HttpError(413, "İstek gövdesi boyut sınırını aşıyor.");
    handler(req, res, *body);
  });
  // Without a body (no Content-Length, or zero).
  server.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    require_local_client(req);
    handler(req, res, req.body);
  });
}

int path_year(const std::string& text) {
  int year = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), year);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    throw RecordValidationError(Json::array({Json{
        {"type", "int_parsing"},
        {"loc", Json::array({"path", "year"})},
        {"msg", "Input should be a valid integer, unable to parse string as an integer"},
        {"input", text}}}));
  }
  if (year < 2000 || year > 2100) throw HttpError(422, "Yıl 2000–2100 aralığında olmalıdır.");
  return year;
}

void keep_multipart_raw(const httplib::Request& request) {
  // The request object handed to the pre-routing step is the server's own,
  // non-const one; only its header table is changed here.
  auto& req = const_cast<httplib::Request&>(request);
  req.headers.erase(RAW_CONTENT_TYPE_HEADER);
  auto it = req.headers.find("Content-Type");
  if (it == req.headers.end()) return;
  std::string value = it->second;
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
  if (!req.has_param(name.c_str())) return fallback;
  std::string text = req.get_param_value(name.c_str());
  Json errors = Json::array();
  Json loc = Json::array({"query", name});
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
