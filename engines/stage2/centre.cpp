/*
 * Plans one centre's month of deliveries from distance matrices read in place. check_request runs
 * first, because MatrixView::at does no bounds checks and every later step relies on the sizes it
 * enforces. Each store with pallets is split into visits by split_visits, and batch_stores groups
 * those stores by distance, returning indices into its `positions` list; `demanding` maps them
 * back to request.stores. Each batch becomes a RoutingProblem, gets its own time limit, and is
 * solved by solve_routing. The resulting tours are numbered across the whole centre and carry
 * per-stop and cumulative kilometres. StopPoll throttles the stop query during preparation, and
 * the solver polls the same query itself.
 */
#include "engines/stage2/centre.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "engines/stage2/routing.h"

namespace velotrasan::stage2_engine {

// Strides are in bytes. For a 3x4 matrix the row stride is 4 * 8 = 32 and the column stride is 8,
// read as float64.
MatrixView MatrixView::dense(const double* values, std::size_t rows, std::size_t cols) {
  return {reinterpret_cast<const unsigned char*>(values), rows, cols,
          static_cast<std::ptrdiff_t>(cols * sizeof(double)), static_cast<std::ptrdiff_t>(sizeof(double)), false};
}

double MatrixView::at(std::size_t row, std::size_t col) const {
  // The strides are signed, so views with negative or transposed strides work too. Callers must
  // keep row < rows and col < cols, because nothing here checks them.
  const unsigned char* p = data + static_cast<std::ptrdiff_t>(row) * row_stride +
                           static_cast<std::ptrdiff_t>(col) * col_stride;
  if (float32) {
    // memcpy is used instead of a pointer cast because strided buffers need not be aligned for
    // float or double. The float is widened to double.
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
  }
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Example: pallets 10, frequency 3, capacity 4 gives k = max(3, 3, 1) = 3, q = 3, r = 1, so the
// visits are {4, 3, 3}. Because k >= ceil(pallets / capacity), no visit exceeds capacity.
std::vector<std::int64_t> split_visits(std::int64_t pallets, std::int64_t frequency, std::int64_t capacity) {
  if (capacity < 1) throw InvalidCentreInput("Araç kapasitesi pozitif olmalıdır.");
  // The capacity check comes first, so capacity < 1 throws even when there are no pallets.
  if (pallets <= 0) return {};
  const std::int64_t k = std::max({frequency, (pallets + capacity - 1) / capacity, std::int64_t{1}});
  const std::int64_t q = pallets / k, r = pallets % k;
  std::vector<std::int64_t> visits;
  // The loop stops once the remaining visits would carry 0 pallets. Example: pallets 2, frequency
  // 4 gives k = 4, q = 0, r = 2, so only {1, 1} is returned.
  for (std::int64_t i = 0; i < k && (q > 0 || i < r); ++i) visits.push_back(i < r ? q + 1 : q);
  return visits;
}

namespace {

// When SD is absent, the outbound DS entry is used for the way back.
double back_km(const CentreRequest& r, std::size_t store) {
  return r.sd ? r.sd->at(store, r.depot_row) : r.ds.at(r.depot_row, store);
}

void check_matrix(const MatrixView& m, const char* name) {
  if (m.data == nullptr) throw InvalidCentreInput(std::string(name) + " matrisi verilmedi.");
}

void check_request(const CentreRequest& r) {
  if (r.capacity < 1) throw InvalidCentreInput("Araç kapasitesi pozitif olmalıdır.");
  if (r.batch_size < 1) throw InvalidCentreInput("Batch boyutu en az 1 olmalıdır.");
  if (r.max_batch_visits < 1) throw InvalidCentreInput("Batch ziyaret sınırı en az 1 olmalıdır.");
  // The condition is written as !(x > 0) so that NaN is refused as well.
  if (!(r.time_limit_seconds > 0) || !std::isfinite(r.time_limit_seconds)) {
    throw InvalidCentreInput("Solver süre sınırı pozitif olmalıdır.");
  }
  if (!std::isfinite(r.fixed_cost) || r.fixed_cost < 0) {
    throw InvalidCentreInput("Sabit araç maliyeti negatif olmayan sonlu bir sayı olmalıdır.");
  }
  check_matrix(r.ss, "SS");
  check_matrix(r.ds, "DS");
  if (r.ss.rows != r.ss.cols) throw InvalidCentreInput("SS matrisi kare olmalıdır.");
  if (r.ds.cols != r.ss.rows) throw InvalidCentreInput("DS matrisinin sütunları mağaza sayısıyla uyuşmuyor.");
  if (r.depot_row >= r.ds.rows) throw InvalidCentreInput("Merkezin satırı DS matrisinin dışında.");
  if (r.sd) {
    check_matrix(*r.sd, "SD");
    if (r.sd->rows != r.ss.rows || r.sd->cols != r.ds.rows) {
      throw InvalidCentreInput("SD matrisi mağaza x ilçe boyutunda olmalıdır.");
    }
  }
  // `seen` catches two stores at one matrix position. Stores without pallets are checked too.
  std::vector<char> seen(r.ss.rows, 0);
  for (const CentreStore& s : r.stores) {
    if (s.position >= r.ss.rows) throw InvalidCentreInput("Mağaza konumu mesafe matrisinin dışında.");
    if (seen[s.position]) throw InvalidCentreInput("Merkez kapsamında yinelenen mağaza var.");
    seen[s.position] = 1;
    if (s.pallets < 0) throw InvalidCentreInput("Mağaza paleti negatif olamaz.");
  }
}

// Polls the stop query at most every 50 ms between steps of the preparation.
class StopPoll {
 public:
  // Only a reference to the function is kept, so the request must outlive the poll. Because last_
  // starts at construction, the first query comes at least 50 ms later.
  explicit StopPoll(const std::function<bool()>& stop) : stop_(stop), last_(std::chrono::steady_clock::now()) {}
  void operator()() {
    if (!stop_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    if (stop_()) throw PlanningCancelled();
  }

 private:
  const std::function<bool()>& stop_;
  std::chrono::steady_clock::time_point last_;
};

// Each entry is checked here, so a bad value surfaces as InvalidCentreInput rather than the
// routing core's std::invalid_argument.
void require_distance(double v) {
  if (!std::isfinite(v) || v < 0) throw InvalidCentreInput("Mesafe matrisi negatif, NaN veya sonsuz değer içeriyor.");
}

}  // namespace

std::vector<std::vector<std::size_t>> batch_stores(const MatrixView& ss, const MatrixView& ds,
                                                   const std::optional<MatrixView>& sd, std::size_t depot_row,
                                                   const std::vector<std::size_t>& stores, std::size_t batch_size,
                                                   const std::vector<std::int64_t>& visits, std::int64_t max_visits,
                                                   const std::function<void()>& poll) {
  const std::size_t m = stores.size();
  if (m == 0) return {};
  // Without visit counts, or with max_visits <= 0, only the store count bounds a batch.
  const bool bounded = !visits.empty() && max_visits > 0;
  auto weight = [&](std::size_t a) { return visits.empty() ? std::int64_t{1} : visits[a]; };
  std::int64_t total = 0;
  for (std::size_t a = 0; a < m; ++a) total += weight(a);
  auto check_in = [&] {
    if (poll) poll();
  };
  // Everything fits in one batch, so no seeding and no polling take place.
  if (m <= batch_size && (!bounded || total <= max_visits)) {
    std::vector<std::size_t> all(m);
    std::iota(all.begin(), all.end(), 0);
    return {all};
  }
  // Example: 250 stores, batch_size 100, 7000 visits, max 3000 gives max(ceil(250/100) = 3,
  // ceil(7000/3000) = 3) = 3. The count is capped at m.
  std::size_t count = (m + batch_size - 1) / batch_size;
  if (bounded) count = std::max(count, static_cast<std::size_t>((total + max_visits - 1) / max_visits));
  count = std::min(count, m);
  auto between = [&](std::size_t a, std::size_t b) {
    if (stores[a] == stores[b]) return 0.0;
    return 0.5 * (ss.at(stores[a], stores[b]) + ss.at(stores[b], stores[a]));
  };
  // Averages the outbound and return distances, matching the symmetrised store distances.
  auto from_depot = [&](std::size_t a) {
    const double back = sd ? sd->at(stores[a], depot_row) : ds.at(depot_row, stores[a]);
    return 0.5 * (ds.at(depot_row, stores[a]) + back);
  };
  // Farthest-first seeds.
  std::vector<std::size_t> seeds;
  std::vector<double> nearest(m, std::numeric_limits<double>::infinity());
  // The first seed is the store farthest from the centre; ties keep the lowest index.
  std::size_t first = 0;
  for (std::size_t a = 1; a < m; ++a) {
    if (from_depot(a) > from_depot(first)) first = a;
  }
  seeds.push_back(first);
  while (seeds.size() < count) {
    check_in();
    const std::size_t last = seeds.back();
    std::size_t far = 0;
    double far_value = -1.0;
    for (std::size_t a = 0; a < m; ++a) {
      // nearest[a] is a's distance to its closest seed so far. Only the newest seed needs to be
      // compared, so each round costs O(m) distance reads.
      nearest[a] = std::min(nearest[a], between(a, last));
      if (nearest[a] > far_value) {
        far_value = nearest[a];
        far = a;
      }
    }
    seeds.push_back(far);
  }
  // Regret between the nearest and second nearest seed (distances computed
  // as needed: memory stays linear in the stores), then the assignment.
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t a = 0; a < m; ++a) {
    if (a % 64 == 0) check_in();
    double best = std::numeric_limits<double>::infinity(), second = best;
    for (std::size_t k = 0; k < count; ++k) {
      const double v = between(a, seeds[k]);
      if (v < best) {
        second = best;
        best = v;
      } else if (v < second) {
        second = v;
      }
    }
    // Regret is negated so that the ascending sort puts the largest regret first. With a single
    // seed, every regret is infinite and the stable sort keeps index order.
    order.emplace_back(-(second - best), a);
  }
  std::stable_sort(order.begin(), order.end());
  std::vector<std::vector<std::size_t>> batches(count);
  std::vector<std::int64_t> load(count, 0);
  std::size_t placed = 0;
  for (const auto& [regret, a] : order) {
    if (++placed % 64 == 0) check_in();
    std::size_t best = seeds.size();
    double best_value = 0.0;
    for (std::size_t k = 0; k < seeds.size(); ++k) {
      if (batches[k].size() >= batch_size) continue;
      // A batch that is still empty accepts any store, so a store with more than max_visits visits
      // ends up alone in a batch.
      if (bounded && !batches[k].empty() && load[k] + weight(a) > max_visits) continue;
      const double v = between(a, seeds[k]);
      // Picks the nearest eligible seed; ties go to the lower batch index.
      if (best == seeds.size() || v < best_value) {
        best = k;
        best_value = v;
      }
    }
    // After the push, the old seeds.size() is exactly the new batch's index, so `best` already
    // points at it.
    if (best == seeds.size()) {  // no room anywhere: the store seeds a batch of its own
      seeds.push_back(a);
      batches.emplace_back();
      load.push_back(0);
    }
    batches[best].push_back(a);
    load[best] += weight(a);
  }
  std::vector<std::size_t> by_distance(seeds.size());
  std::iota(by_distance.begin(), by_distance.end(), 0);
  // Batches are output by their seed's averaged distance from the centre. Empty batches are
  // skipped, and indices within a batch are sorted ascending.
  std::stable_sort(by_distance.begin(), by_distance.end(),
                   [&](std::size_t x, std::size_t y) { return from_depot(seeds[x]) < from_depot(seeds[y]); });
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t k : by_distance) {
    if (batches[k].empty()) continue;
    std::sort(batches[k].begin(), batches[k].end());
    out.push_back(std::move(batches[k]));
  }
  return out;
}

CentrePlan plan_centre(const CentreRequest& request) {
  check_request(request);
  CentrePlan plan;
  plan.used_batch_size = request.batch_size;

  std::vector<std::size_t> demanding;  // indices into request.stores
  std::vector<std::size_t> positions;
  std::vector<std::int64_t> visit_counts;
  for (std::size_t i = 0; i < request.stores.size(); ++i) {
    const CentreStore& s = request.stores[i];
    if (s.pallets > 0) {
      demanding.push_back(i);
      positions.push_back(s.position);
      // The visit count comes from the same split_visits call used to build the visits below, so
      // the batch weights match the routing nodes.
      visit_counts.push_back(static_cast<std::int64_t>(split_visits(s.pallets, s.frequency, request.capacity).size()));
      plan.total_pallets += s.pallets;
    }
  }
  plan.store_count = demanding.size();
  // With no demand, no_demand stays true and the plan has zero tours, batches and kilometres.
  if (demanding.empty()) return plan;
  plan.no_demand = false;

  StopPoll poll(request.stop_requested);
  const auto batches = batch_stores(request.ss, request.ds, request.sd, request.depot_row, positions,
                                    static_cast<std::size_t>(request.batch_size), visit_counts,
                                    request.max_batch_visits, [&] { poll(); });
  // Visit numbers are kept per store from 1, and tour numbers run over the whole centre.
  std::vector<std::int64_t> next_visit(request.stores.size(), 1);
  int tour_number = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    // The batch's time limit counts from here: its preparation is part of it.
    const auto batch_start = std::chrono::steady_clock::now();
    // Locations: 0 the centre, 1..L-1 the batch's stores; node v (1..n) is
    // a visit of store visit_store[v], standing at its store's location.
    RoutingProblem problem;
    // Node 0 is the centre: demand 0, no group (-1), location 0. The routing check requires
    // location[0] == 0.
    std::vector<std::size_t> visit_store{0};
    std::vector<std::size_t> location_store{0};
    problem.demand.push_back(0);
    problem.group.push_back(-1);
    problem.location.push_back(0);
    for (std::size_t a : batches[b]) {
      const std::size_t store = demanding[a];
      const CentreStore& s = request.stores[store];
      location_store.push_back(store);
      // Each visit's group is its store index, so the routing never puts two visits of one store
      // in a tour. Example: stores A (2 visits) and B (1 visit) give nodes at locations [0, 1, 1,
      // 2], with n = 3 and 3 locations.
      for (std::int64_t size : split_visits(s.pallets, s.frequency, request.capacity)) {
        visit_store.push_back(store);
        problem.demand.push_back(size);
        problem.group.push_back(static_cast<std::int64_t>(store));
        problem.location.push_back(static_cast<std::int32_t>(location_store.size() - 1));
        ++plan.total_visits;
      }
    }
    const std::size_t n = visit_store.size() - 1;
    const std::size_t locations = location_store.size();
    problem.visits = n;
    problem.locations = locations;
    problem.capacity = request.capacity;
    problem.fixed_cost = request.fixed_cost;
    // The matrix is locations x locations in row-major order, with zero diagonal. Row 0 comes from
    // DS, column 0 from back_km, and the rest from SS.
    problem.distances.assign(locations * locations, 0.0);
    for (std::size_t i = 0; i < locations; ++i) {
      poll();
      for (std::size_t j = 0; j < locations; ++j) {
        if (i == j) continue;
        double v;
        if (i == 0) v = request.ds.at(request.depot_row, request.stores[location_store[j]].position);
        else if (j == 0) v = back_km(request, request.stores[location_store[i]].position);
        else v = request.ss.at(request.stores[location_store[i]].position, request.stores[location_store[j]].position);
        require_distance(v);
        problem.distances[i * locations + j] = v;
      }
    }
    RoutingOptions options;
    const double prepared = std::chrono::duration<double>(std::chrono::steady_clock::now() - batch_start).count();
    // The floor of 1e-9 matters because the routing Budget treats a limit of 0 or below as no
    // limit.
    options.time_limit_seconds = std::max(request.time_limit_seconds - prepared, 1e-9);
    // Each batch gets a distinct seed, and a repeated request reproduces the same seeds.
    options.seed = request.seed + b;
    options.max_iterations_without_improvement = request.max_iterations_without_improvement;
    options.stop_requested = request.stop_requested;
    const RoutingResult result = solve_routing(problem, options);
    // A cancelled batch discards the tours of earlier batches as well, since the whole call
    // throws.
    if (result.stopped) throw PlanningCancelled();

    // Tours in a stable order: by their first store's position.
    std::vector<std::vector<int>> tours = result.tours;
    // Stable, so tours whose first stores share a position keep the solver's order.
    std::stable_sort(tours.begin(), tours.end(), [&](const auto& x, const auto& y) {
      return request.stores[visit_store[x.front()]].position < request.stores[visit_store[y.front()]].position;
    });
    for (const auto& route : tours) {
      PlannedTour tour;
      tour.batch = static_cast<int>(b + 1);
      tour.number = ++tour_number;
      double cumulative = 0.0;
      std::size_t prev_position = 0;
      bool first = true;
      for (int v : route) {
        const std::size_t store = visit_store[v];
        const std::size_t position = request.stores[store].position;
        // Segments are read from the request matrices, which hold the same values as
        // problem.distances.
        const double segment = first ? request.ds.at(request.depot_row, position) : request.ss.at(prev_position, position);
        cumulative += segment;
        // The visit number is taken in travel order, so numbering continues across tours and
        // batches.
        tour.stops.push_back({store, next_visit[store]++, problem.demand[v], segment, cumulative});
        prev_position = position;
        first = false;
      }
      tour.return_km = back_km(request, prev_position);
      tour.total_km = cumulative + tour.return_km;
      plan.total_km += tour.total_km;
      plan.tours.push_back(std::move(tour));
    }
    ++plan.batches;
  }
  return plan;
}

}  // namespace velotrasan::stage2_engine
