#pragma once
// Typed errors of the service. They carry a kind name (the name a failed run
// records) and a message; only the HTTP layer turns them into answers.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace velotrasan {

class Error : public std::runtime_error {
public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept { return "Error"; }
};

#define VELOTRASAN_ERROR_KIND(Name, Base)                                  \
  class Name : public Base {                                               \
  public:                                                                  \
    using Base::Base;                                                      \
    const char* kind() const noexcept override { return #Name; }           \
  };

// A value that breaks a rule (bad path, unparsable setting, ...).
VELOTRASAN_ERROR_KIND(ValueError, Error)
// A file-system failure the caller cannot repair.
VELOTRASAN_ERROR_KIND(IoError, Error)
// Something asked for does not exist (answered 404 when it reaches HTTP).
VELOTRASAN_ERROR_KIND(NotFoundError, Error)
// The request conflicts with the stored state (answered 409).
VELOTRASAN_ERROR_KIND(ConflictError, Error)

// A record (request body, stored manifest) that fails its field rules or
// cross-checks. Holds FastAPI-style detail items:
//   {"type": ..., "loc": [...], "msg": ..., "input": ...}
class RecordValidationError : public Error {
public:
  explicit RecordValidationError(nlohmann::json details)
      : Error(summarise(details)), details_(std::move(details)) {}
  const char* kind() const noexcept override { return "ValidationError"; }
  const nlohmann::json& details() const noexcept { return details_; }

private:
  static std::string summarise(const nlohmann::json& details);
  nlohmann::json details_;
};

// A refusal with an explicit HTTP status and detail object. Raised only by
// route handlers (the HTTP boundary), never by catalogs or managers.
class HttpError : public Error {
public:
  HttpError(int status, nlohmann::json detail)
      : Error(detail.is_object() && detail.contains("message") && detail["message"].is_string()
                  ? detail["message"].get<std::string>()
                  : std::string("HTTP error")),
        status_(status), detail_(std::move(detail)) {}
  HttpError(int status, const std::string& message)
      : HttpError(status, nlohmann::json{{"message", message}}) {}
  HttpError(int status, const char* message) : HttpError(status, std::string(message)) {}
  const char* kind() const noexcept override { return "HttpError"; }
  int status() const noexcept { return status_; }
  const nlohmann::json& detail() const noexcept { return detail_; }

private:
  int status_;
  nlohmann::json detail_;
};

}  // namespace velotrasan
