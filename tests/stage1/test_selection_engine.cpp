// Transfer-centre selection engine: optimality against brute force on small
// instances, tie-breaks, weights, and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "engines/stage1/selection.h"
#include "tests/stage1/selection_instances.h"

namespace {

using namespace velotrasan::stage1_engine;
using velotrasan::testing::stage1::brute_force;
using velotrasan::testing::stage1::DistanceKind;
using velotrasan::testing::stage1::for_each_centre_set;
using velotrasan::testing::stage1::Instance;
using velotrasan::testing::stage1::make_instance;
using velotrasan::testing::stage1::objective_of;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the view from in.distances.data(), so the instance must stay alive and unresized while a
// request holds the view. SelectionErrors relies on this: it edits in.distances after building the
// request, and the engine still sees the change.
DistanceMatrixView view(const Instance& in) { return {in.distances.data(), in.districts, in.stores}; }

// Lists every district index, which is the candidate set whenever a request leaves candidates
// unset. For example, 4 districts give {0, 1, 2, 3}.
std::vector<std::size_t> all_districts(const Instance& in) {
  std::vector<std::size_t> out(in.districts);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

// The tolerance is relative to b, the reference value, and becomes absolute below magnitude 1.
// With b = 1000 the allowed gap is 1e-6; with b = 0 it is 1e-9.
bool near_equal(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); }

// Structural checks every result must pass: k distinct ascending candidates,
// the fixed ones among them and flagged, each store on its nearest selected
// centre (lowest index on ties) at exactly the matrix distance, and the
// objective equal to the weighted sum.
void expect_consistent(const Instance& in, const std::vector<double>& w,
                       const std::vector<std::size_t>& candidates,
                       const std::vector<std::size_t>& fixed, std::size_t k,
                       const SelectionResult& r) {
  // These ASSERTs return from this helper only, not from the calling test. They stop the indexing
  // loops below from reading past the end of short result vectors.
  ASSERT_EQ(r.centres.size(), k);
  ASSERT_EQ(r.centre_is_fixed.size(), k);
  for (std::size_t i = 0; i < k; ++i) {
    // Requiring each centre to be strictly greater than the previous one checks both ascending
    // order and the absence of duplicates.
    if (i > 0) {
      EXPECT_LT(r.centres[i - 1], r.centres[i]);
    }
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), r.centres[i]), candidates.end());
    const bool is_fixed = std::find(fixed.begin(), fixed.end(), r.centres[i]) != fixed.end();
    // The flag is compared as nonzero, so any integral or boolean flag element satisfies it.
    EXPECT_EQ(r.centre_is_fixed[i] != 0, is_fixed) << "centre " << r.centres[i];
  }
  // This checks the reverse direction: every requested fixed index must appear among the centres,
  // not merely be flagged where present.
  for (const std::size_t f : fixed) {
    EXPECT_NE(std::find(r.centres.begin(), r.centres.end(), f), r.centres.end()) << "fixed " << f;
  }
  ASSERT_EQ(r.assigned_centre.size(), in.stores);
  ASSERT_EQ(r.assigned_distance.size(), in.stores);
  double total = 0.0;
  for (std::size_t s = 0; s < in.stores; ++s) {
    // Recomputes the nearest selected centre for each store. Because the centres were checked to
    // be ascending and the comparison is strict, a tie keeps the lower index. For example,
    // distances 1 from centre 1 and 1 from centre 3 keep 1.
    std::size_t best = r.centres.front();
    for (const std::size_t c : r.centres)
      if (in.distances[c * in.stores + s] < in.distances[best * in.stores + s]) best = c;
    EXPECT_EQ(r.assigned_centre[s], best) << "store " << s;
    // Exact equality means the engine must report the matrix entry itself, not a recomputed value.
    EXPECT_EQ(r.assigned_distance[s], in.distances[r.assigned_centre[s] * in.stores + s]);
    total += w[s] * r.assigned_distance[s];
  }
  // The objective is the weight-times-distance sum over all stores, including stores with zero
  // weight.
  EXPECT_TRUE(near_equal(r.objective, total)) << r.objective << " vs " << total;
  // The later stages may only keep or improve the greedy result. The 1e-12 relative slack allows
  // only rounding differences.
  EXPECT_LE(r.objective, r.greedy_objective + 1e-12 * std::max(1.0, r.greedy_objective));
}

// No exchange of a non-fixed selected centre for an unselected candidate
// lowers the objective.
void expect_swap_local_optimum(const Instance& in, const std::vector<double>& w,
                               const std::vector<std::size_t>& candidates, const SelectionResult& r) {
  for (std::size_t i = 0; i < r.centres.size(); ++i) {
    // Fixed centres are never exchanged, so they are skipped.
    if (r.centre_is_fixed[i]) continue;
    for (const std::size_t j : candidates) {
      // Only unselected candidates are tried. The trial set is left unsorted, because objective_of
      // takes centres in any order (reference_greedy also passes it unsorted sets).
      if (std::find(r.centres.begin(), r.centres.end(), j) != r.centres.end()) continue;
      std::vector<std::size_t> other = r.centres;
      other[i] = j;
      // An exchange may tie the objective but must not undercut it by more than a 1e-9 relative
      // margin.
      EXPECT_GE(objective_of(in, w, other), r.objective - 1e-9 * std::max(1.0, r.objective))
          << "exchange " << r.centres[i] << " -> " << j;
    }
  }
}

