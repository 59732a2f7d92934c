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
// Method: greedy construction from the fixed centres (each step adds the
// candidate with the largest reduction of the objective; reductions are
// evaluated lazily, since they can only shrink as centres are added), then fast
// interchange in the manner of Whitaker, with the nearest and second-nearest
// selected centre of every store kept up to date: one pass visits every
// unselected candidate in ascending index order, evaluates in one sweep over
// its matrix row the best centre to give up for it, and performs that swap at
// once when it lowers the objective. Passes repeat until one makes no swap or
// `swap_max_passes` passes were made. Fixed centres are never given up.
//
// Everything is deterministic: no randomness, and every tie is broken towards
// the lowest district index (the greedy step, the centre given up in a swap,
// and the nearest centre of a store).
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

struct SelectionRequest {
  DistanceMatrixView distances;
  // One non-negative finite weight per store (see store_weights).
  std::span<const double> weights;
  // District indices that must be selected; each must be a candidate, no repeats.
  std::span<const std::size_t> fixed_centres;
  // Candidate district indices (any order, no repeats); nullopt: every district.
  std::optional<std::span<const std::size_t>> candidates;
  std::size_t k_total = 0;
  // Upper bound on interchange passes; 0 keeps the greedy solution.
  int swap_max_passes = 5;
};

struct SelectionResult {
  std::vector<std::size_t> centres;          // selected district indices, ascending
  std::vector<std::uint8_t> centre_is_fixed; // per entry of `centres`: 1 when fixed
  std::vector<std::size_t> assigned_centre;  // per store: district index of its centre
  std::vector<double> assigned_distance;     // per store: DS[assigned_centre, s]
  double objective = 0.0;                    // sum of w_s * assigned_distance[s], in store order
  double greedy_objective = 0.0;             // objective after the greedy construction
  int passes = 0;                            // interchange passes performed
  std::size_t swaps = 0;                     // swaps performed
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

// Runs the greedy construction and the interchange described above.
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
