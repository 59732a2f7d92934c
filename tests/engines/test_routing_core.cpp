// The routing core: exact on tiny problems, reproducible, stoppable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <chrono>
#include <numeric>
#include <random>

#include "tests/engines/instances.h"

namespace {

using namespace velotrasan::testing::stage2_engine;

RoutingOptions quick(std::uint64_t seed = 0) {
  RoutingOptions o;
  o.time_limit_seconds = 0;  // stagnation ends the search
  o.seed = seed;
  o.max_iterations_without_improvement = 100;
  return o;
}

// n visits of demand 1 + v mod `modulo`, each its own group.
RoutingProblem plain_problem(std::size_t n, std::int64_t modulo, std::int64_t capacity, bool asymmetric,
                             std::uint32_t seed) {
  std::vector<std::int64_t> demand{0}, group{-1};
  for (std::size_t v = 1; v <= n; ++v) {
    demand.push_back(1 + static_cast<std::int64_t>(v) % modulo);
    group.push_back(static_cast<std::int64_t>(v));
  }
  return make_problem(make_geometry(n + 1, asymmetric, seed), demand, group, capacity, 0.0);
}

// The tours visit every node once, within capacity and groups.
void expect_feasible(const RoutingProblem& p, const RoutingResult& r) {
  std::vector<int> count(p.visits + 1, 0);
  for (const auto& tour : r.tours) {
    ASSERT_FALSE(tour.empty());
    std::int64_t load = 0;
    std::set<std::int64_t> groups;
    for (int v : tour) {
      ++count[v];
      load += p.demand[v];
      if (p.group[v] >= 0) {
        EXPECT_TRUE(groups.insert(p.group[v]).second) << "group twice on a tour";
      }
    }
    EXPECT_LE(load, p.capacity);
  }
  for (std::size_t v = 1; v <= p.visits; ++v) EXPECT_EQ(count[v], 1) << "visit " << v;
  EXPECT_NEAR(r.distance, tours_distance(p, r.tours), 1e-9);
  EXPECT_NEAR(r.cost, r.distance + p.fixed_cost * static_cast<double>(r.tours.size()), 1e-9);
}

struct TinyCase {
  const char* name;
  bool asymmetric;
  std::vector<std::int64_t> demand;  // node 0 first
  std::vector<std::int64_t> group;
  std::int64_t capacity;
  double fixed_cost;
};

TEST(RoutingCore, TinyProblemsReachTheExactOptimum) {
  const std::vector<TinyCase> cases = {
      {"symmetric, loose capacity", false, {0, 3, 4, 2, 5, 1, 3}, {-1, 1, 2, 3, 4, 5, 6}, 10, 0.0},
      {"symmetric, tight capacity", false, {0, 4, 4, 3, 5, 2, 4, 3, 1}, {-1, 1, 2, 3, 4, 5, 6, 7, 8}, 8, 0.0},
      {"asymmetric", true, {0, 2, 5, 3, 4, 1, 6, 2}, {-1, 1, 2, 3, 4, 5, 6, 7}, 9, 0.0},
      {"asymmetric with fixed cost", true, {0, 2, 5, 3, 4, 1, 6, 2, 3}, {-1, 1, 2, 3, 4, 5, 6, 7, 8}, 12, 150.0},
      // Split stores: visits 1-3 are one store, 4-5 another.
      {"split stores, symmetric", false, {0, 6, 6, 5, 4, 4, 3, 2}, {-1, 1, 1, 1, 2, 2, 3, 4}, 12, 0.0},
      {"split stores, asymmetric, fixed cost", true, {0, 7, 7, 6, 6, 3, 2, 4, 1}, {-1, 1, 1, 2, 2, 3, 4, 5, 6}, 14, 40.0},
      {"single visit", true, {0, 5}, {-1, 1}, 5, 10.0},
  };
  std::uint32_t seed = 11;
  for (const TinyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Geometry g = make_geometry(c.demand.size(), c.asymmetric, seed++);
    const RoutingProblem p = make_problem(g, c.demand, c.group, c.capacity, c.fixed_cost);
    const RoutingResult r = solve_routing(p, quick());
    expect_feasible(p, r);
    EXPECT_NEAR(r.cost, brute_force_cost(p), 1e-6);
  }
}

// Matrices with no plane behind them: every node in one place, and
// independent random entries (not even the triangle inequality holds).
TEST(RoutingCore, MatricesWithoutPlaneGeometryReachTheExactOptimum) {
  const std::vector<std::int64_t> demand{0, 3, 4, 2, 5, 1, 3, 2};
  const std::vector<std::int64_t> group{-1, 1, 2, 3, 4, 5, 6, 7};
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> entry(1.0, 100.0);
  for (const bool random_entries : {false, true}) {
    SCOPED_TRACE(random_entries ? "random entries" : "all in one place");
    RoutingProblem p = make_problem(make_geometry(demand.size(), false, 1), demand, group, 9, 20.0);
    const std::size_t m = p.visits + 1;
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = 0; b < m; ++b) p.distances[a * m + b] = random_entries && a != b ? entry(rng) : 0.0;
    }
    const RoutingResult r = solve_routing(p, quick(4));
    expect_feasible(p, r);
    EXPECT_NEAR(r.cost, brute_force_cost(p), 1e-6);
  }
}

