// Vehicle routing core of the Stage 2 engine: a capacitated vehicle routing
// problem on a dense, possibly asymmetric distance matrix, with a fixed cost
// per tour and groups of visits that must lie on different tours (the visits
// of one store split into several deliveries).
//
// Method: a savings construction (Clarke and Wright, feasible at once, the
// result when the time limit leaves no room for more), then a hybrid genetic
// search (population of giant tours, order crossover, optimal split of a
// giant tour into tours, education by local search, survivors chosen by a
// fitness biased towards diversity measured by broken pairs). An educated
// solution's giant tour lists its tours by the polar angle of their
// barycentre around the centre, so that the crossover passes on tours that
// lie side by side; the matrix carries no coordinates, so plane coordinates
// are derived from it (FastMap on the symmetrised distances: linear in the
// number of visits, exact for plane distances, close for road distances).
// Capacity excess is penalised with an adaptive weight, so the search
// crosses infeasible solutions; the weight starts at least at the fixed cost
// per unit of capacity (an overload of a whole vehicle costs about one
// tour) and may grow until an overload of one unit costs more than a tour,
// so merging tours into an overloaded one never pays for itself for good.
// A visit group is a hard constraint everywhere. When no two visits can
// share a tour (every pair too heavy or of one group) the tours are forced
// and returned at once. The local search works on the granular neighbourhood
// of each visit (its nearest visits): relocations of one or two visits (also
// reversed), swaps of 1-1, 2-1 and 2-2 visits, intra-tour 2-opt and both
// inter-tour 2-opt* variants, moves into an empty tour, and SWAP* (exchange
// of two visits between tours, each reinserted at its best position). All
// costs are evaluated on the matrix in the direction of travel: the
// reversal of a stretch is priced by cumulative sums of the reversed arcs.
// Neighbourhoods are built over locations: a visit's neighbours are visits
// at the nearest locations (two at each of the nearer ones, chosen by the
// visit's rank at its own location, so that the deliveries of one store
// meet different deliveries of the next), and the savings join the visits
// of the nearest locations.
//
// The search ends at the time limit, at an iteration cap, when it has
// converged (the best cost fell by less than a small share over the last
// half of the generations), after a given number of generations without
// improvement of the best feasible solution (stagnation, when asked for), or
// when the stop query answers true (polled at least every 50 ms). Without a
// stagnation limit, 20 000 generations without improvement restart the
// population (new random solutions; the best one is kept).
// The initial population takes at most 15 % of the time limit (and at least
// 25 individuals). When no time bound cuts anything short (no limit, or an
// iteration cap, convergence or stagnation well before it), the result
// depends only on the input and the seed.
// Building with VELOTRASAN_STAGE2_CHECK_MOVES re-prices every tour after each
// local-search move and reports a move that did not lower the cost.
//
// This library has no dependency beyond the C++ standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velotrasan::stage2_engine {

// Node 0 is the centre; nodes 1..n are the visits. Distances are kept per
// location: several visits may stand at one location (the deliveries of one
// store) and share its row and column, so the matrix grows with the
// locations, not with the visits.
struct RoutingProblem {
  std::size_t visits = 0;              // n
  // Location of each node (n + 1 entries, location[0] = 0: the centre).
  // Empty: every node is a location of its own (locations = n + 1).
  std::vector<std::int32_t> location;
  std::size_t locations = 0;           // L; 0: n + 1
  std::vector<double> distances;       // L x L, row-major: from row to column
  std::vector<std::int64_t> demand;    // n + 1 entries, demand[0] = 0, 0 < demand[i] <= capacity
  std::vector<std::int64_t> group;     // n + 1 entries; visits of one group never share a tour (-1: none)
  std::int64_t capacity = 1;
  // Added per tour. The search compares solutions exactly as this cost
  // does, for any value: a fixed cost above every possible difference of
  // distance means fewest tours first, then least distance, and is searched
  // as such (its capacity penalty scaled with it), so a larger fixed cost
  // never trades a tour for distance.
  double fixed_cost = 0.0;
};

// Default share of the convergence rule (RoutingOptions::convergence_gain).
inline constexpr double kConvergenceGain = 2e-4;

struct RoutingOptions {
  double time_limit_seconds = 10.0;    // <= 0: no time limit
  std::uint64_t seed = 0;
  // Generations without improvement of the best feasible solution before
  // the search stops; 0: never (after 20 000 such generations the
  // population restarts from new random solutions, the best one kept).
  std::int64_t max_iterations_without_improvement = 0;
  // Generations without improvement before the population restarts (when
  // no stagnation limit is given); 0: 20 000.
  std::int64_t restart_after = 0;
  // Early stop: after at least 10 000 generations, the search ends once the
  // best cost fell by less than this share of its distance over the last
  // half of the generations (checked every 500); 0: never.
  double convergence_gain = kConvergenceGain;
  std::int64_t max_iterations = -1;    // generations; < 0: unbounded
  std::function<bool()> stop_requested;  // polled every 50 ms of wall-clock time
  // The time limit, the checkpoints and RoutingResult::seconds count this
  // thread's CPU time instead of wall-clock time (benchmarks on a shared machine).
  bool cpu_time = false;
  // Times (seconds since the start) at which the best cost is recorded.
  std::vector<double> checkpoints;
};

struct RoutingResult {
  std::vector<std::vector<int>> tours;  // visits 1..n in travel order, no empty tour
  double distance = 0.0;                // travelled distance
  double cost = 0.0;                    // distance + fixed cost x tours
  std::int64_t iterations = 0;
  double seconds = 0.0;                 // wall-clock, or CPU time (RoutingOptions::cpu_time)
  bool stopped = false;                 // ended by the stop query
  bool converged = false;               // ended by the convergence rule
  int restarts = 0;                     // restarts of the population
  std::vector<double> checkpoint_costs; // best cost at each checkpoint (-1: none yet)
};

// Solves `problem`; throws std::invalid_argument on malformed input.
RoutingResult solve_routing(const RoutingProblem& problem, const RoutingOptions& options);

// Distance of `tours` on `problem` (no feasibility check).
double tours_distance(const RoutingProblem& problem, const std::vector<std::vector<int>>& tours);

}  // namespace velotrasan::stage2_engine
