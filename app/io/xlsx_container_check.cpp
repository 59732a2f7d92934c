#include "app/io/xlsx_container_check.h"

#include <cstdio>
#include <regex>

#include "app/io/xlsx_reader.h"

namespace velotrasan::io {

namespace {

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
  if (entry.encrypted()) return std::string("Parola ile şifrelenmiş çalışma kitabı desteklenmiyor.");
  if (entry.uncompressed_size > MAX_XLSX_ENTRY_BYTES)
    return "Arşiv öğesi " + std::to_string(MAX_XLSX_ENTRY_BYTES / 1048576) + " MB sınırını aşıyor: " + entry.name;
  if (entry.uncompressed_size >= MIN_RATIO_CHECK_BYTES) {
    if (entry.compressed_size == 0) return "Geçersiz sıkıştırılmış öğe: " + entry.name;
    const double ratio = static_cast<double>(entry.uncompressed_size) / static_cast<double>(entry.compressed_size);
    if (ratio > MAX_COMPRESSION_RATIO) return "Şüpheli sıkıştırma oranı (" + ratio_text(ratio) + ":1): " + entry.name;
  }
  return std::nullopt;
}

// The reason the archive as a whole is too large, if any.
std::optional<std::string> archive_size_problem(const ZipArchive& archive) {
  if (archive.entries().size() > MAX_XLSX_ENTRIES)
    return "Arşivde olağandışı sayıda öğe var: " + std::to_string(archive.entries().size());
  return std::nullopt;
}

std::optional<std::string> total_size_problem(const ZipArchive& archive) {
  if (archive.total_uncompressed_size() > MAX_XLSX_UNCOMPRESSED_BYTES)
    return "Açılmış çalışma kitabı " + std::to_string(MAX_XLSX_UNCOMPRESSED_BYTES / 1048576) + " MB sınırını aşıyor.";
  return std::nullopt;
}

bool is_numbered_worksheet_part(const std::string& name) {
  static const std::regex worksheet_name(R"(xl/worksheets/sheet\d+\.xml)");
  return std::regex_match(name, worksheet_name);
}

// The reason a dimension reference is unusable or beyond the limits, if any.
std::optional<std::string> dimension_problem(const std::string& part, const std::string& ref,
                                             std::optional<CellRange>* parsed = nullptr) {
  auto range = parse_range_ref(ref);
  if (!range) return "Geçersiz worksheet dimension kaydı: " + part + ": " + ref;
  if (range->first.column < 1 || range->first.row < 1 || range->last.column > MAX_WORKSHEET_COLUMNS ||
      range->last.row > MAX_WORKSHEET_ROWS)
    return "Worksheet boyutu güvenli sınırı aşıyor: " + part + ": " + ref;
  if (parsed) *parsed = range;
  return std::nullopt;
}

// The reason a worksheet part's declared dimension is unsafe, if any.
std::optional<std::string> worksheet_dimension_problem(const ZipArchive& archive, const ZipEntry& entry) {
  std::optional<std::string> ref;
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
    if (auto problem = archive_size_problem(archive)) return problem;
    if (auto problem = total_size_problem(archive)) return problem;
    for (const ZipEntry& entry : archive.entries())
      if (auto problem = entry_problem(entry)) return problem;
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
    ZipArchive archive = ZipArchive::from_bytes(std::string(content));
    return xlsx_container_problem(archive);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace velotrasan::io
