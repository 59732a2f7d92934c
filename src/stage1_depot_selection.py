"""Stage 1: transfer-centre selection.

Reads the run workspace prepared by the service (``root/Data`` and
``root/fixed_depots.txt``), selects ``k_total`` centres among the candidate
districts (the fixed centres always among them) minimising the weighted
distance to the stores, assigns every store to its nearest selected centre,
and writes the three result workbooks into ``root/Results``.

The optimisation itself runs in the ``velotrasan_stage1`` extension module
(C++); this script only reads and writes the files.
"""

import os
import unicodedata

import numpy as np
import pandas as pd

import velotrasan_stage1

TRUE_FLAGS = {"1", "yes", "evet", "true"}


def _norm_id(value):
    """Canonical text of a store or district identifier."""
    if value is None:
        return ""
    if isinstance(value, float):
        if value != value:
            return ""
        if value.is_integer():
            return str(int(value))
    text = unicodedata.normalize("NFKC", str(value)).strip()
    if text.isascii() and text.replace(".", "", 1).isdigit() and text.endswith(".0"):
        text = text[:-2]
    if text.isascii() and text.isdigit() and len(text) <= 19:
        text = str(int(text))
    return text


def _fold(text):
    return unicodedata.normalize("NFC", str(text)).replace("İ", "i").replace("I", "ı").casefold().strip()


def _column(frame, name):
    for column in frame.columns:
        if str(column).strip().casefold() == name.casefold():
            return column
    return None


def _read_list(path):
    frame = pd.read_csv(path, dtype=str, keep_default_na=False, encoding="utf-8-sig")
    ids = [_norm_id(v) for v in frame.iloc[:, 0]]
    return frame, ids


def _yearly_totals(path, year, store_ids):
    sheet = pd.read_excel(path, sheet_name=0, header=0, engine="openpyxl")
    periods = [f"{year}-{m:02d}" for m in range(1, 13)]
    values = sheet[[c for c in sheet.columns if str(c).strip() in periods]].apply(pd.to_numeric, errors="coerce")
    totals = dict(zip((_norm_id(v) for v in sheet.iloc[:, 0]), values.fillna(0).sum(axis=1)))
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


def run_stage1(root, year, k_total, alpha, swap_max_passes):
    data = os.path.join(root, "Data")
    results = os.path.join(root, "Results")
    year = int(year)

    stores_frame, store_ids = _read_list(os.path.join(data, f"store_list_{year}.csv"))
    districts_frame, district_ids = _read_list(os.path.join(data, f"district_list_{year}.csv"))
    province_col = _column(districts_frame, "Province")
    district_col = _column(districts_frame, "District")
    provinces = list(districts_frame[province_col]) if province_col is not None else [""] * len(district_ids)
    districts = list(districts_frame[district_col]) if district_col is not None else [""] * len(district_ids)
    candidate_col = _column(districts_frame, "IsCandidate")
    candidates = None
    if candidate_col is not None:
        candidates = [i for i, v in enumerate(districts_frame[candidate_col]) if str(v).strip().casefold() in TRUE_FLAGS]

    distances = np.load(os.path.join(data, f"district_store_km_{year}.npy"), mmap_mode="r", allow_pickle=False)
    pallets = _yearly_totals(os.path.join(data, f"faz4_palet_{year}.xlsx"), year, store_ids)
    frequencies = _yearly_totals(os.path.join(data, f"faz4_frakans_{year}.xlsx"), year, store_ids)
    fixed = _fixed_indices(root, district_ids, provinces, districts)

    print(f"Stage 1: {len(store_ids)} mağaza, {len(district_ids)} ilçe, {len(fixed)} sabit merkez, k={k_total}")
    result = velotrasan_stage1.select_centres(
        np.ascontiguousarray(distances), k_total=int(k_total), fixed=fixed, pallets=pallets,
        frequencies=frequencies, alpha=float(alpha), swap_max_passes=int(swap_max_passes), candidates=candidates)
    print(f"Amaç değeri {result['objective']:.4f} ({result['swaps']} değişim, {result['passes']} tur)")

    centres = [int(c) for c in result["centres"]]
    fixed_set = set(fixed)
    selected = pd.DataFrame({
        "DistrictID": [district_ids[c] for c in centres],
        "Province": [provinces[c] for c in centres],
        "District": [districts[c] for c in centres],
        "IsFixed": [c in fixed_set for c in centres],
    })
    assigned = [int(c) for c in result["assigned_centre"]]
    assignment = pd.DataFrame({
        "StoreID": store_ids,
        "AssignedDistrictID": [district_ids[c] for c in assigned],
        "AssignedProvince": [provinces[c] for c in assigned],
        "AssignedDistrict": [districts[c] for c in assigned],
        "DistanceKm": np.asarray(result["distance"], dtype=float),
        f"TotalPallet_{year}": pallets.round().astype("int64"),
        f"TotalFreq_{year}": frequencies.round().astype("int64"),
        "Weight_w": np.asarray(result["weights"], dtype=float),
        "WeightedKm": np.asarray(result["weighted_distance"], dtype=float),
    })
    kpi = pd.DataFrame({
        "Metric": ["year", "k_total", "Objective (sum distance * w)", f"Total pallet ({year})",
                   f"Total frequency ({year})"],
        "Value": [year, int(k_total), float(assignment["WeightedKm"].sum()), int(assignment[f"TotalPallet_{year}"].sum()),
                  int(assignment[f"TotalFreq_{year}"].sum())],
    })
    os.makedirs(results, exist_ok=True)
    selected.to_excel(os.path.join(results, f"selected_depots_{year}.xlsx"), sheet_name="SelectedDepots", index=False)
    assignment.to_excel(os.path.join(results, f"store_assignment_{year}.xlsx"), sheet_name="StoreAssignment",
                        index=False)
    kpi.to_excel(os.path.join(results, f"kpi_stage1_{year}.xlsx"), sheet_name="KPI", index=False)
    return {"objective": float(assignment["WeightedKm"].sum()), "store_assignment_df": assignment}