// Selects which demand vectors MatchesBruteForce zeroes before computing weights: no_pallets
// zeroes pallets, no_frequencies zeroes frequencies, none zeroes both.
enum class Demand { given, no_pallets, no_frequencies, none };

// One table row. The seed feeds make_instance, k is the total number of centres including the
// fixed ones, and alpha mixes the two demand shares. A nullopt candidates means all districts.
struct Case {
  const char* name;
  std::size_t districts, stores;
  DistanceKind kind;
  std::uint64_t seed;
  std::size_t k;
  std::vector<std::size_t> fixed;
  double alpha;
  Demand demand = Demand::given;
  std::optional<std::vector<std::size_t>> candidates = std::nullopt;
};

// Lets gtest print a parameter as its row name in failure messages.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const std::vector<Case>& cases() {
  // A function-local static, built once on first use. Names must be unique and use only letters,
  // digits and underscores, because they become test names. Edge rows include k_equals_fixed (k =
  // 2 = fixed count, nothing to choose), k_equals_candidates (k = 6 = districts), an unsorted
  // candidate subset, and a single store.
  static const std::vector<Case> table = {
      {"euclid_no_fixed", 8, 20, DistanceKind::euclidean, 1, 3, {}, 0.5},
      {"euclid_two_fixed", 9, 24, DistanceKind::euclidean, 2, 4, {2, 7}, 0.5},
      {"alpha_zero", 8, 18, DistanceKind::euclidean, 3, 3, {5}, 0.0},
      {"alpha_one", 8, 18, DistanceKind::euclidean, 3, 3, {5}, 1.0},
      {"zero_pallet_sum", 7, 15, DistanceKind::euclidean, 4, 3, {}, 0.5, Demand::no_pallets},
      {"zero_pallet_sum_alpha_one", 7, 15, DistanceKind::euclidean, 4, 3, {}, 1.0, Demand::no_pallets},
      {"zero_frequency_sum", 8, 16, DistanceKind::random_values, 5, 3, {1}, 0.3, Demand::no_frequencies},
      {"zero_both_sums", 8, 16, DistanceKind::euclidean, 6, 2, {}, 0.5, Demand::none},
      {"ties_small_integers", 8, 16, DistanceKind::small_integers, 17, 3, {}, 0.5},
      {"ties_local_optimum", 8, 16, DistanceKind::small_integers, 7, 3, {}, 0.5},
      {"ties_small_integers_fixed", 9, 20, DistanceKind::small_integers, 8, 4, {0}, 0.7},
      {"k_equals_fixed", 7, 14, DistanceKind::euclidean, 9, 2, {1, 4}, 0.5},
      {"k_equals_candidates", 6, 12, DistanceKind::random_values, 10, 6, {3}, 0.5},
      {"k_one", 9, 20, DistanceKind::random_values, 11, 1, {}, 0.5},
      {"k_one_fixed", 6, 10, DistanceKind::euclidean, 12, 1, {4}, 0.5},
      {"candidate_subset", 10, 22, DistanceKind::euclidean, 13, 3, {3}, 0.5, Demand::given,
       std::vector<std::size_t>{8, 0, 2, 3, 5, 7}},
      {"random_values", 10, 25, DistanceKind::random_values, 14, 4, {}, 0.5},
      {"one_store", 5, 1, DistanceKind::euclidean, 15, 2, {}, 0.5},
      {"many_centres", 10, 30, DistanceKind::euclidean, 16, 7, {0, 9}, 0.4},
  };
  return table;
}

// The fixture is empty. Each test reads its whole setup from the Case parameter.
class SelectionOptimum : public ::testing::TestWithParam<Case> {};

