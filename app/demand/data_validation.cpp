/*
 * Checks an uploaded pair of demand workbooks (frequency and pallet) for one year against the
 * year's expected store list. When both parse cleanly, it also produces canonical replacement
 * workbooks. validate_import_pair loads the expected store identifiers and runs DemandParser on
 * each upload; the parser reads the first worksheet's StoreID and twelve month columns and records
 * problems in a shared IssueCollector. Only if both parses are complete does the pair get
 * cross-checked cell by cell and compared with the stored baseline workbooks, which reports
 * changes and a possible exchange of the two files. Errors block the import, warnings do not, and
 * canonical workbooks are written only when no error was collected.
 */
#include "app/demand/data_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "app/core/errors.h"
#include "app/core/json_canonical.h"
#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/demand/data_catalog.h"
#include "app/io/cell_values.h"
#include "app/io/csv.h"
#include "app/io/text_cells.h"
#include "app/io/xlsx_container_check.h"
#include "app/io/xlsx_reader.h"
#include "app/io/xlsx_writer.h"
#include "app/io/zip_container.h"
#include "app/network/network_catalog.h"

namespace velotrasan {

namespace {

using Values = std::map<std::string, std::map<std::string, std::int64_t>>;

// These caps limit only the examples attached to a finding; its count always covers every case
// found.
constexpr std::size_t STORE_SET_EXAMPLES = 20;
constexpr std::size_t CROSS_CHECK_EXAMPLES = 20;
constexpr std::size_t DUPLICATE_HEADER_EXAMPLES = 10;
constexpr std::size_t WRONG_MONTH_EXAMPLES = 12;
// Rows allowed in the sheet's declared dimension beyond one per expected store. For example, with
// 400 expected stores, a dimension ending after row 1400 is rejected before any row is read.
constexpr std::uint32_t EXTRA_ROWS_ALLOWED = 1000;

std::string two_digits(unsigned n) {
  char buf[8];
  // Zero-pads a month number to two digits; for example, 3 becomes "03".
  std::snprintf(buf, sizeof buf, "%02u", n);
  return buf;
}

bool is_blank_text(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// ---- cells --------------------------------------------------------------------

using io::CellKind;
using io::cell_identifier;
using io::cell_text;
using io::classify;
using io::is_blank_cell;
using io::RowCells;

// ---- findings -----------------------------------------------------------------------

Json sorted_examples(std::vector<std::string> items, std::size_t limit) {
  // Works on a sorted copy so the examples come out in a fixed order. With 30 items and a limit of
  // 20, the 20 smallest in byte order are kept.
  std::sort(items.begin(), items.end());
  Json out = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out.push_back(items[i]);
  return out;
}

ValidationIssue issue(std::string code, std::string message) {
  ValidationIssue i;
  i.code = std::move(code);
  i.message = std::move(message);
  return i;
}

// ---- the year's stores -----------------------------------------------------------

struct ExpectedStores {
  // `ids` keeps the store list order, which is used for comparisons and canonical output; `set`
  // serves membership tests when the store sets are compared.
  std::vector<std::string> ids;
  std::set<std::string> set;
};

// ---- reading a baseline workbook ------------------------------------------------

// Reads a stored demand workbook strictly; throws ValueError with the reason.
Values read_baseline_values(const std::filesystem::path& path, int year, const ExpectedStores& expected) {
  const std::vector<std::string> months = expected_months(year);
  // Baseline workbooks are opened with eight times the per-entry cap that DemandParser uses for
  // uploads.
  io::XlsxWorkbook workbook = io::XlsxWorkbook::open(path, io::MAX_XLSX_ENTRY_BYTES * 8);
  const io::SheetInfo* sheet = workbook.first_worksheet();
  if (!sheet) throw ValueError("Çalışma kitabında sayfa yok.");
  const bool date1904 = workbook.date1904();
  io::SheetReader reader = workbook.read_sheet(*sheet);
  const io::Row* row = reader.next();

  std::vector<std::string> headers;
  // Headers are taken only when the first physical row is row 1. Otherwise they stay empty and the
  // layout check below throws.
  if (row && row->index == 1) {
    for (const io::Cell& cell : row->cells) {
      // Headers are placed by column reference, so a gap leaves an empty string at its position.
      // Trailing empty headers are then trimmed, so a header row ending at M still counts 13.
      if (cell.ref.column > headers.size()) headers.resize(cell.ref.column);
      headers[cell.ref.column - 1] = is_blank_cell(&cell) ? "" : cell_text(&cell, date1904);
    }
    row = reader.next();
  }
  while (!headers.empty() && is_blank_text(headers.back())) headers.pop_back();
  // The baseline layout is strict: exactly 13 columns, a StoreID-style header first, then the
  // twelve months of the year in order.
  if (headers.size() != 13 || !is_store_id_header_key(header_key(headers[0])))
    throw ValueError("İlk kolon kimlik ve ardından tam 12 ay kolonu bulunmalıdır.");
  for (std::size_t m = 0; m < 12; ++m)
    if (trim_unicode_whitespace(headers[m + 1]) != months[m])
      throw ValueError(std::to_string(year) + " için ay kolonları eksik, fazla veya sırasız.");

  Values values;
  RowCells cells(13);
  std::uint32_t expected_row = 2;
  for (; row; row = reader.next()) {
    // A row missing from the sheet between two rows is a blank row.
    if (row->index > expected_row) throw ValueError(std::to_string(expected_row) + ". satırda StoreID boş.");
    // expected_row always holds the next row number. The first data row must be row 2, and any
    // skipped row number is reported as a blank StoreID.
    expected_row = row->index + 1;
    cells.load(row);
    std::string store_id = cell_identifier(cells.at(1), date1904);
    // Unlike DemandParser, the first bad cell aborts the whole read with a message that names the
    // store and month; nothing is collected.
    if (store_id.empty()) throw ValueError(std::to_string(row->index) + ". satırda StoreID boş.");
    if (values.count(store_id)) throw ValueError("Yinelenen StoreID var: " + store_id);
    auto& store_values = values[store_id];
    for (std::uint32_t m = 0; m < 12; ++m) {
      const io::Cell* cell = cells.at(m + 2);
      const std::string where = store_id + "/" + months[m] + " hücresi ";
      CellKind kind = classify(cell);
      if (kind == CellKind::formula) throw ValueError(where + "formül içeriyor.");
      if (is_blank_cell(cell)) throw ValueError(where + "boş.");
      if (kind != CellKind::number) throw ValueError(where + "sayısal değil.");
      const double v = cell->number;
      if (!std::isfinite(v)) throw ValueError(where + "sonlu değil.");
      if (v < 0 || v != std::floor(v)) throw ValueError(where + "negatif veya kesirli.");
      if (v > static_cast<double>(MAX_DEMAND_VALUE)) throw ValueError(where + "izin verilen üst sınırı aşıyor.");
      store_values[months[m]] = static_cast<std::int64_t>(v);
    }
  }

  std::vector<std::string> missing, extra;
  // Both directions are checked, so the baseline must hold exactly the expected store set. At most
  // five identifiers of each kind are quoted in the message.
  for (const std::string& id : expected.set)
    if (!values.count(id)) missing.push_back(id);
  for (const auto& [id, unused] : values)
    if (!expected.set.count(id)) extra.push_back(id);
  if (!missing.empty() || !extra.empty())
    throw ValueError("StoreID kümesi referans listeyle eşleşmiyor; eksik=" + quoted_list(missing, 5) +
                     ", fazla=" + quoted_list(extra, 5) + ".");
  return values;
}

Values load_baseline(const std::filesystem::path& path, int year, const ExpectedStores& expected) {
  const std::string name = path.filename().string();
  std::error_code ec;
  // Passing ec makes a failed status check count as a missing baseline instead of a filesystem
  // exception.
  if (!std::filesystem::is_regular_file(path, ec)) throw ValueError("Karşılaştırma tabanı bulunamadı: " + name);
  try {
    return read_baseline_values(path, year, expected);
  } catch (const std::exception& e) {
    throw ValueError(name + " karşılaştırma tabanı geçersiz: " + e.what());
  }
}

// Returns 0 when either the store or the month is absent.
std::int64_t value_or_zero(const Values& values, const std::string& store, const std::string& month) {
  auto row = values.find(store);
  if (row == values.end()) return 0;
  auto cell = row->second.find(month);
  return cell == row->second.end() ? 0 : cell->second;
}

// How far the new pair lies from the baseline cell by cell (sum of the
// absolute differences of both kinds): as uploaded, and as if its two files
// had been exchanged.
struct SwapDistances {
  std::int64_t straight = 0;
  std::int64_t exchanged = 0;
};

// Throws if either baseline path is missing or unreadable; validate_import_pair turns that into a
// warning. Distances, cell changes and totals cover only expected stores and the year's twelve
// months, and both kinds must be present in `after`.
ChangeSummary compare_with_baseline(int year, const ExpectedStores& expected,
                                    const std::map<DataKind, std::filesystem::path>& baseline_paths,
                                    const std::map<DataKind, const Values*>& after, SwapDistances& distances) {
  std::map<DataKind, Values> before;
  for (DataKind kind : DATA_KINDS) {
    auto it = baseline_paths.find(kind);
    if (it == baseline_paths.end())
      throw ValueError("Karşılaştırma tabanı bulunamadı: " + demand_filename(kind, year));
    before[kind] = load_baseline(it->second, year, expected);
  }
  const std::vector<std::string> months = expected_months(year);
  for (const std::string& store : expected.ids) {
    for (const std::string& month : months) {
      const std::int64_t fb = value_or_zero(before[DataKind::frequency], store, month);
      const std::int64_t pb = value_or_zero(before[DataKind::pallet], store, month);
      const std::int64_t fa = value_or_zero(*after.at(DataKind::frequency), store, month);
      const std::int64_t pa = value_or_zero(*after.at(DataKind::pallet), store, month);
      // Worked example for one cell: baseline frequency 2 and pallets 10, upload frequency 10 and
      // pallets 2. This gives straight |10−2|+|2−10| = 16 and exchanged |10−10|+|2−2| = 0.
      distances.straight += std::llabs(fa - fb) + std::llabs(pa - pb);
      distances.exchanged += std::llabs(fa - pb) + std::llabs(pa - fb);
    }
  }
  ChangeSummary changes;
  std::map<DataKind, std::array<std::int64_t, 12>> before_totals, after_totals;
  std::size_t changed_total = 0;
  for (DataKind kind : DATA_KINDS) {
    auto& bt = before_totals[kind];
    auto& at = after_totals[kind];
    bt.fill(0);
    at.fill(0);
    // The reference picks which kind's change counter the loop below increments.
    std::int64_t& changed =
        kind == DataKind::frequency ? changes.frequency_changed_cells : changes.pallet_changed_cells;
    for (const std::string& store : expected.ids) {
      for (std::size_t m = 0; m < 12; ++m) {
        const std::int64_t b = value_or_zero(before[kind], store, months[m]);
        const std::int64_t a = value_or_zero(*after.at(kind), store, months[m]);
        bt[m] += b;
        at[m] += a;
        if (a == b) continue;
        ++changed;
        ++changed_total;
        // The cap on cell examples is shared by both kinds and frequency is filled first. Many
        // frequency changes can therefore leave no room for pallet examples.
        if (changes.cells.size() < MAX_CHANGE_EXAMPLES) {
          CellChange c;
          c.kind = kind;
          c.store_id = store;
          c.month = months[m];
          c.before = b;
          c.after = a;
          c.delta = a - b;
          changes.cells.push_back(std::move(c));
        }
      }
    }
  }
  std::int64_t fb = 0, fa = 0, pb = 0, pa = 0;
  for (std::size_t m = 0; m < 12; ++m) {
    MonthlyChange mc;
    mc.month = months[m];
    mc.frequency_before = before_totals[DataKind::frequency][m];
    mc.frequency_after = after_totals[DataKind::frequency][m];
    mc.frequency_delta = mc.frequency_after - mc.frequency_before;
    mc.pallet_before = before_totals[DataKind::pallet][m];
    mc.pallet_after = after_totals[DataKind::pallet][m];
    mc.pallet_delta = mc.pallet_after - mc.pallet_before;
    fb += mc.frequency_before;
    fa += mc.frequency_after;
    pb += mc.pallet_before;
    pa += mc.pallet_after;
    changes.monthly.push_back(std::move(mc));
  }
  changes.frequency_annual_delta = fa - fb;
  changes.pallet_annual_delta = pa - pb;
  // Marks the example list as incomplete whenever more cells changed than were kept.
  changes.cells_truncated = changed_total > changes.cells.size();
  return changes;
}

// Each of the year's months starts at 0, so a month without values still appears. Every store in
// `values` is summed, including any not on the expected list. Months outside the year are ignored.
DemandTotals totals_of(const Values& values, const std::vector<std::string>& months) {
  DemandTotals totals;
  for (const std::string& month : months) totals.monthly_totals[month] = 0;
  for (const auto& [store, row] : values)
    for (const auto& [month, value] : row)
      if (auto it = totals.monthly_totals.find(month); it != totals.monthly_totals.end()) it->second += value;
  for (const auto& [month, total] : totals.monthly_totals) totals.annual_total += total;
  return totals;
}

}  // namespace

// ---- building blocks ----------------------------------------------------------------

std::vector<std::string> expected_months(int year) {
  std::vector<std::string> months;
  char buf[16];
  // Produces "YYYY-01" through "YYYY-12"; %04d zero-pads the year to four digits.
  for (unsigned m = 1; m <= 12; ++m) {
    std::snprintf(buf, sizeof buf, "%04d-%s", year, two_digits(m).c_str());
    months.emplace_back(buf);
  }
  return months;
}

bool is_month_header(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // Accepts exactly four digits, a hyphen and two digits after trimming, with a month of 01–12.
  // The year is not checked here, which lets read_sheet report another year's columns as
  // wrong_year_month_columns instead of ignoring them.
  if (text.size() != 7 || text[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6})
    if (text[i] < '0' || text[i] > '9') return false;
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  return month >= 1 && month <= 12;
}

std::string header_key(std::string_view text) {
  std::string key = caseless_key(clean_text(text));
  // Dotless ı is read as i: "MAĞAZA ADI", "Mağaza Adı" and "magaza adi"
  // name the same column whichever i the writer's keyboard gave.
  static constexpr std::string_view DOTLESS_I = "\xC4\xB1";
  // Each replacement shortens the key by one byte. The search resumes at the replaced position,
  // which now holds a plain i, so it cannot match again.
  for (auto at = key.find(DOTLESS_I); at != std::string::npos; at = key.find(DOTLESS_I, at)) key.replace(at, 2, "i");
  return key;
}

bool is_store_id_header_key(std::string_view key) {
  // The argument must already be a key produced by header_key; raw header text is not compared
  // here.
  return key == "mağaza" || key == "magaza" || key == "storeid";
}

// Hands MAX_REPORTED_ISSUES and the Turkish notice text for omitted findings to BoundedIssueList.
IssueCollector::IssueCollector()
    : BoundedIssueList(MAX_REPORTED_ISSUES,
                       "ek bulgu yanıt boyutunu sınırlamak için gösterilmedi. Dosyayı düzelttikten sonra yeniden "
                       "doğrulayın.") {}

namespace {

ValidationIssue container_issue(const std::string& reason, DataKind kind) {
  ValidationIssue i = issue("invalid_xlsx_container", "Dosya geçerli ve güvenli bir .xlsx değil: " + reason);
  i.kind = kind;
  return i;
}

}  // namespace

// A check on the raw bytes only. It returns false after recording one invalid_xlsx_container issue
// tagged with the kind.
bool validate_xlsx_container(std::string_view content, DataKind kind, IssueCollector& errors) {
  if (auto problem = io::xlsx_container_problem(content)) {
    errors.add(container_issue(*problem, kind));
    return false;
  }
  return true;
}

// ---- expected stores ----------------------------------------------------------------

std::vector<std::string> read_store_list_ids(const std::filesystem::path& store_list) {
  // Reads identifiers from the first column after normalisation. A list without columns, without
  // rows, with any blank identifier, or with two rows normalising to the same identifier throws
  // ValueError. Callers therefore always get a non-empty list of distinct identifiers in file
  // order.
  io::CsvTable table = io::read_csv_table(store_list);
  if (table.header.empty()) throw ValueError("Mağaza listesinde kolon bulunamadı.");
  std::vector<std::string> ids;
  ids.reserve(table.rows.size());
  for (const io::CsvRow& row : table.rows) ids.push_back(normalize_id(row.empty() ? std::string() : row[0]));
  if (ids.empty() || std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); }))
    throw ValueError("Mağaza listesi boş veya geçersiz kimlik içeriyor.");
  std::set<std::string> seen;
  for (const std::string& id : ids)
    if (!seen.insert(id).second)
      throw ValueError("Mağaza listesi normalizasyon sonrasında yinelenen kimlik içeriyor.");
  return ids;
}

