#pragma once
// The demand template: the XLSX workbook a user downloads, fills in for one
// demand kind of one year, and uploads again.
//
// The first sheet ("Frekans Girişi" / "Palet Girişi") has one row per store
// of the year's expected store list, in list order: the store identifier,
// name and province for orientation, twelve yellow month cells to fill and
// an annual total, with in-cell validation of the month cells. The second
// sheet ("Kullanım ve Kontrol") holds the instructions and live checks (blank
// and negative month cells, readiness). An unchanged template differs from an
// upload only in its blank month cells: the demand validation reads just
// "StoreID" and the twelve "YYYY-MM" columns of the first sheet.
#include <string>
#include <utility>

#include "app/core/config.h"
#include "app/demand/data_models.h"

namespace velotrasan {

// (file name "Velotrasan_{Frekans|Palet}_Sablonu_{year}.xlsx", XLSX bytes).
//
// Store names and provinces come from the year's network store list (header
// variants "StoreName" / "Mağaza Adı" / "Magaza Adi" and "Province" / "İl" /
// "Şehir"); a store with neither takes them from Data/store-store.xlsm when
// that workbook exists and can be read. Throws what load_expected_store_ids
// throws (NotFoundError without network lists for the year, ValueError for an
// unusable store list) and the network snapshot's DataCatalogError.
std::pair<std::string, std::string> build_template(const Settings& settings, int year, DataKind kind);

}  // namespace velotrasan
