/*
 * Writes XLSX workbooks through libxlsxwriter. XlsxWriter owns the lxw_workbook and hands out one
 * XlsxSheetWriter per sheet and one shared lxw_format per distinct CellStyle. Every sheet call
 * turns 1-based CellRefs into checked 0-based positions and turns library errors into
 * XlsxWriteError. libxlsxwriter stores numbers with 16 significant digits, so each sheet writer
 * records, per cell, the shortest exact text of any number that would not read back unchanged.
 * close() first lets the library write the file, then reopens it with libzip and replaces those
 * <v> texts in the recorded worksheet parts.
 */
#include "app/io/xlsx_writer.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "app/core/files.h"

namespace velotrasan::io {
namespace {

// Any status other than LXW_NO_ERROR throws, with the action and lxw_strerror's text appended, so
// a failed library call stops the build at once.
void check(lxw_error error, std::string_view what) {
  if (error != LXW_NO_ERROR) {
    throw XlsxWriteError("XLSX yazılamadı: " + std::string(what) + ": " + lxw_strerror(error));
  }
}

// Rows 1 to 1048576 and columns 1 to 16384 pass. 0 is rejected here so that the later subtraction
// of 1 cannot wrap around to a huge index.
void check_ref(CellRef ref) {
  if (ref.row < 1 || ref.row > kExcelMaxRows || ref.column < 1 || ref.column > kExcelMaxColumns) {
    throw XlsxWriteError("Geçersiz hücre konumu: satır " + std::to_string(ref.row) + ", sütun " +
                         std::to_string(ref.column));
  }
}

// 0-based row and column of a 1-based reference.
lxw_row_t row0(CellRef ref) {
  // Both coordinates are checked even though only the row is returned, so B12 gives row 11 and a
  // bad column still throws.
  check_ref(ref);
  return ref.row - 1;
}
lxw_col_t col0(CellRef ref) {
  check_ref(ref);
  return static_cast<lxw_col_t>(ref.column - 1);
}
// Checks a bare column by pairing it with row 1, which always passes the row check; column 16385
// throws.
lxw_col_t col0(std::uint32_t column) { return col0(CellRef{1, column}); }

// libxlsxwriter reads 0x000000 as "no colour"; black has its own value.
lxw_color_t color(std::uint32_t rgb) {
  // Only the low 24 bits are kept, so 0x1000000 also becomes black rather than the library's unset
  // value.
  rgb &= 0xFFFFFF;
  return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : rgb;
}

// BorderStyle::none, and any value outside the enum, fall through to LXW_BORDER_NONE.
std::uint8_t border_code(BorderStyle style) {
  switch (style) {
    case BorderStyle::thin: return LXW_BORDER_THIN;
    case BorderStyle::medium: return LXW_BORDER_MEDIUM;
    case BorderStyle::thick: return LXW_BORDER_THICK;
    case BorderStyle::dashed: return LXW_BORDER_DASHED;
    case BorderStyle::dotted: return LXW_BORDER_DOTTED;
    case BorderStyle::double_line: return LXW_BORDER_DOUBLE;
    case BorderStyle::hair: return LXW_BORDER_HAIR;
    case BorderStyle::none: break;
  }
  return LXW_BORDER_NONE;
}

std::uint8_t align_code(HorizontalAlign align) {
  switch (align) {
    case HorizontalAlign::left: return LXW_ALIGN_LEFT;
    case HorizontalAlign::center: return LXW_ALIGN_CENTER;
    case HorizontalAlign::right: return LXW_ALIGN_RIGHT;
    case HorizontalAlign::fill: return LXW_ALIGN_FILL;
    case HorizontalAlign::justify: return LXW_ALIGN_JUSTIFY;
    case HorizontalAlign::center_across: return LXW_ALIGN_CENTER_ACROSS;
    case HorizontalAlign::general: break;
  }
  return LXW_ALIGN_NONE;
}

// Bottom and any unknown value give the explicit bottom code; add_style never calls this for
// bottom.
std::uint8_t vertical_align_code(VerticalAlign align) {
  switch (align) {
    case VerticalAlign::top: return LXW_ALIGN_VERTICAL_TOP;
    case VerticalAlign::center: return LXW_ALIGN_VERTICAL_CENTER;
    case VerticalAlign::justify: return LXW_ALIGN_VERTICAL_JUSTIFY;
    case VerticalAlign::bottom: break;
  }
  return LXW_ALIGN_VERTICAL_BOTTOM;
}

// Both criteria maps follow the same Comparison order, and a value outside the enum yields the
// library's NONE criterion.
std::uint8_t validation_criteria(Comparison comparison) {
  switch (comparison) {
    case Comparison::between: return LXW_VALIDATION_CRITERIA_BETWEEN;
    case Comparison::not_between: return LXW_VALIDATION_CRITERIA_NOT_BETWEEN;
    case Comparison::equal: return LXW_VALIDATION_CRITERIA_EQUAL_TO;
    case Comparison::not_equal: return LXW_VALIDATION_CRITERIA_NOT_EQUAL_TO;
    case Comparison::greater: return LXW_VALIDATION_CRITERIA_GREATER_THAN;
    case Comparison::less: return LXW_VALIDATION_CRITERIA_LESS_THAN;
    case Comparison::greater_or_equal: return LXW_VALIDATION_CRITERIA_GREATER_THAN_OR_EQUAL_TO;
    case Comparison::less_or_equal: return LXW_VALIDATION_CRITERIA_LESS_THAN_OR_EQUAL_TO;
  }
  return LXW_VALIDATION_CRITERIA_NONE;
}

std::uint8_t conditional_criteria(Comparison comparison) {
  switch (comparison) {
    case Comparison::between: return LXW_CONDITIONAL_CRITERIA_BETWEEN;
    case Comparison::not_between: return LXW_CONDITIONAL_CRITERIA_NOT_BETWEEN;
    case Comparison::equal: return LXW_CONDITIONAL_CRITERIA_EQUAL_TO;
    case Comparison::not_equal: return LXW_CONDITIONAL_CRITERIA_NOT_EQUAL_TO;
    case Comparison::greater: return LXW_CONDITIONAL_CRITERIA_GREATER_THAN;
    case Comparison::less: return LXW_CONDITIONAL_CRITERIA_LESS_THAN;
    case Comparison::greater_or_equal: return LXW_CONDITIONAL_CRITERIA_GREATER_THAN_OR_EQUAL_TO;
    case Comparison::less_or_equal: return LXW_CONDITIONAL_CRITERIA_LESS_THAN_OR_EQUAL_TO;
  }
  return LXW_CONDITIONAL_CRITERIA_NONE;
}

// Stop is the fallback, also for values outside the enum.
std::uint8_t alert_code(ValidationAlert alert) {
  switch (alert) {
    case ValidationAlert::warning: return LXW_VALIDATION_ERROR_TYPE_WARNING;
    case ValidationAlert::information: return LXW_VALIDATION_ERROR_TYPE_INFORMATION;
    case ValidationAlert::stop: break;
  }
  return LXW_VALIDATION_ERROR_TYPE_STOP;
}

std::uint8_t on_off(bool on) { return on ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF; }

// libxlsxwriter takes non-const C strings in its option structs but only
// copies them; an empty text means "not set".
char* c_text(const std::string& text) { return text.empty() ? nullptr : const_cast<char*>(text.c_str()); }

// Fills the fields that every validation shares; the caller has already set validate, criteria and
// the operands. The range goes through row0/col0 before the library call, so an out-of-range
// corner throws with nothing stored. The message pointers refer into `options`, which outlives the
// call.
void add_validation(lxw_worksheet* sheet, const CellRange& range, lxw_data_validation& validation,
                    const ValidationOptions& options) {
  validation.ignore_blank = on_off(options.ignore_blank);
  validation.show_input = on_off(options.show_input);
  validation.show_error = on_off(options.show_error);
  validation.error_type = alert_code(options.alert);
  validation.input_title = c_text(options.input_title);
  validation.input_message = c_text(options.input_message);
  validation.error_title = c_text(options.error_title);
  validation.error_message = c_text(options.error_message);
  check(worksheet_data_validation_range(sheet, row0(range.first), col0(range.first), row0(range.last),
                                        col0(range.last), &validation),
        "veri doğrulama " + format_range_ref(range));
}

}  // namespace

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Exact numbers

std::string shortest_number_text(double value) {
  // std::to_chars without a format gives the shortest text that parses back to the same double,
  // e.g. 0.1 gives "0.1". 64 bytes hold any such text.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {

// The text libxlsxwriter stores for a number, when it does not read back as
// the number itself; nullopt when it does (or for values it cannot store).
std::optional<std::string> lost_digits(double value) {
  // Infinities and NaN are left to the library. Example: 0.1 + 0.2 prints as "0.3" under %.16G,
  // which parses to 0.3 and not to the sum, so the exact "0.30000000000000004" is returned. 0.5
  // round-trips and gives nullopt.
  if (!std::isfinite(value)) return std::nullopt;
  char stored[64];
  std::snprintf(stored, sizeof stored, "%.16G", value);
  if (std::strtod(stored, nullptr) == value) return std::nullopt;
  return shortest_number_text(value);
}

// Replaces the <v> text of the named cells in a worksheet part written by
// libxlsxwriter (<c r="E2" s="1"><v>41.00014285714285</v></c>, a formula's
// <f> before its <v>).
std::string with_exact_values(const std::string& xml, const std::map<std::string, std::string>& values) {
  // `from` marks the first byte of xml not yet copied to out. Each replacement copies up to and
  // including "<v>", appends the new text and moves `from` to "</v>", so everything else passes
  // through unchanged.
  std::string out;
  out.reserve(xml.size() + values.size() * 2);
  std::size_t from = 0;
  static constexpr std::string_view CELL = "<c r=\"";
  for (std::size_t at = xml.find(CELL); at != std::string::npos; at = xml.find(CELL, at + 1)) {
    const std::size_t ref_begin = at + CELL.size();
    const std::size_t ref_end = xml.find('"', ref_begin);
    if (ref_end == std::string::npos) break;
    // The reference is the r attribute up to its closing quote, e.g. "E2", matched exactly against
    // the keys that note_number formatted.
    const auto value = values.find(xml.substr(ref_begin, ref_end - ref_begin));
    if (value == values.end()) continue;
    const std::size_t tag_end = xml.find('>', ref_end);
    // A self-closing <c .../> has no value, and a t attribute inside the start tag marks a
    // non-number cell; neither kind is touched.
    if (tag_end == std::string::npos || xml[tag_end - 1] == '/') continue;  // an empty cell
    if (xml.find(" t=\"", ref_end) < tag_end) continue;                     // not a number
    const std::size_t cell_end = xml.find("</c>", tag_end);
    // <v> is searched for after the start tag, so a formula's <f> element is passed over. A <v> or
    // </v> lying past this cell's </c> belongs to another cell and is ignored.
    const std::size_t v_begin = xml.find("<v>", tag_end);
    if (cell_end == std::string::npos || v_begin == std::string::npos || v_begin > cell_end) continue;
    const std::size_t v_end = xml.find("</v>", v_begin);
    if (v_end == std::string::npos || v_end > cell_end) continue;
    // Example: "<v>0.3</v>" with the value "0.30000000000000004" becomes
    // "<v>0.30000000000000004</v>".
    out.append(xml, from, v_begin + 3 - from);
    out += value->second;
    from = v_end;
  }
  out.append(xml, from, std::string::npos);
  return out;
}

// zip_discard frees the archive without writing it, so an exception before zip_close leaves the
// file as libxlsxwriter wrote it.
struct ZipCloser {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};

// Rewrites the named worksheet parts of a finished workbook file (part →
// cell → exact text); every other entry is copied as it is, each rewritten
// one keeps its time stamp so that equal content still gives equal bytes.
void write_exact_values(const std::filesystem::path& file,
                        const std::map<std::string, std::map<std::string, std::string>>& parts) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(file.c_str(), 0, &code));
  if (!zip) throw XlsxWriteError("XLSX yazılamadı: sayılar düzeltilemedi: arşiv açılamadı");
  std::vector<std::string> contents;  // alive until the archive is written
  // Reserving first keeps push_back from reallocating. The buffers lent to zip_source_buffer
  // (freep 0, so libzip does not own them) therefore stay at the same address until zip_close
  // reads them.
  contents.reserve(parts.size());
  for (const auto& [part, values] : parts) {
    const zip_int64_t index = zip_name_locate(zip.get(), part.c_str(), 0);
    zip_stat_t stat;
    if (index < 0 || zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
      throw XlsxWriteError("XLSX yazılamadı: sayılar düzeltilemedi: " + part);
    // stat.size is the uncompressed size. A short or failed read throws rather than rewriting a
    // truncated part.
    std::string xml(static_cast<std::size_t>(stat.size), '\0');
    zip_file_t* entry = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0);
    const zip_int64_t read = entry ? zip_fread(entry, xml.data(), xml.size()) : -1;
    if (entry) zip_fclose(entry);
    if (read != static_cast<zip_int64_t>(xml.size()))
      throw XlsxWriteError("XLSX yazılamadı: sayılar düzeltilemedi: " + part);
    contents.push_back(with_exact_values(xml, values));
    zip_source_t* source = zip_source_buffer(zip.get(), contents.back().data(), contents.back().size(), 0);
    // On success zip_file_replace owns the source; on failure the source must be freed here.
    if (!source || zip_file_replace(zip.get(), static_cast<zip_uint64_t>(index), source, 0) != 0) {
      if (source) zip_source_free(source);
      throw XlsxWriteError("XLSX yazılamadı: sayılar düzeltilemedi: " + part);
    }
    zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(zip.get(), static_cast<zip_uint64_t>(index), stat.mtime, 0);
  }
  // Only zip_close writes the archive. Once it succeeds the handle is gone, so release() keeps
  // ZipCloser from discarding it a second time.
  if (zip_close(zip.get()) != 0) throw XlsxWriteError("XLSX yazılamadı: sayılar düzeltilemedi: arşiv yazılamadı");
  zip.release();
}

}  // namespace

