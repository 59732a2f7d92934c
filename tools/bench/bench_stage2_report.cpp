// bench_stage2_report: the Stage 2 management report of a route run of the
// sample size (1 500 stores with 1..21 visits each, 16 centres, tours of up
// to five stops) and of 10 000 stores: reading and checking the route file
// and the route summary, rendering the page with its map data and route
// rows, and its atomic write. Prints the route rows, the page size and the
// times; then, when Debian's /usr/bin/chromium is installed, how long the
// headless browser takes to open the page and dump it after its script ran
// (against a blank page, the browser's own start), and, measured inside the
// page, the time to its load event, the first search and a centre choice.
//   bench_stage2_report [stores...]          (default: 1500 10000)
// VELOTRASAN_BENCH_CENTRES=<n> sets the centres (16);
// VELOTRASAN_KEEP_REPORT=<folder> keeps a copy of each page (for a look in a
// browser or with tools/report_screenshot.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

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

const char* const kBrowser = "/usr/bin/chromium";

// CPU seconds of the finished child processes so far.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct BrowserTime {
  double wall = 0;
  double cpu = 0;  // of every Chromium process
};

// Wall and CPU seconds for headless Chromium to open `page` and dump its
// document (a fresh profile, no network services); the dump is left in `dom`.
BrowserTime browser_seconds(const fs::path& page, const fs::path& dom) {
  testing::TempDir profile;
  const std::string command = std::string("timeout 900 ") + kBrowser +
                              " --headless --no-sandbox --disable-gpu --disable-background-networking "
                              "--disable-component-update --disable-sync --no-first-run --user-data-dir='" +
                              (profile / "profile").string() + "' --dump-dom 'file://" + page.string() + "' > '" +
                              dom.string() + "' 2>/dev/null";
  const double cpu_before = children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const BrowserTime t{bench::seconds_since(start), children_cpu_seconds() - cpu_before};
  if (rc != 0) std::printf("  chromium ended with status %d\n", rc);
  return t;
}

// The page with one more inline script that, at the load event, notes the
// time since navigation began, then times a first search (for one store)
// and the choice of the first centre, and writes the figures on <body>.
std::string with_probe(std::string html) {
  const std::string probe =
      "<script>window.addEventListener('load',function(){var t=performance.now(),"
      "s=document.getElementById('route-search'),c=document.getElementById('route-centre'),"
      "n=document.getElementById('route-counter'),a=performance.now();s.value='S00042';"
      "s.dispatchEvent(new Event('input'));var b=performance.now(),found=n.textContent;s.value='';"
      "s.dispatchEvent(new Event('input'));var d=performance.now();c.value=c.options[1].value;"
      "c.dispatchEvent(new Event('change'));var e=performance.now();"
      "document.body.setAttribute('data-probe',t.toFixed(0)+'|'+(b-a).toFixed(0)+'|'+found+'|'+(e-d).toFixed(0)+'|'+"
      "n.textContent);});</script>\n";
  html.insert(html.rfind("</body>"), probe);
  return html;
}

void run(int stores, int centres) {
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
      bench::best_of(stores > 5000 ? 1 : 3, [&] { report = generate_stage2_management_report(scenario, run_dir, result); });
  std::printf("Stage 2 route report: %d stores, %d centres, %d tours, %zu route rows, page %.1f MiB\n", stores, centres,
              tours_total, routes.size(), static_cast<double>(report.size_bytes) / (1024.0 * 1024.0));
  bench::report("read, check, render and write the page", routes.size(), t);
  const fs::path page = run_dir / report.relative_path;
  if (const char* keep = std::getenv("VELOTRASAN_KEEP_REPORT"))
    fs::copy_file(page, fs::path(keep) / ("stage2_report_" + std::to_string(stores) + ".html"),
                  fs::copy_options::overwrite_existing);

  std::error_code ec;
  if (!fs::exists(kBrowser, ec)) {
    std::printf("  %s not installed: browser figures skipped\n", kBrowser);
    return;
  }
  const fs::path blank = tmp.write("blank.html", "<!DOCTYPE html><html><body></body></html>\n");
  const BrowserTime start_only = browser_seconds(blank, tmp / "blank.dom");
  const BrowserTime open = browser_seconds(page, tmp / "page.dom");
  const std::string dom = read_file(tmp / "page.dom");
  std::printf("  chromium open and dump: blank page %.2f s wall %.2f s CPU, report %.2f s wall %.2f s CPU "
              "(dump %.1f MiB, script %s)\n",
              start_only.wall, start_only.cpu, open.wall, open.cpu, static_cast<double>(dom.size()) / (1024.0 * 1024.0),
              dom.find("<body class=\"ready\"") != std::string::npos ? "ran to its end" : "DID NOT FINISH");
  const fs::path probed = tmp.write("probed.html", with_probe(read_file(page)));
  browser_seconds(probed, tmp / "probed.dom");
  const std::string probed_dom = read_file(tmp / "probed.dom");
  const std::string key = "data-probe=\"";
  const std::size_t at = probed_dom.find(key);
  if (at == std::string::npos) {
    std::printf("  in the page: no figures\n");
    return;
  }
  std::string figures = probed_dom.substr(at + key.size(), probed_dom.find('"', at + key.size()) - at - key.size());
  for (char& c : figures)
    if (c == '|') c = '\t';
  std::printf("  in the page (ms to load | first search ms | rows found | centre choice ms | rows): %s\n",
              figures.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* centres_text = std::getenv("VELOTRASAN_BENCH_CENTRES");
  const int centres = centres_text ? std::stoi(centres_text) : 16;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {1500, 10000};
  for (int stores : sizes)
    run(stores, centres);
  return 0;
}
