// Dataset revisions: the judgement of the active dataset (sealed revision,
// damaged revisions, broken pointers, the older folder), the fingerprint
// rules written out from their text, and the source extract.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/osrm/osrm_fixtures.h"

namespace velotrasan::osrm::testing {
namespace {

// Fixture for judging the active dataset directly with active_dataset. It does not go through a
// manager.
class DatasetTest : public OsrmTest {
protected:
  // Always judges against IMAGE. strong selects the content-hash check, as the two "same size"
  // cases below show: only the strong one rejects an in-place edit.
  std::pair<OsrmDatasetStatus, std::optional<fs::path>> active(bool strong = false) const {
    return active_dataset(layout(), EngineImage(IMAGE), strong);
  }
};

TEST_F(DatasetTest, SealedActiveRevisionIsProductionReady) {
  // seal_revision writes a revision with its manifest and points the active pointer at it.
  const std::string id = seal_revision();
  const auto [status, folder] = active(true);
  EXPECT_TRUE(status.available);
  EXPECT_TRUE(status.production_ready);
  EXPECT_EQ(status.provenance_status, "verified");
  EXPECT_EQ(status.source, "managed");
  EXPECT_EQ(status.revision_id, id);
  EXPECT_EQ(status.build_image_digest, DIGEST);
  // A sealed revision lists 26 output files; a 27th file breaks the fixed output set.
  EXPECT_EQ(status.files.size(), 26u);
  EXPECT_EQ(status.message, "Mühürlü yönetilen OSRM dataset hazır.");
  EXPECT_EQ(folder, revision_folder(id));
}

TEST_F(DatasetTest, DamagedRevisionsAndPointers) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    bool strong;
    std::string message;
    bool available;
  };
  const fs::path pointer = layout().active_pointer();
  // Each case seals a fresh revision, damages it, and gives the expected message prefix and
  // availability.
  const std::vector<Case> cases = {
      {"missing file", [](const fs::path& f) { fs::remove(f / "turkey-latest.osrm.names"); }, false,
       "Eksik OSRM artefaktları: turkey-latest.osrm.names", false},
      {"27th file", [](const fs::path& f) { std::ofstream(f / "turkey-latest.osrm.extra") << "x"; }, false,
       "Managed OSRM output seti sabit sürüm sözleşmesiyle eşleşmiyor.", false},
      {"size changed", [](const fs::path& f) { std::ofstream(f / "turkey-latest.osrm.ebg", std::ios::app) << "more"; },
       false, "Managed OSRM dosya boyutu değişmiş: turkey-latest.osrm.ebg", false},
      {"same size, weak",
       [](const fs::path& f) { std::ofstream(f / "turkey-latest.osrm.tls") << "turkey-latest.osrm.tls y\n"; }, false,
       "Mühürlü yönetilen OSRM dataset hazır.", true},
      {"same size, strong",
       [](const fs::path& f) { std::ofstream(f / "turkey-latest.osrm.tls") << "turkey-latest.osrm.tls y\n"; }, true,
       "Managed OSRM içerik hash doğrulaması başarısız.", false},
      {"manifest edited", [](const fs::path& f) { std::ofstream(f / "manifest.json", std::ios::app) << " "; }, false,
       "Etkin OSRM pointer geçersiz: manifest hash eşleşmiyor", false},
      {"pointer revision id",
       [pointer](const fs::path&) {
         json p = read_json_file(pointer);
         p["revision_id"] = "../x";
         write_osrm_json(pointer, p);
       },
       false, "Etkin OSRM pointer geçersiz: revision_id geçersiz", false},
      {"pointer fingerprint",
       [pointer](const fs::path&) {
         json p = read_json_file(pointer);
         // A fingerprint in the pointer that differs from the manifest's is reported as a
         // mismatch, not as a format error.
         p["fingerprint"] = std::string(64, '0');
         write_osrm_json(pointer, p);
       },
       false, "Etkin OSRM pointer geçersiz: pointer/manifest revision veya fingerprint eşleşmiyor", false},
      {"pointer not JSON", [pointer](const fs::path&) { std::ofstream(pointer) << "{"; }, false,
       "Etkin OSRM pointer geçersiz: ", false},
      {"file replaced by a link",
       [](const fs::path& f) {
         // The file is moved aside and replaced by a symlink to it. The sizes still match, yet a
         // non-regular file is refused.
         const fs::path file = f / "turkey-latest.osrm.icd";
         fs::rename(file, f / "elsewhere");
         fs::create_symlink(f / "elsewhere", file);
       },
       false, "OSRM dataset dosyası düzenli bir dosya değil: turkey-latest.osrm.icd", false},
      {"revision folder reached through a link",
       [](const fs::path& f) {
         // The whole revision folder is moved two levels up and linked back under its own name,
         // which the folder check refuses.
         const fs::path real = f.parent_path().parent_path() / "real";
         fs::rename(f, real);
         fs::create_directory_symlink(real, f);
       },
       false, "OSRM dataset klasörü güvenli değil veya yok.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The managed tree is wiped before each case so that one case's damage cannot affect the next.
    remove_tree_quietly(layout().managed());
    const std::string id = seal_revision();
    c.damage(revision_folder(id));
    const auto [status, folder] = active(c.strong);
    // Prefix comparison lets a case name only the start of a message that continues with detail.
    EXPECT_EQ(status.message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(status.available, c.available);
    // In every case here, production_ready follows available. Each damaged case also reports
    // provenance "missing".
    EXPECT_EQ(status.production_ready, c.available);
    if (!c.available) {
      EXPECT_EQ(status.provenance_status, "missing");
    }
  }
}

// A sealed manifest built by another image, or carrying a digest that is not a full pinned digest,
// still serves routes. It is not production ready.
TEST_F(DatasetTest, ManifestOfAnotherImageIsAvailableButNotProductionReady) {
  seal_revision(true, "x", "ghcr.io/project-osrm/osrm-backend:v5.0.0");
  EXPECT_TRUE(active().first.available);
  EXPECT_FALSE(active().first.production_ready);
  remove_tree_quietly(layout().managed());
  seal_revision(true, "x", IMAGE, "ghcr.io/project-osrm/osrm-backend@sha256:short");
  EXPECT_FALSE(active().first.production_ready);
}

TEST_F(DatasetTest, OlderFolderIsLegacyAndAPointerAlwaysWins) {
  // Plain files in the source folder with no managed pointer are accepted as legacy: available but
  // unverified.
  write_dataset_files(layout().source_dir());
  const auto [legacy, folder] = active(true);
  EXPECT_TRUE(legacy.available);
  EXPECT_FALSE(legacy.production_ready);
  EXPECT_EQ(legacy.source, "legacy");
  EXPECT_EQ(legacy.provenance_status, "legacy_unverified");
  EXPECT_EQ(legacy.message, "Eski OSRM artefaktları bulundu; image/provenance doğrulanmadı. Yeniden hazırlayın.");
  EXPECT_EQ(folder, layout().source_dir());

  fs::create_directories(layout().managed());
  // A pointer file that exists but does not parse as a valid pointer makes the dataset unavailable
  // with no folder. It does not fall back to the legacy files.
  std::ofstream(layout().active_pointer()) << "[]";
  EXPECT_FALSE(active().first.available);
  EXPECT_FALSE(active().second.has_value());

  fs::remove(layout().active_pointer());
  // Without a pointer the legacy folder is judged again, and a missing output is reported while it
  // stays labelled legacy.
  fs::remove(layout().source_dir() / "turkey-latest.osrm.cells");
  const auto incomplete = active().first;
  EXPECT_EQ(incomplete.source, "legacy");
  EXPECT_EQ(incomplete.provenance_status, "legacy_unverified");
  EXPECT_EQ(incomplete.message, "Eksik OSRM artefaktları: turkey-latest.osrm.cells");
}

TEST_F(DatasetTest, FingerprintsFollowTheirTextualRules) {
  const fs::path folder = tmp_ / "osrm" / "turkey";
  fs::create_directories(folder);
  std::ofstream(folder / "turkey-latest.osrm.b") << "bb";
  std::ofstream(folder / "turkey-latest.osrm.a") << "a";
  std::ofstream(folder / "unrelated.txt") << "zzz";
  // The legacy fingerprint hashes a compact JSON array of name and size_bytes, sorted by name. It
  // takes only turkey-latest.osrm.* files: a with 1 byte and b with 2, while unrelated.txt is left
  // out.
  EXPECT_EQ(legacy_fingerprint(folder),
            sha256_bytes(
                R"([{"name":"turkey-latest.osrm.a","size_bytes":1},{"name":"turkey-latest.osrm.b","size_bytes":2}])"));

  // The extra keys image, built_at and note must not affect the fingerprint.
  const json manifest = {{"schema_version", 1},
                         {"revision_id", "r"},
                         {"source_pbf_sha256", "s"},
                         {"image_digest", "d"},
                         {"files", {{"f", {{"size_bytes", 3}, {"sha256", "h"}}}}},
                         {"image", "ignored"},
                         {"built_at", "ignored"},
                         {"note", "İğüşçö"}};
  // Only schema_version, revision_id, source_pbf_sha256, image_digest and files are hashed. Keys
  // are in sorted order with no spaces.
  EXPECT_EQ(manifest_fingerprint(manifest),
            sha256_bytes(R"({"files":{"f":{"sha256":"h","size_bytes":3}},"image_digest":"d","revision_id":"r",)"
                         R"("schema_version":1,"source_pbf_sha256":"s"})"));

  // file_manifest covers the same two output files, each with the sha256 of its content.
  const json files = file_manifest(folder);
  EXPECT_EQ(files["turkey-latest.osrm.a"]["sha256"], sha256_bytes("a"));
  EXPECT_EQ(files.size(), 2u);
}

TEST_F(DatasetTest, PinnedDigestForm) {
  const EngineImage image(IMAGE);
  EXPECT_TRUE(image.is_pinned_digest(DIGEST));
  // Rejected forms: uppercase hex, another registry, a 63-character hash and the tag form IMAGE
  // itself.
  for (const std::string& bad : {"ghcr.io/project-osrm/osrm-backend@sha256:" + std::string(64, 'A'),
                                "docker.io/project-osrm/osrm-backend@sha256:" + std::string(64, 'a'),
                                "ghcr.io/project-osrm/osrm-backend@sha256:" + std::string(63, 'a'), std::string(IMAGE)})
    EXPECT_FALSE(image.is_pinned_digest(bad)) << bad;
}

// The extract must exist, be non-empty and not be reached through a symlink.
TEST_F(DatasetTest, SourceExtract) {
  const std::string expected = "OsrmNotFound: Sabit kaynak PBF bulunamadı: " + layout().source_pbf().string();
  EXPECT_EQ(error_of([&] { source_pbf(layout()); }), expected);
  write_pbf("");
  EXPECT_EQ(error_of([&] { source_pbf(layout()); }), expected);
  write_pbf("data");
  EXPECT_EQ(source_pbf(layout()), layout().source_pbf());
  fs::rename(layout().source_pbf(), tmp_ / "real.pbf");
  fs::create_symlink(tmp_ / "real.pbf", layout().source_pbf());
  EXPECT_EQ(error_of([&] { source_pbf(layout()); }),
            "OsrmRuntimeError: PBF yolu reparse point içeriyor; güvenlik nedeniyle reddedildi.");
}

}  // namespace
}  // namespace velotrasan::osrm::testing
