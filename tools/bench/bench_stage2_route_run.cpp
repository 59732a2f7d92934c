// bench_stage2_route_run: the Stage 2 route engine on a whole month, centre
// by centre, with the product's defaults (capacity 18, 30 s per batch,
// batches of 250 stores, fixed vehicle cost 10 000 000), against an
// independent reference, and the small-capacity cases of one centre.
//
//   1. The month: for every centre its stores, visits and lower bound of the
//      tours (the visit-splitting rule), our tours and km (the engine's
//      centre planning, as the engine script calls it), and those of a plain
//      Clarke–Wright savings heuristic written here on its own (every store
//      pair by decreasing saving, a tour's end joined to another's start
//      while the load fits and no store meets itself), then the totals.
//   2. Capacity 1 and 2 on the centre with the most pallets (5 s per batch):
//      the wall-clock time, the batches and the peak memory, each in a child
//      process of its own (its peak resident set, which includes the
//      month's matrices it reads).
//
// The month is generated like the sample year of tools/sample_data (the
// same recipe, not the same files): 1 500 stores apportioned to the 973
// districts by population and placed a few km around them, road km =
// great-circle km x a detour factor of 1.25–1.35 per pair, a month's pallets
// log-normal around 60 per store delivered in loads of 5–9 pallets, and the
// 16 centres chosen by the Stage 1 engine with the six fixed centres of the
// sample year.
//
// Usage: bench_stage2_route_run [--time-limit S] [--capacity Q] [--fixed-cost F]
//                               [--batch-size B] [--stores N] [--centres K]
//                               [--only-month] [--only-small-capacity]
// (--time-limit shortens the per-batch limit on a busy machine; the search
// counts wall-clock time, as in a run.)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engines/stage1/selection.h"
#include "engines/stage2/centre.h"

#ifndef VELOTRASAN_SOURCE_DIR
#define VELOTRASAN_SOURCE_DIR "."
#endif

namespace {

using namespace velotrasan::stage2_engine;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct District {
  std::string province, name;
  double lat = 0, lon = 0, population = 0;
};

std::vector<District> read_districts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string line;
  std::getline(in, line);
  std::vector<District> out;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    District d;
    std::string lat, lon, population;
    std::getline(row, d.province, ',');
    std::getline(row, d.name, ',');
    std::getline(row, lat, ',');
    std::getline(row, lon, ',');
    std::getline(row, population, ',');
    d.lat = std::stod(lat);
    d.lon = std::stod(lon);
    d.population = std::stod(population);
    out.push_back(d);
  }
  return out;
}

double great_circle_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double r = 6371.0, rad = M_PI / 180.0;
  const double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * r * std::asin(std::min(1.0, std::sqrt(a)));
}

// A generated month (see the header).
struct Month {
  std::size_t stores = 0, districts = 0;
  std::vector<double> ss, ds;  // stores x stores, districts x stores
  std::vector<std::int64_t> pallets, frequency;
  std::vector<std::size_t> centres;         // district indices
  std::vector<std::size_t> assigned;        // per store: district index
  std::vector<std::string> district_names;
};

