/*
 * Checks a Stage 2 engine's route output against the month's expected demand and distance
 * matrices, and turns it into the text rows of the route file and the route summary.
 * check_core_summary validates one centre's core summary against that centre's demand figures.
 * verify_route_rows walks the engine's route rows in fixed steps and returns the file rows plus
 * per-centre and overall tour and distance totals. reconcile_route_summary then compares those
 * totals with the checked core summaries and adds a grand-total row. Every failed check throws
 * Stage2ValidationError with a Turkish message, and no partial result is returned.
 */
#include "app/stage2/stage2_route_check.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/core/json_canonical.h"
#include "app/core/normalization.h"
#include "app/core/text.h"

namespace velotrasan {

using nlohmann::json;

namespace {

// Whole numbers beyond this are not counted exactly by a double.
constexpr double kMaxWhole = 9007199254740992.0;

// A value read as a number: JSON numbers and numeric texts; anything else
// (absent, null, booleans, other texts, lists, mappings) is no number.
std::optional<double> number_of(const json& v) {
  // JSON numbers come back as doubles, so integers above 2^53 lose exactness here.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  // Numeric texts may carry surrounding Unicode whitespace, but strtod must consume the whole
  // trimmed text: "12" reads as 12, while "12 km" is no number.
  std::string text(trim_unicode_whitespace(v.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // strtod also accepts forms such as "inf" and "nan", so callers test finiteness separately.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// NaN fails the floor comparison, so it is never whole; 3.0 is whole, 3.5 is not, and 2^53 + 2 is
// rejected by the magnitude bound.
bool is_whole(double v) { return std::floor(v) == v && std::fabs(v) <= kMaxWhole; }

// The value as text, as the engine gave it: texts unchanged, integers in
// decimal, reals in their shortest form, absent values and non-finite
// reals empty.
std::string as_given(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? format_python_float(d) : "";
  }
  if (v.is_null()) return "";
  return v.dump();
}

// Truncates through int64; callers pass only values already checked to be whole and within 2^53,
// so 7.0 gives "7" exactly.
std::string whole_text(double v) { return std::to_string(static_cast<std::int64_t>(v)); }

const json& field(const json& row, const char* key) {
  // A missing key yields this shared null value, so an absent key and an explicit null are read
  // the same way.
  static const json absent;
  auto it = row.find(key);
  return it == row.end() ? absent : *it;
}

// Checks of a whole-number column: finite, not negative, whole.
void require_whole_values(const std::vector<std::optional<double>>& values, const std::string& label) {
  // The three passes each cover the whole column before the next starts, so the error reported
  // follows the check order and not the row order: for {-1, "x"}, the non-numeric error wins.
  for (const auto& v : values)
    if (!v || !std::isfinite(*v)) throw Stage2ValidationError(label + " içinde sayısal olmayan veya sonsuz değer var.");
  for (const auto& v : values)
    if (*v < 0) throw Stage2ValidationError(label + " içinde negatif değer var.");
  for (const auto& v : values)
    if (!is_whole(*v)) throw Stage2ValidationError(label + " yalnız tam sayı içerebilir.");
}

// One engine row, read.
struct Row {
  // Points into the caller's `rows` array, so it is valid only while that array lives, which is
  // the span of verify_route_rows.
  const json* record = nullptr;
  std::string depot;
  std::string store;  // empty on the return row
  std::string vehicle;
  // Filled by the column reader in step 4 and later: visit is set only on store rows, all the
  // others on every row.
  std::optional<double> batch, sequence, delivered, segment, cumulative, visit;
  bool is_store() const { return !store.empty(); }
};

// Dereferences without a check, so it is called only after the column has passed its whole-number
// checks.
std::int64_t whole(const std::optional<double>& v) { return static_cast<std::int64_t>(*v); }

// Reads one number of the core summary: `whole` numbers or a distance.
double summary_number(const json& summary, const std::string& depot_id, const char* key, bool whole_number) {
  const std::string label = "Depot " + depot_id + " " + key;
  // A summary that is not a JSON object reads every key as missing, so it fails on its first
  // figure.
  std::optional<double> value = summary.is_object() ? number_of(field(summary, key)) : std::nullopt;
  if (!value) throw Stage2ValidationError(label + (whole_number ? " tam sayı değil." : " sayısal değil."));
  if (!std::isfinite(*value) || *value < 0 || (whole_number && !is_whole(*value)))
    throw Stage2ValidationError(label + (whole_number ? " negatif olmayan sonlu bir tam sayı olmalıdır."
                                                      : " negatif olmayan sonlu bir sayı olmalıdır."));
  return *value;
}

}  // namespace

bool distances_agree(double a, double b) {
  // The tolerance is the larger of a relative 1e-7 and an absolute 0.02 km: for 1000 against
  // 1000.01 the gap of 0.01 is within 0.02, and at 1e6 km the allowance grows to 0.1.
  return std::fabs(a - b) <= std::max(1e-7 * std::max(std::fabs(a), std::fabs(b)), 0.02);
}

bool cumulative_agrees(double cumulative, double running_sum) {
  // Unlike distances_agree, this adds the relative part to the absolute one and bases it only on
  // the running sum: at 500 km the allowance is 0.02005.
  return std::fabs(cumulative - running_sum) <= 0.02 + 1e-7 * std::fabs(running_sum);
}

const std::vector<std::string>& route_file_columns() {
  // Step 10 of verify_route_rows builds each file row in exactly this column order.
  static const std::vector<std::string> columns = {"Year",    "Month",           "Depot",     "DepotName",
                                                   "Batch",   "VehicleID",       "Sequence",  "StoreID",
                                                   "VisitNo", "DeliveredPallet", "SegmentKm", "CumulativeKm"};
  return columns;
}

const std::vector<std::string>& route_summary_columns() {
  static const std::vector<std::string> columns = {
      "Year",        "Month",         "DepotID",      "DepotName",       "StoreCount",
      "TotalPallet", "TotalVisits",   "RouteCount",   "TotalDistanceKm", "RequiredVehicles_LB",
      "Status",      "SolvedBatches", "TotalBatches", "UsedBatchSize"};
  return columns;
}

CoreSummary check_core_summary(const json& summary, const std::string& depot_id, const DepotDemandStats& stats) {
  CoreSummary core;
  // A missing Status becomes empty text and fails the check below; a numeric status is compared as
  // its decimal text.
  const json& status = summary.is_object() ? field(summary, "Status") : json();
  core.status = std::string(trim_unicode_whitespace(as_given(status)));
  if (core.status != "SOLVED" && core.status != "NO_DEMAND")
    throw Stage2ValidationError("Stage 2 çekirdeği beklenmeyen merkez durumu döndürdü: " + depot_id + "/" +
                                core.status);
  auto whole_value = [&](const char* key) {
    return static_cast<std::int64_t>(summary_number(summary, depot_id, key, true));
  };
  // Each whole figure goes through summary_number, so any figure that is negative, fractional or
  // non-numeric stops the check here.
  core.store_count = whole_value("StoreCount");
  core.total_visits = whole_value("TotalVisits");
  core.actual_vehicles = whole_value("ActualVehicles");
  core.actual_total_km = summary_number(summary, depot_id, "ActualTotalKm", false);
  core.solved_batches = whole_value("SolvedBatches");
  core.total_batches = whole_value("TotalBatches");
  core.used_batch_size = whole_value("UsedBatchSize");

  const std::string depot = "Depot " + depot_id;
  if (core.store_count != stats.store_count)
    throw Stage2ValidationError(depot + " çekirdek mağaza toplamı taleple uyuşmuyor.");
  if (core.total_visits != stats.total_visits)
    throw Stage2ValidationError(depot + " çekirdek ziyaret toplamı taleple uyuşmuyor.");
  if (core.solved_batches != core.total_batches)
    throw Stage2ValidationError(depot + " çözülmüş batch sayısı toplam batch ile uyuşmuyor.");
  // SOLVED with zero pallets may have zero batches; only positive demand requires at least one.
  if (core.status == "SOLVED" && stats.total_pallet > 0 && core.total_batches < 1)
    throw Stage2ValidationError(depot + " pozitif talebe rağmen çözülmüş batch içermiyor.");
  // NO_DEMAND must come with zero pallets, vehicles, visits and batches; the store count may still
  // be non-zero.
  if (core.status == "NO_DEMAND" &&
      (stats.total_pallet != 0 || core.actual_vehicles != 0 || core.total_visits != 0 || core.total_batches != 0))
    throw Stage2ValidationError(depot + " NO_DEMAND durumu sıfır toplamlarla uyuşmuyor.");
  return core;
}

VerifiedRoutes verify_route_rows(const json& rows, const RouteExpectation& expected, int year,
                                 const std::string& month) {
  VerifiedRoutes out;
  // 1. No rows at all.
  if (!rows.is_array() || rows.empty()) {
    for (const auto& [id, store] : expected.stores)
      if (store.pallet > 0) throw Stage2ValidationError("Pozitif talep olduğu halde rota satırı üretilmedi.");
    return out;
  }

  // 2. Every key must occur (a record without a key reads it as absent).
  static const char* const required[] = {"Depot",   "DepotName", "Batch",           "VehicleID", "Sequence",
                                         "StoreID", "VisitNo",   "DeliveredPallet", "SegmentKm", "CumulativeKm"};
  {
    // A key counts as present if any object row has it; rows that lack it are read as absent by
    // the later steps and fail there.
    std::vector<std::string> missing;
    for (const char* key : required) {
      bool present = false;
      for (const auto& row : rows)
        if (row.is_object() && row.contains(key)) {
          present = true;
          break;
        }
      if (!present) missing.push_back(key);
    }
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing)
        names += (names.empty() ? "" : ", ") + m;
      throw Stage2ValidationError("Rota çıktısı zorunlu sütunları eksik: " + names);
    }
  }
  // Wrapping every record first lets each later step scan all rows before the next step starts,
  // which fixes which error a bad file reports.
  std::vector<Row> table;
  table.reserve(rows.size());
  for (const auto& record : rows) {
    Row r;
    r.record = &record;
    table.push_back(std::move(r));
  }

