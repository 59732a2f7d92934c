"""Stage 1: transfer-centre selection.

Reads the run workspace prepared by the service (``root/Data`` and
``root/fixed_depots.txt``), selects ``k_total`` centres among the candidate
districts (the fixed centres always among them) minimising the weighted
distance to the stores, assigns every store to its nearest selected centre,
and writes the three result workbooks into ``root/Results``.

The optimisation runs in the ``velotrasan_stage1`` extension module (C++),
which also provides the service's identifier normalisation and its workbook
reader and writer; this script only reads and writes the files.
"""

import csv
import os
import unicodedata

import numpy as np

import velotrasan_stage1

TRUE_FLAGS = {"1", "yes", "evet", "true"}

# Effort of the improvement search after the first local optimum, in seconds.
# Raise it (or pass time_budget_seconds) for a longer search on large years;
# 0 stops at the first local optimum of the interchange.
TIME_BUDGET_SECONDS = velotrasan_stage1.DEFAULT_TIME_BUDGET_SECONDS
# Seed of the search's random choices: the same inputs and seed give the same result.
SEED = 0

_norm_id = velotrasan_stage1.normalize_id


def _fold(text):
    return unicodedata.normalize("NFC", str(text)).replace("İ", "i").replace("I", "ı").casefold().strip()


def _column(header, name):
    """Index of the column called `name` (trimmed, any letter case), or None."""
    for index, column in enumerate(header):
        if str(column).strip().casefold() == name.casefold():
            return index
    return None


def _read_list(path):
    """Header, rows and normalised identifiers (first column) of a list CSV."""
    with open(path, encoding="utf-8-sig", newline="") as handle:
        rows = [row for row in csv.reader(handle) if row]
    header, rows = (rows[0], rows[1:]) if rows else ([], [])
    return header, rows, [_norm_id(row[0]) for row in rows]


def _cells(rows, index):
    return [row[index] if index is not None and index < len(row) else "" for row in rows]


def _number(value):
    """A cell as a number; anything that is not one counts as 0."""
    if value is None:
        return 0.0
    try:
        number = float(value)
    except (TypeError, ValueError):
        return 0.0
    return number if number == number else 0.0


def _yearly_totals(path, year, store_ids):
    """Per store of `store_ids`, the sum of the months of `year` in a demand workbook."""
    rows = velotrasan_stage1.read_sheet(path)
    header = [str(v).strip() if v is not None else "" for v in rows[0]] if rows else []
    periods = {f"{year}-{m:02d}" for m in range(1, 13)}
    months = [i for i, name in enumerate(header) if name in periods]
    totals = {}
    for row in rows[1:]:
        store = _norm_id(row[0] if row else None)
        totals[store] = sum(_number(row[i]) for i in months if i < len(row))
    return np.array([float(totals.get(s, 0.0)) for s in store_ids])


def _fixed_indices(root, district_ids, provinces, districts):
    path = os.path.join(root, "fixed_depots.txt")
    with open(path, encoding="utf-8-sig") as handle:
        tokens = [line.strip() for line in handle if line.strip()]
    by_token = {}
    for index, (did, province, district) in enumerate(zip(district_ids, provinces, districts)):
        for token in (did, district, f"{province} {district}"):
            if token:
                by_token.setdefault(_fold(token), index)
    fixed = []
    for token in tokens:
        index = by_token.get(_fold(_norm_id(token)), by_token.get(_fold(token)))
        if index is None:
            raise ValueError(f"Sabit merkez ilçe listesinde bulunamadı: {token}")
        if index not in fixed:
            fixed.append(index)
    return fixed


def run_stage1(root, year, k_total, alpha, swap_max_passes, time_budget_seconds=None):
    data = os.path.join(root, "Data")
    results = os.path.join(root, "Results")
    year = int(year)
    budget = TIME_BUDGET_SECONDS if time_budget_seconds is None else float(time_budget_seconds)

    _, _, store_ids = _read_list(os.path.join(data, f"store_list_{year}.csv"))
    header, rows, district_ids = _read_list(os.path.join(data, f"district_list_{year}.csv"))
    provinces = _cells(rows, _column(header, "Province"))
    districts = _cells(rows, _column(header, "District"))
    candidate_col = _column(header, "IsCandidate")
    candidates = None
    if candidate_col is not None:
        candidates = [i for i, v in enumerate(_cells(rows, candidate_col)) if str(v).strip().casefold() in TRUE_FLAGS]

    distances = np.load(os.path.join(data, f"district_store_km_{year}.npy"), mmap_mode="r", allow_pickle=False)
    pallets = _yearly_totals(os.path.join(data, f"faz4_palet_{year}.xlsx"), year, store_ids)
    frequencies = _yearly_totals(os.path.join(data, f"faz4_frakans_{year}.xlsx"), year, store_ids)
    fixed = _fixed_indices(root, district_ids, provinces, districts)

    print(f"Stage 1: {len(store_ids)} mağaza, {len(district_ids)} ilçe, {len(fixed)} sabit merkez, k={k_total}")
    result = velotrasan_stage1.select_centres(
        np.ascontiguousarray(distances), k_total=int(k_total), fixed=fixed, pallets=pallets,
        frequencies=frequencies, alpha=float(alpha), swap_max_passes=int(swap_max_passes), candidates=candidates,
        time_budget_seconds=budget, seed=SEED)
    proof = "optimal olduğu kanıtlandı" if result["proven_optimal"] else f"alt sınır {result['lower_bound']:.4f}"
    print(f"Amaç değeri {result['objective']:.4f} (açgözlü {result['greedy_objective']:.4f}, ilk yerel optimum "
          f"{result['local_search_objective']:.4f}, {result['iterations']} iyileştirme turu; {proof})")

    centres = [int(c) for c in result["centres"]]
    fixed_set = set(fixed)
    assigned = [int(c) for c in result["assigned_centre"]]
    distance = [float(v) for v in result["distance"]]
    weights = [float(v) for v in result["weights"]]
    weighted = [float(v) for v in result["weighted_distance"]]
    pallet_totals = [int(v) for v in pallets.round().astype("int64")]
    frequency_totals = [int(v) for v in frequencies.round().astype("int64")]
    assignment = [
        [store_ids[s], district_ids[c], provinces[c], districts[c], distance[s], pallet_totals[s],
         frequency_totals[s], weights[s], weighted[s]]
        for s, c in enumerate(assigned)
    ]
    objective = float(sum(weighted))

    os.makedirs(results, exist_ok=True)
    velotrasan_stage1.write_workbook(
        os.path.join(results, f"selected_depots_{year}.xlsx"), "SelectedDepots",
        ["DistrictID", "Province", "District", "IsFixed"],
        [[district_ids[c], provinces[c], districts[c], c in fixed_set] for c in centres])
    velotrasan_stage1.write_workbook(
        os.path.join(results, f"store_assignment_{year}.xlsx"), "StoreAssignment",
        ["StoreID", "AssignedDistrictID", "AssignedProvince", "AssignedDistrict", "DistanceKm",
         f"TotalPallet_{year}", f"TotalFreq_{year}", "Weight_w", "WeightedKm"],
        assignment)
    velotrasan_stage1.write_workbook(
        os.path.join(results, f"kpi_stage1_{year}.xlsx"), "KPI", ["Metric", "Value"],
        [["year", year], ["k_total", int(k_total)], ["Objective (sum distance * w)", objective],
         [f"Total pallet ({year})", sum(pallet_totals)], [f"Total frequency ({year})", sum(frequency_totals)]])
    return {"objective": objective, "store_assignment_df": assignment}
