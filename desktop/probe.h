#pragma once
// Recognising what listens on the loopback port: nothing, a service of this
// program, or another program.
#include <chrono>
#include <optional>
#include <string>

#include "app/core/config.h"

namespace velotrasan::desktop {

enum class InstanceState { Free, Ours, Foreign };
// "free", "ours", "foreign".
const char* to_string(InstanceState state);

inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{350};
inline constexpr std::chrono::milliseconds HTTP_PROBE_TIMEOUT{1000};
inline constexpr std::size_t HTTP_PROBE_MAX_BODY = 524288;
inline constexpr std::size_t HTTP_PROBE_MAX_ERROR_BODY = 65536;

// An answer as far as it was read (the body cut at the probe limits).
struct ProbeAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Whether a TCP connection to 127.0.0.1:port can be made within `timeout`.
bool port_accepts_connections(int port, std::chrono::milliseconds timeout = PORT_PROBE_TIMEOUT);

// GET http://127.0.0.1:{port}{path} with the launcher's headers, no proxy.
// Absent on connection errors and time-outs.
std::optional<ProbeAnswer> probe_get(int port, const std::string& path,
                                     std::chrono::milliseconds timeout = HTTP_PROBE_TIMEOUT);

// The health answer of this program's service: 200, a JSON object whose
// "version" equals `version`, "status" "ok" or "degraded", "checks" an array,
// "project_root" and "runtime_root" texts.
bool health_answer_is_ours(const ProbeAnswer& answer, const std::string& version);
// The root answer of this program's service: 200 and either the fallback
// object (JSON content type, "status" "ui_not_built", "api_docs" "/docs") or
// a body holding "Velotrasan", "app-shell" and "filo-planlama".
bool index_answer_is_ours(const ProbeAnswer& answer);

// Both recognition checks against the service on the port.
bool is_own_service(int port, std::chrono::milliseconds timeout = HTTP_PROBE_TIMEOUT,
                    const std::string& version = VERSION);

// FREE when no TCP connection to 127.0.0.1:port can be made within 0.35 s,
// OURS when the service there is recognised as this program's, FOREIGN
// otherwise.
InstanceState inspect_instance(int port);

}  // namespace velotrasan::desktop
