#pragma once
// The safety check of an uploaded XLSX container, before any of its sheets
// is read: entry count and sizes, unsafe paths and links, encryption,
// compression ratios and the declared dimension of every worksheet part.
// It looks at the archive directory and at the first XML elements of each
// worksheet part only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/io/zip_container.h"

namespace velotrasan::io {

inline constexpr std::uint64_t MAX_XLSX_UNCOMPRESSED_BYTES = 26214400;  // all entries together
inline constexpr std::uint64_t MAX_XLSX_ENTRY_BYTES = 20971520;         // one entry
inline constexpr std::size_t MAX_XLSX_ENTRIES = 512;
inline constexpr double MAX_COMPRESSION_RATIO = 100;
inline constexpr std::uint64_t MIN_RATIO_CHECK_BYTES = 1048576;
inline constexpr std::uint32_t MAX_WORKSHEET_ROWS = 20000;
inline constexpr std::uint32_t MAX_WORKSHEET_COLUMNS = 64;

// The reason an archive is not a safe XLSX container, or nullopt when it
// passes. Never throws for bad content; reading errors of the archive
// become the reason.
std::optional<std::string> xlsx_container_problem(const ZipArchive& archive);
// The same for raw bytes (not a ZIP archive, damaged archive, ...).
std::optional<std::string> xlsx_container_problem(std::string_view content);

}  // namespace velotrasan::io