TEST_P(SelectionOptimum, MatchesBruteForce) {
  const Case& c = GetParam();
  // The instance is non-const because the demand vectors may be zeroed below.
  Instance in = make_instance(c.districts, c.stores, c.kind, c.seed);
  // Zeroing one or both sums exercises the fallbacks in store_weights. The sum check below still
  // expects 1, for example uniform weights when both sums are zero.
  if (c.demand == Demand::no_pallets || c.demand == Demand::none)
    std::fill(in.pallets.begin(), in.pallets.end(), 0.0);
  if (c.demand == Demand::no_frequencies || c.demand == Demand::none)
    std::fill(in.frequencies.begin(), in.frequencies.end(), 0.0);
  const std::vector<double> w = store_weights(in.pallets, in.frequencies, c.alpha);
  EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-12);

  // The candidate list given to the checks must match what the engine uses: the case's subset if
  // present, otherwise every district.
  std::vector<std::size_t> candidates = c.candidates ? *c.candidates : all_districts(in);
  SelectionRequest request;
  request.distances = view(in);
  request.weights = w;
  request.fixed_centres = c.fixed;
  // Candidates are set only when the row gives them; the default request is expected to behave as
  // all districts. The span points into the static table, so it stays valid.
  if (c.candidates) request.candidates = std::span<const std::size_t>(*c.candidates);
  request.k_total = c.k;
  // Caps the interchange at 5 passes. The time budget keeps its default, and the result must still
  // equal the brute-force optimum.
  request.swap_max_passes = 5;
  const SelectionResult r = select_centres(request);

  expect_consistent(in, w, candidates, c.fixed, c.k, r);
  expect_swap_local_optimum(in, w, candidates, r);
  // brute_force enumerates the centre sets, which the small sizes keep cheap. The largest row,
  // many_centres, chooses 5 of 8 free districts: 56 sets.
  const auto reference = brute_force(in, w, candidates, c.fixed, c.k);
  EXPECT_TRUE(near_equal(r.objective, reference.optimum))
      << "engine " << r.objective << ", optimum " << reference.optimum;
  // objective_of rescoring the returned centres independently confirms the reported objective.
  EXPECT_TRUE(near_equal(objective_of(in, w, r.centres), r.objective));
  // The lower bound may equal but never exceed the true optimum, within 1e-9 relative slack.
  EXPECT_LE(r.lower_bound, reference.optimum + 1e-9 * std::max(1.0, reference.optimum));
}

