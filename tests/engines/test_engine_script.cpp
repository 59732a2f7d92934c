// The shipped engine script src/stage2_all_depots_actual.py, run by the
// engine interpreter with the built velotrasan_stage2 module on its import
// path: the call contract with a pandas table and memory-mapped matrices,
// and cancellation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/engine_python.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The checks, printed as "ok <name>" or "FAIL <name> <detail>" lines.
constexpr const char* kCheckScript = R"py(
import importlib.util, math, sys, time
import numpy as np
import pandas as pd

source, scratch = sys.argv[1], sys.argv[2]
found = importlib.util.spec_from_file_location("stage2_engine_under_test", source)
engine = importlib.util.module_from_spec(found)
found.loader.exec_module(engine)

def check(name, condition, detail=""):
    print(("ok " if condition else "FAIL ") + name + ("" if condition else " " + str(detail)))

info = engine.engine_info()
check("engine_available", info["available"] and engine.ENGINE_AVAILABLE, info)
check("engine_version", isinstance(engine.ENGINE_VERSION, str) and engine.ENGINE_VERSION, info)

rng = np.random.default_rng(7)
stores, districts = 12, 3
pts = rng.uniform(0, 100, size=(stores + districts, 2))
def dist(a, b):
    return float(np.hypot(*(pts[a] - pts[b]))) * (1.0 + 0.1 * ((a * 7 + b * 3) % 5))
ss = np.array([[0.0 if a == b else dist(a, b) for b in range(stores)] for a in range(stores)])
ds = np.array([[dist(stores + d, s) for s in range(stores)] for d in range(districts)])
sd = np.array([[dist(s, stores + d) for d in range(districts)] for s in range(stores)])
for name, m in (("ss", ss), ("ds", ds), ("sd", sd)):
    np.save(f"{scratch}/{name}.npy", m)
SS = np.load(f"{scratch}/ss.npy", mmap_mode="r")
DS = np.load(f"{scratch}/ds.npy", mmap_mode="r")
SD = np.load(f"{scratch}/sd.npy", mmap_mode="r")
check("memmaps_read_only", not SS.flags.writeable and isinstance(SS, np.memmap))

store_ids = [f"M{100 + i}" for i in range(stores)]
store_index = {s: i for i, s in enumerate(store_ids)}
scope = [1, 2, 4, 5, 7, 8, 10, 11]  # the centre's stores, in store-list order
pallets = [40, 5, 12, 3, 19, 8, 1, 30]
freqs = [2, 4, 1, 5, 1, 2, 1, 1]
g = pd.DataFrame({"StoreID": [store_ids[i] for i in scope], "Pallet": pallets, "Freq": freqs,
                  "AssignedDistrictID": ["D2"] * len(scope)}, index=scope)
depot_row, capacity = 1, 18

ok, rows, summary = engine.solve_single_depot(
    depot_id="D2", depot_name="Merkez", depot_row=depot_row, g=g, store_index=store_index, SS=SS, DS=DS, SD=SD,
    capacity=capacity, time_limit_seconds=2, batch_size=5, fixed_cost=100.0, is_cancel_requested=lambda: False)
check("ok", ok is True)
check("summary_keys", set(summary) == {"Status", "StoreCount", "TotalVisits", "ActualVehicles", "ActualTotalKm",
                                       "SolvedBatches", "TotalBatches", "UsedBatchSize"}, sorted(summary))
required = {"Depot", "DepotName", "Batch", "VehicleID", "Sequence", "StoreID", "VisitNo", "DeliveredPallet",
            "SegmentKm", "CumulativeKm"}
check("row_keys", rows and all(required <= set(r) for r in rows))
visits = {s: len(engine._engine.split_visits(p, f, capacity)) for s, p, f in zip(g["StoreID"], pallets, freqs)}
check("status", summary["Status"] == "SOLVED" and summary["StoreCount"] == 8, summary)
check("total_visits", summary["TotalVisits"] == sum(visits.values()), summary)
check("batches", summary["SolvedBatches"] == summary["TotalBatches"] == 2 and summary["UsedBatchSize"] == 5, summary)

# The verification rules on the rows.
delivered, numbers, tours, total = {}, {}, {}, 0.0
for r in rows:
    tours.setdefault(r["VehicleID"], []).append(r)
