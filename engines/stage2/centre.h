// Stage 2 route planning of one centre for a month.
//
// Every store with pallets gets its deliveries by the visit-splitting rule
// (split_visits); the deliveries are routed from the centre and back with
// vehicles of `capacity` pallets, a tour never visiting a store twice, at
// minimum total distance plus `fixed_cost` per tour (routing.h).
//
// Batches: stores are planned in batches of at most `batch_size` stores and
// at most `max_batch_visits` visits (a store with more visits than that is a
// batch of its own), each within the time limit, which counts from the
// start of the batch's preparation. When there is more than one batch, the stores
// are grouped by the distances alone (there are no coordinates): batch seeds
// are chosen farthest-first (the store farthest from the centre, then each
// time the store farthest from the seeds so far, on the symmetrised
// store-to-store distances), and the stores are assigned, the most
// constrained first (largest regret between their nearest and second nearest
// seed), to the nearest seed whose batch still has room (a store that fits
// no batch seeds a new one). Batches are numbered from 1 by the distance of
// their seed from the centre.
//
// Matrices are read in place through MatrixView (any strides, float64 or
// float32): only the entries of the centre and its stores are read. A
// batch's routing problem holds one matrix row per store (the visits of a
// store share it), so memory grows with the stores of a batch and linearly
// with its visits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velotrasan::stage2_engine {

// Refused input (Turkish message).
class InvalidCentreInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The stop query answered true.
class PlanningCancelled : public std::runtime_error {
 public:
  PlanningCancelled() : std::runtime_error("Stage 2 rota araması iptal edildi.") {}
};

// A 2-D matrix read in place; strides in bytes.
struct MatrixView {
  const unsigned char* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  bool float32 = false;

  static MatrixView dense(const double* values, std::size_t rows, std::size_t cols);
  double at(std::size_t row, std::size_t col) const;
};

// The visits of one store: k = max(frequency, ceil(pallets / capacity), 1),
// the first (pallets mod k) carrying one pallet more, visits of 0 pallets
// dropped. No pallets: no visits.
std::vector<std::int64_t> split_visits(std::int64_t pallets, std::int64_t frequency, std::int64_t capacity);

// Default bound of a batch's visits: the search's neighbour lists and
// population grow with the visits, and the batch must be searched within
// its time limit.
inline constexpr std::int64_t kMaxBatchVisits = 3000;

struct CentreStore {
  std::size_t position = 0;  // row/column of the store in SS, column of DS, row of SD
  std::int64_t pallets = 0;
  std::int64_t frequency = 0;
};

struct CentreRequest {
  MatrixView ss;                   // stores x stores
  MatrixView ds;                   // districts x stores
  std::optional<MatrixView> sd;    // stores x districts; the way back when given, else DS
  std::size_t depot_row = 0;
  std::vector<CentreStore> stores;
  std::int64_t capacity = 0;
  double time_limit_seconds = 0;   // per batch
  std::int64_t batch_size = 0;
  std::int64_t max_batch_visits = kMaxBatchVisits;
  double fixed_cost = 0.0;
  std::uint64_t seed = 0;
  std::int64_t max_iterations_without_improvement = 0;  // 0: the routing default
  std::function<bool()> stop_requested;                 // polled at least every 50 ms
};

struct PlannedStop {
  std::size_t store = 0;   // index into CentreRequest::stores
  std::int64_t visit_no = 0;
  std::int64_t pallets = 0;
  double segment_km = 0.0;
  double cumulative_km = 0.0;
};

struct PlannedTour {
  int batch = 0;   // from 1
  int number = 0;  // from 1 over the centre
  std::vector<PlannedStop> stops;
  double return_km = 0.0;
  double total_km = 0.0;
};

struct CentrePlan {
  bool no_demand = true;
  std::vector<PlannedTour> tours;
  std::size_t store_count = 0;
  std::int64_t total_pallets = 0;
  std::int64_t total_visits = 0;
  double total_km = 0.0;
  int batches = 0;
  std::int64_t used_batch_size = 0;
};

// Throws InvalidCentreInput or PlanningCancelled.
CentrePlan plan_centre(const CentreRequest& request);

// Groups `stores` (positions) into batches of at most `batch_size` stores
// and, when `visits` is given (one count per store), at most `max_visits`
// visits, as described above; returns the batches as indices into
// `stores`. Memory is linear in the stores; `poll` (optional) is called
// regularly and may throw to stop.
std::vector<std::vector<std::size_t>> batch_stores(const MatrixView& ss, const MatrixView& ds,
                                                   const std::optional<MatrixView>& sd, std::size_t depot_row,
                                                   const std::vector<std::size_t>& stores, std::size_t batch_size,
                                                   const std::vector<std::int64_t>& visits = {},
                                                   std::int64_t max_visits = 0,
                                                   const std::function<void()>& poll = {});

}  // namespace velotrasan::stage2_engine
