/*
 * Exercises the demand data catalog on a temporary project. A batch record is built in memory,
 * published with its source and canonical workbook bytes, activated for its year, then read back
 * through snapshots, the active record and the stored files. Each fixture starts from
 * catalog_settings on a fresh directory, so the managed folders begin empty. A batch must be
 * published before it can be activated. Activation compares the batch's base data revision and
 * base network with what the year has active at that moment. Crash hooks stop a publish or an
 * activation at named points, and a fresh catalog then shows what survived.
 */
#include <gtest/gtest.h>

#include "app/demand/data_catalog.h"
#include "tests/support/catalog_fixtures.h"

namespace velotrasan {
namespace {

using namespace velotrasan::testing;
namespace fs = std::filesystem;

// Lies inside the 2000–2100 range the catalog accepts and gives the _2027 file names checked
// below.
constexpr int kYear = 2027;

// Builds a batch as validation would leave it. A valid batch gets a fresh revision identifier; an
// invalid one gets none and one error. Both carry one warning and one pallet cell change, so JSON
// round trips cover the nested records.
ImportBatch demand_batch(int year, bool valid, std::optional<std::string> base_revision,
                         const std::optional<NetworkSnapshot>& network = std::nullopt) {
  ImportBatch b;
  b.id = random_hex_id();
  b.year = year;
  b.status = valid ? ImportStatus::valid : ImportStatus::invalid;
  b.created_at = utc_now();
  b.updated_at = b.created_at;
  b.base_revision_id = std::move(base_revision);
  // Only an active network snapshot binds the batch. A missing or inactive one leaves both base
  // network fields empty for activation to compare.
  if (network && network->status == "active") {
    b.base_network_revision_id = network->revision_id;
    b.base_network_hash = network->network_hash;
  }
  if (valid) b.revision_id = random_hex_id();
  // Size 3 and this digest match the bytes that sources() hands to publish, so the stored source
  // agrees with its record.
  b.files["frequency"] = ImportFileInfo{"frekans.xlsx", 3, sha256_bytes("f-s")};
  b.files["pallet"] = ImportFileInfo{"palet.xlsx", 3, sha256_bytes("p-s")};
  b.validation.valid = valid;
  b.validation.summary.store_count = 2;
  b.validation.summary.month_columns = {"2027-01", "2027-02"};
  b.validation.summary.frequency.annual_total = 12;
  b.validation.summary.frequency.monthly_totals = {{"2027-01", 5}, {"2027-02", 7}};
  b.validation.summary.changes.cells.push_back(CellChange{DataKind::pallet, "S1", "2027-01", 3, 4, 1});
  b.validation.warnings.push_back(
      ValidationIssue{"zero_row", "Tüm yıl sıfır.", DataKind::frequency, "Frekans", 4, "StoreID", "S2", std::nullopt,
                      1, Json::array({"S2", 4})});
  if (!valid) b.validation.errors.push_back(ValidationIssue{"missing_store", "Mağaza eksik."});
  return b;
}

// The catalog accepts these short strings as workbook bytes, so a byte-for-byte read shows where
// each copy landed.
std::map<DataKind, std::string> sources() { return {{DataKind::frequency, "f-s"}, {DataKind::pallet, "p-s"}}; }
// Tag "a" gives "frequency-a" (11 bytes) and "pallet-a" (8 bytes), which are the sizes the active
// record reports.
std::map<DataKind, std::string> canonical(const std::string& tag) {
  return {{DataKind::frequency, "frequency-" + tag}, {DataKind::pallet, "pallet-" + tag}};
}

// Members initialise in declaration order, so the directory exists before settings is derived from
// it and the catalog is bound to those settings.
class DataCatalogTest : public ::testing::Test {
protected:
  TempDir dir;
  Settings settings = catalog_settings(dir);
  DataCatalog catalog{settings};

