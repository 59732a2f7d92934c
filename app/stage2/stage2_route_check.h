#pragma once
// The checks of what the route engine returns: the core summary of each
// centre against the centre's own demand statistics, the route rows of all
// centres together against the month's demand, the visit-splitting rule,
// the vehicle capacity, the Stage 1 assignment and the snapshot's distance
// matrices, and the reconciliation of both into the route summary. Any
// violation raises Stage2ValidationError with its Turkish message; the first
// failing rule wins.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/stage2/stage2_demand.h"

namespace velotrasan {

// Distance tolerances in km: two distances agree when they differ by at most
// max(1e-7 × the larger, 0.02); a cumulative value agrees with a running sum
// s when it differs by at most 0.02 + 1e-7 × |s|; a cumulative sequence goes
// backwards when a value is more than 1e-9 below its predecessor.
bool distances_agree(double a, double b);
bool cumulative_agrees(double cumulative, double running_sum);

// A read-only view of a distance matrix in C order.
struct KmMatrix {
  std::span<const double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  double at(std::size_t row, std::size_t col) const { return values[row * cols + col]; }
};

// The route file's columns, in order.
const std::vector<std::string>& route_file_columns();
// The route summary's columns, in order.
const std::vector<std::string>& route_summary_columns();

// What the engine reported for one centre ("Status" trimmed, the numbers
// read and checked).
struct CoreSummary {
  std::string status;  // "SOLVED" or "NO_DEMAND"
  std::int64_t store_count = 0;
  std::int64_t total_visits = 0;
  std::int64_t actual_vehicles = 0;
  double actual_total_km = 0.0;
  std::int64_t solved_batches = 0;
  std::int64_t total_batches = 0;
  std::int64_t used_batch_size = 0;
};

// Reads the engine's core summary of `depot_id` and checks it against the
// centre's own statistics.
CoreSummary check_core_summary(const nlohmann::json& summary, const std::string& depot_id,
                               const DepotDemandStats& stats);

// The month's expectation over the solved centres.
struct RouteExpectation {
  struct Store {
    std::int64_t pallet = 0;
    std::string depot_id;     // the Stage 1 assignment
    std::int64_t visits = 0;  // by the visit-splitting rule
  };
  std::map<std::string, Store> stores;  // the scope stores with pallets > 0
  std::set<std::string> solved_centres;
  std::map<std::string, std::size_t> store_index;     // matrix position of a store
  std::map<std::string, std::size_t> district_index;  // matrix position of a district
  std::int64_t capacity = 0;
  KmMatrix ss;                 // stores × stores
  KmMatrix ds;                 // districts × stores
  std::optional<KmMatrix> sd;  // stores × districts (managed snapshots)
};

// The verified routes: the route file's rows (all columns, as text, in the
// engine's order) and the figures drawn from them.
struct VerifiedRoutes {
  std::vector<std::vector<std::string>> rows;
  std::int64_t tour_count = 0;     // distinct VehicleID values
  double total_distance_km = 0.0;  // sum of each tour's last CumulativeKm, to two decimals
  double unrounded_distance_km = 0.0;
  std::int64_t batch_count = 0;  // distinct (Depot, Batch) pairs
  struct CentreTotals {
    std::int64_t tours = 0;
    double distance_km = 0.0;  // sum over its tours of the largest CumulativeKm
  };
  std::map<std::string, CentreTotals> centres;
};

// Checks the route rows of all centres (a list of records) together.
VerifiedRoutes verify_route_rows(const nlohmann::json& rows, const RouteExpectation& expected, int year,
                                 const std::string& month);

// One centre row of the route summary before reconciliation.
struct CentreSummaryRow {
  std::string depot_id;
  std::string depot_name;  // the district name
  DepotDemandStats stats;  // own statistics
  CoreSummary core;        // engine values
};

// The centres' own statistics added up (stores, pallets, visits and the
// vehicle lower bound), as the total row reports them.
DepotDemandStats summed_stats(const std::vector<CentreSummaryRow>& centres);

// Reconciles the centre rows (in processing order) with the verified routes
// and returns the route summary rows (centre rows, then the total row "TOPLAM"),
// all columns as text.
std::vector<std::vector<std::string>> reconcile_route_summary(const std::vector<CentreSummaryRow>& centres,
                                                              const VerifiedRoutes& routes, int year,
                                                              const std::string& month);

}  // namespace velotrasan