  // 3. Centres, stores, vehicles.
  for (auto& r : table) {
    r.depot = normalize_id_json(field(*r.record, "Depot"));
    // Only rows of centres listed as solved are allowed.
    if (!expected.solved_centres.count(r.depot))
      throw Stage2ValidationError("Rota çıktısı kapsam dışı veya seçilmeyen merkez içeriyor.");
  }
  for (auto& r : table) {
    // An empty normalised StoreID marks the row as a return to the centre.
    r.store = normalize_id_json(field(*r.record, "StoreID"));
    const json& vehicle = field(*r.record, "VehicleID");
    r.vehicle = std::string(trim_unicode_whitespace(as_given(vehicle)));
  }
  for (const auto& r : table)
    if (r.vehicle.empty()) throw Stage2ValidationError("Rota çıktısında boş VehicleID var.");

  // 4. Whole-number columns.
  auto column = [&](const char* key, std::optional<double> Row::*member, bool store_rows_only) {
    std::vector<std::optional<double>> values;
    for (auto& r : table) {
      if (store_rows_only && !r.is_store()) continue;
      r.*member = number_of(field(*r.record, key));
      values.push_back(r.*member);
    }
    return values;
  };
  require_whole_values(column("Batch", &Row::batch, false), "Rota Batch");
  require_whole_values(column("Sequence", &Row::sequence, false), "Rota Sequence");
  require_whole_values(column("DeliveredPallet", &Row::delivered, false), "Rota DeliveredPallet");
  // Safe to dereference because both columns have just passed require_whole_values.
  for (const auto& r : table)
    if (*r.batch < 1 || *r.sequence < 1)
      throw Stage2ValidationError("Rota Batch ve Sequence değerleri 1'den başlamalıdır.");

