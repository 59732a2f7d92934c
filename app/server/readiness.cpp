/*
 * Decides whether a planning year's inputs are usable: network, store and district identifier
 * lists, two demand workbooks, distance and duration matrices, and fixed centres. Each input
 * becomes a DataCheck with status ok, warning or error. check_year_readiness resolves the inputs
 * through ReadinessSources and checks them in order, because later checks depend on earlier ones:
 * the store list decides demand coverage, and both lists give the matrices' expected shapes. The
 * Stage 1, Stage 2 and fleet readiness flags are then derived from which keys ended in error.
 * Costly file validations are memoised in StampCaches keyed by file metadata, so unchanged files
 * are not read again. list_year_readiness finds the candidate years and checks each one.
 */
#include "app/server/readiness.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <regex>
#include <set>

#include "app/core/errors.h"
#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/io/cell_values.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/io/xlsx_reader.h"

namespace velotrasan {

// A check with one of these keys that ends in error makes the year not ready for Stage 1. Warnings
// never block. The matrix keys missing here can only block Stage 2.
const std::vector<std::string> STAGE1_KEYS = {"active_network",   "store_list",        "district_list",
                                              "pallet_demand",    "frequency_demand",  "district_store_matrix",
                                              "fixed_depots"};
// Stage 2 is gated on all twelve input keys. Fleet readiness additionally requires that no legacy
// check reports a missing direction or duration matrix.
const std::vector<std::string> STAGE2_KEYS = {
    "active_network",        "store_list",          "district_list",           "pallet_demand",
    "frequency_demand",      "district_store_matrix", "store_store_matrix",    "store_district_matrix",
    "district_store_duration", "store_store_duration", "store_district_duration", "fixed_depots"};

namespace {

// Size cap passed to XlsxWorkbook::open: 512 << 20 = 536,870,912 bytes.
constexpr std::uint64_t MAX_WORKBOOK_PART_BYTES = 512ull << 20;

std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

std::string shape_text(std::size_t r, std::size_t c) {
  return "(" + std::to_string(r) + ", " + std::to_string(c) + ")";
}

std::string error_text(const std::exception& e) { return e.what(); }

// Every check built here is marked required, and its details default to an empty object.
DataCheck make_check(const std::string& key, const std::string& label, CheckStatus status, const std::string& message,
                     std::optional<std::string> path = std::nullopt, Json details = Json::object()) {
  DataCheck c;
  c.key = key;
  c.label = label;
  c.status = status;
  c.required = true;
  c.path = std::move(path);
  c.message = message;
  c.details = std::move(details);
  return c;
}

DataCheck missing_file(const std::string& key, const std::string& label, const std::string& shown_path,
                       const std::string& name) {
  return make_check(key, label, CheckStatus::error, "Gerekli dosya bulunamadı: " + name, shown_path);
}

// Dereferences file.path, so call it only for a resolved file; the callers do so after their
// missing-file branch.
std::string fallback_suffix(const ResolvedFile& file) {
  return file.used_fallback ? " Yıla özel dosya yerine " + file.path->filename().string() + " kullanılıyor." : "";
}

// ---- results cache --------------------------------------------------------
// Checks of unchanged files are not recomputed: the key holds each input
// file's path, size, modification and change times and inode.

std::string file_stamp(const fs::path& p) {
  // A failed stat still yields a key (path|missing), so a vanished file gets its own cache entry.
  // Including ctime and the inode makes a file replaced with the same size and a restored mtime
  // produce a different stamp.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return p.string() + "|missing";
  return p.string() + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + "|" + std::to_string(st.st_ino);
}

// Memoises computed values by key. The lookup happens under the lock, but compute runs outside it,
// so a slow validation does not block other keys. Two threads missing the same key may both
// compute; emplace keeps the first stored value, while each caller returns its own value. Past 512
// entries the whole map is cleared. Keys embed file stamps, so stale entries are never hit again,
// and clearing only bounds growth.
template <class T>
class StampCache {
public:
  template <class F>
  T get(const std::string& key, F&& compute) {
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it != entries_.end()) return it->second;
    }
    T value = compute();
    std::lock_guard lock(mutex_);
    if (entries_.size() > 512) entries_.clear();
    entries_.emplace(key, value);
    return value;
  }

private:
  std::mutex mutex_;
  std::map<std::string, T> entries_;
};

// ---- identifier lists -----------------------------------------------------

struct IdList {
  std::vector<std::string> ids;
  std::string id_column;
};

// Takes the first header as the id column and normalises the first cell of each row. It throws on
// a file with no columns or no rows, then on any empty id, then on duplicates. Empty ids are
// checked before duplicates.
IdList read_id_list(const fs::path& path) {
  io::CsvTable table = io::read_csv_table(path);
  if (table.header.empty()) throw ValueError("Dosyada kolon bulunamadı.");
  if (table.rows.empty()) throw ValueError("Dosyada kayıt bulunamadı.");
  IdList list;
  list.id_column = table.header[0];
  std::size_t empty = 0;
  for (const auto& row : table.rows) {
    // A row with no cells yields an empty id, which is counted as empty.
    std::string id = normalize_id_text(row.empty() ? std::string_view() : std::string_view(row[0]));
    if (id.empty()) ++empty;
    list.ids.push_back(std::move(id));
  }
  if (empty) throw ValueError(std::to_string(empty) + " adet boş kimlik var.");
  std::set<std::string> distinct(list.ids.begin(), list.ids.end());
  // Counts surplus copies, not distinct repeated ids: ["1","1","1"] gives 3 − 1 = 2 duplicates.
  std::size_t duplicates = list.ids.size() - distinct.size();
  if (duplicates) throw ValueError("Normalizasyon sonrasında " + std::to_string(duplicates) + " yinelenen kimlik var.");
  return list;
}