  // Canonical files go only with a batch that has a revision identifier, which demand_batch gives
  // only to valid batches. An invalid batch is published with its sources alone.
  ImportBatch publish(const ImportBatch& batch, const std::string& tag = "a") {
    return catalog.publish_import(batch, sources(),
                                  batch.revision_id ? std::optional(canonical(tag)) : std::nullopt);
  }
};

// ---- round trip ------------------------------------------------------------------------------

TEST_F(DataCatalogTest, PublishActivateSnapshotRoundTrip) {
  ImportBatch batch = demand_batch(kYear, true, std::nullopt);
  // publish returns the record as stored, and get_import reads the same record back from disk.
  EXPECT_EQ(publish(batch), batch);
  EXPECT_EQ(catalog.get_import(batch.id), batch);

  ActiveData active = catalog.activate(batch.id);
  EXPECT_EQ(active.status, "active");
  EXPECT_EQ(active.revision_id, batch.revision_id);
  EXPECT_EQ(active.source_import_id, batch.id);
  ASSERT_TRUE(active.activated_at);
  ASSERT_EQ(active.files.size(), 2u);
  // 11 is the byte length of "frequency-a". The canonical name spells the kind as demand_filename
  // does.
  EXPECT_EQ(active.files["frequency"],
            (ActiveFileInfo{"faz4_frakans_2027.xlsx", 11, sha256_bytes("frequency-a")}));
  EXPECT_EQ(active.files["pallet"], (ActiveFileInfo{"faz4_palet_2027.xlsx", 8, sha256_bytes("pallet-a")}));
  EXPECT_EQ(catalog.get_import(batch.id).status, ImportStatus::activated);

  DemandSnapshot snapshot = catalog.demand_snapshot(kYear);
  EXPECT_EQ(snapshot.revision_id, batch.revision_id);
  EXPECT_EQ(read_file(snapshot.paths.at(DataKind::frequency)), "frequency-a");
  EXPECT_EQ(read_file(catalog.resolve_demand_path(kYear, DataKind::pallet)), "pallet-a");
  // Each revision has its own folder under revisions/<year>/<revision id>, holding both canonical
  // workbooks and the manifest.
  EXPECT_EQ(snapshot.paths.at(DataKind::pallet).parent_path(),
            settings.data_revisions_dir() / "2027" / *batch.revision_id);

  // Stored layout: the batch keeps sources and canonical files; the revision
  // manifest describes both workbooks.
  const fs::path import = settings.data_imports_dir() / batch.id;
  // Sources are kept as source_<kind>.xlsx in the import folder, and canonical copies sit in its
  // canonical subfolder.
  EXPECT_EQ(read_file(import / "source_frequency.xlsx"), "f-s");
  EXPECT_EQ(read_file(import / "canonical" / "faz4_palet_2027.xlsx"), "pallet-a");
  Json manifest = read_json_file(snapshot.paths.at(DataKind::pallet).parent_path() / "manifest.json");
  EXPECT_EQ(manifest["source_import_id"], batch.id);
  EXPECT_EQ(manifest["files"]["pallet"]["sha256"], sha256_bytes("pallet-a"));

  // Activating again returns the same answer and rewrites nothing.
  const std::string pointer = read_file(settings.data_active_dir() / "2027.json");
  // A new catalog on the same folders has no in-memory state, so its answer comes from the records
  // on disk.
  DataCatalog other(settings);
  EXPECT_EQ(other.activate(batch.id), active);
  EXPECT_EQ(read_file(settings.data_active_dir() / "2027.json"), pointer);
  // The year is found through its pointer file in the active folder.
  EXPECT_EQ(other.list_active_years(), std::vector<int>{kYear});
}

TEST_F(DataCatalogTest, RecordsRefuseValuesThatBreakTheirRules) {
  // Round-tripping through text lets each case edit plain JSON, as if it had been read from a
  // state file.
  const Json good = Json::parse(demand_batch(kYear, true, std::nullopt).to_json().dump());
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    Json loc;
  };
  // Each case breaks one rule: 1999 is outside 2000–2100, "active" is not an import status, row 0
  // precedes the first row, "weekly" is no kind, month 13 does not exist, a size is negative,
  // "valid" is missing, and a total is negative. loc is the JSON path to the broken field.
  const std::vector<Case> cases = {
      {"year", [](Json& j) { j["year"] = 1999; }, Json::array({"year"})},
      {"status", [](Json& j) { j["status"] = "active"; }, Json::array({"status"})},
      {"created_at", [](Json& j) { j["created_at"] = "dün"; }, Json::array({"created_at"})},
      {"issue row", [](Json& j) { j["validation"]["warnings"][0]["row"] = 0; },
       Json::array({"validation", "warnings", 0, "row"})},
      {"issue kind", [](Json& j) { j["validation"]["warnings"][0]["kind"] = "weekly"; },
       Json::array({"validation", "warnings", 0, "kind"})},
      {"issue month", [](Json& j) { j["validation"]["warnings"][0]["month"] = "2027-13"; },
       Json::array({"validation", "warnings", 0, "month"})},
      {"file size", [](Json& j) { j["files"]["pallet"]["size_bytes"] = -1; },
       Json::array({"files", "pallet", "size_bytes"})},
      {"valid missing", [](Json& j) { j["validation"].erase("valid"); }, Json::array({"validation", "valid"})},
      {"negative total", [](Json& j) { j["validation"]["summary"]["frequency"]["annual_total"] = -3; },
       Json::array({"validation", "summary", "frequency", "annual_total"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = good;
    c.edit(j);
    try {
      ImportBatch::from_json(j);
      ADD_FAILURE() << "accepted";
    } catch (const RecordValidationError& e) {
      // Exactly one detail shows that only the broken field is reported.
      ASSERT_EQ(e.details().size(), 1u);
      EXPECT_EQ(e.details()[0]["loc"], c.loc);
    }
  }
}

// ---- activation rules --------------------------------------------------------------------------

TEST_F(DataCatalogTest, OptimisticConcurrencyRefusesStaleBatches) {
  // Both A and C are based on no revision, matching the year's state before any activation.
  ImportBatch a = demand_batch(kYear, true, std::nullopt);
  ImportBatch c = demand_batch(kYear, true, std::nullopt);  // uploaded before A was made active
  publish(a, "a");
  publish(c, "c");
  catalog.activate(a.id);
  // B names A's revision as its base, so B is accepted while A is active.
  ImportBatch b = demand_batch(kYear, true, a.revision_id);
  publish(b, "b");
  catalog.activate(b.id);

  const std::string message =
      "Aktif veri revizyonu bu dosyalar yüklendikten sonra değişti. Güncel veri üzerinden yeniden yükleme yapın.";
  // A's base (none) no longer matches the active revision B, so re-activating A conflicts even
  // though A was active before. C fails for the same reason.
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(a.id); }), message);
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(c.id); }), message);
  // A refused activation changes no status. A stays activated from its earlier success, and C
  // stays valid.
  EXPECT_EQ(catalog.get_import(a.id).status, ImportStatus::activated);
  EXPECT_EQ(catalog.get_import(c.id).status, ImportStatus::valid);
  EXPECT_EQ(catalog.active_revision_id(kYear), b.revision_id);
}

