#pragma once
// HTTP spoken byte by byte over a loopback socket, for requests no client
// library would send (lying lengths, smuggled requests, broken encodings).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace velotrasan::testing {

// Raw exchange on a fresh connection: sends `request`, then reads the
// answer until the server closes or `timeout_ms` passes without data. With
// `end_sending` the client's side of the connection is closed after the
// request (the server then sees the end of what was sent).
inline std::string raw_exchange(int port, const std::string& request, int timeout_ms = 10000,
                                bool end_sending = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

inline std::string answer_body(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Sends each request on one connection after the answer to the one before
// has arrived whole (its head and Content-Length bytes), and returns the
// answers one after the other. Stops early when the server closes or stays
// silent for `timeout_ms`.
inline std::string raw_sequence(int port, const std::vector<std::string>& requests, int timeout_ms = 3000) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return all;
  }
  for (const std::string& request : requests) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    std::string answer;
    bool whole = false;
    char buf[4096];
    while (!whole) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      const auto head_end = answer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::size_t length = 0;
      if (auto at = answer.find("Content-Length: "); at != std::string::npos && at < head_end)
        length = std::strtoul(answer.c_str() + at + 16, nullptr, 10);
      whole = answer.size() >= head_end + 4 + length;
    }
    all += answer;
    if (!whole) break;
  }
  ::close(fd);
  return all;
}

}  // namespace velotrasan::testing