  // 5. Distances.
  for (auto [key, member] : {std::pair{"SegmentKm", &Row::segment}, std::pair{"CumulativeKm", &Row::cumulative}}) {
    std::vector<std::optional<double>> values = column(key, member, false);
    for (const auto& v : values)
      if (!v || !std::isfinite(*v))
        throw Stage2ValidationError(std::string("Rota ") + key + " sonlu sayılardan oluşmalıdır.");
    for (const auto& v : values)
      if (*v < 0) throw Stage2ValidationError(std::string("Rota ") + key + " negatif olamaz.");
  }

  // 6. Store rows against the month's demand.
  for (const auto& r : table)
    if (r.is_store() && whole(r.delivered) <= 0)
      throw Stage2ValidationError("Mağaza rota satırında teslim paleti pozitif olmalıdır.");
  {
    std::set<std::string> unknown;
    for (const auto& r : table)
      if (r.is_store() && !expected.stores.count(r.store)) unknown.insert(r.store);
    if (!unknown.empty())
      throw Stage2ValidationError("Rota bilinmeyen/talepsiz mağaza içeriyor: " +
                                  quoted_list({unknown.begin(), unknown.end()}, 5));
  }
  std::map<std::string, std::int64_t> delivered;
  for (const auto& r : table) {
    if (!r.is_store()) continue;
    // at() cannot throw here because the unknown-store check above has already run.
    if (expected.stores.at(r.store).depot_id != r.depot)
      throw Stage2ValidationError("Rota mağazası Stage 1'de atandığı merkezden beslenmiyor.");
    delivered[r.store] += whole(r.delivered);
  }
  // The match must be exact per expected store: 6 and 4 pallets over two visits meet a demand of
  // 10, and an expected store with positive demand but no rows counts as 0 and fails.
  for (const auto& [id, store] : expected.stores) {
    auto it = delivered.find(id);
    if ((it == delivered.end() ? 0 : it->second) != store.pallet)
      throw Stage2ValidationError("Rotalardaki teslim paleti aylık taleple birebir uyuşmuyor.");
  }

