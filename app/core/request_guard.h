#pragma once
// The local request guard: only the local UI may reach the API.
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "app/core/config.h"

namespace velotrasan {

// True for a Host header naming the loopback host ("::1", "127.0.0.1",
// "localhost", any letter case) with no port, an empty port or `port`.
bool trusted_local_host(std::optional<std::string_view> host_header, int port);
// True for an Origin equal (trailing slashes removed) to the loopback UI
// origin on `port` or to one of `cors_origins`.
bool trusted_mutation_origin(std::optional<std::string_view> origin, const Settings& settings);
// Whether the guard applies to a request path. Judged on the path the router
// matches (percent-decoded), in any letter case and with repeated slashes
// folded, so that no spelling of an API path slips past it.
bool is_api_path(std::string_view path);

// Pre-routing step: answers the refusal and returns true when the guard
// refuses the request (before any body byte is read).
bool guard_refuses(const httplib::Request& req, httplib::Response& res, const Settings& settings);

// CORS: adds the allow headers for an allowed origin; answers a preflight
// request and returns true when it handled the request.
bool apply_cors(const httplib::Request& req, httplib::Response& res, const Settings& settings);

}  // namespace velotrasan
