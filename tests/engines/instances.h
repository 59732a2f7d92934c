#pragma once
// Generated Stage 2 centres and routing problems for the engine tests, and a
// checker of planned tours against the month's demand, the capacity and the
// matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engines/stage2/centre.h"
#include "engines/stage2/routing.h"

namespace velotrasan::testing::stage2_engine {

using namespace velotrasan::stage2_engine;

// Points in a 100 x 100 km square; distances Euclidean, optionally made
// asymmetric (each direction scaled by its own factor in [1, 1.6]).
struct Geometry {
  std::vector<double> x, y;
  bool asymmetric = false;
  std::uint32_t seed = 0;

  double distance(std::size_t a, std::size_t b) const {
    if (a == b) return 0.0;
    const double base = std::hypot(x[a] - x[b], y[a] - y[b]);
    if (!asymmetric) return base;
    std::mt19937 rng(seed * 7919u + static_cast<std::uint32_t>(a * 1009 + b));
    return base * std::uniform_real_distribution<double>(1.0, 1.6)(rng);
  }
};

inline Geometry make_geometry(std::size_t points, bool asymmetric, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coord(0.0, 100.0);
  Geometry g;
  g.asymmetric = asymmetric;
  g.seed = seed;
  for (std::size_t i = 0; i < points; ++i) {
    g.x.push_back(coord(rng));
    g.y.push_back(coord(rng));
  }
  return g;
}

// A whole network: `stores` stores and `districts` districts, matrices SS,
// DS and SD row-major float64.
struct Network {
  std::size_t stores = 0, districts = 0;
  std::vector<double> ss, ds, sd;

  MatrixView ss_view() const { return MatrixView::dense(ss.data(), stores, stores); }
  MatrixView ds_view() const { return MatrixView::dense(ds.data(), districts, stores); }
  MatrixView sd_view() const { return MatrixView::dense(sd.data(), stores, districts); }
};

// Stores are points 0..stores-1, districts the points after them.
inline Network make_network(std::size_t stores, std::size_t districts, bool asymmetric, std::uint32_t seed) {
  const Geometry g = make_geometry(stores + districts, asymmetric, seed);
  Network n;
  n.stores = stores;
  n.districts = districts;
  for (std::size_t a = 0; a < stores; ++a) {
    for (std::size_t b = 0; b < stores; ++b) n.ss.push_back(g.distance(a, b));
  }
  for (std::size_t d = 0; d < districts; ++d) {
    for (std::size_t s = 0; s < stores; ++s) n.ds.push_back(g.distance(stores + d, s));
  }
  for (std::size_t s = 0; s < stores; ++s) {
    for (std::size_t d = 0; d < districts; ++d) n.sd.push_back(g.distance(s, stores + d));
  }
  return n;
}

// A routing problem straight from points: node 0 the centre.
inline RoutingProblem make_problem(const Geometry& g, std::vector<std::int64_t> demand, std::vector<std::int64_t> group,
                                   std::int64_t capacity, double fixed_cost) {
  RoutingProblem p;
  p.visits = demand.size() - 1;
  p.demand = std::move(demand);
  p.group = std::move(group);
  p.capacity = capacity;
  p.fixed_cost = fixed_cost;
  const std::size_t m = p.visits + 1;
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = 0; b < m; ++b) p.distances.push_back(g.distance(a, b));
  }
  return p;
}

// Exact optimum of a small problem (at most ~10 visits): best tour through
// every admissible visit set (Held-Karp), then the best partition.
inline double brute_force_cost(const RoutingProblem& p) {
  const std::size_t n = p.visits;
  const std::size_t full = std::size_t{1} << n;
  auto d = [&](std::size_t a, std::size_t b) { return p.distances[a * (n + 1) + b]; };
  // path[mask][last]: shortest path from the centre through mask ending at last.
  std::vector<std::vector<double>> path(full, std::vector<double>(n, INFINITY));
  for (std::size_t i = 0; i < n; ++i) path[std::size_t{1} << i][i] = d(0, i + 1);
  for (std::size_t mask = 1; mask < full; ++mask) {
    for (std::size_t last = 0; last < n; ++last) {
      if (!(mask >> last & 1) || std::isinf(path[mask][last])) continue;
      for (std::size_t next = 0; next < n; ++next) {
        if (mask >> next & 1) continue;
        const std::size_t grown = mask | std::size_t{1} << next;
        path[grown][next] = std::min(path[grown][next], path[mask][last] + d(last + 1, next + 1));
      }
    }
  }
  std::vector<double> tour(full, INFINITY);
  for (std::size_t mask = 1; mask < full; ++mask) {
    std::int64_t load = 0;
    std::set<std::int64_t> groups;
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(mask >> i & 1)) continue;
      load += p.demand[i + 1];
      if (p.group[i + 1] >= 0 && !groups.insert(p.group[i + 1]).second) ok = false;
    }
    if (!ok || load > p.capacity) continue;
    for (std::size_t last = 0; last < n; ++last) {
      if (mask >> last & 1) tour[mask] = std::min(tour[mask], path[mask][last] + d(last + 1, 0));
    }
    tour[mask] += p.fixed_cost;
  }
  std::vector<double> best(full, INFINITY);
  best[0] = 0.0;
  for (std::size_t mask = 1; mask < full; ++mask) {
    const std::size_t low = mask & (~mask + 1);
    for (std::size_t sub = mask; sub; sub = (sub - 1) & mask) {
      if ((sub & low) && !std::isinf(tour[sub])) best[mask] = std::min(best[mask], tour[sub] + best[mask ^ sub]);
    }
  }
  return best[full - 1];
}

