// Order, coordinate and matrix hashes against texts written out by hand.
#include <gtest/gtest.h>

#include "tests/matrix/matrix_fixtures.h"

namespace velotrasan::matrix::testing {
namespace {

// order_hash writes each identifier followed by a line feed, the last one included, so "A\nB"
// without the final feed must give a different digest. A non-ASCII identifier is hashed byte for
// byte as written, with no normalising.
TEST(MatrixHashes, OrderHashEndsEveryIdentifierWithALineFeed) {
  EXPECT_EQ(MatrixCatalog::order_hash({"A", "B"}), sha256_bytes("A\nB\n"));
  EXPECT_EQ(MatrixCatalog::order_hash({"A"}), sha256_bytes("A\n"));
  EXPECT_NE(MatrixCatalog::order_hash({"A", "B"}), sha256_bytes("A\nB"));
  EXPECT_EQ(MatrixCatalog::order_hash({"İzmir-01", "5"}), sha256_bytes("İzmir-01\n5\n"));
}

// coordinate_text always prints ten decimals and rounds the eleventh place: 0.123456789051 goes up
// to ...891 and 0.123456789049 stays at ...890. 1e-11 prints as zero with no minus sign.
// -179.99999999999 rounds into the integer part and gives -180.0000000000.
TEST(MatrixHashes, CoordinateTextHasTenCorrectlyRoundedDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{41.015, "41.0150000000"},   {-0.5, "-0.5000000000"},    {29.0, "29.0000000000"},
                        {28.979, "28.9790000000"},   {1e-11, "0.0000000000"},    {0.123456789051, "0.1234567891"}, {0.123456789049, "0.1234567890"},
                        {-179.99999999999, "-180.0000000000"}};
  for (const auto& c : cases) EXPECT_EQ(coordinate_text(c.value), c.text) << c.value;
}

TEST(MatrixHashes, CoordinateHashOfTheDocumentedExample) {
  // Each store line is "store:id:lat:lon" and each district line is "district:id:lat:lon". Stores
  // come first, every line ends in a line feed, and coordinates appear in coordinate_text form.
  const std::string text =
      "store:A:41.0150000000:28.9790000000\n"
      "store:B:41.0000000000:29.0000000000\n"
      "district:X:40.5000000000:30.2500000000\n";
  EXPECT_EQ(MatrixCatalog::coordinate_hash({"A", "B"}, {{41.015, 28.979}, {41.0, 29.0}}, {"X"}, {{40.5, 30.25}}),
            sha256_bytes(text));
}

TEST(MatrixHashes, CoordinateHashRefusesCountMismatch) {
  // Two store identifiers with only one coordinate pair must throw ValueError rather than hash a
  // partial pairing.
  EXPECT_THROW(MatrixCatalog::coordinate_hash({"A", "B"}, {{41.0, 29.0}}, {"X"}, {{40.5, 30.25}}), ValueError);
}

TEST(MatrixHashes, MatrixHashHasNoFinalLineFeedAndFollowsTheFileOrder) {
  std::map<std::string, std::string> digests;
  // The expected text is "network:" plus the network hash, then one "\nkey:digest" per file key in
  // the listed order, so it never ends in a line feed.
  std::string text = "network:" + std::string(64, 'a');
  // The keys are not in alphabetical order. Since std::map iterates alphabetically, matching this
  // text proves matrix_hash walks its own fixed file order.
  const char* keys[] = {"ss_distance", "ss_duration", "ds_distance", "ds_duration",
                        "sd_distance", "sd_duration", "store_ids",   "district_ids"};
  int n = 0;
  for (const char* key : keys) {
    // Each key gets a distinct digest (the hash of 0 through 7), so any swap of keys would change
    // the result.
    const std::string digest = sha256_bytes(std::to_string(n++));
    digests[key] = digest;
    text += std::string("\n") + key + ":" + digest;
  }
  EXPECT_EQ(matrix_hash(std::string(64, 'a'), digests), sha256_bytes(text));
  EXPECT_NE(matrix_hash(std::string(64, 'a'), digests), sha256_bytes(text + "\n"));
}

TEST(MatrixHashes, FileSetOrderAndMetadata) {
  const auto& table = file_table();
  // MATRIX_FILES and file_table must list the same keys with the same filenames, in the same
  // order.
  ASSERT_EQ(MATRIX_FILES.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(MATRIX_FILES[i].key, table[i].first);
    EXPECT_EQ(MATRIX_FILES[i].filename, table[i].second);
  }
  // A spot check of per-file metadata: ds files have district rows, sd files have district
  // columns, and duration files are in seconds.
  EXPECT_EQ(matrix_file_spec("ds_duration")->direction, "district_to_store");
  EXPECT_EQ(matrix_file_spec("ds_duration")->rows, RosterKind::districts);
  EXPECT_EQ(matrix_file_spec("sd_distance")->columns, RosterKind::districts);
  EXPECT_EQ(matrix_file_spec("ss_duration")->unit, "seconds");
}

TEST(MatrixHashes, DigestMemoHashesAnUnchangedFileOnce) {
  velotrasan::testing::TempDir tmp;
  write_text(tmp / "f.bin", "abc");
  // Two digests of an unchanged file must read it once; files_hashed counts actual reads.
  DigestMemo memo;
  EXPECT_EQ(memo.digest(tmp / "f.bin").sha256, sha256_bytes("abc"));
  EXPECT_EQ(memo.digest(tmp / "f.bin").sha256, sha256_bytes("abc"));
  EXPECT_EQ(memo.files_hashed(), 1u);
  // A replaced file (new inode, new size) is read again.
  write_text(tmp / "g.bin", "abcd");
  // After the rename, f.bin is a different file of a different size, so the memo must hash it
  // again and the count becomes 2.
  fs::rename(tmp / "g.bin", tmp / "f.bin");
  EXPECT_EQ(memo.digest(tmp / "f.bin").sha256, sha256_bytes("abcd"));
  EXPECT_EQ(memo.files_hashed(), 2u);
}

}  // namespace
}  // namespace velotrasan::matrix::testing