  // 7. Visit numbers of the store rows.
  {
    std::vector<std::optional<double>> visits = column("VisitNo", &Row::visit, true);
    require_whole_values(visits, "Rota VisitNo");
    for (const auto& v : visits)
      if (*v < 1) throw Stage2ValidationError("Rota VisitNo değerleri 1'den başlamalıdır.");
    // Each store's visit numbers, sorted, must be exactly 1..k with k its expected visit count:
    // for k = 3, {2,1,3} passes, while {1,1,3} or {1,2} fails.
    std::map<std::string, std::vector<std::int64_t>> numbers;
    for (const auto& r : table)
      if (r.is_store()) numbers[r.store].push_back(whole(r.visit));
    for (auto& [id, list] : numbers) {
      std::sort(list.begin(), list.end());
      const std::int64_t k = expected.stores.at(id).visits;
      bool exact = static_cast<std::int64_t>(list.size()) == k;
      for (std::size_t i = 0; exact && i < list.size(); ++i)
        exact = list[i] == static_cast<std::int64_t>(i + 1);
      if (!exact) throw Stage2ValidationError("Mağaza " + id + " ziyaret numaraları talep frekansıyla uyuşmuyor.");
    }
  }

  // 8. A vehicle belongs to one centre.
  std::vector<std::string> vehicle_order;
  // Tours are keyed by vehicle text; vehicle_order keeps first appearance so totals follow file
  // order. The stored pointers stay valid because table is not resized again.
  std::map<std::string, std::vector<const Row*>> tours;
  for (const auto& r : table) {
    auto [it, added] = tours.try_emplace(r.vehicle);
    if (added)
      vehicle_order.push_back(r.vehicle);
    else if (it->second.front()->depot != r.depot)
      throw Stage2ValidationError("Aynı VehicleID birden çok merkeze bağlanmış.");
    it->second.push_back(&r);
  }

