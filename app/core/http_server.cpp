#include "app/core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/core/http.h"
#include "app/core/text.h"

namespace velotrasan::http {

namespace {

using Clock = std::chrono::steady_clock;

// After a refusal or a closing answer, what the client still sends is read
// and dropped for this long (at most LINGER_BYTES), so that the answer is not
// lost to a reset caused by unread bytes.
constexpr std::chrono::milliseconds LINGER_TIME{1000};
constexpr std::uint64_t LINGER_BYTES = 4 << 20;
// Chunk sizes and line ends of a chunked body, beyond its payload.
constexpr std::uint64_t CHUNK_FRAMING_ALLOWANCE = 1 << 20;
constexpr std::size_t READ_SIZE = 16 * 1024;

const char* reason_phrase(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Writes all of `data` to a non-blocking socket, waiting up to `timeout`
// whenever its buffer is full.
bool send_all(int fd, const char* data, std::size_t size, std::chrono::milliseconds timeout) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, timeout)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

HeadScan::Result HeadScan::advance(std::string_view received, const ConnectionLimits& limits) {
  // Line 0 is the request line; the head ends at the first later line that
  // is exactly CR LF, as the library reads it.
  for (; position < received.size(); ++position) {
    if (position >= limits.max_head_bytes) return Result::too_large;
    if (received[position] != '\n') continue;
    const std::size_t line_length = position + 1 - line_start;
    if (lines >= 1 && line_length == 2 && received[line_start] == '\r') {
      length = position + 1;
      ++position;
      return Result::complete;
    }
    // `lines` counts the request line, so this line is header number `lines`.
    if (lines > limits.max_header_count) return Result::too_large;
    ++lines;
    line_start = position + 1;
  }
  return Result::incomplete;
}

BodyFraming body_framing(const httplib::Request& req) {
  BodyFraming framing;
  if (ascii_lower(std::string(trim_ascii(req.get_header_value("Transfer-Encoding")))) == "chunked") {
    framing.kind = BodyFraming::Kind::chunked;
  } else if (req.has_header("Content-Length")) {
    // As the library reads it (strtoull: "-1" is a huge length, garbage 0).
    framing.kind = BodyFraming::Kind::length;
    framing.length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  }
  return framing;
}

std::string body_too_large_message(std::uint64_t limit) {
  return "İstek gövdesi izin verilen en büyük boyutu (" + std::to_string(limit >> 20) + " MB) aşıyor.";
}

std::string refusal_message(int status, const std::string& message) {
  httplib::Response res;
  send_refusal(res, status, message);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Security-Policy: " + std::string(DATA_CSP) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + res.body;
}

namespace {

struct Connection {
  int fd = -1;
  std::atomic<std::size_t>* open = nullptr;
  std::string in;  // received, not yet given to the library
  HeadScan scan;
  enum class Phase { idle, head, lingering } phase = Phase::idle;
  Clock::time_point since;     // start of the phase
  Clock::time_point deadline;  // end of the phase
  std::size_t served = 0;
  bool peer_closed = false;
  std::uint64_t discarded = 0;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;

  Connection(int socket, std::atomic<std::size_t>& counter) : fd(socket), open(&counter) { ++*open; }
  ~Connection() {
    if (fd >= 0) ::close(fd);
    --*open;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void enter(Phase next, std::chrono::milliseconds limit) {
    phase = next;
    since = Clock::now();
    deadline = since + limit;
  }
};
using ConnectionPtr = std::unique_ptr<Connection>;

// One request of a connection as the library reads and answers it: first
// the bytes the reactor received (the whole head, perhaps more), then the
// socket, waiting at most io_timeout each time. The body is cut to its
// framing, so the library never reads into a next request (nor waits for the
// end of the connection when a request has no length).
class ConnectionStream final : public httplib::Stream {
public:
  ConnectionStream(Connection& c, const ConnectionLimits& limits) : c_(c), limits_(limits) {}

