/*
 * Turns a store's monthly pallets into visits that fit the vehicle capacity, adds those up per
 * centre into a lower bound on its tours, and reads and validates one year's demand workbook.
 * planned_visits fixes the visit count k that both split_visits and visit_count use, so the two
 * agree on length. depot_demand_stats uses only visit_count and never builds the visits.
 */
#include "app/stage2/stage2_demand.h"

#include <algorithm>
#include <cmath>

#include "app/core/text.h"
#include "app/io/xlsx_table.h"
#include "app/stage2/stage2_source.h"

namespace velotrasan {

namespace {

// Largest whole number a double holds exactly; demand values above it
// cannot be counted in visits.
constexpr double kMaxExactWhole = 9007199254740992.0;

// Rounds up for non-negative a and positive b, e.g. 7 and 3 give 2 + 1 = 3. Callers reach it only
// once the capacity has been checked to be positive.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::int64_t planned_visits(std::int64_t total_pallet, std::int64_t frequency, std::int64_t capacity) {
  // Checking here makes split_visits and visit_count reject a non-positive capacity before any
  // division by it.
  if (capacity <= 0) throw Stage2ValidationError("Araç kapasitesi pozitif olmalıdır.");
  return std::max({frequency, ceil_div(total_pallet, capacity), std::int64_t{1}});
}

}  // namespace

std::vector<std::int64_t> split_visits(std::int64_t total_pallet, std::int64_t frequency, std::int64_t capacity) {
  if (total_pallet <= 0) return {};
  const std::int64_t k = planned_visits(total_pallet, frequency, capacity);
  const std::int64_t q = total_pallet / k, r = total_pallet % k;
  std::vector<std::int64_t> visits;
  visits.reserve(static_cast<std::size_t>(std::min(k, total_pallet)));
  // With 10 pallets, frequency 2 and capacity 4, k = max(2, 3, 1) = 3, q = 3 and r = 1, giving [4,
  // 3, 3]. When k exceeds the pallets, q is 0, so the loop stops after r visits of one pallet
  // each; e.g. 2 pallets with frequency 5 give [1, 1].
  for (std::int64_t i = 0; i < k && (q > 0 || i < r); ++i) visits.push_back(i < r ? q + 1 : q);
  // Re-checks the split: each visit must be within capacity and the sum must equal the pallets, or
  // the whole call throws.
  std::int64_t sum = 0;
  for (auto v : visits) {
    if (v > capacity) throw Stage2ValidationError("Talep kapasiteye uygun ziyaretlere ayrılamadı.");
    sum += v;
  }
  if (sum != total_pallet) throw Stage2ValidationError("Talep kapasiteye uygun ziyaretlere ayrılamadı.");
  return visits;
}

std::int64_t visit_count(std::int64_t total_pallet, std::int64_t frequency, std::int64_t capacity) {
  if (total_pallet <= 0) return 0;
  // The min matches split_visits' length: k when q > 0 (so k ≤ pallets), otherwise one visit per
  // pallet.
  return std::min(planned_visits(total_pallet, frequency, capacity), total_pallet);
}

DepotDemandStats depot_demand_stats(const std::vector<StoreDemand>& scope, std::int64_t capacity) {
  DepotDemandStats s;
  std::set<std::string> stores;
  for (const auto& store : scope) {
    // Because stores without pallets add nothing, an all-empty scope yields zero stats and never
    // divides by the capacity.
    if (store.pallet <= 0) continue;
    // A repeated identifier counts once in store_count, but its pallets and visits are added every
    // time it appears.
    stores.insert(store.store_id);
    s.total_pallet += store.pallet;
    std::int64_t k = visit_count(store.pallet, store.frequency, capacity);
    s.total_visits += k;
    s.max_store_visits = std::max(s.max_store_visits, k);
  }
  s.store_count = static_cast<std::int64_t>(stores.size());
  s.capacity_bound = s.total_pallet > 0 ? ceil_div(s.total_pallet, capacity) : 0;
  // With 10 pallets at capacity 4 the capacity bound is 3, but one store needing 5 visits raises
  // the required bound to 5.
  s.required_bound = std::max(s.capacity_bound, s.max_store_visits);
  return s;
}

void require_unique_ids(const std::vector<std::string>& ids, const std::string& label) {
  std::set<std::string> seen;
  // Empty identifiers are reported before duplicates, wherever each one sits in the list.
  for (const auto& id : ids)
    if (id.empty()) throw Stage2ValidationError(label + " içinde boş kimlik var.");
  for (const auto& id : ids)
    if (!seen.insert(id).second) throw Stage2ValidationError(label + " içinde yinelenen kimlik var.");
}

void require_known_centres(const std::vector<std::string>& selected, const std::set<std::string>& districts) {
  std::set<std::string> unknown;
  for (const auto& id : selected)
    if (!districts.count(id)) unknown.insert(id);
  if (!unknown.empty())
    throw Stage2ValidationError("Seçilen merkezler ilçe listesinde yok: " +
                                quoted_list(std::vector<std::string>(unknown.begin(), unknown.end()), 5));
}

Stage2Demand read_stage2_demand(const std::filesystem::path& path, int year, const std::string& label) {
  io::SheetTable table = io::read_sheet_table(path);
  if (table.header.size() < 2) throw Stage2ValidationError(label + " dosyasında ay sütunu yok.");
  Stage2Demand out;
  std::vector<std::string> keys;
  for (std::size_t c = 1; c < table.header.size(); ++c) {
    std::string key = demand_month_key(table.header[c]);
    bool of_year = false;
    // A column is accepted only when its normalised key equals one of the twelve month keys of
    // `year`.
    for (int m = 1; m <= 12; ++m) of_year = of_year || key == month_key(year, m);
    if (!of_year) throw Stage2ValidationError(label + " geçersiz ay sütunu içeriyor: " + io::table_value_text(table.header[c]));
    if (!out.months.insert(key).second) throw Stage2ValidationError(label + " yinelenen ay sütunu içeriyor: " + key);
    keys.push_back(key);
  }
  for (const auto& row_ids : table.ids) out.store_ids.push_back(row_ids[0]);
  require_unique_ids(out.store_ids, label + " StoreID");
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    auto& values = out.values[out.store_ids[r]];
    for (std::size_t c = 1; c < table.header.size(); ++c) {
      const std::string cell_label = label + "/" + keys[c - 1];
      const io::TableValue& cell = table.rows[r][c];
      const double* v = std::get_if<double>(&cell);
      // Text or empty cells, infinities, NaN and values beyond the exact whole range fail first,
      // then negatives, then fractions, so the int64 cast below is exact.
      if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxExactWhole)
        throw Stage2ValidationError(cell_label + " içinde sayısal olmayan veya sonsuz değer var.");
      if (*v < 0) throw Stage2ValidationError(cell_label + " içinde negatif değer var.");
      if (std::floor(*v) != *v) throw Stage2ValidationError(cell_label + " yalnız tam sayı içerebilir.");
      values[keys[c - 1]] = static_cast<std::int64_t>(*v);
    }
  }
  return out;
}

}  // namespace velotrasan