problems = []
for vid, tour in tours.items():
    tour.sort(key=lambda r: r["Sequence"])
    if [r["Sequence"] for r in tour] != list(range(1, len(tour) + 1)): problems.append(f"{vid} sequence")
    if tour[-1]["StoreID"] != "" or any(r["StoreID"] == "" for r in tour[:-1]): problems.append(f"{vid} return")
    if len({r["StoreID"] for r in tour[:-1]}) != len(tour) - 1: problems.append(f"{vid} store twice")
    if sum(r["DeliveredPallet"] for r in tour[:-1]) > capacity: problems.append(f"{vid} capacity")
    if len({r["Batch"] for r in tour}) != 1 or tour[0]["Batch"] < 1: problems.append(f"{vid} batch")
    prev, running = None, 0.0
    for r in tour:
        if r["StoreID"]:
            pos = store_index[r["StoreID"]]
            expected = DS[depot_row, pos] if prev is None else SS[prev, pos]
            delivered[r["StoreID"]] = delivered.get(r["StoreID"], 0) + r["DeliveredPallet"]
            numbers.setdefault(r["StoreID"], []).append(r["VisitNo"])
            if r["DeliveredPallet"] <= 0: problems.append(f"{vid} empty visit")
            prev = pos
        else:
            expected = SD[prev, depot_row]
        if r["SegmentKm"] != expected: problems.append(f"{vid} segment")
        running += r["SegmentKm"]
        if abs(r["CumulativeKm"] - running) > 1e-9: problems.append(f"{vid} cumulative")
    total += tour[-1]["CumulativeKm"]
check("rows_valid", not problems, problems)
check("pallets_delivered", delivered == dict(zip(g["StoreID"], pallets)), delivered)
check("visit_numbers", all(sorted(numbers[s]) == list(range(1, k + 1)) for s, k in visits.items()), numbers)
check("vehicles", summary["ActualVehicles"] == len(tours), summary)
check("total_km", abs(summary["ActualTotalKm"] - total) < 1e-6, (summary, total))
check("vehicle_ids_carry_centre", all(v.startswith("D2-") for v in tours))

# No demand: no rows, zero totals.
empty = g.assign(Pallet=0)
ok, rows, summary = engine.solve_single_depot(
    depot_id="D2", depot_name="Merkez", depot_row=depot_row, g=empty, store_index=store_index, SS=SS, DS=DS,
    capacity=capacity, time_limit_seconds=1, batch_size=5, fixed_cost=0.0)
check("no_demand", ok and rows == [] and summary["Status"] == "NO_DEMAND" and summary["ActualVehicles"] == 0
      and summary["TotalBatches"] == 0 and summary["TotalVisits"] == 0, summary)

# float32 matrices without SD.
ok, rows, summary = engine.solve_single_depot(
    depot_id="D3", depot_name="X", depot_row=2, g=g, store_index=store_index, SS=SS.astype(np.float32),
    DS=DS.astype(np.float32), capacity=capacity, time_limit_seconds=1, batch_size=50, fixed_cost=0.0)
check("float32", ok and summary["Status"] == "SOLVED" and summary["TotalBatches"] == 1, summary)

# Cancellation: at once, and during the search.
for name, limit, answer in (("cancel_at_once", 1, lambda: True), ("cancel_during_search", 60, None)):
    calls = [0]
    def cancel(answer=answer):
        calls[0] += 1
        return answer() if answer else calls[0] >= 3
    started = time.monotonic()
    try:
        engine.solve_single_depot(
            depot_id="D2", depot_name="Merkez", depot_row=depot_row, g=g, store_index=store_index, SS=SS, DS=DS,
            SD=SD, capacity=capacity, time_limit_seconds=limit, batch_size=50, fixed_cost=0.0,
            is_cancel_requested=cancel)
        check(name, False, "no InterruptedError")
    except InterruptedError:
        check(name, True)

