/*
 * Builds the Stage 1 management report of one run from the run's own workspace snapshot: the three
 * result workbooks in Results, and the masters, ID lists and distance matrix in Data.
 * build_report_data reads these inputs in a fixed order of numbered steps and cross-checks them
 * against each other, the KPI workbook and the run metrics; every broken rule it finds throws
 * Stage1ReportError through fail, and the first one stops the build. render only formats the
 * resulting ReportData into one HTML page, which generate_stage1_management_report then writes.
 * The store and district master readers are also exported for callers that need the snapshot's
 * names and coordinates.
 */
#include "app/stage1/stage1_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "app/core/files.h"
#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/io/cell_values.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/io/xlsx_reader.h"
#include "app/report/report_page.h"

namespace velotrasan {

namespace {

// Size limit handed to every XlsxWorkbook::open in this file; 512 × 1024 × 1024 = 536,870,912
// bytes.
constexpr std::uint64_t kMaxPartBytes = 512ull * 1024 * 1024;

// ---- small helpers --------------------------------------------------------------

[[noreturn]] void fail(const std::string& message) { throw Stage1ReportError(message); }

// Returns an owning string, so callers may pass views of temporaries such as text_of results.
std::string trim(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

// snprintf never writes past the 64-byte buffer, so a longer result is cut at 63 characters; the
// formats used here ("%.1f", "%.9f") stay far below that for finite values.
std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Puts sep only between parts, so {"a","b"} with ", " gives "a, b" and an empty list gives "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// ---- cell values ------------------------------------------------------------------

using Value = std::variant<std::monostate, bool, double, std::string>;

// Only an empty cell or whitespace-only text counts as blank; false, 0 and any number are values.
bool is_blank(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  if (const auto* s = std::get_if<std::string>(&v)) return trim(*s).empty();
  return false;
}

// Numbers go through normalize_id and booleans become "True"/"False"; an empty cell gives "".
std::string text_of(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const auto* d = std::get_if<double>(&v)) return normalize_id(*d);
  return "";
}

// A decimal text as the number parser of the engine's tooling accepts it.
std::optional<double> parse_number_text(const std::string& raw) {
  // Underscores are removed before parsing, so "1_000" reads as 1000. strtod must consume the
  // whole trimmed text, which rejects "12 km" or "12abc"; exponents such as "1e3" pass. Text like
  // "inf" or "nan" parses here and is rejected later by to_number's finiteness check.
  std::string t = trim(raw);
  if (t.empty()) return std::nullopt;
  t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
  const char* begin = t.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0') return std::nullopt;
  // strtod also reads hexadecimal floats; they are not decimal numbers.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  return v;
}

// Booleans count as 1 or 0 and text must parse as a decimal number. An empty cell fails with the
// same "sayısal değil" message as unparsable text, and NaN or infinity fails separately.
double to_number(const Value& v, const std::string& label) {
  double out = 0;
  if (const auto* b = std::get_if<bool>(&v)) out = *b ? 1.0 : 0.0;
  else if (const auto* d = std::get_if<double>(&v)) out = *d;
  else if (const auto* s = std::get_if<std::string>(&v)) {
    auto parsed = parse_number_text(*s);
    if (!parsed) fail(label + " sayısal değil.");
    out = *parsed;
  } else fail(label + " sayısal değil.");
  if (!std::isfinite(out)) fail(label + " sonlu bir sayı değil.");
  return out;
}

double non_negative(const Value& v, const std::string& label) {
  // A negative zero passes, because -0.0 < 0 is false.
  double out = to_number(v, label);
  if (out < 0) fail(label + " negatif olamaz.");
  return out;
}

double non_negative_whole(const Value& v, const std::string& label) {
  // Only integral values pass: 12.0 is accepted and 12.5 fails with "tam sayı olmalıdır".
  double out = non_negative(v, label);
  if (out != std::floor(out)) fail(label + " tam sayı olmalıdır.");
  return out;
}

// Accepts a boolean, a number exactly 1 or 0, or one of the listed yes/no words in either
// language. Anything else fails naming the centre, including a blank cell or 2.
bool fixed_flag(const Value& v, const std::string& id) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* d = std::get_if<double>(&v)) {
    if (*d == 1.0) return true;
    if (*d == 0.0) return false;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string t = turkish_lower(trim(*s));
    std::string ascii;
    // Lowers any remaining A–Z byte by byte after turkish_lower; multi-byte letters such as "ı"
    // pass through unchanged, which is why both "hayır" and "hayir" are listed.
    for (char c : t) ascii += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ascii == "1" || ascii == "yes" || ascii == "evet" || ascii == "true") return true;
    if (ascii == "hayır" || ascii == "hayir" || ascii == "0" || ascii == "no" || ascii == "false") return false;
  }
  fail("Merkez " + id + " sabit bilgisi doğru/yanlış değeri değil.");
}

// ---- workbooks ------------------------------------------------------------------------

Value cell_value(const io::Cell& cell) {
  // Number and boolean cells keep their type; every other typed cell with a value becomes its
  // text.
  if (!cell.has_value) return std::monostate{};
  switch (cell.type) {
    case io::CellType::number:
      return cell.number;
    case io::CellType::boolean:
      return cell.boolean();
    default:
      return std::string(cell.text);
  }
}

// A row's values by header, and the identifier each cell names.
struct SheetRow {
  // Keyed by header text. When two headers repeat the same text, the later column overwrites the
  // earlier one in both maps.
  std::map<std::string, Value> values;
  // io::cell_identifier of each cell, read for ID columns (DistrictID, StoreID,
  // AssignedDistrictID) in place of the raw value.
  std::map<std::string, std::string> ids;
};

struct SheetData {
  std::vector<std::string> headers;
  std::vector<SheetRow> rows;
};

