#include "engines/stage1/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

namespace velotrasan::stage1_engine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kNoCentre = std::numeric_limits<std::size_t>::max();

// A swap is taken only when it lowers the objective by more than this share
// of it, so that rounding noise can never make the interchange cycle.
constexpr double kRelativeImprovement = 1e-9;

std::string num(std::size_t value) { return std::to_string(value); }

// (d, j) closer than (bd, bj): smaller distance, or equal distance and lower
// district index.
inline bool closer(double d, std::size_t j, double bd, std::size_t bj) noexcept {
  return d < bd || (d == bd && j < bj);
}

void check_matrix(const DistanceMatrixView& ds) {
  if (ds.data == nullptr && ds.districts > 0 && ds.stores > 0) {
    throw InvalidSelectionInput("Mesafe matrisi verisi boş.");
  }
  if (ds.stores > 0 && ds.districts > std::numeric_limits<std::size_t>::max() / ds.stores) {
    throw InvalidSelectionInput("Mesafe matrisi boyutları geçersiz.");
  }
}

void check_weights(std::span<const double> weights, std::size_t stores) {
  if (weights.size() != stores) {
    throw InvalidSelectionInput("Ağırlık sayısı (" + num(weights.size()) +
                                ") mağaza sayısıyla (" + num(stores) + ") uyuşmuyor.");
  }
  for (std::size_t s = 0; s < stores; ++s) {
    const double w = weights[s];
    if (!(w >= 0.0) || w == kInf) {
      throw InvalidSelectionInput("Mağaza " + num(s) + " ağırlığı negatif veya sonlu değil.");
    }
  }
}

// Every distance on the given rows must be finite and non-negative.
void check_rows(const DistanceMatrixView& ds, std::span<const std::size_t> rows) {
  for (const std::size_t j : rows) {
    const double* row = ds.row(j);
    bool bad = false;
    for (std::size_t s = 0; s < ds.stores; ++s) {
      const double v = row[s];
      bad |= !(v >= 0.0 && v < kInf);
    }
    if (!bad) continue;
    for (std::size_t s = 0; s < ds.stores; ++s) {
      const double v = row[s];
      if (!(v >= 0.0 && v < kInf)) {
        throw InvalidSelectionInput("Mesafe matrisinde geçersiz değer (negatif veya sonlu değil): ilçe " +
                                    num(j) + ", mağaza " + num(s) + ".");
      }
    }
  }
}

// Work units per second of improvement budget: matrix entries the
// interchange visits per second on one core of a typical desktop machine.
constexpr double kWorkPerSecond = 4.0e8;
// Improvement iterations in a row without a better solution after which the
// search ends before its budget.
constexpr std::size_t kStallIterations = 1500;
// Size of the elite pool used for path-relinking.
constexpr std::size_t kEliteSize = 10;
// Share of the budget the Lagrangian lower bound may take (on the instances
// of the benchmark it proves most optima well within it), and the work
// counted per matrix entry of its sweeps, which have no branches and cost
// about half as much as an entry of the interchange.
constexpr double kBoundShare = 0.5;
constexpr std::uint64_t kBoundEntriesPerWorkUnit = 2;

// Deterministic generator (splitmix64): the same seed gives the same search on
// every platform.
class Rng {
public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), n > 0.
  std::size_t below(std::size_t n) noexcept { return static_cast<std::size_t>(next() % n); }

private:
  std::uint64_t state_;
};

// A selection of centres with the nearest and second-nearest selected centre
// of every store. Centres live in slots; a swap replaces the centre of one
// slot. Counts the matrix entries it visits in *work.
class Incumbent {
public:
  Incumbent(const DistanceMatrixView& ds, std::span<const double> w, std::uint64_t* work)
      : selected(ds.districts, 0), ds_(&ds), w_(w), work_(work) {}

  std::vector<std::size_t> slots;     // district index per slot
  std::vector<std::uint8_t> fixed;    // per slot
  std::vector<std::uint8_t> selected; // per district

  void add(std::size_t j, bool is_fixed) {
    slots.push_back(j);
    fixed.push_back(is_fixed ? 1 : 0);
    selected[j] = 1;
  }

  // Puts district j into slot q without updating the nearest centres (call
  // rebuild() afterwards).
  void replace(std::uint32_t q, std::size_t j) {
    selected[slots[q]] = 0;
    slots[q] = j;
    selected[j] = 1;
  }

