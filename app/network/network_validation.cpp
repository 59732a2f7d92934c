/*
 * Validates an uploaded network workbook and, when it passes, produces canonical CSV files.
 * validate_network_workbook first runs the strict container check, then demands the three sheets
 * in exact order. It parses the store and district sheets with one SheetParser each; both parsers
 * share a CellTextMemo and the error and warning collectors. After the whole-network checks and an
 * optional hook, the parsed records are compared by identifier with baseline master CSVs read by
 * read_network_master. Only an error-free result gets the store master, district master,
 * active-store list and district list from network_records_csv. Records are JSON arrays in the
 * column order of STORE_COLUMNS or DISTRICT_COLUMNS, with the identifier at index 0.
 */
#include "app/network/network_validation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <unordered_map>

#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/io/cell_values.h"
#include "app/io/csv.h"
#include "app/io/text_cells.h"
#include "app/io/xlsx_container_check.h"
#include "app/io/xlsx_reader.h"

namespace velotrasan {

// Compared with vector equality, so both the names and their order must match.
const std::vector<std::string> EXPECTED_SHEETS = {STORE_SHEET, DISTRICT_SHEET, GUIDE_SHEET};
const std::vector<std::string> STORE_REQUIRED = {"StoreID", "StoreName", "Province", "Latitude", "Longitude",
                                                 "IsActive"};
const std::vector<std::string> STORE_OPTIONAL = {"District", "OpenDate", "CloseDate"};
// All district columns are required, and districts have no optional columns.
const std::vector<std::string> DISTRICT_REQUIRED = DISTRICT_COLUMNS;

// Each collector is bounded by MAX_REPORTED_ISSUES, which keeps large, broken uploads from
// producing unbounded issue lists.
NetworkIssueCollector::NetworkIssueCollector()
    : BoundedIssueList(MAX_REPORTED_ISSUES,
                       "ek bulgu yanıt boyutunu sınırlamak için gösterilmedi. Dosyayı düzeltip yeniden içe "
                       "aktarın.") {}

namespace {

// Limits the cleaned length of a text value, not its raw byte size.
constexpr std::size_t MAX_TEXT_LENGTH = 250;
constexpr std::size_t UNEXPECTED_CELL_EXAMPLES = 20;
// Two coordinates differ when they are farther apart than the larger of the absolute and relative
// tolerances. Below a magnitude of 1000, the absolute 1e-6 is the larger one.
constexpr double COORDINATE_TOLERANCE = 0.000001;
constexpr double RELATIVE_COORDINATE_TOLERANCE = 1e-9;

// The hook is copied under this mutex and called after the lock is released. This lets a hook call
// set_network_validation_hook without deadlocking on the non-recursive mutex.
std::mutex hook_mutex;
std::function<void()> validation_hook;

const std::vector<std::string>& columns_of(NetworkEntity entity) {
  return entity == NetworkEntity::store ? STORE_COLUMNS : DISTRICT_COLUMNS;
}

const char* entity_name(NetworkEntity entity) { return entity == NetworkEntity::store ? "store" : "district"; }

// Returns columns.size() for a name that is not a column, so callers pass only known column names.
std::size_t column_index(NetworkEntity entity, std::string_view column) {
  const auto& columns = columns_of(entity);
  return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), column) - columns.begin());
}

bool is_coordinate_column(std::string_view column) { return column == "Latitude" || column == "Longitude"; }

NetworkValidationIssue make_issue(std::string code, std::string message) {
  NetworkValidationIssue i;
  i.code = std::move(code);
  i.message = std::move(message);
  return i;
}

// Keys the values by column name for the before/after parts of a diff sample.
Json record_object(const NetworkRecord& record, NetworkEntity entity) {
  Json out = Json::object();
  const auto& columns = columns_of(entity);
  for (std::size_t i = 0; i < columns.size(); ++i) out[columns[i]] = record[i];
  return out;
}

// ---- dates -------------------------------------------------------------------------

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD" of a calendar date written "YYYY-MM-DD" or "YYYYMMDD".
std::optional<std::string> iso_calendar_date(std::string_view text) {
  // Accepts only the dashed 10-character form or exactly 8 characters. For example, "2024-1-05" is
  // refused, "20240229" gives "2024-02-29", and "20230229" fails because 29 exceeds February's 28
  // days.
  std::string digits;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    digits = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) + std::string(text.substr(8, 2));
  } else if (text.size() == 8) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  // Checking every character is a digit before stoi keeps signs and spaces out, so "+2024011"
  // cannot pass.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const int year = std::stoi(digits.substr(0, 4));
  const int month = std::stoi(digits.substr(4, 2));
  const int day = std::stoi(digits.substr(6, 2));
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 0 and month 0 are refused, and `month` is known to be 1–12 before it indexes DAYS.
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > DAYS[month - 1] + (month == 2 && leap_year(year) ? 1 : 0)) return std::nullopt;
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