// Keeps exact_numbers_ in step with the last value written to each cell, keyed by A1 text such as
// "E2". A number that needs more digits is stored, and anything else erases an older entry. A cell
// first written as 0.1 + 0.2 and later as text is therefore not patched.
void XlsxSheetWriter::note_number(CellRef at, std::optional<double> value) {
  const std::string ref = format_cell_ref(at);
  if (auto exact = value ? lost_digits(*value) : std::nullopt) {
    exact_numbers_[ref] = *exact;
  } else if (!exact_numbers_.empty()) {
    exact_numbers_.erase(ref);
  }
}

// The view is copied into a std::string because the C API needs NUL-terminated text.
void XlsxSheetWriter::write_string(CellRef at, std::string_view text, XlsxStyle style) {
  note_number(at, std::nullopt);
  const std::string value(text);
  check(worksheet_write_string(sheet_, row0(at), col0(at), value.c_str(), style.format_),
        "metin " + format_cell_ref(at));
}

// The number is noted only after the library accepted it, so a rejected write records nothing.
void XlsxSheetWriter::write_number(CellRef at, double value, XlsxStyle style) {
  check(worksheet_write_number(sheet_, row0(at), col0(at), value, style.format_),
        "sayı " + format_cell_ref(at));
  note_number(at, value);
}

