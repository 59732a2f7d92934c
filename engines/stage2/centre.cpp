#include "engines/stage2/centre.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "engines/stage2/routing.h"

namespace velotrasan::stage2_engine {

MatrixView MatrixView::dense(const double* values, std::size_t rows, std::size_t cols) {
  return {reinterpret_cast<const unsigned char*>(values), rows, cols,
          static_cast<std::ptrdiff_t>(cols * sizeof(double)), static_cast<std::ptrdiff_t>(sizeof(double)), false};
}

double MatrixView::at(std::size_t row, std::size_t col) const {
  const unsigned char* p = data + static_cast<std::ptrdiff_t>(row) * row_stride +
                           static_cast<std::ptrdiff_t>(col) * col_stride;
  if (float32) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
  }
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::vector<std::int64_t> split_visits(std::int64_t pallets, std::int64_t frequency, std::int64_t capacity) {
  if (capacity < 1) throw InvalidCentreInput("Araç kapasitesi pozitif olmalıdır.");
  if (pallets <= 0) return {};
  const std::int64_t k = std::max({frequency, (pallets + capacity - 1) / capacity, std::int64_t{1}});
  const std::int64_t q = pallets / k, r = pallets % k;
  std::vector<std::int64_t> visits;
  for (std::int64_t i = 0; i < k && (q > 0 || i < r); ++i) visits.push_back(i < r ? q + 1 : q);
  return visits;
}

namespace {

double back_km(const CentreRequest& r, std::size_t store) {
  return r.sd ? r.sd->at(store, r.depot_row) : r.ds.at(r.depot_row, store);
}

void check_matrix(const MatrixView& m, const char* name) {
  if (m.data == nullptr) throw InvalidCentreInput(std::string(name) + " matrisi verilmedi.");
}

void check_request(const CentreRequest& r) {
  if (r.capacity < 1) throw InvalidCentreInput("Araç kapasitesi pozitif olmalıdır.");
  if (r.batch_size < 1) throw InvalidCentreInput("Batch boyutu en az 1 olmalıdır.");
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

void require_distance(double v) {
  if (!std::isfinite(v) || v < 0) throw InvalidCentreInput("Mesafe matrisi negatif, NaN veya sonsuz değer içeriyor.");
}

}  // namespace

std::vector<std::vector<std::size_t>> batch_stores(const MatrixView& ss, const MatrixView& ds,
                                                   const std::optional<MatrixView>& sd, std::size_t depot_row,
                                                   const std::vector<std::size_t>& stores, std::size_t batch_size) {
  const std::size_t m = stores.size();
  if (m == 0) return {};
  if (m <= batch_size) {
    std::vector<std::size_t> all(m);
    std::iota(all.begin(), all.end(), 0);
    return {all};
  }
  const std::size_t count = (m + batch_size - 1) / batch_size;
  auto between = [&](std::size_t a, std::size_t b) {
    return 0.5 * (ss.at(stores[a], stores[b]) + ss.at(stores[b], stores[a]));
  };
  auto from_depot = [&](std::size_t a) {
    const double back = sd ? sd->at(stores[a], depot_row) : ds.at(depot_row, stores[a]);
    return 0.5 * (ds.at(depot_row, stores[a]) + back);
  };
  // Farthest-first seeds.
  std::vector<std::size_t> seeds;
  std::vector<double> nearest(m, std::numeric_limits<double>::infinity());
  std::size_t first = 0;
  for (std::size_t a = 1; a < m; ++a) {
    if (from_depot(a) > from_depot(first)) first = a;
  }
  seeds.push_back(first);
  while (seeds.size() < count) {
    const std::size_t last = seeds.back();
    std::size_t far = 0;
    double far_value = -1.0;
    for (std::size_t a = 0; a < m; ++a) {
      nearest[a] = std::min(nearest[a], between(a, last));
      if (nearest[a] > far_value) {
        far_value = nearest[a];
        far = a;
      }
    }
    seeds.push_back(far);
  }
  // Seed distances, then capacitated assignment by regret.
  std::vector<std::vector<double>> to_seed(m, std::vector<double>(count));
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t k = 0; k < count; ++k) to_seed[a][k] = stores[a] == stores[seeds[k]] ? 0.0 : between(a, seeds[k]);
    std::vector<double> sorted = to_seed[a];
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end());
    order.emplace_back(-(sorted[1] - sorted[0]), a);
  }
  std::stable_sort(order.begin(), order.end());
  std::vector<std::vector<std::size_t>> batches(count);
  for (const auto& [regret, a] : order) {
    std::size_t best = count;
    for (std::size_t k = 0; k < count; ++k) {
      if (batches[k].size() >= batch_size) continue;
      if (best == count || to_seed[a][k] < to_seed[a][best]) best = k;
    }
    batches[best].push_back(a);
  }
  std::vector<std::size_t> by_distance(count);
  std::iota(by_distance.begin(), by_distance.end(), 0);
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
  for (std::size_t i = 0; i < request.stores.size(); ++i) {
    if (request.stores[i].pallets > 0) {
      demanding.push_back(i);
      positions.push_back(request.stores[i].position);
      plan.total_pallets += request.stores[i].pallets;
    }
  }
  plan.store_count = demanding.size();
  if (demanding.empty()) return plan;
  plan.no_demand = false;

  const auto batches = batch_stores(request.ss, request.ds, request.sd, request.depot_row, positions,
                                    static_cast<std::size_t>(request.batch_size));
  std::vector<std::int64_t> next_visit(request.stores.size(), 1);
  StopPoll poll(request.stop_requested);
  int tour_number = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    // The batch's visits: node v (1..n) is the visit of store visit_store[v].
    RoutingProblem problem;
    std::vector<std::size_t> visit_store{0};
    problem.demand.push_back(0);
    problem.group.push_back(-1);
    for (std::size_t a : batches[b]) {
      const std::size_t store = demanding[a];
      const CentreStore& s = request.stores[store];
      for (std::int64_t size : split_visits(s.pallets, s.frequency, request.capacity)) {
        visit_store.push_back(store);
        problem.demand.push_back(size);
        problem.group.push_back(static_cast<std::int64_t>(store));
        ++plan.total_visits;
      }
    }
    const std::size_t n = visit_store.size() - 1;
    problem.visits = n;
    problem.capacity = request.capacity;
    problem.fixed_cost = request.fixed_cost;
    problem.distances.assign((n + 1) * (n + 1), 0.0);
    for (std::size_t i = 0; i <= n; ++i) {
      poll();
      for (std::size_t j = 0; j <= n; ++j) {
        if (i == j) continue;
        double v;
        if (i == 0) v = request.ds.at(request.depot_row, request.stores[visit_store[j]].position);
        else if (j == 0) v = back_km(request, request.stores[visit_store[i]].position);
        else v = request.ss.at(request.stores[visit_store[i]].position, request.stores[visit_store[j]].position);
        require_distance(v);
        problem.distances[i * (n + 1) + j] = v;
      }
    }
    RoutingOptions options;
    options.time_limit_seconds = request.time_limit_seconds;
    options.seed = request.seed + b;
    options.max_iterations_without_improvement = request.max_iterations_without_improvement;
    options.stop_requested = request.stop_requested;
    const RoutingResult result = solve_routing(problem, options);
    if (result.stopped) throw PlanningCancelled();

    // Tours in a stable order: by their first store's position.
    std::vector<std::vector<int>> tours = result.tours;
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
        const double segment = first ? request.ds.at(request.depot_row, position) : request.ss.at(prev_position, position);
        cumulative += segment;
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