  bool is_readable() const override { return pos_ < c_.in.size() || wait_ready(c_.fd, POLLIN, limits_.io_timeout); }
  bool is_writable() const override {
    return !refused_ && !write_failed_ && wait_ready(c_.fd, POLLOUT, limits_.io_timeout);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (refused_ || read_failed_) return -1;
    std::size_t want = size;
    if (in_body_) {
      if (framing_.kind == BodyFraming::Kind::none) return 0;
      if (framing_.kind == BodyFraming::Kind::length) {
        const std::uint64_t left = framing_.length - body_read_;
        if (left == 0) return 0;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
      }
    }
    ssize_t n = 0;
    if (pos_ < c_.in.size()) {
      n = static_cast<ssize_t>(std::min(want, c_.in.size() - pos_));
      std::memcpy(ptr, c_.in.data() + pos_, static_cast<std::size_t>(n));
      pos_ += static_cast<std::size_t>(n);
    } else {
      for (;;) {
        n = ::recv(c_.fd, ptr, want, 0);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(c_.fd, POLLIN, limits_.io_timeout)) continue;
        // A body that stops arriving: the answer (400) may still be written.
        read_failed_ = true;
        return -1;
      }
      if (n == 0) c_.peer_closed = true;
    }
    if (in_body_) {
      body_read_ += static_cast<std::uint64_t>(n);
      if (framing_.kind == BodyFraming::Kind::chunked &&
          body_read_ > limits_.max_body_bytes + CHUNK_FRAMING_ALLOWANCE) {
        refuse(413, body_too_large_message(limits_.max_body_bytes));
        return -1;
      }
    }
    return n;
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (refused_ || write_failed_) return -1;
    if (!send_all(c_.fd, ptr, size, limits_.io_timeout)) {
      write_failed_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  // The library refuses (500) a socket number at or above FD_SETSIZE, a
  // limit of its select(); this stream never selects, so the number is
  // given only below that limit.
  socket_t socket() const override { return c_.fd < FD_SETSIZE ? c_.fd : 0; }

  // Called once the head is parsed.
  void begin_body(const BodyFraming& framing) {
    framing_ = framing;
    in_body_ = true;
  }
  // The whole request, body included, was read: the connection may carry the next one.
  bool request_read() const {
    if (!in_body_ || refused_ || read_failed_ || write_failed_) return false;
    if (framing_.kind == BodyFraming::Kind::none) return true;
    if (framing_.kind == BodyFraming::Kind::length) return body_read_ == framing_.length;
    return false;  // chunked: its end is the library's to find; such connections are closed
  }
  bool refused() const { return refused_; }
  std::size_t consumed() const { return pos_; }

private:
  void refuse(int status, const std::string& message) {
    const std::string answer = refusal_message(status, message);
    send_all(c_.fd, answer.data(), answer.size(), limits_.io_timeout);
    refused_ = true;
  }

  Connection& c_;
  const ConnectionLimits& limits_;
  std::size_t pos_ = 0;
  bool in_body_ = false;
  BodyFraming framing_;
  std::uint64_t body_read_ = 0;
  bool refused_ = false;
  bool read_failed_ = false;
  bool write_failed_ = false;
};

}  // namespace

class FrontedServer::Front {
public:
  explicit Front(FrontedServer& server) : server_(server), limits_(server.limits_) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    reactor_ = std::thread([this] { run_reactor(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.worker_threads); ++i)
      workers_.emplace_back([this] { run_worker(); });
  }
  ~Front() {
    shutdown();
    ::close(epoll_);
    ::close(wake_);
  }

  std::size_t open() const { return open_.load(); }

  // A connection just accepted.
  void adopt(int fd) {
    auto c = std::make_unique<Connection>(fd, open_);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      address_text(address, c->remote_ip, c->remote_port);
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      address_text(address, c->local_ip, c->local_port);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Small answers go out at once instead of waiting for the peer's
    // delayed acknowledgement.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    c->enter(Connection::Phase::idle, limits_.idle_timeout);
    hand_to_reactor(std::move(c));
  }

  // Stops reading new requests, lets the workers finish the requests they
  // have, and closes every connection.
  void shutdown() { std::call_once(shutdown_once_, [this] { stop_all(); }); }

private:
  void stop_all() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_cv_.notify_all();
    wake();
    for (auto& t : workers_) t.join();
    if (reactor_.joinable()) reactor_.join();
    std::lock_guard lock(mutex_);
    inbox_.clear();
    ready_.clear();
    held_.clear();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void hand_to_reactor(ConnectionPtr c) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // closed here
      inbox_.push_back(std::move(c));
    }
    wake();
  }

  // ---- reactor thread ----