void XlsxSheetWriter::write_boolean(CellRef at, bool value, XlsxStyle style) {
  note_number(at, std::nullopt);
  check(worksheet_write_boolean(sheet_, row0(at), col0(at), value ? 1 : 0, style.format_),
        "mantıksal değer " + format_cell_ref(at));
}

void XlsxSheetWriter::write_blank(CellRef at, XlsxStyle style) {
  note_number(at, std::nullopt);
  check(worksheet_write_blank(sheet_, row0(at), col0(at), style.format_), "boş hücre " + format_cell_ref(at));
}

void XlsxSheetWriter::write_formula(CellRef at, std::string_view formula, XlsxStyle style) {
  note_number(at, std::nullopt);
  const std::string text(formula);
  check(worksheet_write_formula(sheet_, row0(at), col0(at), text.c_str(), style.format_),
        "formül " + format_cell_ref(at));
}

// The cached result is stored as the cell's <v> next to its <f>, so an inexact cached number is
// patched like a plain number.
void XlsxSheetWriter::write_formula(CellRef at, std::string_view formula, double cached, XlsxStyle style) {
  const std::string text(formula);
  check(worksheet_write_formula_num(sheet_, row0(at), col0(at), text.c_str(), style.format_, cached),
        "formül " + format_cell_ref(at));
  note_number(at, cached);
}