struct ListResult {
  DataCheck check;
  std::optional<std::vector<std::string>> ids;
};

// bare_path shows only the file name (managed network files) instead of the full path (project
// data files). A missing file is reported with the preferred path even when a fallback name
// exists.
ListResult check_id_list(const std::string& key, const std::string& label, const ResolvedFile& file,
                         bool bare_path) {
  if (!file.path) {
    std::string name = file.preferred.filename().string();
    return {missing_file(key, label, bare_path ? name : file.preferred.string(), name), std::nullopt};
  }
  std::string shown = bare_path ? file.path->filename().string() : file.path->string();
  // Failures are cached as well: the pair holds either the list or the error text. The key
  // combines the check key and the file stamp, so the same file checked under another key is read
  // separately.
  static StampCache<std::pair<bool, std::pair<IdList, std::string>>> cache;
  auto [ok, payload] = cache.get(key + "|" + file_stamp(*file.path), [&] {
    try {
      return std::make_pair(true, std::make_pair(read_id_list(*file.path), std::string()));
    } catch (const std::exception& e) {
      return std::make_pair(false, std::make_pair(IdList{}, error_text(e)));
    }
  });
  if (!ok) {
    return {make_check(key, label, CheckStatus::error, "Dosya okunamadı veya geçersiz: " + payload.second, shown,
                       Json{{"used_fallback", file.used_fallback}}),
            std::nullopt};
  }
  const IdList& list = payload.first;
  // A list found only through the fallback name is a warning, not ok, so it never blocks readiness
  // by itself.
  DataCheck c = make_check(key, label, file.used_fallback ? CheckStatus::warning : CheckStatus::ok,
                           std::to_string(list.ids.size()) + " kayıt doğrulandı." + fallback_suffix(file), shown,
                           Json{{"count", list.ids.size()},
                                {"id_column", list.id_column},
                                {"used_fallback", file.used_fallback}});
  return {c, list.ids};
}

// ---- demand workbooks -----------------------------------------------------

std::string header_text(const io::Cell& cell) {
  // An integral number header is rendered without decimals, so a numeric cell holding 12 reads
  // "12", not "12.000000". The 1e15 bound keeps the long long conversion exact. Any other number
  // falls back to the cell's text.
  if (cell.type == io::CellType::number && cell.has_value) {
    double v = cell.number;
    if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return std::string(cell.text);
  }
  if (cell.type == io::CellType::boolean) return cell.boolean() ? "True" : "False";
  // A formula without a cached value is shown as its formula text, which then fails the header
  // comparison.
  if (cell.has_formula && !cell.has_value) return "=" + std::string(cell.formula);
  return std::string(cell.text);
}

struct DemandCheckResult {
  bool ok = false;
  std::string reason;
  std::size_t store_count = 0;
  std::vector<std::string> extras;
  std::vector<std::string> periods;
};

