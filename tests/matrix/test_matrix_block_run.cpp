// The block loop of a job run against the stand-in routing engine: a whole
// job to a verified revision, resumption after an interruption without
// recomputing finished blocks, engine faults, a changed data version and a
// checkpointed block altered on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/matrix/matrix_blocks.h"
#include "tests/matrix/matrix_fixtures.h"
#include "tools/routing_standin/routing_standin.h"

namespace velotrasan::matrix::testing {
namespace {

// Three stores and two districts in blocks of two: ss 4 blocks, ds 2, sd 2.
constexpr std::size_t kBlocks = 8;

class BlockRunTest : public MatrixFixture {
protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    engine_.start();
    provider_ = std::make_unique<osrm::OsrmProvider>(engine_.base_url(), "driving", 10.0);
    catalog_ = std::make_unique<MatrixCatalog>(settings_);
    MatrixJob record = job_record();
    record.config.block_size = 2;
    record.config.retry_limit = 2;
    job_ = catalog_->create_job(record);
    write_ids(catalog_->work_dir(job_.id) / "store_ids.csv", "StoreID", stores_.ids);
    write_ids(catalog_->work_dir(job_.id) / "district_ids.csv", "DistrictID", districts_.ids);
    catalog_->update_job(job_.id, Json{{"status", "running"}});
    run_.provider = provider_.get();
    run_.store_coordinates = MatrixCatalog::master_coordinates(network_.store_master_path, stores_.ids, "StoreID");
    run_.district_coordinates =
        MatrixCatalog::master_coordinates(network_.district_master_path, districts_.ids, "DistrictID");
    run_.wait = [this](double seconds) { waits_.push_back(seconds); };
  }

  BlockRunEnd compute() { return compute_job_blocks(*catalog_, job_, run_); }
  std::size_t checkpoints() { return catalog_->checkpoint_state(job_.id).blocks.completed(); }

  standin::RoutingStandin engine_;
  std::unique_ptr<osrm::OsrmProvider> provider_;
  std::unique_ptr<MatrixCatalog> catalog_;
  MatrixJob job_;
  BlockRun run_;
  std::vector<double> waits_;
};

// The same runs with the next block requested only once the answer before it
// is written, with one answer waiting, and with many.
class PipelinedBlockRunTest : public BlockRunTest, public ::testing::WithParamInterface<std::size_t> {
protected:
  void SetUp() override {
    BlockRunTest::SetUp();
    run_.answers_ahead = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(AnswersAhead, PipelinedBlockRunTest, ::testing::Values(0u, 1u, 256u));

TEST_P(PipelinedBlockRunTest, WholeJobBecomesAVerifiedRevision) {
  EXPECT_EQ(compute(), BlockRunEnd::all_blocks_done);
  EXPECT_EQ(engine_.table_requests(), kBlocks);
  const MatrixJob progressed = catalog_->get_job(job_.id);
  EXPECT_EQ(progressed.progress.phase, "calculating_sd");
  EXPECT_EQ(progressed.progress.message, "SD bloğu 8/8 tamamlandı.");
  EXPECT_EQ(progressed.progress.percent, 99.0);
  EXPECT_EQ(progressed.progress.total_cells, 2 * (3 * 3 + 2 * 3 * 2));

  const MatrixJob completed = catalog_->complete_job(job_.id, network_);
  EXPECT_EQ(completed.status, MatrixJobStatus::completed);
  EXPECT_EQ(completed.progress.percent, 100.0);
  const JobRevision revision = catalog_->verified_job_revision(job_.id);
  const io::NpyArray ds = io::NpyArray::open(revision.folder / "ds_distance_km.npy");
  EXPECT_GT(ds.at(1, 2), 0.0);
}

TEST_P(PipelinedBlockRunTest, InterruptedRunResumesAtTheFirstMissingBlock) {
  int allowed = 3;
  run_.cancel_requested = [&] { return allowed-- == 0; };
  EXPECT_EQ(compute(), BlockRunEnd::cancelled);
  EXPECT_EQ(engine_.table_requests(), 3u);
  EXPECT_EQ(checkpoints(), 3u);

  // A new catalog and new arrays on the same folders, as after a restart.
  catalog_ = std::make_unique<MatrixCatalog>(settings_);
  run_.cancel_requested = nullptr;
  std::size_t computed = 0;
  run_.before_block = [&] { ++computed; };
  EXPECT_EQ(compute(), BlockRunEnd::all_blocks_done);
  EXPECT_EQ(computed, kBlocks - 3);
  EXPECT_EQ(engine_.table_requests(), kBlocks);  // none repeated
  EXPECT_EQ(catalog_->complete_job(job_.id, network_).status, MatrixJobStatus::completed);
}

TEST_F(BlockRunTest, BlocksAreCheckpointedInBatches) {
  run_.answers_ahead = 0;
  run_.checkpoints = {3, 1e9};
  std::vector<std::size_t> seen;
  run_.before_block = [&] { seen.push_back(checkpoints()); };
  EXPECT_EQ(compute(), BlockRunEnd::all_blocks_done);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 0, 3, 3, 3, 6, 6}));
  EXPECT_EQ(checkpoints(), kBlocks);
  EXPECT_EQ(catalog_->get_job(job_.id).progress.message, "SD bloğu 8/8 tamamlandı.");
}