// A text result makes the cell non-numeric, so any earlier note for it is dropped.
void XlsxSheetWriter::write_formula(CellRef at, std::string_view formula, std::string_view cached,
                                    XlsxStyle style) {
  note_number(at, std::nullopt);
  const std::string text(formula);
  const std::string result(cached);
  check(worksheet_write_formula_str(sheet_, row0(at), col0(at), text.c_str(), style.format_, result.c_str()),
        "formül " + format_cell_ref(at));
}

// Every cell of the merged area loses its note, e.g. A1:C2 clears six cells. The loop ends at once
// when no notes exist.
void XlsxSheetWriter::merge_range(const CellRange& range, std::string_view text, XlsxStyle style) {
  for (std::uint32_t row = range.first.row; !exact_numbers_.empty() && row <= range.last.row; ++row)
    for (std::uint32_t column = range.first.column; column <= range.last.column; ++column)
      note_number(CellRef{row, column}, std::nullopt);
  const std::string value(text);
  check(worksheet_merge_range(sheet_, row0(range.first), col0(range.first), row0(range.last),
                              col0(range.last), value.c_str(), style.format_),
        "birleştirme " + format_range_ref(range));
}

// The library returns no status here, but row0/col0 still reject a bad reference. B2 keeps row 1
// and column A in place while the rest scrolls.
void XlsxSheetWriter::freeze_panes(CellRef first_scrolling) {
  worksheet_freeze_panes(sheet_, row0(first_scrolling), col0(first_scrolling));
}

