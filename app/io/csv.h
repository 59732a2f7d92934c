#pragma once
// CSV text (RFC 4180 style) in UTF-8.
//
// Reading: a leading byte-order mark is skipped; rows end with "\n", "\r\n" or
// a lone "\r"; quoted fields may contain separators, doubled quotes and line
// breaks (kept as written). A quote inside an unquoted field, or anything but
// a separator or line end after a closing quote, is a stray quote; a quoted
// field still open at the end of input is unterminated. Both fail with
// CsvFormatError naming the line.
//
// Writing: a field is quoted only when it contains the separator, a quote, CR
// or LF (quotes doubled inside); a row made of one empty field is written as
// "" so that it does not read back as a blank line, and a first field that
// begins with U+FEFF at the start of a file without byte-order mark is quoted
// so that it does not read back as the mark.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/errors.h"

namespace velotrasan::io {

namespace fs = std::filesystem;

class CsvFormatError : public ValueError {
public:
  enum class Reason {
    unterminated_quote,   // a quoted field open at the end of input
    stray_quote,          // a quote inside an unquoted field or after a closing quote
    invalid_utf8,         // a field that is not well-formed UTF-8
    field_count_mismatch  // a row whose field count differs from the first row's
  };
  CsvFormatError(Reason reason, std::uint64_t line, const std::string& message)
      : ValueError(message), reason_(reason), line_(line) {}
  const char* kind() const noexcept override { return "CsvFormatError"; }
  Reason reason() const noexcept { return reason_; }
  // 1-based line of the input: where the stray quote stands, where the
  // unterminated quoted field opened, or where the offending row starts.
  std::uint64_t line() const noexcept { return line_; }

private:
  Reason reason_;
  std::uint64_t line_;
};

struct CsvReadOptions {
  char separator = ',';
  // Lines without any character are skipped; otherwise they read as rows
  // with no fields.
  bool skip_blank_lines = true;
  // Each field must be well-formed UTF-8.
  bool validate_utf8 = true;
  // Every row must have as many fields as the first row.
  bool uniform_field_count = false;
};

using CsvRow = std::vector<std::string>;

// Pull reader over a file, a stream or text in memory; reads in 64 KiB
// chunks, so files of any size stream in constant memory (plus the row).
class CsvReader {
public:
  // Opens the file; throws IoError.
  explicit CsvReader(const fs::path& path, CsvReadOptions options = {});
  // Reads from `in`, which must outlive the reader.
  explicit CsvReader(std::istream& in, CsvReadOptions options = {});
  // Reads `text`, which must outlive the reader.
  static CsvReader from_text(std::string_view text, CsvReadOptions options = {});

  CsvReader(CsvReader&&) noexcept;
  CsvReader& operator=(CsvReader&&) noexcept;
  ~CsvReader();

  // Replaces `row` with the next row; false at the end of input. Throws
  // CsvFormatError, or IoError when the stream fails.
  bool next(CsvRow& row);
  // 1-based line on which the row last returned by next() starts.
  std::uint64_t row_line() const noexcept;

private:
  struct State;
  explicit CsvReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Calls `on_row(row, line)` for every row of the file.
void for_each_csv_row(const fs::path& path,
                      const std::function<void(const CsvRow& row, std::uint64_t line)>& on_row,
                      CsvReadOptions options = {});

// A whole small CSV: the first row as header, the rest as rows.
struct CsvTable {
  CsvRow header;
  std::vector<CsvRow> rows;
};
CsvTable read_csv_table(const fs::path& path, CsvReadOptions options = {});
CsvTable parse_csv_table(std::string_view text, CsvReadOptions options = {});

enum class CsvLineEnd { lf, crlf };

struct CsvWriteOptions {
  char separator = ',';
  CsvLineEnd line_end = CsvLineEnd::lf;
  bool byte_order_mark = false;
};

// Appends one formatted row (with its line end) to `out` (as a row after the
// first; see CsvWriter for the first row of a file).
void append_csv_row(std::string& out, std::span<const std::string_view> fields,
                    const CsvWriteOptions& options = {});

class CsvWriter {
public:
  // Writes the byte-order mark at once when the options ask for it. `out`
  // must outlive the writer.
  explicit CsvWriter(std::ostream& out, CsvWriteOptions options = {});

  // Any range of things convertible to std::string_view.
  template <std::ranges::input_range Fields>
    requires std::convertible_to<std::ranges::range_reference_t<Fields>, std::string_view>
  void write_row(const Fields& fields) {
    views_.clear();
    for (auto&& f : fields) views_.emplace_back(std::string_view(f));
    write_views();
  }
  void write_row(std::initializer_list<std::string_view> fields) {
    views_.assign(fields.begin(), fields.end());
    write_views();
  }
  // Throws IoError when the stream has failed.
  void flush();

private:
  void write_views();
  std::ostream& out_;
  CsvWriteOptions options_;
  std::vector<std::string_view> views_;
  std::string line_;
  bool at_start_ = true;
};

// Writes a CSV file atomically (temporary beside it, fsync, rename): `produce`
// writes the rows. Throws IoError.
void write_csv_file(const fs::path& target, const std::function<void(CsvWriter&)>& produce,
                    CsvWriteOptions options = {});
void write_csv_file(const fs::path& target, const CsvTable& table, CsvWriteOptions options = {});
// The CSV text of a table.
std::string format_csv_table(const CsvTable& table, const CsvWriteOptions& options = {});

}  // namespace velotrasan::io
