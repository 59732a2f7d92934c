// Block computation of matrix jobs: the block plan, block hashes, retried
// block requests against the stand-in routing engine, and the working arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/core/catalog_store.h"
#include "app/core/files.h"
#include "app/matrix/matrix_blocks.h"
#include "tests/support/temp_dir.h"
#include "tools/routing_standin/routing_standin.h"

namespace velotrasan::matrix {
namespace {

// Collects each block's key in plan order, so a whole plan can be compared as one list of strings.
std::vector<std::string> keys_of(const std::vector<BlockSpec>& blocks) {
  std::vector<std::string> keys;
  for (const BlockSpec& b : blocks)
    keys.push_back(b.key());
  return keys;
}

// With 100 stores, 10 districts and blocks of 40, the store axis splits into 0–40, 40–80 and
// 80–100, the last band short. That gives ss 3×3 = 9 blocks, ds one district band across three
// store bands = 3, and sd three store bands across one district band = 3, so 15 in all. The ds
// keys show districts as rows and stores as columns.
TEST(BlockPlan, RelationsInOrderRowsOuterColumnsInner) {
  const std::vector<BlockSpec> blocks = plan_blocks(100, 10, 40);
  EXPECT_EQ(keys_of(blocks),
            (std::vector<std::string>{"ss:0:40:0:40", "ss:0:40:40:80", "ss:0:40:80:100", "ss:40:80:0:40",
                                      "ss:40:80:40:80", "ss:40:80:80:100", "ss:80:100:0:40", "ss:80:100:40:80",
                                      "ss:80:100:80:100", "ds:0:10:0:40", "ds:0:10:40:80", "ds:0:10:80:100",
                                      "sd:0:40:0:10", "sd:40:80:0:10", "sd:80:100:0:10"}));
  // The expected total is twice the cell count of the three matrices: 10000 + 1000 + 1000 = 12000,
  // so 24000. cells() therefore counts two values for each row and column pair.
  std::int64_t cells = 0;
  for (const BlockSpec& b : blocks)
    cells += b.cells();
  EXPECT_EQ(cells, 2 * (100 * 100 + 2 * 100 * 10));
  // A block size of 50 covers 3 stores and 2 districts in one band each, so each relation gets a
  // single block.
  EXPECT_EQ(plan_blocks(3, 2, 50).size(), 3u);
  // A block size of zero is refused before any plan is built.
  EXPECT_THROW(plan_blocks(3, 2, 0), ValueError);
}

// The wait for attempt k is 0.5 doubled k times and capped at 4. Attempt 3 reaches 4.0, and every
// later attempt stays there.
TEST(BlockRetry, WaitsDoubleUpToFourSeconds) {
  const std::vector<double> expected = {0.5, 1.0, 2.0, 4.0, 4.0, 4.0};
  for (int k = 0; k < static_cast<int>(expected.size()); ++k)
    EXPECT_EQ(retry_wait_seconds(k), expected[k]) << k;
}

// Faults queued on the stand-in, one per attempt; the waits are recorded,
// not slept.
TEST(BlockRetry, RetryableFaultsAreRetriedUpToTheLimit) {
  struct Case {
    std::vector<std::string> faults;
    int retry_limit;
    std::string error;  // empty: the block arrives
    std::vector<double> waits;
  };
  // Traces: three 503s with limit 2 fail after waits of 0.5 and 1.0, on the third request. A 400
  // is not retried. A 429 then a dropped connection are both retried, and the third request
  // succeeds. Limit 0 allows no retry at all. A null distance after one retried 503 ends the run,
  // even with limit 5, so that fault is not retried.
  const std::vector<Case> cases = {
      {{"status:503", "status:503", "status:503"}, 2, "OSRM HTTP 503 hatası döndürdü.", {0.5, 1.0}},
      {{"status:400"}, 2, "OSRM HTTP 400 hatası döndürdü.", {}},
      {{"status:429", "close"}, 2, "", {0.5, 1.0}},
      {{"status:503"}, 0, "OSRM HTTP 503 hatası döndürdü.", {}},
      {{"status:503", "null_distance"}, 5, "OSRM erişilemeyen koordinat çifti döndürdü.", {0.5}},
  };
  for (const Case& c : cases) {
    standin::RoutingStandin engine;
    engine.start();
    engine.queue_faults(c.faults);
    const osrm::OsrmProvider provider(engine.base_url(), "driving", 10.0);
    std::vector<double> waits;
    std::string error;
    try {
      // Two sources and one destination, so a successful block has two rows.
      const osrm::MatrixBlock block = request_block(provider, {{41.0, 29.0}, {39.9, 32.8}}, {{38.4, 27.1}},
                                                    c.retry_limit, [&](double s) { waits.push_back(s); });
      EXPECT_EQ(block.rows(), 2u);
    } catch (const osrm::MatrixProviderError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.faults.front();
    EXPECT_EQ(waits, c.waits) << c.faults.front();
    // A wait always comes before another request, so on success and on failure there is one more
    // request than recorded waits.
    EXPECT_EQ(engine.table_requests(), waits.size() + 1) << c.faults.front();
  }
}

// Gives each test its own temporary folder, and builds paths to the array files inside it.
class WorkArraysTest : public ::testing::Test {
protected:
  fs::path file(const char* name) const { return tmp_ / name; }
  velotrasan::testing::TempDir tmp_;
};

TEST_F(WorkArraysTest, BlocksAreWrittenInPlaceAndSurviveReopening) {
  // A ds block covering district rows 0–2 and store columns 1–3. The 2×2 answer is laid out row by
  // row.
  const BlockSpec block{Relation::ds, 0, 2, 1, 3};
  const osrm::MatrixBlock answer(2, 2, {1.5, 2.5, 3.5, 4.5}, {10, 20, 30, 40}, "v1");
  {
    // Three stores and two districts: opening the arrays creates all of them at full size, ds 2×3,
    // sd 3×2 and ss 3×3.
    WorkArrays arrays(tmp_.path(), 3, 2);
    arrays.write(block, answer);
    EXPECT_EQ(arrays.hash(block), block_hash(answer.distances_km(), answer.durations_seconds()));
  }
  const io::NpyArray ds = io::NpyArray::open(file("ds_distance_km.npy"));
  ASSERT_EQ(ds.shape(), (io::NpyShape{2, 3}));
  // Column 0 lies outside the block and stays NaN. (0,1) takes the first answer value and (1,2)
  // the last. Duration (1,1) is block row 1, block column 0, the third value, 30.
  EXPECT_TRUE(std::isnan(ds.at(0, 0)));
  EXPECT_EQ(ds.at(0, 1), 1.5);
  EXPECT_EQ(ds.at(1, 2), 4.5);
  EXPECT_EQ(io::NpyArray::open(file("ds_duration_seconds.npy")).at(1, 1), 30.0);
  EXPECT_EQ(io::NpyArray::open(file("sd_duration_seconds.npy")).shape(), (io::NpyShape{3, 2}));
  EXPECT_EQ(io::NpyArray::open(file("ss_distance_km.npy")).shape(), (io::NpyShape{3, 3}));

  // A new WorkArrays over the same folder recomputes the hash from the bytes on disk, not from
  // what was written in memory.
  const WorkArrays reopened(tmp_.path(), 3, 2);
  EXPECT_EQ(reopened.hash(block), block_hash(answer.distances_km(), answer.durations_seconds()));
  // A byte changed on disk changes the recomputed hash.
  {
    std::fstream f(file("ds_duration_seconds.npy"), std::ios::in | std::ios::out | std::ios::binary);
    // The last byte of the file belongs to the value at (1,2), which lies inside the block.
    f.seekp(-1, std::ios::end);
    f.put('\x7f');
  }
  EXPECT_NE(WorkArrays(tmp_.path(), 3, 2).hash(block), block_hash(answer.distances_km(), answer.durations_seconds()));
}

// The hash is SHA-256 over the raw bytes of the distances followed by the durations: two doubles,
// 16 bytes, then one double, 8 bytes. Swapping the two lists gives a different hash.
TEST_F(WorkArraysTest, BlockHashCoversDistancesThenDurations) {
  const std::vector<double> d = {1.0, 2.0};
  const std::vector<double> t = {3.0};
  std::string bytes(reinterpret_cast<const char*>(d.data()), 16);
  bytes.append(reinterpret_cast<const char*>(t.data()), 8);
  EXPECT_EQ(block_hash(d, t), sha256_bytes(bytes));
  EXPECT_NE(block_hash(t, d), block_hash(d, t));
}

// Existing files are checked when the arrays are opened. A valid npy of the wrong shape (2×2 where
// 3×3 is needed) and a file that is not an array are both refused with the file's name.
TEST(WorkArrays, ForeignFilesAreRefused) {
  const std::vector<std::pair<std::function<void(const fs::path&)>, std::string>> cases = {
      {[](const fs::path& dir) {
         io::write_npy(dir / "ss_distance_km.npy", std::vector<double>(4, 0.0), {2, 2});
       },
       "Checkpoint matris boyutu/türü geçersiz: ss_distance_km.npy"},
      {[](const fs::path& dir) { std::ofstream(dir / "sd_duration_seconds.npy") << "not an array"; },
       "Checkpoint matris boyutu/türü geçersiz: sd_duration_seconds.npy"},
  };
  for (const auto& [damage, message] : cases) {
    velotrasan::testing::TempDir dir;
    damage(dir.path());
    try {
      WorkArrays arrays(dir.path(), 3, 2);
      ADD_FAILURE() << message;
    } catch (const DataCatalogError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// A 1×2 answer cannot fill a 2×2 block, so the write is refused before anything is stored.
TEST(WorkArrays, AnswerOfAnotherShapeIsRefused) {
  velotrasan::testing::TempDir dir;
  WorkArrays arrays(dir.path(), 3, 2);
  EXPECT_THROW(arrays.write({Relation::ss, 0, 2, 0, 2}, osrm::MatrixBlock(1, 2, {1, 2}, {1, 2}, std::nullopt)),
               ValueError);
}

}  // namespace
}  // namespace velotrasan::matrix