void XlsxSheetWriter::set_column_width(std::uint32_t first_column, std::uint32_t last_column, double width,
                                       XlsxStyle style) {
  check(worksheet_set_column(sheet_, col0(first_column), col0(last_column), width, style.format_),
        "sütun genişliği");
}

// The row is checked through a CellRef with column 1, which always passes the column check.
void XlsxSheetWriter::set_row_height(std::uint32_t row, double height, XlsxStyle style) {
  check(worksheet_set_row(sheet_, row0(CellRef{row, 1}), height, style.format_), "satır yüksekliği");
}

void XlsxSheetWriter::autofilter(const CellRange& range) {
  check(worksheet_autofilter(sheet_, row0(range.first), col0(range.first), row0(range.last),
                             col0(range.last)),
        "otomatik filtre " + format_range_ref(range));
}

// These library calls return no status, so nothing is checked.
void XlsxSheetWriter::hide() { worksheet_hide(sheet_); }
void XlsxSheetWriter::hide_gridlines() { worksheet_gridlines(sheet_, LXW_HIDE_ALL_GRIDLINES); }
void XlsxSheetWriter::activate() { worksheet_activate(sheet_); }

// libxlsxwriter expects a NULL-terminated array of strings. The pointers refer into `values`,
// which lives through the call.
void XlsxSheetWriter::add_list_validation(const CellRange& range, const std::vector<std::string>& values,
                                          const ValidationOptions& options) {
  std::vector<char*> list;
  list.reserve(values.size() + 1);
  for (const std::string& value : values) list.push_back(const_cast<char*>(value.c_str()));
  list.push_back(nullptr);
  lxw_data_validation validation{};
  validation.validate = LXW_VALIDATION_TYPE_LIST;
  validation.value_list = list.data();
  add_validation(sheet_, range, validation, options);
}

void XlsxSheetWriter::add_list_validation(const CellRange& range, std::string_view source,
                                          const ValidationOptions& options) {
  // libxlsxwriter 1.1.4 leaks a copy of the formula of every LIST_FORMULA
  // validation it stores. The record is stored through the leak-free
  // INTEGER_FORMULA path instead and then turned into the list record that
  // LIST_FORMULA would have produced (no operator, same formula).
  const std::string formula(source);
  lxw_data_validation validation{};
  validation.validate = LXW_VALIDATION_TYPE_INTEGER_FORMULA;
  validation.criteria = LXW_VALIDATION_CRITERIA_EQUAL_TO;
  validation.value_formula = const_cast<char*>(formula.c_str());
  add_validation(sheet_, range, validation, options);
  // The last record in the sheet's validation list is taken as the one add_validation just stored.
  // Only its type and criteria are changed; its stored formula stays.
  lxw_data_val_obj* stored = nullptr;
  for (lxw_data_val_obj* v = STAILQ_FIRST(sheet_->data_validations); v; v = STAILQ_NEXT(v, list_pointers)) {
    stored = v;
  }
  if (!stored) throw XlsxWriteError("XLSX yazılamadı: veri doğrulama kaydı bulunamadı");
  stored->validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
  stored->criteria = LXW_VALIDATION_CRITERIA_NONE;
}