std::vector<std::string> load_expected_store_ids(const Settings& settings, int year) {
  NetworkCatalog network(settings);
  // Errors from the network snapshot and from the CSV read propagate to the caller.
  NetworkSnapshot snapshot = *network.network_snapshot(year, true);
  return read_store_list_ids(snapshot.store_list_path);
}

// ---- one workbook -----------------------------------------------------------------

namespace {

// Single-use parser for one upload. run opens the bytes as a ZIP archive, checks the container,
// opens the first worksheet and reads it. Issues go to the shared collector tagged with the kind,
// and with the sheet name once it is known. result_ is moved out at every return, so each instance
// serves exactly one run.
class DemandParser {
public:
  DemandParser(DataKind kind, int year, const std::vector<std::string>& expected_ids, IssueCollector& errors)
      : kind_(kind), year_(year), months_(expected_months(year)), expected_(expected_ids), errors_(errors) {
    result_.kind = kind;
  }

  ParsedDemand run(std::string_view content) {
    std::optional<io::ZipArchive> archive;
    try {
      // from_bytes receives its own std::string copy of the uploaded content.
      archive.emplace(io::ZipArchive::from_bytes(std::string(content)));
    } catch (const std::exception& e) {
      errors_.add(container_issue(e.what(), kind_));
      return std::move(result_);
    }
    // The container is checked on the opened archive before a workbook is built from it.
    if (auto problem = io::xlsx_container_problem(*archive)) {
      errors_.add(container_issue(*problem, kind_));
      return std::move(result_);
    }
    std::optional<io::XlsxWorkbook> workbook;
    std::optional<io::SheetReader> reader;
    try {
      // The archive is moved into the workbook and must not be used after this.
      workbook.emplace(std::move(*archive), io::MAX_XLSX_ENTRY_BYTES);
      const io::SheetInfo* sheet = workbook->first_worksheet();
      if (!sheet) throw ValueError("Çalışma kitabında sayfa yok.");
      reader.emplace(workbook->read_sheet(*sheet));
    } catch (const std::exception& e) {
      add(issue("workbook_open_failed", std::string("Çalışma kitabı açılamadı: ") + e.what()));
      return std::move(result_);
    }
    // From here on, issues added through add() also carry the sheet name; container and open
    // failures above do not.
    result_.sheet = reader->sheet().name;
    try {
      // An exception thrown mid-read discards any completeness the read would have reported;
      // values already stored in result_ are kept.
      complete_ = read_sheet(*workbook, *reader);
    } catch (const std::exception& e) {
      // The sheet broke off while being read (damaged XML, inflating error).
      add(issue("workbook_open_failed", std::string("Çalışma kitabı açılamadı: ") + e.what()));
      complete_ = false;
    }
    result_.complete = complete_;
    return std::move(result_);
  }

private:
  void add(ValidationIssue i) {
    i.kind = kind_;
    if (!result_.sheet.empty()) i.sheet = result_.sheet;
    errors_.add(std::move(i));
  }