// ---- the workbook's sheets ---------------------------------------------------------

struct ColumnMap {
  // Maps header text to its 1-based column. `rightmost` is the column of the last non-blank
  // heading; cells right of it are reported by check_row_cells.
  std::map<std::string, std::uint32_t> position;  // header → 1-based column
  std::uint32_t rightmost = 0;
  std::optional<std::uint32_t> at(const std::string& column) const {
    auto it = position.find(column);
    return it == position.end() ? std::nullopt : std::optional(it->second);
  }
};

// The text of a header cell (absent → empty); an over-long text only by its
// first bytes (no header comes near that length).
std::string header_text(const io::Cell* cell) {
  // A formula heading is given an "=" prefix and a boolean becomes "True" or "False", so neither
  // can match a column name and both are reported as unexpected.
  switch (io::classify(cell)) {
    case io::CellKind::absent: return "";
    case io::CellKind::formula: return "=" + std::string(cell->formula);
    case io::CellKind::boolean: return cell->boolean() ? "True" : "False";
    default: return std::string(io::bounded_cell_text(cell->text));
  }
}

// One parser per sheet. Its seen-identifier sets are members, so duplicate identifiers are
// detected within one sheet only.
class SheetParser {
public:
  // `texts` remembers the judged shared strings of the workbook across its
  // sheets.
  SheetParser(NetworkEntity entity, const std::string& sheet, bool date1904, io::CellTextMemo& texts,
              NetworkIssueCollector& errors, NetworkIssueCollector& warnings)
      : entity_(entity), sheet_(sheet), date1904_(date1904), texts_(texts), errors_(errors), warnings_(warnings) {}

  // Appends the parsed records of the sheet to `records`.
  void parse(io::SheetReader& reader, std::vector<NetworkRecord>& records) {
    // Only a first stored row with index 1 counts as the header. If row 1 is empty, read_headers
    // reports every required column as missing and the sheet yields no records.
    const io::Row* row = reader.next();
    const io::Row* header = row && row->index == 1 ? row : nullptr;
    auto columns = read_headers(header);
    if (!columns) return;
    if (header) row = reader.next();
    for (; row; row = reader.next()) {
      if (row->index < 2) continue;
      // Fully blank rows are skipped, including the styled empty row 2 of a template downloaded
      // for a year without a network.
      if (std::all_of(row->cells.begin(), row->cells.end(), [this](const io::Cell& c) { return texts_.is_blank(&c); }))
        continue;
      // Every non-blank row becomes a record even when its cells fail. Refused values are left
      // null or empty and reported separately.
      check_row_cells(*row, *columns);
      records.push_back(parse_row(*row, *columns));
    }
  }

private:
  NetworkValidationIssue sheet_issue(std::string code, std::string message, std::uint32_t row) const {
    NetworkValidationIssue i = make_issue(std::move(code), std::move(message));
    i.sheet = sheet_;
    i.row = row;
    return i;
  }

  // Headings are placed by column, so a blank heading between filled ones leaves an empty name.
  // That empty name is neither required nor optional and is listed as an unexpected column.
  std::optional<ColumnMap> read_headers(const io::Row* row) {
    const std::vector<std::string>& required = entity_ == NetworkEntity::store ? STORE_REQUIRED : DISTRICT_REQUIRED;
    const std::vector<std::string> optional =
        entity_ == NetworkEntity::store ? STORE_OPTIONAL : std::vector<std::string>{};
    std::vector<std::string> headers;
    bool formula = false;
    if (row) {
      for (const io::Cell& cell : row->cells) {
        if (texts_.is_blank(&cell)) continue;
        if (cell.ref.column > headers.size()) headers.resize(cell.ref.column);
        headers[cell.ref.column - 1] = clean_text(header_text(&cell));
        formula = formula || io::classify(&cell) == io::CellKind::formula;
      }
    }
    // One formula issue for the whole header row, however many heading cells hold formulas.
    if (formula) errors_.add(sheet_issue("formula_not_allowed", "Kolon başlıklarında formül kullanılamaz.", 1));

    std::map<std::string, int> counts;
    for (const std::string& h : headers)
      if (!h.empty()) ++counts[h];
    std::vector<std::string> duplicated, missing, unexpected;
    // `counts` is a std::map, so the duplicated names come out sorted.
    for (const auto& [h, n] : counts)
      if (n > 1) duplicated.push_back(h);
    for (const std::string& name : required)
      if (!counts.count(name)) missing.push_back(name);
    for (const std::string& h : headers)
      if (std::find(required.begin(), required.end(), h) == required.end() &&
          std::find(optional.begin(), optional.end(), h) == optional.end())
        unexpected.push_back(h);
    auto list_issue = [&](const char* code, const char* message, const std::vector<std::string>& items) {
      NetworkValidationIssue i = sheet_issue(code, message, 1);
      i.count = static_cast<std::int64_t>(items.size());
      i.examples = Json(items);
      errors_.add(std::move(i));
    };
    if (!duplicated.empty()) list_issue("duplicate_columns", "Yinelenen kolon başlıkları var.", duplicated);
    if (!missing.empty()) list_issue("missing_columns", "Zorunlu kolonlar eksik.", missing);
    if (!unexpected.empty())
      list_issue("unexpected_columns", "Beklenmeyen kolonlar var; yalnız yayımlanan şablon kolonlarını kullanın.",
                 unexpected);
    // Any header problem stops the sheet before its rows are read, so it contributes no records.
    if (!duplicated.empty() || !missing.empty() || !unexpected.empty()) return std::nullopt;
    ColumnMap map;
    for (std::size_t i = 0; i < headers.size(); ++i) map.position[headers[i]] = static_cast<std::uint32_t>(i + 1);
    map.rightmost = static_cast<std::uint32_t>(headers.size());
    return map;
  }