TEST_F(DataCatalogTest, ActivationIsBoundToTheNetworkItWasValidatedAgainst) {
  // These are the conflict messages for the three ways a batch's network binding can disagree with
  // the year's network at activation.
  const std::string unbound = "Talep içe aktarması etkin ağ revizyonuna bağlı değil. Güncel mağaza ağıyla yeniden yükleyin.";
  const std::string changed =
      "Etkin ağ revizyonu talep dosyaları doğrulandıktan sonra değişti. Güncel mağaza ağıyla yeniden yükleyin.";
  const std::string gone = "Talep içe aktarmasının bağlı olduğu etkin ağ revizyonu bulunamadı.";
  // none writes nothing. legacy writes yearless lists into the Data folder. n and m activate two
  // different managed networks.
  enum class Network { none, legacy, n, m };
  struct Case {
    std::string name;
    Network validated_against;  // network of the year when the batch was validated
    Network now;                // network of the year at activation
    bool tamper_hash;           // the batch carries N's identifier with another hash
    std::string message;        // empty: accepted
  };
  // Activation succeeds when neither side has a managed network, or when the bound revision and
  // hash still match. A managed network that appears after a legacy validation leaves the batch
  // unbound. A replaced revision or a different hash counts as changed.
  const std::vector<Case> cases = {
      {"no network then and now", Network::none, Network::none, false, ""},
      {"legacy then and now", Network::legacy, Network::legacy, false, ""},
      {"legacy then, managed now", Network::legacy, Network::n, false, unbound},
      {"same revision", Network::n, Network::n, false, ""},
      {"same revision, other hash", Network::n, Network::n, true, changed},
      {"revision replaced", Network::n, Network::m, false, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    Settings s = catalog_settings(local);
    NetworkCatalog network(s);
    // Applies a network state. For n or m it returns the managed revision to use as the base of
    // the next network activation; for none and legacy it passes the given base through.
    auto set_network = [&](Network which, std::optional<std::string> base) -> std::optional<std::string> {
      if (which == Network::legacy) {
        write_text(s.data_dir() / "store_list.csv", "StoreID\nS1\n");
        write_text(s.data_dir() / "district_list.csv", "DistrictID\nD1\n");
      }
      if (which == Network::n || which == Network::m)
        return activate_network(network, kYear, small_network(3, which == Network::m ? "m" : "n"), base).revision_id;
      return base;
    };
    auto base = set_network(c.validated_against, std::nullopt);
    // demand_batch binds only to an active snapshot, so only the n and m cases produce a bound
    // batch.
    ImportBatch batch = demand_batch(kYear, true, std::nullopt, network.network_snapshot(kYear, false));
    // Keeps N's revision identifier but swaps its hash for 64 zeros, so only the hash comparison
    // can reject the batch.
    if (c.tamper_hash) batch.base_network_hash = std::string(64, '0');
    // Passing N's revision as the base lets M replace N as the active managed network.
    if (c.now != c.validated_against) set_network(c.now, base);
    DataCatalog cat(s);
    cat.publish_import(batch, sources(), canonical("x"));
    if (c.message.empty()) {
      EXPECT_EQ(cat.activate(batch.id).revision_id, batch.revision_id);
    } else {
      EXPECT_EQ(error_message<DataConflict>([&] { cat.activate(batch.id); }), c.message);
      // A rejected activation leaves the batch valid and the year without an active revision.
      EXPECT_EQ(cat.get_import(batch.id).status, ImportStatus::valid);
      EXPECT_EQ(cat.active_revision_id(kYear), std::nullopt);
    }
  }
  // A batch bound to a network revision while the year has no managed network.
  TempDir local;
  Settings s = catalog_settings(local);
  DataCatalog cat(s);
  // Binds the batch to a network revision and hash that this year never activated.
  ImportBatch batch = demand_batch(kYear, true, std::nullopt);
  batch.base_network_revision_id = random_hex_id();
  batch.base_network_hash = std::string(64, 'a');
  cat.publish_import(batch, sources(), canonical("x"));
  // With no managed network to compare against, the bound batch gets the not-found message rather
  // than the changed one.
  EXPECT_EQ(error_message<DataConflict>([&] { cat.activate(batch.id); }), gone);
}

TEST_F(DataCatalogTest, StatusTransitions) {
  // An invalid batch is stored without canonical files and creates no revision folder.
  ImportBatch invalid = demand_batch(kYear, false, std::nullopt);
  EXPECT_EQ(publish(invalid).status, ImportStatus::invalid);
  EXPECT_FALSE(fs::exists(settings.data_imports_dir() / invalid.id / "canonical"));
  EXPECT_EQ(entry_count(settings.data_revisions_dir()), 0u);
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(invalid.id); }),
            "Doğrulama hataları bulunan veri etkinleştirilemez.");
  // An invalid batch may be discarded. After that, activate answers with the discarded message
  // instead of the validation one.
  ImportBatch discarded = catalog.discard(invalid.id);
  EXPECT_EQ(discarded.status, ImportStatus::discarded);
  // Discarding a second time returns the stored record without rewriting it, so updated_at stays
  // the same.
  EXPECT_EQ(catalog.discard(invalid.id).updated_at, discarded.updated_at);
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.activate(invalid.id); }),
            "Vazgeçilmiş içe aktarma etkinleştirilemez.");

  ImportBatch valid = demand_batch(kYear, true, std::nullopt);
  publish(valid);
  catalog.activate(valid.id);
  // A batch that has been activated can no longer be discarded.
  EXPECT_EQ(error_message<DataConflict>([&] { catalog.discard(valid.id); }),
            "Etkinleştirilmiş veri içe aktarması silinemez.");

  // An interrupted activation (pointer written, status not) is completed.
  ImportBatch next = demand_batch(kYear, true, valid.revision_id);
  publish(next, "n");
  // Writes the pointer to next's revision by hand while next's state still says valid. An
  // activation that stops between its two writes leaves exactly this state.
  OJson pointer{{"year", kYear}, {"revision_id", *next.revision_id}, {"source_import_id", next.id},
                {"activated_at", format_timestamp(utc_now())}};
  atomic_write_json(settings.data_active_dir() / "2027.json", pointer);
  // Because the pointer already names next's revision, activate completes the status write and
  // returns the active record.
  EXPECT_EQ(catalog.activate(next.id).revision_id, next.revision_id);
  EXPECT_EQ(catalog.get_import(next.id).status, ImportStatus::activated);
}

