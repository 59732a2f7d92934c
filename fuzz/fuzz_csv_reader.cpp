// Arbitrary text through the CSV reader. Properties: reading from memory and
// from a stream agree (rows, lines, errors); whatever reads back writes and
// reads again to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/io/csv.h"

namespace {

using namespace velotrasan::io;

// Result of one complete read: the rows with their line numbers, and the reason and line of any
// format error, compared member by member so both readers must also agree on errors.
struct Outcome {
  std::vector<CsvRow> rows;
  std::vector<std::uint64_t> lines;
  std::optional<CsvFormatError::Reason> error;
  std::uint64_t error_line = 0;
  bool operator==(const Outcome&) const = default;
};

// Reads until the end or the first format error; rows read before an error stay in the outcome, so
// two failing reads must agree up to where they stopped.
Outcome read_all(CsvReader reader) {
  Outcome out;
  CsvRow row;
  try {
    while (reader.next(row)) {
      out.rows.push_back(row);
      out.lines.push_back(reader.row_line());
    }
  } catch (const CsvFormatError& e) {
    out.error = e.reason();
    out.error_line = e.line();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the options.
  const std::uint8_t control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr char kSeparators[] = {',', ';', '\t', '|'};
  CsvReadOptions options;
  // The low two bits pick the separator and bits 2 to 4 the read flags; bits 5 and 6 set the write
  // options below. For example, control 0x05 gives ';' with blank lines skipped.
  options.separator = kSeparators[control & 3];
  options.skip_blank_lines = (control & 4) != 0;
  options.validate_utf8 = (control & 8) != 0;
  options.uniform_field_count = (control & 16) != 0;

  const Outcome from_text = read_all(CsvReader::from_text(text, options));
  std::istringstream stream{std::string(text)};
  const Outcome from_stream = read_all(CsvReader(stream, options));
  if (!(from_text == from_stream)) std::abort();

  // The round trip runs only when the first read succeeded with blank lines skipped.
  if (!from_text.error && options.skip_blank_lines) {
    CsvWriteOptions write_options;
    write_options.separator = options.separator;
    write_options.line_end = (control & 32) != 0 ? CsvLineEnd::crlf : CsvLineEnd::lf;
    write_options.byte_order_mark = (control & 64) != 0;
    std::ostringstream out;
    CsvWriter writer(out, write_options);
    for (const CsvRow& row : from_text.rows) writer.write_row(row);
    const std::string written = out.str();
    // Field-count checking is turned off, so differing row lengths cannot raise an error on
    // reading back.
    options.uniform_field_count = false;
    const Outcome again = read_all(CsvReader::from_text(written, options));
    if (again.error || again.rows != from_text.rows) std::abort();
  }
  return 0;
}