// Validates the first worksheet only. Row 1 is the header row, and only if the first row read has
// index 1; otherwise no headers are found and the file is rejected. The checks run in a fixed
// order, and the first failure stops validation: id column name, exact month columns, empty ids,
// duplicate ids, bad cells, then store-list coverage. Every exception, including open and parse
// errors, is caught and becomes reason, so the function itself never throws.
DemandCheckResult validate_demand(const fs::path& path, int year, const std::vector<std::string>* store_list) {
  DemandCheckResult out;
  try {
    auto workbook = io::XlsxWorkbook::open(path, MAX_WORKBOOK_PART_BYTES);
    const io::SheetInfo* first = workbook.first_worksheet();
    if (!first) throw ValueError("Dosyada kolon bulunamadı.");
    auto reader = workbook.read_sheet(*first);

    const io::Row* row = reader.next();
    std::vector<std::string> headers;
    std::uint32_t header_row = row ? row->index : 0;
    if (row && row->index == 1) {
      for (const auto& cell : row->cells) {
        std::size_t column = cell.ref.column - 1;  // references are 1-based
        // Headers are placed by column reference, so skipped columns leave empty strings in
        // between.
        if (column >= headers.size()) headers.resize(column + 1);
        headers[column] = header_text(cell);
      }
      row = reader.next();
    }
    while (!headers.empty() && trim(headers.back()).empty()) headers.pop_back();
    if (headers.empty()) throw ValueError("Dosyada kolon bulunamadı.");
    std::string first_header = caseless_key(trim(headers[0]));
    if (first_header != "mağaza" && first_header != "magaza" && first_header != "storeid")
      throw ValueError("İlk kolon StoreID veya Mağaza olmalıdır.");
    std::vector<std::string> expected;
    // For year Y the expected headers are Y-01 through Y-12, with zero-padded months, in that
    // order.
    for (int m = 1; m <= 12; ++m) expected.push_back(std::to_string(year) + "-" + (m < 10 ? "0" : "") + std::to_string(m));
    std::vector<std::string> present;
    for (std::size_t i = 1; i < headers.size(); ++i) present.push_back(trim(headers[i]));
    // Comparison is exact and ordered. Two swapped months give empty missing and unexpected lists
    // but still fail; so do a duplicated month or a thirteenth column.
    if (present != expected) {
      std::vector<std::string> missing, extra;
      for (const auto& e : expected)
        if (std::find(present.begin(), present.end(), e) == present.end()) missing.push_back(e);
      for (const auto& p : present)
        if (std::find(expected.begin(), expected.end(), p) == expected.end()) extra.push_back(p);
      throw ValueError(std::to_string(year) + " için dönem kolonları tam ve sıralı 12 ay olmalıdır. Eksik: " +
                       quoted_list(missing, 12) + "; beklenmeyen: " + quoted_list(extra, 12) + ".");
    }
    out.periods = expected;
    (void)header_row;

    // Each month cell is counted once, in the first class that matches, in this order. A formula
    // counts as a formula even if it has a cached numeric value. A date-formatted number is
    // non-numeric.
    enum { formula, blank, non_numeric, non_finite, negative, fractional, kinds };
    std::size_t bad[kinds] = {0, 0, 0, 0, 0, 0};
    std::vector<std::string> ids;
    std::size_t empty_ids = 0;
    for (; row; row = reader.next()) {
      if (row->index < 2) continue;
      // Only columns 1–13 are considered: the id and the twelve months. Absent cells stay null and
      // count as blank.
      const io::Cell* cells[13] = {nullptr};
      for (const auto& cell : row->cells)
        if (cell.ref.column >= 1 && cell.ref.column <= 13) cells[cell.ref.column - 1] = &cell;
      // The workbook's 1904 date-system flag is passed along, so date or number cells in the id
      // column are turned into identifiers on the workbook's own basis.
      std::string id = io::cell_identifier(cells[0], workbook.date1904());
      if (id.empty()) ++empty_ids;
      ids.push_back(std::move(id));
      for (int m = 1; m <= 12; ++m) {
        const io::Cell* c = cells[m];
        if (c && c->has_formula) {
          ++bad[formula];
        } else if (!c || (c->is_string() && trim(c->text).empty()) || (!c->has_value && !c->is_string())) {
          ++bad[blank];
        } else if (c->type != io::CellType::number || c->is_date_time()) {
          ++bad[non_numeric];
        } else if (!std::isfinite(c->number)) {
          ++bad[non_finite];
        } else if (c->number < 0) {
          ++bad[negative];
        } else if (std::floor(c->number) != c->number) {
          ++bad[fractional];
        }
      }
    }
    if (empty_ids) throw ValueError(std::to_string(empty_ids) + " adet boş mağaza kimliği var.");
    std::set<std::string> distinct(ids.begin(), ids.end());
    if (distinct.size() != ids.size())
      throw ValueError("Normalizasyon sonrasında " + std::to_string(ids.size() - distinct.size()) +
                       " yinelenen mağaza kimliği var.");
    static const char* names[kinds] = {"formül", "boş", "sayısal olmayan", "sonlu olmayan", "negatif", "kesirli"};
    std::string cells_text;
    for (int k = 0; k < kinds; ++k) {
      if (!bad[k]) continue;
      if (!cells_text.empty()) cells_text += ", ";
      cells_text += std::to_string(bad[k]) + " " + names[k];
    }
    if (!cells_text.empty()) throw ValueError("Geçersiz talep hücreleri var: " + cells_text + ".");
    // Every listed store must appear in the demand file; a missing one fails, and a few example
    // ids are given. Demand ids that are not in the list do not fail; they are collected as extras
    // and become a warning.
    if (store_list) {
      std::set<std::string> listed(store_list->begin(), store_list->end());
      std::vector<std::string> missing;
      for (const auto& id : listed)
        if (!distinct.count(id)) missing.push_back(id);
      if (!missing.empty())
        throw ValueError("Mağaza listesinde olup talep dosyasında olmayan " + std::to_string(missing.size()) +
                         " kimlik var. Örnek: " + quoted_list(missing, 5));
      for (const auto& id : distinct)
        if (!listed.count(id)) out.extras.push_back(id);
    }
    // store_count includes extra ids that are not in the store list.
    out.store_count = ids.size();
    out.ok = true;
  } catch (const std::exception& e) {
    out.ok = false;
    out.reason = e.what();
  }
  return out;
}

