/*
 * Serves OSRM-style table requests on a loopback address. It answers with distances as
 * great-circle metres times a detour factor, and durations as those metres at a fixed speed, each
 * written with one decimal. The answer can be bent by a chosen fault: a standing one, or one-shot
 * ones taken first from a FIFO queue. The standing fault, the queue, the data version, the last
 * request's target and headers, and the in-flight client ports are shared under mutex_ between
 * server threads and the control methods or the /standin routes. Each table request takes its
 * fault, checks the query, applies faults that replace the whole response, and otherwise builds
 * the body through write_answer with an AnswerForm changed for that fault. start must run before
 * requests are served, and stop wakes waiting handlers before the server is stopped and its thread
 * joined.
 */
#include "tools/routing_standin/routing_standin.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace velotrasan::standin {

namespace {

// The mean Earth radius in metres.
constexpr double EARTH_RADIUS_M = 6'371'008.8;
constexpr double DEGREE = 3.14159265358979323846 / 180.0;
// One byte more than the client accepts.
constexpr std::size_t OVERSIZE_BYTES = 8'388'609;
// The longest time an oversize_stall response waits before it ends the connection, unless stop
// comes first.
constexpr long long STALL_LIMIT_MS = 60'000;

// Pairs are (lon, lat), so .second is the latitude. h is capped at 1 so rounding cannot push asin
// outside its domain. Example: one degree of longitude on the equator gives about 111 195 m.
double haversine_m(const std::pair<double, double>& a, const std::pair<double, double>& b) {
  const double lat1 = a.second * DEGREE;
  const double lat2 = b.second * DEGREE;
  const double s_lat = std::sin((lat2 - lat1) / 2.0);
  const double s_lon = std::sin((b.first - a.first) * DEGREE / 2.0);
  const double h = s_lat * s_lat + std::cos(lat1) * std::cos(lat2) * s_lon * s_lon;
  return 2.0 * EARTH_RADIUS_M * std::asin(std::min(1.0, std::sqrt(h)));
}

// Fixed notation with one decimal place: 1234.56 is written as "1234.6".
void append_decimal1(std::string& out, double value) {
  char buffer[48];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  out.append(buffer, result.ptr);
}

// Quotes and escapes the text as a JSON string literal.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

// Empty parts are kept: "a;;b" gives {"a", "", "b"} and "" gives {""}. An empty field therefore
// reaches the parsers and is rejected there.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The text must be fully consumed and finite. "1e999" fails with a range error, and "1.5x" fails
// because of its trailing text.
double parse_double(const std::string& text) {
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value))
    throw std::invalid_argument("not a coordinate value: " + text);
  return value;
}

// Accepts only a non-negative integer. "-1" parses but is rejected by the value check.
long long parse_count(const std::string& text) {
  long long value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0)
    throw std::invalid_argument("not a count: " + text);
  return value;
}

// "0;1;2" → indices below `count`; absent or "all" → every index.
std::vector<std::size_t> parse_indices(const httplib::Request& req, const char* name, std::size_t count) {
  std::vector<std::size_t> out;
  // Indices keep their order and may repeat: "2;0;2" gives {2, 0, 2}.
  const std::string text = req.has_param(name) ? req.get_param_value(name) : "all";
  if (text == "all") {
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(i);
    return out;
  }
  for (const std::string& part : split(text, ';')) {
    const long long index = parse_count(part);
    if (static_cast<std::size_t>(index) >= count) throw std::invalid_argument("index out of range: " + part);
    out.push_back(static_cast<std::size_t>(index));
  }
  return out;
}

// values is row-major with stride columns. Only the first rows_written rows are written.
// last_row_columns applies only when the row index is rows - 1, so it has effect only when that
// row is written. An override cell's text goes in verbatim in place of the number. Example: rows =
// 3, columns = 3, last_row_columns = 2 gives a last row of two cells.
void append_table(std::string& out, const std::vector<double>& values, std::size_t rows, std::size_t columns,
                  std::size_t rows_written, std::size_t last_row_columns,
                  const std::optional<AnswerForm::Override>& override_cell) {
  out += '[';
  for (std::size_t i = 0; i < rows_written; ++i) {
    if (i) out += ',';
    out += '[';
    const std::size_t width = i + 1 == rows ? last_row_columns : columns;
    for (std::size_t j = 0; j < width; ++j) {
      if (j) out += ',';
      if (override_cell && override_cell->row == i && override_cell->column == j)
        out += override_cell->text;
      else
        append_decimal1(out, values[i * columns + j]);
    }
    out += ']';
  }
  out += ']';
}

