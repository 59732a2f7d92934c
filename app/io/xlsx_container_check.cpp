/*
 * Checks an uploaded XLSX archive in two strengths. xlsx_container_problem applies archive-wide
 * tests (entry count, duplicate names, total size), then per-entry tests (path, link, encryption,
 * size, compression ratio), then reads each numbered worksheet part only as far as its dimension
 * element. strict_xlsx_container_check runs the same directory tests plus external links and
 * macros. It resolves data sheets through the workbook relationships and scans every worksheet
 * part to its end, counting rows, cells and formulas into a StrictContainerReport. Both return the
 * first reason found, and any std::exception thrown while reading becomes that reason.
 */
#include "app/io/xlsx_container_check.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "app/io/xlsx_reader.h"

namespace velotrasan::io {

namespace {

// One decimal place: a ratio of 250 prints as "250.0".
std::string ratio_text(double ratio) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", ratio);
  return buf;
}

// The reason one directory entry is unsafe, if any.
std::optional<std::string> entry_problem(const ZipEntry& entry) {
  // A link entry is refused like an unsafe path: it names a place outside
  // the workbook rather than holding a part of it.
  if (is_unsafe_entry_path(entry.name) || entry.is_symlink())
    return std::string("Çalışma kitabında güvenli olmayan arşiv yolu var.");
  // Encryption is tested after the path, so an unsafe encrypted entry reports its path.
  if (entry.encrypted()) return std::string("Parola ile şifrelenmiş çalışma kitabı desteklenmiyor.");
  // The limit shows in megabytes: 20971520 / 1048576 = 20.
  if (entry.uncompressed_size > MAX_XLSX_ENTRY_BYTES)
    return "Arşiv öğesi " + std::to_string(MAX_XLSX_ENTRY_BYTES / 1048576) + " MB sınırını aşıyor: " + entry.name;
  // The ratio is tested only for entries of at least 1 MiB once unpacked, so small, highly
  // compressed parts always pass.
  if (entry.uncompressed_size >= MIN_RATIO_CHECK_BYTES) {
    // A zero compressed size is refused here so the division below never divides by zero.
    if (entry.compressed_size == 0) return "Geçersiz sıkıştırılmış öğe: " + entry.name;
    // For example, 5 MiB unpacked from 40 KiB compressed gives 128, which is above 100 and
    // refused.
    const double ratio = static_cast<double>(entry.uncompressed_size) / static_cast<double>(entry.compressed_size);
    if (ratio > MAX_COMPRESSION_RATIO) return "Şüpheli sıkıştırma oranı (" + ratio_text(ratio) + ":1): " + entry.name;
  }
  return std::nullopt;
}

// The reason the archive as a whole is too large or ambiguous, if any.
std::optional<std::string> archive_size_problem(const ZipArchive& archive) {
  // More than 512 directory entries are refused before any entry is inspected.
  if (archive.entries().size() > MAX_XLSX_ENTRIES)
    return "Arşivde olağandışı sayıda öğe var: " + std::to_string(archive.entries().size());
  // Spreadsheet programs read the last copy of a name, this reader the
  // first: the published numbers could differ from what the file shows.
  if (!archive.duplicate_names().empty()) return std::string("Arşivde yinelenen dosya adı var.");
  return std::nullopt;
}

std::optional<std::string> total_size_problem(const ZipArchive& archive) {
  // Shown in megabytes: 26214400 / 1048576 = 25.
  if (archive.total_uncompressed_size() > MAX_XLSX_UNCOMPRESSED_BYTES)
    return "Açılmış çalışma kitabı " + std::to_string(MAX_XLSX_UNCOMPRESSED_BYTES / 1048576) + " MB sınırını aşıyor.";
  return std::nullopt;
}

bool is_numbered_worksheet_part(const std::string& name) {
  // regex_match needs the whole name to match: "xl/worksheets/sheet12.xml" does, but
  // "xl/worksheets/sheet.xml" and "xl/worksheets/sheet1.xml.bak" do not. The static regex is built
  // once.
  static const std::regex worksheet_name(R"(xl/worksheets/sheet\d+\.xml)");
  return std::regex_match(name, worksheet_name);
}

// The reason a dimension reference is unusable or beyond the limits, if any.
std::optional<std::string> dimension_problem(const std::string& part, const std::string& ref,
                                             std::optional<CellRange>* parsed = nullptr) {
  auto range = parse_range_ref(ref);
  if (!range) return "Geçersiz worksheet dimension kaydı: " + part + ": " + ref;
  // Only the lower corner is tested against 1 and only the upper corner against 20000 rows and 64
  // columns.
  if (range->first.column < 1 || range->first.row < 1 || range->last.column > MAX_WORKSHEET_COLUMNS ||
      range->last.row > MAX_WORKSHEET_ROWS)
    return "Worksheet boyutu güvenli sınırı aşıyor: " + part + ": " + ref;
  // `parsed` is written only when the reference passes.
  if (parsed) *parsed = range;
  return std::nullopt;
}

// The reason a worksheet part's declared dimension is unsafe, if any.
std::optional<std::string> worksheet_dimension_problem(const ZipArchive& archive, const ZipEntry& entry) {
  std::optional<std::string> ref;
  // The scan stops at the first dimension or at sheetData, whichever comes first. A dimension
  // placed after sheetData, or one without ref, leaves ref empty and is reported as not found.
  scan_xml_starts(archive, entry, MAX_XLSX_ENTRY_BYTES, [&](const XmlStartTag& tag) {
    if (tag.name() == "dimension") {
      if (auto value = tag.attribute("ref")) ref = std::string(*value);
      return ScanControl::stop;
    }
    return tag.name() == "sheetData" ? ScanControl::stop : ScanControl::proceed;
  });
  if (!ref) return "Worksheet dimension kaydı bulunamadı: " + entry.name;
  return dimension_problem(entry.name, *ref);
}

}  // namespace

