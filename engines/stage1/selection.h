// Transfer-centre selection core (weighted p-median with fixed centres).
//
// Chooses `k_total` centres among the candidate districts, every fixed centre
// included, minimising
//
//     sum over stores s of  w_s * min over selected j of DS[j, s]
//
// and assigns each store to its nearest selected centre. DS is the
// districts x stores distance matrix, row-major float64, read in place
// (it may be a memory-mapped file; it is never copied).
//
// Method:
//   1. Greedy construction from the fixed centres (each step adds the
//      candidate with the largest reduction of the objective; reductions are
//      evaluated lazily, since they can only shrink as centres are added).
//   2. Fast interchange in the manner of Whitaker, with the nearest and
//      second-nearest selected centre of every store kept up to date: one pass
//      visits every unselected candidate in ascending index order, evaluates
//      in one sweep over its matrix row the best centre to give up for it, and
//      performs that swap at once when it lowers the objective. Passes repeat
//      until one makes no swap or `swap_max_passes` passes were made.
//   3. Improvement (when `time_budget_seconds` > 0 and `swap_max_passes` > 0):
//      first a Lagrangian lower bound (subgradient optimisation of the
//      relaxed assignment constraints, at most half of the budget); the
//      centres its relaxation opens, improved by the interchange, are a
//      second start (Lagrangian heuristic). Then a variable neighbourhood
//      search around the best solution (shake by r random exchanges,
//      r = 1, 2, ... up to every free centre, growing while nothing improves,
//      then the interchange to a local optimum) combined with path-relinking
//      towards an elite pool of the best distinct local optima (the best
//      solution on the path between two local optima, again improved by the
//      interchange). The search stops as soon as the bound proves the
//      incumbent optimal, when the budget is spent, or after a long run of
//      iterations without improvement.
//
// Fixed centres are never given up and only candidates are ever selected.
//
// The budget counts work units (matrix entries visited), converted from
// seconds at a fixed rate, not the clock: the result depends only on the
// input, the budget and `seed`, never on the machine's load. On a typical
// desktop core the improvement takes about the budget or less (plus the
// construction and the first interchange).
//
// Ties: the greedy step, the centre given up in a swap and the nearest centre
// of a store all prefer the lowest district index; between solutions of equal
// objective the one found first is kept.
//
// This library has no dependency beyond the C++ standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velotrasan::stage1_engine {

// ---------------------------------------------------------------------------
// Errors. Messages are Turkish and meant for the run log.

enum class SelectionErrorCode {
  invalid_input,          // sizes, pointers, non-finite or negative numbers
  centre_count_too_small, // k_total below the number of fixed centres (or below 1)
  centre_count_too_large, // k_total above the number of candidate districts
  unknown_fixed_centre,   // fixed centre outside the matrix or not a candidate
};

class SelectionError : public std::runtime_error {
public:
  SelectionError(SelectionErrorCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  SelectionErrorCode code() const noexcept { return code_; }

private:
  SelectionErrorCode code_;
};

// Raised for inconsistent or invalid inputs (sizes, non-finite values, ...).
class InvalidSelectionInput : public SelectionError {
public:
  explicit InvalidSelectionInput(const std::string& message)
      : SelectionError(SelectionErrorCode::invalid_input, message) {}
};

// Raised when k_total cannot be met: below the fixed centres (or below 1),
// or above the candidate districts.
class CentreCountError : public SelectionError {
public:
  CentreCountError(SelectionErrorCode code, const std::string& message)
      : SelectionError(code, message) {}
};

// Raised when a fixed centre is not a district of the matrix, or not a
// candidate district.
class UnknownFixedCentre : public SelectionError {
public:
  explicit UnknownFixedCentre(const std::string& message)
      : SelectionError(SelectionErrorCode::unknown_fixed_centre, message) {}
};

// ---------------------------------------------------------------------------
// Inputs and result.

// Non-owning view of the districts x stores distance matrix (row-major:
// the distance from district j to store s is data[j * stores + s]).
struct DistanceMatrixView {
  const double* data = nullptr;
  std::size_t districts = 0;
  std::size_t stores = 0;