  std::size_t centre(std::uint32_t slot) const noexcept {
    return slot == kNoSlot ? kNoCentre : slots[slot];
  }

  std::vector<std::size_t> sorted_centres() const {
    std::vector<std::size_t> out = slots;
    std::sort(out.begin(), out.end());
    return out;
  }

  // Recomputes nearest and second nearest of every store, row by row.
  void rebuild() {
    const std::size_t n = ds_->stores;
    d1_.assign(n, kInf);
    d2_.assign(n, kInf);
    s1_.assign(n, kNoSlot);
    s2_.assign(n, kNoSlot);
    for (std::uint32_t q = 0; q < slots.size(); ++q) {
      const std::size_t j = slots[q];
      const double* row = ds_->row(j);
      for (std::size_t s = 0; s < n; ++s) offer(s, row[s], j, q);
    }
    *work_ += slots.size() * n;
    refresh_totals();
  }

  // Best swap for the unselected candidate j: the slot, not locked, whose
  // exchange for j lowers the objective most (ties: lowest district index).
  // `locked` has one entry per slot; null: the fixed slots are locked.
  // Returns the slot and the reduction of the objective.
  std::pair<std::uint32_t, double> best_swap_for(std::size_t j, const std::uint8_t* locked = nullptr) {
    const std::size_t n = ds_->stores;
    const double* row = ds_->row(j);
    const double* w = w_.data();
    const double* d1 = d1_.data();
    const double* d2 = d2_.data();
    const std::uint32_t* s1 = s1_.data();
    std::fill(recovered_.begin(), recovered_.end(), 0.0);
    double* recovered = recovered_.data();
    double gain = 0.0;
    // Stores with DS[j, s] >= d2 are not touched by j: giving up their
    // nearest centre costs them exactly d2 - d1, which `loss_` already holds.
    for (std::size_t s = 0; s < n; ++s) {
      const double dj = row[s];
      if (dj < d2[s]) {
        const double near = d1[s];
        if (dj < near) {
          gain += w[s] * (near - dj);
          recovered[s1[s]] += w[s] * (d2[s] - near);
        } else {
          recovered[s1[s]] += w[s] * (d2[s] - dj);
        }
      }
    }
    *work_ += n + slots.size();
    if (locked == nullptr) locked = fixed.data();
    std::uint32_t best = kNoSlot;
    double best_profit = -kInf;
    for (std::uint32_t q = 0; q < slots.size(); ++q) {
      if (locked[q]) continue;
      const double profit = gain - loss_[q] + recovered[q];
      if (best == kNoSlot || profit > best_profit ||
          (profit == best_profit && slots[q] < slots[best])) {
        best = q;
        best_profit = profit;
      }
    }
    return {best, best_profit};
  }

  // Puts district j into slot q (its former centre leaves the solution).
  void swap(std::uint32_t q, std::size_t j) {
    const std::size_t n = ds_->stores;
    selected[slots[q]] = 0;
    selected[j] = 1;
    slots[q] = j;
    const double* row = ds_->row(j);
    marked_.clear();
    for (std::size_t s = 0; s < n; ++s) {
      if (s1_[s] == q || s2_[s] == q) {
        marked_.push_back(s);
      } else {
        offer(s, row[s], j, q);
      }
    }
    // Stores that lost their nearest or second-nearest centre: recompute
    // both over every slot, row by row over the marked stores only.
    for (const std::size_t s : marked_) {
      d1_[s] = d2_[s] = kInf;
      s1_[s] = s2_[s] = kNoSlot;
    }
    for (std::uint32_t p = 0; p < slots.size(); ++p) {
      const std::size_t c = slots[p];
      const double* r = ds_->row(c);
      for (const std::size_t s : marked_) offer(s, r[s], c, p);
    }
    *work_ += 2 * n + marked_.size() * slots.size();
    refresh_totals();
  }

  double objective() const noexcept { return objective_; }
  // Distance from every store to its nearest centre.
  const std::vector<double>& nearest() const noexcept { return d1_; }

private:
  void offer(std::size_t s, double d, std::size_t j, std::uint32_t q) noexcept {
    if (closer(d, j, d1_[s], centre(s1_[s]))) {
      d2_[s] = d1_[s];
      s2_[s] = s1_[s];
      d1_[s] = d;
      s1_[s] = q;
    } else if (closer(d, j, d2_[s], centre(s2_[s]))) {
      d2_[s] = d;
      s2_[s] = q;
    }
  }