  ValidationIssue cell_issue(std::string code, std::string message, std::uint32_t row, std::string column) {
    ValidationIssue i = issue(std::move(code), std::move(message));
    i.row = row;
    i.column = std::move(column);
    return i;
  }

  // Returns whether the sheet was read without any error of its own.
  bool read_sheet(io::XlsxWorkbook& workbook, io::SheetReader& reader) {
    const bool date1904 = workbook.date1904();
    std::optional<io::CellRange> dimension;
    // The declared dimension bounds the header width and the row count. Without a usable one, the
    // sheet is rejected instead of being scanned without limits.
    if (reader.dimension()) dimension = io::parse_range_ref(*reader.dimension());
    if (!dimension || dimension->last.row < 1 || dimension->last.column < 1) {
      add(issue("workbook_dimensions_invalid", "İlk sayfanın satır/kolon boyutu belirlenemedi."));
      return false;
    }
    const std::uint32_t width = dimension->last.column;
    if (width > io::MAX_WORKSHEET_COLUMNS || dimension->last.row > expected_.size() + EXTRA_ROWS_ALLOWED) {
      add(issue("workbook_dimensions_exceeded",
                "İlk sayfadaki kullanılan satır/kolon alanı beklenen şablondan çok büyük."));
      return false;
    }

    // Header row.
    RowCells cells(width);
    const io::Row* row = reader.next();
    const bool has_header = row && row->index == 1;
    // When row 1 is absent, cells are loaded empty, so every header reads as absent and the
    // StoreID check below fails.
    cells.load(has_header ? row : nullptr);
    bool complete = true;
    std::map<std::string, int> key_counts;
    std::vector<std::uint32_t> store_columns;
    std::map<std::string, std::uint32_t> month_columns;
    for (std::uint32_t column = 1; column <= width; ++column) {
      const io::Cell* cell = cells.at(column);
      // An over-long header text only by its first bytes: no header the
      // parser looks for comes near that length.
      const std::string text = classify(cell) == CellKind::text ? std::string(io::bounded_cell_text(cell->text))
                                                                : cell_text(cell, date1904);
      // Absent cells get no key, so gaps between headers are not counted as duplicate empty
      // headers.
      const std::string key = classify(cell) == CellKind::absent ? "" : header_key(text);
      if (!key.empty()) ++key_counts[key];
      if (is_store_id_header_key(key)) store_columns.push_back(column);
      // Month headers are keyed by their trimmed text. A repeated month keeps its last column, and
      // the same repeat is also reported as duplicate_columns.
      if (is_month_header(text)) month_columns[std::string(trim_unicode_whitespace(text))] = column;
    }
    std::vector<std::string> duplicated;
    for (const auto& [key, count] : key_counts)
      if (count > 1) duplicated.push_back(key);
    if (!duplicated.empty()) {
      ValidationIssue i = issue("duplicate_columns", "Yinelenen kolon başlıkları var.");
      i.count = static_cast<std::int64_t>(duplicated.size());
      i.examples = sorted_examples(duplicated, DUPLICATE_HEADER_EXAMPLES);
      add(std::move(i));
      complete = false;
    }
    // Zero or several StoreID columns stop the read at once, since no data row could be keyed.
    if (store_columns.size() != 1) {
      add(issue("store_id_column_invalid", "İlk sayfada tam olarak bir StoreID kolonu bulunmalıdır."));
      return false;
    }
    const std::uint32_t store_column = store_columns.front();
    std::vector<std::string> missing_months, wrong_months;
    std::array<std::uint32_t, 12> month_column{};
    for (std::size_t m = 0; m < 12; ++m) {
      auto it = month_columns.find(months_[m]);
      if (it == month_columns.end()) {
        missing_months.push_back(months_[m]);
      } else {
        month_column[m] = it->second;
      }
    }
    // Takes "YYYY-" from the first expected month, so any month header whose first five characters
    // differ belongs to another year.
    const std::string year_prefix = months_[0].substr(0, 5);
    // A month of another year is reported even when all twelve months of the chosen year are
    // present.
    for (const auto& [text, column] : month_columns)
      if (text.compare(0, 5, year_prefix) != 0) wrong_months.push_back(text);
    bool months_ok = true;
    if (!missing_months.empty()) {
      ValidationIssue i =
          issue("missing_month_columns", std::to_string(year_) + " için 12 ay kolonunun tamamı zorunludur.");
      i.count = static_cast<std::int64_t>(missing_months.size());
      i.examples = Json(missing_months);
      add(std::move(i));
      months_ok = false;
    }
    if (!wrong_months.empty()) {
      ValidationIssue i = issue("wrong_year_month_columns", "Dosyada seçilen yıla ait olmayan ay kolonları var.");
      i.count = static_cast<std::int64_t>(wrong_months.size());
      i.examples = sorted_examples(wrong_months, WRONG_MONTH_EXAMPLES);
      add(std::move(i));
      months_ok = false;
    }
    // Data rows are read only with a complete month map, so every entry of month_column below is a
    // real column.
    if (!months_ok) return false;

    // Data rows (the header's cells are not used past this point).
    if (has_header) row = reader.next();
    std::unordered_map<std::string, std::uint32_t> first_row;
    for (; row; row = reader.next()) {
      if (row->index < 2) continue;
      cells.load(row);
      const io::Cell* store_cell = cells.at(store_column);
      bool blank = texts_.is_blank(store_cell);
      // A row is skipped only when its StoreID and all twelve month cells are blank, so empty
      // trailing rows are not reported as blank StoreIDs. Other columns are never read.
      for (std::size_t m = 0; m < 12 && blank; ++m) blank = texts_.is_blank(cells.at(month_column[m]));
      if (blank) continue;
      if (classify(store_cell) == CellKind::formula) {
        add(cell_issue("formula_not_allowed", "StoreID formül olamaz.", row->index, "StoreID"));
        complete = false;
        continue;
      }
      // A shared string is normalised once for all the rows that show it; a
      // raw text over io::MAX_RAW_CELL_TEXT_BYTES is never normalised.
      const std::optional<std::string> identifier = texts_.identifier(store_cell, date1904);
      // nullopt means the cell could not be turned into an identifier; an empty string means a
      // blank one. The two are reported under different codes.
      if (!identifier) {
        add(cell_issue("invalid_store_id", "StoreID geçersiz veya çok uzun metin içeriyor.", row->index, "StoreID"));
        complete = false;
        continue;
      }
      const std::string& store_id = *identifier;
      if (store_id.empty()) {
        add(cell_issue("blank_store_id", "StoreID boş bırakılamaz.", row->index, "StoreID"));
        complete = false;
        continue;
      }
      // first_row records where each store first appears. A repeat is reported with both row
      // numbers and its values are skipped, so the first occurrence stands.
      auto [seen, inserted] = first_row.emplace(store_id, row->index);
      if (!inserted) {
        ValidationIssue i = cell_issue("duplicate_store_id", "StoreID birden fazla satırda bulunuyor: " + store_id,
                                       row->index, "StoreID");
        i.store_id = store_id;
        i.examples = Json::array({seen->second, row->index});
        add(std::move(i));
        complete = false;
        continue;
      }
      // The store's entry is created before its cells are checked, so a store whose cells all fail
      // still appears in values, with fewer than twelve months.
      auto& store_values = result_.values[store_id];
      for (std::size_t m = 0; m < 12; ++m) {
        const io::Cell* cell = cells.at(month_column[m]);
        auto problem = month_cell_problem(cell);
        if (!problem) {
          // The cast is exact, because month_cell_problem has already required a finite,
          // non-negative whole number no larger than MAX_DEMAND_VALUE.
          store_values[months_[m]] = static_cast<std::int64_t>(cell->number);
          continue;
        }
        ValidationIssue i = cell_issue(problem->first, problem->second, row->index,
                                       io::column_letters(month_column[m]));
        i.store_id = store_id;
        i.month = months_[m];
        add(std::move(i));
        complete = false;
      }
    }

    // Store set.
    std::set<std::string> expected_set(expected_.begin(), expected_.end());
    std::vector<std::string> missing_ids, extra_ids;
    for (const std::string& id : expected_)
      if (!first_row.count(id)) missing_ids.push_back(id);
    for (const auto& [id, unused] : first_row)
      if (!expected_set.count(id)) extra_ids.push_back(id);
    if (!missing_ids.empty()) {
      ValidationIssue i = issue("missing_store_ids",
                                "Mağaza listesinde olup talep dosyasında bulunmayan StoreID değerleri var.");
      i.count = static_cast<std::int64_t>(missing_ids.size());
      i.examples = sorted_examples(missing_ids, STORE_SET_EXAMPLES);
      add(std::move(i));
      complete = false;
    }
    if (!extra_ids.empty()) {
      ValidationIssue i =
          issue("extra_store_ids", "Talep dosyasında mağaza listesinde bulunmayan StoreID değerleri var.");
      i.count = static_cast<std::int64_t>(extra_ids.size());
      i.examples = sorted_examples(extra_ids, STORE_SET_EXAMPLES);
      add(std::move(i));
      complete = false;
    }
    return complete;
  }

