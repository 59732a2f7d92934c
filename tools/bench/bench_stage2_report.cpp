// bench_stage2_report: the Stage 2 management report of a route run of the
// sample size (1 500 stores with 1..21 visits each, 16 centres, tours of up
// to five stops): reading and checking the route file and the route
// summary, rendering the page with its map and route table, and its atomic
// write. Prints the route rows, the page size and the times.
//   bench_stage2_report [stores] [centres]
// VELOTRASAN_KEEP_REPORT=<file> keeps a copy of the page (for a look in a
// browser or with tools/report_screenshot.sh).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/core/files.h"
#include "app/core/models.h"
#include "app/stage2/stage2_outputs.h"
#include "app/stage2/stage2_report.h"
#include "tests/support/temp_dir.h"
#include "tools/bench/bench_timing.h"

namespace {

using namespace velotrasan;

std::string id(const char* prefix, int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%05d", prefix, i);
  return buffer;
}

std::string km(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", v);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  const int stores = argc > 1 ? std::stoi(argv[1]) : 1500;
  const int centres = argc > 2 ? std::stoi(argv[2]) : 16;

  testing::TempDir tmp;
  const std::string run_id = "5a1e2b3c4d5e6f708192a3b4c5d6e7f8";
  const fs::path run_dir = tmp / run_id;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(36.5, 41.5), lon(27.0, 44.0), seg(1.0, 60.0);
  std::uniform_int_distribution<int> visits_of(1, 21);

  std::string stores_csv = "StoreID,StoreName,Province,Latitude,Longitude\n";
  for (int s = 0; s < stores; ++s)
    stores_csv += id("S", s) + ",Mağaza " + std::to_string(s) + ",İl," + km(lat(rng)) + "," + km(lon(rng)) + "\n";
  std::string districts_csv = "DistrictID,District,Province,Latitude,Longitude\n";
  for (int c = 0; c < centres; ++c)
    districts_csv += id("D", c) + ",Merkez " + std::to_string(c) + ",İl," + km(lat(rng)) + "," + km(lon(rng)) + "\n";
  tmp.write(run_id + "/workspace/Data/store_master.csv", stores_csv);
  tmp.write(run_id + "/workspace/Data/district_master.csv", districts_csv);

  // Tours: in round r every store of a centre with more than r visits gets
  // one stop; a round's stops are cut into tours of five.
  std::vector<std::vector<std::string>> routes, summary;
  std::vector<int> visits(stores);
  for (auto& v : visits)
    v = visits_of(rng);
  int tours_total = 0;
  double km_total = 0;
  for (int c = 0; c < centres; ++c) {
    const std::string depot = id("D", c), name = "Merkez " + std::to_string(c);
    int tours = 0, centre_visits = 0, centre_stores = 0;
    double centre_km = 0;
    for (int round = 0; round < 21; ++round) {
      std::vector<int> stops;
      for (int s = c; s < stores; s += centres)
        if (visits[s] > round) stops.push_back(s);
      for (std::size_t first = 0; first < stops.size(); first += 5) {
        const std::string vehicle = depot + "-V" + std::to_string(++tours);
        double cumulative = 0;
        int sequence = 0;
        for (std::size_t i = first; i < std::min(stops.size(), first + 5); ++i) {
          const double d = seg(rng);
          cumulative += d;
          routes.push_back({"2026", "2026-03", depot, name, "1", vehicle, std::to_string(++sequence), id("S", stops[i]),
                            std::to_string(round + 1), "3", km(d), km(cumulative)});
          ++centre_visits;
        }
        const double back = seg(rng);
        cumulative += back;
        routes.push_back({"2026", "2026-03", depot, name, "1", vehicle, std::to_string(++sequence), "", "", "0",
                          km(back), km(cumulative)});
        centre_km += cumulative;
      }
    }
    for (int s = c; s < stores; s += centres)
      ++centre_stores;
    summary.push_back({"2026", "2026-03", depot, name, std::to_string(centre_stores), std::to_string(3 * centre_visits),
                       std::to_string(centre_visits), std::to_string(tours), km(centre_km), std::to_string(tours),
                       "SOLVED", "1", "1", "250"});
    tours_total += tours;
    km_total += centre_km;
  }
  summary.push_back({"2026", "2026-03", "TOPLAM", "", std::to_string(stores), "", "", std::to_string(tours_total),
                     km(km_total), "", "SOLVED_DEPOTS=" + std::to_string(centres) + "/" + std::to_string(centres), "",
                     "", ""});

  RunResult result;
  result.metrics = {{"year", 2026},          {"month", "2026-03"},         {"depot_count", centres},
                    {"store_count", stores}, {"route_count", tours_total}, {"total_distance_km", km_total}};
  auto add = [&](const char* artifact, RunArtifactKind kind, const std::string& name,
                 const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    const fs::path file = tmp.write(run_id + "/workspace/Results/" + name, stage2_csv_text(header, rows));
    result.artifacts.emplace_back(artifact, kind, name, "workspace/Results/" + name,
                                  static_cast<std::int64_t>(fs::file_size(file)), STAGE2_CSV_MEDIA_TYPE,
                                  sha256_file(file));
  };
  add("stage2-routes", RunArtifactKind::stage2_routes, "stage2_routes_2026_2026-03_all_depots.csv",
      {"Year", "Month", "Depot", "DepotName", "Batch", "VehicleID", "Sequence", "StoreID", "VisitNo", "DeliveredPallet",
       "SegmentKm", "CumulativeKm"},
      routes);
  add("stage2-route-summary", RunArtifactKind::stage2_route_summary, "stage2_route_summary_2026_2026-03_all_depots.csv",
      {"Year", "Month", "DepotID", "DepotName", "StoreCount", "TotalPallet", "TotalVisits", "RouteCount",
       "TotalDistanceKm", "RequiredVehicles_LB", "Status", "SolvedBatches", "TotalBatches", "UsedBatchSize"},
      summary);
  const ScenarioRequest scenario = ScenarioRequest::from_json({{"year", 2026},
                                                               {"stage", "stage2"},
                                                               {"mode", "all_depots_actual"},
                                                               {"source_run_id", "a1b2c3d4e5f60718293a4b5c6d7e8f90"},
                                                               {"parameters", {{"month", 3}}}});

  GeneratedReport report;
  const bench::Timing t =
      bench::best_of(3, [&] { report = generate_stage2_management_report(scenario, run_dir, result); });
  std::printf("Stage 2 route report: %d stores, %d centres, %d tours, %zu route rows, page %.1f MiB\n", stores, centres,
              tours_total, routes.size(), static_cast<double>(report.size_bytes) / (1024.0 * 1024.0));
  bench::report("read, check, render and write the page", routes.size(), t);
  if (const char* keep = std::getenv("VELOTRASAN_KEEP_REPORT"))
    fs::copy_file(run_dir / report.relative_path, keep, fs::copy_options::overwrite_existing);
  return 0;
}