  // Objective and, per slot, the cost of giving its centre up.
  void refresh_totals() {
    const std::size_t n = ds_->stores;
    loss_.assign(slots.size(), 0.0);
    recovered_.assign(slots.size(), 0.0);
    double total = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
      total += w_[s] * d1_[s];
      if (s2_[s] != kNoSlot) loss_[s1_[s]] += w_[s] * (d2_[s] - d1_[s]);
    }
    objective_ = total;
  }

  const DistanceMatrixView* ds_;
  std::span<const double> w_;
  std::uint64_t* work_;
  std::vector<double> d1_, d2_;
  std::vector<std::uint32_t> s1_, s2_;
  std::vector<double> loss_, recovered_;
  std::vector<std::size_t> marked_;
  double objective_ = 0.0;
};

// Whether a lowers the objective of b by more than rounding noise.
bool better(double a, double b) noexcept { return a < b - kRelativeImprovement * std::abs(b); }

// Interchange passes until one makes no swap or `max_passes` were made.
// Returns the passes and swaps made.
std::pair<int, std::size_t> interchange(Incumbent& x, std::span<const std::size_t> candidates,
                                        int max_passes) {
  int passes = 0;
  std::size_t swaps = 0;
  while (passes < max_passes) {
    std::size_t made = 0;
    for (const std::size_t j : candidates) {
      if (x.selected[j]) continue;
      const auto [slot, profit] = x.best_swap_for(j);
      if (slot == kNoSlot || !(profit > kRelativeImprovement * x.objective())) continue;
      x.swap(slot, j);
      ++made;
    }
    ++passes;
    swaps += made;
    if (made == 0) break;
  }
  return {passes, swaps};
}

// The best distinct local optima found, best first (equal objectives: the
// earlier one first).
class ElitePool {
public:
  struct Entry {
    std::vector<std::size_t> centres; // ascending
    double objective;
  };

  void offer(const Incumbent& x) {
    std::vector<std::size_t> centres = x.sorted_centres();
    for (const Entry& e : entries_)
      if (e.centres == centres) return;
    if (entries_.size() >= kEliteSize) {
      if (!(x.objective() < entries_.back().objective)) return;
      entries_.pop_back();
    }
    auto at = std::upper_bound(entries_.begin(), entries_.end(), x.objective(),
                               [](double v, const Entry& e) { return v < e.objective; });
    entries_.insert(at, Entry{std::move(centres), x.objective()});
  }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
  std::vector<Entry> entries_;
};

// Walks from `from` towards the centre set `target`, each step making the
// best exchange of a centre outside the target for a target centre not yet
// selected, and returns the best solution strictly between both ends (none
// when they differ by fewer than two centres).
std::optional<Incumbent> relink(const Incumbent& from, const std::vector<std::size_t>& target,
                                std::vector<std::uint8_t>& in_target) {
  Incumbent y = from;
  for (const std::size_t j : target) in_target[j] = 1;
  std::vector<std::size_t> to_add;
  for (const std::size_t j : target)
    if (!y.selected[j]) to_add.push_back(j);
  std::optional<Incumbent> best;
  if (to_add.size() >= 2) {
    std::vector<std::uint8_t> locked(y.slots.size());
    for (std::size_t q = 0; q < y.slots.size(); ++q) locked[q] = y.fixed[q] || in_target[y.slots[q]];
    while (to_add.size() > 1) {
      std::size_t pick = 0;
      std::uint32_t pick_slot = kNoSlot;
      double pick_profit = -kInf;
      for (std::size_t i = 0; i < to_add.size(); ++i) {
        const auto [slot, profit] = y.best_swap_for(to_add[i], locked.data());
        if (pick_slot == kNoSlot || profit > pick_profit ||
            (profit == pick_profit && to_add[i] < to_add[pick])) {
          pick = i;
          pick_slot = slot;
          pick_profit = profit;
        }
      }
      y.swap(pick_slot, to_add[pick]);
      locked[pick_slot] = 1;
      to_add.erase(to_add.begin() + static_cast<std::ptrdiff_t>(pick));
      if (!best || better(y.objective(), best->objective())) best = y;
    }
  }
  for (const std::size_t j : target) in_target[j] = 0;
  return best;
}