DataCheck check_demand(const std::string& key, const std::string& label, const fs::path& path, bool bare_path,
                       int year, const std::optional<std::vector<std::string>>& stores,
                       const std::string& stores_stamp) {
  const std::string shown = bare_path ? path.filename().string() : path.string();
  std::error_code ec;
  // The file's existence is checked before the cache, so a deleted workbook is reported as missing
  // rather than by a cached result.
  if (!fs::is_regular_file(path, ec)) return missing_file(key, label, shown, path.filename().string());
  // The key includes the year and the store list's stamp, because the result depends on both, not
  // only on the workbook file.
  static StampCache<DemandCheckResult> cache;
  DemandCheckResult r = cache.get(key + "|" + std::to_string(year) + "|" + file_stamp(path) + "|" + stores_stamp,
                                  [&] { return validate_demand(path, year, stores ? &*stores : nullptr); });
  if (!r.ok) return make_check(key, label, CheckStatus::error, "Talep dosyası doğrulanamadı: " + r.reason, shown);
  std::string message = std::to_string(r.store_count) + " mağaza ve 12 aylık dönem kolonu doğrulandı.";
  if (!r.extras.empty()) message += " Mağaza listesinde bulunmayan " + std::to_string(r.extras.size()) + " ek kimlik var.";
  Json examples = Json::array();
  // At most five extra ids are put in details; the count covers them all.
  for (std::size_t i = 0; i < r.extras.size() && i < 5; ++i) examples.push_back(r.extras[i]);
  return make_check(key, label, r.extras.empty() ? CheckStatus::ok : CheckStatus::warning, message, shown,
                    Json{{"store_count", r.store_count},
                         {"period_count", 12},
                         {"periods", r.periods},
                         {"extra_id_count", r.extras.size()},
                         {"extra_id_examples", examples}});
}

// ---- matrices -------------------------------------------------------------

struct MatrixScan {
  bool ok = false;
  std::string reason;
  std::size_t rows = 0, cols = 0;
  std::string dtype;
  bool diagonal_zero = true;
};

// Requires a 2-D array of exactly the expected shape, then scans it in blocks of 512 rows. A 1-D
// array of 5 elements is reported as "(5,)". Non-finite values are reported before negative ones.
// Any exception becomes reason, so the function never throws.
MatrixScan scan_matrix(const fs::path& path, std::pair<std::size_t, std::size_t> expected, bool diagonal) {
  MatrixScan out;
  try {
    // Older inputs may hold any numeric element type; each block is read as float64.
    auto array = io::NpyNumericReader::open(path);
    if (array.ndim() != 2) {
      std::string s = "(";
      for (std::size_t i = 0; i < array.shape().size(); ++i) s += (i ? ", " : "") + std::to_string(array.shape()[i]);
      if (array.shape().size() == 1) s += ",";
      throw ValueError("Matris iki boyutlu değil: " + s + ")");
    }
    out.rows = array.rows();
    out.cols = array.cols();
    out.dtype = array.dtype().name();
    if (out.rows != expected.first || out.cols != expected.second)
      throw ValueError("Boyut " + shape_text(out.rows, out.cols) + "; beklenen " +
                       shape_text(expected.first, expected.second) + ".");
    bool non_finite = false, negative = false;
    // The scan stops early once both a non-finite and a negative value have been seen, since
    // neither outcome can change after that.
    for (std::size_t begin = 0; begin < out.rows && !(non_finite && negative); begin += 512) {
      std::size_t end = std::min(out.rows, begin + 512);
      const std::vector<double> block = array.read_rows(begin, end);
      for (double v : block) {
        if (!std::isfinite(v))
          non_finite = true;
        else if (v < 0)
          negative = true;
      }
      if (diagonal)
        for (std::size_t i = begin; i < end && i < out.cols; ++i)
          if (!(std::fabs(block[(i - begin) * out.cols + i]) <= 0.000001)) out.diagonal_zero = false;
    }
    if (non_finite) throw ValueError("NaN veya sonsuz mesafe değeri içeriyor.");
    if (negative) throw ValueError("Negatif mesafe değeri içeriyor.");
    out.ok = true;
  } catch (const std::exception& e) {
    out.ok = false;
    out.reason = e.what();
  }
  return out;
}

// Without an expected shape, which is the case when an id list failed, the matrix is reported as
// an error without being read. A non-zero diagonal only warns.
DataCheck check_matrix(const std::string& key, const std::string& label, const ResolvedFile& file, bool bare_path,
                       std::optional<std::pair<std::size_t, std::size_t>> expected, bool diagonal) {
  if (!file.path) {
    std::string name = file.preferred.filename().string();
    return missing_file(key, label, bare_path ? name : file.preferred.string(), name);
  }
  std::string shown = bare_path ? file.path->filename().string() : file.path->string();
  if (!expected)
    return make_check(key, label, CheckStatus::error,
                      "Matris boyutu, kimlik listeleri doğrulanamadığı için kontrol edilemedi.", shown,
                      Json{{"used_fallback", file.used_fallback}});
  static StampCache<MatrixScan> cache;
  // The key holds the file stamp, the expected shape and a diagonal flag, but not the check key.
  // The same file checked for the same shape shares one scan.
  MatrixScan scan = cache.get(file_stamp(*file.path) + "|" + std::to_string(expected->first) + "x" +
                                  std::to_string(expected->second) + (diagonal ? "|d" : ""),
                              [&] { return scan_matrix(*file.path, *expected, diagonal); });
  if (!scan.ok)
    return make_check(key, label, CheckStatus::error, "Mesafe matrisi doğrulanamadı: " + scan.reason, shown,
                      Json{{"expected_shape", {expected->first, expected->second}},
                           {"used_fallback", file.used_fallback}});
  std::string message = "Matris boyutu " + shape_text(scan.rows, scan.cols) + "; tüm değerler sonlu ve negatif değil." +
                        fallback_suffix(file);
  bool warn = file.used_fallback;
  if (diagonal && !scan.diagonal_zero) {
    message += " Köşegen değerlerinin bir bölümü sıfır değil.";
    warn = true;
  }
  return make_check(key, label, warn ? CheckStatus::warning : CheckStatus::ok, message, shown,
                    Json{{"shape", {scan.rows, scan.cols}},
                         {"dtype", scan.dtype},
                         {"used_fallback", file.used_fallback},
                         {"diagonal_zero", diagonal ? Json(scan.diagonal_zero) : Json(nullptr)}});
}

