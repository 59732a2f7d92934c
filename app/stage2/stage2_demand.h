#pragma once
// The monthly demand rules of Stage 2: how a store's pallets of the month
// are split into deliveries (visits), the demand statistics of a centre and
// the lower bound of its vehicle tours, and the reading of a demand workbook
// for one year.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/core/errors.h"

namespace velotrasan {

// Any input or result that breaks the Stage 2 contract; fails the run.
VELOTRASAN_ERROR_KIND(Stage2ValidationError, ValueError)

// The visits of one store in the month, in order: k = max(frequency,
// ceil(pallets / capacity), 1) visits, the first (pallets mod k) carrying
// one pallet more; visits of 0 pallets are dropped, so a store never has
// more visits than pallets. No pallets: no visits. Capacity must be positive.
std::vector<std::int64_t> split_visits(std::int64_t total_pallet, std::int64_t frequency, std::int64_t capacity);
// The number of visits split_visits gives, without building them:
// min(k, pallets), 0 without pallets.
std::int64_t visit_count(std::int64_t total_pallet, std::int64_t frequency, std::int64_t capacity);

// One store of a centre's scope in the month.
struct StoreDemand {
  std::string store_id;
  std::int64_t pallet = 0;
  std::int64_t frequency = 0;
};

struct DepotDemandStats {
  std::int64_t store_count = 0;       // distinct stores with pallets
  std::int64_t total_pallet = 0;
  std::int64_t total_visits = 0;      // sum of the non-empty visits
  std::int64_t max_store_visits = 0;  // largest visit count of one store
  std::int64_t capacity_bound = 0;    // ceil(total pallets / capacity)
  std::int64_t required_bound = 0;    // max(capacity bound, max store visits)
  bool operator==(const DepotDemandStats&) const = default;
};

// Statistics over the stores with pallets > 0 of `scope`.
DepotDemandStats depot_demand_stats(const std::vector<StoreDemand>& scope, std::int64_t capacity);

// A demand workbook read for Stage 2: store identifier (normalised, in
// sheet order) → month key ("YYYY-MM") → whole non-negative value.
struct Stage2Demand {
  std::vector<std::string> store_ids;
  std::set<std::string> months;
  std::map<std::string, std::map<std::string, std::int64_t>> values;
};

// First sheet, first row as header, first column the store identifiers
// (label "{label} StoreID"), every further column a month of `year`.
// Throws Stage2ValidationError with the label in its message.
Stage2Demand read_stage2_demand(const std::filesystem::path& path, int year, const std::string& label);

// Identifier checks of a list read for Stage 2: "{label} içinde boş kimlik
// var." / "{label} içinde yinelenen kimlik var.".
void require_unique_ids(const std::vector<std::string>& ids, const std::string& label);

// Every selected centre must be a district of the snapshot's district list:
// "Seçilen merkezler ilçe listesinde yok: " and the first five unknown
// centres, sorted, as a bracketed list of single-quoted texts.
void require_known_centres(const std::vector<std::string>& selected, const std::set<std::string>& districts);

}  // namespace velotrasan
