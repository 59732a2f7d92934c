/*
 * Exercises the CSV reader and writer from strings, streams and files. parse_all and format_rows
 * wrap CsvReader::from_text and CsvWriter over a string stream, so most tests check a round trip:
 * write rows, read them back and compare. Table-driven tests cover quoting and malformed input.
 * The reader's format errors carry a reason and a line number. File tests stream random rows large
 * enough to cross chunk edges inside fields. They also check that write_csv_file replaces its
 * target only when its callback finishes.
 */
#include "app/io/csv.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "app/core/files.h"
#include "tests/io/scratch_dir.h"

namespace velotrasan::io {
namespace {

using test_support::ScratchDir;
using Rows = std::vector<CsvRow>;

// Reads until next returns false; the same row object is reused, so each row is copied into the
// result.
Rows parse_all(std::string_view text, CsvReadOptions options = {}) {
  CsvReader reader = CsvReader::from_text(text, options);
  Rows rows;
  CsvRow row;
  while (reader.next(row)) rows.push_back(row);
  return rows;
}

// Writes every row to an in-memory stream and returns the exact bytes, including any mark and line
// ends from options.
std::string format_rows(const Rows& rows, CsvWriteOptions options = {}) {
  std::ostringstream out;
  CsvWriter writer(out, options);
  for (const CsvRow& row : rows) writer.write_row(row);
  return out.str();
}

// ---------------------------------------------------------------------------
// Writing: which fields get quoted, and the exact bytes.

struct QuoteRow {
  const char* label;
  CsvRow fields;
  std::string written;  // with "\n" line end
};

// Lets gtest print a parameter by its label instead of dumping its fields.
void PrintTo(const QuoteRow& row, std::ostream* os) { *os << row.label; }

class CsvQuotingTable : public ::testing::TestWithParam<QuoteRow> {};

TEST_P(CsvQuotingTable, WritesMinimalQuotingAndReadsBack) {
  const QuoteRow& row = GetParam();
  EXPECT_EQ(format_rows({row.fields}), row.written);
  EXPECT_EQ(parse_all(row.written), Rows{row.fields});
  // Each row is then wrapped between neighbours under both line ends, with and without a mark.
  // This checks that a quoted field containing line breaks does not leak into the rows around it.
  for (CsvLineEnd line_end : {CsvLineEnd::lf, CsvLineEnd::crlf}) {
    for (bool bom : {false, true}) {
      const CsvWriteOptions options{.line_end = line_end, .byte_order_mark = bom};
      // The trailing empty field in {"after", ""} makes the last line end with a separator, which
      // must still read back as two fields.
      const Rows rows{{"before"}, row.fields, {"after", ""}};
      EXPECT_EQ(parse_all(format_rows(rows, options)), rows) << "crlf=" << (line_end == CsvLineEnd::crlf)
                                                            << " bom=" << bom;
    }
  }
}

// Fields are quoted only for the separator, a quote, CR or LF. Blanks, tabs, non-ASCII text and a
// semicolon under the default comma stay bare. A row of one empty field is written as "" so it
// does not read back as a skipped blank line.
INSTANTIATE_TEST_SUITE_P(
    Fields, CsvQuotingTable,
    ::testing::Values(QuoteRow{"plain", {"a", "b", "c"}, "a,b,c\n"},
                      QuoteRow{"separator", {"a,b", "c"}, "\"a,b\",c\n"},
                      QuoteRow{"quote", {"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
                      QuoteRow{"lone quote", {"\""}, "\"\"\"\"\n"},
                      QuoteRow{"line feed", {"two\nlines", "x"}, "\"two\nlines\",x\n"},
                      QuoteRow{"carriage return", {"a\rb"}, "\"a\rb\"\n"},
                      QuoteRow{"crlf inside", {"a\r\nb"}, "\"a\r\nb\"\n"},
                      QuoteRow{"blanks not quoted", {" padded ", "\t"}, " padded ,\t\n"},
                      QuoteRow{"empty fields", {"", "", ""}, ",,\n"},
                      QuoteRow{"one empty field", {""}, "\"\"\n"},
                      QuoteRow{"turkish", {"Şişli", "İSTANBUL", "ığ"}, "Şişli,İSTANBUL,ığ\n"},
                      QuoteRow{"semicolon not special", {"a;b"}, "a;b\n"},
                      QuoteRow{"everything", {"\",\r\n\""}, "\"\"\",\r\n\"\"\"\n"}));

TEST(CsvWriter, LineEndsAndByteOrderMark) {
  const Rows rows{{"StoreID", "StoreName"}, {"1", "Kadıköy"}};
  EXPECT_EQ(format_rows(rows, {.line_end = CsvLineEnd::crlf}), "StoreID,StoreName\r\n1,Kadıköy\r\n");
  EXPECT_EQ(format_rows(rows, {.byte_order_mark = true}), "\xEF\xBB\xBFStoreID,StoreName\n1,Kadıköy\n");
  EXPECT_EQ(format_rows(rows, {.separator = ';'}), "StoreID;StoreName\n1;Kadıköy\n");
  // With ';' as separator the semicolon forces quoting and the comma no longer does.
  EXPECT_EQ(format_rows({{"a;b", "c,d"}}, {.separator = ';'}), "\"a;b\";c,d\n");
}

// A first field that starts with the mark bytes would be taken as a mark on reading. Without a
// written mark it is quoted; behind a written mark it reads back as data. The same bytes at the
// start of a later row are left bare.
TEST(CsvWriter, LeadingMarkInFirstFieldSurvives) {
  const Rows rows{{"\xEF\xBB\xBFid", "x"}, {"\xEF\xBB\xBF", "y"}};
  const std::string plain = format_rows(rows);
  EXPECT_EQ(plain, "\"\xEF\xBB\xBFid\",x\n\xEF\xBB\xBF,y\n");
  EXPECT_EQ(parse_all(plain), rows);
  const std::string marked = format_rows(rows, {.byte_order_mark = true});
  EXPECT_EQ(marked, "\xEF\xBB\xBF\xEF\xBB\xBFid,x\n\xEF\xBB\xBF,y\n");
  EXPECT_EQ(parse_all(marked), rows);
}

// write_row takes a braced list or a vector of string_view as well as a CsvRow.
TEST(CsvWriter, AcceptsStringViewsAndInitializerLists) {
  std::ostringstream out;
  CsvWriter writer(out);
  writer.write_row({"id", "name"});
  const std::vector<std::string_view> views{"1", "a,b"};
  writer.write_row(views);
  EXPECT_EQ(out.str(), "id,name\n1,\"a,b\"\n");
}

// The mark written by format_csv_table is dropped by parse_csv_table, so the header's first name
// comes back unchanged.
TEST(CsvWriter, TableWithBomReadsBackWithoutIt) {
  const CsvTable table{{"DistrictID", "Province"}, {{"34001", "İstanbul"}, {"06001", "Ankara, Merkez"}}};
  const std::string text = format_csv_table(table, {.byte_order_mark = true});
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF"));
  const CsvTable back = parse_csv_table(text);
  EXPECT_EQ(back.header, table.header);
  EXPECT_EQ(back.rows, table.rows);
}

// ---------------------------------------------------------------------------
// Reading

TEST(CsvReader, ByteOrderMarkOnlyAtTheStart) {
  EXPECT_EQ(parse_all("\xEF\xBB\xBFid,name\n1,x\n"), (Rows{{"id", "name"}, {"1", "x"}}));
  EXPECT_EQ(parse_all("\xEF\xBB\xBF"), Rows{});
  // A second mark is data.
  EXPECT_EQ(parse_all("\xEF\xBB\xBF\xEF\xBB\xBFid\n"), (Rows{{"\xEF\xBB\xBFid"}}));
  // The two string literals are split so the hex escape does not swallow the letter b.
  EXPECT_EQ(parse_all("a\n\xEF\xBB\xBF" "b\n"), (Rows{{"a"}, {"\xEF\xBB\xBF" "b"}}));
}

TEST(CsvReader, LineEnds) {
  const Rows expected{{"a", "b"}, {"c", "d"}};
  EXPECT_EQ(parse_all("a,b\nc,d\n"), expected);
  EXPECT_EQ(parse_all("a,b\r\nc,d\r\n"), expected);
  // A lone CR also ends a line.
  EXPECT_EQ(parse_all("a,b\rc,d\r"), expected);
  EXPECT_EQ(parse_all("a,b\r\nc,d"), expected);  // no final line end
  EXPECT_EQ(parse_all("a,b\nc,d\r\n"), expected);
}

TEST(CsvReader, EmptyFieldsAndBlankLines) {
  EXPECT_EQ(parse_all("a,,\n,\n"), (Rows{{"a", "", ""}, {"", ""}}));
  // Blank lines, including a bare CRLF, are skipped by default; with skip_blank_lines off a blank
  // line becomes a row with no fields.
  EXPECT_EQ(parse_all("a\n\n\r\n\nb\n"), (Rows{{"a"}, {"b"}}));
  EXPECT_EQ(parse_all("a\n\nb\n", {.skip_blank_lines = false}), (Rows{{"a"}, {}, {"b"}}));
  EXPECT_EQ(parse_all("\"\"\n"), (Rows{{""}}));  // a quoted empty field is not a blank line
  EXPECT_EQ(parse_all(""), Rows{});
}

TEST(CsvReader, QuotedFieldsSpanLinesAndRowLinesCount) {
  const std::string text = "id,note\n1,\"first\nsecond\r\nthird\"\n2,\"x\"\"y\"\n\n3,z\n";
  CsvReader reader = CsvReader::from_text(text);
  CsvRow row;
  std::vector<std::uint64_t> lines;
  Rows rows;
  while (reader.next(row)) {
    rows.push_back(row);
    lines.push_back(reader.row_line());
  }
  EXPECT_EQ(rows, (Rows{{"id", "note"}, {"1", "first\nsecond\r\nthird"}, {"2", "x\"y"}, {"3", "z"}}));
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 2, 5, 7}));
}

TEST(CsvReader, OtherSeparator) {
  EXPECT_EQ(parse_all("a;\"b;c\";d,e\n", {.separator = ';'}), (Rows{{"a", "b;c", "d,e"}}));
}

struct MalformedRow {
  const char* label;
  std::string text;
  CsvFormatError::Reason reason;
  std::uint64_t line;
  CsvReadOptions options = {};
};

void PrintTo(const MalformedRow& row, std::ostream* os) { *os << row.label; }

class CsvMalformedTable : public ::testing::TestWithParam<MalformedRow> {};

TEST_P(CsvMalformedTable, FailsWithReasonAndLine) {
  const MalformedRow& row = GetParam();
  try {
    parse_all(row.text, row.options);
    FAIL() << "no error for " << row.label;
  } catch (const CsvFormatError& e) {
    EXPECT_EQ(e.reason(), row.reason);
    EXPECT_EQ(e.line(), row.line);
    EXPECT_STREQ(e.kind(), "CsvFormatError");
    // The message must contain the line number as text, not only expose it through line().
    EXPECT_NE(std::string(e.what()).find(std::to_string(row.line)), std::string::npos) << e.what();
  }
}

using R = CsvFormatError::Reason;

INSTANTIATE_TEST_SUITE_P(
    Inputs, CsvMalformedTable,
    ::testing::Values(
        MalformedRow{"unterminated at end", "a,b\n\"open", R::unterminated_quote, 2},
        MalformedRow{"unterminated over lines", "h\n\"one\ntwo\nthree", R::unterminated_quote, 2},
        MalformedRow{"unterminated after doubled quote", "\"a\"\"", R::unterminated_quote, 1},
        MalformedRow{"quote inside unquoted", "a,b\"c\n", R::stray_quote, 1},
        MalformedRow{"text after closing quote", "x\ny\n\"ab\"c,d\n", R::stray_quote, 3},
        MalformedRow{"blank after closing quote", "\"ab\" ,c\n", R::stray_quote, 1},
        MalformedRow{"quote at end of unquoted", "ok\nab\"\n", R::stray_quote, 2},
        MalformedRow{"stray quote after a multi-line field", "\"a\nb\"x\n", R::stray_quote, 2},
        MalformedRow{"invalid utf-8", "id\n\xFF\xFE\n", R::invalid_utf8, 2},
        MalformedRow{"overlong utf-8", "id,\"\xC0\xAF\"\n", R::invalid_utf8, 1},
        MalformedRow{"ragged row", "a,b\n1,2\n3\n", R::field_count_mismatch, 3, {.uniform_field_count = true}}));

// UTF-8 checking can be turned off. Rows of different lengths are accepted unless
// uniform_field_count is set, as in the ragged-row case.
TEST(CsvReader, ChecksCanBeSwitchedOff) {
  EXPECT_EQ(parse_all("\xFF\n", {.validate_utf8 = false}), (Rows{{"\xFF"}}));
  EXPECT_EQ(parse_all("a,b\n1\n"), (Rows{{"a", "b"}, {"1"}}));
}

// ---------------------------------------------------------------------------
// Files: streaming across chunk boundaries, the table helper, atomic writes.

Rows random_rows(std::size_t count) {
  // Fixed seed, so every run writes the same rows and a failure can be replayed.
  std::mt19937 rng(20240601);
  // The pieces mix the quote, separator, both line ends, blanks, digits, an empty piece and
  // multi-byte letters. Joined at random they produce every quoting case.
  const std::vector<std::string> pieces{"a", "Şişli", "\"", ",", "\n", "\r\n", " ", "1234567890", "", "ı"};
  Rows rows;
  for (std::size_t i = 0; i < count; ++i) {
    CsvRow row;
    const std::size_t fields = 1 + rng() % 6;
    for (std::size_t f = 0; f < fields; ++f) {
      std::string field;
      // parts can be 0, so empty fields and rows of one empty field occur.
      const std::size_t parts = rng() % 8;
      for (std::size_t p = 0; p < parts; ++p) field += pieces[rng() % pieces.size()];
      row.push_back(field);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(CsvFile, StreamsLargeFilesAcrossChunkBoundaries) {
  ScratchDir dir;
  const Rows rows = random_rows(20000);  // about 1 MB: many 64 KiB chunk edges inside fields
  for (CsvLineEnd line_end : {CsvLineEnd::lf, CsvLineEnd::crlf}) {
    const auto path = dir / "big.csv";
    write_csv_file(
        path, [&](CsvWriter& writer) { for (const CsvRow& row : rows) writer.write_row(row); },
        {.line_end = line_end, .byte_order_mark = true});
    // The size check makes sure the file is large enough to cross many chunk edges, so the round
    // trip below tests chunked reading.
    ASSERT_GT(fs::file_size(path), 512u * 1024u);
    Rows back;
    for_each_csv_row(path, [&](const CsvRow& row, std::uint64_t) { back.push_back(row); });
    // Rows that consist of one empty field are written as "" and come back.
    EXPECT_EQ(back, rows);
  }
}

TEST(CsvFile, StreamReaderMatchesTextReader) {
  // The same text through an istream and from_text must give identical rows and start lines, row
  // by row, and both must end together.
  const std::string text = format_rows(random_rows(3000), {.line_end = CsvLineEnd::crlf});
  std::istringstream in(text);
  CsvReader stream_reader(in);
  CsvReader text_reader = CsvReader::from_text(text);
  CsvRow a, b;
  std::size_t count = 0;
  while (text_reader.next(a)) {
    ASSERT_TRUE(stream_reader.next(b));
    ASSERT_EQ(a, b);
    ASSERT_EQ(stream_reader.row_line(), text_reader.row_line());
    ++count;
  }
  EXPECT_FALSE(stream_reader.next(b));
  EXPECT_EQ(count, 3000u);
}

TEST(CsvFile, ErrorLineIsCountedAcrossChunks) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "row,\"multi\nline\"\n";  // two lines per row
  text += "bad\"quote\n";
  const auto path = dir.write("damaged.csv", text);
  try {
    for_each_csv_row(path, [](const CsvRow&, std::uint64_t) {});
    FAIL() << "no error";
  } catch (const CsvFormatError& e) {
    EXPECT_EQ(e.reason(), CsvFormatError::Reason::stray_quote);
    EXPECT_EQ(e.line(), 100001u);
  }
}

TEST(CsvFile, ReadsWholeTable) {
  ScratchDir dir;
  const auto path = dir.write("store_list.csv", "\xEF\xBB\xBFStoreID,StoreName\r\n001,\"A, B\"\r\n002,C\r\n");
  const CsvTable table = read_csv_table(path);
  EXPECT_EQ(table.header, (CsvRow{"StoreID", "StoreName"}));
  EXPECT_EQ(table.rows, (Rows{{"001", "A, B"}, {"002", "C"}}));
  // An empty file yields an empty header rather than an error.
  EXPECT_TRUE(read_csv_table(dir.write("empty.csv", "")).header.empty());
}

TEST(CsvFile, AtomicWriteReplacesTargetAndLeavesNoTemporary) {
  ScratchDir dir;
  const auto path = dir.write("out.csv", "old content\n");
  write_csv_file(path, CsvTable{{"id"}, {{"1"}}}, {.byte_order_mark = true});
  EXPECT_EQ(read_file(path), "\xEF\xBB\xBFid\n1\n");
  // The callback throws after writing a row, so the target must keep its previous bytes.
  EXPECT_THROW(write_csv_file(path, [](CsvWriter& w) {
                 w.write_row({"partial"});
                 throw ValueError("stop");
               }),
               ValueError);
  EXPECT_EQ(read_file(path), "\xEF\xBB\xBFid\n1\n");
  std::size_t entries = 0;
  // Only out.csv may remain: any temporary file from either write must be gone, including the one
  // that failed.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CsvFile, MissingFileIsAnIoError) {
  ScratchDir dir;
  // Constructing a reader on a path that does not exist throws IoError, not CsvFormatError.
  EXPECT_THROW(CsvReader(dir / "absent.csv"), IoError);
}

}  // namespace
}  // namespace velotrasan::io
