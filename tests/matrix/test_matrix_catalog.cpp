// Jobs, publication, activation, verification damage, recovery and the
// older project matrices.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/matrix/matrix_fixtures.h"

namespace velotrasan::matrix::testing {
namespace {

using Catalog = MatrixFixture;

// Reads a catalog JSON file through the library's own reader, so the tests parse files the same
// way the catalog does.
Json read_json(const fs::path& p) { return read_json_file(p); }
// Writes the JSON indented by two with a trailing newline, so an edited file still parses and
// differs only in the fields a test changes.
void write_json(const fs::path& p, const Json& j) { write_text(p, j.dump(2) + "\n"); }

// ---- jobs -----------------------------------------------------------------------------

TEST_F(Catalog, CreateJobWritesManifestAndInitialState) {
  // Creating a job writes three things: its folder with an empty work directory, its manifest, and
  // a separate state file under states/<id>.json.
  MatrixCatalog catalog(settings_);
  const MatrixJob job = catalog.create_job(job_record());
  const fs::path dir = settings_.matrix_data_dir() / "jobs" / job.id;
  EXPECT_TRUE(fs::is_directory(dir / "work"));
  const std::string manifest_text = slurp(dir / "manifest.json");
  // Manifest text always ends with a newline.
  EXPECT_EQ(manifest_text.back(), '\n');
  const Json manifest = Json::parse(manifest_text);
  // The manifest holds 14 keys. The state repeats each of them with the same value and adds the
  // checkpoint fields.
  EXPECT_EQ(manifest.size(), 14u);
  const Json state = read_json(settings_.matrix_data_dir() / "states" / (job.id + ".json"));
  for (auto it = manifest.begin(); it != manifest.end(); ++it) EXPECT_EQ(state[it.key()], it.value()) << it.key();
  // A new job has no finished block ranges and has seen no data version, and that version is null.
  EXPECT_EQ(state["completed_block_ranges"], Json::array());
  EXPECT_EQ(state["data_version_seen"], false);
  EXPECT_TRUE(state["data_version"].is_null());
  // Creating a job whose identifier already exists is refused instead of overwriting it.
  EXPECT_EQ(catalog_error_of([&] { catalog.create_job(job); }), "Matris işi kimliği zaten kullanılıyor.");
}

TEST_F(Catalog, IdentifierRefusals) {
  MatrixCatalog catalog(settings_);
  // A 31-character id, an upper-case 32-character id, and a path-climbing id of 32 characters all
  // get the invalid-identifier message, before any file is looked up.
  for (const std::string& id : {std::string(31, 'a'), std::string(32, 'A'), std::string("../") + std::string(29, 'a')}) {
    try {
      catalog.get_job(id);
      ADD_FAILURE() << id;
    } catch (const MatrixJobNotFound& e) {
      EXPECT_STREQ(e.what(), "Geçersiz matris işi kimliği.");
    }
  }
  try {
    // A well-formed identifier with no job behind it gets the separate not-found message.
    catalog.get_job(random_hex_id());
    ADD_FAILURE();
  } catch (const MatrixJobNotFound& e) {
    EXPECT_STREQ(e.what(), "Matris işi bulunamadı.");
  }
  // Year 1999 lies below the accepted range, so get_active refuses it before reading any pointer.
  EXPECT_EQ(catalog_error_of([&] { catalog.get_active(1999, std::nullopt); }), "Yıl 2000–2100 aralığında olmalıdır.");
}

TEST_F(Catalog, StateThatDiffersFromTheManifestIsRefusedAndNotListed) {
  MatrixCatalog catalog(settings_);
  const MatrixJob good = catalog.create_job(job_record());
  const MatrixJob bad = catalog.create_job(job_record());
  const fs::path state_path = settings_.matrix_data_dir() / "states" / (bad.id + ".json");
  Json state = read_json(state_path);
  // Changing config in the state file alone makes the state disagree with the manifest, which
  // fixes the job's immutable fields.
  state["config"]["block_size"] = 10;
  write_json(state_path, state);
  EXPECT_EQ(catalog_error_of([&] { catalog.get_job(bad.id); }),
            "Matris işi kaydı geçersiz: Matris işi değişmez alanı doğrulanamadı: config");
  // A state file that does not parse, like a state that disagrees with its manifest, is left out
  // of list_jobs instead of failing the whole list.
  write_text(settings_.matrix_data_dir() / "states" / (random_hex_id() + ".json"), "{not json");
  const auto jobs = catalog.list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, good.id);
}

TEST_F(Catalog, UpdateJobRefusesImmutableFields) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = catalog.create_job(job_record());
  // Year, revision id, config and network hash cannot be updated, even to null, because the
  // manifest fixes them.
  for (const char* key : {"year", "matrix_revision_id", "config", "network_hash"})
    EXPECT_EQ(catalog_error_of([&] { catalog.update_job(job.id, Json{{key, nullptr}}); }),
              "Matris işinin değişmez alanları güncellenemez.")
        << key;
  // Status and cancel_requested are mutable, and both changes persist.
  const MatrixJob updated = catalog.update_job(job.id, Json{{"status", "running"}, {"cancel_requested", true}});
  EXPECT_EQ(updated.status, MatrixJobStatus::running);
  EXPECT_TRUE(catalog.get_job(job.id).cancel_requested);
  // An unknown status value fails validation and leaves the stored status as it was.
  EXPECT_THROW(catalog.update_job(job.id, Json{{"status", "exploded"}}), RecordValidationError);
  EXPECT_EQ(catalog.get_job(job.id).status, MatrixJobStatus::running);
}

TEST_F(Catalog, ListJobsNewestFirstAndByYear) {
  MatrixCatalog catalog(settings_);
  MatrixJob older = job_record();
  // The older job is dated two hours back, so the order is set by created_at and not by creation
  // order.
  older.created_at = utc_now() - std::chrono::hours(2);
  MatrixJob newer = job_record();
  MatrixJob other_year = job_record();
  other_year.year = 2027;
  catalog.create_job(older);
  catalog.create_job(newer);
  catalog.create_job(other_year);
  // Filtering by year drops the 2027 job. Within a year, the newest job comes first.
  const auto jobs = catalog.list_jobs(kYear);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, newer.id);
  EXPECT_EQ(jobs[1].id, older.id);
  EXPECT_EQ(catalog.list_jobs().size(), 3u);
}