TEST(RoutingCore, LargerProblemsStayFeasible) {
  for (const bool asymmetric : {false, true}) {
    const std::size_t n = 40;
    std::mt19937 rng(5);
    std::vector<std::int64_t> demand{0}, group{-1};
    for (std::size_t v = 1; v <= n; ++v) {
      demand.push_back(1 + static_cast<std::int64_t>(rng() % 9));
      group.push_back(static_cast<std::int64_t>((v + 1) / 2));  // pairs of visits of one store
    }
    const RoutingProblem p = make_problem(make_geometry(n + 1, asymmetric, 3), demand, group, 20, 25.0);
    const RoutingResult r = solve_routing(p, quick(3));
    expect_feasible(p, r);
  }
}

// Tours never rise with the fixed cost: a larger fixed cost makes tours
// dearer against distance, never cheaper (the capacity penalty grows with
// it, so merging into overloaded tours cannot freeze the search).
TEST(RoutingCore, ToursNeverRiseWithTheFixedCost) {
  struct Instance {
    const char* name;
    std::size_t visits;
    std::int64_t capacity;
    bool asymmetric;
    std::int64_t group_size;  // visits per store
  };
  const std::vector<Instance> instances = {
      {"symmetric, demand up to 9, capacity 20", 24, 20, false, 1},
      {"asymmetric, split stores, capacity 18", 26, 18, true, 2},
      {"symmetric, tight capacity 12", 20, 12, false, 1},
  };
  const std::vector<double> fixed_costs = {0.0, 30.0, 1e7, 1e18};
  std::uint32_t seed = 61;
  for (const Instance& c : instances) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed);
    std::vector<std::int64_t> demand{0}, group{-1};
    for (std::size_t v = 1; v <= c.visits; ++v) {
      demand.push_back(1 + static_cast<std::int64_t>(rng() % 9));
      group.push_back(static_cast<std::int64_t>((v - 1) / static_cast<std::size_t>(c.group_size)));
    }
    const Geometry g = make_geometry(c.visits + 1, c.asymmetric, seed++);
    std::size_t previous = SIZE_MAX;
    for (const double fixed : fixed_costs) {
      SCOPED_TRACE("fixed cost " + std::to_string(fixed));
      const RoutingProblem p = make_problem(g, demand, group, c.capacity, fixed);
      const RoutingResult r = solve_routing(p, quick(2));
      expect_feasible(p, r);
      EXPECT_LE(r.tours.size(), previous);
      previous = r.tours.size();
    }
  }
}

// A fixed cost far above every difference of distance (here beyond the
// digits a double keeps beside it) means fewest tours, then least distance:
// the exact optimum with a fixed cost that is just large enough.
TEST(RoutingCore, HugeFixedCostKeepsDistanceAmongFewestTours) {
  const std::vector<std::int64_t> demand{0, 4, 4, 3, 5, 2, 4, 3, 1};
  const std::vector<std::int64_t> group{-1, 1, 2, 3, 4, 5, 6, 7, 8};
  for (const bool asymmetric : {false, true}) {
    SCOPED_TRACE(asymmetric ? "asymmetric" : "symmetric");
    const Geometry g = make_geometry(demand.size(), asymmetric, 23);
    const double enough = 1e6;  // above 2 x 8 visits x the longest arc of a 100 km square
    const RoutingProblem lexicographic = make_problem(g, demand, group, 8, enough);
    const double optimum = brute_force_cost(lexicographic);
    const double tours = std::floor(optimum / enough);
    const RoutingProblem huge = make_problem(g, demand, group, 8, 1e18);
    const RoutingResult r = solve_routing(huge, quick(5));
    expect_feasible(huge, r);
    EXPECT_EQ(static_cast<double>(r.tours.size()), tours);
    EXPECT_NEAR(r.distance, optimum - tours * enough, 1e-6);
  }
}