// The port in host byte order, or -1 for other families, which no real port matches.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Shuts down the accepted connection of this process whose local port is
// `local_port` and whose peer port is `peer_port`, found among the open
// descriptors; the peer then reads the end of the connection.
void shut_connection(int local_port, int peer_port) {
  // Walks this process's open descriptors. "." and "..", and any other non-numeric entry, fail the
  // strtol check.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    // getsockname fails on non-sockets, so those are skipped.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (port_of(local) != local_port) continue;
    // The listening socket shares the local port but has no peer, so getpeername fails and it is
    // left alone.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    // shutdown, not close: the descriptor stays open for the server, and the peer sees the
    // connection end.
    if (port_of(peer) == peer_port) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
}

// The OSRM error shape, a JSON object with code and message, under the given HTTP status.
void send_osrm_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"code", code}, {"message", message}}.dump(), "application/json");
}

}  // namespace

// The name is the text before the first colon. Plain modes must have no colon at all, so "close:"
// is rejected. code and data_version take any argument, empty included. negative_distance needs a
// finite number, kept as text so it is written exactly as given. The numeric modes need a
// non-negative integer, and status also needs 100..599. Example: "status:503" gives Fault{status,
// 503}. "delay:x" throws "not a count" from parse_count rather than "unknown fault mode".
Fault parse_fault(const std::string& mode) {
  using K = Fault::Kind;
  const std::size_t colon = mode.find(':');
  const std::string name = mode.substr(0, colon);
  const std::string argument = colon == std::string::npos ? std::string() : mode.substr(colon + 1);
  const bool has_argument = colon != std::string::npos;
  static const std::vector<std::pair<std::string, K>> plain = {{"none", K::none},
                                                               {"close", K::close},
                                                               {"non_json", K::non_json},
                                                               {"invalid_utf8", K::invalid_utf8},
                                                               {"not_object", K::not_object},
                                                               {"short_rows", K::short_rows},
                                                               {"short_duration_row", K::short_duration_row},
                                                               {"null_distance", K::null_distance},
                                                               {"null_duration", K::null_duration},
                                                               {"text_value", K::text_value},
                                                               {"negative", K::negative},
                                                               {"composition_jitter", K::composition_jitter},
                                                               {"huge", K::huge},
                                                               {"data_version_number", K::data_version_number},
                                                               {"oversize_stall", K::oversize_stall}};
  for (const auto& [text, kind] : plain)
    if (name == text && !has_argument) return Fault{kind, 0, {}};
  if (has_argument && name == "code") return Fault{K::code, 0, argument};
  if (has_argument && name == "data_version") return Fault{K::data_version, 0, argument};
  if (has_argument && name == "negative_distance") {
    double metres = 0.0;
    const auto parsed = std::from_chars(argument.data(), argument.data() + argument.size(), metres);
    if (parsed.ec == std::errc() && parsed.ptr == argument.data() + argument.size() && std::isfinite(metres))
      return Fault{K::negative_distance, 0, argument};
  }
  static const std::vector<std::pair<std::string, K>> numeric = {{"status", K::status},
                                                                 {"delay", K::delay},
                                                                 {"body_bytes", K::body_bytes},
                                                                 {"chunked_body_bytes", K::chunked_body_bytes}};
  for (const auto& [text, kind] : numeric)
    if (name == text && has_argument) {
      const long long number = parse_count(argument);
      // An out-of-range status breaks out of the loop to the unknown-mode throw.
      if (kind == K::status && (number < 100 || number > 599)) break;
      return Fault{kind, number, {}};
    }
  throw std::invalid_argument("unknown fault mode: " + mode);
}

// fault_ is parsed from options_.fault after the move, so it relies on options_ being initialised
// first, which follows from the member declaration order. A bad mode makes the constructor throw.
RoutingStandin::RoutingStandin(StandinOptions options)
    : options_(std::move(options)), fault_(parse_fault(options_.fault)), data_version_(options_.data_version) {}

RoutingStandin::~RoutingStandin() { stop(); }

// An IPv6 host goes in brackets. port_ is the port that start bound.
std::string RoutingStandin::base_url() const {
  return "http://" + (options_.host == "::1" ? std::string("[::1]") : options_.host) + ":" + std::to_string(port_);
}