  // (code, message) of the first rule a month cell breaks, or nullopt.
  std::optional<std::pair<std::string, std::string>> month_cell_problem(const io::Cell* cell) {
    // Rules are tested in the order formula, blank, type, finite, sign, whole, upper bound, and
    // only the first broken rule is returned. For example, -2.5 yields negative_demand, not
    // fractional_demand.
    const CellKind kind = classify(cell);
    if (kind == CellKind::formula)
      return std::pair{"formula_not_allowed", "Aylık talep hücrelerinde formül kullanılamaz."};
    if (texts_.is_blank(cell))
      return std::pair{"blank_demand", "Aylık talep hücresi boş bırakılamaz; talep yoksa 0 yazın."};
    if (kind != CellKind::number)
      return std::pair{"non_numeric_demand", "Talep değeri Excel sayısı olmalıdır; metin kabul edilmez."};
    const double v = cell->number;
    if (!std::isfinite(v)) return std::pair{"non_finite_demand", "Talep değeri sonlu bir sayı olmalıdır."};
    if (v < 0) return std::pair{"negative_demand", "Talep değeri negatif olamaz."};
    if (v != std::floor(v)) return std::pair{"fractional_demand", "Talep değeri tam sayı olmalıdır."};
    if (v > static_cast<double>(MAX_DEMAND_VALUE))
      return std::pair{"demand_value_too_large", "Talep değeri en fazla 1.000.000.000 olabilir."};
    return std::nullopt;
  }