// For between and not_between, `value` is the minimum and `maximum` the maximum, e.g. whole
// numbers between 1 and 10. Other comparisons use only `value`.
void XlsxSheetWriter::add_number_validation(const CellRange& range, NumberKind kind, Comparison comparison,
                                            double value, double maximum, const ValidationOptions& options) {
  lxw_data_validation validation{};
  validation.validate = kind == NumberKind::whole ? LXW_VALIDATION_TYPE_INTEGER : LXW_VALIDATION_TYPE_DECIMAL;
  validation.criteria = validation_criteria(comparison);
  if (comparison == Comparison::between || comparison == Comparison::not_between) {
    validation.minimum_number = value;
    validation.maximum_number = maximum;
  } else {
    validation.value_number = value;
  }
  add_validation(sheet_, range, validation, options);
}

void XlsxSheetWriter::add_conditional_format(const CellRange& range, const ConditionalFormat& format) {
  lxw_conditional_format conditional{};
  conditional.format = format.style.format_;
  switch (format.kind) {
    case ConditionalFormat::Kind::blanks: conditional.type = LXW_CONDITIONAL_TYPE_BLANKS; break;
    case ConditionalFormat::Kind::no_blanks: conditional.type = LXW_CONDITIONAL_TYPE_NO_BLANKS; break;
    case ConditionalFormat::Kind::formula:
      conditional.type = LXW_CONDITIONAL_TYPE_FORMULA;
      conditional.value_string = c_text(format.operand);
      break;
    case ConditionalFormat::Kind::cell: {
      conditional.type = LXW_CONDITIONAL_TYPE_CELL;
      conditional.criteria = conditional_criteria(format.comparison);
      // Cell rules take min and max for the two range comparisons. Otherwise a non-empty operand
      // text wins over the numeric value.
      const bool range_rule =
          format.comparison == Comparison::between || format.comparison == Comparison::not_between;
      if (range_rule) {
        conditional.min_value = format.value;
        conditional.max_value = format.maximum;
      } else if (!format.operand.empty()) {
        conditional.value_string = c_text(format.operand);
      } else {
        conditional.value = format.value;
      }
      break;
    }
  }
  check(worksheet_conditional_format_range(sheet_, row0(range.first), col0(range.first), row0(range.last),
                                           col0(range.last), &conditional),
        "koşullu biçim " + format_range_ref(range));
}

// ---------------------------------------------------------------------------

XlsxWriter::XlsxWriter(const std::filesystem::path& file, const XlsxWriterOptions& options)
    : file_(file), temp_dir_(options.temp_dir.string()) {
  const std::time_t created = std::chrono::system_clock::to_time_t(options.created);
  if (created <= 0) {
    // libxlsxwriter reads 0 as "now", which would make the output vary.
    throw XlsxWriteError("Çalışma kitabı oluşturma zamanı 1970-01-01 sonrası olmalıdır.");
  }
  lxw_workbook_options workbook_options{};
  workbook_options.constant_memory = options.constant_memory ? LXW_TRUE : LXW_FALSE;
  // tmpdir points into the member temp_dir_, so the pointer stays valid for the writer's lifetime.
  workbook_options.tmpdir = temp_dir_.empty() ? nullptr : temp_dir_.data();
  workbook_ = workbook_new_opt(file.c_str(), &workbook_options);
  if (!workbook_) throw XlsxWriteError("XLSX çalışma kitabı oluşturulamadı: " + file.string());

  lxw_doc_properties properties{};
  // The creation time from options is written into the document properties, so the same build
  // gives the same file.
  properties.created = created;
  properties.title = c_text(options.title);
  properties.subject = c_text(options.subject);
  properties.author = c_text(options.author);
  check(workbook_set_properties(workbook_, &properties), "belge özellikleri");
}

// workbook_ is null after close(), so only a writer that was never closed frees the workbook here,
// without writing the file.
XlsxWriter::~XlsxWriter() {
  if (workbook_) lxw_workbook_free(workbook_);
}

// The name is validated first so that a bad name reports itself in the error. The part path
// assumes sheets are numbered in the order they are added: the third sheet is recorded as
// xl/worksheets/sheet3.xml, and close() uses that path to find its XML.
XlsxSheetWriter& XlsxWriter::add_sheet(std::string_view name) {
  const std::string text(name);
  check(workbook_validate_sheet_name(workbook_, text.c_str()), "sayfa adı \"" + text + "\"");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook_, text.c_str());
  if (!sheet) throw XlsxWriteError("XLSX yazılamadı: sayfa eklenemedi: " + text);
  sheets_.push_back(
      XlsxSheetWriter(sheet, text, "xl/worksheets/sheet" + std::to_string(sheets_.size() + 1) + ".xml"));
  return sheets_.back();
}