  void run_reactor() {
    std::array<epoll_event, 64> events{};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_) {
          std::uint64_t value = 0;
          [[maybe_unused]] const ssize_t r = ::read(wake_, &value, sizeof value);
          continue;
        }
        on_readable(fd);
      }
      take_inbox();
      sweep();
    }
  }

  void take_inbox() {
    std::vector<ConnectionPtr> arrived;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(inbox_);
    }
    for (auto& c : arrived) {
      make_room();
      if (c->phase == Connection::Phase::lingering) {
        hold(std::move(c));
        continue;
      }
      // Bytes of a next request may have come with the last one.
      if (!c->in.empty()) {
        if (c->phase == Connection::Phase::idle) c->enter(Connection::Phase::head, limits_.head_deadline);
        if (examine(c)) continue;
      }
      hold(std::move(c));
    }
  }

  void hold(ConnectionPtr c) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = c->fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &event) != 0) return;  // closed
    const int fd = c->fd;
    held_[fd] = std::move(c);
  }

  ConnectionPtr release(int fd) {
    auto it = held_.find(fd);
    if (it == held_.end()) return nullptr;
    ConnectionPtr c = std::move(it->second);
    held_.erase(it);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return c;
  }

  // Beyond max_connections, closes held connections: those closing first,
  // then the longest idle, then the oldest unfinished heads.
  void make_room() {
    while (open_.load() > limits_.max_connections && !held_.empty()) {
      int victim = -1;
      int victim_rank = 3;
      Clock::time_point victim_since{};
      for (const auto& [fd, c] : held_) {
        const int rank = c->phase == Connection::Phase::lingering ? 0 : c->phase == Connection::Phase::idle ? 1 : 2;
        if (rank < victim_rank || (rank == victim_rank && c->since < victim_since)) {
          victim = fd;
          victim_rank = rank;
          victim_since = c->since;
        }
      }
      release(victim);
    }
  }

  void on_readable(int fd) {
    auto it = held_.find(fd);
    if (it == held_.end()) return;
    Connection& c = *it->second;
    char buffer[READ_SIZE];
    if (c.phase == Connection::Phase::lingering) {
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.discarded += static_cast<std::uint64_t>(n);
          if (c.discarded > LINGER_BYTES) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
      }
      release(fd);
      return;
    }
    while (c.in.size() <= limits_.max_head_bytes) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (c.phase == Connection::Phase::idle) c.enter(Connection::Phase::head, limits_.head_deadline);
        c.in.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        release(fd);
        return;
      }
      c.peer_closed = true;
      break;
    }
    if (c.in.empty() && c.peer_closed) {
      release(fd);
      return;
    }
    ConnectionPtr taken = release(fd);
    if (!examine(taken)) {
      if (taken->peer_closed) return;  // an unfinished head that will never end
      hold(std::move(taken));
    }
  }

  // Acts on a head that is whole (to a worker) or too large (431). Returns
  // whether the connection was taken; otherwise it is still `c`'s.
  bool examine(ConnectionPtr& c) {
    switch (c->scan.advance(c->in, limits_)) {
      case HeadScan::Result::complete:
        dispatch(std::move(c));
        return true;
      case HeadScan::Result::too_large:
        refuse(std::move(c), 431, "İstek başlıkları izin verilen sınırı aşıyor.");
        return true;
      case HeadScan::Result::incomplete:
        return false;
    }
    return false;
  }

  void dispatch(ConnectionPtr c) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(c));
    }
    ready_cv_.notify_one();
  }

  // Answers from the reactor itself and closes.
  void refuse(ConnectionPtr c, int status, const std::string& message) {
    const std::string answer = refusal_message(status, message);
    // The answer fits an empty socket buffer; a client that does not read
    // it is not waited for.
    [[maybe_unused]] const ssize_t n = ::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    linger(std::move(c));
  }

  void linger(ConnectionPtr c) {
    ::shutdown(c->fd, SHUT_WR);
    c->in.clear();
    c->in.shrink_to_fit();
    c->enter(Connection::Phase::lingering, LINGER_TIME);
    hold(std::move(c));
  }

  void sweep() {
    const auto now = Clock::now();
    if (now - last_sweep_ < std::chrono::milliseconds(50)) return;
    last_sweep_ = now;
    std::vector<int> expired;
    for (const auto& [fd, c] : held_)
      if (now >= c->deadline) expired.push_back(fd);
    for (int fd : expired) {
      ConnectionPtr c = release(fd);
      if (c->phase == Connection::Phase::head)
        refuse(std::move(c), 408, "İstek başlıkları zamanında tamamlanmadı; bağlantı kapatıldı.");
    }
  }

  // ---- worker threads ----

  void run_worker() {
    for (;;) {
      ConnectionPtr c;
      {
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        if (ready_.empty()) return;
        c = std::move(ready_.front());
        ready_.pop_front();
      }
      try {
        serve(std::move(c));
      } catch (...) {
        // Out of memory or the like while answering: the connection (closed
        // with its owner) is given up, the worker goes on.
      }
    }
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Answers the request whose head is at the start of c->in.
  void serve(ConnectionPtr c) {
    ConnectionStream stream(*c, limits_);
    const bool last = c->served + 1 >= limits_.max_requests_per_connection || stopping();
    bool closed_by_client = false;
    take_close_request();
    const bool written = server_.process_request(stream, last, closed_by_client,
                                                 [&](httplib::Request& req) { stream.begin_body(body_framing(req)); });
    ++c->served;
    const bool close_asked = take_close_request();
    if (!written || last || closed_by_client || close_asked || !stream.request_read() || c->peer_closed) {
      if (stopping()) return;  // closed here
      ::shutdown(c->fd, SHUT_WR);
      c->enter(Connection::Phase::lingering, LINGER_TIME);
      c->in.clear();
      hand_to_reactor(std::move(c));
      return;
    }
    c->in.erase(0, stream.consumed());
    c->scan = HeadScan{};
    c->enter(c->in.empty() ? Connection::Phase::idle : Connection::Phase::head,
             c->in.empty() ? limits_.idle_timeout : limits_.head_deadline);
    hand_to_reactor(std::move(c));
  }

  FrontedServer& server_;
  const ConnectionLimits limits_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<std::size_t> open_{0};

  std::mutex mutex_;
  bool stopping_ = false;
  std::once_flag shutdown_once_;
  std::vector<ConnectionPtr> inbox_;  // to the reactor
  std::deque<ConnectionPtr> ready_;   // to the workers
  std::condition_variable ready_cv_;

  // Reactor thread only.
  std::unordered_map<int, ConnectionPtr> held_;
  Clock::time_point last_sweep_ = Clock::now();

  std::thread reactor_;
  std::vector<std::thread> workers_;
};

