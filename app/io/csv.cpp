/*
 * Reads and writes CSV. CsvReader pulls rows through one State from a file, a borrowed stream or
 * text in memory. The State keeps a window [cur, end) that refill slides and tops up chunk by
 * chunk; read_row splits one line into quoted and unquoted fields, and check_row applies the
 * optional UTF-8 and uniform field-count checks. next skips a leading byte-order mark once, then
 * returns rows together with the line each began on; read_csv_table and parse_csv_table take the
 * first row as the header. CsvWriter quotes only fields holding the separator, a quote or a line
 * end, and write_csv_file writes through a temporary file via atomic_write_with.
 */
#include "app/io/csv.h"

#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "app/core/files.h"
#include "app/core/text.h"

namespace velotrasan::io {
namespace {

// Bytes requested from the stream per refill; the buffer grows to the kept bytes plus one chunk.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// peek's marker for no more input, outside the 0..255 range peek returns for bytes.
constexpr int kEnd = -1;

std::string line_prefix(std::uint64_t line) { return "CSV satır " + std::to_string(line) + ": "; }

}  // namespace

// Input window [cur, end) over either text in memory (one window, no refill)
// or a stream read in chunks.
struct CsvReader::State {
  CsvReadOptions options;
  std::unique_ptr<std::ifstream> owned_stream;
  std::istream* in = nullptr;
  std::vector<char> buffer;
  const char* cur = nullptr;
  const char* end = nullptr;
  bool started = false;
  // line counts every line end consumed, including those inside quoted fields; row_line holds its
  // value when the current row began and is used in check_row messages.
  std::uint64_t line = 1;
  std::uint64_t row_line = 0;
  std::size_t first_row_fields = 0;
  bool have_first_row = false;

  // Keeps the unread bytes and appends the next chunk; false at the end.
  bool refill() {
    // Text in memory has no stream, so its one window is all the input there is.
    if (in == nullptr) return false;
    const std::size_t kept = static_cast<std::size_t>(end - cur);
    // Unread bytes move to the front with memmove because the source and target may overlap; e.g.
    // with 10 bytes kept, the next chunk lands at offset 10.
    if (kept > 0 && cur != buffer.data()) std::memmove(buffer.data(), cur, kept);
    if (buffer.size() < kept + kChunkBytes) buffer.resize(kept + kChunkBytes);
    in->read(buffer.data() + kept, static_cast<std::streamsize>(kChunkBytes));
    const auto got = static_cast<std::size_t>(in->gcount());
    if (in->bad()) throw IoError("CSV okunamadı: akış hatası.");
    cur = buffer.data();
    end = cur + kept + got;
    // Only newly read bytes count, so a refill that keeps old bytes but reads none reports the
    // end.
    return got > 0;
  }
  int peek() {
    if (cur == end && !refill()) return kEnd;
    return static_cast<unsigned char>(*cur);
  }
  bool at_end() { return peek() == kEnd; }

  void skip_byte_order_mark() {
    // Keeps reading until at least three bytes are in the window or input ends, so a mark split
    // across chunks is still recognised.
    while (static_cast<std::size_t>(end - cur) < kByteOrderMark.size() && refill()) {
    }
    if (std::string_view(cur, static_cast<std::size_t>(end - cur)).starts_with(kByteOrderMark))
      cur += kByteOrderMark.size();
  }

  // Consumes "\r\n", "\r" or "\n" at the cursor.
  void consume_line_end() {
    // Precondition: the cursor is on '\r' or '\n'; a lone '\r' also ends a line.
    const char c = *cur++;
    if (c == '\r' && peek() == '\n') ++cur;
    ++line;
  }

  bool is_separator(int c) const { return c == static_cast<unsigned char>(options.separator); }
  bool is_special_unquoted(char c) const {
    return c == options.separator || c == '\r' || c == '\n' || c == '"';
  }

  // Reads up to the next separator, line end or end of input (not consumed).
  void read_unquoted(std::string& field) {
    for (;;) {
      const char* p = cur;
      while (p != end && !is_special_unquoted(*p)) ++p;
      field.append(cur, p);
      cur = p;
      if (p != end) break;
      if (!refill()) return;
    }
    // A quote inside an unquoted field, e.g. ab"c, is refused rather than taken literally.
    if (*cur == '"')
      throw CsvFormatError(CsvFormatError::Reason::stray_quote, line,
                           line_prefix(line) + "tırnaksız alanda tırnak işareti.");
  }

