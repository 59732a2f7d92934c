/*
 * Works out what listens on a loopback TCP port, first with a raw non-blocking connect bounded by
 * a short timeout and then, if something accepts, with two HTTP GETs whose answers must match this
 * program's health and root responses. probe_get reads each answer with the body capped by size,
 * and health_answer_is_ours and index_answer_is_ours parse it as JSON without exceptions and check
 * its fields or text markers. inspect_instance ties the steps together: Free when no connection is
 * made, Ours when both answers are recognised, Foreign otherwise.
 */
#include "desktop/probe.h"

#include <algorithm>
#include <cctype>

#include <httplib.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velotrasan::desktop {

namespace {

// The socket check and the HTTP client both use this address, so the probes only reach services on
// this machine.
constexpr const char* LOOPBACK = "127.0.0.1";

std::string lower_ascii(std::string text) {
  // The cast to unsigned char keeps tolower from getting a negative value for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<nlohmann::json> parse_json_object(const std::string& body) {
  // The parser refuses invalid UTF-8, so a successful parse is valid UTF-8.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool is_string_equal(const nlohmann::json& object, const char* key, const std::string& expected) {
  auto it = object.find(key);
  // A missing key, a non-string value or a different text all give false.
  return it != object.end() && it->is_string() && it->get<std::string>() == expected;
}

bool is_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

const char* to_string(InstanceState state) {
  switch (state) {
    case InstanceState::Free: return "free";
    case InstanceState::Ours: return "ours";
    case InstanceState::Foreign: return "foreign";
  }
  // Reached only by a value outside the three enumerators.
  return "foreign";
}

#ifdef _WIN32
bool port_accepts_connections(int port, std::chrono::milliseconds timeout) {
  // Winsock is started once per process by this static initialiser; if it fails, every later call
  // returns false.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  // Non-blocking mode makes connect return WSAEWOULDBLOCK at once, so the wait is bounded by the
  // poll timeout.
  ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, LOOPBACK, &address.sin_addr);
  bool connected = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD fd{};
    fd.fd = s;
    fd.events = POLLWRNORM;
    // Writable means the connect finished, with success or failure; SO_ERROR tells which. A
    // timeout leaves connected false.
    if (WSAPoll(&fd, 1, static_cast<INT>(timeout.count())) == 1 && (fd.revents & POLLWRNORM)) {
      int error = 0;
      int length = sizeof error;
      connected = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
                  error == 0;
    }
  }
  closesocket(s);
  return connected;
}
#else
bool port_accepts_connections(int port, std::chrono::milliseconds timeout) {
  // Ports outside 1 to 65535 are refused before the conversion to 16 bits could cut them.
  if (port <= 0 || port > 65535) return false;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, LOOPBACK, &address.sin_addr);
  bool connected = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd fd{};
    fd.fd = s;
    fd.events = POLLOUT;
    int ready;
    do {
      // After a signal the poll restarts with the full timeout, so the total wait can exceed it.
      ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // 0 is a timeout; only one ready descriptor leads to checking SO_ERROR.
    if (ready == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(s);
  return connected;
}
#endif

std::optional<ProbeAnswer> probe_get(int port, const std::string& path, std::chrono::milliseconds timeout) {
  // cpp-httplib never reads proxy settings from the environment (no
  // http_proxy/HTTP_PROXY look-up) and no proxy is configured here, so the
  // request always goes straight to the loopback address.
  httplib::Client client(LOOPBACK, port);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  client.set_keep_alive(false);
  client.set_follow_location(false);
  httplib::Headers headers = {{"Accept", "application/json,text/html"},
                              {"User-Agent", "VelotrasanDesktop/1"}};

  ProbeAnswer answer;
  // The limit starts at the success cap and is set again once the status is known.
  std::size_t limit = HTTP_PROBE_MAX_BODY;
  bool cut = false;
  auto result = client.Get(
      path, headers,
      [&](const httplib::Response& response) {
        // This handler runs when the headers arrive, before any body data.
        answer.status = response.status;
        answer.content_type = response.get_header_value("Content-Type");
        // Error answers get the smaller cap.
        limit = response.status >= 400 ? HTTP_PROBE_MAX_ERROR_BODY : HTTP_PROBE_MAX_BODY;
        return true;
      },
      [&](const char* data, std::size_t length) {
        // room cannot go below zero, because reading stops as soon as the body reaches the limit:
        // with a limit of 65536, a body of 65000 and a chunk of 1000, only 536 bytes are added and
        // reading stops.
        std::size_t room = limit - answer.body.size();
        answer.body.append(data, std::min(room, length));
        if (answer.body.size() >= limit) {
          cut = true;
          return false;  // stop reading; what was read is the body
        }
        return true;
      });
  // Stopping the body reader makes the client report Canceled, and that case is kept as an answer
  // when the stop came from the size cut.
  if (!result && !(cut && result.error() == httplib::Error::Canceled)) return std::nullopt;
  // A status of 0 means the response handler never ran.
  if (answer.status == 0) return std::nullopt;
  return answer;
}

bool health_answer_is_ours(const ProbeAnswer& answer, const std::string& version) {
  if (answer.status != 200) return false;
  auto object = parse_json_object(answer.body);
  if (!object) return false;
  // The fields are checked in order, and the first mismatch gives false.
  if (!is_string_equal(*object, "version", version)) return false;
  if (!is_string_equal(*object, "status", "ok") && !is_string_equal(*object, "status", "degraded")) return false;
  auto checks = object->find("checks");
  if (checks == object->end() || !checks->is_array()) return false;
  return is_string(*object, "project_root") && is_string(*object, "runtime_root");
}

bool index_answer_is_ours(const ProbeAnswer& answer) {
  if (answer.status != 200) return false;
  // The content type is lowered and searched as a substring, so a value with a charset parameter
  // still matches.
  if (lower_ascii(answer.content_type).find("application/json") != std::string::npos) {
    auto object = parse_json_object(answer.body);
    if (object && is_string_equal(*object, "status", "ui_not_built") &&
        is_string_equal(*object, "api_docs", "/docs")) {
      return true;
    }
  }
  // A JSON answer without the fallback fields falls through to this marker check on the raw body.
  const std::string& body = answer.body;
  return body.find("Velotrasan") != std::string::npos && body.find("app-shell") != std::string::npos &&
         body.find("filo-planlama") != std::string::npos;
}

bool is_own_service(int port, std::chrono::milliseconds timeout, const std::string& version) {
  // The root page is only requested once the health answer matches, so a foreign service costs one
  // request, and at most two timeouts pass in all.
  auto health = probe_get(port, "/api/health", timeout);
  if (!health || !health_answer_is_ours(*health, version)) return false;
  auto index = probe_get(port, "/", timeout);
  return index && index_answer_is_ours(*index);
}

InstanceState inspect_instance(int port) {
  if (!port_accepts_connections(port, PORT_PROBE_TIMEOUT)) return InstanceState::Free;
  // The service check uses the default version argument.
  return is_own_service(port, HTTP_PROBE_TIMEOUT) ? InstanceState::Ours : InstanceState::Foreign;
}

}  // namespace velotrasan::desktop