// The first row must hold a non-empty header in every column from 1 to the rightmost filled one:
// headers in A, B and D with C empty fail. Data rows are cut to that width, cells missing from a
// row stay empty with "" as identifier, and rows whose kept cells are all blank are dropped.
SheetData read_sheet(const fs::path& path, const std::string& sheet_name) {
  const std::string file = path.filename().string();
  io::XlsxWorkbook book = io::XlsxWorkbook::open(path, kMaxPartBytes);
  const io::SheetInfo* info = book.find_sheet(sheet_name);
  if (!info || !info->is_worksheet) fail(file + " içinde " + sheet_name + " sayfası yok.");
  io::SheetReader reader = book.read_sheet(*info);
  const io::Row* first = reader.next();
  if (!first) fail(file + "/" + sheet_name + " boş.");
  SheetData data;
  std::map<std::uint32_t, std::string> by_column;
  std::uint32_t width = 0;
  for (const io::Cell& cell : first->cells) {
    if (!cell.has_value) continue;
    by_column[cell.ref.column] = trim(text_of(cell_value(cell)));
    width = std::max(width, cell.ref.column);
  }
  // Width stays 0 when the first row returned has no cell with a value.
  if (width == 0) fail(file + "/" + sheet_name + " başlıkları geçersiz.");
  for (std::uint32_t c = 1; c <= width; ++c) {
    auto it = by_column.find(c);
    if (it == by_column.end() || it->second.empty()) fail(file + "/" + sheet_name + " başlıkları geçersiz.");
    data.headers.push_back(it->second);
  }
  while (const io::Row* row = reader.next()) {
    std::vector<Value> values(width);
    std::vector<std::string> ids(width);
    bool all_blank = true;
    for (const io::Cell& cell : row->cells) {
      // Columns are 1-based; cells past the header width are ignored and cannot make a row
      // non-blank.
      if (cell.ref.column < 1 || cell.ref.column > width) continue;
      values[cell.ref.column - 1] = cell_value(cell);
      ids[cell.ref.column - 1] = io::cell_identifier(&cell, book.date1904());
      if (!is_blank(values[cell.ref.column - 1])) all_blank = false;
    }
    if (all_blank) continue;
    SheetRow mapped;
    for (std::uint32_t c = 0; c < width; ++c) {
      mapped.values[data.headers[c]] = values[c];
      mapped.ids[data.headers[c]] = std::move(ids[c]);
    }
    data.rows.push_back(std::move(mapped));
  }
  return data;
}

// Collects every missing column in the order requested, so one message names them all.
void require_columns(const SheetData& sheet, const std::vector<std::string>& columns, const std::string& label) {
  std::set<std::string> keys(sheet.headers.begin(), sheet.headers.end());
  std::vector<std::string> missing;
  for (const auto& c : columns)
    if (!keys.count(c)) missing.push_back(c);
  if (!missing.empty()) fail(label + " gerekli kolonları içermiyor: " + join(missing, ", "));
}

// Absent columns yield a shared static empty value, so the returned reference stays valid; numeric
// readers then fail on it as "sayısal değil".
const Value& cell_at(const SheetRow& row, const std::string& column) {
  static const Value empty;
  auto it = row.values.find(column);
  return it == row.values.end() ? empty : it->second;
}

// The identifier in a column ("" when absent).
std::string id_at(const SheetRow& row, const std::string& column) {
  auto it = row.ids.find(column);
  return it == row.ids.end() ? std::string() : it->second;
}

// ---- masters ----------------------------------------------------------------------------

using MasterEntry = SnapshotMasterEntry;

std::pair<double, double> parse_coordinate(const std::string& text, const std::string& label) {
  // Accepts "lat, lon" or "lat;lon" with optional signs and plain decimals ("41.", ".5"), but no
  // exponents or thousand separators. For example "41.01, 28.97" gives (41.01, 28.97), while "91,
  // 30" matches and then fails the latitude range.
  static const std::regex pattern(R"(^\s*([+-]?(?:\d+\.?\d*|\.\d+))\s*[,;]\s*([+-]?(?:\d+\.?\d*|\.\d+))\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) fail(label + " koordinatı 'enlem, boylam' biçiminde değil.");
  double lat = std::strtod(m[1].str().c_str(), nullptr);
  double lon = std::strtod(m[2].str().c_str(), nullptr);
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < -90 || lat > 90 || lon < -180 || lon > 180)
    fail(label + " koordinatı dünya sınırları dışında.");
  return {lat, lon};
}

// Per master kind: the CSV header names for ID and name, the label used in coordinate messages,
// and whether workbook column B holds the province (true) or the name (false).
struct MasterKind {
  const char* id_column;
  const char* name_column;
  const char* label_prefix;
  bool province_first_in_workbook;
};
// Store workbooks have the store name in column B and the province in column C.
constexpr MasterKind kStoreMaster{"StoreID", "StoreName", "Mağaza ", false};
// District workbooks have the province in column B and the district name in column C.
constexpr MasterKind kDistrictMaster{"DistrictID", "District", "Merkez ", true};

// Reads a master either from a CSV with canonical headers or from the first sheet of a workbook.
// Duplicate IDs, a missing name or province, and bad coordinates all fail; a result with no
// entries fails too.
std::map<std::string, MasterEntry> read_master(const fs::path& path, const MasterKind& kind) {
  const std::string file = path.filename().string();
  std::map<std::string, MasterEntry> out;
  auto add = [&](const std::string& id, const std::string& name, const std::string& province,
                 const std::string& coordinate) {
    // Rows without an ID are skipped silently rather than rejected, so trailing or spacer rows
    // pass.
    if (id.empty()) return;
    if (out.count(id)) fail(file + " içinde yinelenen kimlik: " + id);
    if (name.empty() || province.empty()) fail(file + " içinde " + id + " ana verisi eksik.");
    auto [lat, lon] = parse_coordinate(coordinate, kind.label_prefix + id);
    out[id] = MasterEntry{id, name, province, lat, lon};
  };
  // Extension test ignores case: ".CSV" takes the CSV path, and any other extension takes the
  // workbook path.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".csv") {
    io::CsvTable table = io::read_csv_table(path);
    auto find = [&](const std::string& name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < table.header.size(); ++i)
        if (trim(table.header[i]) == name) return i;
      return std::nullopt;
    };
    auto id_col = find(kind.id_column), name_col = find(kind.name_column), prov_col = find("Province"),
         lat_col = find("Latitude"), lon_col = find("Longitude");
    if (!id_col || !name_col || !prov_col || !lat_col || !lon_col) fail(file + " kanonik ana veri kolonları eksik.");
    for (const auto& row : table.rows) {
      auto field = [&](std::size_t i) { return i < row.size() ? row[i] : std::string(); };
      // CSV IDs are normalised with normalize_id_text, and short rows read missing fields as "".
      // The two coordinate columns are joined with "," so the same parser and range checks apply
      // as for the workbook's single column.
      add(normalize_id_text(field(*id_col)), trim(field(*name_col)), trim(field(*prov_col)),
          field(*lat_col) + "," + field(*lon_col));
    }
  } else {
    io::XlsxWorkbook book = io::XlsxWorkbook::open(path, kMaxPartBytes);
    if (book.sheets().empty()) fail(file + " içinde ana veri bulunamadı.");
    io::SheetReader reader = book.read_sheet(0);
    while (const io::Row* row = reader.next()) {
      // Rows with an index below 5 are skipped, so workbook data is read only from index 5 on.
      if (row->index < 5) continue;
      Value cols[4];
      std::string id;
      for (const io::Cell& cell : row->cells) {
        if (cell.ref.column >= 1 && cell.ref.column <= 4) cols[cell.ref.column - 1] = cell_value(cell);
        // The workbook ID is the cell identifier of column A, not normalize_id_text of its text as
        // on the CSV path.
        if (cell.ref.column == 1) id = io::cell_identifier(&cell, book.date1904());
      }
      std::string b = trim(text_of(cols[1])), c = trim(text_of(cols[2]));
      const std::string& name = kind.province_first_in_workbook ? c : b;
      const std::string& province = kind.province_first_in_workbook ? b : c;
      add(id, name, province, text_of(cols[3]));
    }
  }
  // Also reached when every row had an empty ID.
  if (out.empty()) fail(file + " içinde ana veri bulunamadı.");
  return out;
}