  // Values right of the mapped columns, and formulas anywhere in the row.
  void check_row_cells(const io::Row& row, const ColumnMap& columns) {
    // Counts every non-blank cell right of the mapped columns in one issue per row, but keeps at
    // most UNEXPECTED_CELL_EXAMPLES column letters. Each formula cell in the row gets its own
    // issue.
    std::int64_t outside = 0;
    Json examples = Json::array();
    for (const io::Cell& cell : row.cells) {
      if (cell.ref.column > columns.rightmost && !texts_.is_blank(&cell)) {
        if (outside++ < static_cast<std::int64_t>(UNEXPECTED_CELL_EXAMPLES))
          examples.push_back(io::column_letters(cell.ref.column));
      }
    }
    if (outside > 0) {
      NetworkValidationIssue i =
          sheet_issue("unexpected_data_cells", "Tanımlı kolonların dışında veri hücreleri var.", row.index);
      i.entity_type = entity_name(entity_);
      i.count = outside;
      i.examples = std::move(examples);
      errors_.add(std::move(i));
    }
    for (const io::Cell& cell : row.cells) {
      if (io::classify(&cell) != io::CellKind::formula) continue;
      NetworkValidationIssue i =
          sheet_issue("formula_not_allowed", "Ağ ana veri hücrelerinde formül kullanılamaz.", row.index);
      i.column = io::column_letters(cell.ref.column);
      i.entity_type = entity_name(entity_);
      errors_.add(std::move(i));
    }
  }

  // ---- cell rules ----

  struct CellContext {
    std::uint32_t row;
    std::optional<std::string> entity_id;
  };

  void cell_error(const CellContext& at, const std::string& column, std::string code, std::string message,
                  NetworkIssueCollector& list, Json examples = Json::array()) {
    NetworkValidationIssue i = sheet_issue(std::move(code), std::move(message), at.row);
    i.column = column;
    i.entity_type = entity_name(entity_);
    i.entity_id = at.entity_id;
    i.examples = std::move(examples);
    list.add(std::move(i));
  }

  // Required or optional text: the clean form, or nullopt after an error
  // (optional: an absent or blank cell is the empty text). A raw text over
  // io::MAX_RAW_CELL_TEXT_BYTES is too long before any cleaning; a shared
  // string is judged once for all the cells that show it.
  std::optional<std::string> text_value(const io::Cell* cell, const std::string& column, const CellContext& at,
                                        bool required) {
    // Checks run in order: an optional blank gives empty text; any non-text kind is refused,
    // including an absent required cell and an identifier typed as a number; then
    // blank-after-cleaning; then length and control characters.
    const io::CellKind kind = io::classify(cell);
    if (!required && texts_.is_blank(cell)) return std::string();
    if (kind != io::CellKind::text) {
      cell_error(at, column, "text_required",
                 column + (required ? " metin olarak girilmelidir." : " metin olarak girilmelidir veya boş bırakılmalıdır."),
                 errors_);
      return std::nullopt;
    }
    const io::CellTextFacts& text = texts_.facts(*cell);
    // Over-long texts are excluded here so they are reported as invalid rather than blank.
    if (!text.over_long && text.clean.empty()) {
      cell_error(at, column, "blank_required_value", column + " boş bırakılamaz.", errors_);
      return std::nullopt;
    }
    if (text.over_long || text.clean_length > MAX_TEXT_LENGTH || text.control) {
      cell_error(at, column, "invalid_text_value", column + " geçersiz veya çok uzun metin içeriyor.", errors_);
      return std::nullopt;
    }
    return text.clean;
  }

