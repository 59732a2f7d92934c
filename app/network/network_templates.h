#pragma once
// The network template: the workbook a planner downloads, fills in with the
// stores and districts of a planning year, and uploads again.
//
// Sheets "Mağazalar" and "İlçeler" carry exactly the columns the network
// validation requires, prefilled from the network of the base year (or of
// the year itself), with input colours, number formats, 0/1 drop-downs for
// the flags and a warning colour on empty coordinates; the third sheet
// "Kullanım ve Kontrol" holds the instructions and a few figures (no
// formulas). A template uploaded unchanged validates without error and,
// against the network it came from, without any difference.
#include <optional>
#include <string>
#include <utility>

#include "app/core/config.h"

namespace velotrasan {

// (file name "Velotrasan_Ag_Ana_Verisi_Sablonu_{year}.xlsx", XLSX bytes).
// ValueError "Yıl 2000–2100 aralığında olmalıdır." / "Baz yıl 2000–2100
// aralığında olmalıdır."; the network catalog's errors, among them its
// NotFoundError when the base year has no network (without a base year a
// year without network gives a template with headings only).
std::pair<std::string, std::string> build_network_template(const Settings& settings, int year,
                                                           std::optional<int> base_year = std::nullopt);

}  // namespace velotrasan