// A stop between the two writes of an activation: discard refuses the batch
// whose revision is active, and the start-up recovery sets its status from
// the pointer.
TEST_F(DataCatalogTest, ActivationStoppedBeforeItsStatusIsRepairedAtStartUp) {
  const ImportBatch first = demand_batch(kYear, true, std::nullopt);
  publish(first);
  catalog.activate(first.id);
  const ImportBatch batch = demand_batch(kYear, true, first.revision_id);
  publish(batch, "b");
  // The assertion requires crash_at to report that the activation stopped at the point right after
  // the pointer write.
  ASSERT_TRUE(crash_at("activation_pointer_written", [&] { DataCatalog(settings).activate(batch.id); }));

  // A plain catalog makes no repair: the revision is active, but the batch record still says
  // valid.
  DataCatalog after(settings);
  EXPECT_EQ(after.active_revision_id(kYear), batch.revision_id);
  EXPECT_EQ(after.get_import(batch.id).status, ImportStatus::valid);
  // discard checks the active pointer as well as the status, so the half-activated batch stays
  // protected.
  EXPECT_EQ(error_message<DataConflict>([&] { after.discard(batch.id); }),
            "Etkinleştirilmiş veri içe aktarması silinemez.");

  // With the second constructor argument the catalog sets statuses from the pointer at start-up.
  // The earlier batch keeps its activated status.
  DataCatalog recovered(settings, true);
  EXPECT_EQ(recovered.get_import(batch.id).status, ImportStatus::activated);
  EXPECT_EQ(recovered.get_import(first.id).status, ImportStatus::activated);
}