// Uses each row's name as the test-name suffix, for example
// Table/SelectionOptimum.MatchesBruteForce/alpha_one.
INSTANTIATE_TEST_SUITE_P(Table, SelectionOptimum, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Many random small instances: the result is a local optimum for single
// exchanges and the global optimum, the lower bound never exceeds the
// optimum, and an optimality proof is never wrong.
TEST(SelectionSweep, GlobalOptimumAndValidBound) {
  // The fixed seed reproduces the same 300 instances on every run. Each rng() draw below shifts
  // all later instances, so adding or reordering draws changes the sweep.
  std::mt19937_64 rng(2024);
  const int instances = 300;
  int proven = 0;
  for (int t = 0; t < instances; ++t) {
    // districts ranges over 4..10, stores over 1..30, and k over 1..districts.
    const std::size_t districts = 4 + rng() % 7;
    const std::size_t stores = 1 + rng() % 30;
    const std::size_t k = 1 + rng() % districts;
    // fixed_count ranges over 0..min(k, 3), so it never exceeds k. For example, k = 2 gives rng()
    // % 3, that is 0, 1 or 2.
    const std::size_t fixed_count = rng() % (std::min<std::size_t>(k, 3) + 1);
    // Cycles the first three DistanceKind enumerators (values 0, 1, 2) across instances.
    const auto kind = static_cast<DistanceKind>(t % 3);
    // The instance seed 1000 + t is independent of rng, so changing draws here does not alter the
    // matrices.
    const Instance in = make_instance(districts, stores, kind, 1000 + t);
    std::vector<std::size_t> order = all_districts(in);
    std::shuffle(order.begin(), order.end(), rng);
    // Taking a prefix of a shuffled permutation gives distinct fixed districts.
    const std::vector<std::size_t> fixed(order.begin(), order.begin() + fixed_count);
    // alpha takes one of the eleven values 0.0, 0.1, …, 1.0.
    const double alpha = (rng() % 11) / 10.0;
    const std::vector<double> w = store_weights(in.pallets, in.frequencies, alpha);

    SelectionRequest request;
    request.distances = view(in);
    request.weights = w;
    request.fixed_centres = fixed;
    request.k_total = k;
    request.swap_max_passes = 100;
    const SelectionResult r = select_centres(request);
    // Tags every failure below, including those inside the helpers, with the instance number.
    SCOPED_TRACE("instance " + std::to_string(t));
    expect_consistent(in, w, all_districts(in), fixed, k, r);

    const auto reference = brute_force(in, w, all_districts(in), fixed, k);
    const double tolerance = 1e-9 * std::max(1.0, reference.optimum);
    EXPECT_TRUE(near_equal(r.objective, reference.optimum))
        << "engine " << r.objective << ", optimum " << reference.optimum;
    EXPECT_LE(r.lower_bound, reference.optimum + tolerance);
    // proven is only printed, not asserted. Correctness of a proof follows from the objective
    // matching the brute-force optimum on every instance.
    if (r.proven_optimal) ++proven;

    expect_swap_local_optimum(in, w, all_districts(in), r);
  }
  std::cout << "[ sweep    ] optimality proven by the bound on " << proven << " of " << instances
            << " instances\n";
}

// Instances where the interchange stops at a local optimum above the global
// one (found by brute force); the improvement reaches the global optimum.
TEST(SelectionImprovement, LeavesLocalOptimaThatAreNotGlobal) {
  // Each trap is an instance whose greedy-plus-interchange result stays above the optimum. The
  // first expectation in the loop confirms that this is still true.
  struct Trap {
    std::size_t districts, stores;
    DistanceKind kind;
    std::uint64_t seed;
    std::size_t k;
    std::vector<std::size_t> fixed;
  };
  // The first trap is the same instance as the table row ties_local_optimum (8×16 small integers,
  // seed 7, k = 3).
  const Trap traps[] = {
      {8, 16, DistanceKind::small_integers, 7, 3, {}},
      {14, 40, DistanceKind::euclidean, 21, 5, {7}},
      {14, 40, DistanceKind::euclidean, 38, 5, {10}},
      {14, 40, DistanceKind::euclidean, 112, 5, {0}},
  };
  for (const Trap& t : traps) {
    SCOPED_TRACE("seed " + std::to_string(t.seed));
    const Instance in = make_instance(t.districts, t.stores, t.kind, t.seed);
    const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
    const double optimum = brute_force(in, w, all_districts(in), t.fixed, t.k).optimum;
    SelectionRequest request;
    request.distances = view(in);
    request.weights = w;
    request.fixed_centres = t.fixed;
    request.k_total = t.k;
    request.swap_max_passes = 100;
    // A zero budget leaves only greedy plus interchange: no improvement iterations, and no
    // optimality proof.
    request.time_budget_seconds = 0.0;
    const SelectionResult local = select_centres(request);
    // Requires a real gap of more than 1e-6 relative. Otherwise the trap would not test the
    // improvement stage.
    EXPECT_GT(local.objective, optimum * (1 + 1e-6));
    EXPECT_EQ(local.iterations, 0u);
    EXPECT_FALSE(local.proven_optimal);
    // Every improvement seed must reach the optimum. local_search_objective must equal the
    // zero-budget objective exactly, so the seed cannot affect the stages before the improvement
    // stage.
    for (const std::uint64_t seed : {0, 1, 2}) {
      request.time_budget_seconds = kDefaultTimeBudgetSeconds;
      request.seed = seed;
      const SelectionResult r = select_centres(request);
      expect_consistent(in, w, all_districts(in), t.fixed, t.k, r);
      EXPECT_TRUE(near_equal(r.objective, optimum)) << "engine " << r.objective << ", optimum " << optimum;
      EXPECT_EQ(r.local_search_objective, local.objective);
      // This tolerance has no max(1, ·) floor, unlike the others. It works because these optima
      // are positive, as the strict gap check above implies.
      EXPECT_LE(r.lower_bound, optimum + 1e-9 * optimum);
    }
  }
}

// Reference greedy: from the fixed centres, add the district with the largest
// reduction (lowest index on ties; the first centre is the one of least cost).
std::vector<std::size_t> reference_greedy(const Instance& in, const std::vector<double>& w,
                                          std::vector<std::size_t> set, std::size_t k) {
  // Adds one district per round until the set holds k. If the fixed set already has k entries, it
  // is only sorted.
  while (set.size() < k) {
    std::size_t best = 0;
    // Starting at infinity makes the first unselected district the initial best. The strict < then
    // keeps the lowest index on ties, since j ascends.
    double best_value = kInf;
    for (std::size_t j = 0; j < in.districts; ++j) {
      if (std::find(set.begin(), set.end(), j) != set.end()) continue;
      std::vector<std::size_t> with = set;
      with.push_back(j);
      // Each candidate addition is rescored in full with objective_of. This plain full evaluation
      // is what the engine's greedy must match.
      const double value = objective_of(in, w, with);
      if (value < best_value) {
        best = j;
        best_value = value;
      }
    }
    set.push_back(best);
  }
  // Sorted to compare directly with the engine's ascending centres.
  std::sort(set.begin(), set.end());
  return set;
}

TEST(SelectionPasses, ZeroPassesKeepsTheGreedySolution) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    const Instance in = make_instance(12, 40, DistanceKind::euclidean, 300 + seed);
    const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
    // The fixed district cycles through all 12 districts across the 20 seeds.
    const std::vector<std::size_t> fixed = {seed % 12};
    SelectionRequest request;
    request.distances = view(in);
    request.weights = w;
    request.fixed_centres = fixed;
    request.k_total = 4;
    // With zero passes the result must be exactly the greedy one, even though the time budget
    // keeps its default.
    request.swap_max_passes = 0;
    const SelectionResult r = select_centres(request);
    EXPECT_EQ(r.passes, 0);
    EXPECT_EQ(r.swaps, 0u);
    // Exact equality: not even rounding drift is allowed between the two.
    EXPECT_EQ(r.objective, r.greedy_objective);
    EXPECT_EQ(r.centres, reference_greedy(in, w, fixed, 4)) << "seed " << seed;
  }
}

