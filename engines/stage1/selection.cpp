#include "engines/stage1/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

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

// Nearest / second-nearest selected centre of every store. Centres live in
// slots; a swap replaces the centre of one slot.
class Incumbent {
public:
  Incumbent(const DistanceMatrixView& ds, std::span<const double> w) : ds_(ds), w_(w) {}

  std::vector<std::size_t> slots;  // district index per slot
  std::vector<std::uint8_t> fixed; // per slot

  std::size_t centre(std::uint32_t slot) const noexcept {
    return slot == kNoSlot ? kNoCentre : slots[slot];
  }

  // Recomputes nearest and second nearest of every store, row by row.
  void rebuild() {
    const std::size_t n = ds_.stores;
    d1_.assign(n, kInf);
    d2_.assign(n, kInf);
    s1_.assign(n, kNoSlot);
    s2_.assign(n, kNoSlot);
    for (std::uint32_t q = 0; q < slots.size(); ++q) {
      const std::size_t j = slots[q];
      const double* row = ds_.row(j);
      for (std::size_t s = 0; s < n; ++s) offer(s, row[s], j, q);
    }
    refresh_totals();
  }

  // Best swap for the unselected candidate j: the removable slot whose
  // exchange for j lowers the objective most (ties: lowest district index).
  // Returns the slot and the reduction of the objective.
  std::pair<std::uint32_t, double> best_swap_for(std::size_t j) {
    const std::size_t n = ds_.stores;
    const double* row = ds_.row(j);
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
    std::uint32_t best = kNoSlot;
    double best_profit = -kInf;
    for (std::uint32_t q = 0; q < slots.size(); ++q) {
      if (fixed[q]) continue;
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
    const std::size_t n = ds_.stores;
    slots[q] = j;
    const double* row = ds_.row(j);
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
      const double* r = ds_.row(c);
      for (const std::size_t s : marked_) offer(s, r[s], c, p);
    }
    refresh_totals();
  }

  double objective() const noexcept { return objective_; }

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
    const std::size_t n = ds_.stores;
    loss_.assign(slots.size(), 0.0);
    recovered_.assign(slots.size(), 0.0);
    double total = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
      total += w_[s] * d1_[s];
      if (s2_[s] != kNoSlot) loss_[s1_[s]] += w_[s] * (d2_[s] - d1_[s]);
    }
    objective_ = total;
  }

  const DistanceMatrixView& ds_;
  std::span<const double> w_;
  std::vector<double> d1_, d2_;
  std::vector<std::uint32_t> s1_, s2_;
  std::vector<double> loss_, recovered_;
  std::vector<std::size_t> marked_;
  double objective_ = 0.0;
};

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
  Incumbent inc(ds, request.weights);
  std::vector<std::uint8_t> selected(ds.districts, 0);
  std::vector<double> nearest(n, kInf);
  auto add = [&](std::size_t j, bool fixed) {
    selected[j] = 1;
    inc.slots.push_back(j);
    inc.fixed.push_back(fixed ? 1 : 0);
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
  if (removable && inc.slots.size() >= 2 && k < candidates.size()) {
    for (int pass = 0; pass < request.swap_max_passes; ++pass) {
      std::size_t swaps_in_pass = 0;
      for (const std::size_t j : candidates) {
        if (selected[j]) continue;
        const auto [slot, profit] = inc.best_swap_for(j);
        if (slot == kNoSlot || !(profit > kRelativeImprovement * inc.objective())) continue;
        selected[inc.slots[slot]] = 0;
        selected[j] = 1;
        inc.swap(slot, j);
        ++swaps_in_pass;
      }
      ++out.passes;
      out.swaps += swaps_in_pass;
      if (swaps_in_pass == 0) break;
    }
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