TEST_F(DataCatalogTest, PublishRefusals) {
  ImportBatch batch = demand_batch(kYear, true, std::nullopt);
  publish(batch);
  // Reusing a batch id conflicts, and the first publish's canonical file keeps its "frequency-a"
  // content.
  EXPECT_EQ(error_message<DataConflict>([&] { publish(batch, "again"); }), "İçe aktarma kimliği zaten kullanılıyor.");
  EXPECT_EQ(read_file(settings.data_imports_dir() / batch.id / "canonical" / "faz4_frakans_2027.xlsx"), "frequency-a");

  ImportBatch one = demand_batch(kYear, true, std::nullopt);
  // A valid batch needs canonical files for both kinds. With only pallet given, the publish fails.
  EXPECT_EQ(error_message<DataCatalogError>([&] {
              catalog.publish_import(one, sources(), std::map<DataKind, std::string>{{DataKind::pallet, "p"}});
            }),
            "Geçerli revizyon için iki kanonik dosya zorunludur.");
  // The failed publish leaves no import folder, no revision folder and nothing in staging.
  EXPECT_FALSE(fs::exists(settings.data_imports_dir() / one.id));
  EXPECT_FALSE(fs::exists(settings.data_revisions_dir() / "2027" / *one.revision_id));
  EXPECT_EQ(entry_count(settings.managed_data_dir() / "staging"), 0u);
}