// Keeps file order, which later fixes the matrix row (districts) or column (stores) of each ID.
std::vector<std::string> read_id_list(const fs::path& path, const std::string& column) {
  const std::string file = path.filename().string();
  io::CsvTable table = io::read_csv_table(path);
  std::optional<std::size_t> col;
  for (std::size_t i = 0; i < table.header.size(); ++i)
    if (trim(table.header[i]) == column) {
      col = i;
      break;
    }
  if (!col) fail(file + " içinde " + column + " kolonu yok.");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& row : table.rows) {
    // Empty and repeated IDs share one message; the first offending row stops the read.
    std::string id = normalize_id_text(*col < row.size() ? row[*col] : std::string());
    if (id.empty() || !seen.insert(id).second) fail(file + " boş veya yinelenen kimlik içeriyor.");
    ids.push_back(id);
  }
  return ids;
}

// ---- report data --------------------------------------------------------------------------

struct Risk {
  // label is the Turkish text shown in the report; code is the value used as CSS badge class and
  // as filter value in data-risk.
  std::string label;
  std::string code;
};

// Boundaries are inclusive: a distance exactly at STAGE1_DISTANCE_HIGH_KM is high, and one exactly
// at STAGE1_DISTANCE_WATCH_KM is watch.
Risk distance_risk(double km) {
  if (km >= STAGE1_DISTANCE_HIGH_KM) return {"Yüksek", "high"};
  if (km >= STAGE1_DISTANCE_WATCH_KM) return {"İzle", "watch"};
  return {"Normal", "normal"};
}

// Same inclusive boundaries on the extra kilometres to the second centre; medium maps to code
// "watch" so it shares the watch badge style.
Risk dependency_risk(double extra) {
  if (extra >= STAGE1_DEPENDENCY_HIGH_KM) return {"Yüksek", "high"};
  if (extra >= STAGE1_DEPENDENCY_MEDIUM_KM) return {"Orta", "watch"};
  return {"Düşük", "normal"};
}

// One store of the plan; second_* describe the nearest selected centre other than the assigned
// one, and extra is the clamped distance gap. search joins ID, name, province and both centre
// names for the text filter.
struct StoreRow {
  std::string id, name, province;
  std::string centre_id, centre_label;
  double distance = 0, pallets = 0, deliveries = 0, weight = 0, weighted = 0;
  std::string second_id, second_label, second_name;
  double second_distance = 0, extra = 0;
  Risk distance_risk, dependency_risk;
  std::string search;
};

// number is the 1-based position in map order, shown on markers and in the legend; objective_share
// is a percentage of the total objective.
struct CentreRow {
  int number = 0;
  std::string id, province, name, label;
  double lat = 0, lon = 0;
  bool fixed = false;
  int store_count = 0;
  double pallets = 0, deliveries = 0, average = 0, p90 = 0, max = 0;
  int over200 = 0, over250 = 0;
  double objective_share = 0, weighted = 0;
  int high_dependency = 0;
};

using report::SourceFile;

// weighted_average uses the store weights, average is the plain mean over stores, and objective is
// the sum of WeightedKm.
struct Summary {
  double pallets = 0, deliveries = 0, average = 0, weighted_average = 0, p90 = 0, max = 0, objective = 0;
  int over200 = 0, over250 = 0, high_dependency = 0;
};

// centres stay in map order so centre_pos indexes stay valid; stores are reordered at step 12.
struct ReportData {
  int year = 0;
  std::string run_id;
  double pallet_weight = 0;
  std::vector<CentreRow> centres;  // map order
  std::vector<StoreRow> stores;    // report order
  Summary summary;
  std::vector<SourceFile> sources;
};

// Tries the preferred name, then the fallback (skipped when ""). Errors from is_regular_file count
// as "not a file", so an unreadable path falls through to the next choice or to the failure.
fs::path resolve_input(const fs::path& data, const std::string& preferred, const std::string& fallback) {
  std::error_code ec;
  if (fs::is_regular_file(data / preferred, ec)) return data / preferred;
  if (!fallback.empty() && fs::is_regular_file(data / fallback, ec)) return data / fallback;
  fail("Koşu veri anlık görüntüsünde dosya bulunamadı: " + preferred);
}

// Absolute tolerance only, so large totals get the same allowance as single distances.
bool within(double a, double b) { return std::fabs(a - b) <= STAGE1_REPORT_TOLERANCE; }

