// Tour construction over a generated route set of the sample size: 1 500
// stores, 16 centres, about 20 000 route rows. Prints the time of cutting
// every route under the default operation parameters.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/fleet/fleet_tours.h"

using namespace velotrasan;

// These sizes match the sample described in the header. The route loop stops once at least
// target_rows rows exist.
int main() {
  const std::size_t stores = 1500, centres = 16, target_rows = 20000;
  // The fixed seed gives the same layout, route lengths and pallet counts on every run, so timings
  // can be compared.
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> coord(0.0, 300.0);  // km
  std::vector<std::pair<double, double>> store_xy(stores), centre_xy(centres);
  for (auto& p : store_xy) p = {coord(rng), coord(rng)};
  for (auto& p : centre_xy) p = {coord(rng), coord(rng)};
  auto km = [](std::pair<double, double> a, std::pair<double, double> b) {
    // Road km is the straight-line distance times 1.3, rounded to metres. For example, points 3
    // and 4 km apart on the two axes give 5 × 1.3 = 6.5 km.
    return std::round(std::hypot(a.first - b.first, a.second - b.second) * 1.3 * 1000.0) / 1000.0;
  };
  // At 60 km/h the seconds equal 60 times the km, rounded to a tenth: 6.5 km gives 390.0 s.
  auto seconds = [](double k) { return std::round(k / 60.0 * 3600.0 * 10.0) / 10.0; };  // 60 km/h
  // These are six flat row-major matrices. ds, ss and sd hold seconds, and dk, sk and skd hold km,
  // for centre→store, store→store and store→centre in that order.
  std::vector<double> ds(centres * stores), dk(centres * stores), sd(stores * centres),
      skd(stores * centres), ss(stores * stores), sk(stores * stores);
  for (std::size_t c = 0; c < centres; ++c)
    for (std::size_t s = 0; s < stores; ++s) {
      // Store→centre is the transpose of centre→store: entry (c, s) is stored at c*stores+s and
      // again at s*centres+c.
      dk[c * stores + s] = skd[s * centres + c] = km(centre_xy[c], store_xy[s]);
      ds[c * stores + s] = sd[s * centres + c] = seconds(dk[c * stores + s]);
    }
  for (std::size_t a = 0; a < stores; ++a)
    for (std::size_t b = 0; b < stores; ++b) {
      sk[a * stores + b] = km(store_xy[a], store_xy[b]);
      ss[a * stores + b] = seconds(sk[a * stores + b]);
    }
  // Each view is a pointer with a row and column count into the vectors above, which must outlive
  // m.
  const TourMatrices m{{ds.data(), centres, stores}, {ss.data(), stores, stores},
                       {sd.data(), stores, centres}, {dk.data(), centres, stores},
                       {sk.data(), stores, stores},  {skd.data(), stores, centres}};

  SourceLists lists;
  for (std::size_t s = 0; s < stores; ++s) lists.stores[std::to_string(1000 + s)] = s;
  for (std::size_t c = 0; c < centres; ++c) {
    lists.centres[std::to_string(c + 1)] = c;
    lists.centre_names[std::to_string(c + 1)] = "Merkez " + std::to_string(c + 1);
  }
  // Each store belongs to its nearest centre; routes of 6..18 stops visit
  // that centre's stores in a rolling order, each visit numbered.
  std::vector<std::vector<std::size_t>> own(centres);
  for (std::size_t s = 0; s < stores; ++s) {
    std::size_t best = 0;
    // The strict comparison keeps the lower centre index on ties.
    for (std::size_t c = 1; c < centres; ++c)
      if (km(centre_xy[c], store_xy[s]) < km(centre_xy[best], store_xy[s])) best = c;
    own[best].push_back(s);
  }
  std::vector<RouteRow> rows;
  std::vector<std::int64_t> visits(stores, 0);
  std::uniform_int_distribution<int> length(6, 18), pallets(1, 4);
  std::size_t route = 0;
  std::vector<std::size_t> cursor(centres, 0);
  // Routes go round-robin over the centres. A centre with no stores is skipped but still uses up a
  // route number, so vehicle names can have gaps.
  while (rows.size() < target_rows) {
    const std::size_t c = route % centres;
    ++route;
    if (own[c].empty()) continue;
    const std::string vehicle = "V" + std::to_string(route);
    // A route never lists more stops than its centre has stores.
    const int n = std::min<int>(length(rng), static_cast<int>(own[c].size()));
    std::int64_t seq = 0;
    for (int i = 0; i < n; ++i) {
      // The cursor wraps around the centre's store list, so each route continues where the
      // previous route of that centre stopped.
      const std::size_t s = own[c][cursor[c]++ % own[c].size()];
      // Each stop carries its sequence number in the route, the store's running visit count and
      // 1..4 pallets.
      rows.push_back({vehicle, std::to_string(c + 1), "", ++seq, std::to_string(1000 + s), ++visits[s],
                      pallets(rng)});
    }
    // Every route ends with one row that has no store and zero counts. Because rows are only
    // checked between routes, the total can overshoot target_rows by up to 18 rows.
    rows.push_back({vehicle, std::to_string(c + 1), "", ++seq, "", 0, 0});
  }

  OperationCanonicalPayload revision;
  VehicleType truck;
  truck.vehicle_type_id = "TIR";
  truck.vehicle_type_name = "Tir";
  truck.capacity_pallets = 33;
  revision.vehicle_types.push_back(truck);
  // Parameters are derived from a revision whose only vehicle type holds 33 pallets.
  const auto params = effective_parameters(revision);

  double best_ms = 1e18;
  TourSet set;
  // Only the fastest of the five runs is printed. The tour and stop counts come from the last
  // run's result.
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    set = cut_routes(rows, lists, m, params, revision);
    const auto t1 = std::chrono::steady_clock::now();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::size_t stops = 0;
  for (const auto& t : set.tours) stops += t.stops.size();
  std::printf("bench_fleet_tours: %zu stores, %zu centres, %zu route rows, %zu routes -> %zu tours "
              "(%zu stops)\n",
              stores, centres, rows.size(), set.route_count, set.tours.size(), stops);
  std::printf("cut_routes: best of 5 %.1f ms\n", best_ms);
  return 0;
}