// ---- reading the active data ------------------------------------------------------------------

TEST_F(DataCatalogTest, DataFolderFallbackForAYearWithoutManagedData) {
  // Without a pointer, the snapshot has no revision id and points at the Data folder names from
  // demand_filename, whether or not those files exist.
  DemandSnapshot snapshot = catalog.demand_snapshot(kYear);
  EXPECT_EQ(snapshot.revision_id, std::nullopt);
  EXPECT_EQ(snapshot.paths.at(DataKind::frequency), settings.data_dir() / "faz4_frakans_2027.xlsx");
  EXPECT_EQ(snapshot.paths.at(DataKind::pallet), settings.data_dir() / "faz4_palet_2027.xlsx");
  // The legacy record lists only files that exist in the Data folder, so its file map starts
  // empty.
  ActiveData active = catalog.get_active(kYear);
  EXPECT_EQ(active.status, "legacy");
  EXPECT_TRUE(active.files.empty());

  write_text(settings.data_dir() / "faz4_palet_2027.xlsx", "legacy-pallet");
  active = catalog.get_active(kYear);
  ASSERT_EQ(active.files.size(), 1u);
  // 13 is the length of "legacy-pallet". The frequency file is still absent, so it is not listed.
  EXPECT_EQ(active.files["pallet"], (ActiveFileInfo{"faz4_palet_2027.xlsx", 13, sha256_bytes("legacy-pallet")}));

  // An empty pointer object counts as no pointer.
  write_text(settings.data_active_dir() / "2027.json", "{}");
  // Both the snapshot and active_revision_id treat the empty pointer this way.
  EXPECT_EQ(catalog.demand_snapshot(kYear).revision_id, std::nullopt);
  EXPECT_EQ(catalog.active_revision_id(kYear), std::nullopt);
}

TEST_F(DataCatalogTest, DamagedActiveDataIsReportedOnRead) {
  ImportBatch batch = demand_batch(kYear, true, std::nullopt);
  publish(batch);
  catalog.activate(batch.id);
  // Removes one canonical workbook from the active revision's folder.
  const fs::path revision = settings.data_revisions_dir() / "2027" / *batch.revision_id;
  fs::remove(revision / "faz4_palet_2027.xlsx");
  // The two readers word the missing-file error differently, but both name the file.
  EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.demand_snapshot(kYear); }),
            "Aktif 2027 revizyonunda dosya eksik: faz4_palet_2027.xlsx");
  EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.get_active(kYear); }),
            "Aktif revizyon dosyası eksik: faz4_palet_2027.xlsx");

  // The pointer names, in turn, a relative path, a 32-character uppercase identifier and null.
  // Each is refused as an invalid revision identifier.
  for (const Json& revision_id : {Json("../../imports/" + batch.id), Json(std::string(32, 'A')), Json(nullptr)}) {
    SCOPED_TRACE(revision_id.dump());
    OJson pointer{{"year", kYear}, {"revision_id", revision_id}, {"source_import_id", batch.id}};
    atomic_write_json(settings.data_active_dir() / "2027.json", pointer);
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.demand_snapshot(kYear); }), "Geçersiz revizyon kimliği.");
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.get_active(kYear); }), "Geçersiz revizyon kimliği.");
  }
  // Valid JSON that is not an object is refused with the pointer's file name.
  write_text(settings.data_active_dir() / "2027.json", "[1, 2]");
  EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.demand_snapshot(kYear); }),
            "Katalog kaydı nesne biçiminde değil: 2027.json");
  // Truncated JSON is a read error. Only the prefix is checked, because the parser's own text
  // follows it.
  write_text(settings.data_active_dir() / "2027.json", "{\"year\": ");
  EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.get_active(kYear); }).rfind("Katalog kaydı okunamadı: 2027.json: ", 0),
            0u);
}