  double at(std::size_t district, std::size_t store) const noexcept {
    return data[district * stores + store];
  }
  const double* row(std::size_t district) const noexcept { return data + district * stores; }
};

// Default improvement budget: keeps a year of about 1 000 districts and a few
// thousand stores well under a second.
inline constexpr double kDefaultTimeBudgetSeconds = 0.5;

struct SelectionRequest {
  DistanceMatrixView distances;
  // One non-negative finite weight per store (see store_weights).
  std::span<const double> weights;
  // District indices that must be selected; each must be a candidate, no repeats.
  std::span<const std::size_t> fixed_centres;
  // Candidate district indices (any order, no repeats); nullopt: every district.
  std::optional<std::span<const std::size_t>> candidates;
  std::size_t k_total = 0;
  // Upper bound on the passes of the first interchange; 0 keeps the greedy
  // solution and skips the improvement.
  int swap_max_passes = 5;
  // Effort of the improvement after the first local optimum (see above);
  // 0 stops at the first local optimum.
  double time_budget_seconds = kDefaultTimeBudgetSeconds;
  // Seed of the improvement's random choices.
  std::uint64_t seed = 0;
};

struct SelectionResult {
  std::vector<std::size_t> centres;          // selected district indices, ascending
  std::vector<std::uint8_t> centre_is_fixed; // per entry of `centres`: 1 when fixed
  std::vector<std::size_t> assigned_centre;  // per store: district index of its centre
  std::vector<double> assigned_distance;     // per store: DS[assigned_centre, s]
  double objective = 0.0;                    // sum of w_s * assigned_distance[s], in store order
  double greedy_objective = 0.0;             // objective after the greedy construction
  double local_search_objective = 0.0;       // objective after the first interchange
  int passes = 0;                            // passes of the first interchange
  std::size_t swaps = 0;                     // swaps of the first interchange
  std::size_t iterations = 0;                // improvement iterations
  // Best Lagrangian lower bound on the optimum (0 when none was computed);
  // `proven_optimal` when it shows that no selection is better (also when the
  // selection is forced, or k_total = 1).
  double lower_bound = 0.0;
  bool proven_optimal = false;
};

// ---------------------------------------------------------------------------
// Operations.

// Store weights w_s = alpha * P_s / sum(P) + (1 - alpha) * F_s / sum(F).
//
// Zero sums: a term whose sum is 0 (or whose coefficient is 0) contributes
// nothing, and the remaining term is rescaled so that the weights still sum
// to 1 (alpha = 0.5 with no pallets at all gives w_s = F_s / sum(F)). When no
// term is left (both sums 0, or the only weighted term has sum 0) every store
// gets the same weight 1 / stores. Thus the weights always sum to 1 when
// there is at least one store.
//
// Throws InvalidSelectionInput when the sizes differ, alpha lies outside
// [0, 1] or a value is negative or not finite.
std::vector<double> store_weights(std::span<const double> pallets,
                                  std::span<const double> frequencies, double alpha);

// Runs the construction, interchange and improvement described above.
// Throws CentreCountError, UnknownFixedCentre or InvalidSelectionInput.
SelectionResult select_centres(const SelectionRequest& request);

// Assigns each store to its nearest centre among `centres` (ties: lowest
// district index) and returns the assignment and objective for that set
// (greedy_objective = objective, passes = swaps = 0). `centre_is_fixed` is
// filled from `fixed_centres`. Throws InvalidSelectionInput for an empty,
// repeated or out-of-range centre, or inconsistent sizes.
SelectionResult evaluate_centres(const DistanceMatrixView& distances,
                                 std::span<const double> weights,
                                 std::span<const std::size_t> centres,
                                 std::span<const std::size_t> fixed_centres = {});

} // namespace velotrasan::stage1_engine