Month generate_month(std::size_t store_count, std::size_t centre_count) {
  const auto districts = read_districts(std::string(VELOTRASAN_SOURCE_DIR) + "/tools/sample_data/tr_districts.csv");
  std::mt19937_64 rng(2026);
  Month m;
  m.districts = districts.size();
  for (const auto& d : districts) m.district_names.push_back(d.province + "/" + d.name);
  // Stores by population, largest remainders.
  double total_population = 0;
  for (const auto& d : districts) total_population += d.population;
  std::vector<std::size_t> per(districts.size());
  std::vector<std::pair<double, std::size_t>> remainders;
  std::size_t given = 0;
  for (std::size_t i = 0; i < districts.size(); ++i) {
    const double share = districts[i].population / total_population * static_cast<double>(store_count);
    per[i] = static_cast<std::size_t>(share);
    given += per[i];
    remainders.emplace_back(-(share - std::floor(share)), i);
  }
  std::sort(remainders.begin(), remainders.end());
  for (std::size_t k = 0; given < store_count; ++k, ++given) ++per[remainders[k].second];
  std::vector<double> lat, lon;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t i = 0; i < districts.size(); ++i) {
    const double radius = std::min(10.0, 2.0 + districts[i].population / 100000.0);
    for (std::size_t s = 0; s < per[i]; ++s) {
      const double r = radius * std::sqrt(unit(rng)), angle = 2 * M_PI * unit(rng);
      lat.push_back(districts[i].lat + r * std::cos(angle) / 111.0);
      lon.push_back(districts[i].lon + r * std::sin(angle) / (111.0 * std::cos(districts[i].lat * M_PI / 180.0)));
    }
  }
  m.stores = lat.size();
  auto detour = [](std::size_t a, std::size_t b) {  // the same both ways (splitmix64 of the pair)
    std::uint64_t z = static_cast<std::uint64_t>(std::min(a, b)) * 0x100000001b3ull + std::max(a, b) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return 1.25 + 0.10 * static_cast<double>(z >> 11) / 9007199254740992.0;
  };
  m.ss.assign(m.stores * m.stores, 0.0);
  for (std::size_t a = 0; a < m.stores; ++a) {
    for (std::size_t b = a + 1; b < m.stores; ++b) {
      const double km = std::round(great_circle_km(lat[a], lon[a], lat[b], lon[b]) * detour(a, b) * 1000.0) / 1000.0;
      m.ss[a * m.stores + b] = m.ss[b * m.stores + a] = km;
    }
  }
  m.ds.assign(m.districts * m.stores, 0.0);
  for (std::size_t d = 0; d < m.districts; ++d) {
    for (std::size_t s = 0; s < m.stores; ++s) {
      m.ds[d * m.stores + s] = std::round(great_circle_km(districts[d].lat, districts[d].lon, lat[s], lon[s]) *
                                          detour(1000000 + d, s) * 1000.0) / 1000.0;
    }
  }
  std::lognormal_distribution<double> size(std::log(60.0), 0.6);
  std::uniform_int_distribution<int> load(5, 9);
  for (std::size_t s = 0; s < m.stores; ++s) {
    const auto p = std::max<std::int64_t>(1, std::llround(size(rng)));
    m.pallets.push_back(p);
    m.frequency.push_back((p + load(rng) - 1) / load(rng));
  }
  // Centres by the Stage 1 engine, the sample year's fixed centres included.
  namespace s1 = velotrasan::stage1_engine;
  std::vector<double> pallets(m.pallets.begin(), m.pallets.end()), freq(m.frequency.begin(), m.frequency.end());
  const std::vector<double> weights = s1::store_weights(pallets, freq, 0.5);
  std::vector<std::size_t> fixed;
  for (const char* name : {"İstanbul/Esenyurt", "İstanbul/Ümraniye", "Ankara/Çankaya", "İzmir/Buca", "Bursa/Osmangazi",
                           "Antalya/Kepez"}) {
    const auto it = std::find(m.district_names.begin(), m.district_names.end(), name);
    if (it != m.district_names.end()) fixed.push_back(static_cast<std::size_t>(it - m.district_names.begin()));
  }
  s1::SelectionRequest request;
  request.distances = {m.ds.data(), m.districts, m.stores};
  request.weights = weights;
  request.fixed_centres = fixed;
  request.k_total = centre_count;
  const s1::SelectionResult selected = s1::select_centres(request);
  m.centres = selected.centres;
  m.assigned = selected.assigned_centre;
  return m;
}

// The reference: plain Clarke–Wright savings over the visits of one centre.
struct Reference {
  std::size_t tours = 0;
  double km = 0.0;
};