  DataKind kind_;
  int year_;
  std::vector<std::string> months_;
  // A reference: the identifier list given to the constructor must outlive the parser.
  const std::vector<std::string>& expected_;
  IssueCollector& errors_;
  io::CellTextMemo texts_;  // the judged shared strings of the workbook
  ParsedDemand result_;
  bool complete_ = false;
};

}  // namespace

ParsedDemand parse_demand(std::string_view content, DataKind kind, int year,
                          const std::vector<std::string>& expected_ids, IssueCollector& errors) {
  // A temporary parser is built for each call, which keeps run's one-use rule.
  return DemandParser(kind, year, expected_ids, errors).run(content);
}

// ---- canonical workbook ----------------------------------------------------------

std::string build_canonical_workbook(DataKind kind, int year, const std::vector<std::string>& store_ids,
                                     const Values& values, const std::filesystem::path& temp_dir) {
  // Writes the normalised workbook. Row 1 holds StoreID and the twelve months, followed by one row
  // per store in the given order, each month taking its value or 0.
  const std::vector<std::string> months = expected_months(year);
  io::XlsxWriterOptions options;
  options.temp_dir = temp_dir;
  return io::write_xlsx_bytes([&](io::XlsxWriter& writer) {
    io::XlsxSheetWriter& sheet = writer.add_sheet(kind == DataKind::frequency ? "Frekans" : "pallet");
    sheet.write_string({1, 1}, "StoreID");
    for (std::uint32_t m = 0; m < 12; ++m) sheet.write_string({1, m + 2}, months[m]);
    std::uint32_t r = 2;
    for (const std::string& id : store_ids) {
      sheet.write_string({r, 1}, id);
      for (std::uint32_t m = 0; m < 12; ++m)
        sheet.write_number({r, m + 2}, static_cast<double>(value_or_zero(values, id, months[m])));
      ++r;
    }
    sheet.freeze_panes({2, 2});
    // The filter covers A1 through column M on the last store row; three stores give A1:M4.
    sheet.autofilter({{1, 1}, {static_cast<std::uint32_t>(store_ids.size() + 1), 13}});
  }, options);
}