XlsxStyle XlsxWriter::add_style(const CellStyle& style) {
  // Equal CellStyles share one lxw_format, so asking twice for the same style returns the first
  // format.
  if (const auto it = styles_.find(style); it != styles_.end()) return XlsxStyle(it->second);
  lxw_format* format = workbook_add_format(workbook_);
  if (!format) throw XlsxWriteError("XLSX yazılamadı: biçim eklenemedi");
  if (style.bold) format_set_bold(format);
  if (style.italic) format_set_italic(format);
  if (style.font_color) format_set_font_color(format, color(*style.font_color));
  if (style.font_size > 0) format_set_font_size(format, style.font_size);
  if (style.fill_color) {
    format_set_pattern(format, LXW_PATTERN_SOLID);
    format_set_bg_color(format, color(*style.fill_color));
  }
  // A full border takes precedence, and bottom_border applies only when border is none.
  // border_color colours whichever of the two was set.
  if (style.border != BorderStyle::none) {
    format_set_border(format, border_code(style.border));
    if (style.border_color) format_set_border_color(format, color(*style.border_color));
  } else if (style.bottom_border != BorderStyle::none) {
    format_set_bottom(format, border_code(style.bottom_border));
    if (style.border_color) format_set_bottom_color(format, color(*style.border_color));
  }
  if (!style.number_format.empty()) format_set_num_format(format, style.number_format.c_str());
  if (style.align != HorizontalAlign::general) format_set_align(format, align_code(style.align));
  if (style.vertical_align != VerticalAlign::bottom) {
    format_set_align(format, vertical_align_code(style.vertical_align));
  }
  if (style.wrap) format_set_text_wrap(format);
  styles_.emplace(style, format);
  return XlsxStyle(format);
}

void XlsxWriter::define_name(std::string_view name, std::string_view formula) {
  const std::string n(name);
  const std::string f(formula);
  check(workbook_define_name(workbook_, n.c_str(), f.c_str()), "tanımlı ad " + n);
}

void XlsxWriter::close() {
  // workbook_ is cleared before closing, so the destructor never frees the handle passed to
  // workbook_close, even when that call fails.
  lxw_workbook* workbook = std::exchange(workbook_, nullptr);
  check(workbook_close(workbook), "dosya kapatılamadı");
  // Only sheets with notes are patched, after the library has finished the file. A workbook
  // without inexact numbers is left exactly as written.
  std::map<std::string, std::map<std::string, std::string>> exact;
  for (const XlsxSheetWriter& sheet : sheets_)
    if (!sheet.exact_numbers_.empty()) exact.emplace(sheet.part_, sheet.exact_numbers_);
  if (!exact.empty()) write_exact_values(file_, exact);
}

// If build throws, close() never runs and the destructor frees the workbook without writing it.
void XlsxWriter::produce(const std::filesystem::path& file, const std::function<void(XlsxWriter&)>& build,
                         const XlsxWriterOptions& options) {
  XlsxWriter writer(file, options);
  build(writer);
  writer.close();
}

void write_xlsx_file(const std::filesystem::path& target, const std::function<void(XlsxWriter&)>& build,
                     const XlsxWriterOptions& options) {
  // The workbook is produced at the temporary path that atomic_write_with supplies, never directly
  // at target.
  atomic_write_with(target, [&](const std::filesystem::path& temporary) {
    XlsxWriter::produce(temporary, build, options);
  });
}

std::string write_xlsx_bytes(const std::function<void(XlsxWriter&)>& build, const XlsxWriterOptions& options) {
  // The file goes to options.temp_dir, or to the system temporary folder when none is set, under a
  // name from temporary_beside. RemoveOnExit deletes it on return or on an exception, after
  // read_file has copied its bytes; a failed removal is ignored.
  const std::filesystem::path folder =
      options.temp_dir.empty() ? std::filesystem::temp_directory_path() : options.temp_dir;
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = temporary_beside(folder / "workbook.xlsx");
  struct RemoveOnExit {
    const std::filesystem::path& path;
    ~RemoveOnExit() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove_on_exit{file};
  XlsxWriter::produce(file, build, options);
  return read_file(file);
}

}  // namespace velotrasan::io
