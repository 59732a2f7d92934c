#pragma once
// Writing XLSX workbooks through libxlsxwriter.
//
// A workbook is built inside one call: write_xlsx_file() hands an XlsxWriter
// to a build function and places the finished file at the target by the
// atomic-replacement discipline (temporary beside the target, fsync, rename);
// write_xlsx_bytes() returns the bytes instead. The document's creation time
// is fixed by the options, so the same content always gives the same bytes.
//
// Numbers are stored in their shortest round-trip form: libxlsxwriter
// writes 16 significant digits, so a double that needs 17 (a coordinate such
// as 41.000142857142855) would read back as another value; the writer
// rewrites those cells' values in the finished file.
//
// Cell positions are 1-based (CellRef{1, 1} is "A1"), as in the reader.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.h"
#include "app/io/xlsx_reader.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace velotrasan::io {

// libxlsxwriter refused an operation (bad name, range, length, ...) or the
// file could not be produced.
VELOTRASAN_ERROR_KIND(XlsxWriteError, Error)

enum class BorderStyle : std::uint8_t { none, thin, medium, thick, dashed, dotted, double_line, hair };
enum class HorizontalAlign : std::uint8_t { general, left, center, right, fill, justify, center_across };
enum class VerticalAlign : std::uint8_t { bottom, top, center, justify };

// The look of a cell. Colours are 0xRRGGBB.
struct CellStyle {
  bool bold = false;
  bool italic = false;
  std::optional<std::uint32_t> font_color{};
  double font_size = 0;                 // 0: the workbook default (11)
  std::optional<std::uint32_t> fill_color{};  // solid fill
  BorderStyle border = BorderStyle::none;   // all four sides
  BorderStyle bottom_border = BorderStyle::none;  // the bottom side only (when `border` is none)
  std::optional<std::uint32_t> border_color{};
  std::string number_format{};          // e.g. "#,##0", "0.000000", "yyyy-mm-dd"
  HorizontalAlign align = HorizontalAlign::general;
  VerticalAlign vertical_align = VerticalAlign::bottom;
  bool wrap = false;

  friend auto operator<=>(const CellStyle&, const CellStyle&) = default;
};

// A style registered with one workbook (use it only there); the default
// value means no style.
class XlsxStyle {
public:
  XlsxStyle() = default;

private:
  friend class XlsxWriter;
  friend class XlsxSheetWriter;
  explicit XlsxStyle(lxw_format* format) : format_(format) {}
  lxw_format* format_ = nullptr;
};

enum class Comparison : std::uint8_t {
  between, not_between, equal, not_equal, greater, less, greater_or_equal, less_or_equal
};

enum class ValidationAlert : std::uint8_t { stop, warning, information };

// Messages and behaviour shared by all data validations. Titles are at
// most 32 characters, messages at most 255 (Excel limits).
struct ValidationOptions {
  bool ignore_blank = true;
  bool show_input = true;
  bool show_error = true;
  ValidationAlert alert = ValidationAlert::stop;
  std::string input_title{};
  std::string input_message{};
  std::string error_title{};
  std::string error_message{};
};

enum class NumberKind : std::uint8_t { whole, decimal };

// Conditional formats: cell comparisons against numbers or a text/formula
// operand, blanks, non-blanks, or a formula that is true for the cell.
struct ConditionalFormat {
  enum class Kind : std::uint8_t { cell, blanks, no_blanks, formula };
  Kind kind = Kind::cell;
  Comparison comparison = Comparison::equal;  // for cell
  double value = 0;                  // cell: the operand (minimum for between)
  double maximum = 0;                // cell: maximum for between / not_between
  std::string operand{};             // cell: text operand instead of `value` (e.g. "\"X\"", "$B$1");
                                     // formula: the formula (e.g. "=$B2<0")
  XlsxStyle style{};
};

// One worksheet being written. Obtained from XlsxWriter::add_sheet; lives as
// long as the build call.
class XlsxSheetWriter {
public:
  const std::string& name() const noexcept { return name_; }

  void write_string(CellRef at, std::string_view text, XlsxStyle style = {});
  void write_number(CellRef at, double value, XlsxStyle style = {});
  void write_boolean(CellRef at, bool value, XlsxStyle style = {});
  void write_blank(CellRef at, XlsxStyle style);
  // Formulas may be written with or without the leading "=". The cached
  // value is what readers see before Excel recalculates.
  void write_formula(CellRef at, std::string_view formula, XlsxStyle style = {});
  void write_formula(CellRef at, std::string_view formula, double cached, XlsxStyle style = {});
  void write_formula(CellRef at, std::string_view formula, std::string_view cached,
                     XlsxStyle style = {});

