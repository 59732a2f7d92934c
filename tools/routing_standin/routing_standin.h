#pragma once
// A stand-in for the OSRM routing engine: answers the table request on a
// loopback port with synthetic values (great-circle distance times a detour
// factor, duration from a constant speed) and can be switched into fault
// modes. It is the engine of the tests, the benchmarks and the demo; its
// values are not road data.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velotrasan::standin {

struct StandinOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::optional<std::string> data_version = "routing-standin";
  double detour_factor = 1.3;
  double speed_kmh = 60.0;
  std::string fault = "none";  // the lasting fault mode, see parse_fault
};

// A fault mode. Texts:
//   none                   normal answers
//   status:NNN             HTTP status NNN with an OSRM-like error body
//   delay:MS               waits MS milliseconds, then answers normally
//   close                  sends the status line and headers, then drops the connection
//   non_json               a body that is not JSON
//   invalid_utf8           a JSON text with an ill-formed UTF-8 byte in a string
//   not_object             a JSON list
//   code:TEXT              "code" set to TEXT (e.g. "NoTable")
//   short_rows             one row too few in both tables
//   short_duration_row     the last durations row one value short
//   null_distance          one distance null (unreachable pair)
//   null_duration          one duration null
//   text_value             one distance given as a JSON text
//   negative               one distance strongly negative (-250 m)
//   negative_distance:M    the first cell's distance M metres (e.g. -1.8) and its duration 0,
//                          as the engine answers two points snapped onto the same road segment
//   composition_jitter     every distance 0.1 m longer when the request holds an odd number
//                          of coordinates: the answer depends slightly on the request's make-up
//   huge                   one duration 1e999 (outside the range of a double)
//   data_version:TEXT      "data_version" set to TEXT for this answer
//   data_version_number    "data_version" given as a number
//   body_bytes:N           a valid answer padded with spaces to exactly N bytes, with Content-Length
//   chunked_body_bytes:N   the same, sent chunked without Content-Length
//   oversize_stall         declares a Content-Length of 8 MiB + 1, then sends nothing until stopped
struct Fault {
  enum class Kind {
    none,
    status,
    delay,
    close,
    non_json,
    invalid_utf8,
    not_object,
    code,
    short_rows,
    short_duration_row,
    null_distance,
    null_duration,
    text_value,
    negative,
    negative_distance,
    composition_jitter,
    huge,
    data_version,
    data_version_number,
    body_bytes,
    chunked_body_bytes,
    oversize_stall
  };
  Kind kind = Kind::none;
  long long number = 0;  // status, delay in milliseconds, body size
  std::string text;      // code, data version, the negative distance as written
};
// Throws std::invalid_argument for an unknown mode.
Fault parse_fault(const std::string& mode);

// How an answer is written: the normal form, or one broken by a fault.
struct AnswerForm {
  struct Override {  // one value written as this text instead of its number
    std::size_t row = 0, column = 0;
    std::string text;
  };
  std::string code = "Ok";
  bool distances = true;
  bool durations = true;
  bool short_rows = false;          // one row too few in both tables
  bool short_duration_row = false;  // the last durations row one value short
  double distance_offset_m = 0.0;   // added to every distance
  std::optional<Override> distance_override;
  std::optional<Override> duration_override;
  std::string version_json;  // the data_version value as JSON; empty: left out
};

class RoutingStandin {
public:
  explicit RoutingStandin(StandinOptions options = {});
  ~RoutingStandin();  // stops
  RoutingStandin(const RoutingStandin&) = delete;
  RoutingStandin& operator=(const RoutingStandin&) = delete;

  // Binds and serves on a thread of its own; returns the port.
  int start();
  // Stops serving. Requests still in flight get no answer: their
  // connections are dropped, as when the engine's process ends.
  void stop();
  int port() const noexcept { return port_; }
  std::string base_url() const;

  // The lasting fault mode (until changed).
  void set_fault(const std::string& mode);
  // Fault modes used once each, by the next table requests in order, before
  // the lasting mode applies again.
  void queue_faults(const std::vector<std::string>& modes);
  void set_data_version(std::optional<std::string> version);
  // Table requests received (answered or not).
  std::size_t table_requests() const noexcept { return table_requests_.load(); }
  // Request target (path and query, as received) of the latest table request.
  std::string last_target() const;
  // A header of the latest table request ("" when absent).
  std::string last_header(const std::string& name) const;

  // The body of a normal answer for coordinates given as (longitude,
  // latitude) pairs; exposed for the benchmark.
  std::string answer_body(const std::vector<std::pair<double, double>>& lon_lat,
                          const std::vector<std::size_t>& sources, const std::vector<std::size_t>& destinations,
                          const std::optional<std::string>& data_version) const;

private:
  std::string write_answer(const std::vector<std::pair<double, double>>& lon_lat,
                           const std::vector<std::size_t>& sources, const std::vector<std::size_t>& destinations,
                           const AnswerForm& form) const;
  Fault next_fault();
  bool wait_stopped_for(long long milliseconds);  // true when stopped meanwhile
  // Registers a request in flight by its client port, until the guard ends.
  struct InFlight;
  void drop_in_flight_connections();  // under mutex_

  StandinOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  Fault fault_;
  std::deque<Fault> queued_;
  std::optional<std::string> data_version_;
  std::string last_target_;
  std::multimap<std::string, std::string> last_headers_;
  std::multiset<int> in_flight_;  // client ports of the requests being answered
  std::atomic<std::size_t> table_requests_{0};
};

}  // namespace velotrasan::standin