  // Reads a quoted field after its opening quote, through its closing quote.
  void read_quoted(std::string& field) {
    // The error names the line the quote opened on, since a runaway field can run on to the end of
    // the file.
    const std::uint64_t opened = line;
    for (;;) {
      const char* p = cur;
      while (p != end && *p != '"' && *p != '\r' && *p != '\n') ++p;
      field.append(cur, p);
      cur = p;
      if (p == end) {
        if (refill()) continue;
        throw CsvFormatError(CsvFormatError::Reason::unterminated_quote, opened,
                             line_prefix(opened) + "tırnaklı alan kapanmadan dosya bitti.");
      }
      if (*cur == '"') {
        ++cur;
        // Two quotes in a row are one escaped quote; any other byte after a quote closes the
        // field.
        if (peek() != '"') return;
        field.push_back('"');
        ++cur;
      } else {
        // Line ends inside quotes are kept as read ("\r\n" stays two characters) and advance the
        // line count.
        const char c = *cur++;
        field.push_back(c);
        if (c == '\r' && peek() == '\n') {
          field.push_back('\n');
          ++cur;
        }
        ++line;
      }
    }
  }

  // Reads the fields of one row into row[0..n) and returns n; `blank` tells
  // whether the line held no character at all.
  std::size_t read_row(CsvRow& row, bool& blank) {
    std::size_t n = 0;
    blank = true;
    for (;;) {
      // The row is reused between calls, so existing strings are recycled; next trims it to n
      // afterwards.
      if (n == row.size()) row.emplace_back();
      std::string& field = row[n++];
      field.clear();
      // An empty quoted field ("") makes the line non-blank, which sets it apart from an empty
      // line.
      if (peek() == '"') {
        ++cur;
        blank = false;
        read_quoted(field);
        const int c = peek();
        if (c != kEnd && !is_separator(c) && c != '\r' && c != '\n')
          throw CsvFormatError(CsvFormatError::Reason::stray_quote, line,
                               line_prefix(line) + "kapanan tırnaktan sonra beklenmeyen karakter.");
      } else {
        read_unquoted(field);
        if (!field.empty()) blank = false;
      }
      const int c = peek();
      // Input ending without a line end closes the last row.
      if (c == kEnd) return n;
      if (is_separator(c)) {
        ++cur;
        // A separator makes the line non-blank even when every field is empty, so "," reads as two
        // empty fields.
        blank = false;
        continue;
      }
      consume_line_end();
      return n;
    }
  }

  void check_row(const CsvRow& row) {
    if (options.validate_utf8) {
      for (const std::string& field : row)
        if (!is_valid_utf8(field))
          throw CsvFormatError(CsvFormatError::Reason::invalid_utf8, row_line,
                               line_prefix(row_line) + "geçersiz UTF-8.");
    }
    if (options.uniform_field_count) {
      // The first checked row, usually the header, fixes the expected count; blank rows returned
      // by next never reach this check.
      if (!have_first_row) {
        first_row_fields = row.size();
        have_first_row = true;
      } else if (row.size() != first_row_fields) {
        throw CsvFormatError(CsvFormatError::Reason::field_count_mismatch, row_line,
                             line_prefix(row_line) + std::to_string(row.size()) + " alan var, " +
                                 std::to_string(first_row_fields) + " bekleniyordu.");
      }
    }
  }
};

CsvReader::CsvReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

CsvReader::CsvReader(const fs::path& path, CsvReadOptions options) : state_(std::make_unique<State>()) {
  state_->options = options;
  state_->owned_stream = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*state_->owned_stream) throw IoError("CSV dosyası açılamadı: " + path.string());
  state_->in = state_->owned_stream.get();
}

CsvReader::CsvReader(std::istream& in, CsvReadOptions options) : state_(std::make_unique<State>()) {
  state_->options = options;
  state_->in = &in;
}

CsvReader CsvReader::from_text(std::string_view text, CsvReadOptions options) {
  auto state = std::make_unique<State>();
  state->options = options;
  state->cur = text.data();
  state->end = text.data() + text.size();
  return CsvReader(std::move(state));
}

CsvReader::CsvReader(CsvReader&&) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&&) noexcept = default;
CsvReader::~CsvReader() = default;

bool CsvReader::next(CsvRow& row) {
  State& s = *state_;
  // The byte-order mark is only looked for at the very start of input.
  if (!s.started) {
    s.skip_byte_order_mark();
    s.started = true;
  }
  for (;;) {
    if (s.at_end()) {
      row.clear();
      return false;
    }
    s.row_line = s.line;
    bool blank = false;
    const std::size_t n = s.read_row(row, blank);
    // A blank line is either skipped or returned as an empty row, depending on skip_blank_lines.
    if (blank) {
      if (s.options.skip_blank_lines) continue;
      row.clear();
      return true;
    }
    row.resize(n);
    s.check_row(row);
    return true;
  }
}

