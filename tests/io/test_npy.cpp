/*
 * Exercises the NPY float64 matrix writer and reader against headers built byte by byte here.
 * npy_raw lays down the magic, the version, a little-endian header length and the header text.
 * npy_file pads a dict so the data starts on an alignment boundary, and data_block appends the
 * doubles 0, 1, 2, .... Writer tests round-trip through write_npy, write_npy_rows and
 * NpyArray::open. Table tests feed accepted variants, and damaged files that must fail with a
 * specific NpyFormatError reason naming the path. NpyNumericReader tests read other numeric dtypes
 * as float64, and an optional test checks that numpy, run through the system Python, reads these
 * files and writes files this reader opens.
 */
#include "app/io/npy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "app/core/files.h"
#include "tests/io/scratch_dir.h"

namespace velotrasan::io {
namespace {

using test_support::ScratchDir;
using Reason = NpyFormatError::Reason;

// Header dict of a 2 by 3 little-endian float64 C-order array, with the trailing comma numpy
// writes; its 59 characters pad out to a 128-byte header in npy_file.
const std::string kValidDict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";

// Returns the low `width` bytes of value, least significant first, and drops any higher bytes;
// 60000 at width 2 gives 0x60 then 0xEA.
std::string little_endian(std::uint64_t value, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// `data_bytes` bytes of the doubles 0, 1, 2, ... (cut or extended as asked).
std::string data_block(std::size_t data_bytes) {
  std::string out;
  // Appends whole doubles until at least data_bytes bytes exist, and the resize below trims the
  // last partial one; with data_bytes 0 the loop never runs and the block is empty.
  for (std::size_t i = 0; out.size() < data_bytes; ++i) {
    const double v = static_cast<double>(i);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  out.resize(data_bytes);
  return out;
}

// An NPY file whose header text (after the length field) is exactly `header`.
std::string npy_raw(int major, std::string_view header, std::size_t data_bytes, int minor = 0) {
  // The six-byte NPY magic; the two version bytes follow it, so the header length field starts at
  // offset 8.
  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(major));
  out.push_back(static_cast<char>(minor));
  // Version 1 stores the header length in 2 bytes and every other major version in 4. The value is
  // header.size(), so the header goes in with whatever padding the caller chose, aligned or not.
  out += little_endian(header.size(), major == 1 ? 2 : 4);
  out += header;
  return out + data_block(data_bytes);
}

// An NPY file with `dict` padded by spaces and a newline to a multiple of `align`.
std::string npy_file(std::string_view dict, std::size_t data_bytes, int major = 1, std::size_t align = 64) {
  // Bytes before the header text: magic (6), version (2) and the length field (2 or 4).
  const std::size_t prefix = major == 1 ? 10 : 12;
  std::string header(dict);
  // Pads so that prefix + dict + spaces + newline is a multiple of align, and the outer % align
  // gives zero spaces when the total is already aligned. For kValidDict in version 1: 10 + 59 + 1
  // = 70 and 70 % 64 = 6, so 58 spaces and a 128-byte header. Version 2 gives 12 + 59 + 1 = 72 and
  // 56 spaces, again 128.
  header.append((align - (prefix + header.size() + 1) % align) % align, ' ');
  header.push_back('\n');
  return npy_raw(major, header, data_bytes);
}

std::string with_dict(const std::string& replace_from, const std::string& replace_to) {
  std::string dict = kValidDict;
  // Only the first occurrence is replaced. replace_from must appear in kValidDict, because find
  // returning npos would make replace throw std::out_of_range.
  dict.replace(dict.find(replace_from), replace_from.size(), replace_to);
  return dict;
}

// A 128-byte header plus six doubles, 176 bytes in all; most damage cases cut or alter this file.
const std::string kValidFile = npy_file(kValidDict, 48);

// ---------------------------------------------------------------------------

TEST(NpyWriter, HeaderMatchesNumpyBytes) {
  // Version 1.0 with a 2-byte header length of 0x76 = 118, so the prefix and header together make
  // 128 bytes. The dict has 59 characters, and 58 spaces plus the newline bring it to 118; for
  // (5,) it is 57 + 60 + 1.
  const std::string expected_3x4 = std::string("\x93NUMPY\x01\x00\x76\x00", 10) +
                                   "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }" +
                                   std::string(58, ' ') + "\n";
  EXPECT_EQ(npy_header({3, 4}), expected_3x4);
  const std::string expected_5 = std::string("\x93NUMPY\x01\x00\x76\x00", 10) +
                                 "{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }" +
                                 std::string(60, ' ') + "\n";
  EXPECT_EQ(npy_header({5}), expected_5);
  // Every size must still land on a 64-byte boundary and end with the newline, including two
  // 20-digit dimensions at the uint64 maximum.
  for (const NpyShape& shape : {NpyShape{5000, 5000}, NpyShape{0, 0}, NpyShape{1},
                                NpyShape{18446744073709551615u, 18446744073709551615u}}) {
    const std::string header = npy_header(shape);
    EXPECT_EQ(header.size() % 64, 0u);
    EXPECT_EQ(header.back(), '\n');
  }
  // Only one or two dimensions are written; zero or three throw ValueError.
  EXPECT_THROW(npy_header({}), ValueError);
  EXPECT_THROW(npy_header({1, 2, 3}), ValueError);
}

TEST(NpyWriter, RoundTripWithRowAccess) {
  ScratchDir dir;
  std::vector<double> values;
  // Entry (i, j) holds i*10 + j + 0.5, so at(3, 2) is 32.5 and row 1 runs from 10.5 to 13.5.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) values.push_back(i * 10 + j + 0.5);
  write_npy(dir / "m.npy", values, {5, 4});
  const NpyArray array = NpyArray::open(dir / "m.npy");
  EXPECT_EQ(array.shape(), (NpyShape{5, 4}));
  EXPECT_EQ(array.rows(), 5u);
  EXPECT_EQ(array.cols(), 4u);
  EXPECT_EQ(array.size(), 20u);
  EXPECT_EQ(array.at(3, 2), 32.5);
  EXPECT_EQ(std::vector<double>(array.row(1).begin(), array.row(1).end()),
            (std::vector<double>{10.5, 11.5, 12.5, 13.5}));
  // rows(first, last) behaves half-open here: rows 2 and 3 give 8 values from 20.5 to 33.5,
  // rows(5, 5) is empty, and a reversed or out-of-range span throws.
  const auto block = array.rows(2, 4);
  ASSERT_EQ(block.size(), 8u);
  EXPECT_EQ(block.front(), 20.5);
  EXPECT_EQ(block.back(), 33.5);
  EXPECT_TRUE(array.rows(5, 5).empty());
  EXPECT_THROW(array.row(5), ValueError);
  EXPECT_THROW(array.rows(3, 2), ValueError);
  EXPECT_THROW(array.rows(0, 6), ValueError);
  EXPECT_THROW(array.at(0, 4), ValueError);
  // The written file starts with exactly the 128-byte header that npy_header gives for the same
  // shape.
  EXPECT_EQ(read_file(dir / "m.npy").substr(0, 128), npy_header({5, 4}));
}

TEST(NpyWriter, OneDimensionalReadsAsColumn) {
  ScratchDir dir;
  write_npy(dir / "v.npy", std::vector<double>{1.0, 2.0, 3.0}, {3});
  const NpyArray array = NpyArray::open(dir / "v.npy");
  // A one-dimensional array keeps ndim 1 but reads as a column: cols is 1, each row holds one
  // value, and at takes a single index.
  EXPECT_EQ(array.ndim(), 1u);
  EXPECT_EQ(array.cols(), 1u);
  EXPECT_EQ(array.at(2), 3.0);
  EXPECT_EQ(array.row(1).size(), 1u);
}

TEST(NpyWriter, NanAndEmptyArrays) {
  ScratchDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and negative zero must survive bit for bit; signbit tells -0.0 from 0.0, which == cannot.
  write_npy(dir / "nan.npy", std::vector<double>{nan, -0.0}, {1, 2});
  const NpyArray with_nan = NpyArray::open(dir / "nan.npy");
  EXPECT_TRUE(std::isnan(with_nan.at(0, 0)));
  EXPECT_TRUE(std::signbit(with_nan.at(0, 1)));
  // A shape with a zero dimension writes an empty data block and reopens with that same shape.
  for (const NpyShape& shape : {NpyShape{0, 0}, NpyShape{0, 7}, NpyShape{3, 0}}) {
    write_npy(dir / "empty.npy", {}, shape);
    const NpyArray empty = NpyArray::open(dir / "empty.npy");
    EXPECT_EQ(empty.shape(), shape);
    EXPECT_EQ(empty.size(), 0u);
  }
  // A value count that differs from the shape's product, here 1 against 4, throws ValueError.
  EXPECT_THROW(write_npy(dir / "bad.npy", std::vector<double>{1.0}, {2, 2}), ValueError);
}

TEST(NpyWriter, StreamsRows) {
  ScratchDir dir;
  const std::size_t rows = 300, cols = 200;
  // The callback gets a sink and supplies every row itself. Entry (i, j) is i*cols + j, so the
  // first and last value of each row can be checked.
  write_npy_rows(dir / "s.npy", rows, cols, [&](NpyRowSink& sink) {
    std::vector<double> row(cols);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) row[j] = static_cast<double>(i * cols + j);
      sink.write_row(row);
    }
  });
  // Opened with the sequential access hint; the reads below go front to back.
  const NpyArray array = NpyArray::open(dir / "s.npy", NpyAccess::sequential);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto row = array.row(i);
    ASSERT_EQ(row[0], static_cast<double>(i * cols));
    ASSERT_EQ(row[cols - 1], static_cast<double>(i * cols + cols - 1));
  }
}