// Whether the lower bound shows that no selection beats `upper`. With
// `granularity` > 0 every objective is a multiple of it.
bool proves_optimal(double upper, double lower, double granularity) {
  const double slack = kRelativeImprovement * std::max(1.0, std::abs(upper));
  if (upper - lower <= slack) return true;
  return granularity > 0.0 && upper - lower < granularity - slack;
}

// Objective granularity: the common weight when all weights are equal and all
// candidate distances are whole numbers, else 0.
double objective_granularity(const DistanceMatrixView& ds, std::span<const double> w,
                             std::span<const std::size_t> candidates) {
  if (w.empty() || !(w[0] > 0.0)) return 0.0;
  for (const double v : w)
    if (v != w[0]) return 0.0;
  for (const std::size_t j : candidates) {
    const double* row = ds.row(j);
    for (std::size_t s = 0; s < ds.stores; ++s)
      if (row[s] != std::floor(row[s])) return 0.0;
  }
  return w[0];
}

// Lagrangian lower bound of the p-median with fixed centres: the assignment
// constraints (every store assigned once) are relaxed with multipliers
// lambda_s; the relaxed problem opens the fixed centres and the candidates of
// least reduced cost rho_j = sum_s min(0, w_s d_js - lambda_s). The
// multipliers follow subgradient steps towards the upper bound. Stops when the
// bound proves `upper` optimal, stalls, or spends `work_cap`. `open` receives
// the centres the relaxation opened at its best bound (a good start for the
// search: the Lagrangian heuristic).
double lagrangian_bound(const DistanceMatrixView& ds, std::span<const double> w,
                        std::span<const std::size_t> candidates, const std::vector<std::uint8_t>& is_fixed,
                        std::size_t k, double upper, const std::vector<double>& start_nearest,
                        double granularity, std::uint64_t work_cap, std::uint64_t* work,
                        std::vector<std::size_t>& open) {
  const std::size_t n = ds.stores;
  const std::size_t m = candidates.size();
  std::vector<double> lambda(n);
  for (std::size_t s = 0; s < n; ++s) lambda[s] = w[s] * start_nearest[s];
  std::vector<double> rho(m);
  std::vector<std::size_t> order;
  std::vector<double> g(n);
  std::size_t fixed_count = 0;
  for (const std::size_t j : candidates) fixed_count += is_fixed[j];
  const std::size_t open_free = k - fixed_count;
  double best = -kInf;
  double theta = 2.0;
  int since_better = 0;
  const std::uint64_t spent_at_start = *work;
  while (*work - spent_at_start < work_cap && theta > 1e-6) {
    for (std::size_t i = 0; i < m; ++i) {
      const double* row = ds.row(candidates[i]);
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
      std::size_t s = 0;
      for (; s + 4 <= n; s += 4) {
        a0 += std::min(0.0, w[s] * row[s] - lambda[s]);
        a1 += std::min(0.0, w[s + 1] * row[s + 1] - lambda[s + 1]);
        a2 += std::min(0.0, w[s + 2] * row[s + 2] - lambda[s + 2]);
        a3 += std::min(0.0, w[s + 3] * row[s + 3] - lambda[s + 3]);
      }
      for (; s < n; ++s) a0 += std::min(0.0, w[s] * row[s] - lambda[s]);
      rho[i] = (a0 + a1) + (a2 + a3);
    }
    *work += m * n / kBoundEntriesPerWorkUnit;
    // Open the fixed centres and the free candidates of least reduced cost.
    order.clear();
    double value = 0.0;
    for (const double l : lambda) value += l;
    for (std::size_t i = 0; i < m; ++i) {
      if (is_fixed[candidates[i]]) {
        value += rho[i];
        order.push_back(i);
      }
    }
    const std::size_t first_free = order.size();
    for (std::size_t i = 0; i < m; ++i)
      if (!is_fixed[candidates[i]]) order.push_back(i);
    const auto by_rho = [&](std::size_t a, std::size_t b) { return rho[a] < rho[b] || (rho[a] == rho[b] && a < b); };
    std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(first_free),
                     order.begin() + static_cast<std::ptrdiff_t>(first_free + open_free),
                     order.end(), by_rho);
    for (std::size_t i = first_free; i < first_free + open_free; ++i) value += rho[order[i]];
    order.resize(first_free + open_free);

    if (best == -kInf || value > best + kRelativeImprovement * std::abs(best)) {
      best = value;
      since_better = 0;
      open.clear();
      for (const std::size_t i : order) open.push_back(candidates[i]);
    } else if (++since_better >= 15) {
      theta /= 2.0;
      since_better = 0;
    }
    if (proves_optimal(upper, best, granularity)) break;

    // Subgradient: 1 - the number of open centres each store is drawn to.
    std::fill(g.begin(), g.end(), 1.0);
    for (const std::size_t i : order) {
      const double* row = ds.row(candidates[i]);
      for (std::size_t s = 0; s < n; ++s)
        if (w[s] * row[s] - lambda[s] < 0.0) g[s] -= 1.0;
    }
    *work += order.size() * n / kBoundEntriesPerWorkUnit;
    double norm = 0.0;
    for (const double v : g) norm += v * v;
    if (norm == 0.0) {
      // Every store drawn to exactly one open centre: the relaxed solution is
      // a selection, and the bound is its cost.
      best = std::max(best, value);
      break;
    }
    const double step = theta * std::max(upper - value, kRelativeImprovement * std::abs(upper)) / norm;
    for (std::size_t s = 0; s < n; ++s) lambda[s] += step * g[s];
  }
  return best;
}