// Steps run in numbered order and each assumes the checks before it; the first failure throws.
// Pointers into selected.rows and assignment.rows are held until the end, which works only because
// those vectors are not modified after reading.
ReportData build_report_data(const ScenarioRequest& scenario, const fs::path& run_dir, const RunResult& result) {
  ReportData rd;
  rd.year = scenario.year();
  rd.run_id = run_dir.filename().string();
  // A run_dir ending in a separator has an empty filename; for "runs/abc/" the parent path
  // "runs/abc" supplies "abc".
  if (rd.run_id.empty()) rd.run_id = run_dir.parent_path().filename().string();
  rd.pallet_weight = scenario.parameters().pallet_weight();
  const std::string y = std::to_string(rd.year);

  // 1. inputs
  const fs::path workspace = run_dir / "workspace";
  const fs::path results = workspace / "Results";
  const fs::path data = workspace / "Data";
  std::error_code ec;
  if (!fs::is_directory(results, ec)) fail("Koşu Results klasörü bulunamadı.");
  // Result workbooks have no fallback name, unlike the Data inputs below.
  auto workbook = [&](const std::string& name) {
    std::error_code e;
    if (!fs::is_regular_file(results / name, e)) fail("Stage 1 rapor girdisi bulunamadı: " + name);
    return results / name;
  };
  const fs::path selected_path = workbook("selected_depots_" + y + ".xlsx");
  const fs::path assignment_path = workbook("store_assignment_" + y + ".xlsx");
  const fs::path kpi_path = workbook("kpi_stage1_" + y + ".xlsx");
  // Each Data input prefers the year-specific or CSV name and falls back to the other name; the
  // matrix, for example, uses district_store_km.npy when district_store_km_{year}.npy is absent.
  const fs::path store_master_path = resolve_input(data, "store_master.csv", "store-store.xlsm");
  const fs::path district_master_path = resolve_input(data, "district_master.csv", "district-store.xlsm");
  const fs::path matrix_path = resolve_input(data, "district_store_km_" + y + ".npy", "district_store_km.npy");
  const fs::path store_list_path = resolve_input(data, "store_list_" + y + ".csv", "store_list.csv");
  const fs::path district_list_path = resolve_input(data, "district_list_" + y + ".csv", "district_list.csv");

  // 2. selected centres
  SheetData selected = read_sheet(selected_path, "SelectedDepots");
  // IsFixed is required here, although it is read only at step 11.
  require_columns(selected, {"DistrictID", "Province", "District", "IsFixed"}, "Seçilen merkezler");
  std::vector<std::string> selected_ids;
  std::map<std::string, const SheetRow*> selected_rows;
  for (const auto& row : selected.rows) {
    std::string id = id_at(row, "DistrictID");
    // IDs come from cell identifiers; an empty or repeated DistrictID fails the whole report.
    if (id.empty() || selected_rows.count(id)) fail("Seçilen merkez kimlikleri boş veya yineleniyor.");
    selected_ids.push_back(id);
    selected_rows[id] = &row;
  }
  // The selection must have exactly the scenario's depot count.
  if (static_cast<int>(selected_ids.size()) != scenario.parameters().depot_count())
    fail("Seçilen merkez sayısı senaryo parametresiyle uyuşmuyor.");

  // 3. store assignment
  const std::string pallet_col = "TotalPallet_" + y, freq_col = "TotalFreq_" + y;
  SheetData assignment = read_sheet(assignment_path, "StoreAssignment");
  require_columns(assignment,
                  {"StoreID", "AssignedDistrictID", "AssignedProvince", "AssignedDistrict", "DistanceKm", pallet_col,
                   freq_col, "Weight_w", "WeightedKm"},
                  "Mağaza atamaları");

  // 4. orders
  std::vector<std::string> store_order = read_id_list(store_list_path, "StoreID");
  // Both lists reject empty and duplicate IDs, so the index maps built next are one-to-one.
  std::vector<std::string> district_order = read_id_list(district_list_path, "DistrictID");

  // 5. matrix
  std::map<std::string, std::size_t> district_index, store_index;
  // Position in the district list is the matrix row; position in the store list is the matrix
  // column.
  for (std::size_t i = 0; i < district_order.size(); ++i) district_index[district_order[i]] = i;
  for (std::size_t i = 0; i < store_order.size(); ++i) store_index[store_order[i]] = i;
  for (const auto& id : selected_ids)
    if (!district_index.count(id)) fail("Seçilen merkezlerden bazıları mesafe matrisi ilçe listesinde yok.");
  // Opened for random access because step 9 reads one column entry per selected centre for each
  // store. Shape must be districts × stores.
  io::NpyArray matrix = io::NpyArray::open(matrix_path, io::NpyAccess::random);
  if (matrix.ndim() != 2 || matrix.rows() != district_order.size() || matrix.cols() != store_order.size())
    fail("Koşu mesafe matrisi boyutları ilçe/mağaza listeleriyle uyuşmuyor.");

  // 6. masters
  auto store_master = read_master(store_master_path, kStoreMaster);
  auto district_master = read_master(district_master_path, kDistrictMaster);
  // Every listed store needs a master entry, but only selected centres need one in the district
  // master; the message gives the missing count, not the IDs.
  std::size_t missing_stores = 0, missing_centres = 0;
  for (const auto& id : store_order) missing_stores += store_master.count(id) ? 0 : 1;
  if (missing_stores) fail(std::to_string(missing_stores) + " mağazanın adı/koordinatı koşu snapshot'ında yok.");
  for (const auto& id : selected_ids) missing_centres += district_master.count(id) ? 0 : 1;
  if (missing_centres) fail(std::to_string(missing_centres) + " merkezin koordinatı koşu snapshot'ında yok.");

  // 7. assignment rows
  std::map<std::string, const SheetRow*> assignment_rows;
  // An empty or repeated StoreID in the assignment sheet fails before the set comparison.
  for (const auto& row : assignment.rows) {
    std::string id = id_at(row, "StoreID");
    if (id.empty() || assignment_rows.count(id)) fail("Mağaza atamalarında boş veya yinelenen StoreID var.");
    assignment_rows[id] = &row;
  }
  // Equal size plus "every assigned ID is listed" means the two sets are equal, because neither
  // holds duplicates.
  if (assignment_rows.size() != store_index.size() ||
      !std::all_of(assignment_rows.begin(), assignment_rows.end(),
                   [&](const auto& kv) { return store_index.count(kv.first) > 0; }))
    fail("Mağaza atama kümesi koşu mağaza listesiyle birebir uyuşmuyor.");

  // 8. map order
  std::vector<std::string> map_order = selected_ids;
  // Centres are numbered by province, then name, then ID, so numbers do not depend on the order of
  // the selection sheet.
  std::sort(map_order.begin(), map_order.end(), [&](const std::string& a, const std::string& b) {
    const auto& ma = district_master.at(a);
    const auto& mb = district_master.at(b);
    return std::tie(ma.province, ma.name, ma.id) < std::tie(mb.province, mb.name, mb.id);
  });
  std::map<std::string, std::size_t> centre_pos;
  for (std::size_t i = 0; i < map_order.size(); ++i) {
    const auto& m = district_master.at(map_order[i]);
    CentreRow c;
    c.number = static_cast<int>(i + 1);
    c.id = m.id;
    c.province = m.province;
    c.name = m.name;
    c.label = m.province + " · " + m.name;
    c.lat = m.lat;
    c.lon = m.lon;
    rd.centres.push_back(c);
    centre_pos[c.id] = i;
  }
  // Step 9 builds the candidate list in this order before sorting it by (distance, ID).
  std::vector<std::string> sorted_selected = selected_ids;
  std::sort(sorted_selected.begin(), sorted_selected.end());

  // 9. stores
  double weight_sum = 0, objective = 0;
  for (const auto& sid : store_order) {
    const SheetRow& row = *assignment_rows.at(sid);
    const auto& master = store_master.at(sid);
    StoreRow s;
    s.id = sid;
    s.name = master.name;
    s.province = master.province;
    const std::string prefix = "Mağaza " + sid;
    std::string assigned = id_at(row, "AssignedDistrictID");
    if (!centre_pos.count(assigned)) fail(prefix + " seçilmeyen bir merkeze atanmış: " + assigned);
    s.centre_id = assigned;
    s.centre_label = rd.centres[centre_pos[assigned]].label;
    s.distance = non_negative(cell_at(row, "DistanceKm"), prefix + " mesafesi");
    const std::size_t column = store_index.at(sid);
    // Distance from the assigned centre's matrix row in the store's column; it must be finite and
    // match DistanceKm within STAGE1_REPORT_TOLERANCE.
    double own = matrix.at(district_index.at(assigned), column);
    if (!std::isfinite(own) || !within(own, s.distance)) fail(prefix + " atama mesafesi koşu matrisiyle uyuşmuyor.");
    std::vector<std::pair<double, std::string>> options;
    for (const auto& cid : sorted_selected) {
      double d = matrix.at(district_index.at(cid), column);
      if (!std::isfinite(d) || d < 0) fail(prefix + " için seçili merkez mesafeleri geçersiz.");
      options.emplace_back(d, cid);
    }
    // Pairs sort by distance, then by ID, so ties go to the smaller ID. The assigned distance may
    // exceed the nearest one only by the tolerance.
    std::sort(options.begin(), options.end());
    if (s.distance - options.front().first > STAGE1_REPORT_TOLERANCE)
      fail(prefix + " en yakın seçili merkeze atanmamış.");
    // The alternative is the first sorted option that is not the assigned centre. With options
    // (80, A), (80, B), (95, C) and B assigned it is A at 80 km, giving 0 extra. With a single
    // selected centre there is none and the whole report fails.
    const std::pair<double, std::string>* second = nullptr;
    for (const auto& o : options)
      if (o.second != assigned) {
        second = &o;
        break;
      }
    if (!second) fail("Alternatif merkez analizi için en az iki seçili merkez gerekir.");
    const CentreRow& sc = rd.centres[centre_pos[second->second]];
    s.second_id = sc.id;
    s.second_label = sc.label;
    s.second_name = sc.name;
    s.second_distance = second->first;
    // A negative gap beyond the tolerance fails; smaller negative gaps caused by the tolerance are
    // clamped to 0.
    double extra = second->first - s.distance;
    if (extra < -STAGE1_REPORT_TOLERANCE) fail(prefix + " için alternatif merkez atanan merkezden daha yakın.");
    s.extra = std::max(0.0, extra);
    s.distance_risk = distance_risk(s.distance);
    s.dependency_risk = dependency_risk(s.extra);
    // Pallets and deliveries must be whole numbers; weight and WeightedKm need only be
    // non-negative.
    s.pallets = non_negative_whole(cell_at(row, pallet_col), prefix + " paleti");
    s.deliveries = non_negative_whole(cell_at(row, freq_col), prefix + " frekansı");
    s.weight = non_negative(cell_at(row, "Weight_w"), prefix + " ağırlığı");
    s.weighted = non_negative(cell_at(row, "WeightedKm"), prefix + " ağırlıklı km");
    // Mixed tolerance: max(1e-7, 1e-6·|product|). For 120 km and weight 0.002 the product is 0.24,
    // so a difference up to 2.4e-7 is allowed.
    const double product = s.distance * s.weight;
    if (std::fabs(s.weighted - product) > std::max(1e-7, 1e-6 * std::fabs(product)))
      fail(prefix + " WeightedKm değeri mesafe × ağırlık ile uyuşmuyor.");
    s.search = join({s.id, s.name, s.province, s.centre_label, s.second_name}, " ");
    // Both totals are accumulated in store-list order, before the report reordering at step 12.
    weight_sum += s.weight;
    objective += s.weighted;
    rd.stores.push_back(std::move(s));
  }

  // 10. weights
  if (std::fabs(weight_sum - 1.0) > 1e-6) fail("Mağaza ağırlıkları toplamı 1 olmalı; bulunan " + fmt("%.9f", weight_sum) + ".");
  // The weights have just been checked to sum to 1 within 1e-6, so weighted_average is the
  // objective divided by nearly 1.
  Summary& sum = rd.summary;
  sum.objective = objective;
  sum.weighted_average = weight_sum > 0 ? objective / weight_sum : 0.0;

  // 11. centres
  std::vector<std::vector<double>> distances(rd.centres.size());
  // Per-centre distances are collected in store-list order for the average, P90 and maximum below.
  for (const auto& s : rd.stores) {
    CentreRow& c = rd.centres[centre_pos[s.centre_id]];
    distances[centre_pos[s.centre_id]].push_back(s.distance);
    c.store_count += 1;
    c.pallets += s.pallets;
    c.deliveries += s.deliveries;
    c.weighted += s.weighted;
    // Thresholds are strict: a store at exactly 200 km counts in neither column.
    if (s.distance > 200) c.over200 += 1;
    if (s.distance > 250) c.over250 += 1;
    if (s.dependency_risk.code == "high") c.high_dependency += 1;
  }
  for (std::size_t i = 0; i < rd.centres.size(); ++i) {
    CentreRow& c = rd.centres[i];
    const auto& d = distances[i];
    double total = 0;
    for (double v : d) total += v;
    // A selected centre with no stores gets 0 for average and maximum.
    c.average = d.empty() ? 0.0 : total / static_cast<double>(d.size());
    c.p90 = percentile_linear(d, 0.9);
    c.max = d.empty() ? 0.0 : *std::max_element(d.begin(), d.end());
    // Percent of the total objective; 0 for every centre when the objective is 0.
    c.objective_share = objective == 0 ? 0.0 : c.weighted / objective * 100.0;
    // The flag is read from this centre's row in the selection sheet and fails for any
    // unrecognised value.
    c.fixed = fixed_flag(cell_at(*selected_rows.at(c.id), "IsFixed"), c.id);
  }

  // 12. store order of the report
  std::sort(rd.stores.begin(), rd.stores.end(), [](const StoreRow& a, const StoreRow& b) {
    // Report order groups stores under their feeding centre by label, then orders them by
    // province, name and ID.
    return std::tie(a.centre_label, a.province, a.name, a.id) < std::tie(b.centre_label, b.province, b.name, b.id);
  });

  // 13. summary
  std::vector<double> all;
  // Network totals over all stores; average is unweighted, unlike weighted_average from step 10.
  double total_distance = 0;
  for (const auto& s : rd.stores) {
    sum.pallets += s.pallets;
    sum.deliveries += s.deliveries;
    total_distance += s.distance;
    all.push_back(s.distance);
    if (s.distance > 200) sum.over200 += 1;
    if (s.distance > 250) sum.over250 += 1;
    if (s.dependency_risk.code == "high") sum.high_dependency += 1;
  }
  sum.average = all.empty() ? 0.0 : total_distance / static_cast<double>(all.size());
  sum.p90 = percentile_linear(all, 0.9);
  sum.max = all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());

  // 14. KPI workbook
  SheetData kpi = read_sheet(kpi_path, "KPI");
  // Metric names are the text of the Metric cell; when a name repeats, the later row wins.
  require_columns(kpi, {"Metric", "Value"}, "KPI");
  std::map<std::string, Value> metrics;
  for (const auto& row : kpi.rows) metrics[text_of(cell_at(row, "Metric"))] = cell_at(row, "Value");
  const std::string m_year = "year", m_k = "k_total", m_obj = "Objective (sum distance * w)",
                    m_pallet = "Total pallet (" + y + ")", m_freq = "Total frequency (" + y + ")";
  std::vector<std::string> missing;
  for (const auto& m : {m_year, m_k, m_obj, m_pallet, m_freq})
    if (!metrics.count(m)) missing.push_back(m);
  // Sorted so the message lists missing metric names alphabetically.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) fail("Teknik KPI çıktısında zorunlu göstergeler eksik: " + join(missing, ", "));
  // Year and centre count are compared after truncation, so a stored 2024.7 matches 2024. Pallets,
  // frequency and objective are compared with the report tolerance.
  if (std::trunc(to_number(metrics[m_year], m_year)) != static_cast<double>(rd.year))
    fail("Teknik KPI yılı senaryo yılıyla uyuşmuyor.");
  if (std::trunc(to_number(metrics[m_k], m_k)) != static_cast<double>(rd.centres.size()))
    fail("Teknik KPI merkez sayısı seçilen merkezlerle uyuşmuyor.");
  if (!within(sum.pallets, to_number(metrics[m_pallet], m_pallet)))
    fail("Total pallet toplamı teknik KPI çıktısıyla uyuşmuyor.");
  if (!within(sum.deliveries, to_number(metrics[m_freq], m_freq)))
    fail("Total frequency toplamı teknik KPI çıktısıyla uyuşmuyor.");
  if (!within(objective, to_number(metrics[m_obj], m_obj))) fail("Objective toplamı teknik KPI çıktısıyla uyuşmuyor.");

  // 15. run metrics
  const Json& rm = result.metrics;
  // Run metrics are optional: each key is checked only when present and not null, and a present
  // non-numeric value fails. Store count must match exactly; the objective must match within
  // tolerance.
  if (rm.is_object()) {
    auto it = rm.find("store_count");
    if (it != rm.end() && !it->is_null()) {
      if (!it->is_number() || it->get<double>() != static_cast<double>(rd.stores.size()))
        fail("Mağaza toplamı çalışma kaydıyla uyuşmuyor.");
    }
    it = rm.find("objective");
    if (it != rm.end() && !it->is_null()) {
      if (!it->is_number() || !within(it->get<double>(), objective)) fail("Amaç değeri çalışma kaydıyla uyuşmuyor.");
    }
  }

  // 16. sources
  for (const fs::path& p : {selected_path, assignment_path, kpi_path, store_master_path, district_master_path,
                            matrix_path, store_list_path, district_list_path})
    rd.sources.push_back(SourceFile{p.filename().string(), sha256_file(p), fs::file_size(p)});
  // rd.sources holds the eight inputs in the fixed order above, each with SHA-256 and size, for
  // the methodology section's sources table.
  return rd;
}