  // 9. Each tour.
  double total = 0.0;
  for (const auto& vehicle : vehicle_order) {
    std::vector<const Row*> tour = tours.at(vehicle);
    // After the stable sort the sequence must run 1..n, so a gap such as {1,3} or a duplicate such
    // as {1,1,2} fails.
    std::stable_sort(tour.begin(), tour.end(), [](const Row* a, const Row* b) { return *a->sequence < *b->sequence; });
    for (std::size_t i = 0; i < tour.size(); ++i)
      if (whole(tour[i]->sequence) != static_cast<std::int64_t>(i + 1))
        throw Stage2ValidationError(vehicle + " rota sırası 1'den başlayarak kesintisiz değil.");
    std::set<std::string> seen;
    std::int64_t load = 0;
    std::size_t returns = 0;
    for (const Row* r : tour) {
      if (!r->is_store()) {
        ++returns;
        continue;
      }
      if (!seen.insert(r->store).second) throw Stage2ValidationError(vehicle + " rotasında aynı mağaza yineleniyor.");
      load += whole(r->delivered);
    }
    if (load > expected.capacity) throw Stage2ValidationError(vehicle + " rota kapasitesi aşılıyor.");
    // Together with the single-return count, this requires every tour to be its stores followed by
    // exactly one closing return row.
    if (tour.back()->is_store() || returns != 1)
      throw Stage2ValidationError(vehicle + " rotası merkeze dönüş satırıyla bitmiyor.");

    // Matrix indices come from the centre and store ids; an id missing from these maps makes at()
    // throw std::out_of_range rather than a validation error.
    const std::size_t centre = expected.district_index.at(tour.front()->depot);
    std::optional<std::size_t> previous;
    double sum = 0.0;
    for (const Row* r : tour) {
      double segment;
      if (r->is_store()) {
        std::size_t store = expected.store_index.at(r->store);
        // The first store's leg comes from the centre-to-store matrix and each later one from
        // store to store.
        segment = previous ? expected.ss.at(*previous, store) : expected.ds.at(centre, store);
        previous = store;
      } else {
        // Reached only by a tour that consists of nothing but a return row.
        if (!previous) throw Stage2ValidationError(vehicle + " rotasında mağaza ziyareti yok.");
        // Without a store-to-centre matrix, the return leg reuses the centre-to-store distance of
        // the last store.
        segment = expected.sd ? expected.sd->at(*previous, centre) : expected.ds.at(centre, *previous);
      }
      if (!distances_agree(*r->segment, segment))
        throw Stage2ValidationError(vehicle + " SegmentKm değeri snapshot mesafe matrisiyle uyuşmuyor.");
      sum += *r->segment;
    }
    if (!cumulative_agrees(*tour.back()->cumulative, sum))
      throw Stage2ValidationError(vehicle + " kümülatif km toplamı segmentlerle uyuşmuyor.");
    // Each cumulative value may dip by at most 1e-9 below the previous one.
    for (std::size_t i = 1; i < tour.size(); ++i)
      if (*tour[i]->cumulative < *tour[i - 1]->cumulative - 1e-9)
        throw Stage2ValidationError(vehicle + " kümülatif km geriye gidiyor.");
    // Each row's cumulative value must match the running sum of segments up to that row; the
    // largest cumulative value becomes the tour's distance in the centre totals.
    double running = 0.0, largest = 0.0;
    for (const Row* r : tour) {
      running += *r->segment;
      if (!cumulative_agrees(*r->cumulative, running))
        throw Stage2ValidationError(vehicle + " kümülatif km satır bazında segmentlerle uyuşmuyor.");
      largest = std::max(largest, *r->cumulative);
    }
    // The overall total uses each tour's last cumulative value, while the centre totals use the
    // largest one.
    total += *tour.back()->cumulative;
    auto& centre_totals = out.centres[tour.front()->depot];
    centre_totals.tours += 1;
    centre_totals.distance_km += largest;
  }