  // Accepts a number that is exactly 0 or 1, or the text "0" or "1" after trimming. For example,
  // 1.0 gives 1, while 0.5, "01" and "1.0" are refused with a null value.
  Json flag_value(const io::Cell* cell, const std::string& column, const CellContext& at) {
    const io::CellKind kind = io::classify(cell);
    if (kind == io::CellKind::number && std::isfinite(cell->number) && (cell->number == 0 || cell->number == 1))
      return static_cast<int>(cell->number);
    if (kind == io::CellKind::text && cell->text.size() <= io::MAX_RAW_CELL_TEXT_BYTES) {
      const std::string_view t = trim_unicode_whitespace(cell->text);
      if (t == "0" || t == "1") return t == "1" ? 1 : 0;
    }
    cell_error(at, column, "invalid_flag", column + " yalnız 0 veya 1 olabilir.", errors_);
    return nullptr;
  }

  // Only numeric cells are accepted, so the text "41.0" is refused. A latitude of 95 is an error,
  // while one inside ±90 but outside the TURKEY_LATITUDE range is kept and only warned about, with
  // the value as the example.
  Json coordinate_value(const io::Cell* cell, const std::string& column, const CellContext& at) {
    if (io::classify(cell) != io::CellKind::number) {
      cell_error(at, column, "numeric_coordinate_required", column + " Excel sayısı olarak girilmelidir.", errors_);
      return nullptr;
    }
    const double v = cell->number;
    const bool latitude = column == "Latitude";
    const double world = latitude ? 90.0 : 180.0;
    if (!std::isfinite(v) || v < -world || v > world) {
      cell_error(at, column, "coordinate_out_of_world_bounds", column + " dünya koordinat sınırları dışında.", errors_);
      return nullptr;
    }
    const bool inside = latitude ? (v >= TURKEY_LATITUDE_MIN && v <= TURKEY_LATITUDE_MAX)
                                 : (v >= TURKEY_LONGITUDE_MIN && v <= TURKEY_LONGITUDE_MAX);
    if (!inside)
      cell_error(at, column, "coordinate_outside_turkey_bounds",
                 column + " Türkiye için beklenen yaklaşık sınırların dışında.", warnings_, Json::array({v}));
    return v;
  }

  // "YYYY-MM-DD", empty for an absent or blank cell, nullopt after an error.
  std::optional<std::string> date_value(const io::Cell* cell, const std::string& column, const CellContext& at) {
    // Date cells are read either from their date text or from the serial number, using the
    // workbook's 1904 setting; text cells are read in YYYY-MM-DD or YYYYMMDD form. A plain number
    // cell is refused. For example, the text "20240301" gives "2024-03-01".
    if (texts_.is_blank(cell)) return std::string();
    std::optional<std::string> date;
    switch (io::classify(cell)) {
      case io::CellKind::date:
        if (cell->type == io::CellType::date) {
          date = iso_calendar_date(cell->text.substr(0, 10));
        } else if (auto dt = io::excel_serial_to_datetime(cell->number, date1904_)) {
          date = dt->date_text();
        }
        break;
      case io::CellKind::text:
        if (cell->text.size() <= io::MAX_RAW_CELL_TEXT_BYTES)
          date = iso_calendar_date(trim_unicode_whitespace(cell->text));
        break;
      default: break;
    }
    if (!date) cell_error(at, column, "invalid_date", column + " YYYY-MM-DD biçiminde tarih olmalıdır.", errors_);
    return date;
  }

  // The identifier rule: text, normalisable, unique as text and as
  // normalised value. Empty text when refused.
  std::string identifier(const io::Cell* cell, const std::string& column, std::uint32_t row) {
    const CellContext at{row, std::nullopt};
    auto text = text_value(cell, column, at, true);
    if (!text) return "";
    const std::string normalised = normalize_id_text(*text);
    if (normalised.empty()) {
      // This error names the refused text as the entity id, unlike the other identifier errors.
      cell_error({row, *text}, column, "invalid_normalized_id",
                 column + " downstream normalizasyonundan sonra boş veya geçersiz oluyor.", errors_);
      return "";
    }
    if (seen_texts_.count(*text)) {
      cell_error(at, column, "duplicate_id", column + " birden fazla satırda bulunuyor: " + *text, errors_);
      return "";
    }
    // Two different texts with the same normalised value: the later row is refused, and the
    // examples carry the first row's number and the shared normalised value.
    if (auto it = seen_normalised_.find(normalised); it != seen_normalised_.end()) {
      cell_error(at, column, "normalized_duplicate_id",
                 column + " değerleri downstream normalizasyonundan sonra çakışıyor: " + it->second.first + " / " +
                     *text,
                 errors_, Json::array({it->second.second, row, normalised}));
      return "";
    }
    seen_texts_.insert(*text);
    seen_normalised_.emplace(normalised, std::pair{*text, row});
    return *text;
  }

