/*
 * Checks the in-memory ZIP reader against archives built by the libzip fixtures, some of them
 * byte-patched afterwards. It covers what the central directory reports for each entry, how
 * non-ZIP, OLE and damaged inputs are refused by exception type, how the caller's cap bounds
 * inflation, and which entry names count as unsafe. make_zip keeps entries in the given order,
 * which fixes the index each ZipEntry gets. The raw patches rely on archives having no comment, so
 * the end record is the last 22 bytes. The last test writes a package with ZipStoredWriter and
 * reads it back through ZipArchive, so the writer and the reader are checked against each other.
 */
#include "app/io/zip_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <ostream>

#include "app/core/files.h"
#include "tests/io/xlsx_fixtures.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::io {
namespace {

using test_support::FixtureEntry;
using test_support::make_zip;

// Table cases print as their label in test names and failure messages.
template <class Case>
  requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

// A hundred thousand zero bytes deflate to far under 1% of their size. The ratio test and the cap
// tests rely on that, and several archives reuse this one string.
const std::string kZeros(100000, '\0');

// --- what the central directory tells about each entry ---------------------

struct EntryCase {
  // Each case gives the fixture entry first, then the expected values. method is the ZIP
  // compression method number (8 deflate, 0 stored), and the three flags are what encrypted(),
  // is_symlink() and is_directory() must return.
  const char* label;
  FixtureEntry entry;
  std::uint16_t method;
  bool encrypted;
  bool symlink;
  bool directory;
};

class EntryInspection : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryInspection, ReportsDirectoryFields) {
  const EntryCase& c = GetParam();
  // A plain entry goes first so the case entry sits at index 1. This checks that index follows
  // directory order and that find reaches past the first entry.
  const ZipArchive zip = ZipArchive::from_bytes(make_zip({{"first.txt", "x"}, c.entry}));
  ASSERT_EQ(zip.entries().size(), 2u);
  const ZipEntry& entry = zip.entries()[1];
  EXPECT_EQ(entry.index, 1u);
  EXPECT_EQ(entry.name, c.entry.name);
  // uncompressed_size is the size declared in the directory; here it matches the data because
  // make_zip writes it honestly.
  EXPECT_EQ(entry.uncompressed_size, c.entry.data.size());
  EXPECT_EQ(entry.compression_method, c.method);
  EXPECT_EQ(entry.encrypted(), c.encrypted);
  EXPECT_EQ(entry.is_symlink(), c.symlink);
  EXPECT_EQ(entry.is_directory(), c.directory);
  // find returns a pointer into entries(), so the test compares identity, not just equal contents.
  EXPECT_EQ(zip.find(c.entry.name), &entry);
}

