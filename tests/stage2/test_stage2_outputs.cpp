/*
 * Checks the Stage 2 output writers. stage2_csv_text produces CSV text with a UTF-8 byte order
 * mark, quoting and line feeds. write_atomic_files writes a set of named files into a Results
 * folder below a run folder, describes each with its name, size, SHA-256 and run-relative path,
 * and leaves none of the set behind when a rename fails. A storage fault hook reads the folder in
 * mid-write to check the temporary names, and bad names or a Results folder outside the run folder
 * are refused before anything is written.
 */
#include <gtest/gtest.h>

#include "app/stage2/stage2_outputs.h"
#include "tests/support/stage2_fixtures.h"

namespace velotrasan {
namespace {

using stage2_fixtures::read_text;

// Sorted because directory iteration order is unspecified, so comparisons do not depend on the
// file system.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Stage2Outputs, CsvHasByteOrderMarkAndLineFeeds) {
  // A field containing a comma is quoted, and an empty field stays empty, as in ",2".
  EXPECT_EQ(stage2_csv_text({"A", "B"}, {{"1", "x,y"}, {"", "2"}}), "\xEF\xBB\xBF" "A,B\n1,\"x,y\"\n,2\n");
}

TEST(Stage2Outputs, WritesTheSetAndDescribesIt) {
  testing::TempDir dir;
  fs::path results = dir / "workspace" / "Results";
  fs::create_directories(results);
  // The first argument is the folder the relative paths are measured from; it must contain
  // Results.
  auto written = write_atomic_files(dir.path(), results, {{"a.csv", "one"}, {"b.csv", "two!"}});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].name, "b.csv");
  EXPECT_EQ(written[1].size_bytes, 4);
  EXPECT_EQ(written[1].sha256, sha256_bytes("two!"));
  EXPECT_EQ(written[1].relative_path, "workspace/Results/b.csv");
  EXPECT_EQ(entries(results), (std::vector<std::string>{"a.csv", "b.csv"}));
  EXPECT_EQ(read_text(results / "a.csv"), "one");
}

TEST(Stage2Outputs, FailedRenameInTheMiddleLeavesNoPartOfTheSet) {
  testing::TempDir dir;
  fs::path results = dir / "workspace" / "Results";
  // The non-empty folder makes the rename onto b.csv fail after a.csv may already have been put in
  // place.
  fs::create_directories(results / "b.csv" / "blocker");  // a non-empty folder cannot be replaced by a file
  EXPECT_THROW(write_atomic_files(dir.path(), results, {{"a.csv", "one"}, {"b.csv", "two"}, {"c.csv", "three"}}),
               IoError);
  // Only the blocking folder remains: a.csv was removed again, and c.csv was never put in place.
  EXPECT_EQ(entries(results), (std::vector<std::string>{"b.csv"}));
}

TEST(Stage2Outputs, TemporariesAreSweepableNamesBesideTheirTargets) {
  testing::TempDir dir;
  fs::path results = dir / "workspace" / "Results";
  fs::create_directories(results);
  std::vector<std::string> seen;
  set_storage_fault_hook([&](std::string_view point) {
    // The snapshot is taken at the temporary_written point, where both temporaries exist and
    // neither has been renamed yet.
    if (point == "temporary_written") seen = entries(results);
  });
  write_atomic_files(dir.path(), results, {{"a.csv", "one"}, {"b.csv", "two"}});
  set_storage_fault_hook({});
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string target = i == 0 ? "a.csv" : "b.csv";
    EXPECT_TRUE(is_temporary_name(seen[i])) << seen[i];
    EXPECT_EQ(seen[i].rfind("." + target + ".", 0), 0u) << seen[i];
    // Length check: a dot, the target name, a dot, 32 characters and a 4-character ending, which
    // would not fit a temporary name wrapped in another.
    EXPECT_EQ(seen[i].size(), target.size() + 2 + 32 + 4) << "one temporary name, not two nested: " << seen[i];
  }
  EXPECT_EQ(entries(results), (std::vector<std::string>{"a.csv", "b.csv"}));
}

TEST(Stage2Outputs, RefusesNamesThatAreNotBareFileNames) {
  testing::TempDir dir;
  fs::create_directories(dir / "Results");
  for (const char* name : {"../x.csv", "", "..", "a\\b.csv"})
    EXPECT_THROW(write_atomic_files(dir.path(), dir / "Results", {{name, "x"}}), ValueError) << name;
  // Arguments swapped: the Results folder is not inside the run folder, so the write is refused.
  EXPECT_THROW(write_atomic_files(dir / "Results", dir.path(), {{"a.csv", "x"}}), ValueError);
  EXPECT_TRUE(fs::is_empty(dir / "Results"));
}

}  // namespace
}  // namespace velotrasan