std::optional<std::string> xlsx_container_problem(const ZipArchive& archive) {
  try {
    // The order matters only for which reason is reported: archive-wide tests, then total size,
    // then each entry in directory order, then the worksheet dimensions.
    if (auto problem = archive_size_problem(archive)) return problem;
    if (auto problem = total_size_problem(archive)) return problem;
    for (const ZipEntry& entry : archive.entries())
      if (auto problem = entry_problem(entry)) return problem;
    // At least one part named xl/worksheets/sheetN.xml is required; parts under other names are
    // not looked at here.
    bool any_worksheet = false;
    for (const ZipEntry& entry : archive.entries()) {
      if (!is_numbered_worksheet_part(entry.name)) continue;
      any_worksheet = true;
      if (auto problem = worksheet_dimension_problem(archive, entry)) return problem;
    }
    if (!any_worksheet) return std::string("Çalışma kitabında worksheet XML kaydı bulunamadı.");
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> xlsx_container_problem(std::string_view content) {
  try {
    // The bytes are copied into a std::string for from_bytes. A failure to read them as a ZIP
    // archive is caught below and returned as the reason.
    ZipArchive archive = ZipArchive::from_bytes(std::string(content));
    return xlsx_container_problem(archive);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

namespace {

// ---- strict check -------------------------------------------------------------

// Elements of a worksheet that follow sheetData: a formula element met after
// one of them (the "f" of an extension's data validation, say) is not a cell
// formula.
bool ends_sheet_data(std::string_view name) {
  // Names of the elements that follow sheetData in a worksheet. Meeting any of them ends the
  // region in which "f" counts as a cell formula.
  static const std::set<std::string_view> after_sheet_data = {
      "sheetCalcPr",   "sheetProtection", "protectedRanges", "scenarios",     "autoFilter",
      "sortState",     "dataConsolidate", "customSheetViews", "mergeCells",   "conditionalFormatting",
      "dataValidations", "hyperlinks",    "printOptions",    "pageMargins",   "pageSetup",
      "headerFooter",  "rowBreaks",       "colBreaks",       "customProperties", "cellWatches",
      "ignoredErrors", "smartTags",       "drawing",         "legacyDrawing", "legacyDrawingHF",
      "picture",       "oleObjects",      "controls",        "webPublishItems", "tableParts",
      "extLst"};
  return after_sheet_data.count(name) > 0;
}

// A cell reference of one to three capital letters and a row without
// leading zero ("B12"); nullopt otherwise.
std::optional<CellRef> strict_cell_ref(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && text[letters] >= 'A' && text[letters] <= 'Z') ++letters;
  // Refuses no letters, more than three letters, letters with no row digits, and a row with a
  // leading zero ("A0", "A01").
  if (letters < 1 || letters > 3 || letters == text.size() || text[letters] == '0') return std::nullopt;
  for (std::size_t i = letters; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // More than nine digits are mapped to a reference beyond both limits. from_chars is therefore
  // only given up to nine digits, and the caller reports the cell as beyond the limit rather than
  // as invalid.
  if (text.size() - letters > 9) return CellRef{MAX_WORKSHEET_ROWS + 1, MAX_WORKSHEET_COLUMNS + 1};
  CellRef ref;
  ref.column = *parse_column_letters(text.substr(0, letters));
  // For "B12" the letters "B" give the column and the digits give row 12.
  std::from_chars(text.data() + letters, text.data() + text.size(), ref.row);
  return ref;
}

// An integer row attribute, as written (surrounding blanks and a sign allowed).
std::optional<long long> row_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // One leading '+' is dropped because from_chars does not accept it. A '-' still parses, and a
  // negative row is refused by the caller.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty text or any trailing character fails: "12a" gives nullopt.
  if (text.empty() || ptr != text.data() + text.size()) return std::nullopt;
  // An overflowing number becomes one past the row limit, so it is reported as beyond the limit
  // rather than as malformed.
  if (ec == std::errc::result_out_of_range) return MAX_WORKSHEET_ROWS + 1LL;
  return value;
}

// Reads one worksheet part to its end; the reason it breaks a limit, if any.
std::optional<std::string> scan_worksheet(const ZipArchive& archive, const ZipEntry& entry, bool data_part,
                                          StrictContainerReport& report) {
  const std::string& part = entry.name;
  std::optional<std::string> problem;
  std::optional<std::string> dimension;
  // Rows and cells are counted per element, whether or not their references pass.
  std::size_t rows = 0, cells = 0;
  // low starts beyond both limits and high at zero, so the first valid cell sets both corners.
  CellRef low{MAX_WORKSHEET_ROWS + 1, MAX_WORKSHEET_COLUMNS + 1}, high{0, 0};
  bool in_sheet_data = false;
  scan_xml_starts(archive, entry, MAX_XLSX_ENTRY_BYTES, [&](const XmlStartTag& tag) {
    const std::string_view name = tag.name();
    if (name == "row") {
      // The row count is tested before the r attribute. A row without r is accepted; only its
      // count matters.
      if (++rows > MAX_WORKSHEET_ROWS) {
        problem = "Worksheet gerçek satır sayısı sınırı aşıyor: " + part;
      } else if (auto raw = tag.attribute("r")) {
        auto number = row_number(*raw);
        if (!number) {
          problem = "Geçersiz worksheet satır referansı: " + part + ": " + std::string(*raw);
        } else if (*number < 1 || *number > MAX_WORKSHEET_ROWS) {
          problem = "Worksheet satır referansı güvenli sınırı aşıyor: " + part + ": " + std::string(*raw);
        }
      }
    } else if (name == "c") {
      // A cell without r is refused, and "None" stands in its place in the message.
      const std::string raw(tag.attribute("r").value_or("None"));
      auto ref = tag.attribute("r") ? strict_cell_ref(raw) : std::nullopt;
      // Past 250000 cells the count is reported, even when the reference is also bad.
      if (++cells > MAX_WORKSHEET_CELLS) {
        problem = "Worksheet hücre sayısı güvenli sınırı aşıyor: " + part;
      } else if (!ref) {
        problem = "Geçersiz worksheet hücre referansı: " + part + ": " + raw;
      } else if (ref->column > MAX_WORKSHEET_COLUMNS || ref->row > MAX_WORKSHEET_ROWS) {
        problem = "Worksheet hücre referansı güvenli sınırı aşıyor: " + part + ": " + raw;
      } else {
        low = {std::min(low.row, ref->row), std::min(low.column, ref->column)};
        high = {std::max(high.row, ref->row), std::max(high.column, ref->column)};
      }
    } else if (name == "f") {
      // Only "f" elements of data parts are counted, and only while inside sheetData before a
      // following element. An "f" in an extension list is not counted.
      if (data_part && in_sheet_data) {
        ++report.formula_count;
        // At most 20 parts are noted, one entry per formula, so one part can fill every slot.
        if (report.formula_parts.size() < StrictContainerReport::MAX_NOTED_FORMULAS)
          report.formula_parts.push_back(part);
      }
    } else if (name == "sheetData") {
      in_sheet_data = true;
    } else if (name == "dimension") {
      // When several dimension elements appear, the last one wins.
      dimension = std::string(tag.attribute("ref").value_or(""));
    } else if (ends_sheet_data(name)) {
      in_sheet_data = false;
    }
    return problem ? ScanControl::stop : ScanControl::proceed;
  });
  // Unlike the lenient check, a worksheet without a dimension passes the strict scan.
  if (problem || !dimension) return problem;
  std::optional<CellRange> declared;
  if (auto bad = dimension_problem(part, *dimension, &declared)) return bad;
  // The declared range must cover every cell reference. With dimension A1:C10, a cell D5 is
  // refused. When cells > 0 and no problem was found, every cell was valid, so low and high are
  // set.
  if (cells > 0 && (low.row < declared->first.row || low.column < declared->first.column ||
                    high.row > declared->last.row || high.column > declared->last.column))
    return "Worksheet dimension kaydı gerçek hücre referanslarını kapsamıyor: " + part + ": " + *dimension;
  return std::nullopt;
}

struct WorkbookSheet {
  std::string name;
  std::string target;  // relationship target as written; empty when unresolved
};

// The sheets of the workbook part with their relationship targets.
std::vector<WorkbookSheet> workbook_sheets(const ZipArchive& archive) {
  // One message for any failure, so callers see the same reason whatever went wrong.
  constexpr const char* UNRESOLVED = "Çalışma kitabı sayfa ilişkileri çözümlenemedi.";
  std::vector<WorkbookSheet> sheets;
  std::map<std::string, std::string> targets;
  std::vector<std::string> ids;
  try {
    const ZipEntry* workbook = archive.find("xl/workbook.xml");
    const ZipEntry* rels = archive.find("xl/_rels/workbook.xml.rels");
    if (!workbook || !rels) throw std::runtime_error(UNRESOLVED);
    // Maps relationship Id to Target. emplace keeps the first Target of a repeated Id.
    scan_xml_starts(archive, *rels, MAX_XLSX_ENTRY_BYTES, [&](const XmlStartTag& tag) {
      if (tag.name() == "Relationship")
        targets.emplace(std::string(tag.attribute("Id").value_or("")), std::string(tag.attribute("Target").value_or("")));
      return ScanControl::proceed;
    });
    scan_xml_starts(archive, *workbook, MAX_XLSX_ENTRY_BYTES, [&](const XmlStartTag& tag) {
      if (tag.name() == "sheet") {
        sheets.push_back({std::string(tag.attribute("name").value_or("")), ""});
        // ids runs parallel to sheets by index; the loop below pairs them.
        ids.emplace_back(tag.attribute("id").value_or(""));
      }
      return ScanControl::proceed;
    });
  } catch (const std::exception&) {
    // The original exception text is replaced by UNRESOLVED.
    throw std::runtime_error(UNRESOLVED);
  }
  // A sheet whose id matches no relationship keeps an empty target, which worksheet_part refuses.
  for (std::size_t i = 0; i < sheets.size(); ++i)
    if (auto it = targets.find(ids[i]); it != targets.end()) sheets[i].target = it->second;
  return sheets;
}

// The entry a worksheet relationship target names, or nullopt when it is
// not a safe path under xl/worksheets/.
std::optional<std::string> worksheet_part(std::string target) {
  // Leading slashes are stripped: "/xl/worksheets/sheet2.xml" becomes "xl/worksheets/sheet2.xml".
  target.erase(0, target.find_first_not_of('/'));
  // A target relative to xl/, such as "worksheets/data.xml", gets the xl/ prefix.
  if (target.rfind("worksheets/", 0) == 0) target = "xl/" + target;
  // Anything else, such as "../x.xml" or "xl/charts/c.xml", is refused, as is any path
  // is_unsafe_entry_path flags.
  if (target.empty() || is_unsafe_entry_path(target) || target.rfind("xl/worksheets/", 0) != 0) return std::nullopt;
  return target;
}

}  // namespace

StrictContainerReport strict_xlsx_container_check(const ZipArchive& archive,
                                                  const std::vector<std::string>& data_sheets) {
  StrictContainerReport report;
  try {
    // The directory tests run in the same order as in xlsx_container_problem.
    if (auto problem = archive_size_problem(archive)) {
      report.problem = problem;
      return report;
    }
    if (auto problem = total_size_problem(archive)) {
      report.problem = problem;
      return report;
    }
    for (const ZipEntry& entry : archive.entries()) {
      if (auto problem = entry_problem(entry)) {
        report.problem = problem;
        return report;
      }
      // Any part under xl/externalLinks/ or any entry name ending in vbaProject.bin refuses the
      // whole archive.
      if (entry.name.rfind("xl/externalLinks/", 0) == 0 || entry.name.ends_with("vbaProject.bin")) {
        report.problem = "Harici bağlantı veya makro içeren dosyalar desteklenmiyor.";
        return report;
      }
    }
    // Worksheet parts: the numbered ones, then those the sheets name.
    std::vector<std::string> parts;
    std::set<std::string> data_parts;
    // Numbered parts come first, in directory order; parts reached through sheets are appended
    // after them.
    for (const ZipEntry& entry : archive.entries())
      if (is_numbered_worksheet_part(entry.name)) parts.push_back(entry.name);
    // workbook_sheets throws when the relationships cannot be resolved; the catch below turns that
    // into the reason.
    for (const WorkbookSheet& sheet : workbook_sheets(archive)) {
      auto part = worksheet_part(sheet.target);
      // A name in data_sheets that matches no workbook sheet is ignored.
      const bool data = std::find(data_sheets.begin(), data_sheets.end(), sheet.name) != data_sheets.end();
      // A data sheet must resolve to a safe path under xl/worksheets/; a non-data sheet that does
      // not is skipped.
      if (data && !part) {
        report.problem = "Veri sayfası ilişkisi güvenli veya geçerli değil.";
        return report;
      }
      // A non-data sheet whose part is absent is skipped. A data sheet's part is kept even when it
      // is absent from the archive.
      if (!part || (!data && !archive.find(*part))) continue;
      if (data) data_parts.insert(*part);
      // Adds the part only if not already listed, keeping the order and scanning each part once.
      if (std::find(parts.begin(), parts.end(), *part) == parts.end()) parts.push_back(*part);
    }
    if (parts.empty()) {
      report.problem = "Çalışma kitabında worksheet XML kaydı bulunamadı.";
      return report;
    }
    for (const std::string& part : parts) {
      // The same report is passed to every scan, so formula counts add up across parts until the
      // first problem.
      if (auto problem = scan_worksheet(archive, archive.at(part), data_parts.count(part) > 0, report)) {
        report.problem = problem;
        return report;
      }
    }
  } catch (const std::exception& e) {
    // Formula counts gathered before the exception stay in the report beside the reason.
    report.problem = e.what();
  }
  return report;
}

}  // namespace velotrasan::io
