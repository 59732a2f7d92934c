// Uploaded network workbooks through the catalog: validation, the batch
// record, its comparison network and the concurrency check of activation.
#include <gtest/gtest.h>

#include "app/network/network_catalog.h"
#include "app/network/network_templates.h"
#include "tests/network/network_fixtures.h"
#include "tests/support/catalog_fixtures.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;

constexpr int YEAR = 2026;

class NetworkImport : public ::testing::Test {
protected:
  // Clears the validation hook after each test, so a hook one test left set cannot fire during a
  // later test's import.
  void TearDown() override { set_network_validation_hook(nullptr); }
  // Members are initialised in declaration order: the settings point into dir_, and the catalog is
  // built from the settings, so this order must stay.
  TempDir dir_;
  Settings settings_ = catalog_settings(dir_);
  NetworkCatalog catalog_{settings_};
};

TEST_F(NetworkImport, ValidWorkbookBecomesTheActiveNetwork) {
  // This is the year's first upload and has no base year, so there is nothing to compare with.
  // Both revision ids stay empty, the baseline has 0 stores, and all 3 stores of the default book
  // count as added.
  const NetworkImportBatch batch = catalog_.import_workbook(YEAR, std::nullopt, "Ağ.xlsx", network_workbook({}));
  EXPECT_EQ(batch.status, ImportStatus::valid);
  ASSERT_TRUE(batch.revision_id.has_value());
  EXPECT_EQ(batch.base_revision_id, std::nullopt);
  EXPECT_EQ(batch.comparison_revision_id, std::nullopt);
  EXPECT_EQ(batch.file.original_name, "Ağ.xlsx");
  EXPECT_EQ(batch.validation.summary.base_store_count, 0);
  EXPECT_EQ(batch.validation.summary.stores.added, 3);

  // Activating a valid batch makes its revision the year's active network. Only 2 of the 3 stores
  // are active, across 2 districts.
  const ActiveNetwork active = catalog_.activate(batch.id);
  EXPECT_EQ(active.status, "active");
  EXPECT_EQ(active.revision_id, batch.revision_id);
  EXPECT_EQ(active.store_count, 2);  // active stores only
  EXPECT_EQ(active.district_count, 2);

  // The next upload is compared with it and based on it.
  NetworkBook changed;
  // Renames the first store but keeps its id and coordinates, so the comparison finds 1 metadata
  // change and 2 unchanged stores out of 3.
  changed.stores[1][1] = "Yeni Ad";
  const NetworkImportBatch next = catalog_.import_workbook(YEAR, std::nullopt, "a.xlsx", network_workbook(changed));
  EXPECT_EQ(next.base_revision_id, batch.revision_id);
  EXPECT_EQ(next.comparison_revision_id, batch.revision_id);
  EXPECT_EQ(next.validation.summary.stores.metadata_changed, 1);
  EXPECT_EQ(next.validation.summary.stores.unchanged, 2);
  EXPECT_EQ(catalog_.activate(next.id).revision_id, next.revision_id);
}

TEST_F(NetworkImport, InvalidWorkbookIsKeptButNeverActivated) {
  NetworkBook broken;
  // Sets IsCandidate of the first district to 0 while that district stays fixed, which breaks the
  // rule that a fixed district must be a candidate.
  broken.districts[1][5] = "n:0";
  const NetworkImportBatch batch = catalog_.import_workbook(YEAR, std::nullopt, "a.xlsx", network_workbook(broken));
  EXPECT_EQ(batch.status, ImportStatus::invalid);
  EXPECT_EQ(batch.revision_id, std::nullopt);
  EXPECT_EQ(codes_of(batch.validation.errors), (std::vector<std::string>{"fixed_requires_candidate"}));
  EXPECT_EQ(error_message<DataConflict>([&] { catalog_.activate(batch.id); }),
            "Doğrulama hataları bulunan ağ verisi etkinleştirilemez.");
  // The refused batch leaves the year without an active network, and no revision was written for
  // it.
  EXPECT_EQ(catalog_.get_active(YEAR).status, "missing");
  EXPECT_EQ(entry_count(settings_.network_data_dir() / "revisions"), 0u);
}

TEST_F(NetworkImport, BaseYearIsTheComparisonNetwork) {
  const NetworkImportBatch base = activate_network(catalog_, YEAR, small_network(3));
  // 2027 is compared with 2026's active network. The comparison revision comes from the base year,
  // while the base revision, which activation later checks, belongs to 2027 itself.
  const NetworkImportBatch batch = catalog_.import_workbook(2027, YEAR, "a.xlsx", network_workbook({}));
  EXPECT_EQ(batch.base_year, YEAR);
  EXPECT_EQ(batch.comparison_revision_id, base.revision_id);
  EXPECT_EQ(batch.base_revision_id, std::nullopt);  // 2027 has no network yet
  EXPECT_EQ(batch.validation.summary.base_store_count, 3);

  EXPECT_EQ(error_message<NotFoundError>([&] { catalog_.import_workbook(2027, 2030, "a.xlsx", network_workbook({})); }),
            "Ağ ana veri listesi bulunamadı: store_list_2030.csv, district_list_2030.csv");
  // The 2 stored imports are the one activate_network made for 2026 and the 2027 batch.
  EXPECT_EQ(entry_count(settings_.network_data_dir() / "imports"), 2u);  // the refused upload wrote nothing
}

// A network activated while a workbook is being validated is not taken as
// the batch's base: activating the batch afterwards is refused.
TEST_F(NetworkImport, NetworkActivatedDuringValidationMakesTheBatchStale) {
  const NetworkImportBatch first = activate_network(catalog_, YEAR, small_network(3));
  NetworkImportBatch meanwhile;
  // The hook runs while the next import is validated. It clears itself first, so the import inside
  // activate_network does not fire it again, and then activates a second network on top of the
  // first.
  set_network_validation_hook([&] {
    set_network_validation_hook(nullptr);
    meanwhile = activate_network(catalog_, YEAR, small_network(4, "b"), first.revision_id);
  });
  const NetworkImportBatch stale = catalog_.import_workbook(YEAR, std::nullopt, "a.xlsx", network_workbook({}));
  ASSERT_TRUE(meanwhile.revision_id.has_value());
  EXPECT_EQ(stale.status, ImportStatus::valid);
  // The batch's base revision was taken before the hook ran, so it still names the first network
  // rather than the one activated meanwhile.
  EXPECT_EQ(stale.base_revision_id, first.revision_id);
  EXPECT_EQ(error_message<DataConflict>([&] { catalog_.activate(stale.id); }),
            "Etkin ağ revizyonu bu dosya yüklendikten sonra değişti. Güncel ağ üzerinden yeniden içe aktarın.");
  EXPECT_EQ(catalog_.get_active(YEAR).revision_id, meanwhile.revision_id);
}

}  // namespace
}  // namespace velotrasan