TEST_F(Catalog, ConfigRulesAndMigration) {
  struct Case {
    const char* name;
    Json config;
    std::string error;  // empty: valid
    std::string basis;
    bool declared;
  };
  // A minimal valid config with no source, basis or declaration keys, which each case then
  // extends.
  const Json base = {{"base_url", "http://127.0.0.1:5000"}, {"profile", "driving"}, {"block_size", 25},
                     {"timeout_seconds", 30}, {"retry_limit", 2}};
  // Copies the base and lets the case's keys override or add to it.
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };
  // A config without a source is calculated and gets the local basis without a declaration. The
  // older persistence_authorized key on an import becomes importer_declaration with the
  // declaration set. "?" accepts any validation failure without checking its text: here, a block
  // size above the limit.
  const std::vector<Case> cases = {
      {"calculated, no basis", base, "", "local_osrm", false},
      {"imported, older authorisation key",
       with({{"source", "imported"}, {"persistence_authorized", true}}), "", "importer_declaration", true},
      {"imported without declaration", with({{"source", "imported"}}),
       "Harici import için kullanıcı saklama hakkı beyanı zorunludur.", "", false},
      {"calculated with declaration", with({{"authorization_declared_by_importer", true}}),
       "Hesaplanan OSRM işi yerel saklama temelini kullanmalıdır.", "", false},
      {"calculated with importer basis", with({{"persistence_basis", "importer_declaration"}}),
       "Hesaplanan OSRM işi yerel saklama temelini kullanmalıdır.", "", false},
      {"block size 51", with({{"block_size", 51}}), "?", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const MatrixJobConfig cfg = record_io::build<MatrixJobConfig>(c.config);
      EXPECT_TRUE(c.error.empty());
      // For valid configs the derived basis and the declaration flag are checked, which covers the
      // migration of the older key.
      EXPECT_EQ(cfg.persistence_basis, std::optional<std::string>(c.basis));
      EXPECT_EQ(cfg.authorization_declared_by_importer, c.declared);
    } catch (const RecordValidationError& e) {
      ASSERT_FALSE(c.error.empty()) << e.what();
      if (c.error != "?") {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(Catalog, CheckpointDataVersionRules) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = catalog.create_job(job_record());
  // Any well-formed hash will do here. Only the data version passed with it matters in the first
  // half of the test.
  const std::string h = sha256_bytes("x");
  // The first checkpoint fixes the job's data version as "a". Every later block must report the
  // same value.
  catalog.checkpoint(job.id, block_key(0), h, job.progress, std::string("a"));
  EXPECT_EQ(catalog_error_of([&] { catalog.checkpoint(job.id, block_key(1), h, job.progress, std::string("b")); }),
            "OSRM data_version bloklar arasında değişti; iş durduruldu.");
  // The refused checkpoint wrote nothing, so only the first block is recorded.
  EXPECT_EQ(catalog.checkpoint_state(job.id).blocks.completed(), 1u);  // nothing written
  // A hash that is not 64 lower-case hex characters is refused, even when the data version
  // matches.
  EXPECT_EQ(catalog_error_of([&] { catalog.checkpoint(job.id, block_key(1), "ABC", job.progress, std::string("a")); }),
            "Matris blok checkpoint karması geçersiz.");

  const MatrixJob nulls = catalog.create_job(job_record());
  // Blocks checkpointed with no data version keep the job's version unset.
  catalog.checkpoint(nulls.id, block_key(0), h, nulls.progress, std::nullopt);
  catalog.checkpoint(nulls.id, block_key(1), h, nulls.progress, std::nullopt);
  const CheckpointState state = catalog.checkpoint_state(nulls.id);
  EXPECT_EQ(state.blocks.completed(), 2u);
  EXPECT_FALSE(state.data_version.has_value());
  // A version appearing after blocks were stored without one counts as a change, just like a
  // different value.
  EXPECT_EQ(catalog_error_of([&] { catalog.checkpoint(nulls.id, block_key(2), h, nulls.progress, std::string("a")); }),
            "OSRM data_version bloklar arasında değişti; iş durduruldu.");

  // The key has the right form but names no block of the job's plan, so it is refused as an
  // invalid checkpoint record.
  EXPECT_EQ(catalog_error_of([&] { catalog.checkpoint(nulls.id, "ss:0:1:0:1", h, nulls.progress, std::nullopt); }),
            "Matris işi checkpoint kaydı geçersiz.");  // no block of the plan
}

// The state lists finished blocks as ordinal ranges; their hashes lie in the
// block hash file beside it.
TEST_F(Catalog, CheckpointsAreStoredCompactly) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = catalog.create_job(job_record());
  const fs::path state_path = settings_.matrix_data_dir() / "states" / (job.id + ".json");
  // Ordinals 0 and 2 give the half-open ranges [0,1) and [2,3).
  catalog.checkpoint_blocks(job.id, {{0, sha256_bytes("a")}, {2, sha256_bytes("c")}}, job.progress, std::nullopt);
  EXPECT_EQ(read_json(state_path)["completed_block_ranges"], Json::parse("[[0, 1], [2, 3]]"));
  EXPECT_FALSE(read_json(state_path).contains("completed_blocks"));
  // The hash file stores one 32-byte raw digest per ordinal, up to the highest finished one.
  // Ordinals 0–2 take 96 bytes, and slot 1 stays unused.
  EXPECT_EQ(fs::file_size(settings_.matrix_data_dir() / "states" / (job.id + ".blocks")), 3u * 32u);
  const CheckpointState state = catalog.checkpoint_state(job.id);
  EXPECT_EQ(state.blocks.completed(), 2u);
  EXPECT_EQ(state.blocks.hash(2), sha256_bytes("c"));
  EXPECT_FALSE(state.blocks.done(1));

  // Refused in turn: a range needing a fourth slot in a three-slot file; an empty range; ranges
  // out of order; ranges that touch and should have been merged; a negative start; a one-element
  // range; and an object instead of a list.
  const std::vector<std::string> broken = {"[[0, 4]]", "[[1, 1]]", "[[2, 3], [0, 1]]", "[[0, 1], [1, 2]]",
                                           "[[-1, 1]]", "[[0]]", "{}"};
  for (const std::string& ranges : broken) {
    Json raw = read_json(state_path);
    raw["completed_block_ranges"] = Json::parse(ranges);
    write_json(state_path, raw);
    EXPECT_EQ(catalog_error_of([&] { catalog.checkpoint_state(job.id); }), "Matris işi checkpoint kaydı geçersiz.")
        << ranges;
  }
  Json raw = read_json(state_path);
  // [0,3) needs three 32-byte slots. Cutting the file to 64 bytes leaves two, so the state no
  // longer matches its hash file.
  raw["completed_block_ranges"] = Json::parse("[[0, 3]]");
  write_json(state_path, raw);
  fs::resize_file(settings_.matrix_data_dir() / "states" / (job.id + ".blocks"), 64);
  EXPECT_EQ(catalog_error_of([&] { catalog.checkpoint_state(job.id); }), "Matris işi checkpoint kaydı geçersiz.");
}

// State files written with one entry per block are read and converted at
// their next checkpoint.
TEST_F(Catalog, OlderPerBlockStatesAreReadAndConverted) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = catalog.create_job(job_record());
  const fs::path state_path = settings_.matrix_data_dir() / "states" / (job.id + ".json");
  Json raw = read_json(state_path);
  raw.erase("completed_block_ranges");
  // The older form maps each finished block key to its hex digest, here block 1 only.
  raw["completed_blocks"] = Json{{block_key(1), sha256_bytes("b")}};
  write_json(state_path, raw);
  EXPECT_EQ(catalog.checkpoint_state(job.id).blocks.hash(1), sha256_bytes("b"));

  // The next checkpoint rewrites the state as ranges. Ordinals 0 and 1 merge into [0,2), and the
  // older map is dropped.
  catalog.checkpoint(job.id, block_key(0), sha256_bytes("a"), job.progress, std::nullopt);
  const Json converted = read_json(state_path);
  EXPECT_FALSE(converted.contains("completed_blocks"));
  EXPECT_EQ(converted["completed_block_ranges"], Json::parse("[[0, 2]]"));
  const CheckpointState state = catalog.checkpoint_state(job.id);
  EXPECT_EQ(state.blocks.hash(0), sha256_bytes("a"));
  EXPECT_EQ(state.blocks.hash(1), sha256_bytes("b"));

  // Under the older form, a digest of the wrong length or a key that names no planned block makes
  // the whole state invalid.
  for (const Json& entries : {Json{{block_key(0), "short"}}, Json{{"ss:0", sha256_bytes("a")}}}) {
    raw["completed_blocks"] = entries;
    write_json(state_path, raw);
    EXPECT_EQ(catalog_error_of([&] { catalog.checkpoint_state(job.id); }), "Matris işi checkpoint kaydı geçersiz.");
  }
}