// Parsing happens before the lock, so a bad mode throws and leaves the current fault unchanged.
void RoutingStandin::set_fault(const std::string& mode) {
  Fault fault = parse_fault(mode);
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

// Every mode is parsed before any is queued: a single bad mode queues none of them.
void RoutingStandin::queue_faults(const std::vector<std::string>& modes) {
  std::vector<Fault> faults;
  for (const std::string& mode : modes)
    faults.push_back(parse_fault(mode));
  std::lock_guard lock(mutex_);
  queued_.insert(queued_.end(), faults.begin(), faults.end());
}

// nullopt makes later answers leave out the data_version field.
void RoutingStandin::set_data_version(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  data_version_ = std::move(version);
}

std::string RoutingStandin::last_target() const {
  std::lock_guard lock(mutex_);
  return last_target_;
}

// The header name is matched without regard to case. The result is empty both when the header is
// absent and when its value is empty.
std::string RoutingStandin::last_header(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : last_headers_)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  return {};
}

// A queued fault is used once, in FIFO order. When the queue is empty, the standing fault_ applies
// to every request.
Fault RoutingStandin::next_fault() {
  std::lock_guard lock(mutex_);
  if (queued_.empty()) return fault_;
  Fault fault = queued_.front();
  queued_.pop_front();
  return fault;
}

// Records the client port for the whole of the handler, so that stop can shut that connection. It
// is removed again when the handler returns.
struct RoutingStandin::InFlight {
  RoutingStandin& standin;
  int port;
  InFlight(RoutingStandin& s, int p) : standin(s), port(p) {
    std::lock_guard lock(standin.mutex_);
    standin.in_flight_.insert(port);
  }
  ~InFlight() {
    std::lock_guard lock(standin.mutex_);
    standin.in_flight_.erase(standin.in_flight_.find(port));
  }
};

// Reads in_flight_ without locking, so the caller must hold mutex_, as stop does.
void RoutingStandin::drop_in_flight_connections() {
  for (const int client_port : in_flight_)
    shut_connection(port_, client_port);
}

// Returns true as soon as stop has been requested, and false once the wait times out. The
// predicate also covers a stop that came before the wait began.
bool RoutingStandin::wait_stopped_for(long long milliseconds) {
  std::unique_lock lock(mutex_);
  return stopped_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

// The plain answer under the given data version, with no fault applied.
std::string RoutingStandin::answer_body(const std::vector<std::pair<double, double>>& lon_lat,
                                        const std::vector<std::size_t>& sources,
                                        const std::vector<std::size_t>& destinations,
                                        const std::optional<std::string>& data_version) const {
  AnswerForm form;
  if (data_version) form.version_json = json_text(*data_version);
  return write_answer(lon_lat, sources, destinations, form);
}

// An m × n answer indexed i × n + j. The offset is added only to positive distances, so coincident
// points stay at 0. Durations use the metres before the offset. At 36 km/h (10 m/s), 1500 m takes
// 150 s.
std::string RoutingStandin::write_answer(const std::vector<std::pair<double, double>>& lon_lat,
                                         const std::vector<std::size_t>& sources,
                                         const std::vector<std::size_t>& destinations, const AnswerForm& form) const {
  const std::size_t m = sources.size();
  const std::size_t n = destinations.size();
  std::vector<double> distances(m * n);
  std::vector<double> durations(m * n);
  const double metres_per_second = options_.speed_kmh / 3.6;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double metres = haversine_m(lon_lat[sources[i]], lon_lat[destinations[j]]) * options_.detour_factor;
      distances[i * n + j] = metres > 0.0 ? metres + form.distance_offset_m : metres;
      durations[i * n + j] = metres / metres_per_second;
    }
  // short_rows drops the last row of both tables when there is at least one row.
  const std::size_t rows_written = form.short_rows && m > 0 ? m - 1 : m;
  std::string body;
  // Reserves room for about 20 characters per cell, to limit reallocations.
  body.reserve(64 + m * n * 20);
  body += R"({"code":)" + json_text(form.code);
  if (form.distances) {
    body += R"(,"distances":)";
    append_table(body, distances, m, n, rows_written, n, form.distance_override);
  }
  if (form.durations) {
    body += R"(,"durations":)";
    // short_duration_row shortens the last durations row by one cell. The distances table keeps
    // its full width.
    append_table(body, durations, m, n, rows_written, form.short_duration_row && n > 0 ? n - 1 : n,
                 form.duration_override);
  }
  // version_json is already JSON text, either a quoted string or a bare number, and is inserted as
  // it is.
  if (!form.version_json.empty()) body += R"(,"data_version":)" + form.version_json;
  body += '}';
  return body;
}