// When no two visits fit one vehicle (capacity 1, or every visit heavier
// than half the capacity, or the visits of one store), every visit is a tour
// of its own at once, whatever the problem's size.
TEST(RoutingCore, ForcedToursNeedNoSearch) {
  struct Case {
    const char* name;
    std::size_t visits;
    std::int64_t capacity;
    std::function<std::int64_t(std::size_t)> demand, group;
  };
  const std::vector<Case> cases = {
      {"capacity 1, 4 000 visits of 400 stores", 4000, 1, [](std::size_t) { return std::int64_t{1}; },
       [](std::size_t v) { return static_cast<std::int64_t>(v % 400); }},
      {"every visit above half the capacity", 300, 10, [](std::size_t v) { return static_cast<std::int64_t>(6 + v % 5); },
       [](std::size_t v) { return static_cast<std::int64_t>(v); }},
      {"one store's visits", 50, 18, [](std::size_t) { return std::int64_t{2}; }, [](std::size_t) { return std::int64_t{7}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingProblem p;
    p.visits = c.visits;
    p.capacity = c.capacity;
    p.fixed_cost = 1e7;
    p.demand = {0};
    p.group = {-1};
    p.location = {0};
    const std::size_t locations = 51;  // the visits stand at 50 places
    p.locations = locations;
    for (std::size_t v = 1; v <= c.visits; ++v) {
      p.demand.push_back(c.demand(v));
      p.group.push_back(c.group(v));
      p.location.push_back(static_cast<std::int32_t>(1 + v % 50));
    }
    const Geometry g = make_geometry(locations, true, 3);
    for (std::size_t a = 0; a < locations; ++a) {
      for (std::size_t b = 0; b < locations; ++b) p.distances.push_back(g.distance(a, b));
    }
    RoutingOptions o;
    o.time_limit_seconds = 600;
    const RoutingResult r = solve_routing(p, o);
    expect_feasible(p, r);
    EXPECT_EQ(r.tours.size(), c.visits);
    EXPECT_EQ(r.iterations, 0);
  }
}

// Visits that share a location read one matrix row: the same problem given
// per location and per visit (the rows repeated) prices tours alike.
TEST(RoutingCore, SharedLocationsEqualRepeatedRows) {
  std::vector<std::int64_t> demand{0}, group{-1};
  std::vector<std::int32_t> location{0};
  for (std::size_t v = 1; v <= 30; ++v) {
    demand.push_back(1 + static_cast<std::int64_t>(v * 7 % 11));
    group.push_back(static_cast<std::int64_t>((v + 2) / 3));
    location.push_back(static_cast<std::int32_t>((v + 2) / 3));  // three visits per store
  }
  const Geometry g = make_geometry(11, true, 9);
  RoutingProblem shared;
  shared.visits = 30;
  shared.demand = demand;
  shared.group = group;
  shared.capacity = 20;
  shared.fixed_cost = 15.0;
  shared.locations = 11;
  shared.location = location;
  for (std::size_t a = 0; a < 11; ++a) {
    for (std::size_t b = 0; b < 11; ++b) shared.distances.push_back(g.distance(a, b));
  }
  RoutingProblem dense = shared;
  dense.location.clear();
  dense.locations = 0;
  dense.distances.clear();
  for (std::size_t a = 0; a <= 30; ++a) {
    for (std::size_t b = 0; b <= 30; ++b) {
      dense.distances.push_back(a == b ? 0.0 : g.distance(static_cast<std::size_t>(location[a]), static_cast<std::size_t>(location[b])));
    }
  }
  // The tours found on either form cost the same read from the other.
  const RoutingResult a = solve_routing(shared, quick(6));
  const RoutingResult b = solve_routing(dense, quick(6));
  expect_feasible(shared, a);
  expect_feasible(dense, b);
  EXPECT_NEAR(tours_distance(dense, a.tours), a.distance, 1e-9);
  EXPECT_NEAR(tours_distance(shared, b.tours), b.distance, 1e-9);
}

TEST(RoutingCore, NoTimeForTheSearchStillGivesFeasibleTours) {
  std::vector<std::int64_t> demand{0}, group{-1};
  for (std::size_t v = 1; v <= 80; ++v) {
    demand.push_back(1 + static_cast<std::int64_t>(v % 6));
    group.push_back(static_cast<std::int64_t>((v + 2) / 3));  // stores of three visits
  }
  const RoutingProblem p = make_problem(make_geometry(81, true, 17), demand, group, 12, 30.0);
  RoutingOptions o;
  o.time_limit_seconds = 1e-9;
  const RoutingResult r = solve_routing(p, o);
  EXPECT_FALSE(r.stopped);
  expect_feasible(p, r);
  EXPECT_LT(r.tours.size(), p.visits);  // joined tours, not one per visit
}

TEST(RoutingCore, SameSeedSameResult) {
  const RoutingProblem p = plain_problem(40, 7, 15, true, 21);
  const RoutingResult a = solve_routing(p, quick(9));
  const RoutingResult b = solve_routing(p, quick(9));
  EXPECT_EQ(a.tours, b.tours);
  EXPECT_EQ(a.cost, b.cost);
  EXPECT_EQ(a.iterations, b.iterations);
}

// Without a stagnation limit the search restarts its population instead of
// stopping, and ends at its iteration cap (the same seed giving the same
// tours) or once it has converged (counted in generations).
TEST(RoutingCore, RestartsAndConvergence) {
  const RoutingProblem p = plain_problem(12, 6, 14, true, 33);
  RoutingOptions o;
  o.time_limit_seconds = 0;
  o.seed = 8;
  o.max_iterations = 200;
  o.restart_after = 50;
  o.convergence_gain = 0.0;
  const RoutingResult a = solve_routing(p, o);
  const RoutingResult b = solve_routing(p, o);
  expect_feasible(p, a);
  EXPECT_EQ(a.tours, b.tours);
  EXPECT_EQ(a.iterations, 200);
  EXPECT_GE(a.restarts, 1);
  EXPECT_FALSE(a.converged);

  RoutingOptions converging;
  converging.time_limit_seconds = 0;
  converging.seed = 8;
  converging.convergence_gain = 1e-3;
  const RoutingResult c = solve_routing(p, converging);
  expect_feasible(p, c);
  EXPECT_TRUE(c.converged);
  EXPECT_GE(c.iterations, 10000);
  EXPECT_EQ(c.iterations % 500, 0);
  EXPECT_EQ(c.cost, a.cost);  // a tiny problem: both reach its optimum
}

TEST(RoutingCore, StopRequestEndsTheSearchPromptly) {
  const RoutingProblem p = plain_problem(300, 5, 30, false, 2);
  RoutingOptions o;
  o.time_limit_seconds = 600;
  std::atomic<int> polls{0};
  // Answers true from the fifth poll on: the search must end without
  // running into its time limit and still return feasible tours.
  o.stop_requested = [&] { return ++polls >= 5; };
  const RoutingResult r = solve_routing(p, o);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(polls.load(), 5);
  expect_feasible(p, r);
}

TEST(RoutingCore, MalformedProblemsAreRefused) {
  const RoutingProblem good = make_problem(make_geometry(3, false, 1), {0, 2, 3}, {-1, 1, 2}, 5, 0.0);
  auto with = [&](auto change) {
    RoutingProblem p = good;
    change(p);
    return p;
  };
  const std::vector<RoutingProblem> bad = {
      with([](RoutingProblem& p) { p.demand[1] = 6; }),              // above capacity
      with([](RoutingProblem& p) { p.demand[2] = 0; }),              // empty visit
      with([](RoutingProblem& p) { p.distances[1] = -1.0; }),        // negative distance
      with([](RoutingProblem& p) { p.distances[2] = NAN; }),         // not a number
      with([](RoutingProblem& p) { p.distances.pop_back(); }),       // wrong size
      with([](RoutingProblem& p) { p.capacity = 0; }),
      with([](RoutingProblem& p) { p.fixed_cost = -1.0; }),
      with([](RoutingProblem& p) { p.location = {0, 1}; p.locations = 2; }),          // too few locations
      with([](RoutingProblem& p) { p.location = {0, 1, 3}; }),                         // outside the matrix
      with([](RoutingProblem& p) { p.location = {1, 1, 2}; }),                         // centre not at 0
  };
  for (const RoutingProblem& p : bad) EXPECT_THROW(solve_routing(p, quick()), std::invalid_argument);
}

}  // namespace