// ---- page ------------------------------------------------------------------------------------


std::string render(const ReportData& rd) {
  // Only formats data that build_report_data has already checked. Every text from inputs goes
  // through html_escape, and sections follow in order: summary, map, charts, scorecard, plan,
  // methodology.
  const std::string year = std::to_string(rd.year);
  const std::string run = html_escape(rd.run_id);
  const Summary& s = rd.summary;
  // largest is the highest store count and scales the map markers; fixed_count feeds the header
  // band.
  int fixed_count = 0, largest = 0;
  for (const auto& c : rd.centres) {
    fixed_count += c.fixed ? 1 : 0;
    largest = std::max(largest, c.store_count);
  }
  std::string h;
  // Reserves 64 KiB plus 900 bytes per store, roughly one plan row each, to limit reallocation
  // while appending.
  h.reserve(64 * 1024 + rd.stores.size() * 900);
  h += report::page_open("Velotrasan Stage 1 Yönetim Raporu · " + year);

  // header band
  h += report::header_band("TAMSEL · LOJİSTİK AĞ TASARIMI", "Stage 1 Yönetim Raporu · " + year,
                           "Seçilen aktarma merkezleri, mağaza besleme planı, mesafe riski ve alternatif merkez "
                           "bağımlılığını tek karar görünümünde birleştirir.",
                           {"Koşu: " + rd.run_id, format_tr_whole(rd.centres.size()) + " merkez",
                            format_tr_whole(rd.stores.size()) + " mağaza",
                            format_tr_whole(fixed_count) + " sabit merkez"});
  h += "<main class=\"wrap\">\n";

  // summary
  auto figure = [&](const std::string& k, const std::string& v, bool alert = false) {
    h += report::figure_card(k, v, alert);
  };
  h += report::section_open("summary", "Yönetici özeti",
                            "Ağın ölçeği ve karar açısından öne çıkan hizmet seviyesi göstergeleri.");
  h += "<div class=\"figures\">";
  figure("Seçilen merkez", format_tr_whole(rd.centres.size()));
  figure("Atanan mağaza", format_tr_whole(rd.stores.size()));
  figure("Yıllık palet", format_tr_whole(s.pallets));
  figure("Yıllık frekans", format_tr_whole(s.deliveries));
  figure("Mağaza bazlı ort. km", format_tr_decimal(s.average, 2));
  figure("Talep ağırlıklı ort. km", format_tr_decimal(s.weighted_average, 2));
  figure("P90 mesafe", format_tr_decimal(s.p90, 1) + " km");
  figure("Maksimum mesafe", format_tr_decimal(s.max, 1) + " km");
  figure("200 km üzeri mağaza", format_tr_whole(s.over200), true);
  figure("250 km üzeri mağaza", format_tr_whole(s.over250), true);
  figure("Yüksek merkez bağımlılığı", format_tr_whole(s.high_dependency));
  // The pallet weight is shown as a percentage with the sign written before the number.
  figure("Palet ağırlığı", "%" + format_tr_whole(rd.pallet_weight * 100));
  h += "</div>\n</section>\n";

  // map
  h += "<section class=\"card\" id=\"map\"><h2>Türkiye aktarma merkezi ağı</h2>\n<p class=\"lead\">Balon alanı atanan "
       "mağaza sayısını, sarı halka sabit merkezleri gösterir. Numaralar sağdaki merkez listesiyle eşleşir.</p>\n"
       "<div class=\"map-grid\">\n<svg class=\"map\" viewBox=\"0 0 860 430\" role=\"img\" aria-label=\"Türkiye üzerinde "
       "seçilen aktarma merkezleri\" xmlns=\"http://www.w3.org/2000/svg\">\n";
  for (const std::string& ring : report::country_outline_paths())
    h += "<path class=\"country\" d=\"" + ring + "\"/>\n";
  // Guards against division by zero when no centre has stores.
  const double largest_count = largest == 0 ? 1.0 : static_cast<double>(largest);
  for (const auto& c : rd.centres) {
    // Radius runs from 10 to 20, growing with the square root of the count so the balloon area
    // tracks the count. With largest 40, a centre with 10 stores gets 10 + 0.5 × 10 = 15.
    const double r = 10 + std::sqrt(c.store_count / largest_count) * 10;
    h += std::string("<g class=\"map-marker") + (c.fixed ? " fixed" : "") + "\" transform=\"translate(" +
         report::map_point(c.lon, c.lat) + ")\"><title>" + html_escape(c.label) + " · " +
         format_tr_whole(c.store_count) + " mağaza</title><circle r=\"" + fmt("%.1f", r) + "\"/><text>" +
         std::to_string(c.number) + "</text></g>\n";
  }
  h += "</svg>\n<ol class=\"legend\">\n";
  for (const auto& c : rd.centres) {
    h += "<li><span class=\"num\">" + std::to_string(c.number) + "</span><div><div><strong>" + html_escape(c.label) +
         "</strong>" + (c.fixed ? " <span class=\"badge fixed\">Sabit</span>" : "") + "</div><div class=\"sub\">ID " +
         html_escape(c.id) + " · " + format_tr_whole(c.store_count) + " mağaza · " + format_tr_whole(c.pallets) +
         " palet</div></div></li>\n";
  }
  h += "</ol>\n</div>\n</section>\n";

  // bar charts
  auto chart = [&](const std::string& title, double CentreRow::*field_d, int CentreRow::*field_i,
                   const std::string& unit) {
    // Exactly one member pointer is given: a double field, or an int field converted to double.
    std::vector<report::Bar> bars;
    for (const auto& c : rd.centres)
      bars.push_back({.label = c.label, .value = field_d ? c.*field_d : static_cast<double>(c.*field_i)});
    h += report::bar_chart(title, std::move(bars), unit);
  };
  h += report::section_open("charts", "Merkez dağılımı",
                            "Her grafikte gerçek sayısal değer, merkez adıyla birlikte gösterilir.");
  h += "<div class=\"charts\">\n";
  chart("Atanan mağaza sayısı", nullptr, &CentreRow::store_count, "mağaza");
  chart("Yıllık palet yükü", &CentreRow::pallets, nullptr, "palet");
  h += "</div>\n</section>\n";

  // scorecard
  std::vector<const CentreRow*> score;
  // Scorecard order: most stores first, label order on ties.
  for (const auto& c : rd.centres) score.push_back(&c);
  std::sort(score.begin(), score.end(), [](const CentreRow* a, const CentreRow* b) {
    if (a->store_count != b->store_count) return a->store_count > b->store_count;
    return a->label < b->label;
  });
  h += "<section class=\"card\" id=\"scorecard\"><h2>Merkez karnesi</h2>\n<p class=\"lead\">Yük, hizmet alanı ve ağ "
       "bağımlılığı birlikte okunur. “Yüksek bağımlı”, ikinci seçili merkeze geçişte en az " +
       format_tr_whole(STAGE1_DEPENDENCY_HIGH_KM) +
       " km ek yol oluşan mağaza sayısıdır.</p>\n<div class=\"table-frame\"><table>\n<thead><tr><th>Merkez</th><th>Sabit</th>"
       "<th class=\"num\">Mağaza</th><th class=\"num\">Palet</th><th class=\"num\">Frekans</th><th class=\"num\">Ort. "
       "km</th><th class=\"num\">P90 km</th><th class=\"num\">Maks. km</th><th class=\"num\">200+</th><th "
       "class=\"num\">Amaç payı</th><th class=\"num\">Yüksek bağımlı</th></tr></thead>\n<tbody>\n";
  for (const CentreRow* c : score) {
    h += "<tr><td>" + html_escape(c->label) + "<div class=\"id\">ID " + html_escape(c->id) + "</div></td><td>" +
         (c->fixed ? "Evet" : "—") + "</td><td class=\"num\">" + format_tr_whole(c->store_count) +
         "</td><td class=\"num\">" + format_tr_whole(c->pallets) + "</td><td class=\"num\">" +
         format_tr_whole(c->deliveries) + "</td><td class=\"num\">" + format_tr_decimal(c->average) +
         "</td><td class=\"num\">" + format_tr_decimal(c->p90) + "</td><td class=\"num\">" + format_tr_decimal(c->max) +
         "</td><td class=\"num\">" + format_tr_whole(c->over200) + "</td><td class=\"num\">" +
         format_tr_decimal(c->objective_share) + "%</td><td class=\"num\">" + format_tr_whole(c->high_dependency) +
         "</td></tr>\n";
  }
  h += "</tbody>\n</table></div>\n</section>\n";

  // supply plan
  std::vector<const CentreRow*> by_label;
  // The centre dropdown is in label order; stable_sort keeps map order among equal labels.
  for (const auto& c : rd.centres) by_label.push_back(&c);
  std::stable_sort(by_label.begin(), by_label.end(),
                   [](const CentreRow* a, const CentreRow* b) { return a->label < b->label; });
  h += "<section class=\"card\" id=\"plan\"><h2>Mağaza–merkez besleme planı</h2>\n<p class=\"lead\">Hangi mağazanın "
       "hangi merkezden besleneceği, ikinci seçenek ve ek mesafe ile birlikte gösterilir.</p>\n<div class=\"filters\">"
       "<label>ARA<input type=\"search\" id=\"store-search\" placeholder=\"Mağaza ID, adı, il veya merkez…\"></label>"
       "<label>MERKEZ<select id=\"store-centre\"><option value=\"\">Tüm merkezler</option>";
  for (const CentreRow* c : by_label)
    h += "<option value=\"" + html_escape(c->id) + "\">" + html_escape(c->label) + "</option>";
  h += "</select></label><label>MESAFE RİSKİ<select id=\"store-risk\"><option value=\"\">Tüm seviyeler</option>"
       "<option value=\"normal\">Normal</option><option value=\"watch\">İzle</option><option "
       "value=\"high\">Yüksek</option></select></label><span class=\"counter\" id=\"store-counter\">" +
       format_tr_whole(rd.stores.size()) +
       " mağaza</span></div>\n<div class=\"table-frame\"><table id=\"store-table\">\n<thead><tr><th>Mağaza ID</th>"
       "<th>Mağaza adı</th><th>Mağaza ili</th><th>Besleyen merkez</th><th class=\"num\">Mesafe km</th><th "
       "class=\"num\">Yıllık palet</th><th class=\"num\">Yıllık frekans</th><th>2. merkez</th><th class=\"num\">2. "
       "mesafe</th><th class=\"num\">Ek km</th><th>Mesafe riski</th><th>Bağımlılık</th></tr></thead>\n<tbody>\n";
  for (const auto& st : rd.stores) {
    // data-centre, data-risk and data-search are the attributes the filter script at the page end
    // matches against the two selects and the search box.
    h += "<tr data-centre=\"" + html_escape(st.centre_id) + "\" data-risk=\"" + st.distance_risk.code +
         "\" data-search=\"" + html_escape(report::search_key(st.search)) + "\"><td>" + html_escape(st.id) + "</td><td>" +
         html_escape(st.name) + "</td><td>" + html_escape(st.province) + "</td><td>" + html_escape(st.centre_label) +
         "<div class=\"id\">ID " + html_escape(st.centre_id) + "</div></td><td class=\"num\">" +
         format_tr_decimal(st.distance) + "</td><td class=\"num\">" + format_tr_whole(st.pallets) +
         "</td><td class=\"num\">" + format_tr_whole(st.deliveries) + "</td><td>" + html_escape(st.second_label) +
         "</td><td class=\"num\">" + format_tr_decimal(st.second_distance) + "</td><td class=\"num\">" +
         format_tr_decimal(st.extra) + "</td><td><span class=\"badge " + st.distance_risk.code + "\">" +
         st.distance_risk.label + "</span></td><td><span class=\"badge " + st.dependency_risk.code + "\">" +
         st.dependency_risk.label + "</span></td></tr>\n";
  }
  h += "</tbody>\n</table></div>\n</section>\n";

  // methodology
  const std::string w150 = format_tr_whole(STAGE1_DISTANCE_WATCH_KM), w250 = format_tr_whole(STAGE1_DISTANCE_HIGH_KM),
                    d25 = format_tr_whole(STAGE1_DEPENDENCY_MEDIUM_KM), d100 = format_tr_whole(STAGE1_DEPENDENCY_HIGH_KM);
  // Threshold numbers in the notes come from the same constants as distance_risk and
  // dependency_risk, so the text follows any change to them.
  h += "<section class=\"card\" id=\"method\"><h2>Metodoloji ve izlenebilirlik</h2>\n<div class=\"two-col\">\n<div><h3>"
       "Hesaplama notları</h3><ul>\n<li>Rapor yalnız bu koşunun <code>workspace</code> anlık görüntüsünü okur; canlı veri "
       "klasörüne geri dönmez.</li>\n<li>İkinci merkez, seçilen merkezler içindeki ikinci en kısa matris mesafesidir; "
       "eşitlikte merkez kimliği belirleyicidir.</li>\n";
  h += "<li>Mesafe riski: normal &lt; " + w150 + " km; izle " + w150 + "–" + w250 + " km; yüksek ≥ " + w250 + " km.</li>\n";
  h += "<li>Bağımlılık: düşük ek yol &lt; " + d25 + " km; orta " + d25 + "–" + d100 + " km; yüksek ≥ " + d100 +
       " km.</li>\n<li>Türkiye sınırı: Natural Earth Admin 0 1:110m v5.1.1, public domain.</li>\n</ul></div>\n";
  h += "<div><h3>Koşu kaynakları</h3>" + report::sources_table(rd.sources) + "</div>\n</div>\n</section>\n";

  h += "<footer>Velotrasan yerel optimizasyon uygulaması · Stage 1 · Koşu " + run + "</footer>\n</main>\n";
  // The element IDs and attribute names here must match those emitted above: search box, table
  // rows, counter with its " mağaza" suffix, and the select-to-attribute pairs.
  h += report::page_close(report::table_filter_script({"store-search",
                                                      "#store-table tbody tr",
                                                      "store-counter",
                                                      " mağaza",
                                                      {{"store-centre", "data-centre"}, {"store-risk", "data-risk"}}}));
  return h;
}

}  // namespace