// Wraps a known path as a ResolvedFile: path is set only if a regular file exists there, and
// used_fallback stays false.
ResolvedFile direct_file(const fs::path& path) {
  ResolvedFile f;
  f.preferred = path;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) f.path = path;
  return f;
}

// ---- fixed centres --------------------------------------------------------

DataCheck check_fixed_managed(const fs::path& master) {
  // Reads the district master CSV, which must have the IsFixed, DistrictID and IsCandidate
  // headers, compared exactly. Every row flagged as fixed must also be a candidate, and at least
  // one row must be fixed. Any failure becomes an error check instead of an exception.
  const std::string key = "fixed_depots", label = "Sabit aktarma merkezleri";
  std::string shown = master.filename().string();
  try {
    io::CsvTable table = io::read_csv_table(master);
    auto col = [&](const char* name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < table.header.size(); ++i)
        if (table.header[i] == name) return i;
      return std::nullopt;
    };
    auto fixed = col("IsFixed"), id = col("DistrictID"), candidate = col("IsCandidate");
    if (!fixed || !id || !candidate) throw ValueError("Kanonik ilçe ana veri kolonları eksik.");
    std::size_t count = 0;
    for (const auto& row : table.rows) {
      auto cell = [&](std::size_t i) { return i < row.size() ? std::string_view(row[i]) : std::string_view(); };
      if (!truthy_flag(cell(*fixed))) continue;
      if (!truthy_flag(cell(*candidate))) throw ValueError("Sabit merkezlerin tümü aday merkez olmalıdır.");
      ++count;
    }
    if (count == 0) throw ValueError("Etkin ağ revizyonunda sabit merkez işaretlenmemiş.");
    return make_check(key, label, CheckStatus::ok,
                      "Etkin ağ ana verisinde " + std::to_string(count) + " sabit merkez doğrulandı.", shown,
                      Json{{"count", count}, {"source", "active_network"}});
  } catch (const std::exception& e) {
    return make_check(key, label, CheckStatus::error, std::string("Etkin ağ sabit merkezleri doğrulanamadı: ") + e.what(),
                      shown);
  }
}

DataCheck check_fixed_legacy(const Settings& settings) {
  const std::string key = "fixed_depots", label = "Sabit aktarma merkezleri";
  ResolvedFile file;
  // The project root copy is preferred. The Data folder copy is used only when the root one is
  // absent, and it is marked as a fallback, which makes the check a warning.
  file.preferred = settings.project_root / "fixed_depots.txt";
  std::error_code ec;
  if (fs::is_regular_file(file.preferred, ec)) {
    file.path = file.preferred;
  } else if (fs::is_regular_file(settings.data_dir() / "fixed_depots.txt", ec)) {
    file.path = settings.data_dir() / "fixed_depots.txt";
    file.used_fallback = true;
  }
  if (!file.path) return missing_file(key, label, file.preferred.string(), "fixed_depots.txt");
  try {
    std::string text = read_file(*file.path, 64ull << 20);
    // A leading UTF-8 byte order mark is removed, so it does not count as content on the first
    // line.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::size_t count = 0, start = 0;
    // The loop runs while start ≤ size, so a final line without a newline is counted. A trailing
    // newline leaves an empty last piece, which is not counted: "A\nB" and "A\nB\n" both give 2.
    // Lines holding only whitespace are skipped.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (!trim(std::string_view(text).substr(start, end - start)).empty()) ++count;
      start = end + 1;
    }
    if (count == 0) throw ValueError("Dosya boş.");
    std::string message = std::to_string(count) + " sabit merkez kaydı bulundu.";
    if (file.used_fallback) message += " Dosya Data klasöründen kullanılacak.";
    return make_check(key, label, file.used_fallback ? CheckStatus::warning : CheckStatus::ok, message,
                      file.path->string(), Json{{"count", count}, {"used_fallback", file.used_fallback}});
  } catch (const std::exception& e) {
    return make_check(key, label, CheckStatus::error, std::string("Sabit merkez dosyası doğrulanamadı: ") + e.what(),
                      file.path->string());
  }
}

