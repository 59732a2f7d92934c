#pragma once
// Scripted Stage 2 route engines shared by the Stage 2 and fleet tests.
#include <string>

namespace velotrasan::testing {

// A valid engine that gives every visit a tour of its own, after checking
// what it was given. It notes each call in engine_calls.jsonl in its
// working folder (the run's workspace). `_vehicle` names the tours.
inline const std::string NAIVE_ENGINE = R"PY(
import json, os
import numpy as np

def _note(**values):
    with open("engine_calls.jsonl", "a") as f:
        f.write(json.dumps(values) + "\n")

def _split(pallets, frequency, capacity):
    k = max(frequency, -(-pallets // capacity), 1)
    q, r = divmod(pallets, k)
    return [q + 1 if i < r else q for i in range(k) if (q + 1 if i < r else q) > 0]

def _vehicle(depot_id, n):
    return f"{depot_id}-V{n}"

def _naive(depot_id, depot_name, depot_row, g, store_index, SS, DS, capacity, batch_size, SD=None):
    assert list(g.columns) == ["StoreID", "Pallet", "Freq", "AssignedDistrictID"], list(g.columns)
    for m in (SS, DS) + ((SD,) if SD is not None else ()):
        assert isinstance(m, np.memmap) and not m.flags.writeable
    rows, km, n = [], 0.0, 0
    for label, store in g.iterrows():
        assert store_index[store["StoreID"]] == label
        assert store["AssignedDistrictID"] == depot_id and store["Pallet"] > 0
        for visit, pallets in enumerate(_split(int(store["Pallet"]), int(store["Freq"]), capacity), start=1):
            n += 1
            vehicle = _vehicle(depot_id, n)
            out = float(DS[depot_row, label])
            back = float(SD[label, depot_row]) if SD is not None else float(DS[depot_row, label])
            common = dict(Depot=depot_id, DepotName=depot_name, Batch=1, VehicleID=vehicle)
            rows.append(dict(common, Sequence=1, StoreID=store["StoreID"], VisitNo=visit, DeliveredPallet=pallets,
                             SegmentKm=out, CumulativeKm=out))
            rows.append(dict(common, Sequence=2, StoreID="", VisitNo=None, DeliveredPallet=0, SegmentKm=back,
                             CumulativeKm=out + back))
            km += out + back
    solved = len(g) > 0
    return True, rows, {"Status": "SOLVED" if solved else "NO_DEMAND", "StoreCount": len(g), "TotalVisits": n,
                        "ActualVehicles": n, "ActualTotalKm": km, "SolvedBatches": int(solved),
                        "TotalBatches": int(solved), "UsedBatchSize": batch_size}
)PY";

inline const std::string NAIVE_SOLVE = R"PY(
def solve_single_depot(depot_id, depot_name, depot_row, g, store_index, SS, DS, capacity, time_limit_seconds,
                       batch_size, fixed_cost, is_cancel_requested=None):
    _note(depot_id=depot_id, time_limit_seconds=time_limit_seconds, batch_size=batch_size, fixed_cost=fixed_cost,
          module=__name__, pid=os.getpid(), cancel=is_cancel_requested())
    return _naive(depot_id, depot_name, depot_row, g, store_index, SS, DS, capacity, batch_size)
)PY";

// The same engine for managed snapshots: it takes the store-to-centre
// matrix SD and routes the way back over it.
inline const std::string NAIVE_SOLVE_SD = R"PY(
def solve_single_depot(depot_id, depot_name, depot_row, g, store_index, SS, DS, capacity, time_limit_seconds,
                       batch_size, fixed_cost, SD=None, is_cancel_requested=None):
    return _naive(depot_id, depot_name, depot_row, g, store_index, SS, DS, capacity, batch_size, SD=SD)
)PY";

}  // namespace velotrasan::testing