// ---- completion and publication ---------------------------------------------------------------

TEST_F(Catalog, CompletionPublishesASealedRevision) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = ready_job(catalog);
  // Completion verifies the finished work, publishes it as a revision folder and moves the job to
  // completed at 100 percent.
  const MatrixJob done = catalog.complete_job(job.id, network_);
  EXPECT_EQ(done.status, MatrixJobStatus::completed);
  EXPECT_EQ(done.progress.percent, 100.0);
  EXPECT_EQ(done.progress.phase, "completed");
  EXPECT_TRUE(done.quality.valid);
  EXPECT_TRUE(done.completed_at.has_value());

  const fs::path folder = revision_folder(job);
  const fs::path work = catalog.work_dir(job.id);
  const std::string manifest_text = slurp(folder / "manifest.json");
  EXPECT_EQ(manifest_text.back(), '\n');
  const Json m = Json::parse(manifest_text);
  // Schema 2 manifests bind the revision to its job, both identifier orders, the coordinates, and
  // a matrix hash over the network hash and the folder's files.
  EXPECT_EQ(m["schema_version"], 2);
  EXPECT_EQ(m["revision_id"], job.matrix_revision_id);
  EXPECT_EQ(m["source_job_id"], job.id);
  EXPECT_EQ(m["store_order_hash"], expected_order_hash({"A", "B", "C"}));
  EXPECT_EQ(m["district_order_hash"], expected_order_hash({"X", "Y"}));
  EXPECT_EQ(m["coordinate_hash"], expected_coordinate_hash(stores_, districts_));
  EXPECT_EQ(m["matrix_hash"], expected_matrix_hash(network_hash_, folder));
  // Each published file is byte-identical to its work copy and is recorded with its digest and
  // size. The equal modification times show it was not rewritten during publication.
  for (const auto& [key, name] : file_table()) {
    EXPECT_EQ(slurp(folder / name), slurp(work / name)) << name;
    EXPECT_EQ(m["files"][key]["sha256"], sha256_file(folder / name));
    EXPECT_EQ(m["files"][key]["size_bytes"], fs::file_size(folder / name));
    EXPECT_EQ(fs::last_write_time(folder / name), fs::last_write_time(work / name));
  }
  // ds arrays have districts as rows and stores as columns, giving 2×3. sd arrays have districts
  // as columns, so their column hash is the district order.
  EXPECT_EQ(m["files"]["ds_duration"]["shape"], Json::array({2, 3}));
  EXPECT_EQ(m["files"]["sd_distance"]["column_id_hash"], expected_order_hash({"X", "Y"}));
  EXPECT_EQ(m["files"]["district_ids"]["order_hash"], expected_order_hash({"X", "Y"}));
  const Json& p = m["provider_provenance"];
  EXPECT_EQ(p.size(), 10u);
  EXPECT_EQ(p["data_version"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(p["source_timestamp_available"], true);
  EXPECT_EQ(p["dataset_identity_basis"], "unknown");
  EXPECT_EQ(p["dataset_identity_verified"], false);
  EXPECT_EQ(p["persistence_basis"], "local_osrm");
  // Nothing is left in staging.
  EXPECT_TRUE(fs::is_empty(settings_.matrix_data_dir() / "staging"));
  EXPECT_NO_THROW(catalog.verified_revision(kYear, job.matrix_revision_id));
}

TEST_F(Catalog, CompletionRefusalTable) {
  struct Case {
    const char* name;
    std::function<void(MatrixCatalog&, const MatrixJob&)> damage;
    std::string message;
  };
  // Each case damages a ready job in one way: a wrong status, an identifier order or file layout,
  // failing array values, or a progress total one block larger than the checkpoints cover.
  const std::vector<Case> cases = {
      {"not running", [](MatrixCatalog& c, const MatrixJob& j) { c.update_job(j.id, Json{{"status", "paused"}}); },
       "Yalnız çalışan matris işi tamamlanabilir."},
      {"identifier order differs",
       [](MatrixCatalog& c, const MatrixJob& j) { write_ids(c.work_dir(j.id) / "store_ids.csv", "StoreID", {"B", "A", "C"}); },
       "Matris kimlik sırası etkin ağ roster sırasıyla eşleşmiyor."},
      {"identifier file with two columns",
       [](MatrixCatalog& c, const MatrixJob& j) {
         write_text(c.work_dir(j.id) / "store_ids.csv", "StoreID,Name\nA,a\nB,b\nC,c\n");
       },
       "Kimlik dosyası tek kolonlu değil: store_ids.csv"},
      {"duplicate identifier",
       [](MatrixCatalog& c, const MatrixJob& j) { write_ids(c.work_dir(j.id) / "district_ids.csv", "DistrictID", {"X", "X"}); },
       "Kimlik sırası boş/yinelenen kayıt içeriyor: district_ids.csv"},
      {"quality gate",
       [](MatrixCatalog& c, const MatrixJob& j) {
         // The diagonal is 1 and column 2 is -3 off the diagonal, so the gate reports both
         // failures, in order, in one message.
         write_array(c.work_dir(j.id) / "ss_distance_km.npy", 3, 3,
                     [](std::size_t i, std::size_t k) { return i == k ? 1.0 : (k == 2 ? -3.0 : 1.0); });
       },
       "Matris kalite kapısından geçemedi: ss_distance: negatif değer; ss_distance: köşegen sıfır değil"},
      {"missing block",
       [this](MatrixCatalog& c, const MatrixJob& j) {
         MatrixProgress p = j.progress;
         // Raising total_blocks past the plan size means one expected block can never have a
         // checkpoint.
         p.total_blocks = static_cast<std::int64_t>(plan().size()) + 1;
         c.update_job(j.id, Json{{"progress", Json::parse(p.to_json().dump())}});
       },
       "Matris işi tüm beklenen blok checkpoint'lerini içermiyor."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatrixCatalog catalog(settings_);
    const MatrixJob job = ready_job(catalog);
    c.damage(catalog, job);
    EXPECT_EQ(catalog_error_of([&] { catalog.complete_job(job.id, network_); }), c.message);
    // Every refusal happens before publication, so no revision folder exists afterwards.
    EXPECT_FALSE(fs::exists(revision_folder(job)));
  }
}

TEST_F(Catalog, CompletionRefusesAChangedNetwork) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = ready_job(catalog);
  NetworkSnapshot other = network_;
  // A different network hash is caught by comparison with the job's immutable fields.
  other.network_hash = sha256_bytes("other");
  EXPECT_EQ(catalog_error_of([&] { catalog.complete_job(job.id, other); }),
            "Tamamlama anında etkin ağ matris işiyle eşleşmiyor.");
  // Same revision and hash, but a coordinate moved in the master file.
  Roster moved = stores_;
  // The revision id and hash stay the same but a store coordinate moves. The refusal shows
  // completion rereads the master files and compares their order and coordinates.
  moved.coords[1].first = 41.5;
  const NetworkSnapshot edited =
      write_network(tmp_ / "edited", kYear, moved, districts_, network_revision_, network_hash_);
  EXPECT_EQ(catalog_error_of([&] { catalog.complete_job(job.id, edited); }),
            "Etkin ağ sıra/koordinat kimliği matris işiyle eşleşmiyor.");
}

TEST_F(Catalog, CompletionAfterAnInterruptedPublicationDoesNotPublishAgain) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = ready_job(catalog);
  catalog.complete_job(job.id, network_);
  const std::string manifest_before = slurp(revision_folder(job) / "manifest.json");
  // The state update after the rename was lost.
  catalog.update_job(job.id, Json{{"status", "running"}});
  // Completing again finds the published revision and only completes the job. The manifest bytes
  // show nothing was published a second time.
  const MatrixJob again = catalog.complete_job(job.id, network_);
  EXPECT_EQ(again.status, MatrixJobStatus::completed);
  EXPECT_EQ(slurp(revision_folder(job) / "manifest.json"), manifest_before);
}