  // The record holds every entity column, null by default. cell_of gives nullptr for a column
  // missing from the header, which only optional store columns can be here.
  NetworkRecord parse_row(const io::Row& row, const ColumnMap& columns) {
    const auto& names = columns_of(entity_);
    io::RowCells cells(columns.rightmost);
    cells.load(&row);
    auto cell_of = [&](const std::string& column) -> const io::Cell* {
      auto position = columns.at(column);
      return position ? cells.at(*position) : nullptr;
    };
    NetworkRecord record(names.size(), nullptr);
    record[0] = identifier(cell_of(names[0]), names[0], row.index);
    const std::string& id = record[0].get_ref<const std::string&>();
    // The identifier is attached to cell errors only when it was accepted.
    const CellContext at{row.index, id.empty() ? std::nullopt : std::optional(id)};
    for (std::size_t c = 1; c < names.size(); ++c) {
      const std::string& column = names[c];
      const io::Cell* cell = cell_of(column);
      if (is_coordinate_column(column)) {
        record[c] = coordinate_value(cell, column, at);
      } else if (column == "IsActive" || column == "IsCandidate" || column == "IsFixed") {
        record[c] = flag_value(cell, column, at);
      } else if (column == "OpenDate" || column == "CloseDate") {
        // An absent optional column gives "" without an error; a refused date also becomes "",
        // after its error has been recorded.
        record[c] = columns.at(column) ? date_value(cell, column, at).value_or("") : "";
      } else if (column == "District" && entity_ == NetworkEntity::store) {
        record[c] = columns.at(column) ? text_value(cell, column, at, false).value_or("") : "";
      } else {
        record[c] = text_value(cell, column, at, true).value_or("");
      }
    }
    // Plain string comparison orders dates correctly because both are zero-padded YYYY-MM-DD. For
    // example, "2024-05-01" > "2024-04-30" raises the range error.
    if (entity_ == NetworkEntity::store) {
      const std::string& open = record[column_index(entity_, "OpenDate")].get_ref<const std::string&>();
      const std::string& close = record[column_index(entity_, "CloseDate")].get_ref<const std::string&>();
      if (!open.empty() && !close.empty() && open > close)
        cell_error(at, "CloseDate", "invalid_date_range", "CloseDate, OpenDate tarihinden önce olamaz.", errors_);
    } else {
      const Json& fixed = record[column_index(entity_, "IsFixed")];
      const Json& candidate = record[column_index(entity_, "IsCandidate")];
      // A refused IsCandidate is null, so it also fails this check; a refused IsFixed is null and
      // skips the check.
      if (fixed == 1 && candidate != 1)
        cell_error(at, "IsCandidate", "fixed_requires_candidate", "IsFixed=1 olan ilçede IsCandidate de 1 olmalıdır.",
                   errors_);
    }
    return record;
  }

  NetworkEntity entity_;
  std::string sheet_;
  bool date1904_;
  io::CellTextMemo& texts_;
  NetworkIssueCollector& errors_;
  NetworkIssueCollector& warnings_;
  std::set<std::string> seen_texts_;
  std::unordered_map<std::string, std::pair<std::string, std::uint32_t>> seen_normalised_;  // → (text, row)
};

// ---- comparison --------------------------------------------------------------------

bool coordinates_differ(const Json& a, const Json& b) {
  // Null against a number counts as a difference, and two nulls are equal. For example, 41.0000004
  // against 41.0 differs by 4e-7, below 1e-6, so it is not a change.
  if (a.is_null() != b.is_null()) return true;
  if (a.is_null()) return false;
  const double x = a.get<double>(), y = b.get<double>();
  return std::fabs(x - y) > std::max(COORDINATE_TOLERANCE, RELATIVE_COORDINATE_TOLERANCE * std::max(std::fabs(x), std::fabs(y)));
}

struct Diff {
  NetworkEntityDiff counts;
  NetworkEntitySamples samples;
};

