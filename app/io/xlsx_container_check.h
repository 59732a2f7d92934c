#pragma once
// The safety check of an uploaded XLSX container, before any of its sheets
// is read: entry count and sizes, unsafe paths and links, encryption,
// compression ratios and the declared dimension of every worksheet part.
//
// Two strengths. xlsx_container_problem() looks at the archive directory and
// at the first XML elements of each worksheet part only. The strict check
// (uploads whose data sheets are read cell by cell) adds duplicate names,
// macros and external links, resolves the data sheets through the
// workbook's relationships, and reads every worksheet part to its end,
// counting rows, cells and formulas against the limits below.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/io/zip_container.h"

namespace velotrasan::io {

inline constexpr std::uint64_t MAX_XLSX_UNCOMPRESSED_BYTES = 26214400;  // all entries together
inline constexpr std::uint64_t MAX_XLSX_ENTRY_BYTES = 20971520;         // one entry
inline constexpr std::size_t MAX_XLSX_ENTRIES = 512;
inline constexpr double MAX_COMPRESSION_RATIO = 100;
inline constexpr std::uint64_t MIN_RATIO_CHECK_BYTES = 1048576;
inline constexpr std::uint32_t MAX_WORKSHEET_ROWS = 20000;
inline constexpr std::uint32_t MAX_WORKSHEET_COLUMNS = 64;
// Strict check only: cells of one worksheet part.
inline constexpr std::size_t MAX_WORKSHEET_CELLS = 250000;

// The reason an archive is not a safe XLSX container, or nullopt when it
// passes. Never throws for bad content; reading errors of the archive
// become the reason.
std::optional<std::string> xlsx_container_problem(const ZipArchive& archive);
// The same for raw bytes (not a ZIP archive, damaged archive, ...).
std::optional<std::string> xlsx_container_problem(std::string_view content);

struct StrictContainerReport {
  // The reason the container is refused; formulas are not a reason here.
  std::optional<std::string> problem;
  // Formulas in the data worksheet parts, and the part of each of the first
  // MAX_NOTED_FORMULAS (repeats included).
  std::size_t formula_count = 0;
  std::vector<std::string> formula_parts;
  static constexpr std::size_t MAX_NOTED_FORMULAS = 20;
};

// The strict check. `data_sheets` names the sheets whose parts must be
// reachable through a safe relationship under xl/worksheets/ and in which
// formulas are counted. Every worksheet part is scanned: the parts named
// xl/worksheets/sheetN.xml and every part a sheet relationship of the
// workbook names, whatever its file name.
StrictContainerReport strict_xlsx_container_check(const ZipArchive& archive,
                                                  const std::vector<std::string>& data_sheets);

}  // namespace velotrasan::io
