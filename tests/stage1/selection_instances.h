/*
 * Builds small random centre-selection instances and solves them exactly by enumeration, to
 * compare with the Stage 1 selection engine. make_instance fills a district-by-store distance
 * matrix and per-store pallet and frequency values from a seeded generator, so a seed always gives
 * the same instance. objective_of scores one centre set, for_each_centre_set walks every k-subset
 * of candidates that contains the fixed centres, and brute_force combines them into the optimum
 * and a count of optimal sets. Store weights are passed separately, so a test can use pallets,
 * frequencies or its own weights.
 */
#pragma once
// Small generated selection instances and a brute-force reference for the
// Stage 1 selection engine tests.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace velotrasan::testing::stage1 {

enum class DistanceKind {
  euclidean,      // planar points, distances with fractions
  small_integers, // integers 0..4: many ties
  random_values,  // uniform values, not a metric
};

struct Instance {
  std::size_t districts = 0;
  std::size_t stores = 0;
  // The entry for district j and store s lies at j * stores + s.
  std::vector<double> distances; // districts x stores, row-major
  std::vector<double> pallets;
  std::vector<double> frequencies;
};

inline Instance make_instance(std::size_t districts, std::size_t stores, DistanceKind kind,
                              std::uint64_t seed) {
  // Draws happen in a fixed order (points or distances, then pallets and frequencies), which keeps
  // a seed reproducible.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Instance in;
  in.districts = districts;
  in.stores = stores;
  in.distances.resize(districts * stores);
  if (kind == DistanceKind::euclidean) {
    // Points lie in a 100 by 100 square, so distances range from 0 to about 141.4.
    std::vector<double> dx(districts), dy(districts), sx(stores), sy(stores);
    for (std::size_t j = 0; j < districts; ++j) {
      dx[j] = unit(rng) * 100.0;
      dy[j] = unit(rng) * 100.0;
    }
    for (std::size_t s = 0; s < stores; ++s) {
      sx[s] = unit(rng) * 100.0;
      sy[s] = unit(rng) * 100.0;
    }
    for (std::size_t j = 0; j < districts; ++j)
      for (std::size_t s = 0; s < stores; ++s)
        in.distances[j * stores + s] = std::hypot(dx[j] - sx[s], dy[j] - sy[s]);
  } else if (kind == DistanceKind::small_integers) {
    std::uniform_int_distribution<int> small(0, 4);
    for (double& d : in.distances) d = small(rng);
  } else {
    // Independent uniform values in [0, 50) need not satisfy the triangle inequality.
    for (double& d : in.distances) d = unit(rng) * 50.0;
  }
  // Integer demands are stored as doubles, with zeros possible for both.
  std::uniform_int_distribution<int> pallet(0, 40), frequency(0, 12);
  in.pallets.resize(stores);
  in.frequencies.resize(stores);
  for (std::size_t s = 0; s < stores; ++s) {
    in.pallets[s] = pallet(rng);
    in.frequencies[s] = frequency(rng);
  }
  return in;
}

// Objective of a centre set: sum over stores of w_s * nearest distance.
inline double objective_of(const Instance& in, const std::vector<double>& w,
                           const std::vector<std::size_t>& centres) {
  double total = 0.0;
  for (std::size_t s = 0; s < in.stores; ++s) {
    double best = std::numeric_limits<double>::infinity();
    // With no centres each store's best stays infinity.
    for (const std::size_t c : centres) best = std::min(best, in.distances[c * in.stores + s]);
    total += w[s] * best;
  }
  return total;
}

// Every set of k candidates that contains all fixed centres.
inline void for_each_centre_set(const std::vector<std::size_t>& candidates,
                                const std::vector<std::size_t>& fixed, std::size_t k,
                                const std::function<void(const std::vector<std::size_t>&)>& visit) {
  std::vector<std::size_t> free;
  for (const std::size_t c : candidates)
    if (std::find(fixed.begin(), fixed.end(), c) == fixed.end()) free.push_back(c);
  // Fixed centres are placed first, and only the remaining free candidates are chosen to fill up
  // to k.
  const std::size_t pick = k - fixed.size();
  std::vector<std::size_t> chosen(fixed);
  std::function<void(std::size_t)> rec = [&](std::size_t from) {
    if (chosen.size() == k) {
      visit(chosen);
      return;
    }
    const std::size_t still = k - chosen.size();
    // The bound stops once too few candidates remain: with 4 free and 2 still to pick, i runs from
    // 0 to 2.
    for (std::size_t i = from; i + still <= free.size(); ++i) {
      chosen.push_back(free[i]);
      rec(i + 1);
      chosen.pop_back();
    }
  };
  // When there are fewer free candidates than needed, no set is visited and brute_force returns an
  // infinite optimum with zero sets.
  if (pick <= free.size()) rec(0);
}

struct BruteForce {
  double optimum = std::numeric_limits<double>::infinity();
  std::size_t optimal_sets = 0; // sets within the tolerance of the optimum
};

inline BruteForce brute_force(const Instance& in, const std::vector<double>& w,
                              const std::vector<std::size_t>& candidates,
                              const std::vector<std::size_t>& fixed, std::size_t k) {
  std::vector<double> values;
  for_each_centre_set(candidates, fixed, k, [&](const std::vector<std::size_t>& set) {
    values.push_back(objective_of(in, w, set));
  });
  BruteForce out;
  for (const double v : values) out.optimum = std::min(out.optimum, v);
  for (const double v : values)
    if (v <= out.optimum + 1e-9 * std::max(1.0, out.optimum)) ++out.optimal_sets;
  return out;
}

} // namespace velotrasan::testing::stage1