// Records with an empty (refused) identifier are left out of the diff. Every change is counted,
// but each category keeps at most MAX_DIFF_SAMPLES samples. A record with both coordinate and
// metadata changes counts in both categories and once in `changed`.
Diff diff_records(const std::vector<NetworkRecord>& before, const std::vector<NetworkRecord>& after,
                  NetworkEntity entity) {
  const auto& columns = columns_of(entity);
  std::map<std::string, const NetworkRecord*> old_by_id, new_by_id;
  for (const auto& r : before)
    if (!r[0].get_ref<const std::string&>().empty()) old_by_id[r[0].get<std::string>()] = &r;
  for (const auto& r : after)
    if (!r[0].get_ref<const std::string&>().empty()) new_by_id[r[0].get<std::string>()] = &r;

  Diff diff;
  auto sample = [&](const std::string& id, const NetworkRecord* b, const NetworkRecord* a,
                    std::vector<std::string> fields) {
    NetworkDiffSample s;
    s.id = id;
    if (b) s.before = record_object(*b, entity);
    if (a) s.after = record_object(*a, entity);
    s.fields = std::move(fields);
    return s;
  };
  for (const auto& [id, record] : new_by_id) {
    if (old_by_id.count(id)) continue;
    if (diff.counts.added++ < static_cast<std::int64_t>(MAX_DIFF_SAMPLES))
      diff.samples.added.push_back(sample(id, nullptr, record, {}));
  }
  for (const auto& [id, record] : old_by_id) {
    auto now = new_by_id.find(id);
    if (now == new_by_id.end()) {
      if (diff.counts.removed++ < static_cast<std::int64_t>(MAX_DIFF_SAMPLES))
        diff.samples.removed.push_back(sample(id, record, nullptr, {}));
      continue;
    }
    const NetworkRecord& a = *now->second;
    std::vector<std::string> coordinate_fields, metadata_fields;
    for (std::size_t c = 1; c < columns.size(); ++c) {
      if (is_coordinate_column(columns[c])) {
        if (coordinates_differ((*record)[c], a[c])) coordinate_fields.push_back(columns[c]);
      } else if ((*record)[c] != a[c]) {
        metadata_fields.push_back(columns[c]);
      }
    }
    // The short-circuit means the coordinate counter rises only for records that actually changed
    // coordinates.
    if (!coordinate_fields.empty() &&
        diff.counts.coordinate_changed++ < static_cast<std::int64_t>(MAX_DIFF_SAMPLES))
      diff.samples.coordinate_changed.push_back(sample(id, record, &a, coordinate_fields));
    if (!metadata_fields.empty() && diff.counts.metadata_changed++ < static_cast<std::int64_t>(MAX_DIFF_SAMPLES))
      diff.samples.metadata_changed.push_back(sample(id, record, &a, metadata_fields));
    if (coordinate_fields.empty() && metadata_fields.empty()) {
      ++diff.counts.unchanged;
      continue;
    }
    if (diff.counts.changed++ < static_cast<std::int64_t>(MAX_DIFF_SAMPLES)) {
      std::vector<std::string> fields = coordinate_fields;
      fields.insert(fields.end(), metadata_fields.begin(), metadata_fields.end());
      diff.samples.changed.push_back(sample(id, record, &a, std::move(fields)));
    }
  }
  return diff;
}

// A refused flag is null and never counts as 1.
bool is_flag_one(const Json& value) { return value == 1; }

std::int64_t count_flag(const std::vector<NetworkRecord>& records, NetworkEntity entity, std::string_view column) {
  const std::size_t c = column_index(entity, column);
  return std::count_if(records.begin(), records.end(), [&](const NetworkRecord& r) { return is_flag_one(r[c]); });
}

}  // namespace

// ---- container ---------------------------------------------------------------------

bool validate_network_container(std::string_view content, NetworkIssueCollector& errors) {
  // Any exception while reading the archive or checking it becomes the container problem text.
  // Formulas anywhere in the container reject the file before any sheet is parsed.
  io::StrictContainerReport report;
  try {
    const io::ZipArchive archive = io::ZipArchive::from_bytes(std::string(content));
    report = io::strict_xlsx_container_check(archive, {STORE_SHEET, DISTRICT_SHEET});
  } catch (const std::exception& e) {
    report.problem = e.what();
  }
  if (report.problem) {
    errors.add(make_issue("invalid_xlsx_container", "Dosya geçerli ve güvenli bir .xlsx değil: " + *report.problem));
    return false;
  }
  if (report.formula_count > 0) {
    NetworkValidationIssue i = make_issue("formula_not_allowed", "Ağ ana veri çalışma kitabında formül kullanılamaz.");
    i.count = static_cast<std::int64_t>(report.formula_count);
    i.examples = Json(report.formula_parts);
    errors.add(std::move(i));
    return false;
  }
  return true;
}

// ---- master files ------------------------------------------------------------------