TEST(NpyWriter, IncompleteStreamLeavesTargetUntouched) {
  ScratchDir dir;
  const auto target = dir / "s.npy";
  write_npy(target, std::vector<double>{7.0}, {1, 1});
  const std::string before = read_file(target);
  // Three rows are declared but only one is written.
  EXPECT_THROW(write_npy_rows(target, 3, 2, [](NpyRowSink& sink) { sink.write_row(std::vector<double>{1, 2}); }),
               ValueError);
  // The row is shorter than the two declared columns.
  EXPECT_THROW(write_npy_rows(target, 1, 2, [](NpyRowSink& sink) { sink.write_row(std::vector<double>{1}); }),
               ValueError);
  // More rows are written than the one declared.
  EXPECT_THROW(write_npy_rows(target, 1, 1,
                              [](NpyRowSink& sink) {
                                sink.write_row(std::vector<double>{1});
                                sink.write_row(std::vector<double>{2});
                              }),
               ValueError);
  // After each failure the earlier file is intact byte for byte, and the directory holds only that
  // file, so a failed stream leaves nothing else behind.
  EXPECT_EQ(read_file(target), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// ---------------------------------------------------------------------------
// Files written by other producers

struct AcceptedRow {
  const char* label;
  std::string bytes;
  NpyShape shape;
};

// gtest finds PrintTo by argument-dependent lookup and prints the label, not the raw bytes, in
// test names and failures.
void PrintTo(const AcceptedRow& row, std::ostream* os) { *os << row.label; }

class NpyAcceptedTable : public ::testing::TestWithParam<AcceptedRow> {};

TEST_P(NpyAcceptedTable, Opens) {
  ScratchDir dir;
  const NpyArray array = NpyArray::open(dir.write("a.npy", GetParam().bytes));
  EXPECT_EQ(array.shape(), GetParam().shape);
  // data_block wrote 0, 1, 2, ..., so the last value equals size - 1; empty arrays skip this
  // check.
  if (array.size() > 0) {
    EXPECT_EQ(array.values().back(), static_cast<double>(array.size() - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, NpyAcceptedTable,
    ::testing::Values(
        AcceptedRow{"version 1.0", kValidFile, {2, 3}},
        AcceptedRow{"version 2.0", npy_file(kValidDict, 48, 2), {2, 3}},
        AcceptedRow{"version 3.0", npy_file(kValidDict, 48, 3), {2, 3}},
        AcceptedRow{"16-byte alignment of older writers", npy_file(kValidDict, 48, 1, 16), {2, 3}},
        AcceptedRow{"keys in another order",
                    npy_file("{'shape': (2, 3), 'fortran_order': False, 'descr': '<f8'}", 48), {2, 3}},
        AcceptedRow{"double quotes and spacing",
                    npy_file("{ \"descr\" : \"<f8\" , \"fortran_order\":False,\"shape\":( 2 ,3 ) }", 48), {2, 3}},
        AcceptedRow{"one dimension", npy_file(with_dict("(2, 3)", "(6,)"), 48), {6}},
        AcceptedRow{"zero rows", npy_file(with_dict("(2, 3)", "(0, 3)"), 0), {0, 3}}));

// ---------------------------------------------------------------------------
// Damaged or unsupported files: each fails with its reason, never a crash.

struct DamageRow {
  const char* label;
  std::string bytes;
  Reason reason;
};

void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.label; }

class NpyDamageTable : public ::testing::TestWithParam<DamageRow> {};

TEST_P(NpyDamageTable, FailsWithReason) {
  ScratchDir dir;
  const auto path = dir.write("damaged.npy", GetParam().bytes);
  try {
    NpyArray::open(path);
    // Getting here means the damaged file opened. Any exception other than NpyFormatError escapes
    // the catch and also fails the test.
    FAIL() << "opened " << GetParam().label;
  } catch (const NpyFormatError& e) {
    EXPECT_EQ(e.reason(), GetParam().reason) << e.what();
    EXPECT_STREQ(e.kind(), "NpyFormatError");
    // The message must contain the file's full path.
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

std::string cut(const std::string& bytes, std::size_t size) { return bytes.substr(0, size); }

// Takes bytes by value and changes one byte of the copy; index must lie inside the string.
std::string with_byte(std::string bytes, std::size_t index, char value) {
  bytes[index] = value;
  return bytes;
}

// Dtype cases change only the descr or fortran_order entry. The data size follows the dtype, for
// example 24 bytes for six float32 values, so only the named entry differs from a valid file.
INSTANTIATE_TEST_SUITE_P(
    Dtype, NpyDamageTable,
    ::testing::Values(DamageRow{"object", npy_file(with_dict("'<f8'", "'|O'"), 48), Reason::unsupported_dtype},
                      DamageRow{"big-endian", npy_file(with_dict("'<f8'", "'>f8'"), 48), Reason::unsupported_dtype},
                      DamageRow{"int64", npy_file(with_dict("'<f8'", "'<i8'"), 48), Reason::unsupported_dtype},
                      DamageRow{"float32", npy_file(with_dict("'<f8'", "'<f4'"), 24), Reason::unsupported_dtype},
                      DamageRow{"record", npy_file(with_dict("'<f8'", "[('a', '<f8')]"), 48),
                                Reason::unsupported_dtype},
                      DamageRow{"fortran order", npy_file(with_dict("False", "True"), 48), Reason::fortran_order}));

// Size cases around the 176-byte kValidFile. A cut inside the magic, the length field, the header
// text or the data counts as truncated, and bytes after the six doubles count as trailing_bytes. A
// length field rewritten to 60000 points past the end of the file and is also reported as
// truncated.
INSTANTIATE_TEST_SUITE_P(
    Size, NpyDamageTable,
    ::testing::Values(DamageRow{"last byte missing", cut(kValidFile, kValidFile.size() - 1), Reason::truncated},
                      DamageRow{"header only", cut(kValidFile, 64), Reason::truncated},
                      DamageRow{"cut inside header", cut(kValidFile, 40), Reason::truncated},
                      DamageRow{"cut inside length field", cut(kValidFile, 9), Reason::truncated},
                      DamageRow{"magic only", cut(kValidFile, 4), Reason::truncated},
                      DamageRow{"empty file", "", Reason::truncated},
                      DamageRow{"one trailing byte", kValidFile + "x", Reason::trailing_bytes},
                      DamageRow{"one row too many", kValidFile + data_block(24), Reason::trailing_bytes},
                      DamageRow{"header length beyond file", kValidFile.substr(0, 8) + little_endian(60000, 2) +
                                                                 kValidFile.substr(10),
                                Reason::truncated}));

// 2^32 * 2^32 overflows the element count, 2^61 elements times 8 bytes overflow the byte count,
// and a 23-digit dimension cannot fit in 64 bits. 10^9 * 10^9 elements take 8 * 10^18 bytes, which
// does fit in 64 bits, so that file is only truncated. Wrong ranks, negative values, lists and
// text give unsupported_shape.
INSTANTIATE_TEST_SUITE_P(
    Shape, NpyDamageTable,
    ::testing::Values(
        DamageRow{"product overflows", npy_file(with_dict("(2, 3)", "(4294967296, 4294967296)"), 0),
                  Reason::shape_overflow},
        DamageRow{"byte count overflows", npy_file(with_dict("(2, 3)", "(2305843009213693952,)"), 0),
                  Reason::shape_overflow},
        DamageRow{"dimension beyond 64 bits", npy_file(with_dict("(2, 3)", "(99999999999999999999999, 1)"), 0),
                  Reason::shape_overflow},
        DamageRow{"huge but countable", npy_file(with_dict("(2, 3)", "(1000000000, 1000000000)"), 48),
                  Reason::truncated},
        DamageRow{"three dimensions", npy_file(with_dict("(2, 3)", "(1, 2, 3)"), 48), Reason::unsupported_shape},
        DamageRow{"scalar", npy_file(with_dict("(2, 3)", "()"), 8), Reason::unsupported_shape},
        DamageRow{"parenthesised integer", npy_file(with_dict("(2, 3)", "(6)"), 48), Reason::unsupported_shape},
        DamageRow{"negative dimension", npy_file(with_dict("(2, 3)", "(2, -3)"), 48), Reason::unsupported_shape},
        DamageRow{"list shape", npy_file(with_dict("(2, 3)", "[2, 3]"), 48), Reason::unsupported_shape},
        DamageRow{"text dimension", npy_file(with_dict("(2, 3)", "('2', 3)"), 48), Reason::unsupported_shape}));

// Byte 1 lies inside the magic, byte 6 is the major version and byte 7 the minor. Dict-level
// faults, from a missing key to 200 nested brackets, are malformed_header. The misaligned file
// uses npy_raw without padding, so its data starts at 10 + 60 = 70, and 70 % 8 = 6.
INSTANTIATE_TEST_SUITE_P(
    Header, NpyDamageTable,
    ::testing::Values(
        DamageRow{"bad magic", with_byte(kValidFile, 1, 'X'), Reason::not_npy},
        DamageRow{"zip file", "PK\x03\x04" + std::string(60, '\0'), Reason::not_npy},
        DamageRow{"version 4.0", with_byte(kValidFile, 6, 4), Reason::unsupported_version},
        DamageRow{"version 1.1", with_byte(kValidFile, 7, 1), Reason::unsupported_version},
        DamageRow{"version 0.0", with_byte(kValidFile, 6, 0), Reason::unsupported_version},
        DamageRow{"missing key", npy_file("{'descr': '<f8', 'fortran_order': False}", 48), Reason::malformed_header},
        DamageRow{"extra key", npy_file(with_dict("}", "'x': 1}"), 48), Reason::malformed_header},
        DamageRow{"duplicate key", npy_file(with_dict("}", "'shape': (2, 3)}"), 48), Reason::malformed_header},
        DamageRow{"not a dict", npy_file("[1, 2]", 48), Reason::malformed_header},
        DamageRow{"unterminated text", npy_file("{'descr: '<f8'", 48), Reason::malformed_header},
        DamageRow{"unterminated dict", npy_file("{'descr': '<f8', ", 48), Reason::malformed_header},
        DamageRow{"text after the dict", npy_file(kValidDict + " x", 48), Reason::malformed_header},
        DamageRow{"expression", npy_file(with_dict("(2, 3)", "(2, 3*1)"), 48), Reason::malformed_header},
        DamageRow{"real dimension", npy_file(with_dict("(2, 3)", "(2.0, 3)"), 48), Reason::malformed_header},
        DamageRow{"fortran_order not boolean", npy_file(with_dict("False", "0"), 48), Reason::malformed_header},
        DamageRow{"name instead of boolean", npy_file(with_dict("False", "Falsey"), 48), Reason::malformed_header},
        DamageRow{"deep nesting", npy_file(with_dict("(2, 3)", std::string(200, '[') + std::string(200, ']')), 48),
                  Reason::malformed_header},
        DamageRow{"header longer than allowed", npy_raw(2, std::string(70000, ' '), 0), Reason::malformed_header},
        DamageRow{"data not 8-byte aligned", npy_raw(1, kValidDict + "\n", 48), Reason::misaligned_data}));

TEST(NpyReader, FileSystemFailuresAreIoErrors) {
  ScratchDir dir;
  // A missing file and a directory both fail with IoError, not NpyFormatError.
  EXPECT_THROW(NpyArray::open(dir / "absent.npy"), IoError);
  EXPECT_THROW(NpyArray::open(dir.path()), IoError);
}

TEST(NpyReader, ParsesHeaderFromBytes) {
  // parse_npy_header works on bytes with no file. This version 2 header is 12 + 59 + 56 + 1 = 128
  // bytes, and 2 * 3 doubles give 48 data bytes.
  const NpyHeader header = parse_npy_header(npy_file(kValidDict, 0, 2));
  EXPECT_EQ(header.major_version, 2);
  EXPECT_EQ(header.shape, (NpyShape{2, 3}));
  EXPECT_EQ(header.data_offset, 128u);
  EXPECT_EQ(header.data_bytes, 48u);
}

TEST(NpyReader, MovedArrayKeepsMapping) {
  ScratchDir dir;
  write_npy(dir / "m.npy", std::vector<double>{1, 2, 3, 4}, {2, 2});
  // Move construction must carry the mapping, so the values stay readable through the moved-to
  // object.
  NpyArray a = NpyArray::open(dir / "m.npy", NpyAccess::random);
  NpyArray b = std::move(a);
  EXPECT_EQ(b.at(1, 1), 4.0);
  // A new array is assigned into the moved-from a, and then b is moved over it, which checks that
  // move assignment replaces an array that is already open.
  a = NpyArray::open(dir / "m.npy", NpyAccess::will_need);
  a = std::move(b);
  EXPECT_EQ(a.at(1, 0), 3.0);
}

// ---------------------------------------------------------------------------
// numpy itself (Debian's interpreter), when present.

bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Older matrices may hold any numeric type: each is read as float64, the
// strict reader still refuses them, and the copy for the engine is float64.
TEST(NpyNumericReader, EveryNumericTypeReadsAsFloat64) {
  // These six small whole numbers are exact in every dtype below, from half precision to uint64,
  // so results can be compared with ==.
  const std::vector<double> values = {0, 1, 2, 3, 100, 120};
  struct Case {
    const char* descr;
    const char* name;
  } cases[] = {{"<f2", "float16"}, {"<f4", "float32"}, {">f8", "float64"}, {"|i1", "int8"},
               {"<u2", "uint16"},  {">i4", "int32"},   {"<i8", "int64"},   {">u8", "uint64"}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string descr = c.descr;
    // The item size is the digit after the kind letter: 2 for <f2, 8 for >u8.
    const std::size_t size = static_cast<std::size_t>(descr[2] - '0');
    std::string data;
    for (double v : values) {
      unsigned char bytes[8] = {};
      // Each branch fills the low `size` bytes of an 8-byte buffer in little-endian order;
      // big-endian dtypes are reversed afterwards.
      if (descr[1] == 'f' && size == 2) {
        // Half precision of small whole numbers: exponent and mantissa by hand.
        std::uint16_t h = 0;
        if (v != 0) {
          // Worked case: 100 has e = 6, a biased exponent of 6 + 15 = 21, and a mantissa of
          // (100/64 - 1) * 1024 = 576. 120 gives 896 and 3 gives 512, all exact; zero keeps every
          // bit clear.
          int e = static_cast<int>(std::floor(std::log2(v)));
          h = static_cast<std::uint16_t>((e + 15) << 10 | static_cast<int>((v / std::ldexp(1.0, e) - 1) * 1024));
        }
        std::memcpy(bytes, &h, 2);
      } else if (descr[1] == 'f' && size == 4) {
        const float f = static_cast<float>(v);
        std::memcpy(bytes, &f, 4);
      } else if (descr[1] == 'f') {
        std::memcpy(bytes, &v, 8);
      } else {
        const auto n = static_cast<std::uint64_t>(v);
        std::memcpy(bytes, &n, size);  // little-endian host: the low bytes
      }
      // '>' marks big-endian, so the little-endian bytes are reversed in place; '|' and '<' leave
      // them as they are.
      if (descr[0] == '>') std::reverse(bytes, bytes + size);
      data.append(reinterpret_cast<const char*>(bytes), size);
    }
    std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (2, 3), }";
    // With 0 data bytes npy_file gives just the padded header, and the typed data is appended
    // after it.
    std::string file = npy_file(dict, 0);
    file += data;
    dir.write("m.npy", file);

    NpyNumericReader reader = NpyNumericReader::open(dir / "m.npy");
    EXPECT_EQ(reader.dtype().name(), c.name) << descr;
    // read_rows behaves half-open: (0, 2) gives both rows and all six values, (1, 2) gives row 1
    // only.
    EXPECT_EQ(reader.read_rows(0, 2), values) << descr;
    EXPECT_EQ(reader.read_rows(1, 2), std::vector<double>(values.begin() + 3, values.end())) << descr;

    // The strict NpyArray reader accepts only '<f8', so every other dtype must fail there even
    // though NpyNumericReader reads it.
    if (descr != "<f8") {
      EXPECT_THROW(NpyArray::open(dir / "m.npy"), NpyFormatError) << descr;
    }
    // The float64 copy must open with the strict reader and hold the same shape and values.
    copy_npy_as_float64(dir / "m.npy", dir / "copy.npy");
    const NpyArray copy = NpyArray::open(dir / "copy.npy");
    EXPECT_EQ(copy.shape(), (NpyShape{2, 3})) << descr;
    EXPECT_EQ(std::vector<double>(copy.values().begin(), copy.values().end()), values) << descr;
  }
}

TEST(NpyNumericReader, RefusesOtherTypesAndNamesOnlyTheFile) {
  ScratchDir dir;
  // Boolean, complex, Unicode, object, a 16-byte float and a 3-byte integer must all fail with
  // unsupported_dtype.
  for (const char* descr : {"|b1", "<c16", "<U4", "|O", "<f16", "<i3"}) {
    dir.write("m.npy", npy_file(std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (1, 1), }", 8));
    try {
      NpyNumericReader::open(dir / "m.npy");
      ADD_FAILURE() << descr << " accepted";
    } catch (const NpyFormatError& e) {
      EXPECT_EQ(e.reason(), Reason::unsupported_dtype) << descr;
      // The message must not contain the scratch directory's path.
      EXPECT_EQ(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
    }
  }
}

TEST(NpyNumpyInterop, NumpyReadsOursAndWeReadNumpys) {
  // Skips rather than fails when the system Python has no numpy.
  if (!numpy_available()) GTEST_SKIP() << "/usr/bin/python3 with numpy not available";
  ScratchDir dir;
  std::vector<double> values;
  // k / 7.0 gives long binary fractions, so exact equality with numpy's arange(12) / 7.0 checks
  // every bit of every value.
  for (int k = 0; k < 12; ++k) values.push_back(k / 7.0);
  write_npy(dir / "ours.npy", values, {3, 4});
  const std::string script =
      "import numpy as np, sys\n"
      "d = sys.argv[1]\n"
      "a = np.load(d + '/ours.npy')\n"
      "ok = a.shape == (3, 4) and a.dtype == np.float64 and (a == np.arange(12).reshape(3, 4) / 7.0).all()\n"
      "m = np.arange(12).reshape(3, 4) / 7.0\n"
      "for v in [(1, 0), (2, 0), (3, 0)]:\n"
      "    with open(d + '/numpy_%d.npy' % v[0], 'wb') as f:\n"
      "        np.lib.format.write_array(f, m, version=v)\n"
      "open(d + '/result.txt', 'w').write('ok' if ok else 'mismatch')\n";
  const auto script_path = dir.write("check.py", script);
  const std::string command = "/usr/bin/python3 " + script_path.string() + " " + dir.path().string();
  // The script writes ok or mismatch to result.txt, plus one numpy file for each format version
  // 1.0, 2.0 and 3.0; a non-zero exit status stops the test at once.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(dir / "result.txt"), "ok");
  // Each file numpy wrote must open with the strict reader and hold the same 3 by 4 values.
  for (int version = 1; version <= 3; ++version) {
    const NpyArray array = NpyArray::open(dir / ("numpy_" + std::to_string(version) + ".npy"));
    ASSERT_EQ(array.shape(), (NpyShape{3, 4}));
    EXPECT_EQ(std::vector<double>(array.values().begin(), array.values().end()), values);
  }
}

}  // namespace
}  // namespace velotrasan::io