// ---- activation and the active view ---------------------------------------------------------

TEST_F(Catalog, ActivationWritesAnEightKeyPointer) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = ready_job(catalog);
  catalog.complete_job(job.id, network_);
  // Activation works only on a completed job. It writes the year's pointer file and marks the job
  // active.
  const ActiveMatrix active = catalog.activate(job.id, network_);
  EXPECT_EQ(active.status, "active");
  EXPECT_EQ(active.revision_id, job.matrix_revision_id);
  EXPECT_EQ(active.files.size(), 8u);
  EXPECT_EQ(active.store_count, 3);
  EXPECT_EQ(active.message, "Altı yönlü distance/duration matrisi etkin ve ağ hash'iyle eşleşiyor.");
  const std::string text = slurp(pointer_file());
  EXPECT_EQ(text.back(), '\n');
  const Json pointer = Json::parse(text);
  // The pointer has exactly eight keys. It binds the manifest's digest and the matrix hash, so
  // later reads can detect changes to either.
  EXPECT_EQ(pointer.size(), 8u);
  EXPECT_EQ(pointer["manifest_sha256"], sha256_file(revision_folder(job) / "manifest.json"));
  EXPECT_EQ(pointer["matrix_hash"], expected_matrix_hash(network_hash_, revision_folder(job)));
  const MatrixJob stored = catalog.get_job(job.id);
  EXPECT_EQ(stored.status, MatrixJobStatus::active);
  // The job's activation time and the pointer's activated_at come from the same timestamp.
  EXPECT_EQ(format_timestamp(*stored.activated_at), pointer["activated_at"]);

  const MatrixSnapshot snap = catalog.matrix_snapshot(network_);
  EXPECT_EQ(snap.status, "active");
  // A snapshot gives the readers paths inside the revision folder itself, not the job's work
  // folder.
  EXPECT_EQ(snap.sd_duration_path, revision_folder(job) / "sd_duration_seconds.npy");
  EXPECT_EQ(snap.manifest_sha256, pointer["manifest_sha256"].get<std::string>());
}

TEST_F(Catalog, ActivatingBAfterAKeepsBothActive) {
  MatrixCatalog catalog(settings_);
  // Both jobs come from the same fixture, so their published bytes are the same.
  const MatrixJob a = active_job(catalog);
  const MatrixJob b = active_job(catalog);
  // Activating b does not demote a: both jobs keep the active status, and only the pointer decides
  // which revision is in use.
  EXPECT_EQ(catalog.get_job(a.id).status, MatrixJobStatus::active);
  EXPECT_EQ(catalog.get_job(b.id).status, MatrixJobStatus::active);
  EXPECT_EQ(read_json(pointer_file())["revision_id"], b.matrix_revision_id);
  // An equivalent job is looked up by year, network revision, network hash and matrix hash. Among
  // several matches the newest is returned.
  const auto equivalent = catalog.find_equivalent_job(
      kYear, network_revision_, network_hash_, read_json(pointer_file())["matrix_hash"].get<std::string>());
  ASSERT_TRUE(equivalent.has_value());
  EXPECT_EQ(equivalent->id, b.id);  // newest first; both hold the same bytes
}

TEST_F(Catalog, ActivationRefusals) {
  MatrixCatalog catalog(settings_);
  const MatrixJob running = ready_job(catalog);
  // A job still running has no revision to point at, so activation is refused.
  EXPECT_EQ(catalog_error_of([&] { catalog.activate(running.id, network_); }),
            "Yalnız tamamlanmış matris işi etkinleştirilebilir.");
  catalog.complete_job(running.id, network_);
  NetworkSnapshot replaced = network_;
  replaced.revision_id = random_hex_id();
  // The job was bound to another network revision, so activation is refused and no pointer is
  // written.
  EXPECT_EQ(catalog_error_of([&] { catalog.activate(running.id, replaced); }),
            "Etkin ağ işi başladıktan sonra değişti; matris bu ağ revizyonunda etkinleştirilemez.");
  EXPECT_FALSE(fs::exists(pointer_file()));
}

TEST_F(Catalog, ANewNetworkMakesTheMatrixStale) {
  MatrixCatalog catalog(settings_);
  active_job(catalog);
  NetworkSnapshot next = network_;
  next.revision_id = random_hex_id();
  next.network_hash = sha256_bytes("next");
  // A network with a new revision and hash makes the stored pointer stale instead of an error.
  // With no network at all it is stale too.
  const ActiveMatrix active = catalog.get_active(kYear, next);
  EXPECT_EQ(active.status, "stale");
  EXPECT_EQ(active.message, "Matris etkin ağ revizyonuyla eşleşmiyor; yeniden hesaplanmalıdır.");
  EXPECT_EQ(catalog.get_active(kYear, std::nullopt).status, "stale");
  // Unlike get_active, matrix_snapshot refuses a stale pointer outright.
  EXPECT_EQ(catalog_error_of([&] { catalog.matrix_snapshot(next); }),
            "Etkin matris ile etkin ağ revizyonu/hash'i eşleşmiyor.");
}