TEST_F(DataCatalogTest, ActiveYearsIgnoreOtherFiles) {
  // Only 2030.json counts: notes.json names no year, 1999 and 2101 lie outside 2000–2100, and
  // 2028.txt has the wrong extension. Listing goes by file name, so the "{}" content does not drop
  // 2030.
  for (const char* name : {"notes.json", "1999.json", "2101.json", "2030.json", "2028.txt"})
    write_text(settings.data_active_dir() / name, "{}");
  EXPECT_EQ(catalog.list_active_years(), std::vector<int>{2030});
}

TEST_F(DataCatalogTest, PathShapedIdentifiersAreRefusedBeforeAnyPathIsBuilt) {
  // get_import, discard, activate and publish each refuse every path-shaped identifier, and
  // publish also refuses one given as a revision identifier.
  for (const auto& id : path_shaped_ids()) {
    SCOPED_TRACE(id);
    const std::string message = "Geçersiz içe aktarma kimliği.";
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.get_import(id); }), message);
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.discard(id); }), message);
    EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.activate(id); }), message);
    ImportBatch batch = demand_batch(kYear, true, std::nullopt);
    batch.id = id;
    EXPECT_EQ(error_message<ImportNotFound>([&] { publish(batch); }), message);
    ImportBatch bad_revision = demand_batch(kYear, true, std::nullopt);
    bad_revision.revision_id = id;
    EXPECT_EQ(error_message<ImportNotFound>([&] { publish(bad_revision); }), "Geçersiz revizyon kimliği.");
  }
  // After every refusal the managed subfolders are still empty, so no path was ever built from a
  // bad identifier.
  for (const char* sub : {"imports", "states", "revisions", "staging"})
    EXPECT_EQ(entry_count(settings.managed_data_dir() / sub), 0u) << sub;
  // A well-formed but unknown identifier gets the not-found message, not the invalid one.
  EXPECT_EQ(error_message<ImportNotFound>([&] { catalog.get_import(random_hex_id()); }),
            "İçe aktarma kaydı bulunamadı.");
  // Every read that takes a year refuses the years just outside 2000–2100.
  for (int year : {1999, 2101}) {
    EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.demand_snapshot(year); }),
              "Yıl 2000–2100 aralığında olmalıdır.");
    EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.get_active(year); }),
              "Yıl 2000–2100 aralığında olmalıdır.");
    EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.active_revision_id(year); }),
              "Yıl 2000–2100 aralığında olmalıdır.");
  }
}

TEST_F(DataCatalogTest, ChangedRevisionFilesFailTheirManifest) {
  ImportBatch batch = demand_batch(kYear, true, std::nullopt);
  publish(batch);
  // The file is changed after publish and before activate.
  const fs::path revision = settings.data_revisions_dir() / "2027" / *batch.revision_id;
  // Same size, other content: only the digest tells.
  write_text(revision / "faz4_palet_2027.xlsx", "pallet-b");
  // "pallet-b" has the same 8 bytes as "pallet-a", so activate must compare each file with its
  // manifest digest.
  EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.activate(batch.id); }),
            "Revizyon dosyası bütünlük kontrolünden geçemedi: faz4_palet_2027.xlsx");
  write_text(revision / "faz4_palet_2027.xlsx", "pallet-a");
  // With the bytes restored, activation passes the check.
  catalog.activate(batch.id);
  EXPECT_EQ(catalog.demand_snapshot(kYear).revision_id, batch.revision_id);
  // The added newline changes the size and the digest. demand_snapshot checks the manifest too and
  // reports with its own message.
  write_text(revision / "faz4_frakans_2027.xlsx", "frequency-a\n");
  EXPECT_EQ(error_message<DataCatalogError>([&] { catalog.demand_snapshot(kYear); }),
            "Aktif 2027 revizyonunun dosyası bütünlük kontrolünden geçemedi: faz4_frakans_2027.xlsx");
}