std::size_t candidate_count(const fs::path& district_list) {
  io::CsvTable table = io::read_csv_table(district_list);
  std::optional<std::size_t> col;
  // Without a break, the last column named IsCandidate wins if the header repeats it.
  for (std::size_t i = 0; i < table.header.size(); ++i)
    if (table.header[i] == "IsCandidate") col = i;
  if (!col) throw ValueError("IsCandidate kolonu eksik.");
  std::size_t n = 0;
  // Rows too short to reach the column are not counted as candidates.
  for (const auto& row : table.rows)
    if (*col < row.size() && truthy_flag(row[*col])) ++n;
  return n;
}

}  // namespace

// Collects the paths of the checks whose key is listed and whose status is not error; warnings are
// included, and checks without a path are skipped.
std::vector<std::string> successful_input_paths(const YearReadiness& readiness, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& c : readiness.checks)
    if (c.path && c.status != CheckStatus::error && std::find(keys.begin(), keys.end(), c.key) != keys.end())
      out.push_back(*c.path);
  return out;
}

YearReadiness check_year_readiness(const Settings& settings, int year, ReadinessSources& sources) {
  const std::string y = std::to_string(year);
  const fs::path data = settings.data_dir();
  YearReadiness r;
  r.year = year;

  // 1. Network and 2. identifier lists.
  NetworkView network;
  bool network_failed = false;
  std::optional<std::size_t> candidates;
  DataCheck network_check;
  ListResult stores, districts;
  // If the network cannot be resolved, the network, store list and district list checks are all
  // errors, and no id lists exist for the later checks.
  try {
    network = sources.network(year);
  } catch (const std::exception& e) {
    network_failed = true;
    network_check = make_check("active_network", "Etkin ağ ana verisi", CheckStatus::error,
                               std::string("Etkin ağ revizyonu çözümlenemedi: ") + e.what(), std::nullopt,
                               Json{{"source", "network_catalog"}});
    stores.check = make_check("store_list", "Mağaza listesi", CheckStatus::error,
                              "Mağaza listesi, etkin ağ revizyonu çözümlenemediği için okunamadı.");
    districts.check = make_check("district_list", "İlçe listesi", CheckStatus::error,
                                 "İlçe listesi, etkin ağ revizyonu çözümlenemediği için okunamadı.");
  }
  // The managed path is used only when the network resolved and its status is active; legacy and
  // missing networks use the project's data files.
  const bool managed = !network_failed && network.status == NetworkView::Status::active;
  if (!network_failed) {
    if (managed) {
      network_check = make_check("active_network", "Etkin ağ ana verisi", CheckStatus::ok,
                                 y + " etkin ağ revizyonu bütünlük kontrolünden geçti.", std::nullopt,
                                 Json{{"source", "active"},
                                      {"revision_id", network.revision_id},
                                      {"network_hash", network.network_hash}});
      stores = check_id_list("store_list", "Mağaza listesi", direct_file(network.store_list), true);
      districts = check_id_list("district_list", "İlçe listesi", direct_file(network.district_list), true);
      // Candidates are counted only from a district list that passed. A failed count turns that
      // check into an error, but districts.ids stays set, so the matrix shapes below still use the
      // list.
      if (districts.check.status != CheckStatus::error) {
        try {
          candidates = candidate_count(network.district_list);
          network_check.details["candidate_count"] = *candidates;
        } catch (const std::exception& e) {
          districts.check.status = CheckStatus::error;
          districts.check.message = std::string("Aday merkez sayısı doğrulanamadı: ") + e.what();
        }
      }
    } else {
      if (network.status == NetworkView::Status::legacy)
        network_check = make_check("active_network", "Etkin ağ ana verisi", CheckStatus::warning,
                                   "Yönetilen ağ revizyonu yok; salt-okunur legacy listeler kullanılıyor.",
                                   std::nullopt, Json{{"source", "legacy"}});
      else
        network_check = make_check("active_network", "Etkin ağ ana verisi", CheckStatus::error,
                                   y + " için mağaza ve ilçe ana verisi bulunamadı.", std::nullopt,
                                   Json{{"source", "missing"}});
      // Legacy lists are looked up under a year-specific name and a generic one, and full paths
      // are shown. This happens for both legacy and missing networks.
      stores = check_id_list("store_list", "Mağaza listesi",
                             resolve_year_file(data, "store_list_" + y + ".csv", "store_list.csv"), false);
      districts = check_id_list("district_list", "İlçe listesi",
                                resolve_year_file(data, "district_list_" + y + ".csv", "district_list.csv"), false);
    }
  }
  r.checks.push_back(network_check);
  r.checks.push_back(stores.check);
  r.checks.push_back(districts.check);

  // 3. Demand.
  std::string stores_stamp = stores.ids ? (stores.check.path.value_or("") + "#" + std::to_string(stores.ids->size()) +
                                           "#" + sha256_bytes([&] {
                                             std::string all;
                                             for (const auto& id : *stores.ids) all += id + "\n";
                                             return all;
                                           }()))
                                        : "none";
  try {
    // If demand cannot be resolved, both demand checks are errors with the same message.
    DemandView demand = sources.demand(year);
    r.checks.push_back(check_demand("pallet_demand", "Palet talebi", demand.pallet, demand.managed, year, stores.ids,
                                    stores_stamp));
    r.checks.push_back(check_demand("frequency_demand", "Sevkiyat frekansı", demand.frequency, demand.managed, year,
                                    stores.ids, stores_stamp));
  } catch (const std::exception& e) {
    std::string message = std::string("Aktif veri revizyonu çözümlenemedi: ") + e.what();
    r.checks.push_back(make_check("pallet_demand", "Palet talebi", CheckStatus::error, message));
    r.checks.push_back(make_check("frequency_demand", "Sevkiyat frekansı", CheckStatus::error, message));
  }

  // 4. Expected shapes.
  using Shape = std::optional<std::pair<std::size_t, std::size_t>>;
  Shape ds, ss, sd;
  // Shapes follow the row→column direction. With 40 districts and 900 stores: district→store is
  // (40, 900), store→district is (900, 40), and store→store is (900, 900). A missing list leaves
  // the dependent shapes empty, and their matrices are reported as not checkable.
  if (stores.ids && districts.ids) {
    ds = std::make_pair(districts.ids->size(), stores.ids->size());
    sd = std::make_pair(stores.ids->size(), districts.ids->size());
  }
  if (stores.ids) ss = std::make_pair(stores.ids->size(), stores.ids->size());

  // 5./6. Matrices.
  struct MatrixCheckSpec {
    const char* key;
    const char* label;
    const char* file_key;
    Shape* shape;
    bool diagonal;
  };
  // file_key names the entry looked up in MatrixView::files. The two store→store matrices also
  // have their diagonal checked.
  const MatrixCheckSpec managed_matrices[] = {
      {"district_store_matrix", "İlçe→mağaza mesafe matrisi", "ds_distance", &ds, false},
      {"store_store_matrix", "Mağaza→mağaza mesafe matrisi", "ss_distance", &ss, true},
      {"store_district_matrix", "Mağaza→ilçe mesafe matrisi", "sd_distance", &sd, false},
      {"district_store_duration", "İlçe→mağaza süre matrisi", "ds_duration", &ds, false},
      {"store_store_duration", "Mağaza→mağaza süre matrisi", "ss_duration", &ss, true},
      {"store_district_duration", "Mağaza→ilçe süre matrisi", "sd_duration", &sd, false},
  };
  if (managed) {
    try {
      // A failure to resolve the network's matrices marks all six managed matrix checks as errors
      // with reason network_matrix_pending. A single absent file key fails only its own check.
      MatrixView matrices = sources.matrices(year, network);
      for (const auto& m : managed_matrices) {
        auto it = matrices.files.find(m.file_key);
        if (it == matrices.files.end()) {
          r.checks.push_back(make_check(m.key, m.label, CheckStatus::error, "Matris dosyası eksik."));
          continue;
        }
        DataCheck c = check_matrix(m.key, m.label, direct_file(it->second), true, *m.shape, m.diagonal);
        c.details["matrix_revision_id"] = matrices.revision_id;
        c.details["network_hash"] = matrices.network_hash;
        r.checks.push_back(c);
      }
    } catch (const std::exception& e) {
      for (const auto& m : managed_matrices)
        r.checks.push_back(make_check(m.key, m.label, CheckStatus::error,
                                      std::string("Etkin ağ hash'ine bağlı matris hazır değil: ") + e.what(),
                                      std::nullopt,
                                      Json{{"reason", "network_matrix_pending"},
                                           {"network_revision_id", network.revision_id},
                                           {"network_hash", network.network_hash}}));
    }
  } else if (network_failed && [&] {
               try {
                 const std::vector<int> years = sources.active_network_years();
                 return std::find(years.begin(), years.end(), year) != years.end();
               } catch (const std::exception&) {
                 return false;
               }
             }()) {
    // A damaged network revision is the year's managed network all the
    // same: its matrices are not older project data, they cannot be bound.
    for (const auto& m : managed_matrices)
      r.checks.push_back(make_check(m.key, m.label, CheckStatus::error,
                                    "Etkin ağ revizyonu çözümlenemediği için matris doğrulanamadı.", std::nullopt,
                                    Json{{"reason", "network_unresolved"}}));
  } else {
    // Legacy data has only two distance matrices, checked with fallback names and full paths. The
    // other four become warnings whose reason later clears fleet_ready without blocking Stage 2.
    r.checks.push_back(check_matrix("district_store_matrix", "İlçe–mağaza mesafe matrisi",
                                    resolve_year_file(data, "district_store_km_" + y + ".npy", "district_store_km.npy"),
                                    false, ds, false));
    const std::pair<const char*, const char*> legacy_missing[] = {
        {"store_district_matrix", "Mağaza→ilçe mesafe matrisi"},
        {"district_store_duration", "İlçe→mağaza süre matrisi"},
        {"store_store_duration", "Mağaza→mağaza süre matrisi"},
        {"store_district_duration", "Mağaza→ilçe süre matrisi"},
    };
    for (const auto& [key, label] : legacy_missing)
      r.checks.push_back(make_check(key, label, CheckStatus::warning,
                                    "Legacy veri bu yön/süre matrisini içermez; eski Stage 2 davranışı korunur ancak "
                                    "yeni süre ve filo hesabına uygun değildir.",
                                    std::nullopt, Json{{"reason", "legacy_direction_or_duration_missing"}}));
    r.checks.push_back(check_matrix("store_store_matrix", "Mağaza–mağaza mesafe matrisi",
                                    resolve_year_file(data, "store_store_km_" + y + ".npy", "store_store_km.npy"),
                                    false, ss, true));
  }

  // 8. Fixed centres.
  r.checks.push_back(managed ? check_fixed_managed(network.district_master) : check_fixed_legacy(settings));

  // 9. Summary.
  auto gated_ok = [&](const std::vector<std::string>& keys) {
    for (const auto& c : r.checks)
      if (c.status == CheckStatus::error && std::find(keys.begin(), keys.end(), c.key) != keys.end()) return false;
    return true;
  };
  r.stage1_ready = gated_ok(STAGE1_KEYS);
  r.stage2_ready = gated_ok(STAGE2_KEYS);
  bool legacy_directions = false;
  for (const auto& c : r.checks) {
    if (c.details.is_object() && c.details.value("reason", "") == "legacy_direction_or_duration_missing")
      legacy_directions = true;
    if (c.status == CheckStatus::error) r.errors.push_back(c.message);
    if (c.status == CheckStatus::warning) r.warnings.push_back(c.message);
  }
  // Fleet readiness needs Stage 2 readiness and no legacy-missing reason among the checks'
  // details.
  r.fleet_ready = r.stage2_ready && !legacy_directions;
  r.ready = r.stage1_ready && r.stage2_ready;
  // Status precedence: Stage 1 not ready, then Stage 2 not ready, then any warning, then ready. A
  // year with warnings but all stages ready is reported as warning.
  if (!r.stage1_ready) {
    r.status = "not_ready";
    r.message = y + " verisi Stage 1 için hazır değil. Eksik veya hatalı girdileri düzeltin.";
  } else if (!r.stage2_ready) {
    r.status = "warning";
    r.message = y + " verisi Stage 1 için hazır; Stage 2 girdileri henüz tamam değil.";
  } else if (!r.warnings.empty()) {
    r.status = "warning";
    r.message = y + " verisi kullanılabilir; " + std::to_string(r.warnings.size()) + " uyarıyı gözden geçirin.";
  } else {
    r.status = "ready";
    r.message = y + " verisi Stage 1 ve Stage 2 için hazır.";
  }
  if (stores.ids) r.store_count = static_cast<std::int64_t>(stores.ids->size());
  // The district count prefers the candidate count from a managed district list over the list's
  // length.
  if (candidates)
    r.district_count = static_cast<std::int64_t>(*candidates);
  else if (districts.ids)
    r.district_count = static_cast<std::int64_t>(districts.ids->size());
  return r;
}