Reference clarke_wright(const Month& m, std::size_t centre, const std::vector<std::size_t>& stores,
                        std::int64_t capacity) {
  auto ss = [&](std::size_t a, std::size_t b) { return m.ss[a * m.stores + b]; };
  auto out = [&](std::size_t s) { return m.ds[centre * m.stores + s]; };
  auto back = [&](std::size_t s) { return m.ds[centre * m.stores + s]; };  // symmetric month: DS both ways
  // Visits: (store index into `stores`, pallets).
  std::vector<std::size_t> visit_store;
  std::vector<std::int64_t> visit_load;
  std::vector<std::vector<std::size_t>> store_visits(stores.size());
  for (std::size_t a = 0; a < stores.size(); ++a) {
    for (std::int64_t size : split_visits(m.pallets[stores[a]], m.frequency[stores[a]], capacity)) {
      store_visits[a].push_back(visit_store.size());
      visit_store.push_back(a);
      visit_load.push_back(size);
    }
  }
  const std::size_t n = visit_store.size();
  std::vector<std::size_t> route(n), head(n), tail(n), next(n, SIZE_MAX);
  std::vector<std::int64_t> load(n);
  std::vector<std::vector<std::size_t>> route_stores(n);
  for (std::size_t v = 0; v < n; ++v) {
    route[v] = head[v] = tail[v] = v;
    load[v] = visit_load[v];
    route_stores[v] = {visit_store[v]};
  }
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < stores.size(); ++a) {
    for (std::size_t b = 0; b < stores.size(); ++b) {
      if (a == b) continue;
      const double saving = back(stores[a]) + out(stores[b]) - ss(stores[a], stores[b]);
      if (saving > 0) pairs.emplace_back(-saving, a, b);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<char> mark(stores.size(), 0);
  for (const auto& [negative, a, b] : pairs) {
    for (std::size_t i : store_visits[a]) {
      for (std::size_t j : store_visits[b]) {
        const std::size_t ri = route[i], rj = route[j];
        if (ri == rj || tail[ri] != i || head[rj] != j || load[ri] + load[rj] > capacity) continue;
        for (std::size_t s : route_stores[ri]) mark[s] = 1;
        bool clash = false;
        for (std::size_t s : route_stores[rj]) clash = clash || mark[s];
        for (std::size_t s : route_stores[ri]) mark[s] = 0;
        if (clash) continue;
        next[i] = j;
        tail[ri] = tail[rj];
        load[ri] += load[rj];
        for (std::size_t v = j; v != SIZE_MAX; v = next[v]) route[v] = ri;
        route_stores[ri].insert(route_stores[ri].end(), route_stores[rj].begin(), route_stores[rj].end());
        route_stores[rj].clear();
      }
    }
  }
  Reference r;
  for (std::size_t v = 0; v < n; ++v) {
    if (head[route[v]] != v || route[v] != v) continue;
    ++r.tours;
    std::size_t prev = SIZE_MAX;
    for (std::size_t w = v; w != SIZE_MAX; w = next[w]) {
      const std::size_t s = stores[visit_store[w]];
      r.km += prev == SIZE_MAX ? out(s) : ss(prev, s);
      prev = s;
    }
    r.km += back(prev);
  }
  return r;
}

struct Settings {
  double time_limit = 30.0;
  std::int64_t capacity = 18;
  double fixed_cost = 10000000.0;
  std::int64_t batch_size = 250;
  std::size_t stores = 1500;
  std::size_t centres = 16;
  bool month = true;
  bool small_capacity = true;
};

CentreRequest request_of(const Month& m, std::size_t centre, const std::vector<std::size_t>& stores,
                         std::int64_t capacity, double time_limit, const Settings& s) {
  CentreRequest r;
  r.ss = MatrixView::dense(m.ss.data(), m.stores, m.stores);
  r.ds = MatrixView::dense(m.ds.data(), m.districts, m.stores);
  r.depot_row = centre;
  r.capacity = capacity;
  r.time_limit_seconds = time_limit;
  r.batch_size = s.batch_size;
  r.fixed_cost = s.fixed_cost;
  for (std::size_t store : stores) r.stores.push_back({store, m.pallets[store], m.frequency[store]});
  return r;
}

std::int64_t lower_bound(const Month& m, const std::vector<std::size_t>& stores, std::int64_t capacity,
                         std::int64_t& visits) {
  std::int64_t pallets = 0, most = 0;
  visits = 0;
  for (std::size_t s : stores) {
    const auto k = static_cast<std::int64_t>(split_visits(m.pallets[s], m.frequency[s], capacity).size());
    visits += k;
    most = std::max(most, k);
    pallets += m.pallets[s];
  }
  return std::max((pallets + capacity - 1) / capacity, most);
}

void run_month(const Month& m, const std::map<std::size_t, std::vector<std::size_t>>& by_centre, const Settings& s) {
  std::printf("\nThe month: capacity %lld, %.0f s per batch (wall-clock), batches of %lld stores, fixed cost %.0f\n",
              static_cast<long long>(s.capacity), s.time_limit, static_cast<long long>(s.batch_size), s.fixed_cost);
  std::printf("%-28s %6s %6s %6s %3s | %6s %10s | %6s %10s | %7s %7s %7s\n", "centre", "stores", "visits", "LB", "bat",
              "tours", "km", "CWtour", "CW km", "dtour", "dkm%", "sec");
  std::size_t tours = 0, ref_tours = 0, worse = 0;
  std::int64_t bound = 0;
  double km = 0, ref_km = 0, seconds = 0;
  for (const auto& [centre, stores] : by_centre) {
    std::int64_t visits = 0;
    const std::int64_t lb = lower_bound(m, stores, s.capacity, visits);
    const auto started = Clock::now();
    const CentrePlan plan = plan_centre(request_of(m, centre, stores, s.capacity, s.time_limit, s));
    const double took = seconds_since(started);
    const Reference ref = clarke_wright(m, centre, stores, s.capacity);
    const bool behind = plan.tours.size() > ref.tours || plan.total_km > ref.km + 1e-6;
    worse += behind ? 1 : 0;
    std::printf("%-28s %6zu %6lld %6lld %3d | %6zu %10.1f | %6zu %10.1f | %+7lld %+7.2f %7.1f%s\n",
                m.district_names[centre].c_str(), stores.size(), static_cast<long long>(visits),
                static_cast<long long>(lb), plan.batches, plan.tours.size(), plan.total_km, ref.tours, ref.km,
                static_cast<long long>(plan.tours.size()) - static_cast<long long>(ref.tours),
                100.0 * (plan.total_km - ref.km) / ref.km, took, behind ? "  <- behind the reference" : "");
    std::fflush(stdout);
    tours += plan.tours.size();
    ref_tours += ref.tours;
    km += plan.total_km;
    ref_km += ref.km;
    bound += lb;
    seconds += took;
  }
  std::printf("%-28s %6s %6s %6lld %3s | %6zu %10.1f | %6zu %10.1f | %+7lld %+7.2f %7.1f\n", "total", "", "",
              static_cast<long long>(bound), "", tours, km, ref_tours, ref_km,
              static_cast<long long>(tours) - static_cast<long long>(ref_tours), 100.0 * (km - ref_km) / ref_km, seconds);
  std::printf("tours %.1f %% above the lower bound; %zu of %zu centres behind the reference in tours or km\n",
              100.0 * (static_cast<double>(tours) / static_cast<double>(bound) - 1.0), worse, by_centre.size());
}

// One centre at a small capacity in a child process: time, batches, peak memory.
void run_small_capacity(const Month& m, std::size_t centre, const std::vector<std::size_t>& stores,
                        std::int64_t capacity, const Settings& s) {
  std::int64_t visits = 0;
  lower_bound(m, stores, capacity, visits);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const auto started = Clock::now();
    const CentrePlan plan = plan_centre(request_of(m, centre, stores, capacity, 5.0, s));
    std::printf("  capacity %lld: %zu stores, %lld visits, %d batches, %zu tours, %.1f km, %.1f s (limit 5 s per batch)",
                static_cast<long long>(capacity), stores.size(), static_cast<long long>(visits), plan.batches,
                plan.tours.size(), plan.total_km, seconds_since(started));
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  std::printf(", peak memory %.0f MB%s\n", static_cast<double>(usage.ru_maxrss) / 1024.0,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (the child failed)");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: bench_stage2_route_run [--time-limit S] [--capacity Q] [--fixed-cost F] [--batch-size B]\n"
          "                              [--stores N] [--centres K] [--only-month] [--only-small-capacity]\n"
          "Defaults: the product's (30 s, 18, 10000000, 250), 1 500 stores, 16 centres.\n");
      return 0;
    }
    if (arg == "--time-limit" && i + 1 < argc) s.time_limit = std::atof(argv[++i]);
    else if (arg == "--capacity" && i + 1 < argc) s.capacity = std::atoll(argv[++i]);
    else if (arg == "--fixed-cost" && i + 1 < argc) s.fixed_cost = std::atof(argv[++i]);
    else if (arg == "--batch-size" && i + 1 < argc) s.batch_size = std::atoll(argv[++i]);
    else if (arg == "--stores" && i + 1 < argc) s.stores = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--centres" && i + 1 < argc) s.centres = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--only-month") s.small_capacity = false;
    else if (arg == "--only-small-capacity") s.month = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const auto started = Clock::now();
  const Month m = generate_month(s.stores, s.centres);
  std::map<std::size_t, std::vector<std::size_t>> by_centre;
  for (std::size_t store = 0; store < m.stores; ++store) by_centre[m.assigned[store]].push_back(store);
  std::printf("Generated month: %zu stores, %zu districts, %zu centres (%.1f s)\n", m.stores, m.districts,
              by_centre.size(), seconds_since(started));

  if (s.small_capacity) {
    std::size_t biggest = by_centre.begin()->first;
    std::int64_t most = -1;
    for (const auto& [centre, stores] : by_centre) {
      std::int64_t pallets = 0;
      for (std::size_t store : stores) pallets += m.pallets[store];
      if (pallets > most) {
        most = pallets;
        biggest = centre;
      }
    }
    std::printf("\nSmall capacities, one centre (%s, %lld pallets), 5 s per batch, batches of %lld stores and at most "
                "%lld visits:\n",
                m.district_names[biggest].c_str(), static_cast<long long>(most), static_cast<long long>(s.batch_size),
                static_cast<long long>(kMaxBatchVisits));
    for (std::int64_t capacity : {1, 2}) run_small_capacity(m, biggest, by_centre[biggest], capacity, s);
  }
  if (s.month) run_month(m, by_centre, s);
  return 0;
}