TEST_F(Catalog, OneRequestHashesAnUnchangedRevisionOnce) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = ready_job(catalog);
  catalog.complete_job(job.id, network_);
  // DigestMemo counts the files it actually hashed. Activation verifies the revision and then
  // reports it, yet each of the nine files is hashed only once.
  DigestMemo activation;
  catalog.activate(job.id, network_, &activation);  // verifies, then shows the active matrix
  EXPECT_EQ(activation.files_hashed(), 9u);          // eight files and the manifest
  DigestMemo readiness;
  // Three calls sharing one memo still hash nine files in total, so hashing happens once per memo,
  // not once per call.
  catalog.get_active(kYear, network_, &readiness);
  catalog.matrix_snapshot(network_, &readiness);
  catalog.verified_job_revision(job.id, &readiness);
  EXPECT_EQ(readiness.files_hashed(), 9u);
  DigestMemo fresh;
  // A fresh memo keeps no digests from before, so the same nine files are hashed again.
  catalog.matrix_snapshot(network_, &fresh);
  EXPECT_EQ(fresh.files_hashed(), 9u);
}

// ---- damage -------------------------------------------------------------------------------------

// Each altered pointer field, seen by get_active and by matrix_snapshot.
TEST_F(Catalog, PointerDamageTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
    // What matrix_snapshot says: "=" the same message, "binding" its own
    // binding message, "" no refusal (it does not compare these fields).
    std::string snapshot = "=";
  };
  // The refusal matrix_snapshot gives when the pointer does not match the network or the manifest
  // digest.
  const std::string binding = "Etkin matris ile etkin ağ revizyonu/hash'i eşleşmiyor.";
  const std::string other_id = random_hex_id();
  // Each case edits one pointer field. Snapshot ignores mismatched source job and network revision
  // ids, and reports mismatched hashes and manifest digest with its binding message.
  const std::vector<Case> cases = {
      {"extra key", [](Json& p) { p["note"] = 1; }, "Etkin matris işaretçisi şeması geçersiz."},
      {"missing key", [](Json& p) { p.erase("matrix_hash"); }, "Etkin matris işaretçisi şeması geçersiz."},
      {"empty object", [](Json& p) { p = Json::object(); }, "Etkin matris işaretçisi şeması geçersiz."},
      {"year", [](Json& p) { p["year"] = 2027; }, "Etkin matris işaretçisi yılı geçersiz."},
      {"year as text", [](Json& p) { p["year"] = "2026"; }, "Etkin matris işaretçisi yılı geçersiz."},
      {"revision_id malformed", [](Json& p) { p["revision_id"] = "ABC"; }, "Geçersiz matris revizyonu kimliği."},
      {"revision_id unknown", [&](Json& p) { p["revision_id"] = other_id; }, "Matris revizyon manifesti bulunamadı."},
      {"source_job_id malformed", [](Json& p) { p["source_job_id"] = 7; }, "Geçersiz kaynak matris işi kimliği."},
      {"source_job_id other", [&](Json& p) { p["source_job_id"] = other_id; },
       "Etkin matris işaretçisi revizyon manifestiyle eşleşmiyor.", ""},
      {"network_revision_id malformed", [](Json& p) { p["network_revision_id"] = std::string(33, 'a'); },
       "Geçersiz ağ revizyonu kimliği."},
      {"network_revision_id other", [&](Json& p) { p["network_revision_id"] = other_id; },
       "Etkin matris işaretçisi revizyon manifestiyle eşleşmiyor.", ""},
      {"network_hash malformed", [](Json& p) { p["network_hash"] = "xyz"; },
       "Etkin matris işaretçisi network_hash değeri geçersiz."},
      {"network_hash other", [](Json& p) { p["network_hash"] = std::string(64, 'b'); },
       "Etkin matris işaretçisi revizyon manifestiyle eşleşmiyor.", binding},
      {"matrix_hash upper case", [](Json& p) { p["matrix_hash"] = std::string(64, 'B'); },
       "Etkin matris işaretçisi matrix_hash değeri geçersiz."},
      {"matrix_hash other", [](Json& p) { p["matrix_hash"] = std::string(64, 'c'); },
       "Etkin matris işaretçisi revizyon manifestiyle eşleşmiyor.", binding},
      {"manifest_sha256 other", [](Json& p) { p["manifest_sha256"] = std::string(64, 'd'); },
       "Etkin matris manifest özeti işaretçiyle eşleşmiyor.", binding},
      {"activated_at", [](Json& p) { p["activated_at"] = "yesterday"; }, "Etkin matris aktivasyon tarihi geçersiz."},
  };
  MatrixCatalog catalog(settings_);
  active_job(catalog);
  const Json original = read_json(pointer_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original pointer, so only one field is wrong at a time.
    Json pointer = original;
    c.edit(pointer);
    write_json(pointer_file(), pointer);
    const std::string got = catalog_error_of([&] { catalog.get_active(kYear, network_); });
    EXPECT_EQ(got, c.message);
    const std::string snap = catalog_error_of([&] { catalog.matrix_snapshot(network_); });
    // Turns the case's shorthand into the message matrix_snapshot should give. "<no error>" is
    // what catalog_error_of returns when nothing was thrown.
    EXPECT_EQ(snap, c.snapshot == "=" ? c.message : c.snapshot.empty() ? "<no error>" : c.snapshot);
  }
  // Restoring the pointer makes the matrix active again, which shows each call rereads the pointer
  // file.
  write_json(pointer_file(), original);
  EXPECT_EQ(catalog.get_active(kYear, network_).status, "active");
}

// A malformed identifier in the pointer is a catalog error, so readiness,
// which turns catalog errors into checks, can report it.
TEST_F(Catalog, MalformedPointerIdentifierIsACatalogError) {
  MatrixCatalog catalog(settings_);
  active_job(catalog);
  Json pointer = read_json(pointer_file());
  // The edited identifier is malformed, not just unknown.
  pointer["revision_id"] = "not-an-id";
  write_json(pointer_file(), pointer);
  // Both entry points raise DataCatalogError for it, not another exception type.
  EXPECT_THROW(catalog.matrix_snapshot(network_), DataCatalogError);
  EXPECT_THROW(catalog.get_active(kYear, network_), DataCatalogError);
}

TEST_F(Catalog, FileAndManifestDamage) {
  MatrixCatalog catalog(settings_);
  const MatrixJob job = active_job(catalog);
  const fs::path folder = revision_folder(job);

  // Whitespace only: the manifest still verifies, the pointer digest does not.
  const std::string manifest = slurp(folder / "manifest.json");
  // One trailing space keeps the manifest valid JSON and every field unchanged. Only its digest,
  // recorded in the pointer, differs.
  write_text(folder / "manifest.json", manifest + " ");
  EXPECT_EQ(catalog_error_of([&] { catalog.get_active(kYear, network_); }),
            "Etkin matris manifest özeti işaretçiyle eşleşmiyor.");
  EXPECT_EQ(catalog_error_of([&] { catalog.matrix_snapshot(network_); }),
            "Etkin matris ile etkin ağ revizyonu/hash'i eşleşmiyor.");
  // Restoring the exact bytes makes the digest match again.
  write_text(folder / "manifest.json", manifest);
  EXPECT_EQ(catalog.get_active(kYear, network_).status, "active");

  // One changed byte of an array fails every use.
  const fs::path array = folder / "ds_duration_seconds.npy";
  std::string bytes = slurp(array);
  // Flipping the low bit three bytes from the end changes a value in the array's data area without
  // touching its header.
  bytes[bytes.size() - 3] ^= 0x01;
  write_text(array, bytes);
  const std::string message = "Matris revizyon dosya bütünlüğü geçersiz: ds_duration_seconds.npy";
  // Every entry point reports the same damaged file by name, so none of them uses the array
  // without checking its digest.
  EXPECT_EQ(catalog_error_of([&] { catalog.get_active(kYear, network_); }), message);
  EXPECT_EQ(catalog_error_of([&] { catalog.matrix_snapshot(network_); }), message);
  EXPECT_EQ(catalog_error_of([&] { catalog.activate(job.id, network_); }), message);
  EXPECT_EQ(catalog_error_of([&] { catalog.verified_job_revision(job.id); }), message);
}

