// Planning one centre: the visit-splitting rule, batches, the contract's
// feasibility on generated centres, refused input and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>

#include "tests/engines/instances.h"

namespace {

using namespace velotrasan::testing::stage2_engine;

// The cases fit one rule. The visit count is the larger of frequency and ceil(pallets / capacity),
// capped at pallets, and pallets are split as evenly as possible, larger shares first. For
// example, 40 pallets at frequency 2 and capacity 18 needs ceil(40/18) = 3 visits, which gives 14,
// 13, 13. With 3 pallets at frequency 5 the count is capped at 3 visits of 1.
TEST(SplitVisits, FollowsTheRule) {
  struct Case {
    std::int64_t pallets, frequency, capacity;
    std::vector<std::int64_t> visits;
  };
  const std::vector<Case> cases = {
      {40, 2, 18, {14, 13, 13}}, {19, 1, 18, {10, 9}}, {3, 5, 18, {1, 1, 1}}, {36, 1, 18, {18, 18}},
      {0, 3, 18, {}},           {-2, 1, 18, {}},      {7, 0, 18, {7}},       {18, 1, 18, {18}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_visits(c.pallets, c.frequency, c.capacity), c.visits)
        << c.pallets << " pallets, frequency " << c.frequency;
  }
  // A zero capacity is refused, not divided by.
  EXPECT_THROW(split_visits(5, 1, 0), InvalidCentreInput);
}

// One generated centre: its store count, matrix shape, capacity, batch size, fixed cost, and a
// per-store demand function.
struct CentreCase {
  const char* name;
  std::size_t stores;
  bool asymmetric;
  bool with_sd;
  std::int64_t capacity;
  std::int64_t batch_size;
  double fixed_cost;
  // pallets and frequency of store i
  std::function<std::pair<std::int64_t, std::int64_t>(std::size_t)> demand;
};

CentreRequest request_for(const Network& net, const CentreCase& c, std::uint64_t seed) {
  CentreRequest r;
  r.ss = net.ss_view();
  r.ds = net.ds_view();
  if (c.with_sd) r.sd = net.sd_view();
  // Row 1 of DS is the depot. The network built for each case has 4 district rows, so row 1 is in
  // range.
  r.depot_row = 1;
  r.capacity = c.capacity;
  r.batch_size = c.batch_size;
  r.fixed_cost = c.fixed_cost;
  // Stagnation ends the search long before the limit: the plan depends on
  // the seed only, however busy the machine is.
  r.time_limit_seconds = 600;
  r.seed = seed;
  r.max_iterations_without_improvement = 60;
  // The centre's stores are every other store of the network, in order.
  for (std::size_t i = 0; i < c.stores; ++i) {
    // Store i sits at network position 2i, so the centre's positions are 0, 2, 4, and so on; the
    // network is built with 2 * stores + 1 points so every one exists.
    const auto [pallets, frequency] = c.demand(i);
    r.stores.push_back({2 * i, pallets, frequency});
  }
  return r;
}

TEST(CentrePlan, GeneratedCentresMeetTheContract) {
  const std::vector<CentreCase> cases = {
      {"symmetric, one batch", 25, false, false, 18, 100, 0.0,
       [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(1 + i % 9, 1); }},
      {"asymmetric with SD and split visits", 30, true, true, 18, 100, 50.0,
       [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(3 + (i * 7) % 30, 1 + i % 3); }},
      {"pallets above frequency x capacity", 12, true, true, 10, 100, 0.0,
       [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(i % 3 == 0 ? 37 : 4, 1); }},
      {"frequency above pallets", 10, false, false, 18, 100, 0.0,
       [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(2, 5); }},
      {"several batches, asymmetric without SD", 45, true, false, 18, 12, 20.0,
       [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(1 + (i * 5) % 25, 1 + i % 2); }},
      {"stores without pallets left out", 14, false, true, 18, 5, 0.0,
       [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(i % 2 ? 0 : 6, 2); }},
      {"single store", 1, true, true, 18, 10, 0.0,
       [](std::size_t) { return std::pair<std::int64_t, std::int64_t>(40, 2); }},
      {"no demand", 6, false, true, 18, 10, 0.0,
       [](std::size_t) { return std::pair<std::int64_t, std::int64_t>(0, 3); }},
  };
  // make_network takes seed++ and request_for then gets the incremented value, so the first case
  // uses network seed 40 and planning seed 41.
  std::uint32_t seed = 40;
  for (const CentreCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Network net = make_network(2 * c.stores + 1, 4, c.asymmetric, seed++);
    const CentreRequest r = request_for(net, c, seed);
    const CentrePlan plan = plan_centre(r);
    expect_valid_plan(r, plan);
    EXPECT_EQ(plan.used_batch_size, c.batch_size);
    const std::size_t with_pallets = plan.store_count;
    // Batches are ceil(stores with pallets / batch size). For example, 45 stores in batches of 12
    // give 4, 7 of 14 stores with pallets in batches of 5 give 2, and no demand gives 0.
    const std::size_t expected_batches =
        (with_pallets + static_cast<std::size_t>(c.batch_size) - 1) / static_cast<std::size_t>(c.batch_size);
    EXPECT_EQ(static_cast<std::size_t>(plan.batches), expected_batches);
  }
}

TEST(CentrePlan, SplitStoreOfTheContractExample) {
  // 40 pallets at frequency 2, capacity 18: three visits on three tours.
  const Network net = make_network(3, 2, true, 8);
  // Store 0 splits into 14, 13 and 13 pallets, and store 1 needs a single visit of 5. No two
  // visits of store 0 fit on one tour, and 5 fits only beside a 13, so the plan has 4 visits on
  // exactly 3 tours.
  CentreRequest r;
  r.ss = net.ss_view();
  r.ds = net.ds_view();
  r.sd = net.sd_view();
  r.capacity = 18;
  r.batch_size = 10;
  r.time_limit_seconds = 5;
  r.max_iterations_without_improvement = 100;
  r.stores = {{0, 40, 2}, {2, 5, 1}};
  const CentrePlan plan = plan_centre(r);
  expect_valid_plan(r, plan);
  EXPECT_EQ(plan.total_visits, 4);
  EXPECT_EQ(plan.tours.size(), 3u);
}

TEST(CentrePlan, BatchesHoldAtMostTheBatchSizeAndCoverEveryStore) {
  const Network net = make_network(50, 3, true, 77);
  std::vector<std::size_t> stores(50);
  std::iota(stores.begin(), stores.end(), 0);
  // Each size must give ceil(50 / size) non-empty batches: size 7 gives 8, and size 50 gives 1.
  for (const std::size_t size : {1u, 7u, 16u, 49u, 50u}) {
    const auto batches = batch_stores(net.ss_view(), net.ds_view(), net.sd_view(), 2, stores, size);
    EXPECT_EQ(batches.size(), (50 + size - 1) / size);
    std::vector<int> seen(50, 0);
    for (const auto& b : batches) {
      EXPECT_LE(b.size(), size);
      EXPECT_FALSE(b.empty());
      for (std::size_t i : b) ++seen[i];
    }
    // Exactly 50 stores seen once means every store lands in one batch, and no store appears
    // twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 50);
  }
}

TEST(CentrePlan, BatchesAlsoBoundTheirVisits) {
  const Network net = make_network(60, 3, true, 78);
  std::vector<std::size_t> stores(60);
  std::iota(stores.begin(), stores.end(), 0);
  std::vector<std::int64_t> visits(60);
  for (std::size_t i = 0; i < 60; ++i) visits[i] = 1 + static_cast<std::int64_t>((i * 7) % 13);
  visits[17] = 90;  // more visits than any bound below: a batch of its own
  // The visits are 1 + (i * 7) % 13, which sum to 412 over the 60 stores. Store 17's value of 3
  // becomes 90, so the total is 499.
  const std::int64_t total = std::accumulate(visits.begin(), visits.end(), std::int64_t{0});
  struct Case {
    std::size_t stores;
    std::int64_t visits;
  };
  for (const Case c : {Case{60, 40}, Case{10, 40}, Case{25, 100}, Case{60, 1000}, Case{3, 15}}) {
    SCOPED_TRACE(std::to_string(c.stores) + " stores, " + std::to_string(c.visits) + " visits");
    const auto batches = batch_stores(net.ss_view(), net.ds_view(), net.sd_view(), 2, stores, c.stores, visits, c.visits);
    // No batch can exceed the visit bound, so the count is at least ceil(499 / bound): 13 batches
    // for a bound of 40.
    EXPECT_GE(static_cast<std::int64_t>(batches.size()), (total + c.visits - 1) / c.visits);
    std::vector<int> seen(60, 0);
    for (const auto& b : batches) {
      EXPECT_LE(b.size(), c.stores);
      EXPECT_FALSE(b.empty());
      std::int64_t load = 0;
      for (std::size_t i : b) {
        ++seen[i];
        load += visits[i];
      }
      // A single store may exceed the bound alone, as store 17 does with 90, so only batches of
      // several stores are held to it.
      if (b.size() > 1) {
        EXPECT_LE(load, c.visits);
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 60);
  }
}

TEST(CentrePlan, VisitBoundPlansSmallCapacitiesInSeveralBatches) {
  // Capacity 2: every store has several visits; at most 30 visits a batch.
  const CentreCase c{"", 24, true, true, 2, 100, 1e7,
                     [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(3 + (i * 5) % 9, 1); }};
  // 49 points give positions up to 2 * 23 for the 24 stores. With capacity 2 the pallets 3 to 11
  // become 2 to 6 visits per store.
  const Network net = make_network(49, 3, true, 19);
  CentreRequest r = request_for(net, c, 3);
  r.max_batch_visits = 30;
  const CentrePlan plan = plan_centre(r);
  expect_valid_plan(r, plan);
  // With at most 30 visits a batch, the batches can be no fewer than ceil(total visits / 30).
  EXPECT_GE(plan.batches, static_cast<int>((plan.total_visits + 29) / 30));
  std::map<int, std::int64_t> visits_per_batch;
  // Each stop is one visit, so stops per batch count that batch's visits.
  for (const PlannedTour& t : plan.tours) visits_per_batch[t.batch] += static_cast<std::int64_t>(t.stops.size());
  for (const auto& [batch, visits] : visits_per_batch) EXPECT_LE(visits, 30) << "batch " << batch;
}

TEST(CentrePlan, MatricesReadThroughStridesAndFloat32) {
  // A float32 copy of SS read through a transposed view (column-major
  // storage) gives the same plan as the dense float64 matrix.
  const Network net = make_network(16, 2, true, 5);
  // Entry (a, b) of SS is stored at transposed[b * 16 + a], so a plain row-major read would give
  // the transposed matrix.
  std::vector<float> transposed(16 * 16);
  for (std::size_t a = 0; a < 16; ++a) {
    for (std::size_t b = 0; b < 16; ++b) transposed[b * 16 + a] = static_cast<float>(net.ss[a * 16 + b]);
  }
  MatrixView ss32{reinterpret_cast<const unsigned char*>(transposed.data()), 16, 16, sizeof(float),
                  16 * sizeof(float), true};
  // Expected values are cast to float first, so the comparison is exact even though float32 rounds
  // the distances.
  for (std::size_t a = 0; a < 16; ++a) {
    for (std::size_t b = 0; b < 16; ++b) EXPECT_EQ(ss32.at(a, b), static_cast<float>(net.ss[a * 16 + b]));
  }
  CentreRequest r;
  r.ss = ss32;
  // No SD is set, so return legs come from the DS matrix, as expect_valid_plan checks.
  r.ds = net.ds_view();
  r.capacity = 10;
  r.batch_size = 20;
  r.time_limit_seconds = 5;
  r.max_iterations_without_improvement = 100;
  for (std::size_t i = 0; i < 16; ++i) r.stores.push_back({i, 3, 1});
  expect_valid_plan(r, plan_centre(r));
}

TEST(CentrePlan, RefusedInput) {
  const Network net = make_network(4, 2, false, 1);
  auto base = [&] {
    CentreRequest r;
    r.ss = net.ss_view();
    r.ds = net.ds_view();
    r.capacity = 10;
    r.batch_size = 5;
    r.time_limit_seconds = 1;
    r.stores = {{0, 3, 1}, {1, 4, 1}};
    return r;
  };
  // Each change breaks one rule of the valid base request. Row 2 is outside DS's 2 rows, position
  // 4 is outside the 4 stores, and position 0 repeats store 0's position. The SD of 2 x 4 does not
  // have the stores x districts shape of 4 x 2.
  std::vector<std::function<void(CentreRequest&)>> changes = {
      [](CentreRequest& r) { r.capacity = 0; },
      [](CentreRequest& r) { r.batch_size = 0; },
      [](CentreRequest& r) { r.time_limit_seconds = 0; },
      [](CentreRequest& r) { r.fixed_cost = -5; },
      [](CentreRequest& r) { r.depot_row = 2; },
      [](CentreRequest& r) { r.stores[1].position = 4; },
      [](CentreRequest& r) { r.stores[1].position = 0; },
      [](CentreRequest& r) { r.stores[0].pallets = -1; },
      [&](CentreRequest& r) { r.sd = MatrixView::dense(net.sd.data(), 2, 4); },
      [](CentreRequest& r) { r.max_batch_visits = 0; },
  };
  // A fresh base request for each change, so every throw is caused by that one change alone.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    CentreRequest r = base();
    changes[i](r);
    EXPECT_THROW(plan_centre(r), InvalidCentreInput) << "change " << i;
  }
  std::vector<double> ss_nan = net.ss;
  ss_nan[1] = NAN;  // store 0 -> store 1
  CentreRequest r = base();
  r.ss = MatrixView::dense(ss_nan.data(), 4, 4);
  EXPECT_THROW(plan_centre(r), InvalidCentreInput);
}

TEST(CentrePlan, SameSeedSamePlan) {
  const CentreCase c{"", 30, true, true, 18, 100, 10.0,
                     [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(2 + (i * 3) % 20, 1 + i % 2); }};
  const Network net = make_network(61, 3, true, 12);
  const CentreRequest r = request_for(net, c, 4);
  const CentrePlan a = plan_centre(r);
  const CentrePlan b = plan_centre(r);
  ASSERT_EQ(a.tours.size(), b.tours.size());
  for (std::size_t t = 0; t < a.tours.size(); ++t) {
    ASSERT_EQ(a.tours[t].stops.size(), b.tours[t].stops.size());
    for (std::size_t s = 0; s < a.tours[t].stops.size(); ++s) {
      EXPECT_EQ(a.tours[t].stops[s].store, b.tours[t].stops[s].store);
      EXPECT_EQ(a.tours[t].stops[s].pallets, b.tours[t].stops[s].pallets);
    }
  }
  // Totals are compared exactly, not within a tolerance, so the same seed must give bit-identical
  // distances.
  EXPECT_EQ(a.total_km, b.total_km);
}

TEST(CentrePlan, StopRequestRaisesCancellation) {
  const CentreCase c{"", 200, false, true, 18, 100, 0.0,
                     [](std::size_t i) { return std::pair<std::int64_t, std::int64_t>(1 + i % 17, 1); }};
  const Network net = make_network(401, 3, false, 6);
  CentreRequest r = request_for(net, c, 1);
  r.time_limit_seconds = 600;
  r.max_iterations_without_improvement = 0;
  std::atomic<int> polls{0};
  // The callback answers true from its third call on. Expecting exactly 3 polls means planning
  // must raise at the first true answer without polling again.
  r.stop_requested = [&] { return ++polls >= 3; };
  EXPECT_THROW(plan_centre(r), PlanningCancelled);
  EXPECT_EQ(polls.load(), 3);
}

}  // namespace