  void merge_range(const CellRange& range, std::string_view text, XlsxStyle style = {});
  // Freezes the rows above and the columns left of `first_scrolling`
  // ("B2" freezes row 1 and column A).
  void freeze_panes(CellRef first_scrolling);
  void set_column_width(std::uint32_t first_column, std::uint32_t last_column, double width,
                        XlsxStyle style = {});
  void set_row_height(std::uint32_t row, double height, XlsxStyle style = {});
  void autofilter(const CellRange& range);
  void hide();              // hidden sheet (never the first, active one)
  void hide_gridlines();
  void activate();          // the sheet shown when the workbook opens

  // Drop-down of fixed values (together at most 255 characters).
  void add_list_validation(const CellRange& range, const std::vector<std::string>& values,
                           const ValidationOptions& options = {});
  // Drop-down whose values come from a range or formula, e.g. "=$H$1:$H$5"
  // or "='Lists'!$A$1:$A$9".
  void add_list_validation(const CellRange& range, std::string_view source,
                           const ValidationOptions& options = {});
  // Whole or decimal numbers compared with `value` (and `maximum` for the
  // between comparisons).
  void add_number_validation(const CellRange& range, NumberKind kind, Comparison comparison,
                             double value, double maximum = 0, const ValidationOptions& options = {});
  void add_conditional_format(const CellRange& range, const ConditionalFormat& format);

  // Escape hatch for libxlsxwriter features not wrapped here.
  lxw_worksheet* native() noexcept { return sheet_; }

private:
  friend class XlsxWriter;
  XlsxSheetWriter(lxw_worksheet* sheet, std::string name, std::string part)
      : sheet_(sheet), name_(std::move(name)), part_(std::move(part)) {}
  // Remembers the exact text of a number that libxlsxwriter's 16 digits do
  // not carry (or forgets the cell when another value replaces it).
  void note_number(CellRef at, std::optional<double> value);

  lxw_worksheet* sheet_;
  std::string name_;
  std::string part_;                                  // "xl/worksheets/sheetN.xml"
  std::map<std::string, std::string> exact_numbers_;  // "E2" → shortest round-trip text
};

// The shortest text that reads back as `value` (std::to_chars), e.g.
// "41.000142857142855", "0.1", "1e+20".
std::string shortest_number_text(double value);

struct XlsxWriterOptions {
  // Written as the document's creation and modification time.
  std::chrono::sys_seconds created{std::chrono::sys_days{std::chrono::year{2000} / 1 / 1}};
  // Rows are flushed as soon as the next row starts (rows must then be
  // written in order) and strings are stored inline.
  bool constant_memory = false;
  std::string title{};
  std::string subject{};
  std::string author{};
  // Folder for the working files (created when missing); empty: the system
  // default. The service passes Settings::temp_dir(), swept at start-up.
  std::filesystem::path temp_dir{};
};

class XlsxWriter {
public:
  XlsxWriter(const XlsxWriter&) = delete;
  XlsxWriter& operator=(const XlsxWriter&) = delete;
  ~XlsxWriter();

  // Sheet names follow Excel's rules (at most 31 characters, no []:*?/\).
  XlsxSheetWriter& add_sheet(std::string_view name);
  // Equal styles give the same registered style.
  XlsxStyle add_style(const CellStyle& style);
  // A workbook-level defined name, e.g. ("Months", "=Lists!$A$1:$A$12").
  void define_name(std::string_view name, std::string_view formula);

  lxw_workbook* native() noexcept { return workbook_; }

private:
  friend void write_xlsx_file(const std::filesystem::path&, const std::function<void(XlsxWriter&)>&,
                              const XlsxWriterOptions&);
  friend std::string write_xlsx_bytes(const std::function<void(XlsxWriter&)>&, const XlsxWriterOptions&);
  // Creates the workbook at `file`, runs `build`, writes and closes it.
  static void produce(const std::filesystem::path& file, const std::function<void(XlsxWriter&)>& build,
                      const XlsxWriterOptions& options);
  XlsxWriter(const std::filesystem::path& file, const XlsxWriterOptions& options);
  void close();

  std::filesystem::path file_;
  lxw_workbook* workbook_ = nullptr;
  std::string temp_dir_;
  std::deque<XlsxSheetWriter> sheets_;
  std::map<CellStyle, lxw_format*> styles_;
};

// Builds a workbook and replaces `target` with it atomically. Throws
// XlsxWriteError, IoError, or whatever `build` throws (the target is then
// untouched).
void write_xlsx_file(const std::filesystem::path& target, const std::function<void(XlsxWriter&)>& build,
                     const XlsxWriterOptions& options = {});
// Builds a workbook and returns its bytes.
std::string write_xlsx_bytes(const std::function<void(XlsxWriter&)>& build,
                             const XlsxWriterOptions& options = {});

}  // namespace velotrasan::io
