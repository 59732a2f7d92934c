/*
 * Tests for deciding whether a finished run can serve as a Stage 2 source. inspect_stage2_source
 * turns a run id into a snapshot carrying eligibility, a message, the checks passed, months,
 * centres and the sealed input files. list_stage2_sources keeps only eligible runs of a year.
 * validate_stage2_source throws for a submitted scenario that does not fit its source, while
 * review_stage2_source returns the same kind of problem as an error string. Each test builds
 * source runs through Stage2Test, shaping or tampering their files, and one test counts the actual
 * file reads behind the digest cache.
 */
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/core/digest_memo.h"
#include "app/core/files.h"
#include "app/stage2/stage2_source.h"
#include "tests/support/stage2_fixtures.h"

namespace velotrasan {
namespace {

using stage2_fixtures::SourceShape;
using stage2_fixtures::Stage2Test;

using SourceTest = Stage2Test;

// The fixture's centre 100 has 2 stores, 24 pallets and a total frequency of 48. An eligible
// source passes all 6 checks and lists 11 sealed input files.
TEST_F(SourceTest, EligibleSourceListsMonthsCentresAndChecks) {
  RunPublic run = source_run();
  ASSERT_EQ(run.status, RunStatus::succeeded);
  Stage2SourceSnapshot s = inspect_stage2_source(*registry, run.id);
  ASSERT_TRUE(s.context.eligible) << s.context.message;
  EXPECT_EQ(s.context.message, "Stage 1 sonucu Stage 2 senaryolarında kullanılmaya hazır.");
  EXPECT_EQ(s.context.year, 2026);
  ASSERT_EQ(s.context.months.size(), 12u);
  EXPECT_EQ(s.context.months[0].label, "01 - Ocak");
  EXPECT_EQ(s.context.months[11].label, "12 - Aralık");
  ASSERT_EQ(s.context.depots.size(), 2u);
  EXPECT_EQ(s.context.depots[0].id, "100");
  EXPECT_TRUE(s.context.depots[0].is_fixed);
  EXPECT_FALSE(s.context.depots[1].is_fixed);
  EXPECT_EQ(s.context.depots[0].district, "İlçe 100");
  EXPECT_EQ(s.context.depots[0].store_count, 2);
  EXPECT_EQ(s.context.depots[0].total_pallet, 24);
  EXPECT_EQ(s.context.depots[0].total_frequency, 48);
  EXPECT_EQ(s.context.checks.size(), 6u);
  EXPECT_EQ(s.depot_ids, (std::set<std::string>{"100", "20"}));
  EXPECT_EQ(s.input_files.size(), 11u);
  EXPECT_EQ(s.run_directory, resolve_path(run_dir(run.id)));
}

// The fixture is switched to month columns headed as dates; the source must still be eligible.
TEST_F(SourceTest, DateMonthHeadersAreAcceptedLikeTheRunAcceptsThem) {
  SourceShape shape;
  shape.date_headers = true;
  Stage2SourceSnapshot s = inspect_stage2_source(*registry, source_run(shape).id);
  EXPECT_TRUE(s.context.eligible) << s.context.message;
}

// change mutates the fixture shape before the source run is built; checks is the number of checks
// expected at the point where the source is refused.
struct IneligibleCase {
  const char* name;
  std::function<void(SourceShape&)> change;
  std::string message;
  std::size_t checks;
};

TEST_F(SourceTest, IneligibleSourcesNameTheirReason) {
  const std::string content = "Stage 1 sonuç içeriği geçersiz: ";
  // Each case fails at content validation after 5 of the 6 checks, and a refused source exposes no
  // months, centres or ids. The last case rewrites the store list with stores 1 to 3 only, while
  // the fixture's assignments also cover store 4, which the case before reassigns.
  const IneligibleCase cases[] = {
      {"missing month", [](SourceShape& s) { s.months = 11; },
       content + "Palet talep ayları 2026 için 12 aylık sözleşmeyle uyuşmuyor.", 5},
      {"demand of another year", [](SourceShape& s) { s.demand_year = 2025; },
       content + "Palet talep ayları 2026 için 12 aylık sözleşmeyle uyuşmuyor.", 5},
      {"centre not in the district list", [](SourceShape& s) { s.selected = {"100", "999"}; },
       content + "Seçilen merkezler ilçe listesinde yok: ['999']", 5},
      {"centre not selected", [](SourceShape& s) { s.assignment["4"] = "300"; },
       content + "Atamalarda seçilmeyen veya boş merkez kimliği var.", 5},
      {"store missing from the list", [](SourceShape& s) { s.tamper = [](const fs::path& ws) {
         io::write_csv_file(ws / "Data" / "store_list_2026.csv", io::CsvTable{{"StoreID"}, {{"1"}, {"2"}, {"3"}}});
       }; },
       content + "Atama mağaza kümesi snapshot mağaza listesiyle birebir uyuşmuyor.", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceShape shape;
    c.change(shape);
    Stage2SourceSnapshot s = inspect_stage2_source(*registry, source_run(shape).id);
    EXPECT_FALSE(s.context.eligible);
    EXPECT_EQ(s.context.message, c.message);
    EXPECT_EQ(s.context.checks.size(), c.checks);
    EXPECT_TRUE(s.context.depots.empty());
    EXPECT_TRUE(s.context.months.empty());
    EXPECT_TRUE(s.depot_ids.empty());
  }
}

// Appending one byte to a sealed input breaks integrity, and the snapshot stops after 3 checks,
// before content is examined.
TEST_F(SourceTest, SealedInputChangedAfterSealing) {
  RunPublic run = source_run();
  std::ofstream(run_dir(run.id) / "workspace" / "Data" / "faz4_palet_2026.xlsx", std::ios::app) << "x";
  Stage2SourceSnapshot s = inspect_stage2_source(*registry, run.id);
  EXPECT_FALSE(s.context.eligible);
  EXPECT_EQ(s.context.message,
            "Kaynak Stage 1 snapshot doğrulaması başarısız: Snapshot dosya bütünlüğü doğrulanamadı: faz4_palet_2026.xlsx");
  EXPECT_EQ(s.context.checks.size(), 3u);
}

// sha256_file_cached_reads counts files actually read for hashing, so the first listing raises it
// and later calls on unchanged files must not.
TEST_F(SourceTest, ListingsKeepTheDigestsOfUnchangedSealedFilesAndRehashChangedOnes) {
  RunPublic run = source_run();
  const std::uint64_t before = sha256_file_cached_reads();
  ASSERT_EQ(list_stage2_sources(*registry, 2026).sources.size(), 1u);
  const std::uint64_t first = sha256_file_cached_reads();
  EXPECT_GT(first, before);  // the sealed files and artifacts, hashed once
  // A second listing and a context find every file unchanged: nothing is read again.
  ASSERT_EQ(list_stage2_sources(*registry, 2026).sources.size(), 1u);
  EXPECT_TRUE(inspect_stage2_source(*registry, run.id).context.eligible);
  EXPECT_EQ(sha256_file_cached_reads(), first);

  // A sealed file rewritten in place: same size, new content, new modification time.
  const fs::path palet = run_dir(run.id) / "workspace" / "Data" / "faz4_palet_2026.xlsx";
  const auto modified = fs::last_write_time(palet);
  std::string bytes = read_file(palet);
  // XOR with 0x55 always changes the last byte while keeping the length. The size assertion below
  // confirms the size is unchanged, so only the later modification time tells the cache the file
  // changed.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x55);
  std::ofstream(palet, std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(palet, modified + std::chrono::seconds(1));
  ASSERT_EQ(fs::file_size(palet), bytes.size());
  Stage2SourceSnapshot s = inspect_stage2_source(*registry, run.id);
  // Exactly one new read shows that only the rewritten file was hashed again.
  EXPECT_EQ(sha256_file_cached_reads(), first + 1);
  EXPECT_FALSE(s.context.eligible);
  EXPECT_EQ(s.context.message,
            "Kaynak Stage 1 snapshot doğrulaması başarısız: Snapshot dosya bütünlüğü doğrulanamadı: faz4_palet_2026.xlsx");
  EXPECT_TRUE(list_stage2_sources(*registry, 2026).sources.empty());
}

// Removing the KPI artifact of one of two sources fails only that source: its snapshot names the
// artifact 'stage1-kpi', and the listing keeps just the intact run.
TEST_F(SourceTest, MissingKpiArtifactDropsTheSourceFromTheList) {
  RunPublic good = source_run();
  RunPublic broken = source_run();
  fs::remove(run_dir(broken.id) / "workspace" / "Results" / "kpi_stage1_2026.xlsx");
  Stage2SourceSnapshot s = inspect_stage2_source(*registry, broken.id);
  EXPECT_EQ(s.context.message, "Kaynak Stage 1 artifact bütünlük doğrulaması başarısız: 'stage1-kpi'");

  Stage2SourcesResponse list = list_stage2_sources(*registry, 2026);
  ASSERT_EQ(list.sources.size(), 1u);
  EXPECT_EQ(list.sources[0].id, good.id);
  EXPECT_EQ(list.sources[0].name, "2026 merkez seçimi");
  EXPECT_EQ(list.sources[0].depot_count, 2);
  EXPECT_EQ(list.message, "2026 için Stage 2'ye uygun 1 başarılı Stage 1 kaynağı bulundu.");
  // A year with no source runs gets its own message rather than an empty count.
  EXPECT_EQ(list_stage2_sources(*registry, 2027).message,
            "2027 için Stage 2'ye uygun başarılı Stage 1 kaynağı bulunamadı.");
}

TEST_F(SourceTest, RunsThatAreNotSuccessfulStage1Runs) {
  RunPublic source = source_run();
  // A Stage 2 run is not a Stage 1 source.
  RunPublic stage2 = wait(registry->submit(stage2_scenario(source.id)).id);
  ASSERT_EQ(stage2.status, RunStatus::succeeded) << (stage2.error ? stage2.error->message : "");
  Stage2SourceSnapshot s = inspect_stage2_source(*registry, stage2.id);
  EXPECT_EQ(s.context.message, "Kaynak çalışma bir Stage 1 çalışması değil.");
  EXPECT_EQ(s.context.checks.size(), 1u);

  // A failed Stage 1 run.
  SourceShape shape;
  // Deleting store-store.xlsm makes the Stage 1 run itself fail, and a failed run is refused
  // before any check.
  shape.tamper = [](const fs::path& ws) { fs::remove(ws / "Data" / "store-store.xlsm"); };
  RunPublic failed = source_run(shape);
  ASSERT_EQ(failed.status, RunStatus::failed);
  s = inspect_stage2_source(*registry, failed.id);
  EXPECT_EQ(s.context.message, "Kaynak çalışma başarıyla tamamlanmış değil.");
  EXPECT_TRUE(s.context.checks.empty());

  // An id that names no run throws RunNotFound instead of returning an ineligible snapshot.
  EXPECT_THROW(inspect_stage2_source(*registry, std::string(32, 'a')), RunNotFound);
}

TEST_F(SourceTest, ValidationOfASubmittedScenario) {
  RunPublic run = source_run();
  // Leading zeros match the centre after normalisation.
  EXPECT_NO_THROW(validate_stage2_source(*registry, stage2_scenario(run.id, "single_depot", 3, {{"depot_id", "0020"}})));
  try {
    validate_stage2_source(*registry, stage2_scenario(run.id, "single_depot", 3, {{"depot_id", "300"}}));
    ADD_FAILURE();
  } catch (const Stage2SourceError& e) {
    EXPECT_STREQ(e.what(), "Seçilen depot_id kaynak Stage 1 merkezleri arasında değil.");
  }
  try {
    // Scenario year 2027 against a 2026 source is refused.
    validate_stage2_source(*registry, ScenarioRequest::from_json({{"year", 2027},
                                                                  {"stage", "stage2"},
                                                                  {"mode", "all_depots_summary"},
                                                                  {"source_run_id", run.id},
                                                                  {"parameters", {{"month", 3}}}}));
    ADD_FAILURE();
  } catch (const Stage2SourceError& e) {
    EXPECT_STREQ(e.what(), "Stage 1 kaynak yılı ile Stage 2 senaryo yılı uyuşmuyor.");
  }
  try {
    // A request without source_run_id is refused before any run is looked up.
    validate_stage2_source(*registry, ScenarioRequest::from_json({{"year", 2026}}));
    ADD_FAILURE();
  } catch (const Stage2SourceError& e) {
    EXPECT_STREQ(e.what(), "Stage 2 senaryosunda geçerli bir source_run_id zorunludur.");
  }
}

TEST_F(SourceTest, ReviewForThePreview) {
  RunPublic run = source_run();
  // review_stage2_source reports problems in its error field instead of throwing. For an unknown
  // run, the error says the run was not found and no checks are listed. After the KPI file is
  // removed, the error matches what inspect_stage2_source reports.
  Stage2SourceReview good = review_stage2_source(*registry, stage2_scenario(run.id));
  EXPECT_FALSE(good.error);
  EXPECT_EQ(good.checks.size(), 6u);
  EXPECT_EQ(good.input_files.size(), 11u);
  Stage2SourceReview missing = review_stage2_source(*registry, stage2_scenario(std::string(32, 'f')));
  EXPECT_EQ(missing.error, "Kaynak Stage 1 çalışması bulunamadı.");
  EXPECT_TRUE(missing.checks.empty());
  fs::remove(run_dir(run.id) / "workspace" / "Results" / "kpi_stage1_2026.xlsx");
  EXPECT_EQ(review_stage2_source(*registry, stage2_scenario(run.id)).error,
            "Kaynak Stage 1 artifact bütünlük doğrulaması başarısız: 'stage1-kpi'");
}

}  // namespace
}  // namespace velotrasan