  // 10. The route file's rows and the figures.
  const std::string y = std::to_string(year);
  // Batches count as distinct (centre, batch) pairs: batch 1 at two centres counts as 2.
  std::set<std::pair<std::string, std::int64_t>> batches;
  for (const auto& r : table) {
    const json& visit = field(*r.record, "VisitNo");
    // Numbers are re-rendered from the parsed values; DepotName, and VisitNo on return rows, are
    // kept as the engine gave them.
    out.rows.push_back({y, month, r.depot, as_given(field(*r.record, "DepotName")), whole_text(*r.batch), r.vehicle,
                        whole_text(*r.sequence), r.store, r.is_store() ? whole_text(*r.visit) : as_given(visit),
                        whole_text(*r.delivered), format_python_float(*r.segment), format_python_float(*r.cumulative)});
    batches.emplace(r.depot, whole(r.batch));
  }
  out.tour_count = static_cast<std::int64_t>(vehicle_order.size());
  out.unrounded_distance_km = total;
  // Rounded to two decimals for display, for example 1234.567 becomes 1234.57; the unrounded sum
  // is kept for comparison.
  out.total_distance_km = std::round(total * 100.0) / 100.0;
  out.batch_count = static_cast<std::int64_t>(batches.size());
  return out;
}

DepotDemandStats summed_stats(const std::vector<CentreSummaryRow>& centres) {
  DepotDemandStats total;
  for (const auto& c : centres) {
    total.store_count += c.stats.store_count;
    total.total_pallet += c.stats.total_pallet;
    total.total_visits += c.stats.total_visits;
    total.required_bound += c.stats.required_bound;
  }
  return total;
}

// Each centre's verified tour count must equal its core vehicle count and its distance must agree;
// centres with no tours are compared with zero totals. The rows follow route_summary_columns
// order.
std::vector<std::vector<std::string>> reconcile_route_summary(const std::vector<CentreSummaryRow>& centres,
                                                              const VerifiedRoutes& routes, int year,
                                                              const std::string& month) {
  const std::string y = std::to_string(year);
  auto text = [](std::int64_t v) { return std::to_string(v); };
  std::vector<std::vector<std::string>> out;
  std::int64_t route_count = 0;
  for (const auto& c : centres) {
    auto it = routes.centres.find(c.depot_id);
    const VerifiedRoutes::CentreTotals found = it == routes.centres.end() ? VerifiedRoutes::CentreTotals{} : it->second;
    if (found.tours != c.core.actual_vehicles)
      throw Stage2ValidationError("Depot " + c.depot_id + " rota sayısı çekirdek özetiyle uyuşmuyor.");
    if (!distances_agree(found.distance_km, c.core.actual_total_km))
      throw Stage2ValidationError("Depot " + c.depot_id + " mesafesi çekirdek özetiyle uyuşmuyor.");
    out.push_back({y, month, c.depot_id, c.depot_name, text(c.stats.store_count), text(c.stats.total_pallet),
                   text(c.stats.total_visits), text(c.core.actual_vehicles),
                   format_python_float(c.core.actual_total_km), text(c.stats.required_bound), c.core.status,
                   text(c.core.solved_batches), text(c.core.total_batches), text(c.core.used_batch_size)});
    route_count += c.core.actual_vehicles;
  }
  const DepotDemandStats total = summed_stats(centres);
  // The grand tour count must also equal the sum of the centres' core vehicle counts.
  if (route_count != routes.tour_count || !distances_agree(routes.total_distance_km, routes.unrounded_distance_km))
    throw Stage2ValidationError("Rota dosyası ve merkez özeti genel toplamda uyuşmuyor.");
  const std::string solved = text(static_cast<std::int64_t>(centres.size()));
  // The total row leaves DepotName and UsedBatchSize empty, reports every listed centre as solved,
  // and uses the distinct batch count as both SolvedBatches and TotalBatches.
  out.push_back({y, month, "TOPLAM", "", text(total.store_count), text(total.total_pallet), text(total.total_visits),
                 text(route_count), format_python_float(routes.total_distance_km), text(total.required_bound),
                 "SOLVED_DEPOTS=" + solved + "/" + solved, text(routes.batch_count), text(routes.batch_count), ""});
  return out;
}

}  // namespace velotrasan