TEST(SelectionPasses, ZeroPassesKeepsTheGreedySolutionWithTies) {
  // Integer distances and weights: sums are exact, so ties are real ties and
  // the lowest index must win them, as in a plain full-evaluation greedy.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    const Instance in = make_instance(30, 50, DistanceKind::small_integers, 700 + seed);
    std::vector<double> w(in.stores);
    // Weights cycle 1, 2, 3 and are not normalised. The engine accepts any finite non-negative
    // weights of the right count, and integer values keep every sum exact.
    for (std::size_t s = 0; s < in.stores; ++s) w[s] = 1.0 + static_cast<double>(s % 3);
    // Odd seeds fix district seed % 30; even seeds fix none.
    const std::vector<std::size_t> fixed = seed % 2 ? std::vector<std::size_t>{seed % 30}
                                                    : std::vector<std::size_t>{};
    SelectionRequest request;
    request.distances = view(in);
    request.weights = w;
    request.fixed_centres = fixed;
    request.k_total = 6;
    request.swap_max_passes = 0;
    const SelectionResult r = select_centres(request);
    EXPECT_EQ(r.centres, reference_greedy(in, w, fixed, 6)) << "seed " << seed;
  }
}

TEST(SelectionPasses, PassesAreBoundedAndOnlyImprove) {
  int improved = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    const Instance in = make_instance(25, 60, DistanceKind::random_values, 500 + seed);
    const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
    // For each limit, the reported passes must not exceed it, and the objective must not rise
    // above greedy.
    for (const int passes : {1, 2, 100}) {
      SelectionRequest request;
      request.distances = view(in);
      request.weights = w;
      request.k_total = 5;
      request.swap_max_passes = passes;
      request.time_budget_seconds = 0.0;  // the interchange alone
      const SelectionResult r = select_centres(request);
      EXPECT_LE(r.passes, passes);
      EXPECT_LE(r.objective, r.greedy_objective);
      expect_consistent(in, w, all_districts(in), {}, 5, r);
      // Counts instances where 100 passes beat greedy. At least one of the 40 must, so that the
      // interchange is actually exercised.
      if (passes == 100 && r.objective < r.greedy_objective) ++improved;
    }
  }
  EXPECT_GT(improved, 0) << "the interchange never improved a greedy solution";
}

TEST(SelectionDeterminism, SameInputSameResult) {
  // 40 districts and 120 stores of small-integer distances make ties likely, which is where
  // order-dependent choices would show.
  const Instance in = make_instance(40, 120, DistanceKind::small_integers, 77);
  const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.6);
  const std::vector<std::size_t> fixed = {3, 17};
  SelectionRequest request;
  request.distances = view(in);
  request.weights = w;
  request.fixed_centres = fixed;
  request.k_total = 6;
  for (const std::uint64_t seed : {0, 5}) {
    request.seed = seed;
    // Two identical calls must agree exactly, including iterations and the lower bound, so they
    // must do identical improvement work.
    const SelectionResult a = select_centres(request);
    const SelectionResult b = select_centres(request);
    EXPECT_EQ(a.centres, b.centres);
    EXPECT_EQ(a.assigned_centre, b.assigned_centre);
    EXPECT_EQ(a.objective, b.objective);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.lower_bound, b.lower_bound);
  }
}

TEST(SelectionDeterminism, IdenticalDistrictsPreferTheLowestIndex) {
  // Districts 1 and 3 have identical rows and are the best single centre.
  const std::vector<double> ds = {
      9, 9, 9, // 0
      1, 2, 3, // 1
      5, 1, 5, // 2
      1, 2, 3, // 3
  };
  // 4 districts and 3 stores with empty pallets and frequencies. The weights are supplied directly
  // below.
  const Instance in{4, 3, ds, {}, {}};
  // Equal weights make the objective the mean distance: districts 1 and 3 each cost (1+2+3)/3 = 2,
  // district 2 costs 11/3, and district 0 costs 9.
  const std::vector<double> w = {1.0 / 3, 1.0 / 3, 1.0 / 3};
  SelectionRequest request;
  request.distances = view(in);
  request.weights = w;
  request.k_total = 1;
  // With k = 1, districts 1 and 3 tie at 2 and the lower index wins.
  EXPECT_EQ(select_centres(request).centres, (std::vector<std::size_t>{1}));
  request.k_total = 3;
  // Greedy takes 1 (tied with 3), then 2; neither 0 nor 3 gains anything
  // more, so the lowest index, 0, completes the set and no swap improves it.
  const SelectionResult r = select_centres(request);
  // {0,1,2} scores (1+1+3)/3 = 5/3, the same as {1,2,3}. The lower indices win.
  EXPECT_EQ(r.centres, (std::vector<std::size_t>{0, 1, 2}));
  // Store 0 is at distance 1 from both 1 and 3 when both are selected: lowest index.
  const std::vector<std::size_t> fixed = {3, 1};
  request.fixed_centres = fixed;
  request.k_total = 2;
  const SelectionResult tie = select_centres(request);
  EXPECT_EQ(tie.centres, (std::vector<std::size_t>{1, 3}));
  // Districts 1 and 3 are equally near every store, so all three stores go to 1.
  EXPECT_EQ(tie.assigned_centre, (std::vector<std::size_t>{1, 1, 1}));
}