// Manifest rules, checked on the revision itself.
TEST_F(Catalog, ManifestDamageTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;  // empty: still verifies
  };
  // The table covers identity fields, roster counts, the file set, per-file digests and sizes, the
  // direction, unit and order contract, and quality. A file entry renamed to another file's name
  // is refused under the name it should have.
  const std::vector<Case> cases = {
      {"schema 3", [](Json& m) { m["schema_version"] = 3; }, "Matris revizyon manifest kimliği geçersiz."},
      {"schema true", [](Json& m) { m["schema_version"] = true; }, "Matris revizyon manifest kimliği geçersiz."},
      {"other year", [](Json& m) { m["year"] = 2027; }, "Matris revizyon manifest kimliği geçersiz."},
      {"network hash", [](Json& m) { m["network_hash"] = "abc"; }, "Matris revizyon network hash'i geçersiz."},
      {"provider empty", [](Json& m) { m["provider"] = ""; }, "Matris sağlayıcı kimliği geçersiz."},
      {"store order hash", [](Json& m) { m["store_order_hash"] = 1; },
       "Matris revizyon store_order_hash değeri geçersiz."},
      {"store count boolean", [](Json& m) { m["store_count"] = true; }, "Matris revizyon roster sayıları geçersiz."},
      {"district count zero", [](Json& m) { m["district_count"] = 0; }, "Matris revizyon roster sayıları geçersiz."},
      {"file set", [](Json& m) { m["files"].erase("district_ids"); }, "Matris revizyon dosya kümesi geçersiz."},
      {"file name", [](Json& m) { m["files"]["ss_duration"]["filename"] = "ss_distance_km.npy"; },
       "Matris revizyon dosya bütünlüğü geçersiz: ss_duration_seconds.npy"},
      {"size", [](Json& m) { m["files"]["store_ids"]["size_bytes"] = 1; },
       "Matris revizyon dosya bütünlüğü geçersiz: store_ids.csv"},
      {"digest", [](Json& m) { m["files"]["sd_distance"]["sha256"] = std::string(64, '0'); },
       "Matris revizyon dosya bütünlüğü geçersiz: sd_distance_km.npy"},
      {"dtype", [](Json& m) { m["files"]["ss_distance"]["dtype"] = "float32"; },
       "Matris yön/birim/sıra sözleşmesi geçersiz: ss_distance_km.npy"},
      {"direction", [](Json& m) { m["files"]["ds_distance"]["direction"] = "store_to_district"; },
       "Matris yön/birim/sıra sözleşmesi geçersiz: ds_distance_km.npy"},
      {"shape", [](Json& m) { m["files"]["ds_distance"]["shape"] = Json::array({3, 2}); },
       "Matris yön/birim/sıra sözleşmesi geçersiz: ds_distance_km.npy"},
      {"row hash", [](Json& m) { m["files"]["sd_duration"]["row_id_hash"] = m["district_order_hash"]; },
       "Matris yön/birim/sıra sözleşmesi geçersiz: sd_duration_seconds.npy"},
      {"order hash", [](Json& m) { m["files"]["district_ids"]["order_hash"] = m["store_order_hash"]; },
       "Kimlik sırası manifesti geçersiz: district_ids.csv"},
      {"matrix hash", [](Json& m) { m["matrix_hash"] = std::string(64, 'e'); },
       "Matris revizyon bütünlük karması geçersiz."},
      {"quality invalid", [](Json& m) { m["quality"]["valid"] = false; }, "Matris revizyon kalite kaydı geçersiz."},
      {"quality missing", [](Json& m) { m.erase("quality"); }, "Matris revizyon kalite kaydı geçersiz."},
  };
  MatrixCatalog catalog(settings_);
  const MatrixJob job = active_job(catalog);
  const fs::path path = revision_folder(job) / "manifest.json";
  const Json original = read_json(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = original;
    c.edit(m);
    write_json(path, m);
    // verified_revision checks the manifest directly, with no pointer involved, and each case
    // starts from the original manifest.
    EXPECT_EQ(catalog_error_of([&] { catalog.verified_revision(kYear, job.matrix_revision_id); }), c.message);
  }
}