// Sum of w_s * min(near_s, row_s), four partial sums for instruction-level
// parallelism (fixed order, hence deterministic).
double cost_with(const double* row, const double* near, const double* w, std::size_t n) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::size_t s = 0;
  for (; s + 4 <= n; s += 4) {
    a0 += w[s] * std::min(near[s], row[s]);
    a1 += w[s + 1] * std::min(near[s + 1], row[s + 1]);
    a2 += w[s + 2] * std::min(near[s + 2], row[s + 2]);
    a3 += w[s + 3] * std::min(near[s + 3], row[s + 3]);
  }
  for (; s < n; ++s) a0 += w[s] * std::min(near[s], row[s]);
  return (a0 + a1) + (a2 + a3);
}

// Sum of w_s * max(near_s - row_s, 0): the reduction from adding the row.
double gain_of(const double* row, const double* near, const double* w, std::size_t n) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::size_t s = 0;
  for (; s + 4 <= n; s += 4) {
    a0 += w[s] * std::max(near[s] - row[s], 0.0);
    a1 += w[s + 1] * std::max(near[s + 1] - row[s + 1], 0.0);
    a2 += w[s + 2] * std::max(near[s + 2] - row[s + 2], 0.0);
    a3 += w[s + 3] * std::max(near[s + 3] - row[s + 3], 0.0);
  }
  for (; s < n; ++s) a0 += w[s] * std::max(near[s] - row[s], 0.0);
  return (a0 + a1) + (a2 + a3);
}

void fill_assignment(const DistanceMatrixView& ds, std::span<const double> weights,
                     std::span<const std::size_t> sorted_centres, SelectionResult& out) {
  const std::size_t n = ds.stores;
  out.assigned_centre.assign(n, kNoCentre);
  out.assigned_distance.assign(n, kInf);
  // Ascending centre order with a strict comparison keeps the lowest index on ties.
  for (const std::size_t c : sorted_centres) {
    const double* row = ds.row(c);
    for (std::size_t s = 0; s < n; ++s) {
      if (row[s] < out.assigned_distance[s]) {
        out.assigned_distance[s] = row[s];
        out.assigned_centre[s] = c;
      }
    }
  }
  double total = 0.0;
  for (std::size_t s = 0; s < n; ++s) total += weights[s] * out.assigned_distance[s];
  out.objective = total;
}

} // namespace

