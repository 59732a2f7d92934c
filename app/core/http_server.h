#pragma once
// The server's connection front. The HTTP library gives each connection a
// worker thread for its whole life, from the first byte of a request head to
// the end of its keep-alive wait, so slow or idle clients can hold every
// worker. Here one reactor thread holds every connection that is not being
// answered: it reads request heads without blocking, under a total deadline
// and size limits, and hands a connection to a worker only once a whole head
// has arrived. After the answer the connection goes back to the reactor to
// wait for its next request. The library still parses the head, routes and
// writes the answer (through a stream over the bytes the reactor read).
//
// Refusals made before the library sees a request, each a JSON
// {"detail": {"message": ...}} answer that closes the connection:
//   408  the head did not arrive whole within `head_deadline`
//   431  the head passed `max_head_bytes` or `max_header_count` (reading stops there)
//   413  a declared body larger than `max_body_bytes` (before any body byte is
//        read, on every path and method), or a chunked body growing past it
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

namespace velotrasan::http {

struct ConnectionLimits {
  // From the first byte of a request head to its blank line.
  std::chrono::milliseconds head_deadline{5000};
  // A connection waiting for the first byte of a (next) request is closed after this.
  std::chrono::milliseconds idle_timeout{5000};
  // One wait for body bytes or for room to write the answer.
  std::chrono::milliseconds io_timeout{5000};
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_count = 100;
  std::uint64_t max_body_bytes = 1 << 20;
  // Connections held open at once; beyond it the longest idle ones are closed
  // first, then the oldest unfinished heads.
  std::size_t max_connections = 512;
  // Requests answered at once.
  std::size_t worker_threads = 64;
  std::size_t max_requests_per_connection = 100;
};

// Where a request head ends in the bytes received so far.
struct HeadScan {
  enum class Result { incomplete, complete, too_large };
  // Resumable state: the next byte to look at, where its line starts, lines seen.
  std::size_t position = 0;
  std::size_t line_start = 0;
  std::size_t lines = 0;
  // With `complete`: the head's length including its blank line.
  std::size_t length = 0;
  Result advance(std::string_view received, const ConnectionLimits& limits);
};

// The body framing of a request as the library reads it: "chunked" transfer
// coding, else a Content-Length (read as the library reads it), else none.
struct BodyFraming {
  enum class Kind { none, length, chunked } kind = Kind::none;
  std::uint64_t length = 0;
};
BodyFraming body_framing(const httplib::Request& req);

// The 413 message for a body over `limit` bytes.
std::string body_too_large_message(std::uint64_t limit);

// A complete answer, written by the front itself: status line, JSON
// refusal body, "Connection: close" and the security headers of every answer.
std::string refusal_message(int status, const std::string& message);

class FrontedServer : public httplib::Server {
public:
  explicit FrontedServer(ConnectionLimits limits = {});
  ~FrontedServer() override;
  FrontedServer(const FrontedServer&) = delete;
  FrontedServer& operator=(const FrontedServer&) = delete;

  const ConnectionLimits& limits() const { return limits_; }
  // Set before listening.
  void set_limits(const ConnectionLimits& limits);
  // The application's pre-routing step; runs after the front's body limit.
  void set_request_filter(HandlerWithResponse filter);
  // The library listens with a short fixed backlog; widened after binding.
  void widen_backlog(int backlog);
  // Connections open at this moment (held by the reactor or being answered).
  std::size_t open_connections() const;

  class Front;

private:
  bool process_and_close_socket(socket_t sock) override;
  bool refuse_oversized_body(const httplib::Request& req, httplib::Response& res) const;

  friend class Front;
  ConnectionLimits limits_;
  HandlerWithResponse filter_;
  std::shared_ptr<Front> front_;
};

}  // namespace velotrasan::http