YearReadiness check_year_readiness(const Settings& settings, int year) {
  // Builds a fresh set of catalog-backed sources for this single check.
  auto sources = catalog_readiness_sources(settings);
  return check_year_readiness(settings, year, *sources);
}

// Years come from the union of the configured supported years, Data file names with a four-digit
// year before a dot (such as store_list_Y.csv), and the active demand and network catalogs. The
// set removes duplicates and keeps the years ascending, and only years from 2000 to 2100 are
// returned.
std::vector<int> discover_years(const Settings& settings, ReadinessSources& sources) {
  std::set<int> years(settings.supported_years.begin(), settings.supported_years.end());
  static const std::regex pattern(
      "^(store_list|district_list|district_store_km|store_store_km|faz4_palet|faz4_frakans)_([0-9]{4})\\.");
  std::error_code ec;
  if (fs::is_directory(settings.data_dir(), ec)) {
    // With an error code, a folder that cannot be listed yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(settings.data_dir(), ec)) {
      std::smatch m;
      std::string name = entry.path().filename().string();
      if (std::regex_search(name, m, pattern)) years.insert(std::stoi(m[2].str()));
    }
  }
  auto add = [&](const std::function<std::vector<int>()>& list) {
    try {
      for (int y : list()) years.insert(y);
    } catch (const std::exception&) {
      // An unreadable catalog adds no years; its readiness checks report it.
    }
  };
  add([&] { return sources.active_demand_years(); });
  add([&] { return sources.active_network_years(); });
  std::vector<int> out;
  for (int y : years)
    if (y >= 2000 && y <= 2100) out.push_back(y);
  return out;
}

// Checks every discovered year with the same sources and counts how many are ready for Stage 1.
YearsResponse list_year_readiness(const Settings& settings, ReadinessSources& sources) {
  YearsResponse response;
  std::size_t stage1 = 0;
  for (int year : discover_years(settings, sources)) {
    response.years.push_back(check_year_readiness(settings, year, sources));
    if (response.years.back().stage1_ready) ++stage1;
  }
  response.message = std::to_string(response.years.size()) + " yıl kontrol edildi; " + std::to_string(stage1) +
                     " yıl Stage 1 çalıştırmaya hazır.";
  return response;
}

YearsResponse list_year_readiness(const Settings& settings) {
  // One sources instance is shared by every year checked in this listing.
  auto sources = catalog_readiness_sources(settings);
  return list_year_readiness(settings, *sources);
}

}  // namespace velotrasan
