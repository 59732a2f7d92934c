/*
 * Exercises the network catalog against a temporary folder per test: publishing import batches
 * with their upload bytes and four canonical files, activating one per year behind a pointer file,
 * and reading the active revision back as a snapshot or an ActiveNetwork record. Each fixture
 * builds Settings from its TempDir and a NetworkCatalog over them, and several tests open a second
 * catalog on the same settings, so the checked state has to live on disk rather than in one
 * instance. Named crash points stop a publish or an activation midway, and later instances must
 * either hide the partial state or repair it. A derived fixture covers the fallback with no active
 * revision, where roster CSVs and older master workbooks in the data folder are materialised into
 * master files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/io/xlsx_writer.h"
#include "app/network/network_catalog.h"
#include "tests/support/catalog_fixtures.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;
namespace fs = std::filesystem;

// The year every test publishes and reads; the "_2026" file names and the "2026" revision and
// pointer paths below follow from it.
constexpr int kYear = 2026;

// Members are initialised in declaration order, so dir must come before settings and settings
// before catalog, since each is built from the one above it.
class NetworkCatalogTest : public ::testing::Test {
protected:
  TempDir dir;
  Settings settings = catalog_settings(dir);
  NetworkCatalog catalog{settings};
  // The folder where the legacy fixture writes roster lists, master workbooks and
  // fixed_depots.txt.
  fs::path data() const { return settings.data_dir(); }
};

// ---- publish, activate, snapshot ------------------------------------------------------

TEST_F(NetworkCatalogTest, NetworkHashEqualsTheRuleAppliedToTheFileBytes) {
  // The file bytes are kept so the expected hash can be computed from them by hand below.
  NetworkFiles files = small_network(3);
  NetworkImportBatch batch = activate_network(catalog, kYear, files);

  // The rule, applied here by hand: one line "{key}:{sha256 of the file}" per
  // file in the order store_master, district_master, store_list,
  // district_list, joined by "\n" without a final line break.
  const std::string expected = sha256_bytes("store_master:" + sha256_bytes(files.store_master) + "\n" +
                                            "district_master:" + sha256_bytes(files.district_master) + "\n" +
                                            "store_list:" + sha256_bytes(files.store_list) + "\n" +
                                            "district_list:" + sha256_bytes(files.district_list));
  // Three readers must agree on the hash: the snapshot, the ActiveNetwork record and the
  // manifest.json that sits in the same revision folder as the store list.
  auto snapshot = catalog.network_snapshot(kYear);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->network_hash, expected);
  EXPECT_EQ(catalog.get_active(kYear).network_hash, expected);
  Json manifest = read_json_file(snapshot->store_list_path.parent_path() / "manifest.json");
  EXPECT_EQ(manifest["network_hash"], expected);
}

TEST_F(NetworkCatalogTest, PublishActivateSnapshotRoundTrip) {
  NetworkFiles files = small_network(4);
  NetworkImportBatch batch = network_batch(kYear, true, std::nullopt, 3);
  // Publishing returns a batch equal to the one given and does not move the year's pointer, so no
  // revision is active yet.
  NetworkImportBatch stored = catalog.publish_import(batch, "workbook-bytes", files.by_key());
  EXPECT_EQ(stored, batch);
  EXPECT_EQ(catalog.active_revision_id(kYear), std::nullopt);

  // Activation returns the record that get_active later reports; its revision and source import
  // come from the batch.
  ActiveNetwork active = catalog.activate(batch.id);
  EXPECT_EQ(active.status, "active");
  EXPECT_EQ(active.revision_id, batch.revision_id);
  EXPECT_EQ(active.source_import_id, batch.id);
  EXPECT_EQ(active.store_count, 3);  // active stores only
  EXPECT_EQ(active.district_count, 2);
  // The files map is keyed by store_master, district_master, store_list and district_list; only
  // the list file name carries the year here.
  ASSERT_EQ(active.files.size(), 4u);
  EXPECT_EQ(active.files["store_list"].filename, "store_list_2026.csv");
  EXPECT_EQ(active.files["store_list"].sha256, sha256_bytes(files.store_list));
  EXPECT_EQ(active.files["district_master"].size_bytes, static_cast<std::int64_t>(files.district_master.size()));
  EXPECT_EQ(catalog.get_import(batch.id).status, ImportStatus::activated);
  EXPECT_EQ(catalog.active_revision_id(kYear), batch.revision_id);
  EXPECT_EQ(catalog.list_active_years(), std::vector<int>{kYear});

  // The snapshot paths must lead to files byte-identical to the ones handed to publish_import.
  auto snapshot = catalog.network_snapshot(kYear);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, "active");
  EXPECT_EQ(read_file(snapshot->store_master_path), files.store_master);
  EXPECT_EQ(read_file(snapshot->district_master_path), files.district_master);
  EXPECT_EQ(read_file(snapshot->store_list_path), files.store_list);
  EXPECT_EQ(read_file(snapshot->district_list_path), files.district_list);

  // The stored batch keeps the upload and the canonical files.
  fs::path import = settings.network_imports_dir() / batch.id;
  // The upload is stored as source_network.xlsx in the batch folder, next to a canonical folder
  // with the year-named copies.
  EXPECT_EQ(read_file(import / "source_network.xlsx"), "workbook-bytes");
  EXPECT_EQ(read_file(import / "canonical" / "store_list_2026.csv"), files.store_list);

  // A second instance over the same folders sees the same state; activating
  // again changes nothing.
  NetworkCatalog other(settings);
  // A fresh instance activating the already active batch returns an equal record, so repeating an
  // activation leaves the state as it was.
  EXPECT_EQ(other.activate(batch.id), active);
  EXPECT_EQ(other.get_active(kYear), active);
}

// A and C are both published with no base revision; A is activated, then B, based on A's revision,
// is activated. Both A and C are then refused with the same conflict: each was uploaded against a
// state that is no longer the year's active revision.
TEST_F(NetworkCatalogTest, ActivationRefusedAfterAnotherRevisionBecameActive) {
  NetworkFiles files = small_network(3);
  NetworkImportBatch a = network_batch(kYear, true, std::nullopt);
  // C's base is empty like A's, so it goes stale as soon as A becomes active, even before B
  // exists.
  NetworkImportBatch c = network_batch(kYear, true, std::nullopt);  // uploaded before A was made active
  catalog.publish_import(a, "x", files.by_key());
  catalog.publish_import(c, "x", small_network(3, "c").by_key());
  catalog.activate(a.id);
  NetworkImportBatch b = network_batch(kYear, true, a.revision_id);
  catalog.publish_import(b, "x", small_network(3, "b").by_key());
  catalog.activate(b.id);

  const std::string message =
      "Etkin ağ revizyonu bu dosya yüklendikten sonra değişti. Güncel ağ üzerinden yeniden içe aktarın.";
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(a.id); }), message);
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(c.id); }), message);
  // The refused activations move neither the pointer nor C's record, which stays valid.
  EXPECT_EQ(catalog.active_revision_id(kYear), b.revision_id);
  EXPECT_EQ(catalog.get_import(c.id).status, ImportStatus::valid);
}

TEST_F(NetworkCatalogTest, StatusTransitions) {
  NetworkImportBatch invalid = network_batch(kYear, false, std::nullopt);
  // An invalid batch is published with no files; it is stored with status invalid and no canonical
  // folder is created.
  NetworkImportBatch stored = catalog.publish_import(invalid, "x", std::nullopt);
  EXPECT_EQ(stored.status, ImportStatus::invalid);
  EXPECT_FALSE(fs::exists(settings.network_imports_dir() / invalid.id / "canonical"));
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(invalid.id); }),
            "Doğrulama hataları bulunan ağ verisi etkinleştirilemez.");
  // Discard moves the invalid batch to discarded, after which activation is refused with a
  // different message than for invalid.
  NetworkImportBatch discarded = catalog.discard(invalid.id);
  EXPECT_EQ(discarded.status, ImportStatus::discarded);
  // A second discard returns the same updated_at, so discarding an already discarded batch writes
  // nothing new.
  EXPECT_EQ(catalog.discard(invalid.id).updated_at, discarded.updated_at);
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(invalid.id); }),
            "Vazgeçilmiş ağ içe aktarması etkinleştirilemez.");

  // The other direction: a batch that reached activated can no longer be discarded.
  NetworkImportBatch active = activate_network(catalog, kYear, small_network());
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.discard(active.id); }),
            "Etkinleştirilmiş ağ içe aktarmasından vazgeçilemez.");
}

// A stop between the two writes of an activation: the year is on the new
// revision while its batch still says "valid". Discard refuses the batch, and
// the start-up recovery sets its status from the pointer.
TEST_F(NetworkCatalogTest, ActivationStoppedBeforeItsStatusIsRepairedAtStartUp) {
  const NetworkImportBatch first = activate_network(catalog, kYear, small_network());
  const NetworkImportBatch batch = network_batch(kYear, true, first.revision_id);
  catalog.publish_import(batch, "xlsx", small_network().by_key());
  // The catalog is built inside the lambda, so the instance that crashed after writing the pointer
  // is gone and nothing it held in memory can help the readers below.
  ASSERT_TRUE(crash_at("activation_pointer_written", [&] { NetworkCatalog(settings).activate(batch.id); }));

  // Without recovery the pointer is read as the truth for the active revision, while the batch
  // record still says valid.
  NetworkCatalog after(settings);
  EXPECT_EQ(after.active_revision_id(kYear), batch.revision_id);
  EXPECT_EQ(after.get_import(batch.id).status, ImportStatus::valid);
  // Discard consults the pointer and not only the stored status, so the half-activated batch
  // cannot be discarded; the refusal leaves its status unchanged.
  EXPECT_EQ(error_message<DataConflict>([&] { after.discard(batch.id); }),
            "Etkinleştirilmiş ağ içe aktarmasından vazgeçilemez.");
  EXPECT_EQ(after.get_import(batch.id).status, ImportStatus::valid);

  // The second constructor argument set to true runs the start-up recovery, which sets the batch
  // to activated from the pointer and leaves the first batch's status as it was.
  NetworkCatalog recovered(settings, true);
  EXPECT_EQ(recovered.get_import(batch.id).status, ImportStatus::activated);
  EXPECT_EQ(recovered.get_import(first.id).status, ImportStatus::activated);
  EXPECT_EQ(recovered.get_active(kYear).source_import_id, batch.id);
}

TEST_F(NetworkCatalogTest, PublishRefusals) {
  NetworkFiles files = small_network();
  NetworkImportBatch batch = network_batch(kYear, true, std::nullopt);
  catalog.publish_import(batch, "x", files.by_key());
  // The same batch again, with different upload bytes; the refusal must leave the first upload in
  // place, as checked at the end.
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.publish_import(batch, "y", files.by_key()); }),
            "Ağ içe aktarma kimliği zaten kullanılıyor.");

  NetworkImportBatch same_revision = network_batch(kYear, true, std::nullopt);
  // A new import id reusing an existing revision id is refused on its own.
  same_revision.revision_id = batch.revision_id;
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.publish_import(same_revision, "x", files.by_key()); }),
            "Ağ revizyon kimliği zaten kullanılıyor.");

  NetworkImportBatch three_files = network_batch(kYear, true, std::nullopt);
  auto partial = files.by_key();
  // Dropping one canonical file from a valid batch is refused before anything is kept.
  partial.erase("district_list");
  EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.publish_import(three_files, "x", partial); }),
            "Geçerli ağ revizyonu için dört kanonik dosya zorunludur.");
  // The refused publish leaves no import folder, no revision folder and no staging entry behind.
  EXPECT_FALSE(fs::exists(settings.network_imports_dir() / three_files.id));
  EXPECT_FALSE(fs::exists(settings.network_revisions_dir() / "2026" / *three_files.revision_id));
  EXPECT_EQ(entry_count(settings.network_data_dir() / "staging"), 0u);
  EXPECT_EQ(read_file(settings.network_imports_dir() / batch.id / "source_network.xlsx"), "x");
}

// ---- integrity of the active revision ---------------------------------------------------

struct TamperCase {
  std::string name;
  std::function<void(const fs::path& revision, const fs::path& pointer)> tamper;
  // Compared as a prefix, since some messages are followed by details, such as the parser's text
  // after "manifest.json: ".
  std::string message;
};

Json read_obj(const fs::path& p) { return read_json_file(p); }
// Writes indented JSON through an atomic write, so each tampered file is whole when read.
void write_obj(const fs::path& p, const Json& j) { atomic_write_bytes(p, j.dump(2)); }

TEST_F(NetworkCatalogTest, TamperedPointerOrRevisionIsDetectedOnEveryRead) {
  const std::vector<TamperCase> cases = {
      {"one byte of the store list",
       [](const fs::path& rev, const fs::path&) {
         std::string text = read_file(rev / "store_list_2026.csv");
         // Swaps one character three bytes from the end between '1' and '2', keeping the length,
         // so only the content check can notice; the file must hold at least three bytes.
         text[text.size() - 3] = text[text.size() - 3] == '1' ? '2' : '1';
         atomic_write_bytes(rev / "store_list_2026.csv", text);
       },
       "Ağ revizyon dosyası bütünlük kontrolünden geçemedi: store_list_2026.csv"},
      {"district master removed", [](const fs::path& rev, const fs::path&) { fs::remove(rev / "district_master.csv"); },
       "Ağ revizyon dosyası bulunamadı: district_master.csv"},
      {"manifest removed", [](const fs::path& rev, const fs::path&) { fs::remove(rev / "manifest.json"); },
       "Etkin ağ revizyonunun manifesti bulunamadı."},
      {"manifest hash edited",
       [](const fs::path& rev, const fs::path&) {
         Json m = read_obj(rev / "manifest.json");
         // Sixty-four hex letters have the shape of a hash, so the case reaches the comparison of
         // values rather than the format check.
         m["network_hash"] = std::string(64, 'a');
         write_obj(rev / "manifest.json", m);
       },
       "Ağ revizyonunun bütünlük karması geçersiz."},
      {"manifest with a fifth file",
       [](const fs::path& rev, const fs::path&) {
         Json m = read_obj(rev / "manifest.json");
         // Copies an existing entry under a fifth key, so the set of file keys, not the entry
         // contents, is what fails.
         m["files"]["extra"] = m["files"]["store_list"];
         write_obj(rev / "manifest.json", m);
       },
       "Ağ revizyon manifestinde eksik veya beklenmeyen dosya var."},
      {"manifest year",
       [](const fs::path& rev, const fs::path&) {
         Json m = read_obj(rev / "manifest.json");
         m["year"] = 2027;
         write_obj(rev / "manifest.json", m);
       },
       "Ağ revizyon manifesti kimlik/yıl doğrulamasından geçemedi."},
      {"manifest not JSON", [](const fs::path& rev, const fs::path&) { atomic_write_bytes(rev / "manifest.json", "{"); },
       "Ağ kataloğu kaydı okunamadı: manifest.json: "},
      {"pointer hash",
       [](const fs::path&, const fs::path& ptr) {
         Json p = read_obj(ptr);
         // Again a well-formed but wrong hash, this time on the pointer, caught by comparing it
         // with the revision's hash.
         p["network_hash"] = std::string(64, 'b');
         write_obj(ptr, p);
       },
       "Etkin ağ işaretçisi revizyon hash değeriyle eşleşmiyor."},
      {"pointer hash not hex",
       [](const fs::path&, const fs::path& ptr) {
         Json p = read_obj(ptr);
         // A value that is not hex is refused by the format check before any comparison.
         p["network_hash"] = "XYZ";
         write_obj(ptr, p);
       },
       "Etkin ağ işaretçisinin network hash değeri geçersiz."},
      {"pointer empty object", [](const fs::path&, const fs::path& ptr) { write_obj(ptr, Json::object()); },
       "Etkin ağ işaretçisinin yılı istenen yılla eşleşmiyor."},
      {"pointer of another year",
       [](const fs::path&, const fs::path& ptr) {
         Json p = read_obj(ptr);
         p["year"] = 2027;
         write_obj(ptr, p);
       },
       "Etkin ağ işaretçisinin yılı istenen yılla eşleşmiyor."},
      {"pointer revision path",
       [](const fs::path&, const fs::path& ptr) {
         Json p = read_obj(ptr);
         // A path-like revision id in the pointer is refused by the same identifier check as in
         // the test of path-shaped identifiers.
         p["revision_id"] = "../../imports";
         write_obj(ptr, p);
       },
       "Geçersiz revizyon kimliği."},
      {"pointer source batch",
       [](const fs::path&, const fs::path& ptr) {
         Json p = read_obj(ptr);
         p["source_import_id"] = std::string(32, 'F');
         write_obj(ptr, p);
       },
       "Geçersiz kaynak içe aktarma kimliği."},
      {"pointer date",
       [](const fs::path&, const fs::path& ptr) {
         Json p = read_obj(ptr);
         // A text that is not a date in the activation field is refused.
         p["activated_at"] = "dün";
         write_obj(ptr, p);
       },
       "Etkin ağ işaretçisinin aktivasyon tarihi geçersiz."},
      {"pointer not an object", [](const fs::path&, const fs::path& ptr) { atomic_write_bytes(ptr, "[]"); },
       "Ağ kataloğu kaydı nesne biçiminde değil: 2026.json"},
  };
  // Each case gets its own folder and catalog, so one case's damage cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    Settings s = catalog_settings(local);
    NetworkCatalog cat(s);
    NetworkImportBatch batch = activate_network(cat, kYear, small_network());
    // Taking a snapshot first fills the instance's cache, so the loop below shows tampering is
    // detected even with cached hashes.
    ASSERT_TRUE(cat.network_snapshot(kYear));  // hashes are now cached
    c.tamper(s.network_revisions_dir() / "2026" / *batch.revision_id, s.network_active_dir() / "2026.json");
    NetworkCatalog fresh(s);
    // Both the caching instance and a fresh one must fail, on the snapshot and on get_active
    // alike.
    for (NetworkCatalog* reader : {&cat, &fresh}) {
      std::string snapshot_error = error_message<DataCatalogError>([&] { reader->network_snapshot(kYear); });
      std::string active_error = error_message<DataCatalogError>([&] { reader->get_active(kYear); });
      EXPECT_EQ(snapshot_error.substr(0, c.message.size()), c.message);
      EXPECT_EQ(active_error.substr(0, c.message.size()), c.message);
    }
  }
}

// ---- identifiers and years ------------------------------------------------------------------

TEST_F(NetworkCatalogTest, PathShapedIdentifiersAreRefusedBeforeAnyPathIsBuilt) {
  NetworkFiles files = small_network();
  // Each path-shaped id is refused as an import id by every entry point, and as a revision id by
  // publish, with ImportNotFound.
  for (const auto& id : path_shaped_ids()) {
    SCOPED_TRACE(id);
    const std::string message = "Geçersiz içe aktarma kimliği.";
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.get_import(id); }), message);
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.discard(id); }), message);
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.activate(id); }), message);
    NetworkImportBatch batch = network_batch(kYear, true, std::nullopt);
    batch.id = id;
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.publish_import(batch, "x", files.by_key()); }), message);
    NetworkImportBatch bad_revision = network_batch(kYear, true, std::nullopt);
    bad_revision.revision_id = id;
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.publish_import(bad_revision, "x", files.by_key()); }),
              "Geçersiz revizyon kimliği.");
  }
  // No folder or staging entry may appear, and nothing named "x" may have been created under
  // runtime/data.
  EXPECT_EQ(entry_count(settings.network_imports_dir()), 0u);
  EXPECT_EQ(entry_count(settings.network_import_states_dir()), 0u);
  EXPECT_EQ(entry_count(settings.network_revisions_dir()), 0u);
  EXPECT_EQ(entry_count(settings.network_data_dir() / "staging"), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "runtime" / "data" / "x"));

  // A well-formed id that was never published gives the not-found message rather than the
  // invalid-id one.
  EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.get_import(random_hex_id()); }),
            "Ağ içe aktarma kaydı bulunamadı.");
  // Years just outside 2000–2100, and a negative one, are refused by both readers.
  for (int year : {1999, 2101, -1}) {
    EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.network_snapshot(year); }),
              "Yıl 2000–2100 aralığında olmalıdır.");
    EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.get_active(year); }),
              "Yıl 2000–2100 aralığında olmalıdır.");
  }
}

TEST_F(NetworkCatalogTest, ActiveYearsIgnoreOtherFiles) {
  activate_network(catalog, kYear, small_network());
  // Only "<year>.json" names with a year in range count: notes.json is not a year, 1999 and 2101
  // are out of range and 2030.txt has the wrong extension.
  for (const char* name : {"notes.json", "1999.json", "2101.json", "2030.txt"})
    write_text(settings.network_active_dir() / name, "{}");
  EXPECT_EQ(catalog.list_active_years(), std::vector<int>{kYear});
}

// ---- interrupted publishes ------------------------------------------------------------------

TEST_F(NetworkCatalogTest, CrashBetweenStagingAndRenameLeavesNoVisibleRevision) {
  // Each name is a crash point inside publish_import, from after staging up to before the state
  // write.
  for (const std::string point : {"import_staged", "before_revision_rename", "before_import_rename",
                                  "before_state_write"}) {
    SCOPED_TRACE(point);
    TempDir local;
    Settings s = catalog_settings(local);
    NetworkFiles files = small_network();
    NetworkImportBatch batch = network_batch(kYear, true, std::nullopt);
    // The crashing catalog lives only inside the lambda; a new instance reads what it left on
    // disk.
    ASSERT_TRUE(crash_at(point, [&] { NetworkCatalog(s).publish_import(batch, "x", files.by_key()); }));

    NetworkCatalog cat(s);
    // The crashed publish leaves exactly one staging entry, yet the batch cannot be found or
    // activated and no revision is active.
    EXPECT_EQ(entry_count(s.network_data_dir() / "staging"), 1u);  // the crashed publish's leftover
    EXPECT_EQ(error_message<ImportNotFound>([&] { cat.get_import(batch.id); }), "Ağ içe aktarma kaydı bulunamadı.");
    EXPECT_EQ(error_message<ImportNotFound>([&] { cat.activate(batch.id); }), "Ağ içe aktarma kaydı bulunamadı.");
    EXPECT_EQ(cat.active_revision_id(kYear), std::nullopt);
    // With neither a pointer nor legacy lists, get_active reports "missing" instead of throwing.
    EXPECT_EQ(cat.get_active(kYear).status, "missing");

    // The next publish (a re-upload) succeeds and can be made active.
    NetworkImportBatch next = activate_network(cat, kYear, files);
    EXPECT_EQ(cat.active_revision_id(kYear), next.revision_id);
  }
}

// ---- the Data folder fallback ---------------------------------------------------------------

class LegacyNetworkTest : public NetworkCatalogTest {
protected:
  // Writes store_list<suffix>.csv and district_list<suffix>.csv into the data folder; an empty
  // suffix gives the plain names.
  void write_lists(const std::string& suffix, const std::string& stores, const std::string& districts) {
    write_text(data() / ("store_list" + suffix + ".csv"), stores);
    write_text(data() / ("district_list" + suffix + ".csv"), districts);
  }
  static std::string store_roster() {
    // The header starts with three extra bytes and has a column name padded with spaces; the
    // "01001" code keeps its leading zero, and the last row has a blank identifier but a non-blank
    // name, so it is still counted.
    return "\xEF\xBB\xBFStoreID,StoreName, province ,District\n"
           "01001,Liste Adı,Liste İli,Moda\n"
           "S2,İkinci,Ankara,Çankaya\n"
           " , boş satır ,,\n";
  }
  static std::string district_roster() {
    // The "6" row has empty province and district names, which the master workbook later fills in.
    return "DistrictID,Province,District\n"
           "34,İstanbul,Kadıköy\n"
           "6,,\n"
           "35,İzmir,Konak\n";
  }
  // The older master workbooks: first sheet, titles in rows 1-4, data from
  // row 5 in columns A (identifier), B, C (names) and D ("lat, lon").
  void write_masters(const std::vector<std::vector<std::string>>& stores,
                     const std::vector<std::vector<std::string>>& districts) {
    // Rows go from row 5 down; empty cells are skipped, so a row can carry only an identifier.
    auto write = [](const fs::path& path, const std::vector<std::vector<std::string>>& rows) {
      io::write_xlsx_file(path, [&](io::XlsxWriter& w) {
        auto& sheet = w.add_sheet("Sayfa1");
        sheet.write_string({1, 1}, "Ana veri");
        sheet.write_string({4, 1}, "Kod");
        sheet.write_string({4, 4}, "Koordinat");
        std::uint32_t r = 5;
        for (const auto& row : rows) {
          for (std::uint32_t c = 0; c < row.size(); ++c) {
            if (row[c].empty()) continue;
            // Empty cells were skipped above, so stod never sees an empty string; an all-digit
            // code becomes a number, "01001" is written as 1001 and must match the roster after
            // normalisation.
            if (c == 0 && row[c].find_first_not_of("0123456789") == std::string::npos)
              sheet.write_number({r, 1}, std::stod(row[c]));  // a code stored as a number
            else
              sheet.write_string({r, c + 1}, row[c]);
          }
          // Advances for every row, even one whose cells were all empty, keeping later rows in
          // their places.
          ++r;
        }
      });
    };
    // The store workbook and the district workbook are both written as .xlsm files under these
    // names.
    write(data() / "store-store.xlsm", stores);
    write(data() / "district-store.xlsm", districts);
  }
  io::CsvTable read_table(const fs::path& p) { return io::read_csv_table(p); }
};

TEST_F(LegacyNetworkTest, ListsAreChosenYearSpecificFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> suffixes;  // list files present ("" plain, "_2026")
    std::string expected_suffix;
  };
  // Plain lists alone are used; when both exist, or only the year-specific ones, the "_2026" files
  // win.
  for (const Case& c : std::vector<Case>{{"plain only", {""}, ""}, {"both", {"", "_2026"}, "_2026"},
                                         {"year only", {"_2026"}, "_2026"}}) {
    SCOPED_TRACE(c.name);
    TempDir local;
    Settings s = catalog_settings(local);
    for (const auto& suffix : c.suffixes) {
      write_text(s.data_dir() / ("store_list" + suffix + ".csv"), store_roster());
      write_text(s.data_dir() / ("district_list" + suffix + ".csv"), district_roster());
    }
    NetworkCatalog cat(s);
    auto snapshot = cat.network_snapshot(kYear);
    ASSERT_TRUE(snapshot);
    // Legacy snapshots have neither a revision id nor a network hash.
    EXPECT_EQ(snapshot->status, "legacy");
    EXPECT_EQ(snapshot->revision_id, std::nullopt);
    EXPECT_EQ(snapshot->network_hash, std::nullopt);
    EXPECT_EQ(snapshot->store_list_path.filename(), "store_list" + c.expected_suffix + ".csv");
    EXPECT_EQ(snapshot->district_list_path.filename(), "district_list" + c.expected_suffix + ".csv");
    ActiveNetwork active = cat.get_active(kYear);
    EXPECT_EQ(active.status, "legacy");
    // Data rows with at least one non-blank cell (the blank-identifier row too).
    EXPECT_EQ(active.store_count, 3);
    EXPECT_EQ(active.district_count, 3);
    EXPECT_EQ(active.files["store_list"].filename, "store_list" + c.expected_suffix + ".csv");
    // The recorded hash is that of the roster bytes as written, with no conversion.
    EXPECT_EQ(active.files["district_list"].sha256, sha256_bytes(district_roster()));
  }
}

TEST_F(LegacyNetworkTest, MissingListsAreReportedOrAbsent) {
  // Only the plain store list exists; the error names the missing district list by its
  // year-specific name.
  write_text(data() / "store_list.csv", store_roster());
  EXPECT_EQ(error_message<NotFoundError>([&] { catalog.network_snapshot(kYear); }),
            "Ağ ana veri listesi bulunamadı: district_list_2026.csv");
  // With the second argument false, a missing list gives an empty result instead of an error.
  EXPECT_EQ(catalog.network_snapshot(kYear, false), std::nullopt);
  EXPECT_EQ(catalog.get_active(kYear).status, "missing");
  fs::remove(data() / "store_list.csv");
  // With both lists missing, both names are listed, store list first, separated by a comma.
  EXPECT_EQ(error_message<NotFoundError>([&] { catalog.network_snapshot(kYear); }),
            "Ağ ana veri listesi bulunamadı: store_list_2026.csv, district_list_2026.csv");
}

TEST_F(LegacyNetworkTest, MasterWorkbooksAreMaterialisedIntoMasterFiles) {
  write_lists("_2026", store_roster(), district_roster());
  // "1001" is stored as a number and matches the roster's "01001"; "38.4, x" has a part that is
  // not a number.
  write_masters({{"1001", "Moda Şubesi", "İstanbul", "40.98, 29.03"}, {"S2", "", "Ankara", "39,9;32,85"}},
                {{"34", "İstanbul", "Kadıköy", "40.99;29.02"}, {"6", "Ankara", "Çankaya", ""},
                 {"35", "İzmir", "Konak", "38.4, x"}});
  // Fixed depots can be given by province and district name, matched here despite case and extra
  // spaces, and also by identifier in the data folder's file; both files are read.
  write_text(settings.project_root / "fixed_depots.txt", "  İSTANBUL    kadıköy  \n\n");
  write_text(data() / "fixed_depots.txt", "6\n");

  auto snapshot = catalog.network_snapshot(kYear);
  ASSERT_TRUE(snapshot);
  // The master file starts with the same three bytes as the roster header.
  EXPECT_EQ(read_file(snapshot->store_master_path).substr(0, 3), "\xEF\xBB\xBF");
  io::CsvTable stores = read_table(snapshot->store_master_path);
  EXPECT_EQ(stores.header, STORE_COLUMNS);
  ASSERT_EQ(stores.rows.size(), 2u);
  // The workbook's name and province win for stores; the roster gives the district.
  EXPECT_EQ(stores.rows[0], (io::CsvRow{"01001", "Moda Şubesi", "İstanbul", "Moda", "40.98", "29.03", "1", "", ""}));
  // Decimal commas with a semicolon give four parts: no coordinates.
  EXPECT_EQ(stores.rows[1], (io::CsvRow{"S2", "İkinci", "Ankara", "Çankaya", "", "", "1", "", ""}));

  io::CsvTable districts = read_table(snapshot->district_master_path);
  EXPECT_EQ(districts.header, DISTRICT_COLUMNS);
  ASSERT_EQ(districts.rows.size(), 3u);
  // "40.99;29.02" splits on the semicolon into two numbers, and the name match in the project-root
  // file makes Kadıköy fixed.
  EXPECT_EQ(districts.rows[0], (io::CsvRow{"34", "İstanbul", "Kadıköy", "40.99", "29.02", "1", "1"}));
  // The roster's empty names fall back to the workbook; fixed by identifier.
  EXPECT_EQ(districts.rows[1], (io::CsvRow{"6", "Ankara", "Çankaya", "", "", "1", "1"}));
  // "38.4, x" yields no coordinates, and Konak is named in neither fixed depot file, so it is not
  // fixed.
  EXPECT_EQ(districts.rows[2], (io::CsvRow{"35", "İzmir", "Konak", "", "", "1", "0"}));

  Json manifest = read_json_file(snapshot->store_master_path.parent_path() / "manifest.json");
  EXPECT_EQ(manifest["store_count"], 2);
  EXPECT_EQ(manifest["district_count"], 3);
  // The materialised folder is named by the fingerprint that the manifest records.
  EXPECT_EQ(manifest["fingerprint"], snapshot->store_master_path.parent_path().filename().string());
  EXPECT_EQ(manifest["sources"].size(), 4u);
}

TEST_F(LegacyNetworkTest, MaterialisedOncePerSourceContents) {
  write_lists("_2026", store_roster(), district_roster());
  auto first = catalog.network_snapshot(kYear);
  struct stat before {};
  ::stat(first->store_master_path.c_str(), &before);
  // A second instance over unchanged sources returns the same path and the same inode, so the file
  // was not rewritten.
  auto second = NetworkCatalog(settings).network_snapshot(kYear);
  struct stat after {};
  ::stat(second->store_master_path.c_str(), &after);
  EXPECT_EQ(first->store_master_path, second->store_master_path);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(entry_count(catalog.legacy_dir() / "2026"), 1u);

  // Editing fixed_depots.txt changes the fingerprint, so a new folder is built and the old one
  // stays beside it.
  write_text(data() / "fixed_depots.txt", "34\n");
  auto third = catalog.network_snapshot(kYear);
  EXPECT_NE(third->store_master_path.parent_path(), first->store_master_path.parent_path());
  EXPECT_EQ(entry_count(catalog.legacy_dir() / "2026"), 2u);
  EXPECT_EQ(entry_count(settings.network_data_dir() / "staging"), 0u);
}

TEST_F(LegacyNetworkTest, IncompleteMaterialisationIsRebuilt) {
  write_lists("", store_roster(), district_roster());
  // Removing any one of the three outputs makes the next instance rebuild into the same folder
  // with the same content and no staging leftover.
  for (const char* lost : {"district_master.csv", "manifest.json", "store_master.csv"}) {
    SCOPED_TRACE(lost);
    auto snapshot = catalog.network_snapshot(kYear);
    const fs::path folder = snapshot->store_master_path.parent_path();
    const std::string district_master = read_file(snapshot->district_master_path);
    fs::remove(folder / lost);
    auto rebuilt = NetworkCatalog(settings).network_snapshot(kYear);
    EXPECT_EQ(rebuilt->store_master_path.parent_path(), folder);
    EXPECT_TRUE(fs::is_regular_file(folder / lost));
    EXPECT_EQ(read_file(rebuilt->district_master_path), district_master);
    EXPECT_EQ(entry_count(settings.network_data_dir() / "staging"), 0u);
  }
}

TEST_F(LegacyNetworkTest, MaterialisationRefusals) {
  struct Case {
    std::string name;
    std::string stores;
    std::vector<std::vector<std::string>> store_rows;
    std::string message;
  };
  // The missing-store message lists S2 as its example; "1001" and "001001" collide in the roster,
  // and 1001 (a number) and "01001" collide in the workbook.
  const std::vector<Case> cases = {
      {"store missing from the workbook", store_roster(), {{"1001", "A", "B", ""}},
       "Legacy store-store.xlsm, yıl rosterındaki mağazaların tamamını içermiyor. Örnek: ['S2']"},
      {"duplicate after normalisation", "StoreID\n1001\n001001\n", {{"1001", "A", "B", ""}},
       "Legacy roster normalizasyon sonrası yinelenen kimlik içeriyor: 001001"},
      {"duplicate in the workbook", store_roster(), {{"1001", "A", "B", ""}, {"S2"}, {"01001", "C", "D", ""}},
       "Legacy XLSM normalizasyon sonrası yinelenen kimlik içeriyor: 1001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    Settings s = catalog_settings(local);
    write_text(s.data_dir() / "store_list_2026.csv", c.stores);
    write_text(s.data_dir() / "district_list_2026.csv", district_roster());
    // The fixture's settings are switched to this case's folder, because write_masters writes
    // through data(), which reads them.
    settings = s;
    write_masters(c.store_rows, {{"34"}, {"6"}, {"35"}});
    NetworkCatalog cat(s);
    EXPECT_EQ(error_message<DataCatalogError>([&] { cat.network_snapshot(kYear); }), c.message);
    // A refused materialisation leaves nothing in staging.
    EXPECT_EQ(entry_count(s.network_data_dir() / "staging"), 0u);
  }
}

}  // namespace
}  // namespace velotrasan