# Refused input: a store missing from store_index, fractional pallets.
for name, table in (("unknown_store", g.assign(StoreID=["X"] * len(scope))), ("fractional_pallets", g.assign(Pallet=2.5))):
    try:
        engine.solve_single_depot(
            depot_id="D2", depot_name="Merkez", depot_row=depot_row, g=table, store_index=store_index, SS=SS, DS=DS,
            capacity=capacity, time_limit_seconds=1, batch_size=5, fixed_cost=0.0)
        check(name, False, "accepted")
    except ValueError:
        check(name, True)
print("done")
)py";

// Runs kCheckScript in the engine interpreter and judges only its printed text. The script loads
// the shipped engine file, saves three distance matrices as .npy files in the scratch directory
// and reopens them memory-mapped. It then calls solve_single_depot for a full solve, no demand,
// float32 matrices without SD, two cancellations and two refused inputs. It prints one "ok <name>"
// or "FAIL <name> <detail>" line per check, and "done" once it reaches its end.
TEST(EngineScript, SolveSingleDepotKeepsTheContract) {
#if !defined(VELOTRASAN_STAGE2_MODULE_DIR) || !defined(VELOTRASAN_ENGINE_PYTHON)
  // Both macros must be defined for the body to compile. Without them the test reports itself
  // skipped rather than passing or failing.
  GTEST_SKIP() << "the velotrasan_stage2 Python module is not built in this configuration";
#else
  // The macros expand to string literals. An empty one means the build was configured without the
  // module or interpreter, and the next lines skip the test in that case.
  const std::string module_dir = VELOTRASAN_STAGE2_MODULE_DIR;
  const std::string python = VELOTRASAN_ENGINE_PYTHON;
  // fs::exists needs a real file path. A bare interpreter name that would only be found through
  // the search path also makes the test skip.
  if (module_dir.empty() || python.empty() || !fs::exists(python)) GTEST_SKIP() << "no engine interpreter";
  // The scratch directory holds both the check script and the ss, ds and sd .npy files that the
  // script writes and then memory-maps.
  velotrasan::testing::TempDir scratch;
  // write returns the path of the file it created, and that path becomes the interpreter's first
  // argument. The script then reads sys.argv[1] as the engine source and sys.argv[2] as the
  // scratch directory.
  const fs::path script = scratch.write("check_engine.py", kCheckScript);
  // The engine file comes from the source tree. The script loads it through
  // spec_from_file_location under a fixed module name, so the file itself need not be on the
  // import path. Only the built velotrasan_stage2 module must be importable.
  const fs::path source = fs::path(VELOTRASAN_SOURCE_DIR) / "src" / "stage2_all_depots_actual.py";
  // run_engine_python fills status with the interpreter's exit status. Zero-initialising it gives
  // a defined value before the call.
  int status = 0;
  // The argument list is script, source, scratch, which matches the order the script unpacks from
  // sys.argv. module_dir is passed separately so the engine's import of the built module succeeds.
  const std::string output =
      velotrasan::testing::run_engine_python(python, module_dir, {script.string(), source.string(), scratch.path().string()}, &status);
  // A nonzero status means the script died, for example on an exception no check catches. The
  // cancellation loop catches only InterruptedError and the refusal loop only ValueError, so any
  // other error raised there ends the run. The output is streamed so the traceback shows in the
  // failure.
  EXPECT_EQ(status, 0) << output;
  // Every failed check prints a line starting with "FAIL", so a single substring search covers all
  // checks, including those not named in the list below.
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  // The leading newline requires "done" to start a line. Its presence proves the script ran past
  // the last check, so no check was skipped by an early exit.
  EXPECT_NE(output.find("\ndone"), std::string::npos) << output;
  // Checks absent from this list, such as status, total_km or fractional_pallets, are guarded only
  // by the FAIL search and the "done" line above. The listed ones must also print their own ok
  // line.
  for (const char* name : {"ok", "summary_keys", "row_keys", "rows_valid", "pallets_delivered", "visit_numbers",
                           "no_demand", "float32", "cancel_at_once", "cancel_during_search", "unknown_store"}) {
    // The pattern is "ok " plus the name plus a newline, so the check named ok must appear as the
    // line "ok ok". The trailing newline requires the name to end its line. Streaming the name
    // first tells which expected check was missing.
    EXPECT_NE(output.find(std::string("ok ") + name + "\n"), std::string::npos) << name << "\n" << output;
  }
#endif
}

}  // namespace
