// bench_stage2_routes: the service side of the Stage 2 route modes.
//   - the cancel query as an engine sees it (a read of the flag the service
//     shares with the engine process), per query;
//   - how long a cancel takes to end an engine that never asks (kill of its
//     process group after the grace period) and one that asks;
//   - the verification of a month of route rows of the sample size
//     (1 500 stores, 973 districts, 16 centres, one tour per visit).
//   bench_stage2_routes [stores] [districts] [centres]
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "app/stage2/stage2_demand.h"
#include "app/stage2/stage2_engine.h"
#include "app/stage2/stage2_route_check.h"
#include "tests/support/temp_dir.h"
#include "tools/bench/bench_timing.h"

namespace {

using namespace velotrasan;
using nlohmann::json;

// The engine module that Stage2RouteEngine runs from the temp folder. Mode "poll" calls the cancel
// callback 20 000 times and reports the mean microseconds per call in its summary. Mode
// "poll_until_cancel" checks the callback once a millisecond and raises InterruptedError once it
// returns true. Every other mode, "sleep" here, sleeps 600 s and never asks, so only a forced end
// from the service stops it.
const char* ENGINE = R"PY(
import time
def solve_single_depot(depot_id, mode, cancel_callback, **kw):
    if mode == "poll":
        n = 20000
        start = time.perf_counter()
        for _ in range(n):
            cancel_callback()
        return True, [], {"per_query_us": (time.perf_counter() - start) / n * 1e6}
    if mode == "poll_until_cancel":
        while not cancel_callback():
            time.sleep(0.001)
        raise InterruptedError("iptal")
    time.sleep(600)
)PY";