int RoutingStandin::start() {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *server_;

  server.Get(R"(/table/v1/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Counted before the query is checked, so rejected queries count too.
    ++table_requests_;
    const InFlight in_flight(*this, req.remote_port);
    std::optional<std::string> version;
    {
      std::lock_guard lock(mutex_);
      last_target_ = req.target;
      last_headers_.clear();
      for (const auto& [name, value] : req.headers)
        last_headers_.emplace(name, value);
      version = data_version_;
    }
    // The fault is taken before the query is checked, so a query rejected with 400 still uses up a
    // queued fault.
    const Fault fault = next_fault();
    using K = Fault::Kind;

    std::vector<std::pair<double, double>> lon_lat;
    std::vector<std::size_t> sources, destinations;
    bool want_distance = false, want_duration = false;
    try {
      // The coordinates come as "lon,lat;lon,lat;...". Each pair must split into exactly two
      // finite numbers within the longitude and latitude ranges.
      for (const std::string& pair : split(req.matches[2].str(), ';')) {
        const std::vector<std::string> parts = split(pair, ',');
        if (parts.size() != 2) throw std::invalid_argument("coordinate is not lon,lat: " + pair);
        const double lon = parse_double(parts[0]);
        const double lat = parse_double(parts[1]);
        if (lon < -180 || lon > 180 || lat < -90 || lat > 90) throw std::invalid_argument("coordinate out of range");
        lon_lat.emplace_back(lon, lat);
      }
      sources = parse_indices(req, "sources", lon_lat.size());
      destinations = parse_indices(req, "destinations", lon_lat.size());
      // With no annotations parameter, only durations are written. "distance,duration" asks for
      // both tables.
      for (const std::string& a :
           split(req.has_param("annotations") ? req.get_param_value("annotations") : "duration", ','))
        if (a == "distance")
          want_distance = true;
        else if (a == "duration")
          want_duration = true;
        else
          throw std::invalid_argument("unknown annotation: " + a);
    } catch (const std::invalid_argument& e) {
      // Invalid queries get this 400 reply whatever the fault.
      send_osrm_error(res, 400, "InvalidQuery", e.what());
      return;
    }

    // Faults handled here replace the whole response, except delay, which only postpones the
    // normal answer.
    switch (fault.kind) {
      case K::status:
        send_osrm_error(res, static_cast<int>(fault.number), "StandinFault", "Fault mode of the stand-in.");
        return;
      case K::delay:
        // Waits fault.number ms. If stop comes first, the handler returns without building an
        // answer.
        if (wait_stopped_for(fault.number)) return;
        break;
      case K::close:
        // The provider returns false on its first call, so the connection ends without a body.
        res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
        return;
      case K::non_json: res.set_content("<html><body>Bad Gateway</body></html>", "text/html"); return;
      case K::not_object: res.set_content(R"([{"code":"Ok"}])", "application/json"); return;
      case K::oversize_stall:
        // Announces OVERSIZE_BYTES of content but writes none of it. The provider blocks for up to
        // STALL_LIMIT_MS or until stop, then ends the connection.
        res.set_content_provider(OVERSIZE_BYTES, "application/json",
                                 [this](std::size_t, std::size_t, httplib::DataSink&) {
                                   wait_stopped_for(STALL_LIMIT_MS);
                                   return false;
                                 });
        return;
      default: break;
    }

    // Faults from here on change parts of the normal answer.
    AnswerForm form;
    form.distances = want_distance;
    form.durations = want_duration;
    if (version) form.version_json = json_text(*version);
    switch (fault.kind) {
      case K::code: form.code = fault.text; break;
      // A data_version fault overrides the configured version, including a version that is unset.
      case K::data_version: form.version_json = json_text(fault.text); break;
      case K::data_version_number: form.version_json = "42"; break;
      // Raw bytes written verbatim, bypassing json_text.
      case K::invalid_utf8: form.version_json = "\"v\xC3\x28\""; break;
      case K::short_rows: form.short_rows = true; break;
      case K::short_duration_row: form.short_duration_row = true; break;
      // The override always targets cell [0][0]. It has no effect when that table was not asked
      // for or has no written rows.
      case K::null_distance: form.distance_override = AnswerForm::Override{0, 0, "null"}; break;
      case K::null_duration: form.duration_override = AnswerForm::Override{0, 0, "null"}; break;
      case K::text_value: form.distance_override = AnswerForm::Override{0, 0, "\"12.5\""}; break;
      case K::negative: form.distance_override = AnswerForm::Override{0, 0, "-250.0"}; break;
      case K::negative_distance:
        form.distance_override = AnswerForm::Override{0, 0, fault.text};
        form.duration_override = AnswerForm::Override{0, 0, "0"};
        break;
      // Adds 0.1 m to every nonzero distance only when the coordinate count is odd. The same pair
      // is then 0.1 m longer in a 3-point request than in a 2-point one.
      case K::composition_jitter: form.distance_offset_m = lon_lat.size() % 2 == 1 ? 0.1 : 0.0; break;
      // 1e999 lies outside the range of a double, yet is written as a bare JSON number.
      case K::huge: form.duration_override = AnswerForm::Override{0, 0, "1e999"}; break;
      default: break;
    }
    std::string body = write_answer(lon_lat, sources, destinations, form);

    if (fault.kind == K::body_bytes || fault.kind == K::chunked_body_bytes) {
      const std::size_t target = static_cast<std::size_t>(fault.number);
      if (fault.kind == K::body_bytes) {
        // Pads with spaces up to target. A 300-byte body with target 1000 gets 700 spaces, and a
        // body already longer than target is left as it is.
        if (body.size() < target) body.append(target - body.size(), ' ');
        res.set_content(body, "application/json");
        return;
      }
      // Held in a shared_ptr because the provider lambda is stored and called after the handler
      // has returned.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_chunked_content_provider("application/json",
                                       [shared, target](std::size_t offset, httplib::DataSink& sink) {
                                         static const std::string spaces(64 * 1024, ' ');
                                         const std::size_t total = std::max(target, shared->size());
                                         if (offset >= total) {
                                           sink.done();
                                           return true;
                                         }
                                         if (offset < shared->size())
                                           return sink.write(shared->data() + offset, shared->size() - offset);
                                         return sink.write(spaces.data(), std::min(spaces.size(), total - offset));
                                       });
      return;
    }
    res.set_content(body, "application/json");
  });

  // Control routes for a stand-in run as its own process (demo, manual tests).
  server.Post("/standin/fault", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      set_fault(req.body);
      res.set_content("ok\n", "text/plain");
    } catch (const std::invalid_argument& e) {
      res.status = 400;
      res.set_content(std::string(e.what()) + "\n", "text/plain");
    }
  });
  server.Post("/standin/queue", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> modes;
    // One mode per line, blank lines skipped. queue_faults takes all of them or none.
    for (const std::string& line : split(req.body, '\n'))
      if (!line.empty()) modes.push_back(line);
    try {
      queue_faults(modes);
      res.set_content("ok\n", "text/plain");
    } catch (const std::invalid_argument& e) {
      res.status = 400;
      res.set_content(std::string(e.what()) + "\n", "text/plain");
    }
  });
  server.Post("/standin/data_version", [this](const httplib::Request& req, httplib::Response& res) {
    // An empty body clears the version, so later answers leave out data_version.
    set_data_version(req.body.empty() ? std::nullopt : std::optional<std::string>(req.body));
    res.set_content("ok\n", "text/plain");
  });
  server.Get("/standin/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"table_requests", table_requests()}}.dump(), "application/json");
  });

  // With port 0 the system picks a free port. For an explicit port, -1 marks a failed bind, and
  // both cases are checked by port_ <= 0.
  port_ = options_.port == 0 ? server.bind_to_any_port(options_.host)
                             : (server.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("routing stand-in cannot bind " + options_.host);
  // Captures a reference to the Server that server_ owns. It stays valid until stop has joined
  // this thread.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // A stop() before the server runs would be lost.
  while (!server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The port actually bound, which differs from options_.port when that was 0.
  return port_;
}

void RoutingStandin::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, together with shutting the in-flight connections, since that reads
    // in_flight_.
    stopping_ = true;
    drop_in_flight_connections();
  }
  // Wakes handlers waiting in a delay or a stall, so they can return before the server is stopped
  // and its thread joined.
  stopped_cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velotrasan::standin