// Uses the same preferred and fallback names as the report, so callers see the same store master
// the report used.
std::map<std::string, SnapshotMasterEntry> read_snapshot_store_master(const fs::path& data_dir) {
  return read_master(resolve_input(data_dir, "store_master.csv", "store-store.xlsm"), kStoreMaster);
}

// District counterpart of read_snapshot_store_master, with district column layout.
std::map<std::string, SnapshotMasterEntry> read_snapshot_district_master(const fs::path& data_dir) {
  return read_master(resolve_input(data_dir, "district_master.csv", "district-store.xlsm"), kDistrictMaster);
}

// Year and the run tag from report::run_tag make up the HTML file name.
std::string stage1_report_file_name(int year, const std::string& run_id) {
  return "Velotrasan_Stage1_Yonetim_Raporu_" + std::to_string(year) + "_" + report::run_tag(run_id) + ".html";
}

GeneratedReport generate_stage1_management_report(const ScenarioRequest& scenario, const fs::path& run_dir,
                                                  const RunResult& result) {
  // All reading and checks finish before rendering, so a failed check throws before
  // write_report_file is called.
  ReportData data = build_report_data(scenario, run_dir, result);
  return report::write_report_file(run_dir, stage1_report_file_name(data.year, data.run_id), render(data));
}

}  // namespace velotrasan