TEST_F(DataCatalogTest, CrashBetweenStagingAndRenameLeavesNoVisibleRevision) {
  // The publish stops after staging, before the revision folder is renamed into place, or before
  // the import folder is.
  for (const std::string point : {"import_staged", "before_revision_rename", "before_import_rename"}) {
    SCOPED_TRACE(point);
    TempDir local;
    Settings s = catalog_settings(local);
    ImportBatch batch = demand_batch(kYear, true, std::nullopt);
    ASSERT_TRUE(crash_at(point, [&] { DataCatalog(s).publish_import(batch, sources(), canonical("x")); }));
    DataCatalog cat(s);
    // After each stop the batch is unknown, no revision is active, and the snapshot falls back to
    // the Data folder.
    EXPECT_EQ(error_message<ImportNotFound>([&] { cat.get_import(batch.id); }), "İçe aktarma kaydı bulunamadı.");
    EXPECT_EQ(cat.active_revision_id(kYear), std::nullopt);
    EXPECT_EQ(cat.demand_snapshot(kYear).revision_id, std::nullopt);

    // The next publish of the same upload, with a fresh revision identifier, succeeds.
    ImportBatch retry = batch;
    // Only the revision identifier is renewed. The batch id is reused, so the stopped publish did
    // not claim it.
    retry.revision_id = random_hex_id();
    EXPECT_EQ(cat.publish_import(retry, sources(), canonical("x")), retry);
    EXPECT_EQ(cat.activate(retry.id).revision_id, retry.revision_id);
  }
}

TEST_F(DataCatalogTest, KillInsideTheStateWriteLeavesNoTornRecord) {
  ImportBatch batch = demand_batch(kYear, true, std::nullopt);
  // The publish is stopped at a hook inside the state write.
  ASSERT_TRUE(crash_at(std::vector<std::string>{"before_state_write", "exclusive_write_created"},
                       [&] { DataCatalog(settings).publish_import(batch, sources(), canonical("x")); }));
  // The state record is absent, not empty: the batch is unknown rather than unreadable for ever.
  EXPECT_FALSE(fs::exists(settings.data_import_states_dir() / (batch.id + ".json")));
  // A fresh catalog reports the batch as not found, the same outcome as a publish that never
  // started.
  DataCatalog cat(settings);
  EXPECT_EQ(error_message<ImportNotFound>([&] { cat.get_import(batch.id); }), "İçe aktarma kaydı bulunamadı.");
}

TEST(CatalogErrors, KindsAndStatuses) {
  const ImportNotFound not_found("x");
  const DataConflict conflict("y");
  const DataCatalogError base("z");
  // Not-found errors map to HTTP 404. Conflicts and plain catalog errors both map to 409.
  EXPECT_EQ(catalog_error_status(not_found), 404);
  EXPECT_EQ(catalog_error_status(conflict), 409);
  EXPECT_EQ(catalog_error_status(base), 409);
  EXPECT_STREQ(not_found.kind(), "ImportNotFound");
  EXPECT_STREQ(conflict.kind(), "DataConflict");
  EXPECT_STREQ(base.kind(), "DataCatalogError");
  EXPECT_EQ(demand_filename(DataKind::frequency, 2026), "faz4_frakans_2026.xlsx");
  EXPECT_EQ(demand_filename(DataKind::pallet, 2030), "faz4_palet_2030.xlsx");
}

}  // namespace
}  // namespace velotrasan
