// Rosters, candidate counts and the preview of a matrix job.
#include <gtest/gtest.h>

#include "app/matrix/matrix_job_plan.h"
#include "tests/matrix/matrix_fixtures.h"

namespace velotrasan::matrix::testing {
namespace {

using JobPlan = MatrixFixture;

// Builds a roster with ids prefix+index, placing each point 0.01 degrees further along both axes
// from (40, 29), so no two points coincide.
Roster numbered(const char* prefix, std::size_t count) {
  Roster r;
  for (std::size_t i = 0; i < count; ++i) {
    r.ids.push_back(prefix + std::to_string(i));
    r.coords.emplace_back(40.0 + 0.01 * i, 29.0 + 0.01 * i);
  }
  return r;
}

TEST_F(JobPlan, PreviewCountsBlocksAndCells) {
  const NetworkSnapshot net =
      write_network(tmp_ / "big", kYear, numbered("S", 100), numbered("D", 10), network_revision_, network_hash_);
  // Block size 40 over 100 stores gives ceil(100/40) = 3 spans. ss needs 3 × 3 = 9 blocks, ds
  // needs 1 × 3 and sd needs 3 × 1, for 15 blocks and one request each.
  const MatrixPreview p = preview_matrix_job(net, 40);
  EXPECT_EQ(p.store_count, 100);
  EXPECT_EQ(p.district_count, 10);
  EXPECT_EQ(p.candidate_district_count, 10);
  EXPECT_EQ(p.ss_shape, (MatrixShape{100, 100}));
  EXPECT_EQ(p.ds_shape, (MatrixShape{10, 100}));
  EXPECT_EQ(p.sd_shape, (MatrixShape{100, 10}));
  EXPECT_EQ(p.ss_blocks, 9);
  EXPECT_EQ(p.ds_blocks, 3);
  EXPECT_EQ(p.sd_blocks, 3);
  EXPECT_EQ(p.total_blocks, 15);
  EXPECT_EQ(p.estimated_requests, 15);
  // Cells are 100×100 + 10×100 + 100×10 = 12,000, counted twice (distance and duration), which
  // gives 24,000.
  EXPECT_EQ(p.total_cells, 24'000);
  EXPECT_EQ(p.network_status, "active");
  EXPECT_EQ(p.network_revision_id, network_revision_);
  EXPECT_EQ(p.to_json()["ds_shape"].dump(), R"({"rows":10,"columns":100})");
  // Block sizes 51 and 0 are both refused.
  EXPECT_THROW(preview_matrix_job(net, 51), ValueError);
  EXPECT_THROW(preview_matrix_job(net, 0), ValueError);
}

TEST_F(JobPlan, RosterRefusals) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"StoreID,Name\n 007 ,a\n\n , \nB,b\n", true},  // blank rows skipped, identifiers normalised
      {"StoreID,Name\nA,a\nA,b\n", false},            // repeated
      {"StoreID,Name\nA,a\n,b\n", false},             // empty identifier in a non-blank row
      {"StoreID,Name\n", false},                      // empty list
  };
  for (const auto& [text, accepted] : cases) {
    write_text(tmp_ / "list.csv", text);
    if (accepted) {
      EXPECT_EQ(read_roster(tmp_ / "list.csv"), (std::vector<std::string>{"7", "B"}));
      continue;
    }
    // Every refusal reason gives the same message, naming only the file name.
    EXPECT_EQ(catalog_error_of([&] { read_roster(tmp_ / "list.csv"); }),
              "Kimlik listesi boş/yinelenen kayıt içeriyor: list.csv")
        << text;
  }
}

TEST_F(JobPlan, CandidateCountReadsTheFlagWithoutCase) {
  write_text(tmp_ / "districts.csv",
             "DistrictID,IsCandidate\nD1,1\nD2, Evet \nD3,TRUE\nD4,yes\nD5,0\nD6,hayır\nD7,\nD8,EVET\n");
  EXPECT_EQ(candidate_count(tmp_ / "districts.csv"), 5);
  write_text(tmp_ / "no_flag.csv", "DistrictID,Province\nD1,x\nD2,y\nD3,z\n");
  // Without an IsCandidate column every district counts, so the result is 3.
  EXPECT_EQ(candidate_count(tmp_ / "no_flag.csv"), 3);
}

}  // namespace
}  // namespace velotrasan::matrix::testing