// ---- the pair ------------------------------------------------------------------------

ValidationOutcome validate_import_pair(const Settings& settings, int year, std::string_view frequency_content,
                                       std::string_view pallet_content,
                                       const std::optional<std::map<DataKind, std::filesystem::path>>& baseline_paths) {
  ValidationOutcome outcome;
  ImportValidation& validation = outcome.validation;
  ValidationSummary& summary = validation.summary;
  const std::vector<std::string> months = expected_months(year);
  summary.month_columns = months;
  IssueCollector errors, warnings;

  ExpectedStores expected;
  try {
    // Without the store list nothing else can be checked. The outcome is returned with this single
    // error, no parsing and no canonical files.
    expected.ids = load_expected_store_ids(settings, year);
  } catch (const std::exception& e) {
    validation.errors.push_back(
        issue("store_list_unavailable", std::string("Referans mağaza listesi doğrulanamadı: ") + e.what()));
    validation.valid = false;
    return outcome;
  }
  expected.set.insert(expected.ids.begin(), expected.ids.end());

  // Both files are parsed even when the first has errors, so a single response lists the problems
  // of both in the shared error collector.
  ParsedDemand frequency = parse_demand(frequency_content, DataKind::frequency, year, expected.ids, errors);
  ParsedDemand pallet = parse_demand(pallet_content, DataKind::pallet, year, expected.ids, errors);
  summary.store_count = static_cast<std::int64_t>(expected.ids.size());
  // Totals are reported even for incomplete parses, built from whatever values were read.
  summary.frequency = totals_of(frequency.values, months);
  summary.pallet = totals_of(pallet.values, months);

  const bool both_complete = frequency.complete && pallet.complete;
  // The cross-checks, the baseline comparison and the swap test need a value for every store and
  // month, so they run only when both parses are complete.
  if (both_complete) {
    CrossCheckSummary& cc = summary.cross_checks;
    Json pallet_only = Json::array(), frequency_only = Json::array(), frequency_above = Json::array(),
         zero_stores = Json::array();
    auto example = [](const std::string& store, const std::string& month, std::int64_t f, std::int64_t p) {
      return Json{{"store_id", store}, {"month", month}, {"frequency", f}, {"pallet", p}};
    };
    std::int64_t filled_cells = 0;
    for (const std::string& store : expected.ids) {
      bool all_zero = true;
      for (const std::string& month : months) {
        const std::int64_t f = value_or_zero(frequency.values, store, month);
        const std::int64_t p = value_or_zero(pallet.values, store, month);
        if (f != 0 || p != 0) all_zero = false;
        if (f != 0 || p != 0) ++filled_cells;
        // The post-increment counts every matching cell, but only the first 20 add an example. For
        // instance, the 21st such cell raises the count to 21 and adds nothing.
        if (p > 0 && f == 0 && cc.pallet_positive_frequency_zero++ < static_cast<std::int64_t>(CROSS_CHECK_EXAMPLES))
          pallet_only.push_back(example(store, month, f, p));
        if (f > 0 && p == 0 && cc.frequency_positive_pallet_zero++ < static_cast<std::int64_t>(CROSS_CHECK_EXAMPLES))
          frequency_only.push_back(example(store, month, f, p));
        if (f > p && cc.frequency_gt_pallet++ < static_cast<std::int64_t>(CROSS_CHECK_EXAMPLES))
          frequency_above.push_back(example(store, month, f, p));
      }
      if (all_zero && cc.all_year_zero_stores++ < static_cast<std::int64_t>(CROSS_CHECK_EXAMPLES))
        zero_stores.push_back(store);
    }
    auto finding = [](const char* code, const char* message, std::int64_t count, Json examples) {
      ValidationIssue i = issue(code, message);
      i.count = count;
      i.examples = std::move(examples);
      return i;
    };
    // Pallets without frequency is the one cross-check that is an error and blocks the import; the
    // other three findings are warnings.
    if (cc.pallet_positive_frequency_zero)
      errors.add(finding("pallet_without_frequency", "Palet talebi pozitifken sevkiyat frekansı 0 olan hücreler var.",
                         cc.pallet_positive_frequency_zero, pallet_only));
    if (cc.frequency_positive_pallet_zero)
      warnings.add(finding("frequency_without_pallet",
                           "Sevkiyat frekansı pozitifken palet talebi 0 olan hücreler var.",
                           cc.frequency_positive_pallet_zero, frequency_only));
    if (cc.frequency_gt_pallet)
      warnings.add(finding("frequency_exceeds_pallet", "Sevkiyat frekansı palet talebinden büyük olan hücreler var.",
                           cc.frequency_gt_pallet, frequency_above));
    if (cc.all_year_zero_stores)
      warnings.add(finding("all_year_zero", "Yıl boyunca hem palet hem frekans talebi 0 olan mağazalar var.",
                           cc.all_year_zero_stores, zero_stores));

    std::optional<SwapDistances> distances;
    try {
      std::map<DataKind, std::filesystem::path> paths;
      // Explicitly given baseline paths take precedence over the catalog's current demand
      // snapshot.
      if (baseline_paths) {
        paths = *baseline_paths;
      } else {
        paths = DataCatalog(settings).demand_snapshot(year).paths;
      }
      SwapDistances measured;
      summary.changes = compare_with_baseline(year, expected, paths,
                                              {{DataKind::frequency, &frequency.values},
                                               {DataKind::pallet, &pallet.values}},
                                              measured);
      distances = measured;
    } catch (const std::exception& e) {
      warnings.add(issue("baseline_comparison_unavailable",
                         std::string("Eski–yeni karşılaştırması hazırlanamadı: ") + e.what()));
      summary.changes = ChangeSummary{};
    }

    // Exchanged uploads (the frequency workbook sent as pallets and the other
    // way round): a delivery carries at least one pallet, so pallets are at
    // least the frequency in a cell. The pair is suspect when, exchanged, it
    // lies at least four times closer to the current demand than as
    // uploaded, or when the frequency exceeds the pallets in most filled
    // cells.
    std::optional<std::string> swap_reason;
    Json swap_examples = Json::array();
    // Worked example: straight 16 and exchanged 0 give 0 ≤ 16 and flag the pair; straight 40 and
    // exchanged 12 give 48 > 40 and do not. Because straight must be positive, an upload identical
    // to the baseline is never flagged by this test.
    if (distances && distances->straight > 0 && distances->exchanged * 4 <= distances->straight) {
      swap_reason = "dosyalar yer değiştirildiğinde mevcut talep verisiyle çok daha iyi örtüşüyor (fark " +
                    std::to_string(distances->straight) + " yerine " + std::to_string(distances->exchanged) + ").";
      swap_examples.push_back(Json{{"difference_as_uploaded", distances->straight},
                                   {"difference_exchanged", distances->exchanged}});
    } else if (filled_cells > 0 && cc.frequency_gt_pallet * 2 > filled_cells) {
      swap_reason = "dolu " + std::to_string(filled_cells) + " hücrenin " + std::to_string(cc.frequency_gt_pallet) +
                    " tanesinde sevkiyat frekansı palet talebinden büyük.";
      swap_examples.push_back(Json{{"filled_cells", filled_cells}, {"frequency_gt_pallet", cc.frequency_gt_pallet}});
    }
    if (swap_reason) {
      ValidationIssue i = issue("possible_swapped_files", "Frekans ve palet dosyaları yer değiştirmiş olabilir: " +
                                                              *swap_reason + " Dosyaları kontrol edip doğru alanlara yükleyin.");
      i.examples = std::move(swap_examples);
      warnings.add(std::move(i));
    }
  }

  // Each collector is finalised once, after every finding has been added.
  validation.errors = errors.finalise();
  validation.warnings = warnings.finalise();
  // Requires both parses complete and no error from either parse or the cross-checks; warnings
  // never affect validity.
  validation.valid = both_complete && validation.errors.empty();
  if (validation.valid) {
    // Canonical files exist only for a valid pair, and list every expected store in store-list
    // order.
    outcome.canonical_files[DataKind::frequency] =
        build_canonical_workbook(DataKind::frequency, year, expected.ids, frequency.values, settings.temp_dir());
    outcome.canonical_files[DataKind::pallet] =
        build_canonical_workbook(DataKind::pallet, year, expected.ids, pallet.values, settings.temp_dir());
  }
  return outcome;
}

}  // namespace velotrasan