// Every contract rule a centre plan must meet: each store with pallets gets
// exactly its visits (numbered 1..k, k by the visit-splitting rule, each
// positive, summing to its pallets), no tour exceeds the capacity or visits
// a store twice, segments and cumulative distances equal the matrices, the
// totals add up.
inline void expect_valid_plan(const CentreRequest& r, const CentrePlan& plan) {
  std::map<std::size_t, std::vector<std::int64_t>> visits;  // store -> visit numbers
  std::map<std::size_t, std::int64_t> delivered;
  double total = 0.0;
  int previous_number = 0;
  std::set<int> batches;
  for (const PlannedTour& tour : plan.tours) {
    SCOPED_TRACE("tour " + std::to_string(tour.number));
    EXPECT_EQ(tour.number, previous_number + 1);
    previous_number = tour.number;
    EXPECT_GE(tour.batch, 1);
    batches.insert(tour.batch);
    ASSERT_FALSE(tour.stops.empty());
    std::int64_t load = 0;
    std::set<std::size_t> seen;
    double cumulative = 0.0;
    std::size_t prev = 0;
    for (std::size_t i = 0; i < tour.stops.size(); ++i) {
      const PlannedStop& stop = tour.stops[i];
      ASSERT_LT(stop.store, r.stores.size());
      const std::size_t pos = r.stores[stop.store].position;
      EXPECT_TRUE(seen.insert(stop.store).second) << "store twice on one tour";
      EXPECT_GT(stop.pallets, 0);
      load += stop.pallets;
      const double expected = i == 0 ? r.ds.at(r.depot_row, pos) : r.ss.at(prev, pos);
      EXPECT_EQ(stop.segment_km, expected);
      cumulative += stop.segment_km;
      EXPECT_NEAR(stop.cumulative_km, cumulative, 1e-9);
      visits[stop.store].push_back(stop.visit_no);
      delivered[stop.store] += stop.pallets;
      prev = pos;
    }
    EXPECT_LE(load, r.capacity);
    const double back = r.sd ? r.sd->at(prev, r.depot_row) : r.ds.at(r.depot_row, prev);
    EXPECT_EQ(tour.return_km, back);
    EXPECT_NEAR(tour.total_km, cumulative + back, 1e-9);
    total += tour.total_km;
  }
  std::size_t stores = 0;
  std::int64_t total_visits = 0;
  for (std::size_t s = 0; s < r.stores.size(); ++s) {
    const CentreStore& store = r.stores[s];
    const auto expected = split_visits(store.pallets, store.frequency, r.capacity);
    if (store.pallets > 0) ++stores;
    total_visits += static_cast<std::int64_t>(expected.size());
    std::vector<std::int64_t> numbers = visits[s];
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::int64_t> one_to_k(expected.size());
    for (std::size_t i = 0; i < one_to_k.size(); ++i) one_to_k[i] = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(numbers, one_to_k) << "store " << s;
    EXPECT_EQ(delivered[s], std::max<std::int64_t>(0, store.pallets)) << "store " << s;
  }
  EXPECT_EQ(plan.store_count, stores);
  EXPECT_EQ(plan.total_visits, total_visits);
  EXPECT_NEAR(plan.total_km, total, 1e-6);
  EXPECT_EQ(plan.batches, static_cast<int>(batches.size()));
  EXPECT_EQ(plan.no_demand, stores == 0);
}

}  // namespace velotrasan::testing::stage2_engine
