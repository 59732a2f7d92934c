"""Stage 2: the month's vehicle tours of one transfer centre.

The service calls ``solve_single_depot`` once per selected centre. Every
store of the centre's scope gets its deliveries by the visit-splitting rule
(k = max(frequency, ceil(pallets / capacity), 1) visits summing to its
pallets, no tour visiting a store twice); tours start at the centre, go from
store to store and return, with at most ``capacity`` pallets, at minimum
total distance plus ``fixed_cost`` per tour (a fixed cost above every
possible difference of distance means fewest tours, then least distance).
Stores are planned in batches of at most ``batch_size`` stores and at most
3 000 visits, each within ``time_limit_seconds`` (its preparation included).

The search runs in the ``velotrasan_stage2`` extension module (C++: a hybrid
genetic search; batches grouped by the distances); this script only turns
the centre's table into its arguments and its tours into route rows. It
needs NumPy and pandas (the caller's table), nothing else.
"""

import math

try:
    import velotrasan_stage2 as _engine
    ENGINE_IMPORT_ERROR = None
except ImportError as exc:  # reported by engine_info and by solve_single_depot
    _engine = None
    ENGINE_IMPORT_ERROR = str(exc)

ENGINE_AVAILABLE = _engine is not None
ENGINE_VERSION = getattr(_engine, "__version__", None)
ENGINE_ALGORITHM = getattr(_engine, "ALGORITHM", None)

# Seed of the search's random choices: the same inputs give the same tours
# when the search ends by stagnation rather than by the time limit.
SEED = 0

ROUTE_KEYS = ("Depot", "DepotName", "Batch", "VehicleID", "Sequence", "StoreID", "VisitNo",
              "DeliveredPallet", "SegmentKm", "CumulativeKm")


def engine_info():
    """Whether the route engine module imports, its version and method."""
    return {"available": ENGINE_AVAILABLE, "version": ENGINE_VERSION, "algorithm": ENGINE_ALGORITHM,
            "error": ENGINE_IMPORT_ERROR}


def _whole(value, label):
    """A whole, non-negative, finite number as int."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{label} sayısal değil: {value!r}") from None
    if not math.isfinite(number) or number < 0 or number != math.floor(number):
        raise ValueError(f"{label} negatif olmayan bir tam sayı olmalıdır: {value!r}")
    return int(number)


def _vehicle_id(depot_id, batch, number):
    return f"{depot_id}-B{batch:02d}-V{number:03d}"


def solve_single_depot(depot_id, depot_name, depot_row, g, store_index, SS, DS, SD=None, *, capacity,
                       time_limit_seconds, batch_size, fixed_cost, is_cancel_requested=None):
    """Tours of one centre: (ok, route rows, summary).

    ``g`` holds the centre's stores (columns StoreID, Pallet, Freq); their
    matrix positions come from ``store_index``. SS, DS and SD (optional: the
    way back, else DS) are read in place, never copied. ``is_cancel_requested``
    is polled during the search; a true answer raises InterruptedError.
    """
    if is_cancel_requested is not None and is_cancel_requested():
        raise InterruptedError("Stage 2 rota araması iptal edildi.")
    if not ENGINE_AVAILABLE:
        raise RuntimeError(f"Stage 2 rota motoru modülü yüklenemedi: {ENGINE_IMPORT_ERROR}")

    depot_id = str(depot_id)
    store_ids = [str(s) for s in g["StoreID"]]
    pallets = [_whole(v, f"Mağaza {s} paleti") for s, v in zip(store_ids, g["Pallet"])]
    frequencies = [0 if v is None or (isinstance(v, float) and math.isnan(v)) else _whole(v, f"Mağaza {s} frekansı")
                   for s, v in zip(store_ids, g["Freq"])]
    try:
        positions = [int(store_index[s]) for s in store_ids]
    except KeyError as exc:
        raise ValueError(f"Mağaza store_index içinde yok: {exc.args[0]}") from None

    plan = _engine.plan_centre(
        SS, DS, SD, depot_row=int(depot_row), positions=positions, pallets=pallets, frequencies=frequencies,
        capacity=_whole(capacity, "Araç kapasitesi"), time_limit_seconds=float(time_limit_seconds),
        batch_size=_whole(batch_size, "Batch boyutu"), fixed_cost=float(fixed_cost), seed=SEED,
        is_cancel_requested=is_cancel_requested)

    rows = []
    for tour in plan["tours"]:
        vehicle = _vehicle_id(depot_id, tour["batch"], tour["number"])
        base = {"Depot": depot_id, "DepotName": depot_name, "Batch": tour["batch"], "VehicleID": vehicle}
        sequence = 0
        for store, visit_no, delivered, segment, cumulative in tour["stops"]:
            sequence += 1
            rows.append({**base, "Sequence": sequence, "StoreID": store_ids[store], "VisitNo": visit_no,
                         "DeliveredPallet": delivered, "SegmentKm": segment, "CumulativeKm": cumulative})
        rows.append({**base, "Sequence": sequence + 1, "StoreID": "", "VisitNo": None, "DeliveredPallet": 0,
                     "SegmentKm": tour["return_km"], "CumulativeKm": tour["total_km"]})

    summary = {
        "Status": plan["status"],
        "StoreCount": plan["store_count"],
        "TotalVisits": plan["total_visits"],
        "ActualVehicles": len(plan["tours"]),
        "ActualTotalKm": plan["total_km"],
        "SolvedBatches": plan["batches"],
        "TotalBatches": plan["batches"],
        "UsedBatchSize": plan["used_batch_size"],
    }
    return True, rows, summary