NetworkMaster read_network_master(const std::filesystem::path& path, NetworkEntity entity) {
  // A missing file or an empty header gives an empty master with has_fixed_column false. Headers
  // match case-insensitively after trimming, and the first duplicate wins; the identifier falls
  // back to the first column when its header is missing. Read errors from read_csv_table are not
  // caught here.
  NetworkMaster master;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return master;
  const io::CsvTable table = io::read_csv_table(path);
  if (table.header.empty()) return master;
  const auto& columns = columns_of(entity);
  std::map<std::string, std::size_t> position;  // lower-case trimmed header → first column
  for (std::size_t i = 0; i < table.header.size(); ++i)
    position.emplace(ascii_lower(trim_unicode_whitespace(table.header[i])), i);
  auto find = [&](const std::string& column) -> std::optional<std::size_t> {
    auto it = position.find(ascii_lower(column));
    return it == position.end() ? std::nullopt : std::optional(it->second);
  };
  const std::size_t id_column = find(columns[0]).value_or(0);
  master.has_fixed_column = find("IsFixed").has_value();
  for (const io::CsvRow& row : table.rows) {
    auto cell = [&](std::optional<std::size_t> at) -> std::string_view {
      return at && *at < row.size() ? std::string_view(row[*at]) : std::string_view();
    };
    const std::string id(trim_unicode_whitespace(cell(id_column)));
    if (id.empty()) continue;
    NetworkRecord record(columns.size(), nullptr);
    record[0] = id;
    for (std::size_t c = 1; c < columns.size(); ++c) {
      const std::string& column = columns[c];
      const std::string_view text = cell(find(column));
      const std::string_view trimmed = trim_unicode_whitespace(text);
      if (is_coordinate_column(column)) {
        if (auto v = parse_finite_number(text)) record[c] = *v;
      } else if (column == "IsActive" || column == "IsCandidate" || column == "IsFixed") {
        // Unreadable or missing flags fall back to 1 for IsActive and IsCandidate but to 0 for
        // IsFixed. For example, a store master without IsActive makes every store active.
        const int fallback = column == "IsFixed" ? 0 : 1;
        record[c] = trimmed == "0" ? 0 : trimmed == "1" ? 1 : fallback;
      } else if (column == "OpenDate" || column == "CloseDate") {
        // Dates are kept as trimmed text without being checked.
        record[c] = std::string(trimmed);
      } else {
        record[c] = clean_text(text);
      }
    }
    master.records.push_back(std::move(record));
  }
  return master;
}

// Keeps the record order. Integers, which are the flags, are written with to_string and other
// numbers with format_coordinate, before canonical_network_csv renders the table.
std::string network_records_csv(const std::vector<NetworkRecord>& records, NetworkEntity entity) {
  io::CsvTable table{columns_of(entity), {}};
  table.rows.reserve(records.size());
  for (const NetworkRecord& record : records) {
    io::CsvRow row;
    row.reserve(record.size());
    for (const Json& value : record) {
      if (value.is_null()) {
        row.emplace_back();
      } else if (value.is_string()) {
        row.push_back(value.get<std::string>());
      } else if (value.is_number_integer()) {
        row.push_back(std::to_string(value.get<std::int64_t>()));
      } else {
        row.push_back(format_coordinate(value.get<double>()));
      }
    }
    table.rows.push_back(std::move(row));
  }
  return canonical_network_csv(table);
}

// An empty function clears the hook.
void set_network_validation_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  validation_hook = std::move(hook);
}

// ---- the workbook ------------------------------------------------------------------