// Provenance of schema 2 and of the older schema 1.
TEST_F(Catalog, ProvenanceSchemaTable) {
  // Schema 1 provenance: eight keys, with a single persistence_authorized flag instead of the
  // basis and declaration fields.
  const Json v1 = {{"source", "calculated"},
                   {"profile", "driving"},
                   {"base_url", "http://127.0.0.1:5000"},
                   {"data_version", nullptr},
                   {"dataset_fingerprint", nullptr},
                   {"dataset_identity_verified", false},
                   {"source_timestamp_available", false},
                   {"persistence_authorized", true}};
  // Builds a valid schema 2 calculated provenance with ten keys and applies the case's overrides
  // to it.
  auto v2 = [](Json extra) {
    Json p = {{"profile", "driving"},
              {"base_url", "http://127.0.0.1:5000"},
              {"dataset_fingerprint", nullptr},
              {"data_version", "v1"},
              {"source", "calculated"},
              {"persistence_basis", "local_osrm"},
              {"authorization_declared_by_importer", false},
              {"dataset_identity_basis", "unknown"},
              {"dataset_identity_verified", false},
              {"source_timestamp_available", true}};
    if (extra.is_object()) p.update(extra);
    return p;
  };
  auto with = [](Json base, Json extra) {
    base.update(extra);
    return base;
  };
  // A valid import: it declares importer persistence, takes its dataset identity from the
  // importer, and stays unverified.
  const Json imported = v2({{"source", "imported"},
                            {"persistence_basis", "importer_declaration"},
                            {"authorization_declared_by_importer", true},
                            {"dataset_identity_basis", "importer_declaration"},
                            {"dataset_fingerprint", "fp-1"}});
  // A valid calculated revision with a configured fingerprint, which must be marked verified.
  const Json fingerprinted =
      v2({{"dataset_fingerprint", "fp-1"}, {"dataset_identity_basis", "configured_fingerprint"},
          {"dataset_identity_verified", true}});
  // These four texts group the failures: key sets that do not fit the schema, values of the wrong
  // kind, a timestamp flag that disagrees with data_version, and inconsistent persistence or
  // identity combinations.
  const std::string keys = "Matris sağlayıcı provenance şeması geçersiz.";
  const std::string values = "Matris sağlayıcı provenance değerleri geçersiz.";
  const std::string flag = "Matris dataset kimliği doğrulama bayrağı tutarsız.";
  const std::string persistence = "Matris saklama kaynağı/kullanıcı beyanı tutarsız.";
  struct Case {
    const char* name;
    int schema;
    Json provenance;
    std::string message;
  };
  Json v2_extra = v2({});
  v2_extra["persistence_authorized"] = true;
  Json v2_missing = v2({});
  v2_missing.erase("dataset_identity_basis");
  // The combinations that pass follow from the cases. An import needs the importer basis, a
  // declaration and no verification. A fingerprint needs the configured basis and verification.
  // Verification needs a fingerprint. A calculated revision needs the local basis and no
  // declaration. The timestamp flag must be true exactly when data_version is non-empty. A
  // declaration given as text fails the persistence check, not the value check.
  const std::vector<Case> cases = {
      {"v2 calculated without fingerprint", 2, v2({}), ""},
      {"v2 calculated with fingerprint", 2, fingerprinted, ""},
      {"v2 imported", 2, imported, ""},
      {"v1 authorised", 1, v1, ""},
      {"v1 not authorised", 1, with(v1, {{"persistence_authorized", false}}), "Legacy matris saklama beyanı geçersiz."},
      {"v1 keys under schema 2", 2, v1, keys},
      {"v2 keys under schema 1", 1, v2({}), keys},
      {"v2 extra key", 2, v2_extra, keys},
      {"v2 missing key", 2, v2_missing, keys},
      {"provenance not an object", 2, Json::array(), keys},
      {"empty profile", 2, v2({{"profile", ""}}), values},
      {"unknown source", 2, v2({{"source", "guessed"}}), values},
      {"verified flag as text", 2, v2({{"dataset_identity_verified", "no"}}), values},
      {"fingerprint as number", 2, v2({{"dataset_fingerprint", 5}}), values},
      {"timestamp flag without version", 2, v2({{"data_version", nullptr}}), flag},
      {"timestamp flag with empty version", 2, v2({{"data_version", ""}}), flag},
      {"no flag with version", 2, v2({{"source_timestamp_available", false}}), flag},
      {"imported and verified", 2, with(imported, {{"dataset_identity_verified", true}}), persistence},
      {"imported with fingerprint basis", 2, with(imported, {{"dataset_identity_basis", "configured_fingerprint"}}),
       persistence},
      {"imported without declaration", 2, with(imported, {{"authorization_declared_by_importer", false}}),
       persistence},
      {"imported with local basis", 2, with(imported, {{"persistence_basis", "local_osrm"}}), persistence},
      {"fingerprint but unknown basis", 2, v2({{"dataset_fingerprint", "fp-1"}}), persistence},
      {"fingerprint basis not verified", 2, with(fingerprinted, {{"dataset_identity_verified", false}}), persistence},
      {"no fingerprint but verified", 2, v2({{"dataset_identity_verified", true}}), persistence},
      {"calculated with declaration", 2, v2({{"authorization_declared_by_importer", true}}), persistence},
      {"calculated with importer basis", 2, v2({{"persistence_basis", "importer_declaration"}}), persistence},
      {"unknown identity basis", 2, v2({{"dataset_identity_basis", "trust"}}), persistence},
      {"declaration as text", 2, v2({{"authorization_declared_by_importer", "false"}}), persistence},
  };
  MatrixCatalog catalog(settings_);
  const MatrixJob job = active_job(catalog);
  const fs::path path = revision_folder(job) / "manifest.json";
  const Json original = read_json(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = original;
    // Setting the schema version with the provenance checks the same keys under schema 1 or schema
    // 2 rules.
    m["schema_version"] = c.schema;
    m["provider_provenance"] = c.provenance;
    write_json(path, m);
    const std::string got = catalog_error_of([&] { catalog.verified_revision(kYear, job.matrix_revision_id); });
    EXPECT_EQ(got, c.message.empty() ? "<no error>" : c.message);
  }
}

// ---- recovery ----------------------------------------------------------------------------------

TEST_F(Catalog, RecoveryPausesInterruptedJobsOnly) {
  std::map<std::string, std::string> before;  // id -> status
  {
    MatrixCatalog catalog(settings_);
    for (const char* status : {"queued", "running", "cancelling", "paused", "failed", "completed", "cancelled"}) {
      const MatrixJob job = catalog.create_job(job_record());
      // Every job gets one checkpoint and a cancel request, so the test can show which of them
      // recovery changes.
      catalog.checkpoint(job.id, block_key(1), sha256_bytes("b"), job.progress, std::nullopt);
      catalog.update_job(job.id, Json{{"status", status}, {"cancel_requested", true}});
      before[job.id] = status;
    }
  }
  // An unreadable state file must not stop either catalog from opening.
  write_text(settings_.matrix_data_dir() / "states" / (random_hex_id() + ".json"), "[1, 2");
  // Without the recovery flag, opening the catalog leaves every status as stored.
  MatrixCatalog reader(settings_);  // no recovery
  for (const auto& [id, status] : before) EXPECT_EQ(velotrasan::to_string(reader.get_job(id).status), status);

  MatrixCatalog recovered(settings_, true);
  for (const auto& [id, status] : before) {
    SCOPED_TRACE(status);
    const MatrixJob job = recovered.get_job(id);
    // Queued, running and cancelling jobs become paused with a retryable interruption error, and
    // their cancel request is cleared. All other statuses keep their status, cancel flag and empty
    // error. Checkpoints are kept in every case.
    const bool interrupted = status == "queued" || status == "running" || status == "cancelling";
    if (interrupted) {
      EXPECT_EQ(job.status, MatrixJobStatus::paused);
      EXPECT_FALSE(job.cancel_requested);
      ASSERT_TRUE(job.error.has_value());
      EXPECT_EQ(job.error->type, "ProcessInterrupted");
      EXPECT_EQ(job.error->message, "Uygulama yeniden başlatıldığı için iş güvenli checkpoint'te duraklatıldı.");
      EXPECT_TRUE(job.error->retryable);
    } else {
      EXPECT_EQ(velotrasan::to_string(job.status), status);
      EXPECT_TRUE(job.cancel_requested);
      EXPECT_FALSE(job.error.has_value());
    }
    EXPECT_EQ(recovered.checkpoint_state(id).blocks.completed(), 1u);  // checkpoints kept
  }
}

// An import has no blocks to resume: one interrupted by the end of the
// process ends failed, not retryable (the package can be imported again);
// a job folder whose creation was cut short before its state file is swept.
TEST_F(Catalog, RecoveryEndsInterruptedImportsAndSweepsOrphanFolders) {
  std::vector<std::string> imports;
  {
    MatrixCatalog catalog(settings_);
    for (const char* status : {"running", "paused"}) {
      // An imported job: import source, importer persistence basis and a declaration, as the
      // config rules require.
      MatrixJob job = job_record();
      job.status = MatrixJobStatus::running;
      job.config.base_url = "external-import";
      job.config.source = "imported";
      job.config.persistence_basis = "importer_declaration";
      job.config.authorization_declared_by_importer = true;
      job = catalog.create_job(job);
      // One import is left running and one paused. Recovery fails both, so an import is ended even
      // if it was paused.
      catalog.update_job(job.id, Json{{"status", status}});
      imports.push_back(job.id);
    }
  }
  // A job folder with a manifest and work files but no state file, plus a stray block hash file
  // for the same id.
  const fs::path orphan = settings_.matrix_data_dir() / "jobs" / random_hex_id();
  write_text(orphan / "work" / "store_ids.csv", "StoreID\nA\n");
  write_text(orphan / "manifest.json", "{}\n");
  const fs::path orphan_blocks = settings_.matrix_data_dir() / "states" / (orphan.filename().string() + ".blocks");
  write_text(orphan_blocks, std::string(32, 'x'));

  MatrixCatalog recovered(settings_, true);
  for (const std::string& id : imports) {
    const MatrixJob job = recovered.get_job(id);
    EXPECT_EQ(job.status, MatrixJobStatus::failed) << id;
    ASSERT_TRUE(job.error.has_value());
    EXPECT_EQ(job.error->type, "ProcessInterrupted");
    EXPECT_FALSE(job.error->retryable);
  }
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(orphan_blocks));
  // Only the two imports are listed afterwards, so the orphan left no job behind.
  EXPECT_EQ(recovered.list_jobs().size(), imports.size());
}

