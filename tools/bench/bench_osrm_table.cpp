// Time of the OSRM table client for full blocks against the stand-in routing
// engine, next to the engine's own answer time: the same request fetched
// with a bare HTTP GET (no checks, no parsing) and the stand-in's own
// computation of the answer body. Also the time the client spends reading
// and checking the answer body alone. Prints milliseconds (medians);
// asserts nothing.
//
//   bench_osrm_table [rounds]   (default 40)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/osrm/osrm_provider.h"
#include "tools/routing_standin/routing_standin.h"

namespace {

using velotrasan::Coordinate;
using velotrasan::osrm::OsrmProvider;
using velotrasan::standin::RoutingStandin;

template <class F>
double milliseconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Points spread over Turkey, the same in every run.
std::vector<Coordinate> points(std::size_t count) {
  std::vector<Coordinate> out;
  std::uint64_t state = 0x5EED;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({36.0 + 6.0 * next(), 26.0 + 18.0 * next()});
  return out;
}

void run(RoutingStandin& engine, std::size_t rows, std::size_t columns, int rounds) {
  const std::vector<Coordinate> all = points(rows + columns);
  const std::vector<Coordinate> sources(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(rows));
  const std::vector<Coordinate> destinations(all.begin() + static_cast<std::ptrdiff_t>(rows), all.end());
  const OsrmProvider provider(engine.base_url(), "driving", 60.0);
  const std::string target = velotrasan::osrm::table_request_target("driving", sources, destinations);

  std::vector<std::pair<double, double>> lon_lat;
  for (const Coordinate& c : all)
    lon_lat.emplace_back(c.longitude, c.latitude);
  std::vector<std::size_t> source_index, destination_index;
  for (std::size_t i = 0; i < rows; ++i)
    source_index.push_back(i);
  for (std::size_t j = 0; j < columns; ++j)
    destination_index.push_back(rows + j);

  std::vector<double> compute, raw, client, checks;
  std::size_t body_bytes = 0;
  std::string body;
  for (int round = -3; round < rounds; ++round) {  // three rounds of warm-up
    const double c = milliseconds(
        [&] { body_bytes = engine.answer_body(lon_lat, source_index, destination_index, "routing-standin").size(); });
    const double r = milliseconds([&] {
      httplib::Client http("127.0.0.1", engine.port());
      http.set_url_encode(false);
      auto res = http.Get(target, {{"Accept", "application/json"}});
      if (!res || res->status != 200) std::abort();
      body = res->body;
    });
    const double k = milliseconds([&] {
      if (velotrasan::osrm::parse_table_answer(body, rows, columns).rows() != rows) std::abort();
    });
    const double p = milliseconds([&] {
      if (provider.table(sources, destinations).rows() != rows) std::abort();
    });
    if (round < 0) continue;
    compute.push_back(c);
    raw.push_back(r);
    client.push_back(p);
    checks.push_back(k);
  }
  const double raw_ms = median(raw);
  const double client_ms = median(client);
  std::printf(
      "%3zu x %-3zu  body %6.1f KiB | stand-in: computes %6.2f ms, answers a bare GET in %6.2f ms | "
      "provider.table %6.2f ms (%+5.1f %%), of which reading and checking the body %5.2f ms (%4.1f %%)\n",
      rows, columns, static_cast<double>(body_bytes) / 1024.0, median(compute), raw_ms, client_ms,
      100.0 * (client_ms - raw_ms) / raw_ms, median(checks), 100.0 * median(checks) / raw_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  RoutingStandin engine;
  engine.start();
  std::printf("OSRM table client against the stand-in routing engine, medians of %d rounds\n", rounds);
  run(engine, 100, 100, rounds);
  run(engine, 50, 50, rounds);
  run(engine, 1, 1, rounds);
  return 0;
}