NetworkValidationOutcome validate_network_workbook([[maybe_unused]] int year, std::string_view content,
                                                   const std::optional<std::filesystem::path>& baseline_store,
                                                   const std::optional<std::filesystem::path>& baseline_district) {
  NetworkValidationOutcome outcome;
  NetworkValidation& validation = outcome.validation;
  NetworkIssueCollector errors, warnings;
  // A container failure returns only its errors, with valid false and an empty summary.
  if (!validate_network_container(content, errors)) {
    validation.errors = errors.finalise();
    validation.valid = false;
    return outcome;
  }

  std::vector<NetworkRecord> stores, districts;
  try {
    io::XlsxWorkbook workbook = io::XlsxWorkbook::from_bytes(std::string(content), io::MAX_XLSX_ENTRY_BYTES);
    std::vector<std::string> names;
    for (const io::SheetInfo& sheet : workbook.sheets()) names.push_back(sheet.name);
    // With wrong sheets, nothing is parsed, so the active-store and district-required errors below
    // fire as well.
    if (names != EXPECTED_SHEETS) {
      NetworkValidationIssue i = make_issue(
          "invalid_sheet_contract", "Sayfalar tam ve sıralı olarak Mağazalar, İlçeler, Kullanım ve Kontrol olmalıdır.");
      i.examples = Json(names);
      errors.add(std::move(i));
    } else {
      // Shared by both sheets, so a shared string used on both is judged once.
      io::CellTextMemo texts;
      for (auto [entity, sheet, records] : {std::tuple{NetworkEntity::store, STORE_SHEET, &stores},
                                            std::tuple{NetworkEntity::district, DISTRICT_SHEET, &districts}}) {
        // The sheet exists here because the names matched EXPECTED_SHEETS.
        io::SheetReader reader = workbook.read_sheet(*workbook.find_sheet(sheet));
        SheetParser(entity, sheet, workbook.date1904(), texts, errors, warnings).parse(reader, *records);
      }
    }
  } catch (const std::exception& e) {
    // Records parsed before the failure stay in `stores` and `districts` and are counted below.
    errors.add(make_issue("workbook_open_failed", std::string("Çalışma kitabı açılamadı: ") + e.what()));
  }

  NetworkValidationSummary& summary = validation.summary;
  summary.store_count = static_cast<std::int64_t>(stores.size());
  // Counts only flags that are exactly 1.
  summary.active_store_count = count_flag(stores, NetworkEntity::store, "IsActive");
  summary.district_count = static_cast<std::int64_t>(districts.size());
  summary.candidate_district_count = count_flag(districts, NetworkEntity::district, "IsCandidate");
  summary.fixed_district_count = count_flag(districts, NetworkEntity::district, "IsFixed");
  if (summary.active_store_count < 1) {
    NetworkValidationIssue i = make_issue("active_store_required", "En az bir IsActive=1 mağaza bulunmalıdır.");
    i.sheet = STORE_SHEET;
    errors.add(std::move(i));
  }
  if (districts.empty()) {
    NetworkValidationIssue i = make_issue("district_required", "En az bir ilçe kaydı bulunmalıdır.");
    i.sheet = DISTRICT_SHEET;
    errors.add(std::move(i));
  } else if (districts.size() != REFERENCE_DISTRICT_COUNT) {
    NetworkValidationIssue i = make_issue("district_count_not_922", "İlçe sayısı " + std::to_string(districts.size()) +
                                                                        "; beklenen referans sayı 922.");
    i.sheet = DISTRICT_SHEET;
    i.count = static_cast<std::int64_t>(districts.size());
    warnings.add(std::move(i));
  }

  {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = validation_hook;
    }
    if (hook) hook();
  }
  // A baseline that cannot be read (a damaged master file) leaves the
  // comparison out (no baseline counts) rather than showing every record
  // as new.
  try {
    // An absent baseline path or a missing file gives an empty master, so every parsed record
    // counts as added. A read exception instead leaves the baseline counts and diffs at their
    // defaults.
    const NetworkMaster base_stores =
        baseline_store ? read_network_master(*baseline_store, NetworkEntity::store) : NetworkMaster{};
    const NetworkMaster base_districts =
        baseline_district ? read_network_master(*baseline_district, NetworkEntity::district) : NetworkMaster{};
    // The diff runs even when errors were found, so the summary shows the comparison for an
    // invalid upload too.
    Diff store_diff = diff_records(base_stores.records, stores, NetworkEntity::store);
    Diff district_diff = diff_records(base_districts.records, districts, NetworkEntity::district);
    summary.base_store_count = static_cast<std::int64_t>(base_stores.records.size());
    summary.base_district_count = static_cast<std::int64_t>(base_districts.records.size());
    summary.stores = store_diff.counts;
    summary.districts = district_diff.counts;
    summary.samples.stores = std::move(store_diff.samples);
    summary.samples.districts = std::move(district_diff.samples);
  } catch (const std::exception&) {
  }

  validation.errors = errors.finalise();
  validation.warnings = warnings.finalise();
  // Warnings never block; validity depends on errors alone.
  validation.valid = validation.errors.empty();
  if (validation.valid) {
    // store_list keeps only IsActive=1 stores, while district_list repeats the district master.
    std::vector<NetworkRecord> active;
    const std::size_t flag = column_index(NetworkEntity::store, "IsActive");
    for (const NetworkRecord& r : stores)
      if (is_flag_one(r[flag])) active.push_back(r);
    const std::string district_csv = network_records_csv(districts, NetworkEntity::district);
    outcome.canonical_files["store_master"] = network_records_csv(stores, NetworkEntity::store);
    outcome.canonical_files["district_master"] = district_csv;
    outcome.canonical_files["store_list"] = network_records_csv(active, NetworkEntity::store);
    outcome.canonical_files["district_list"] = district_csv;
  }
  return outcome;
}

}  // namespace velotrasan