// Published arrays are second names of the job's work arrays: once the job
// lets go of them (at its end, or at the next start for jobs ended before),
// no path of the job names a published file; its records stay.
TEST_F(Catalog, EndedJobsLetGoOfTheirWorkingArrays) {
  std::string completed_id, running_id;
  {
    MatrixCatalog catalog(settings_);
    const MatrixJob job = ready_job(catalog);
    catalog.complete_job(job.id, network_);
    completed_id = job.id;
    // This second job is never completed, so after restart it is paused with its arrays in place.
    running_id = ready_job(catalog).id;  // left running: the recovery pauses it and keeps its arrays
  }
  MatrixCatalog recovered(settings_, true);
  const MatrixJob completed = recovered.get_job(completed_id);
  const fs::path folder = revision_folder(completed);
  for (const auto& [key, name] : file_table()) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
    // A link count of 1 means the job's work name for the array is gone, and the published file is
    // its only name.
    EXPECT_EQ(st.st_nlink, 1u) << name;
    // The identifier CSVs stay in the work folder, and only the array files are released.
    EXPECT_EQ(fs::exists(recovered.work_dir(completed_id) / name), name.ends_with(".csv")) << name;
  }
  EXPECT_NO_THROW(recovered.verified_job_revision(completed_id));
  // Releasing the arrays keeps every block's checkpoint.
  EXPECT_EQ(recovered.checkpoint_state(completed_id).blocks.completed(), plan().size());
  EXPECT_TRUE(fs::exists(recovered.work_dir(running_id) / "ss_distance_km.npy"));
  // A job whose work is still needed is not released: release_work returns false for it.
  EXPECT_FALSE(recovered.release_work(running_id));
}

// Deleting a job removes its records and working files, never its revision;
// the job of the year's active matrix and a job in progress stay.
TEST_F(Catalog, DeleteJobKeepsTheRevisionAndTheActiveSource) {
  MatrixCatalog catalog(settings_);
  const MatrixJob active = active_job(catalog);
  const MatrixJob queued = catalog.create_job(job_record());
  MatrixJob done = ready_job(catalog);
  catalog.complete_job(done.id, network_);
  // A job that is the source of the year's active pointer cannot be deleted.
  EXPECT_EQ(catalog_error_of([&] { catalog.delete_job(active.id); }),
            "Yılın etkin matrisinin kaynağı olan matris işi silinemez.");
  // A queued job counts as in progress and cannot be deleted either.
  EXPECT_EQ(catalog_error_of([&] { catalog.delete_job(queued.id); }), "Sırada veya çalışan matris işi silinemez.");
  catalog.delete_job(done.id);
  EXPECT_THROW(catalog.get_job(done.id), MatrixJobNotFound);
  EXPECT_FALSE(fs::exists(settings_.matrix_data_dir() / "jobs" / done.id));
  EXPECT_FALSE(fs::exists(settings_.matrix_data_dir() / "states" / (done.id + ".blocks")));
  // The completed job's revision still verifies after the job's folder and block hashes are
  // removed.
  EXPECT_NO_THROW(catalog.verified_revision(kYear, done.matrix_revision_id));
  // A second delete of the same job reports it as not found.
  EXPECT_THROW(catalog.delete_job(done.id), MatrixJobNotFound);
  EXPECT_EQ(catalog.list_jobs().size(), 2u);
}

// ---- older project matrices ------------------------------------------------------------------------

TEST_F(Catalog, LegacyMatrices) {
  MatrixCatalog catalog(settings_);
  NetworkSnapshot legacy = network_;
  legacy.status = "legacy";
  // A legacy network has neither a revision id nor a hash, so only the older files in the project
  // data folder can serve it.
  legacy.revision_id.reset();
  legacy.network_hash.reset();
  const fs::path data = settings_.data_dir();
  write_array(data / "store_store_km.npy", 3, 3, [](std::size_t i, std::size_t j) { return i == j ? 0.0 : 1.0; });

  // The store-to-store file alone is not enough: get_active reports missing, and the snapshot
  // names the district file it lacks, whose name carries the year.
  EXPECT_EQ(catalog.get_active(kYear, legacy).status, "missing");
  EXPECT_EQ(catalog.get_active(kYear, legacy).message, "Etkin matris revizyonu yok.");
  try {
    catalog.matrix_snapshot(legacy);
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Legacy matris bulunamadı: district_store_km_2026.npy");
  }

  write_array(data / "district_store_km_2026.npy", 2, 3, [](std::size_t, std::size_t) { return 2.0; });
  // Once both legacy files exist, the store and district counts come from the array shapes: 3 from
  // the 3×3 file, 2 from the 2×3 file.
  const ActiveMatrix active = catalog.get_active(kYear, legacy);
  EXPECT_EQ(active.status, "legacy");
  EXPECT_EQ(active.store_count, 3);
  EXPECT_EQ(active.district_count, 2);
  ASSERT_EQ(active.files.size(), 2u);
  EXPECT_EQ(active.files.at("ds_distance").filename, "district_store_km_2026.npy");
  EXPECT_EQ(active.files.at("ss_distance").sha256, sha256_file(data / "store_store_km.npy"));
  // A managed network never falls back to legacy files. Without a pointer it stays missing.
  EXPECT_EQ(catalog.get_active(kYear, network_).status, "missing");  // managed network, no pointer

  const MatrixSnapshot snap = catalog.matrix_snapshot(legacy);
  EXPECT_EQ(snap.status, "legacy");
  EXPECT_EQ(snap.ss_distance_path, data / "store_store_km.npy");
  EXPECT_EQ(snap.ds_distance_path, data / "district_store_km_2026.npy");
  // A legacy snapshot offers only the two legacy arrays, with no sd array and no manifest.
  EXPECT_FALSE(snap.sd_distance_path.has_value());
  EXPECT_FALSE(snap.manifest_path.has_value());

  try {
    catalog.matrix_snapshot(network_);
    ADD_FAILURE();
  } catch (const DataCatalogError& e) {
    EXPECT_STREQ(e.what(), "Etkin ağ revizyonu için etkin matris bulunamadı.");
  }
}

}  // namespace
}  // namespace velotrasan::matrix::testing