TEST(SelectionFixed, FixedCentresAreNeverGivenUp) {
  Instance in = make_instance(10, 30, DistanceKind::euclidean, 88);
  // Rewrites district 6's row to 1000 + s per store. The test expects this to keep every store
  // nearer to some other centre, yet 6 must stay selected because it is fixed.
  for (std::size_t s = 0; s < in.stores; ++s) in.distances[6 * in.stores + s] = 1000.0 + s;
  const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
  const std::vector<std::size_t> fixed = {6};
  SelectionRequest request;
  request.distances = view(in);
  request.weights = w;
  request.fixed_centres = fixed;
  request.k_total = 3;
  request.swap_max_passes = 100;
  const SelectionResult r = select_centres(request);
  // This also checks that 6 is among the centres and flagged.
  expect_consistent(in, w, all_districts(in), fixed, 3, r);
  for (std::size_t s = 0; s < in.stores; ++s) EXPECT_NE(r.assigned_centre[s], 6u);
  const auto reference = brute_force(in, w, all_districts(in), fixed, 3);
  EXPECT_TRUE(near_equal(r.objective, reference.optimum));
}

TEST(SelectionEdges, NoStores) {
  // 5 districts and 0 stores with an empty matrix. The weights are left unset, which fits zero
  // stores.
  const Instance in{5, 0, {}, {}, {}};
  SelectionRequest request;
  request.distances = view(in);
  const std::vector<std::size_t> fixed = {4};
  request.fixed_centres = fixed;
  request.k_total = 3;
  const SelectionResult r = select_centres(request);
  // With no stores every set costs 0, so the lowest free indices, 0 and 1, join fixed 4.
  EXPECT_EQ(r.centres, (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_TRUE(r.assigned_centre.empty());
  EXPECT_EQ(r.objective, 0.0);
}

TEST(SelectionEdges, ZeroWeightStoresAreStillAssigned) {
  const Instance in = make_instance(8, 20, DistanceKind::euclidean, 99);
  // Only store 3 carries weight. The zero-weight stores must still be assigned to their nearest
  // centre, which expect_consistent checks.
  std::vector<double> w(in.stores, 0.0);
  w[3] = 1.0;
  SelectionRequest request;
  request.distances = view(in);
  request.weights = w;
  request.k_total = 2;
  const SelectionResult r = select_centres(request);
  expect_consistent(in, w, all_districts(in), {}, 2, r);
  const auto reference = brute_force(in, w, all_districts(in), {}, 2);
  EXPECT_TRUE(near_equal(r.objective, reference.optimum));
}

TEST(SelectionEvaluate, AssignsToNearestOfAGivenSet) {
  const Instance in = make_instance(9, 25, DistanceKind::small_integers, 5);
  const std::vector<double> w = store_weights(in.pallets, in.frequencies, 0.5);
  // The set is given unsorted. The result must come back sorted as {2, 4, 7}, with 4 flagged
  // fixed.
  const std::vector<std::size_t> centres = {7, 2, 4};
  const std::vector<std::size_t> fixed = {4};
  // Scores a given set without searching. The fixed argument only sets the flags.
  const SelectionResult r = evaluate_centres(view(in), w, centres, fixed);
  expect_consistent(in, w, all_districts(in), fixed, 3, r);
  EXPECT_EQ(r.centres, (std::vector<std::size_t>{2, 4, 7}));
  EXPECT_TRUE(near_equal(r.objective, objective_of(in, w, centres)));
  // An empty set, a duplicate, and index 9 (equal to the district count of 9) are each rejected.
  EXPECT_THROW(evaluate_centres(view(in), w, std::vector<std::size_t>{}), InvalidSelectionInput);
  EXPECT_THROW(evaluate_centres(view(in), w, std::vector<std::size_t>{1, 1}), InvalidSelectionInput);
  EXPECT_THROW(evaluate_centres(view(in), w, std::vector<std::size_t>{9}), InvalidSelectionInput);
}

// ---------------------------------------------------------------------------
// Weights.

TEST(StoreWeights, MixesPalletAndFrequencyShares) {
  // The pallet sum is 100 and the frequency sum is 4, giving shares .1/.3/0/.6 and .25/.25/.5/0.
  // Each weight is alpha times the pallet share plus (1 − alpha) times the frequency share.
  const std::vector<double> p = {10, 30, 0, 60};
  const std::vector<double> f = {1, 1, 2, 0};
  const std::vector<double> w = store_weights(p, f, 0.25);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_DOUBLE_EQ(w[0], 0.25 * 0.1 + 0.75 * 0.25);
  EXPECT_DOUBLE_EQ(w[1], 0.25 * 0.3 + 0.75 * 0.25);
  EXPECT_DOUBLE_EQ(w[2], 0.75 * 0.5);
  EXPECT_DOUBLE_EQ(w[3], 0.25 * 0.6);
  // At alpha 1 and 0 the weights are the pure shares, compared exactly.
  EXPECT_EQ(store_weights(p, f, 1.0), (std::vector<double>{0.1, 0.3, 0.0, 0.6}));
  EXPECT_EQ(store_weights(p, f, 0.0), (std::vector<double>{0.25, 0.25, 0.5, 0.0}));
}

TEST(StoreWeights, ZeroSumsDropOutAndTheRestIsRescaled) {
  const std::vector<double> none = {0, 0, 0, 0};
  const std::vector<double> f = {1, 3, 0, 4};
  // The frequency shares are f / 8.
  const std::vector<double> from_f = {0.125, 0.375, 0.0, 0.5};
  // No pallets: only frequencies count, whatever alpha (below 1).
  EXPECT_EQ(store_weights(none, f, 0.5), from_f);
  EXPECT_EQ(store_weights(none, f, 0.0), from_f);
  EXPECT_EQ(store_weights(f, none, 0.5), from_f);
  // Nothing left to weigh by: every store counts the same.
  const std::vector<double> uniform = {0.25, 0.25, 0.25, 0.25};
  // Uniform weights apply when the only non-zero sum has zero mixing weight, or when both sums are
  // zero: 1/n each.
  EXPECT_EQ(store_weights(none, f, 1.0), uniform);
  EXPECT_EQ(store_weights(f, none, 0.0), uniform);
  EXPECT_EQ(store_weights(none, none, 0.5), uniform);
  // Empty inputs give an empty result instead of dividing by zero.
  EXPECT_TRUE(store_weights({}, {}, 0.5).empty());
}

TEST(StoreWeights, RejectsInvalidValues) {
  const std::vector<double> ok = {1, 2};
  // Rejected inputs: mismatched lengths, alpha outside [0, 1] or NaN, and demand that is negative,
  // infinite or NaN.
  EXPECT_THROW(store_weights(ok, std::vector<double>{1}, 0.5), InvalidSelectionInput);
  EXPECT_THROW(store_weights(ok, ok, -0.1), InvalidSelectionInput);
  EXPECT_THROW(store_weights(ok, ok, 1.1), InvalidSelectionInput);
  EXPECT_THROW(store_weights(ok, ok, std::nan("")), InvalidSelectionInput);
  EXPECT_THROW(store_weights(std::vector<double>{1, -2}, ok, 0.5), InvalidSelectionInput);
  EXPECT_THROW(store_weights(ok, std::vector<double>{kInf, 1}, 0.5), InvalidSelectionInput);
  EXPECT_THROW(store_weights(ok, std::vector<double>{std::nan(""), 1}, 0.5), InvalidSelectionInput);
}

// ---------------------------------------------------------------------------
// Errors.

class SelectionErrors : public ::testing::Test {
protected:
  // Builds a valid baseline of 6 districts, 10 stores and k = 2, and each test breaks one field.
  // in is initialised before the constructor body uses it. The request points into in and w, so
  // later edits to either reach select_centres.
  SelectionErrors() : in(make_instance(6, 10, DistanceKind::euclidean, 42)) {
    w = store_weights(in.pallets, in.frequencies, 0.5);
    request.distances = view(in);
    request.weights = w;
    request.k_total = 2;
  }

  // Runs the selection, expects error type E with the given code, returns its message.
  template <typename E>
  std::string error(SelectionErrorCode code) {
    // Catching E before std::exception lets E be any std::exception subclass. A different
    // exception or no exception both record a failure and return an empty message.
    try {
      select_centres(request);
    } catch (const E& e) {
      EXPECT_EQ(e.code(), code);
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected error: " << e.what();
      return {};
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  Instance in;
  std::vector<double> w;
  SelectionRequest request;
};

TEST_F(SelectionErrors, FewerCentresThanFixed) {
  // Three fixed centres exceed k = 2.
  const std::vector<std::size_t> fixed = {0, 2, 4};
  request.fixed_centres = fixed;
  request.k_total = 2;
  EXPECT_EQ(error<CentreCountError>(SelectionErrorCode::centre_count_too_small),
            "Seçilecek merkez sayısı (2), sabit merkez sayısından (3) küçük olamaz.");
}

TEST_F(SelectionErrors, ZeroCentres) {
  request.k_total = 0;
  EXPECT_EQ(error<CentreCountError>(SelectionErrorCode::centre_count_too_small),
            "Seçilecek merkez sayısı en az 1 olmalıdır.");
}

TEST_F(SelectionErrors, MoreCentresThanCandidates) {
  // 7 exceeds the 6 districts. With candidates given, the limit becomes the 3 candidates instead.
  request.k_total = 7;
  EXPECT_EQ(error<CentreCountError>(SelectionErrorCode::centre_count_too_large),
            "Seçilecek merkez sayısı (7), aday ilçe sayısını (6) aşamaz.");
  const std::vector<std::size_t> candidates = {1, 3, 5};
  request.candidates = std::span<const std::size_t>(candidates);
  request.k_total = 4;
  EXPECT_EQ(error<CentreCountError>(SelectionErrorCode::centre_count_too_large),
            "Seçilecek merkez sayısı (4), aday ilçe sayısını (3) aşamaz.");
}

TEST_F(SelectionErrors, UnknownFixedCentre) {
  // Index 6 equals the district count, so it is out of range.
  const std::vector<std::size_t> fixed = {1, 6};
  request.fixed_centres = fixed;
  EXPECT_EQ(error<UnknownFixedCentre>(SelectionErrorCode::unknown_fixed_centre),
            "Sabit merkez ilçe listesinde bulunamadı: 6 (ilçe sayısı 6).");
}

TEST_F(SelectionErrors, FixedCentreThatIsNotACandidate) {
  const std::vector<std::size_t> candidates = {0, 1, 2};
  // District 4 exists but lies outside the candidate list.
  const std::vector<std::size_t> fixed = {4};
  request.candidates = std::span<const std::size_t>(candidates);
  request.fixed_centres = fixed;
  EXPECT_EQ(error<UnknownFixedCentre>(SelectionErrorCode::unknown_fixed_centre),
            "Sabit merkez aday ilçeler arasında değil: 4.");
}

TEST_F(SelectionErrors, RepeatedFixedOrCandidate) {
  const std::vector<std::size_t> repeated = {2, 2};
  request.fixed_centres = repeated;
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Sabit merkez birden fazla kez verildi: 2.");
  // Fixed is cleared first, so that only the repeated candidate triggers the error.
  request.fixed_centres = {};
  request.candidates = std::span<const std::size_t>(repeated);
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Aday ilçe birden fazla kez verildi: 2.");
  // 9 lies beyond the 6 matrix rows.
  const std::vector<std::size_t> outside = {0, 9};
  request.candidates = std::span<const std::size_t>(outside);
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Aday ilçe mesafe matrisinde yok: 9 (ilçe sayısı 6).");
}

TEST_F(SelectionErrors, InvalidWeightsAndPasses) {
  const std::vector<double> short_weights(9, 0.1);
  request.weights = short_weights;
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Ağırlık sayısı (9) mağaza sayısıyla (10) uyuşmuyor.");
  std::vector<double> negative = w;
  // Even -1e-9 is rejected: there is no tolerance for negative weights.
  negative[4] = -1e-9;
  request.weights = negative;
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Mağaza 4 ağırlığı negatif veya sonlu değil.");
  request.weights = w;
  request.swap_max_passes = -1;
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "swap_max_passes negatif olamaz.");
  request.swap_max_passes = 5;
  // Negative, NaN and infinite budgets are rejected; the other tests use 0.
  for (const double budget : {-0.5, std::nan(""), kInf}) {
    request.time_budget_seconds = budget;
    EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
              "Süre bütçesi negatif olmayan sonlu bir sayı olmalıdır.");
  }
}

TEST_F(SelectionErrors, InvalidDistances) {
  // Cell (district 3, store 7). NaN, negative and infinite values each give the same message
  // naming that cell.
  in.distances[3 * in.stores + 7] = std::nan("");
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Mesafe matrisinde geçersiz değer (negatif veya sonlu değil): ilçe 3, mağaza 7.");
  in.distances[3 * in.stores + 7] = -2.0;
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Mesafe matrisinde geçersiz değer (negatif veya sonlu değil): ilçe 3, mağaza 7.");
  in.distances[3 * in.stores + 7] = kInf;
  EXPECT_EQ(error<InvalidSelectionInput>(SelectionErrorCode::invalid_input),
            "Mesafe matrisinde geçersiz değer (negatif veya sonlu değil): ilçe 3, mağaza 7.");
  // A broken row outside the candidates is never read.
  const std::vector<std::size_t> candidates = {0, 1, 2, 4, 5};
  // Excluding district 3 from the candidates means its row, still holding infinity, is never
  // validated.
  request.candidates = std::span<const std::size_t>(candidates);
  EXPECT_NO_THROW(select_centres(request));
}

TEST_F(SelectionErrors, AllAreSelectionErrors) {
  // k = 100 exceeds the 6 candidates, and the resulting count error must be catchable as both
  // SelectionError and std::runtime_error.
  request.k_total = 100;
  EXPECT_THROW(select_centres(request), SelectionError);
  EXPECT_THROW(select_centres(request), std::runtime_error);
}

} // namespace