std::uint64_t CsvReader::row_line() const noexcept { return state_->row_line; }

void for_each_csv_row(const fs::path& path,
                      const std::function<void(const CsvRow& row, std::uint64_t line)>& on_row,
                      CsvReadOptions options) {
  CsvReader reader(path, options);
  CsvRow row;
  while (reader.next(row)) on_row(row, reader.row_line());
}

namespace {

CsvTable collect_table(CsvReader& reader) {
  CsvTable table;
  CsvRow row;
  // Empty input gives an empty header and no rows.
  if (!reader.next(table.header)) return table;
  while (reader.next(row)) table.rows.push_back(row);
  return table;
}

}  // namespace

CsvTable read_csv_table(const fs::path& path, CsvReadOptions options) {
  CsvReader reader(path, options);
  return collect_table(reader);
}

CsvTable parse_csv_table(std::string_view text, CsvReadOptions options) {
  CsvReader reader = CsvReader::from_text(text, options);
  return collect_table(reader);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

void append_field(std::string& out, std::string_view field, char separator, bool force_quotes = false) {
  const char specials[] = {separator, '"', '\r', '\n'};
  // Fields without special characters are written as they are; otherwise each inner quote is
  // doubled inside surrounding quotes.
  if (!force_quotes && field.find_first_of(std::string_view(specials, sizeof specials)) == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string_view line_end_text(CsvLineEnd line_end) { return line_end == CsvLineEnd::crlf ? "\r\n" : "\n"; }

void check_stream(const std::ostream& out) {
  if (!out) throw IoError("CSV yazılamadı: akış hatası.");
}

void write_table(CsvWriter& writer, const CsvTable& table) {
  writer.write_row(table.header);
  for (const CsvRow& row : table.rows) writer.write_row(row);
}

}  // namespace

namespace {

// `quote_leading_mark`: the row starts a file written without byte-order
// mark, so a first field that begins with one is quoted to keep it from
// being read as the mark.
void append_row(std::string& out, std::span<const std::string_view> fields, const CsvWriteOptions& options,
                bool quote_leading_mark) {
  // A single empty field is written as "" because an empty line would read back as a blank line,
  // not as one empty field.
  if (fields.size() == 1 && fields[0].empty()) {
    out.append("\"\"");
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out.push_back(options.separator);
      append_field(out, fields[i], options.separator,
                   i == 0 && quote_leading_mark && fields[i].starts_with(kByteOrderMark));
    }
  }
  out.append(line_end_text(options.line_end));
}

}  // namespace

void append_csv_row(std::string& out, std::span<const std::string_view> fields, const CsvWriteOptions& options) {
  append_row(out, fields, options, false);
}

CsvWriter::CsvWriter(std::ostream& out, CsvWriteOptions options) : out_(out), options_(options) {
  // The mark is written once at construction, before any row.
  if (options_.byte_order_mark) {
    out_.write(kByteOrderMark.data(), static_cast<std::streamsize>(kByteOrderMark.size()));
    check_stream(out_);
  }
}

void CsvWriter::write_views() {
  line_.clear();
  // at_start_ is true only for the first row, so only that row's first field is checked for a
  // leading mark.
  append_row(line_, views_, options_, at_start_ && !options_.byte_order_mark);
  at_start_ = false;
  out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  check_stream(out_);
}

void CsvWriter::flush() {
  out_.flush();
  check_stream(out_);
}

void write_csv_file(const fs::path& target, const std::function<void(CsvWriter&)>& produce,
                    CsvWriteOptions options) {
  // The close result is checked because buffered bytes may fail only when they are flushed; an
  // exception leaves the temporary to atomic_write_with.
  atomic_write_with(target, [&](const fs::path& temporary) {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw IoError("CSV dosyası açılamadı: " + temporary.string());
    CsvWriter writer(file, options);
    produce(writer);
    writer.flush();
    file.close();
    if (!file) throw IoError("CSV dosyası yazılamadı: " + temporary.string());
  });
}

void write_csv_file(const fs::path& target, const CsvTable& table, CsvWriteOptions options) {
  write_csv_file(target, [&](CsvWriter& writer) { write_table(writer, table); }, options);
}

std::string format_csv_table(const CsvTable& table, const CsvWriteOptions& options) {
  std::ostringstream out;
  CsvWriter writer(out, options);
  write_table(writer, table);
  return std::move(out).str();
}

}  // namespace velotrasan::io