// Blocks written while the engine is slow to answer the next one are
// checkpointed once their time is up, not only when the next answer comes.
TEST_P(PipelinedBlockRunTest, PendingBlocksAreCheckpointedWhileTheEngineIsSlow) {
  run_.checkpoints = {1000, 0.05};
  int calls = 0;
  std::size_t seen = 0;
  run_.before_block = [&] {
    if (++calls != 3) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((seen = checkpoints()) < 2 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  EXPECT_EQ(compute(), BlockRunEnd::all_blocks_done);
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(checkpoints(), kBlocks);
}

// The process ends without warning after five blocks, three of them
// checkpointed: the resumed run computes the other two again.
TEST_F(BlockRunTest, CrashLosesOnlyTheBlocksNotYetCheckpointed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  run_.answers_ahead = 0;
  run_.checkpoints = {3, 1e9};
  int calls = 0;
  run_.before_block = [&] {
    if (++calls == 6) std::_Exit(0);
  };
  EXPECT_EXIT(compute(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(checkpoints(), 3u);
  EXPECT_EQ(engine_.table_requests(), 5u);
  run_.before_block = nullptr;
  EXPECT_EQ(compute(), BlockRunEnd::all_blocks_done);
  EXPECT_EQ(engine_.table_requests(), kBlocks + 2);
  EXPECT_EQ(catalog_->complete_job(job_.id, network_).status, MatrixJobStatus::completed);
}

TEST_P(PipelinedBlockRunTest, EngineFaultsAreRetriedOrEndTheRun) {
  engine_.queue_faults({"status:503"});
  EXPECT_EQ(compute(), BlockRunEnd::all_blocks_done);
  EXPECT_EQ(waits_, (std::vector<double>{0.5}));
  EXPECT_EQ(engine_.table_requests(), kBlocks + 1);
}

TEST_P(PipelinedBlockRunTest, NonRetryableFaultKeepsEarlierBlocks) {
  int calls = 0;
  run_.before_block = [&] {
    if (++calls == 2) engine_.queue_faults({"status:400"});
  };
  try {
    compute();
    FAIL() << "the run should fail";
  } catch (const osrm::MatrixProviderError& e) {
    EXPECT_STREQ(e.what(), "OSRM HTTP 400 hatası döndürdü.");
    EXPECT_FALSE(e.retryable());
  }
  EXPECT_EQ(checkpoints(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_P(PipelinedBlockRunTest, ChangedDataVersionStopsTheRun) {
  int calls = 0;
  run_.before_block = [&] {
    if (++calls == 3) engine_.set_data_version("osrm-2026-02");
  };
  EXPECT_EQ(catalog_error_of([&] { compute(); }), "OSRM data_version bloklar arasında değişti; iş durduruldu.");
  EXPECT_EQ(checkpoints(), 2u);
}

TEST_P(PipelinedBlockRunTest, AlteredCheckpointedBlockIsRefused) {
  int allowed = 2;
  run_.cancel_requested = [&] { return allowed-- == 0; };
  EXPECT_EQ(compute(), BlockRunEnd::cancelled);
  {
    // The first value of ss:0:2:0:2 (row 0, column 0) lies right after the
    // header, whose size is a multiple of 64.
    const fs::path ss = catalog_->work_dir(job_.id) / "ss_distance_km.npy";
    const std::size_t header = io::npy_header({3, 3}).size();
    std::fstream f(ss, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(header));
    const double changed = 0.5;
    f.write(reinterpret_cast<const char*>(&changed), sizeof changed);
  }
  run_.cancel_requested = nullptr;
  EXPECT_EQ(catalog_error_of([&] { compute(); }), "Checkpoint blok bütünlüğü geçersiz: ss:0:2:0:2");
  EXPECT_EQ(engine_.table_requests(), 2u);
}

}  // namespace
}  // namespace velotrasan::matrix::testing