namespace {

// The library's queue for accepted sockets: each is handed to the front at once.
class FrontQueue : public httplib::TaskQueue {
public:
  explicit FrontQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

private:
  std::function<void()> on_shutdown_;
};

std::mutex front_mutex;

}  // namespace

FrontedServer::FrontedServer(ConnectionLimits limits) {
  set_limits(limits);
  new_task_queue = [this]() -> httplib::TaskQueue* {
    auto front = std::make_shared<Front>(*this);
    {
      std::lock_guard lock(front_mutex);
      front_ = front;
    }
    return new FrontQueue([this, front] {
      front->shutdown();
      std::lock_guard lock(front_mutex);
      if (front_ == front) front_.reset();
    });
  };
  Server::set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (refuse_oversized_body(req, res)) return HandlerResponse::Handled;
    return filter_ ? filter_(req, res) : HandlerResponse::Unhandled;
  });
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { add_security_headers(res); });
  // A client that waits for "100 Continue" before sending a body too large
  // gets the refusal instead.
  set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuse_oversized_body(req, res) ? res.status : 100;
  });
}

FrontedServer::~FrontedServer() {
  std::shared_ptr<Front> front;
  {
    std::lock_guard lock(front_mutex);
    front.swap(front_);
  }
  if (front) front->shutdown();
}

void FrontedServer::set_limits(const ConnectionLimits& limits) {
  limits_ = limits;
  // What the Keep-Alive header of each answer announces.
  keep_alive_max_count_ = limits.max_requests_per_connection;
  keep_alive_timeout_sec_ =
      std::max<time_t>(1, static_cast<time_t>(std::chrono::ceil<std::chrono::seconds>(limits.idle_timeout).count()));
}

void FrontedServer::set_request_filter(HandlerWithResponse filter) { filter_ = std::move(filter); }

void FrontedServer::widen_backlog(int backlog) {
  const auto sock = svr_sock_.load();
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

std::size_t FrontedServer::open_connections() const {
  std::lock_guard lock(front_mutex);
  return front_ ? front_->open() : 0;
}

bool FrontedServer::process_and_close_socket(socket_t sock) {
  std::shared_ptr<Front> front;
  {
    std::lock_guard lock(front_mutex);
    front = front_;
  }
  if (!front) {
    ::close(sock);
    return false;
  }
  front->adopt(sock);
  return true;
}

bool FrontedServer::refuse_oversized_body(const httplib::Request& req, httplib::Response& res) const {
  const BodyFraming framing = body_framing(req);
  if (framing.kind != BodyFraming::Kind::length || framing.length <= limits_.max_body_bytes) return false;
  send_refusal(res, 413, body_too_large_message(limits_.max_body_bytes));
  close_after_answer(req, res);
  return true;
}

}  // namespace velotrasan::http