// Seconds from setting the cancel flag to the end of the engine call.
double cancel_seconds(Stage2RouteEngine& engine, const std::string& mode) {
  // The cancel flag the callback reads. It is atomic because the canceller thread writes it while
  // the thread inside solve reads it.
  std::atomic<bool> flag{false};
  // Written just before the flag is raised, so the measured span covers only the reaction to the
  // cancel and not the 300 ms lead-in.
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    // The 300 ms delay lets the engine process start and reach its polling loop or its sleep
    // before the cancel arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_at = std::chrono::steady_clock::now();
    flag = true;
  });
  // solve blocks until the engine ends. The lambda is the cancel query the service hands to the
  // engine.
  auto answer = engine.solve({{"depot_id", "1"}, {"mode", mode}}, "1", [&] { return flag.load(); });
  // Read before join, so the time spent joining the canceller is not counted.
  double seconds = bench::seconds_since(set_at);
  canceller.join();
  // A non-empty answer means the engine returned normally rather than being stopped by the cancel,
  // and the note says so next to the time.
  if (answer) std::printf("  (the engine answered instead of being cancelled)\n");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // std::stoi throws on non-numeric text, and nothing here catches it.
  const int stores = argc > 1 ? std::stoi(argv[1]) : 1500;
  const int districts = argc > 2 ? std::stoi(argv[2]) : 973;
  const int centres = argc > 3 ? std::stoi(argv[3]) : 16;

  testing::TempDir dir;
  const fs::path script = dir.write("engine.py", ENGINE);
  {
    // Each block builds its own engine. This one serves the per-query poll figure and then the
    // cancel of an engine that asks.
    Stage2RouteEngine engine(stage2_engine_host_options("/usr/bin/python3", dir.path()), script, "bench_engine", false);
    // The callback never reports a cancel, so the poll mode runs to its normal return and answer
    // is dereferenced without a check.
    auto answer = engine.solve({{"depot_id", "1"}, {"mode", "poll"}}, "1", [] { return false; });
    std::printf("Stage 2 iptal sorgusu (motorun okuduğu ortak bayrak): %.2f µs / sorgu\n",
                answer->summary["per_query_us"].get<double>());
    std::printf("İptal → sorgulayan motorun bitişi:      %6.0f ms\n",
                cancel_seconds(engine, "poll_until_cancel") * 1e3);
  }
  {
    // A fresh engine for the mode that never asks. The time printed here includes the
    // CANCEL_GRACE_MS wait, which is shown beside it for comparison.
    Stage2RouteEngine engine(stage2_engine_host_options("/usr/bin/python3", dir.path()), script, "bench_engine", false);
    std::printf("İptal → hiç sormayan motorun sonu:      %6.0f ms (bekleme payı %d ms)\n",
                cancel_seconds(engine, "sleep") * 1e3, Stage2RouteEngine::CANCEL_GRACE_MS);
  }

  // A month of routes: every visit on a tour of its own.
  std::mt19937 random(11);
  // Flat row-major distance matrices: store to store, district to store, and store to district.
  // With the defaults, ss alone holds 1500 × 1500 = 2.25 million doubles.
  std::vector<double> ss(static_cast<std::size_t>(stores) * stores), ds(static_cast<std::size_t>(districts) * stores),
      sd(static_cast<std::size_t>(stores) * districts);
  for (auto* m : {&ss, &ds, &sd})
    for (double& v : *m)
      v = 1.0 + static_cast<double>(random() % 100000) / 100.0;
  RouteExpectation expected;
  // 18 is the same capacity that split_visits receives below, so the rows and the expectation
  // agree.
  expected.capacity = 18;
  expected.ss = KmMatrix{ss, static_cast<std::size_t>(stores), static_cast<std::size_t>(stores)};
  expected.ds = KmMatrix{ds, static_cast<std::size_t>(districts), static_cast<std::size_t>(stores)};
  expected.sd = KmMatrix{sd, static_cast<std::size_t>(stores), static_cast<std::size_t>(districts)};
  for (int j = 0; j < districts; ++j)
    expected.district_index[std::to_string(1000 + j)] = static_cast<std::size_t>(j);
  json rows = json::array();
  for (int i = 0; i < stores; ++i) {
    const std::string store = std::to_string(i + 1);
    // Spreads the depots evenly over the districts. For store i = 5 with 16 centres and 973
    // districts: (5 × 973) / 16 = 4865 / 16 = 304, giving depot "1304".
    const std::size_t c = static_cast<std::size_t>((i % centres) * districts / centres);
    const std::string depot = std::to_string(1000 + c);
    // A set, so the repeated depots from the round-robin leave at most `centres` entries.
    expected.solved_centres.insert(depot);
    expected.store_index[store] = static_cast<std::size_t>(i);
    // Pallets fall in 0..60 and frequency in 1..8.
    const std::int64_t pallets = static_cast<std::int64_t>(random() % 61), frequency = 1 + random() % 8;
    std::vector<std::int64_t> visits = split_visits(pallets, frequency, 18);
    // A store whose split comes back empty gets neither an expectation entry nor any rows.
    if (visits.empty()) continue;
    expected.stores[store] = RouteExpectation::Store{pallets, depot, static_cast<std::int64_t>(visits.size())};
    for (std::size_t v = 0; v < visits.size(); ++v) {
      const std::string vehicle = store + "-" + std::to_string(v + 1);
      // The outbound leg from depot district c to store i, and the return leg from store i back to
      // c.
      const double out = expected.ds.at(c, static_cast<std::size_t>(i));
      const double back = expected.sd->at(static_cast<std::size_t>(i), c);
      // Two rows per tour. Sequence 1 delivers the visit's pallets with cumulative km = out.
      // Sequence 2 returns to the depot with an empty StoreID, a null VisitNo, 0 pallets and
      // cumulative km = out + back.
      rows.push_back({{"Depot", depot},
                      {"DepotName", "x"},
                      {"Batch", 1},
                      {"VehicleID", vehicle},
                      {"Sequence", 1},
                      {"StoreID", store},
                      {"VisitNo", v + 1},
                      {"DeliveredPallet", visits[v]},
                      {"SegmentKm", out},
                      {"CumulativeKm", out}});
      rows.push_back({{"Depot", depot},
                      {"DepotName", "x"},
                      {"Batch", 1},
                      {"VehicleID", vehicle},
                      {"Sequence", 2},
                      {"StoreID", ""},
                      {"VisitNo", nullptr},
                      {"DeliveredPallet", 0},
                      {"SegmentKm", back},
                      {"CumulativeKm", out + back}});
    }
  }
  std::size_t tours = 0;
  // Best wall and CPU times over 3 verifications of the same rows. tours keeps the count from the
  // last run, for year 2026, month "2026-03".
  bench::Timing t = bench::best_of(3, [&] { tours = verify_route_rows(rows, expected, 2026, "2026-03").tour_count; });
  std::printf("Rota doğrulaması: %d mağaza, %d ilçe, %d merkez, %zu tur\n", stores, districts, centres, tours);
  // Rows per second are computed over every row, which is two per tour.
  bench::report("  satırların tamamı", rows.size(), t);
  return 0;
}
