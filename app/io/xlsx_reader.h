#pragma once
// Streaming XLSX reading on top of ZipArchive and expat.
//
// XlsxWorkbook reads the workbook part and its relationships when opened
// (sheet names in order, visibility, the worksheet part of each sheet), and
// the shared strings and cell formats when the first sheet is read. A sheet
// is streamed row by row through SheetReader; only the current row is held
// in memory. Every XML part is inflated under a per-part byte cap, and parts
// that carry a DOCTYPE or entity declaration are refused.
//
// Cell positions are 1-based (row 1, column 1 is "A1"), as in A1 notation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.h"
#include "app/io/zip_container.h"

namespace velotrasan::io {

// A workbook part is missing or malformed (XML error, bad reference, ...).
VELOTRASAN_ERROR_KIND(XlsxError, Error)
// A part declares a DOCTYPE or entities; never expanded.
VELOTRASAN_ERROR_KIND(XlsxUnsafeXml, XlsxError)
// A relationship points outside the workbook folder (xl/) or is external.
VELOTRASAN_ERROR_KIND(XlsxUnsafeTarget, XlsxError)

// ---------------------------------------------------------------------------
// A1 references

inline constexpr std::uint32_t kExcelMaxColumns = 16384;   // XFD
inline constexpr std::uint32_t kExcelMaxRows = 1048576;

struct CellRef {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const CellRef&, const CellRef&) = default;
};

struct CellRange {
  CellRef first{};
  CellRef last{};
  friend bool operator==(const CellRange&, const CellRange&) = default;
};

// "A" -> 1, "AB" -> 28: one to three capital letters; nullopt otherwise.
std::optional<std::uint32_t> parse_column_letters(std::string_view letters) noexcept;
// 1 -> "A", 28 -> "AB" (column >= 1).
std::string column_letters(std::uint32_t column);
// One to three capital letters followed by one to seven digits ("B12").
// Leading zeros are accepted and row 0 parses as 0: range checks are the
// caller's.
std::optional<CellRef> parse_cell_ref(std::string_view text) noexcept;
// "A1:M20", or one cell "C3" as a range of one cell. Whole rows or columns
// ("A:M", "1:5") are not ranges of cells and give nullopt.
std::optional<CellRange> parse_range_ref(std::string_view text) noexcept;
std::string format_cell_ref(CellRef ref);
std::string format_range_ref(const CellRange& range);

// ---------------------------------------------------------------------------
// Number formats and dates

enum class DateTimeKind : std::uint8_t { none, date, time, date_time };

// Whether a format code shows a date and/or a time: y, d, m (month) and
// h, m (minute), s, AM/PM, elapsed [h]/[m]/[s], outside quoted text,
// escapes and other bracketed sections.
DateTimeKind classify_number_format(std::string_view code) noexcept;
// Code of a built-in format id (0-22, 37-40, 45-49); empty for other ids.
std::string_view builtin_number_format(std::uint32_t id) noexcept;

struct NumberFormat {
  std::uint32_t id = 0;
  std::string code = "General";
  DateTimeKind date_time = DateTimeKind::none;
  bool is_date_time() const noexcept { return date_time != DateTimeKind::none; }
};

// A calendar date and time of day (no time zone), as Excel shows a serial.
struct ExcelDateTime {
  int year = 1900;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned microsecond = 0;

  bool has_time() const noexcept { return hour || minute || second || microsecond; }
  // "YYYY-MM-DD"
  std::string date_text() const;
  // "YYYY-MM-DDTHH:MM:SS" with ".ffffff" when there are microseconds.
  std::string iso_text() const;
  std::chrono::sys_time<std::chrono::microseconds> time_point() const;
  friend bool operator==(const ExcelDateTime&, const ExcelDateTime&) = default;
};

// Converts a serial day number (days since 1899-12-30, fractional part =
// time of day, rounded to the millisecond) to a date. In the 1900 system
// serials below 60 follow Excel's phantom 1900-02-29: serial 1 is 1900-01-01
// and serial 60 itself has no date. With `date1904` serial 0 is 1904-01-01.
// Negative, non-finite or beyond year 9999: nullopt.
std::optional<ExcelDateTime> excel_serial_to_datetime(double serial, bool date1904 = false) noexcept;

// ---------------------------------------------------------------------------
// Workbook structure

enum class SheetVisibility : std::uint8_t { visible, hidden, very_hidden };
// "visible", "hidden", "veryHidden"
std::string_view to_string(SheetVisibility visibility) noexcept;

struct SheetInfo {
  std::size_t index = 0;          // workbook order, from 0
  std::string name{};
  SheetVisibility visibility = SheetVisibility::visible;
  std::string relationship_id{};  // r:id in the workbook part
  std::string part{};             // ZIP entry name, e.g. "xl/worksheets/sheet1.xml"
  bool is_worksheet = true;       // false for chart and dialog sheets
};

// ---------------------------------------------------------------------------
// Cells and rows

