/*
 * Tests the stage 2 route check: verify_route_rows checks engine route rows against a
 * RouteExpectation and returns formatted output rows with tour, batch and distance totals.
 * check_core_summary checks one centre's core summary against its demand figures, and
 * reconcile_route_summary cross-checks centre summaries against verified routes. The World fixture
 * builds stores, centres and distance matrices, and its tour builder writes rows whose segments
 * and cumulative distances match those matrices exactly. Most tests change one thing in a valid
 * month and compare the Stage2ValidationError message, where an empty message means the rows were
 * accepted.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/stage2/stage2_route_check.h"

namespace velotrasan {
namespace {

using nlohmann::json;

// Stores "1", "2" served by centre "100", store "3" by centre "20";
// capacity 18. Store 1: 40 pallets at frequency 2 (visits 14, 13, 13);
// store 2: 5 pallets (one visit); store 3: 20 pallets (visits 10, 10).
// Matrices with distinct values per pair: SS[i][j] = 1 + i + 2j, DS[d][s] =
// 10 + 3d + s, SD[s][d] = 20 + s + 2d.
struct World {
  // Flat row-major matrices: ss is 3x3 indexed store*3+store, ds is 2x3 indexed centre*3+store,
  // and sd is 3x2 indexed store*2+centre.
  std::vector<double> ss, ds, sd;
  RouteExpectation expected;

  // Passing managed=false leaves expected.sd unset, so tour() and the checker fall back to DS for
  // the return leg.
  explicit World(bool managed = true) {
    ss.resize(9);
    // The diagonal is zero and the two directions differ, e.g. ss[0][1] = 3 but ss[1][0] = 2, so a
    // segment taken in the wrong direction is detected.
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        ss[i * 3 + j] = i == j ? 0.0 : 1.0 + i + 2.0 * j;
    ds.resize(6);
    for (std::size_t d = 0; d < 2; ++d)
      for (std::size_t s = 0; s < 3; ++s)
        ds[d * 3 + s] = 10.0 + 3.0 * d + s;
    sd.resize(6);
    for (std::size_t s = 0; s < 3; ++s)
      for (std::size_t d = 0; d < 2; ++d)
        sd[s * 2 + d] = 20.0 + s + 2.0 * d;
    // Each entry is pallets, serving centre and the number of visits the rows must carry; store
    // 1's 40 pallets need three visits because capacity is 18.
    expected.stores = {{"1", {40, "100", 3}}, {"2", {5, "100", 1}}, {"3", {20, "20", 2}}};
    expected.solved_centres = {"100", "20"};
    // Both index maps give a store's or centre's position in the matrices above.
    expected.store_index = {{"1", 0}, {"2", 1}, {"3", 2}};
    expected.district_index = {{"100", 0}, {"20", 1}};
    expected.capacity = 18;
    expected.ss = KmMatrix{ss, 3, 3};
    expected.ds = KmMatrix{ds, 2, 3};
    // SD exists only in the managed world; without it the return leg is read from DS.
    if (managed) expected.sd = KmMatrix{sd, 3, 2};
  }

  // One delivery in a tour: store ID, its VisitNo and the pallets it delivers.
  struct Stop {
    std::string store;
    int visit;
    int pallets;
  };
  // Appends one tour with exact segments and cumulative distances.
  void tour(json& rows, const std::string& vehicle, const std::string& depot, const std::vector<Stop>& stops,
            int batch = 1) const {
    // Uses at(), so an unknown depot throws here instead of indexing out of range.
    const std::size_t c = expected.district_index.at(depot);
    std::optional<std::size_t> previous;
    double cumulative = 0.0;
    int sequence = 0;
    for (const auto& stop : stops) {
      std::size_t s = expected.store_index.at(stop.store);
      // The first stop is reached from the depot through DS and later stops from the previous
      // store through SS; tour 100-2 gives ds[0][1] = 11, then ss[1][0] = 2.
      double segment = previous ? expected.ss.at(*previous, s) : expected.ds.at(c, s);
      cumulative += segment;
      rows.push_back({{"Depot", depot},
                      {"DepotName", "İlçe " + depot},
                      {"Batch", batch},
                      {"VehicleID", vehicle},
                      {"Sequence", ++sequence},
                      {"StoreID", stop.store},
                      {"VisitNo", stop.visit},
                      {"DeliveredPallet", stop.pallets},
                      {"SegmentKm", segment},
                      {"CumulativeKm", cumulative}});
      previous = s;
    }
    // The return leg is 0 for a tour with no stops, otherwise SD store-to-centre when present,
    // else DS read as centre-to-store; tour 100-1 returns sd[0][0] = 20, ending at 30.
    double back = !previous ? 0.0 : expected.sd ? expected.sd->at(*previous, c) : expected.ds.at(c, *previous);
    // The closing row marks the return to the depot: it has an empty StoreID, a null VisitNo and
    // zero pallets, and takes the next sequence number.
    rows.push_back({{"Depot", depot},
                    {"DepotName", "İlçe " + depot},
                    {"Batch", batch},
                    {"VehicleID", vehicle},
                    {"Sequence", ++sequence},
                    {"StoreID", ""},
                    {"VisitNo", nullptr},
                    {"DeliveredPallet", 0},
                    {"SegmentKm", back},
                    {"CumulativeKm", cumulative + back}});
  }

  // A valid month: five tours over both centres.
  json valid() const {
    // Store 1 receives 14 + 13 + 13 = 40 over visits 1 to 3, store 2 receives 5 and store 3
    // receives 10 + 10.
    json rows = json::array();
    tour(rows, "100-1", "100", {{"1", 1, 14}});
    tour(rows, "100-2", "100", {{"2", 1, 5}, {"1", 2, 13}});
    tour(rows, "100-3", "100", {{"1", 3, 13}});
    tour(rows, "20-1", "20", {{"3", 1, 10}});
    // Tour 20-2 is put in batch 2, so the month has three distinct (centre, batch) pairs.
    tour(rows, "20-2", "20", {{"3", 2, 10}}, 2);
    return rows;
  }
};

// Returns a reference so that cases can edit the row in place; it throws logic_error when no row
// has that vehicle and sequence.
json& row_of(json& rows, const std::string& vehicle, int sequence) {
  for (auto& r : rows)
    if (r["VehicleID"] == vehicle && r["Sequence"] == sequence) return r;
  throw std::logic_error("no such row");
}

// Only Stage2ValidationError becomes a message and any other exception propagates; an empty result
// means the rows were accepted.
std::string verify_error(const json& rows, const RouteExpectation& expected) {
  try {
    verify_route_rows(rows, expected, 2026, "2026-03");
  } catch (const Stage2ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(RouteRows, ValidMonthGivesTheRouteFileAndItsFigures) {
  World w;
  json rows = w.valid();
  // Identifiers as the engine may give them: numbers, padded texts.
  row_of(rows, "100-1", 1)["Depot"] = 100;
  row_of(rows, "100-1", 1)["StoreID"] = 1.0;
  row_of(rows, "100-2", 1)["StoreID"] = " 002 ";
  VerifiedRoutes v = verify_route_rows(rows, w.expected, 2026, "2026-03");
  EXPECT_EQ(v.tour_count, 5);
  EXPECT_EQ(v.batch_count, 3);  // (100, 1), (20, 1), (20, 2)
  // Tours of 100: 10 + 20, 11 + 2 + 20, 10 + 20; of 20: twice 15 + 24.
  EXPECT_DOUBLE_EQ(v.total_distance_km, 171.0);
  EXPECT_EQ(v.centres.at("100").tours, 3);
  EXPECT_DOUBLE_EQ(v.centres.at("100").distance_km, 93.0);
  EXPECT_DOUBLE_EQ(v.centres.at("20").distance_km, 78.0);
  // Six store stops plus five return rows.
  ASSERT_EQ(v.rows.size(), 11u);
  // Columns are year, month, depot, depot name, batch, vehicle, sequence, store, visit, pallets,
  // segment and cumulative, with kilometres printed to one decimal; the numeric store 1.0 comes
  // out as "1".
  EXPECT_EQ(v.rows[0], (std::vector<std::string>{"2026", "2026-03", "100", "İlçe 100", "1", "100-1", "1", "1", "1",
                                                 "14", "10.0", "10.0"}));
  // The return row prints blank store and visit fields.
  EXPECT_EQ(v.rows[1], (std::vector<std::string>{"2026", "2026-03", "100", "İlçe 100", "1", "100-1", "2", "", "", "0",
                                                 "20.0", "30.0"}));
  // The padded " 002 " is written out as "2".
  EXPECT_EQ(v.rows[2][7], "2");
}

TEST(RouteRows, NoRows) {
  World w;
  // Empty rows are rejected while any store has demand; once stores are cleared, an empty array is
  // accepted and all totals are zero.
  EXPECT_EQ(verify_error(json::array(), w.expected), "Pozitif talep olduğu halde rota satırı üretilmedi.");
  w.expected.stores.clear();
  VerifiedRoutes v = verify_route_rows(json::array(), w.expected, 2026, "2026-03");
  EXPECT_TRUE(v.rows.empty());
  EXPECT_EQ(v.tour_count, 0);
  EXPECT_EQ(v.total_distance_km, 0.0);
  EXPECT_EQ(v.batch_count, 0);
}

// Each case applies one change to a valid month and expects that exact message, or acceptance when
// the message is empty.
TEST(RouteRows, RuleTable) {
  struct Case {
    const char* name;
    std::function<void(json&, const World&)> change;
    std::string message;  // empty: accepted
    // Setting managed to false builds the world without SD.
    bool managed = true;
  };
  const Case cases[] = {
      {"missing key",
       [](json& r, const World&) {
         // VisitNo is dropped from every record and reported as a missing column; the next case
         // drops it from one record only and is accepted.
         for (auto& x : r)
           x.erase("VisitNo");
       },
       "Rota çıktısı zorunlu sütunları eksik: VisitNo"},
      {"key missing in one record only", [](json& r, const World&) { r[1].erase("VisitNo"); }, ""},
      {"centre not solved", [](json& r, const World&) { r[0]["Depot"] = "300"; },
       "Rota çıktısı kapsam dışı veya seçilmeyen merkez içeriyor."},
      {"empty vehicle", [](json& r, const World&) { r[3]["VehicleID"] = "  "; }, "Rota çıktısında boş VehicleID var."},
      {"absent vehicle", [](json& r, const World&) { r[3]["VehicleID"] = nullptr; },
       "Rota çıktısında boş VehicleID var."},
      {"text sequence", [](json& r, const World&) { r[0]["Sequence"] = "x"; },
       "Rota Sequence içinde sayısal olmayan veya sonsuz değer var."},
      {"numeric text is a number", [](json& r, const World&) { r[0]["Sequence"] = "1"; }, ""},
      {"negative pallets", [](json& r, const World&) { r[1]["DeliveredPallet"] = -1; },
       "Rota DeliveredPallet içinde negatif değer var."},
      {"fractional batch", [](json& r, const World&) { r[0]["Batch"] = 1.5; },
       "Rota Batch yalnız tam sayı içerebilir."},
      {"batch 0",
       [](json& r, const World&) {
         // Every row gets batch 0, so all records break the start-at-1 rule together.
         for (auto& x : r)
           x["Batch"] = 0;
       },
       "Rota Batch ve Sequence değerleri 1'den başlamalıdır."},
      {"absent segment", [](json& r, const World&) { r[2]["SegmentKm"] = nullptr; },
       "Rota SegmentKm sonlu sayılardan oluşmalıdır."},
      {"negative cumulative", [](json& r, const World&) { r[2]["CumulativeKm"] = -1.0; },
       "Rota CumulativeKm negatif olamaz."},
      {"store row without pallets", [](json& r, const World&) { r[0]["DeliveredPallet"] = 0; },
       "Mağaza rota satırında teslim paleti pozitif olmalıdır."},
      {"unknown stores",
       [](json& r, const World&) {
         // Six unknown stores are added, each on its own vehicle; the expected message lists only
         // the five smallest IDs, in sorted order.
         for (const char* s : {"9", "8", "7", "6", "5", "4"}) {
           json extra = r[0];
           extra["StoreID"] = s;
           extra["VehicleID"] = std::string("x") + s;
           r.push_back(extra);
         }
       },
       "Rota bilinmeyen/talepsiz mağaza içeriyor: ['4', '5', '6', '7', '8']"},
      {"store from another centre",
       [](json& r, const World& w) {
         // Store 3 is assigned to centre 20 in Stage 1 but gets its second visit from a centre-100
         // vehicle.
         r = json::array();
         w.tour(r, "100-1", "100", {{"1", 1, 14}});
         w.tour(r, "100-2", "100", {{"2", 1, 5}, {"1", 2, 13}});
         w.tour(r, "100-3", "100", {{"1", 3, 13}});
         w.tour(r, "20-1", "20", {{"3", 1, 10}});
         w.tour(r, "100-4", "100", {{"3", 2, 10}});
       },
       "Rota mağazası Stage 1'de atandığı merkezden beslenmiyor."},
      {"pallets short", [](json& r, const World&) { r[0]["DeliveredPallet"] = 13; },
       "Rotalardaki teslim paleti aylık taleple birebir uyuşmuyor."},
      {"store not served",
       [](json& r, const World&) {
         // Both tours of centre 20 are dropped, so store 3 gets no pallets; this is reported as a
         // pallet total mismatch.
         json kept = json::array();
         for (auto& x : r)
           if (x["VehicleID"] != "20-1" && x["VehicleID"] != "20-2") kept.push_back(x);
         r = kept;
       },
       "Rotalardaki teslim paleti aylık taleple birebir uyuşmuyor."},
      {"visit number 0", [](json& r, const World&) { r[0]["VisitNo"] = 0; },
       "Rota VisitNo değerleri 1'den başlamalıdır."},
      {"visit number twice", [](json& r, const World&) { r[0]["VisitNo"] = 2; },
       "Mağaza 1 ziyaret numaraları talep frekansıyla uyuşmuyor."},
      {"vehicle at two centres",
       [](json& r, const World&) {
         // Vehicle 20-1 is renamed 100-1, so one vehicle ID now runs under both depots.
         for (auto& x : r)
           if (x["VehicleID"] == "20-1") x["VehicleID"] = "100-1";
       },
       "Aynı VehicleID birden çok merkeze bağlanmış."},
      {"sequence gap", [](json& r, const World&) { row_of(r, "100-1", 2)["Sequence"] = 3; },
       "100-1 rota sırası 1'den başlayarak kesintisiz değil."},
      {"same store twice in a tour",
       [](json& r, const World& w) {
         // Store 1 gets visits 1 and 2 within the same tour.
         r = json::array();
         w.tour(r, "100-1", "100", {{"1", 1, 14}, {"1", 2, 13}});
         w.tour(r, "100-2", "100", {{"2", 1, 5}, {"1", 3, 13}});
         w.tour(r, "20-1", "20", {{"3", 1, 10}});
         w.tour(r, "20-2", "20", {{"3", 2, 10}});
       },
       "100-1 rotasında aynı mağaza yineleniyor."},
      {"return row first",
       [](json& r, const World&) {
         // The sequence numbers are swapped so the return row comes before the store stop.
         json& stop = row_of(r, "100-1", 1);
         json& back = row_of(r, "100-1", 2);
         stop["Sequence"] = 2;
         back["Sequence"] = 1;
       },
       "100-1 rotası merkeze dönüş satırıyla bitmiyor."},
      {"two return rows",
       [](json& r, const World&) {
         // A copy of the return row with a zero segment becomes sequence 3, so the tour has two
         // returns.
         json extra = row_of(r, "100-1", 2);
         extra["Sequence"] = 3;
         extra["SegmentKm"] = 0.0;
         r.push_back(extra);
       },
       "100-1 rotası merkeze dönüş satırıyla bitmiyor."},
      {"return row only",
       [](json& r, const World&) {
         // This vehicle has only a return row and no store visit.
         r.push_back({{"Depot", "20"},
                      {"DepotName", "x"},
                      {"Batch", 1},
                      {"VehicleID", "empty"},
                      {"Sequence", 1},
                      {"StoreID", ""},
                      {"VisitNo", nullptr},
                      {"DeliveredPallet", 0},
                      {"SegmentKm", 0.0},
                      {"CumulativeKm", 0.0}});
       },
       "empty rotasında mağaza ziyareti yok."},
      {"segment off by 0.015",
       [](json& r, const World&) {
         // Only the segment is shifted and both cumulative values follow it, so the segment
         // tolerance alone is tested: 0.015 is accepted and 0.03 is rejected.
         row_of(r, "100-1", 1)["SegmentKm"] = 10.015;
         row_of(r, "100-1", 1)["CumulativeKm"] = 10.015;
         row_of(r, "100-1", 2)["CumulativeKm"] = 30.015;
       },
       ""},
      {"segment off by 0.03",
       [](json& r, const World&) {
         row_of(r, "100-1", 1)["SegmentKm"] = 10.03;
         row_of(r, "100-1", 1)["CumulativeKm"] = 10.03;
         row_of(r, "100-1", 2)["CumulativeKm"] = 30.03;
       },
       "100-1 SegmentKm değeri snapshot mesafe matrisiyle uyuşmuyor."},
      {"return by DS although SD exists",
       [](json& r, const World& w) {
         // The return leg is given as DS (10) although SD (20) exists; when SD is present it is
         // the one that must be used.
         row_of(r, "100-1", 2)["SegmentKm"] = w.ds[0];
         row_of(r, "100-1", 2)["CumulativeKm"] = 10.0 + w.ds[0];
       },
       "100-1 SegmentKm değeri snapshot mesafe matrisiyle uyuşmuyor."},
      {"return by DS without SD", [](json&, const World&) {}, "", false},
      {"last cumulative off", [](json& r, const World&) { row_of(r, "100-1", 2)["CumulativeKm"] = 30.5; },
       "100-1 kümülatif km toplamı segmentlerle uyuşmuyor."},
      {"cumulative backwards", [](json& r, const World&) { row_of(r, "100-2", 1)["CumulativeKm"] = 40.0; },
       "100-2 kümülatif km geriye gidiyor."},
      {"cumulative off on a row", [](json& r, const World&) { row_of(r, "100-2", 1)["CumulativeKm"] = 5.0; },
       "100-2 kümülatif km satır bazında segmentlerle uyuşmuyor."},
  };
  // A fresh World for each case keeps one case's changes out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.managed);
    json rows = w.valid();
    c.change(rows, w);
    EXPECT_EQ(verify_error(rows, w.expected), c.message);
  }
}

// Store 1 of centre 100 alone: 40 pallets, frequency 2, capacity 18.
TEST(RouteRows, FortyPalletsAtFrequencyTwo) {
  // Each case lists the tours for store 1, which is the only store with demand; each tour is run
  // under vehicle V1, V2 and so on.
  struct Case {
    const char* name;
    std::vector<std::vector<World::Stop>> tours;
    std::string message;
  };
  const Case cases[] = {
      {"three visits on three tours", {{{"1", 1, 14}}, {{"1", 2, 13}}, {{"1", 3, 13}}}, ""},
      {"three visits of other sizes", {{{"1", 1, 18}}, {{"1", 2, 18}}, {{"1", 3, 4}}}, ""},
      {"two visits of 20",
       {{{"1", 1, 20}}, {{"1", 2, 20}}},
       "Mağaza 1 ziyaret numaraları talep frekansıyla uyuşmuyor."},
      {"three visits, one of 20", {{{"1", 1, 20}}, {{"1", 2, 10}}, {{"1", 3, 10}}}, "V1 rota kapasitesi aşılıyor."},
      {"four visits",
       {{{"1", 1, 10}}, {{"1", 2, 10}}, {{"1", 3, 10}}, {{"1", 4, 10}}},
       "Mağaza 1 ziyaret numaraları talep frekansıyla uyuşmuyor."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Only store 1 is expected, with three visits, so two or four visits fail the frequency check,
    // and a 20-pallet visit exceeds capacity 18.
    w.expected.stores = {{"1", {40, "100", 3}}};
    json rows = json::array();
    int n = 0;
    for (const auto& stops : c.tours)
      w.tour(rows, "V" + std::to_string(++n), "100", stops);
    EXPECT_EQ(verify_error(rows, w.expected), c.message);
  }
}

TEST(RouteRows, Tolerances) {
  // At small magnitudes the tolerance is 0.02: a difference of 0.02 passes and 0.0201 fails.
  EXPECT_TRUE(distances_agree(5.0, 5.02));
  EXPECT_FALSE(distances_agree(5.0, 5.0201));
  // Relative above 200 000 km.
  EXPECT_TRUE(distances_agree(1e6, 1e6 + 0.09));
  // A cumulative difference of 0.02 is accepted and 0.03 is rejected.
  EXPECT_TRUE(cumulative_agrees(100.02, 100.0));
  EXPECT_FALSE(cumulative_agrees(100.03, 100.0));
}

// ---- the core summary and the reconciliation -------------------------------------

json core(std::string status = "SOLVED") {
  // The defaults agree with stats(2, 45, 4): two stores, four visits and one batch solved out of
  // one.
  return {{"Status", status},      {"StoreCount", 2},    {"TotalVisits", 4},  {"ActualVehicles", 3},
          {"ActualTotalKm", 90.5}, {"SolvedBatches", 1}, {"TotalBatches", 1}, {"UsedBatchSize", 250}};
}

// Builds demand figures from store, pallet and visit counts; other fields keep their defaults.
DepotDemandStats stats(std::int64_t stores, std::int64_t pallets, std::int64_t visits) {
  DepotDemandStats s;
  s.store_count = stores;
  s.total_pallet = pallets;
  s.total_visits = visits;
  return s;
}

TEST(CoreSummary, RuleTable) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    DepotDemandStats own;
    std::string message;
  };
  // The summary has no pallet field, so only the stores and visits of normal are compared against
  // it.
  const DepotDemandStats normal = stats(2, 45, 4);
  // The status is padded to show that it is trimmed, as the final assertion's "NO_DEMAND" shows.
  const json zeros = {{"Status", " NO_DEMAND "}, {"StoreCount", 0},    {"TotalVisits", 0},  {"ActualVehicles", 0},
                      {"ActualTotalKm", 0},      {"SolvedBatches", 0}, {"TotalBatches", 0}, {"UsedBatchSize", 250}};
  const Case cases[] = {
      {"solved", [](json&) {}, normal, ""},
      {"numbers as texts", [](json& s) { s["StoreCount"] = "2"; }, normal, ""},
      {"other status", [](json& s) { s["Status"] = "FAILED"; }, normal,
       "Stage 2 çekirdeği beklenmeyen merkez durumu döndürdü: 100/FAILED"},
      {"store count not a number", [](json& s) { s["StoreCount"] = "iki"; }, normal,
       "Depot 100 StoreCount tam sayı değil."},
      {"missing key", [](json& s) { s.erase("UsedBatchSize"); }, normal, "Depot 100 UsedBatchSize tam sayı değil."},
      {"negative visits", [](json& s) { s["TotalVisits"] = -4; }, normal,
       "Depot 100 TotalVisits negatif olmayan sonlu bir tam sayı olmalıdır."},
      {"fractional vehicles", [](json& s) { s["ActualVehicles"] = 2.5; }, normal,
       "Depot 100 ActualVehicles negatif olmayan sonlu bir tam sayı olmalıdır."},
      {"distance not a number", [](json& s) { s["ActualTotalKm"] = nullptr; }, normal,
       "Depot 100 ActualTotalKm sayısal değil."},
      {"negative distance", [](json& s) { s["ActualTotalKm"] = -0.5; }, normal,
       "Depot 100 ActualTotalKm negatif olmayan sonlu bir sayı olmalıdır."},
      {"store count differs", [](json& s) { s["StoreCount"] = 3; }, normal,
       "Depot 100 çekirdek mağaza toplamı taleple uyuşmuyor."},
      {"visits differ", [](json& s) { s["TotalVisits"] = 5; }, normal,
       "Depot 100 çekirdek ziyaret toplamı taleple uyuşmuyor."},
      {"unsolved batches", [](json& s) { s["SolvedBatches"] = 0; }, normal,
       "Depot 100 çözülmüş batch sayısı toplam batch ile uyuşmuyor."},
      {"solved without batches", [](json& s) { s["SolvedBatches"] = s["TotalBatches"] = 0; }, normal,
       "Depot 100 pozitif talebe rağmen çözülmüş batch içermiyor."},
      {"no demand", [&](json& s) { s = zeros; }, stats(0, 0, 0), ""},
      {"no demand with a tour",
       [&](json& s) {
         s = zeros;
         // A single vehicle on a centre with no demand breaks the all-zero rule.
         s["ActualVehicles"] = 1;
       },
       stats(0, 0, 0), "Depot 100 NO_DEMAND durumu sıfır toplamlarla uyuşmuyor."},
      {"no demand with pallets", [&](json& s) { s = zeros; }, stats(0, 5, 0),
       "Depot 100 NO_DEMAND durumu sıfır toplamlarla uyuşmuyor."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json summary = core();
    c.change(summary);
    std::string message;
    try {
      // The depot ID "100" passed here is the one that appears in the messages.
      check_core_summary(summary, "100", c.own);
    } catch (const Stage2ValidationError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
  // The returned summary holds the trimmed status.
  EXPECT_EQ(check_core_summary(zeros, "100", stats(0, 0, 0)).status, "NO_DEMAND");
}

TEST(RouteSummary, ReconcilesCentresWithTheRoutes) {
  World w;
  VerifiedRoutes routes = verify_route_rows(w.valid(), w.expected, 2026, "2026-03");
  // Builds a centre row whose demand and core figures match the verified routes: centre 100 has 2
  // stores, 45 pallets, 4 visits and bound 3, and centre 20 has 1 store, 20 pallets, 2 visits and
  // bound 2.
  auto centre = [](std::string id, std::int64_t tours, double km, std::int64_t batches) {
    DepotDemandStats s = stats(id == "100" ? 2 : 1, id == "100" ? 45 : 20, id == "100" ? 4 : 2);
    s.required_bound = id == "100" ? 3 : 2;
    CoreSummary c;
    c.status = "SOLVED";
    c.store_count = s.store_count;
    c.total_visits = s.total_visits;
    c.actual_vehicles = tours;
    c.actual_total_km = km;
    c.solved_batches = c.total_batches = batches;
    c.used_batch_size = 250;
    return CentreSummaryRow{id, "İlçe " + id, s, c};
  };
  const double km100 = routes.centres.at("100").distance_km;
  // Centre 100's core km is off by 0.01, which is within tolerance, and centre 20 reports two
  // batches.
  std::vector<CentreSummaryRow> centres = {centre("100", 3, km100 + 0.01, 1), centre("20", 2, 78.0, 2)};
  auto rows = reconcile_route_summary(centres, routes, 2026, "2026-03");
  // One row per centre plus a TOPLAM total row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2026", "2026-03", "20", "İlçe 20", "1", "20", "2", "2", "78.0", "2",
                                               "SOLVED", "2", "2", "250"}));
  // The total sums the centres: 3 stores, 65 pallets, 6 visits, bound 5, 171 km, 5 tours and 3 of
  // 3 batches; the status counts solved depots and the batch size is left blank.
  EXPECT_EQ(rows[2], (std::vector<std::string>{"2026", "2026-03", "TOPLAM", "", "3", "65", "6", "5", "171.0", "5",
                                               "SOLVED_DEPOTS=2/2", "3", "3", ""}));

  auto reconcile_error = [&] {
    try {
      reconcile_route_summary(centres, routes, 2026, "2026-03");
    } catch (const Stage2ValidationError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Two tours against three in the routes is rejected.
  centres[0].core.actual_vehicles = 2;
  EXPECT_EQ(reconcile_error(), "Depot 100 rota sayısı çekirdek özetiyle uyuşmuyor.");
  centres[0].core.actual_vehicles = 3;
  // A gap of 0.03 km is beyond tolerance, unlike the 0.01 on centre 100.
  centres[1].core.actual_total_km = 78.03;
  EXPECT_EQ(reconcile_error(), "Depot 20 mesafesi çekirdek özetiyle uyuşmuyor.");
}

}  // namespace
}  // namespace velotrasan
