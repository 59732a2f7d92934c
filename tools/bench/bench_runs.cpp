// bench_runs: the cost of a run's progress update (one run.json rewrite with
// fsync, under the registry lock) and of listing 500 runs.
//   bench_runs [folder]   (default: a new folder under the system temp folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/core/models.h"
#include "app/core/runs.h"
#include "tools/bench/stored_runs.h"

namespace {

using namespace velotrasan;
using velotrasan::bench::write_stored_run;
using Seconds = std::chrono::duration<double>;

struct Stats {
  double median_ms = 0, p90_ms = 0, mean_ms = 0;
};

// The vector is taken by value, so sorting it leaves the caller's timings in their order. It must
// not be empty. For 200 values the median is element 100 and p90 is element 180.
Stats summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Stats s;
  s.median_ms = ms[ms.size() / 2];
  s.p90_ms = ms[ms.size() * 9 / 10];
  for (double v : ms) s.mean_ms += v;
  s.mean_ms /= static_cast<double>(ms.size());
  return s;
}

template <class F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Calls progress `calls` times with a realistic log in between and times each call.
class ProgressRunner : public Stage1Runner {
public:
  explicit ProgressRunner(int calls) : calls_(calls) {}
  std::vector<double> timings_ms;
  // The request and run folder are ignored. Only the progress callback sits inside time_ms, so the
  // log call before it is not counted. The percent is i * 100 / calls_, so with 200 calls it runs
  // from 0 to 99.
  RunResult run_stage1(const ScenarioRequest&, const fs::path&, const RunCallbacks& cb) override {
    for (int i = 0; i < calls_; ++i) {
      cb.log("info", "Merkez " + std::to_string(i) + " çözüldü.");
      timings_ms.push_back(time_ms([&] { cb.progress(i * 100 / calls_, "solving", "Merkezler çözülüyor."); }));
    }
    return RunResult{};
  }

private:
  int calls_;
};

}  // namespace

int main(int argc, char** argv) {
  // A folder given on the command line is kept afterwards; a generated one is deleted at the end.
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("velotrasan-bench-runs-" + random_hex_id());
  fs::create_directories(root);
  Settings settings;
  settings.project_root = root / "project";
  settings.runtime_root = root / "runtime";
  std::printf("folder: %s\n", root.c_str());

  // Progress updates of one run.
  {
    const int calls = 200;
    // The runner is shared with the registry, and its timings are read back here once the registry
    // has been shut down.
    auto runner = std::make_shared<ProgressRunner>(calls);
    RunRegistryOptions options;
    options.stage1 = runner;
    RunRegistry registry(settings, options);
    registry.submit(ScenarioRequest::from_json({{"year", 2026}}));
    registry.shutdown(true);
    Stats s = summarise(runner->timings_ms);
    std::printf("progress update (run.json rewrite + fsync), %d calls: median %.3f ms, p90 %.3f ms, mean %.3f ms\n",
                calls, s.median_ms, s.p90_ms, s.mean_ms);
  }
  // Clearing the runs folder makes the listing below see only the 500 runs written next.
  remove_tree_quietly(settings.runs_dir());

  // Listing 500 stored runs.
  const int runs = 500;
  for (int n = 0; n < runs; ++n) {
    std::string id = random_hex_id();
    // Each stored run gets a fresh random ID and its index n.
    write_stored_run(settings, id, n);
  }
  std::unique_ptr<RunRegistry> registry;
  // Timing the constructor measures loading every stored run at start-up.
  double load_ms = time_ms([&] { registry = std::make_unique<RunRegistry>(settings); });
  std::printf("start-up load of %d runs (%lld loaded): %.1f ms\n", runs,
              static_cast<long long>(registry->list(1).total), load_ms);
  // Three cases are timed: all 500 runs, the first 50, and only the failed runs.
  for (auto [limit, status] : {std::pair<int, std::optional<RunStatus>>{500, std::nullopt},
                               {50, std::nullopt},
                               {500, RunStatus::failed}}) {
    std::vector<double> timings;
    std::size_t answered = 0;
    // answered receives each result's size, which makes the listing's output used in every timed
    // call.
    for (int i = 0; i < 50; ++i) timings.push_back(time_ms([&] { answered = registry->list(limit, status).runs.size(); }));
    std::vector<double> json_timings;
    for (int i = 0; i < 20; ++i)
      json_timings.push_back(time_ms([&] { answered = registry->list(limit, status).to_json().dump().size(); }));
    Stats s = summarise(timings);
    Stats j = summarise(json_timings);
    std::printf("list(limit=%d%s) of %d runs: median %.3f ms, p90 %.3f ms; with JSON answer text: median %.3f ms\n",
                limit, status ? ", status=failed" : "", runs, s.median_ms, s.p90_ms, j.median_ms);
  }
  // The registry is destroyed before its folder is removed.
  registry.reset();
  if (argc <= 1) remove_tree_quietly(root);
  return 0;
}