std::vector<double> store_weights(std::span<const double> pallets,
                                  std::span<const double> frequencies, double alpha) {
  if (pallets.size() != frequencies.size()) {
    throw InvalidSelectionInput("Palet sayısı (" + num(pallets.size()) + ") ile frekans sayısı (" +
                                num(frequencies.size()) + ") uyuşmuyor.");
  }
  if (!(alpha >= 0.0 && alpha <= 1.0)) {
    throw InvalidSelectionInput("alpha 0 ile 1 arasında olmalıdır.");
  }
  const std::size_t n = pallets.size();
  double pallet_sum = 0.0, frequency_sum = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    if (!(pallets[s] >= 0.0) || pallets[s] == kInf) {
      throw InvalidSelectionInput("Mağaza " + num(s) + " paleti negatif veya sonlu değil.");
    }
    if (!(frequencies[s] >= 0.0) || frequencies[s] == kInf) {
      throw InvalidSelectionInput("Mağaza " + num(s) + " frekansı negatif veya sonlu değil.");
    }
    pallet_sum += pallets[s];
    frequency_sum += frequencies[s];
  }
  if (pallet_sum == kInf || frequency_sum == kInf) {
    throw InvalidSelectionInput("Palet veya frekans toplamı sonlu değil.");
  }
  // A term takes part when both its coefficient and its sum are positive;
  // the coefficients of the terms taking part are rescaled to sum to 1.
  double pallet_coef = (alpha > 0.0 && pallet_sum > 0.0) ? alpha : 0.0;
  double frequency_coef = (alpha < 1.0 && frequency_sum > 0.0) ? 1.0 - alpha : 0.0;
  const double coef_sum = pallet_coef + frequency_coef;
  std::vector<double> w(n, 0.0);
  if (n == 0) return w;
  if (coef_sum <= 0.0) {
    std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(n));
    return w;
  }
  if (coef_sum != 1.0) {
    pallet_coef /= coef_sum;
    frequency_coef /= coef_sum;
  }
  for (std::size_t s = 0; s < n; ++s) {
    double v = 0.0;
    if (pallet_coef > 0.0) v += pallet_coef * (pallets[s] / pallet_sum);
    if (frequency_coef > 0.0) v += frequency_coef * (frequencies[s] / frequency_sum);
    w[s] = v;
  }
  return w;
}

SelectionResult evaluate_centres(const DistanceMatrixView& distances,
                                 std::span<const double> weights,
                                 std::span<const std::size_t> centres,
                                 std::span<const std::size_t> fixed_centres) {
  check_matrix(distances);
  check_weights(weights, distances.stores);
  if (centres.empty()) throw InvalidSelectionInput("Değerlendirilecek merkez listesi boş.");
  std::vector<std::size_t> sorted(centres.begin(), centres.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] >= distances.districts) {
      throw InvalidSelectionInput("Merkez ilçe listesinde yok: " + num(sorted[i]) + ".");
    }
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      throw InvalidSelectionInput("Merkez birden fazla kez verildi: " + num(sorted[i]) + ".");
    }
  }
  check_rows(distances, sorted);
  SelectionResult out;
  out.centres = sorted;
  out.centre_is_fixed.assign(sorted.size(), 0);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out.centre_is_fixed[i] =
        std::find(fixed_centres.begin(), fixed_centres.end(), sorted[i]) != fixed_centres.end();
  }
  fill_assignment(distances, weights, sorted, out);
  out.greedy_objective = out.objective;
  return out;
}

