/*
 * Checks the exact text each input hash is taken over, so stored digests stay comparable.
 * order_hash ends every id with a newline, and coordinate_hash writes store lines before district
 * lines with ten-decimal coordinates. network_hash and demand_hash join label:digest lines with no
 * trailing newline. The file also pins coordinate_text rounding and the lowercase-hex shapes
 * accepted as catalog ids and SHA-256 digests.
 */
#include "app/core/input_hashes.h"

#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/core/files.h"

namespace velotrasan {
namespace {

TEST(InputHashes, FollowTheirTextualRules) {
  EXPECT_EQ(order_hash({"S1", "7"}), sha256_bytes("S1\n7\n"));
  EXPECT_EQ(order_hash({}), sha256_bytes(""));
  EXPECT_EQ(coordinate_hash({"S1"}, {{41.015, -0.5}}, {"D1"}, {{1e-11, 100}}),
            sha256_bytes("store:S1:41.0150000000:-0.5000000000\ndistrict:D1:0.0000000000:100.0000000000\n"));
  EXPECT_EQ(network_hash("a", "b", "c", "d"),
            sha256_bytes("store_master:a\ndistrict_master:b\nstore_list:c\ndistrict_list:d"));
  EXPECT_EQ(demand_hash("f", "p"), sha256_bytes("frequency:f\npallet:p"));
  // Two store ids against one coordinate pair is a length mismatch, and it throws.
  EXPECT_THROW(coordinate_hash({"S1", "S2"}, {{1, 2}}, {}, {}), ValueError);
}

TEST(InputHashes, CoordinatesHashAlikeUpToTenDecimals) {
  // A change in the eleventh decimal vanishes in rounding, while a change in the tenth alters the
  // hash.
  EXPECT_EQ(coordinate_hash({"S"}, {{41.0, 29.0}}, {}, {}),
            coordinate_hash({"S"}, {{41.00000000001, 29.0}}, {}, {}));
  EXPECT_NE(coordinate_hash({"S"}, {{41.0, 29.0}}, {}, {}),
            coordinate_hash({"S"}, {{41.0000000001, 29.0}}, {}, {}));
  // 5e-11 rounds up into the last digit, 1e-11 rounds away, and negative zero keeps its sign.
  const struct {
    double value;
    const char* text;
  } cases[] = {{41.0, "41.0000000000"},    {41.00000000001, "41.0000000000"}, {-0.5, "-0.5000000000"},
               {0.00000000005, "0.0000000001"}, {123.45678901234, "123.4567890123"}, {-0.0, "-0.0000000000"}};
  for (const auto& c : cases) EXPECT_EQ(coordinate_text(c.value), c.text) << c.value;
}

TEST(InputHashes, NetworkHashOfNamedDigestsIsTheFourFileForm) {
  EXPECT_EQ(network_hash({{"store_master", "a"}, {"district_master", "b"}, {"store_list", "c"}, {"district_list", "d"}}),
            network_hash("a", "b", "c", "d"));
}

TEST(InputHashes, LowerHexIdentifiers) {
  struct Case {
    std::string text;
    bool catalog_id;
    bool sha256;
  };
  // Catalog ids are exactly 32 and digests exactly 64 lowercase hex characters. A wrong length,
  // uppercase letters or a non-hex letter fails both checks.
  const Case cases[] = {
      {std::string(32, 'a'), true, false},        {std::string(64, '0'), false, true},
      {std::string(31, 'a'), false, false},       {std::string(32, 'A'), false, false},
      {std::string(63, 'f') + "g", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_catalog_id(c.text), c.catalog_id) << c.text;
    EXPECT_EQ(is_sha256_hex(c.text), c.sha256) << c.text;
  }
}

}  // namespace
}  // namespace velotrasan
