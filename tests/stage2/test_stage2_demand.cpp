#include <gtest/gtest.h>

#include "app/stage2/stage2_demand.h"

namespace velotrasan {
namespace {

struct SplitCase {
  std::int64_t pallets, frequency;
  std::vector<std::int64_t> visits;
};

TEST(SplitVisits, FollowsTheRuleWithCapacity18) {
  const SplitCase cases[] = {
      {0, 3, {}},                // no pallets: no visits
      {-2, 1, {}},               // nothing to deliver
      {40, 2, {14, 13, 13}},     // capacity forces a third visit
      {19, 1, {10, 9}},          // one pallet over the capacity
      {36, 1, {18, 18}},         // a multiple of the capacity
      {3, 5, {1, 1, 1}},         // frequency above pallets: empty visits dropped
      {5, 4, {2, 1, 1, 1}},
      {7, 0, {7}},               // at least one visit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pallets) + "/" + std::to_string(c.frequency));
    auto visits = split_visits(c.pallets, c.frequency, 18);
    EXPECT_EQ(visits, c.visits);
    EXPECT_EQ(visit_count(c.pallets, c.frequency, 18), static_cast<std::int64_t>(c.visits.size()));
  }
}

TEST(SplitVisits, CountsHugeFrequenciesWithoutBuildingThem) {
  EXPECT_EQ(visit_count(4, 1'000'000'000, 18), 4);
  EXPECT_THROW(split_visits(4, 1, 0), Stage2ValidationError);
}

TEST(DepotDemandStats, SummaryExample) {
  // Capacity 18: (40 pallets, frequency 2) and (5, 4), plus a store without pallets.
  DepotDemandStats s = depot_demand_stats({{"1", 40, 2}, {"2", 5, 4}, {"3", 0, 6}}, 18);
  EXPECT_EQ(s.store_count, 2);
  EXPECT_EQ(s.total_pallet, 45);
  EXPECT_EQ(s.total_visits, 7);
  EXPECT_EQ(s.max_store_visits, 4);
  EXPECT_EQ(s.capacity_bound, 3);
  EXPECT_EQ(s.required_bound, 4);
  EXPECT_EQ(depot_demand_stats({{"9", 0, 4}}, 18), DepotDemandStats{});
}

TEST(DepotDemandStats, VisitCountIsTheNonEmptyVisits) {
  // Frequency 5 on 3 pallets: three visits, not five.
  DepotDemandStats s = depot_demand_stats({{"1", 3, 5}}, 18);
  EXPECT_EQ(s.total_visits, 3);
  EXPECT_EQ(s.required_bound, 3);
}

}  // namespace
}  // namespace velotrasan
