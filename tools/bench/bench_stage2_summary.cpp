// bench_stage2_summary: the Stage 2 capacity summary on a year of the sample
// size (1 500 stores, 973 districts, 16 selected centres): the seal check of
// the source, the verified copy of its snapshot, loading and cross-checking
// the month's inputs (matrices included), and the summary with its atomic
// write.
//   bench_stage2_summary [stores] [districts] [centres]
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "app/core/files.h"
#include "app/core/models.h"
#include "app/stage1/snapshot_manifest.h"
#include "app/stage2/stage2_adapter.h"
#include "app/stage2/stage2_outputs.h"
#include "tests/support/stage2_workspace.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velotrasan;

// Wall-clock milliseconds of one call of f. There is no repeat, so each step below is measured
// once.
template <class F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int stores = argc > 1 ? std::stoi(argv[1]) : 1500;
  const int districts = argc > 2 ? std::stoi(argv[2]) : 973;
  const int centres = argc > 3 ? std::stoi(argv[3]) : 16;

  testing::SourceShape shape;
  // The shape's default content is cleared so that only the generated ids remain. shape.year keeps
  // its default value.
  shape.stores.clear();
  shape.districts.clear();
  shape.selected.clear();
  shape.assignment.clear();
  shape.march.clear();
  std::mt19937 random(7);
  for (int j = 0; j < districts; ++j) shape.districts.push_back(std::to_string(1000 + j));
  // Centres are evenly spaced districts. With 973 districts and 16 centres, c = 1 gives index 973
  // / 16 = 60, which is district "1060".
  for (int c = 0; c < centres; ++c) shape.selected.push_back(shape.districts[static_cast<std::size_t>(c * districts / centres)]);
  for (int i = 0; i < stores; ++i) {
    std::string id = std::to_string(i + 1);
    shape.stores.push_back(id);
    // Stores go to the selected centres round-robin, store i to centre i % centres.
    shape.assignment[id] = shape.selected[static_cast<std::size_t>(i % centres)];
    // A per-store pair: the first value in 0..60, the second in 1..8.
    shape.march[id] = {static_cast<int>(random() % 61), 1 + static_cast<int>(random() % 8)};
  }

  testing::TempDir dir;
  // The source and target run folders are named by 32-character ids. The same 'a' id is passed
  // below as source_run_id.
  const fs::path source = dir / "runs" / std::string(32, 'a');
  const fs::path run = dir / "runs" / std::string(32, 'b');
  fs::create_directories(run);
  // Setup only: the source workspace and its seal manifest. This time is left out of the run
  // total.
  double write_ms = time_ms([&] {
    testing::write_workspace(source / "workspace", shape);
    write_snapshot_manifest(source / "workspace", shape.year, std::nullopt);
  });
  double verify_ms = time_ms([&] { verify_snapshot_manifest(source / "workspace", shape.year); });
  // Runs after the seal check, and copies the source snapshot into the new run folder.
  double copy_ms = time_ms([&] { prepare_stage2_snapshot(run, source, shape.year); });
  ScenarioRequest scenario = ScenarioRequest::from_json({{"year", shape.year},
                                                          {"stage", "stage2"},
                                                          {"mode", "all_depots_summary"},
                                                          {"source_run_id", std::string(32, 'a')},
                                                          {"parameters", {{"month", 3}}}});
  std::optional<Stage2Inputs> inputs;
  // Loads from the copied workspace in the run, not from the source. The optional lets the summary
  // step below use the result.
  double load_ms = time_ms([&] { inputs = load_stage2_inputs(run / "workspace", scenario, std::string(32, 'a')); });
  std::size_t rows = 0;
  double summary_ms = time_ms([&] {
    // 18 is the vehicle capacity, the same one the route benchmark uses.
    auto summary = vehicle_summary(*inputs, 18);
    rows = summary.size();
    write_atomic_files(run, run / "workspace" / "Results",
                       {OutputFile{vehicle_summary_file_name(inputs->year, inputs->month),
                                   vehicle_summary_csv(*inputs, summary)}});
  });
  std::printf("Stage 2 özet: %d mağaza, %d ilçe, %d merkez (%zu özet satırı)\n", stores, districts, centres, rows);
  std::printf("  kaynak çalışma alanı yazımı (kurulum)   %9.1f ms\n", write_ms);
  std::printf("  snapshot mühür doğrulaması (kaynak)     %9.1f ms\n", verify_ms);
  std::printf("  doğrulanmış snapshot kopyası            %9.1f ms\n", copy_ms);
  std::printf("  girdilerin yüklenmesi ve denetimi       %9.1f ms\n", load_ms);
  std::printf("  özet ve atomik yazım                    %9.1f ms\n", summary_ms);
  // The total excludes write_ms, since writing the source is setup and not part of a run.
  std::printf("  koşu toplamı (doğrulama+kopya+yük+özet) %9.1f ms\n", verify_ms + copy_ms + load_ms + summary_ms);
  return 0;
}