// The cell's "t" attribute.
enum class CellType : std::uint8_t {
  number,          // n (default)
  shared_string,   // s
  boolean,         // b
  formula_string,  // str: text result of a formula
  inline_string,   // inlineStr
  error,           // e: "#DIV/0!" and the like
  date,            // d: ISO 8601 text
};
// "n", "s", "b", "str", "inlineStr", "e", "d"
std::string_view to_string(CellType type) noexcept;

// One cell as stored. The views stay valid until the reader moves to the
// next row.
struct Cell {
  CellRef ref{};                     // explicit "r", or implied by position
  CellType type = CellType::number;
  bool has_value = false;            // a cached value is present
  bool has_formula = false;
  std::string_view text{};           // cached value as text (shared strings resolved,
                                     // "_xHHHH_" escapes decoded in strings)
  std::string_view formula{};        // formula text without "="; empty for a shared-formula follower
  double number = std::numeric_limits<double>::quiet_NaN();  // number cells with a value
  std::uint32_t style = 0;           // index into the workbook's cell formats
  const NumberFormat* number_format = nullptr;  // that format (General when unknown)
  // Index of the shared string a shared-string cell shows (kNoSharedString
  // otherwise): cells showing the same string share it, so a check can judge
  // the string once for all of them.
  static constexpr std::uint32_t kNoSharedString = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t shared_string = kNoSharedString;

  bool is_string() const noexcept {
    return type == CellType::shared_string || type == CellType::inline_string ||
           type == CellType::formula_string;
  }
  // A number shown as a date or time by its format.
  bool is_date_time() const noexcept {
    return type == CellType::number && has_value && number_format && number_format->is_date_time();
  }
  // Value of a boolean cell ("1" or "true").
  bool boolean() const noexcept { return text == "1" || text == "true"; }
};

struct Row {
  std::uint32_t index = 0;           // explicit "r", or previous row + 1
  std::span<const Cell> cells{};     // in document order
};

class XlsxWorkbook;

// Streams the rows of one sheet. Must not outlive its workbook.
class SheetReader {
public:
  SheetReader(SheetReader&&) noexcept;
  SheetReader& operator=(SheetReader&&) noexcept;
  ~SheetReader();

  const SheetInfo& sheet() const noexcept;
  // The "ref" of the sheet's <dimension> element when it precedes the data.
  const std::optional<std::string>& dimension() const noexcept;
  // The next row, or nullptr after the last one. The row stays valid until
  // the next call. Throws XlsxError, XlsxUnsafeXml, ZipError.
  const Row* next();

private:
  friend class XlsxWorkbook;
  struct Impl;
  explicit SheetReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An opened workbook. Movable; not thread-safe.
class XlsxWorkbook {
public:
  // `max_part_bytes` caps the inflated size of every XML part read.
  XlsxWorkbook(ZipArchive archive, std::uint64_t max_part_bytes);
  static XlsxWorkbook open(const std::filesystem::path& path, std::uint64_t max_part_bytes);
  static XlsxWorkbook from_bytes(std::string bytes, std::uint64_t max_part_bytes);

  XlsxWorkbook(XlsxWorkbook&&) noexcept;
  XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
  ~XlsxWorkbook();

  const std::vector<SheetInfo>& sheets() const noexcept;
  const SheetInfo* find_sheet(std::string_view name) const noexcept;
  // The first worksheet in workbook order (chart and dialog sheets passed
  // over), as spreadsheet programs take "the first sheet" of data; nullptr
  // when there is none.
  const SheetInfo* first_worksheet() const noexcept;
  // workbookPr date1904: serials count from 1904-01-01.
  bool date1904() const noexcept;
  const ZipArchive& archive() const noexcept;

  // Shared strings and cell formats, loaded on first use.
  std::size_t shared_string_count();
  std::string_view shared_string(std::size_t index);
  // Format of a cell style index (General when the index is unknown).
  const NumberFormat& cell_format(std::uint32_t style);

  SheetReader read_sheet(const SheetInfo& sheet);
  SheetReader read_sheet(std::size_t index);
  // Calls `on_row` for each row until it returns false.
  void for_each_row(const SheetInfo& sheet, const std::function<bool(const Row&)>& on_row);

private:
  friend class SheetReader;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Raw element scanning, for checks that look at a part's XML before (or
// instead of) reading it as a sheet.

// An element start: local names (prefix dropped), attribute values as written
// after XML unescaping.
class XmlStartTag {
public:
  XmlStartTag(std::string_view name, const char** attributes) noexcept
      : name_(name), attributes_(attributes) {}
  std::string_view name() const noexcept { return name_; }
  // Value of the first attribute with this local name.
  std::optional<std::string_view> attribute(std::string_view local_name) const noexcept;

private:
  std::string_view name_;
  const char** attributes_;
};

enum class ScanControl : std::uint8_t { proceed, stop };

// Streams one entry's XML and calls `on_start` for each element start until
// it answers stop or the document ends; returns true when it was stopped.
// Throws XlsxUnsafeXml (DOCTYPE or entities), XlsxError (malformed XML),
// ZipEntryTooLarge (more than `max_bytes` inflated) or ZipError.
bool scan_xml_starts(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t max_bytes,
                     const std::function<ScanControl(const XmlStartTag&)>& on_start);

}  // namespace velotrasan::io