SelectionResult select_centres(const SelectionRequest& request) {
  const DistanceMatrixView& ds = request.distances;
  check_matrix(ds);
  check_weights(request.weights, ds.stores);
  if (request.swap_max_passes < 0) {
    throw InvalidSelectionInput("swap_max_passes negatif olamaz.");
  }
  if (!(request.time_budget_seconds >= 0.0) || request.time_budget_seconds == kInf) {
    throw InvalidSelectionInput("Süre bütçesi negatif olmayan sonlu bir sayı olmalıdır.");
  }

  // Candidate districts, ascending.
  std::vector<std::size_t> candidates;
  if (request.candidates) {
    candidates.assign(request.candidates->begin(), request.candidates->end());
    std::sort(candidates.begin(), candidates.end());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i] >= ds.districts) {
        throw InvalidSelectionInput("Aday ilçe mesafe matrisinde yok: " + num(candidates[i]) +
                                    " (ilçe sayısı " + num(ds.districts) + ").");
      }
      if (i > 0 && candidates[i] == candidates[i - 1]) {
        throw InvalidSelectionInput("Aday ilçe birden fazla kez verildi: " + num(candidates[i]) + ".");
      }
    }
  } else {
    candidates.resize(ds.districts);
    for (std::size_t j = 0; j < ds.districts; ++j) candidates[j] = j;
  }

  // Fixed centres: known candidates, no repeats.
  std::vector<std::uint8_t> is_candidate(ds.districts, 0);
  for (const std::size_t j : candidates) is_candidate[j] = 1;
  std::vector<std::uint8_t> is_fixed(ds.districts, 0);
  for (const std::size_t f : request.fixed_centres) {
    if (f >= ds.districts) {
      throw UnknownFixedCentre("Sabit merkez ilçe listesinde bulunamadı: " + num(f) +
                               " (ilçe sayısı " + num(ds.districts) + ").");
    }
    if (!is_candidate[f]) {
      throw UnknownFixedCentre("Sabit merkez aday ilçeler arasında değil: " + num(f) + ".");
    }
    if (is_fixed[f]) {
      throw InvalidSelectionInput("Sabit merkez birden fazla kez verildi: " + num(f) + ".");
    }
    is_fixed[f] = 1;
  }

  const std::size_t k = request.k_total;
  const std::size_t fixed_count = request.fixed_centres.size();
  if (k < fixed_count) {
    throw CentreCountError(SelectionErrorCode::centre_count_too_small,
                           "Seçilecek merkez sayısı (" + num(k) + "), sabit merkez sayısından (" +
                               num(fixed_count) + ") küçük olamaz.");
  }
  if (k < 1) {
    throw CentreCountError(SelectionErrorCode::centre_count_too_small,
                           "Seçilecek merkez sayısı en az 1 olmalıdır.");
  }
  if (k > candidates.size()) {
    throw CentreCountError(SelectionErrorCode::centre_count_too_large,
                           "Seçilecek merkez sayısı (" + num(k) + "), aday ilçe sayısını (" +
                               num(candidates.size()) + ") aşamaz.");
  }
  check_rows(ds, candidates);

  const std::size_t n = ds.stores;
  const double* w = request.weights.data();

  // Greedy construction from the fixed centres.
  std::uint64_t work = 0;
  Incumbent inc(ds, request.weights, &work);
  const std::vector<std::uint8_t>& selected = inc.selected;
  std::vector<double> nearest(n, kInf);
  auto add = [&](std::size_t j, bool fixed) {
    inc.add(j, fixed);
    const double* row = ds.row(j);
    for (std::size_t s = 0; s < n; ++s) nearest[s] = std::min(nearest[s], row[s]);
  };
  for (const std::size_t f : request.fixed_centres) add(f, true);

  // Lazy evaluation of the greedy gains. Adding a centre can only shrink a
  // candidate's gain: every term w_s * max(nearest_s - DS[j, s], 0) shrinks
  // with nearest_s, and rounding is monotone, so this holds for the computed
  // sums (fixed summation order) too. A gain computed at an earlier step is
  // therefore an upper bound, and a candidate whose gain is fresh and heads
  // the queue ordered by (gain descending, index ascending) is exactly the
  // candidate a full evaluation would pick, ties included.
  struct Bound {
    double gain;
    std::size_t district;
    std::size_t step;
  };
  const auto heads_after = [](const Bound& a, const Bound& b) {
    return a.gain < b.gain || (a.gain == b.gain && a.district > b.district);
  };
  std::vector<Bound> queue;
  bool queue_ready = false;
  for (std::size_t step = 1; inc.slots.size() < k; ++step) {
    std::size_t best = kNoCentre;
    if (inc.slots.empty()) {
      // First centre without fixed ones: the candidate of least cost.
      double best_cost = kInf;
      for (const std::size_t j : candidates) {
        const double cost = cost_with(ds.row(j), nearest.data(), w, n);
        if (best == kNoCentre || cost < best_cost) {
          best = j;
          best_cost = cost;
        }
      }
    } else {
      if (!queue_ready) {
        for (const std::size_t j : candidates) {
          if (!selected[j]) queue.push_back({gain_of(ds.row(j), nearest.data(), w, n), j, step});
        }
        std::make_heap(queue.begin(), queue.end(), heads_after);
        queue_ready = true;
      }
      while (true) {
        std::pop_heap(queue.begin(), queue.end(), heads_after);
        Bound& top = queue.back();
        if (top.step == step) {
          best = top.district;
          queue.pop_back();
          break;
        }
        top.gain = gain_of(ds.row(top.district), nearest.data(), w, n);
        top.step = step;
        std::push_heap(queue.begin(), queue.end(), heads_after);
      }
    }
    add(best, false);
  }

  SelectionResult out;
  inc.rebuild();
  out.greedy_objective = inc.objective();

  // Fast interchange. Needs a centre to give up and another to fall back on.
  const bool removable = std::find(inc.fixed.begin(), inc.fixed.end(), 0) != inc.fixed.end();
  const bool can_swap = removable && inc.slots.size() >= 2 && k < candidates.size();
  if (can_swap) std::tie(out.passes, out.swaps) = interchange(inc, candidates, request.swap_max_passes);
  out.local_search_objective = inc.objective();
  if (!can_swap) {
    // Only one selection is possible (every centre fixed, or every candidate
    // selected), or k = 1, where the construction takes the best candidate.
    out.proven_optimal = true;
    out.lower_bound = inc.objective();
  }

  if (can_swap && request.swap_max_passes > 0 && request.time_budget_seconds > 0.0) {
    const auto budget = static_cast<std::uint64_t>(
        std::min(request.time_budget_seconds * kWorkPerSecond, 1.0e18));
    work = 0;
    Rng rng(request.seed);
    // Finish the first local optimum.
    interchange(inc, candidates, std::numeric_limits<int>::max());
    Incumbent best = inc;
    ElitePool pool;
    pool.offer(best);

    // The lower bound, with at most a share of the budget.
    const double granularity = objective_granularity(ds, request.weights, candidates);
    std::vector<std::size_t> relaxed_open;
    double lower = lagrangian_bound(ds, request.weights, candidates, is_fixed, k, best.objective(),
                                    best.nearest(), granularity,
                                    static_cast<std::uint64_t>(kBoundShare * static_cast<double>(budget)),
                                    &work, relaxed_open);
    out.lower_bound = std::max(0.0, lower);
    bool proven = proves_optimal(best.objective(), lower, granularity);
    if (!proven && relaxed_open.size() == k) {
      // The centres the relaxation opened, improved by the interchange.
      Incumbent x(ds, request.weights, &work);
      for (const std::size_t j : relaxed_open) x.add(j, is_fixed[j]);
      x.rebuild();
      interchange(x, candidates, std::numeric_limits<int>::max());
      pool.offer(x);
      if (better(x.objective(), best.objective())) {
        best = std::move(x);
        proven = proves_optimal(best.objective(), lower, granularity);
      }
    }

    // Every solution below is a copy of `best`, with the same slots fixed.
    std::vector<std::uint32_t> free_slots;
    for (std::uint32_t q = 0; q < best.slots.size(); ++q)
      if (!best.fixed[q]) free_slots.push_back(q);
    const std::size_t unselected = candidates.size() - k;
    // Neighbourhoods of 1 .. all free centres exchanged.
    const std::size_t max_shake = std::max<std::size_t>(1, std::min(free_slots.size(), unselected));
    std::vector<std::uint8_t> in_target(ds.districts, 0);
    std::size_t shake = 1, stall = 0;
    while (!proven && work < budget && stall < kStallIterations) {
      ++out.iterations;
      // Shake the best solution by `shake` random exchanges, then descend.
      Incumbent x = best;
      for (std::size_t i = 0; i < shake; ++i) {
        const std::uint32_t q = free_slots[rng.below(free_slots.size())];
        std::size_t j = candidates[rng.below(candidates.size())];
        while (x.selected[j]) j = candidates[rng.below(candidates.size())];
        x.replace(q, j);
      }
      x.rebuild();
      interchange(x, candidates, std::numeric_limits<int>::max());
      pool.offer(x);
      // Relink towards another elite solution.
      const auto& elite = pool.entries();
      if (elite.size() >= 2) {
        const std::vector<std::size_t> here = x.sorted_centres();
        std::size_t t = rng.below(elite.size());
        if (elite[t].centres == here) t = (t + 1) % elite.size();
        if (std::optional<Incumbent> y = relink(x, elite[t].centres, in_target)) {
          interchange(*y, candidates, std::numeric_limits<int>::max());
          pool.offer(*y);
          if (better(y->objective(), x.objective())) x = std::move(*y);
        }
      }
      if (better(x.objective(), best.objective())) {
        best = std::move(x);
        shake = 1;
        stall = 0;
        proven = proves_optimal(best.objective(), lower, granularity);
      } else {
        shake = shake >= max_shake ? 1 : shake + 1;
        ++stall;
      }
    }
    out.proven_optimal = proven;
    inc = std::move(best);
  }

  std::vector<std::size_t> centres = inc.slots;
  std::sort(centres.begin(), centres.end());
  out.centres = centres;
  out.centre_is_fixed.resize(centres.size());
  for (std::size_t i = 0; i < centres.size(); ++i) out.centre_is_fixed[i] = is_fixed[centres[i]];
  fill_assignment(ds, request.weights, centres, out);
  return out;
}

} // namespace velotrasan::stage1_engine