// Each row gives the label, the fixture entry (name, data, stored, unix mode, password), the
// expected method and the three flags. The symlink's data is only its target text, so it is marked
// as a link by the S_IFLNK mode bits alone. The directory case is a name ending in a slash with
// empty data.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryInspection,
    ::testing::Values(
        EntryCase{"deflated", {"xl/workbook.xml", std::string(5000, 'a')}, 8, false, false, false},
        EntryCase{"stored", {"xl/media/image1.png", "PNGDATA", true}, 0, false, false, false},
        EntryCase{"unix_regular_file", {"docs/readme.txt", "hi", true, S_IFREG | 0644}, 0, false, false, false},
        EntryCase{"symbolic_link", {"xl/worksheets/sheet1.xml", "/etc/passwd", true, S_IFLNK | 0777}, 0,
                  false, true, false},
        EntryCase{"encrypted", {"xl/secret.xml", "<secret/>", false, 0, "parola"}, 8, true, false, false},
        EntryCase{"directory", {"xl/empty/", "", true}, 0, false, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ZipArchive, CompressedSizeIsTheDeclaredOne) {
  const ZipArchive zip = ZipArchive::from_bytes(make_zip({{"zeros.bin", kZeros}}));
  const ZipEntry& entry = zip.entries().front();
  EXPECT_EQ(entry.uncompressed_size, kZeros.size());
  EXPECT_GT(entry.compressed_size, 0u);
  EXPECT_LT(entry.compressed_size * 100, entry.uncompressed_size);  // a bomb-like ratio is visible
  // With a single entry the archive total equals that entry's declared size.
  EXPECT_EQ(zip.total_uncompressed_size(), kZeros.size());
}

TEST(ZipArchive, DuplicateNamesAreListedOnceAndFindReturnsTheFirst) {
  std::string bytes = make_zip({{"xl/a.xml", "first"}, {"xl/b.xml", "second"}, {"xl/c.xml", "third"},
                                {"xl/d.xml", "fourth"}});
  // Both renames keep the name length, because with_renamed_entry overwrites in place. Afterwards
  // three of the four records are called xl/a.xml.
  bytes = test_support::with_renamed_entry(bytes, "xl/b.xml", "xl/a.xml");
  bytes = test_support::with_renamed_entry(bytes, "xl/d.xml", "xl/a.xml");
  const ZipArchive zip = ZipArchive::from_bytes(bytes);
  ASSERT_EQ(zip.entries().size(), 4u);
  // A name is reported once, even though three records carry it.
  EXPECT_EQ(zip.duplicate_names(), std::vector<std::string>{"xl/a.xml"});
  // at resolves a duplicated name to the first record in directory order. The second record stays
  // reachable by index, and its data is still the original second.
  EXPECT_EQ(zip.read_entry(zip.at("xl/a.xml"), 100), "first");
  EXPECT_EQ(zip.read_entry(zip.entries()[1], 100), "second");
}

TEST(ZipArchive, NoDuplicatesInAnOrdinaryArchive) {
  const ZipArchive zip = ZipArchive::from_bytes(make_zip({{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(zip.duplicate_names().empty());
  // A missing name gives nullptr from find but an exception from at.
  EXPECT_EQ(zip.find("c"), nullptr);
  EXPECT_THROW(zip.at("c"), ZipEntryMissing);
}

// --- inputs that are not ZIP archives ---------------------------------------

enum class Refusal { not_zip, ole, damaged };

struct InputCase {
  const char* label;
  std::string bytes;
  Refusal expected;
};

std::string ole_file() {
  std::string bytes(kOleSignature);
  bytes.append(504, '\0');  // rest of a compound-file header
  return bytes;
}

std::string truncated_zip() {
  const std::string zip = make_zip({{"a.txt", "hello"}});
  // Dropping the last 10 bytes leaves only part of the 22-byte end record, and the table expects
  // that to be refused as not a ZIP rather than as damaged.
  return zip.substr(0, zip.size() - 10);
}

std::string zip_with_broken_directory() {
  std::string zip = make_zip({{"a.txt", "hello"}});
  // The end record starts 22 bytes before the end because make_zip writes no archive comment.
  // Offset 16 inside it holds the central directory offset, and 5 points into the first local
  // header, so the end record is found but the directory it names is not.
  const std::size_t eocd = zip.size() - 22;
  test_support::write_le32(zip, eocd + 16, 5);  // directory offset into the data
  return zip;
}

class InputRefusal : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputRefusal, IsTyped) {
  const InputCase& c = GetParam();
  // Catch order matters: an OleWorkbook is also a NotZipArchive (see OleWorkbookIsAlsoNotAZip), so
  // it has to be caught first or OLE input would be counted as not_zip.
  try {
    ZipArchive::from_bytes(c.bytes);
    FAIL() << "accepted";
  } catch (const OleWorkbook& e) {
    EXPECT_EQ(c.expected, Refusal::ole) << e.what();
    EXPECT_STREQ(e.kind(), "OleWorkbook");
  } catch (const NotZipArchive& e) {
    EXPECT_EQ(c.expected, Refusal::not_zip) << e.what();
  } catch (const ZipError& e) {
    // Any other ZipError counts as damaged. An exception outside these types escapes the try and
    // fails the test.
    EXPECT_EQ(c.expected, Refusal::damaged) << e.what();
  }
}

// ole_file, truncated_zip and zip_with_broken_directory run once, while the value table is built.
INSTANTIATE_TEST_SUITE_P(
    Inputs, InputRefusal,
    ::testing::Values(InputCase{"empty", "", Refusal::not_zip},
                      InputCase{"text", "StoreID;Jan\n1;2\n", Refusal::not_zip},
                      InputCase{"ole_compound_file", ole_file(), Refusal::ole},
                      InputCase{"truncated", truncated_zip(), Refusal::not_zip},
                      InputCase{"directory_offset_wrong", zip_with_broken_directory(), Refusal::damaged}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ZipArchive, OleWorkbookIsAlsoNotAZip) {
  EXPECT_TRUE(has_ole_signature(ole_file()));
  EXPECT_FALSE(has_ole_signature("PK\x03\x04"));
  // The OLE refusal is also caught as NotZipArchive, so a caller that only handles that type still
  // refuses OLE input.
  EXPECT_THROW(ZipArchive::from_bytes(ole_file()), NotZipArchive);
}

TEST(ZipArchive, OpenFileBehavesLikeBytes) {
  const velotrasan::testing::TempDir dir;
  // TempDir::write returns the path it wrote, so the file is created and opened in one expression.
  // The b/ entry has no data but still counts in entries().
  const ZipArchive zip = ZipArchive::open_file(dir.write("ok.zip", make_zip({{"a.txt", "hello"}, {"b/", ""}})));
  EXPECT_EQ(zip.entries().size(), 2u);
  EXPECT_EQ(zip.read_entry(zip.at("a.txt"), 5), "hello");
  EXPECT_THROW(ZipArchive::open_file(dir.write("locked.xlsx", ole_file())), OleWorkbook);
  EXPECT_THROW(ZipArchive::open_file(dir.write("empty.xlsx", "")), NotZipArchive);
  // A missing file fails as IoError, not as one of the ZIP refusals.
  EXPECT_THROW(ZipArchive::open_file(dir / "missing.zip"), IoError);
}

// --- inflation is bounded by the caller's cap ---------------------------------

struct CapCase {
  const char* label;
  std::uint32_t declared;   // declared uncompressed size written into the headers
  std::uint64_t cap;
  // Whether open_entry or a later read must throw ZipEntryTooLarge.
  bool too_large;
  std::uint64_t max_inflated;  // bytes the reader may have handed out at most
};

class InflationCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(InflationCap, StopsAtCapPlusOne) {
  const CapCase& c = GetParam();
  std::string bytes = make_zip({{"xl/worksheets/sheet1.xml", kZeros}});
  // The headers are patched only when the case declares a size other than the real one, so
  // within_cap reads an untouched archive.
  if (c.declared != kZeros.size()) bytes = test_support::with_declared_size(bytes, "xl/worksheets/sheet1.xml", c.declared);
  const ZipArchive zip = ZipArchive::from_bytes(bytes);
  const ZipEntry& entry = zip.entries().front();
  // The entry reports the patched size, so the cap check sees the directory's value, not the real
  // length.
  EXPECT_EQ(entry.uncompressed_size, c.declared);

  std::uint64_t inflated = 0;
  bool refused = false;
  try {
    // open_entry may throw before any read, or a later read may throw once output would pass the
    // cap. Both paths land in the same catch, and inflated keeps whatever was counted before the
    // throw.
    ZipEntryReader reader = zip.open_entry(entry, c.cap);
    char buffer[4096];
    while (const std::size_t got = reader.read(buffer, sizeof buffer)) inflated += got;
  } catch (const ZipEntryTooLarge&) {
    refused = true;
  }
  EXPECT_EQ(refused, c.too_large);
  // No more than max_inflated bytes may have been delivered before the refusal, whichever way it
  // came.
  EXPECT_LE(inflated, c.max_inflated);
  if (!c.too_large) {
    // Without a refusal, the whole real content is delivered, regardless of the declared size.
    EXPECT_EQ(inflated, kZeros.size());
  }
}

// within_cap shows the cap is inclusive: 100000 real bytes under a cap of 100000 pass. In
// understated_size the header says 10 while 100000 bytes follow, so the refusal can only come
// mid-stream.
INSTANTIATE_TEST_SUITE_P(
    Caps, InflationCap,
    ::testing::Values(
        // An honest size above the cap is refused before anything is inflated.
        CapCase{"declared_above_cap", 100000, 1000, true, 0},
        // A lying size below the cap: streaming stops at the first byte past it.
        CapCase{"understated_size", 10, 1000, true, 1000},
        CapCase{"understated_size_zero", 0, 4096, true, 4096},
        CapCase{"within_cap", 100000, 100000, false, 100000}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ZipArchive, UnderstatedSizeWithinCapIsStillDamaged) {
  const std::string bytes =
      test_support::with_declared_size(make_zip({{"data.bin", kZeros}}), "data.bin", 10);
  // The real 100000 bytes fit under the 1 MiB cap, so the failure must come from the mismatch with
  // the declared 10, not from the cap.
  const ZipArchive zip = ZipArchive::from_bytes(bytes);
  EXPECT_THROW(zip.read_entry(zip.entries().front(), 1 << 20), ZipError);
}

TEST(ZipArchive, CorruptedStoredDataFailsItsCrc) {
  std::string bytes = make_zip({{"data.txt", "0123456789", true}});
  const auto at = test_support::find_records(bytes, "data.txt");
  // The data starts after the fixed 30-byte local header, the file name and the extra field; their
  // lengths sit at offsets 26 and 28. For data.txt the name adds 8 bytes.
  const std::size_t data = at.local + 30 + test_support::read_le16(bytes, at.local + 26) +
                           test_support::read_le16(bytes, at.local + 28);
  // The entry is stored, so this changes the delivered bytes directly, and only the CRC comparison
  // can notice it.
  bytes[data + 3] = 'X';
  const ZipArchive zip = ZipArchive::from_bytes(bytes);
  EXPECT_THROW(zip.read_entry(zip.entries().front(), 100), ZipError);
}

TEST(ZipArchive, EncryptedEntryIsNotRead) {
  const ZipArchive zip = ZipArchive::from_bytes(make_zip({{"xl/workbook.xml", "<w/>", false, 0, "pw"}}));
  // The cap of 1000 would fit the data, so the refusal comes from the encryption alone.
  EXPECT_THROW(zip.open_entry(zip.entries().front(), 1000), ZipEntryEncrypted);
}

TEST(ZipArchive, ReaderCountsAndEnds) {
  const ZipArchive zip = ZipArchive::from_bytes(make_zip({{"a.txt", "hello world"}}));
  // The cap of 11 equals the entry size, so the whole text must pass.
  ZipEntryReader reader = zip.open_entry(zip.entries().front(), 11);
  char buffer[4];
  std::string out;
  while (const std::size_t got = reader.read(buffer, sizeof buffer)) out.append(buffer, got);
  EXPECT_EQ(out, "hello world");
  // With a 4-byte buffer the loop gets 4, 4 and 3 bytes and then 0; bytes_read totals them.
  EXPECT_EQ(reader.bytes_read(), 11u);
  // Reading after the end keeps returning 0 rather than throwing.
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0u);
}

// --- entry names --------------------------------------------------------------

TEST(EntryPath, UnsafeNames) {
  // Only a whole path component equal to .. makes a name unsafe, so a..b and ..hidden pass. A
  // leading slash makes a name unsafe, and the empty name is not unsafe.
  const std::vector<std::pair<const char*, bool>> cases{
      {"xl/workbook.xml", false},   {"xl/worksheets/sheet1.xml", false},
      {"a..b/c.xml", false},        {"xl/..hidden", false},
      {"/etc/passwd", true},        {"../evil.xml", true},
      {"xl/../../evil.xml", true},  {"xl/worksheets/..", true},
      {"..", true},                 {"", false},
  };
  for (const auto& [name, unsafe] : cases) EXPECT_EQ(is_unsafe_entry_path(name), unsafe) << name;
}

TEST(ZipArchive, NonAsciiNamesAreUtf8) {
  const ZipArchive zip = ZipArchive::from_bytes(make_zip({{"xl/Mağazalar.xml", "<x/>"}}));
  // make_zip adds names with ZIP_FL_ENC_UTF_8, so the name is expected back byte for byte.
  EXPECT_EQ(zip.entries().front().name, "xl/Mağazalar.xml");
}

// --- the writer of stored entries ------------------------------------------------

TEST(ZipStoredWriter, WritesStoredUnixEntriesReadBackByTheReader) {
  const velotrasan::testing::TempDir dir;
  const fs::path path = dir / "package.zip";
  const std::string big(3 << 20, 'x');  // written in several pieces
  std::string hash;
  {
    // The enclosing braces end the writer's lifetime before the file is hashed and reopened.
    ZipStoredWriter zip(path);
    zip.begin_entry("manifest.json");
    zip.write("{}\n", 3);
    zip.begin_entry("data.bin");
    // The 3 MiB go in as three 1 MiB write calls into the same entry.
    for (std::size_t at = 0; at < big.size(); at += 1 << 20) zip.write(big.data() + at, 1 << 20);
    // empty.csv gets no write before finish, so it is stored with zero length.
    zip.begin_entry("empty.csv");
    zip.finish();
    // size() and sha256() describe the bytes the writer produced, which must match the file on
    // disk in length and in hash.
    EXPECT_EQ(zip.size(), fs::file_size(path));
    hash = zip.sha256();
  }
  EXPECT_EQ(hash, sha256_file(path));
  const ZipArchive archive = ZipArchive::open_file(path);
  ASSERT_EQ(archive.entries().size(), 3u);
  for (const ZipEntry& entry : archive.entries()) {
    EXPECT_EQ(entry.compression_method, 0) << entry.name;
    EXPECT_EQ(entry.compressed_size, entry.uncompressed_size);
    EXPECT_EQ(entry.creator_system, ZipEntry::kSystemUnix);
    // 0100600 is a regular file with owner read and write, expected on every entry.
    EXPECT_EQ(entry.unix_mode(), 0100600u);
    EXPECT_FALSE(entry.encrypted());
  }
  EXPECT_EQ(archive.read_entry(archive.at("manifest.json"), 10), "{}\n");
  EXPECT_EQ(archive.read_entry(archive.at("data.bin"), big.size()), big);  // CRC checked at the end
  EXPECT_EQ(archive.read_entry(archive.at("empty.csv"), 0), "");
  // Time stamps are the ZIP default: 1980-01-01 00:00:00 (time 0, date 0x21).
  const std::string bytes = read_file(path);
  // Offset 10 of the first local header holds its modification time and then its date, two bytes
  // each.
  EXPECT_EQ(bytes.substr(10, 4), std::string("\0\0\x21\0", 4));
  EXPECT_THROW(ZipStoredWriter{path}, ConflictError);  // never over an existing file
}

}  // namespace
}  // namespace velotrasan::io
