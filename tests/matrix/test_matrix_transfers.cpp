// Matrix transfer packages: export of a verified revision, import into an
// empty runtime root with identical hashes, the conflict policies, damaged
// and foreign packages (each refused without leaving a staging folder), and
// the start-up clean-up of an interrupted import.
#include <gtest/gtest.h>

#include <zip.h>

#include "app/core/process_run.h"
#include "app/core/runtime_sweep.h"
#include "app/io/zip_container.h"
#include "app/matrix/matrix_transfers.h"
#include "tests/matrix/matrix_fixtures.h"

namespace velotrasan::matrix::testing {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads every entry in archive order into name and content pairs; 1 << 26, i.e. 67,108,864 bytes,
// is the largest content read_entry is allowed to return for one entry.
Entries entries_of(const fs::path& package) {
  const io::ZipArchive archive = io::ZipArchive::open_file(package);
  Entries out;
  for (const io::ZipEntry& entry : archive.entries())
    out.emplace_back(entry.name, archive.read_entry(entry, 1 << 26));
  return out;
}

// Writes the entries uncompressed in the given order, so a changed list keeps the manifest first
// as long as the change leaves entry 0 alone.
void write_stored(const fs::path& path, const Entries& entries) {
  io::ZipStoredWriter zip(path);
  for (const auto& [name, bytes] : entries) {
    zip.begin_entry(name);
    zip.write(bytes.data(), bytes.size());
  }
  zip.finish();
}

// The entries deflated by libzip.
void write_deflated(const fs::path& path, const Entries& entries) {
  // ZIP_EXCL makes zip_open fail if the path already exists, so every call needs a fresh path.
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, bytes] : entries) {
    // With freep 0 libzip does not take ownership of the buffer; the entries must stay alive until
    // zip_close, which happens before this function returns.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Level 9 deflate is set per entry after it is added; the actual compression happens at
    // zip_close.
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  // zip_close writes the archive out, and a nonzero result means nothing usable was written.
  ASSERT_EQ(zip_close(zip), 0);
}

// Rewrites a package with ZIP64 size fields in every local header and every
// central-directory record (the 32-bit sizes set to 0xFFFFFFFF), as
// streaming ZIP writers produce them.
void write_zip64(const fs::path& from, const fs::path& to) {
  // After copying the entries stored with force_zip64, the script rewrites each central record,
  // adding a 20-byte extra field with id 1 that holds the uncompressed and then the compressed
  // size, and raises the directory size in the end record at bytes 12 to 16 by the same total; the
  // directory offset stays as it was because the records come after all entry data.
  static const char* const kScript = R"(
import struct, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as a, zipfile.ZipFile(dst, "x", zipfile.ZIP_STORED) as b:
    for info in a.infolist():
        out = zipfile.ZipInfo(info.filename, date_time=info.date_time)
        out.external_attr = info.external_attr
        out.create_system = info.create_system
        with b.open(out, "w", force_zip64=True) as f:
            f.write(a.read(info))
data = bytearray(open(dst, "rb").read())
eocd = data.rfind(b"PK\x05\x06")
size, offset = struct.unpack("<II", data[eocd + 12:eocd + 20])
directory, i, records = data[offset:offset + size], 0, bytearray()
while i < len(directory):
    n, m, k = struct.unpack("<HHH", directory[i + 28:i + 34])
    head = bytearray(directory[i:i + 46])
    compressed, plain = struct.unpack("<II", head[20:28])
    head[20:28] = struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF)
    extra = struct.pack("<HHQQ", 1, 16, plain, compressed)
    head[30:32] = struct.pack("<H", m + len(extra))
    records += head + directory[i + 46:i + 46 + n] + extra + directory[i + 46 + n:i + 46 + n + m + k]
    i += 46 + n + m + k
end = bytearray(data[eocd:])
end[12:16] = struct.pack("<I", len(records))
open(dst, "wb").write(bytes(data[:offset] + records + end))
)";
  // The script is written next to the source package and runs with the system python3.
  const fs::path script = from.parent_path() / "zip64.py";
  write_text(script, kScript);
  // A 60-second limit bounds the run; a nonzero exit fails the test and shows the script's error
  // output.
  const CommandResult result =
      run_command({"/usr/bin/python3", script.string(), from.string(), to.string()}, current_environment(),
                  std::chrono::seconds(60));
  ASSERT_EQ(result.exit_code, 0) << result.errors;
}

// The manifest is taken as the first entry, the order the export test confirms; set_manifest
// writes the compact dump plus a newline, the same form an exported manifest has.
Json manifest_of(const Entries& entries) { return Json::parse(entries.front().second); }
void set_manifest(Entries& entries, const Json& manifest) { entries.front().second = manifest.dump() + "\n"; }

// Offsets of every local header and central-directory record of a package.
std::vector<std::size_t> records(const std::string& bytes, const std::string& signature) {
  // Searching again from i + 1 finds every occurrence of the signature, including matches inside
  // entry data, so callers assert the count of central records before using the offsets.
  std::vector<std::size_t> at;
  for (std::size_t i = bytes.find(signature); i != std::string::npos; i = bytes.find(signature, i + 1))
    at.push_back(i);
  return at;
}

class TransferTest : public MatrixFixture {
protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    catalog_ = std::make_unique<MatrixCatalog>(settings_);
    // Every test starts with an active job in the catalog, whose snapshot is what exported()
    // packages.
    job_ = active_job(*catalog_);
  }

  // Each call builds a new package of job_ in the staging exports folder.
  MatrixTransferPackage exported() { return create_matrix_transfer_package(*catalog_, job_.id); }

  std::vector<fs::path> staging_leftovers() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code form turns a missing staging folder into an empty list instead of an
    // exception.
    for (fs::directory_iterator it(catalog_->staging_dir(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("import-")) out.push_back(it->path());
    return out;
  }

  // The message of a refused import of `package` into this installation.
  std::string refusal(const fs::path& package) {
    // The copy policy keeps a duplicate-snapshot conflict from being the cause of a refusal;
    // errors of another type carry their kind as a prefix so a mismatch shows which type was
    // thrown, and a successful import returns "<no error>".
    try {
      import_matrix_package(package, network_, *catalog_, "copy");
    } catch (const MatrixImportError& e) {
      return e.what();
    } catch (const Error& e) {
      return std::string("<") + e.kind() + ">: " + e.what();
    }
    return "<no error>";
  }

  std::unique_ptr<MatrixCatalog> catalog_;
  MatrixJob job_;
};

TEST_F(TransferTest, ExportImportsIntoAnEmptyRuntimeWithIdenticalHashes) {
  const MatrixTransferPackage package = exported();
  const JobRevision source = catalog_->verified_job_revision(job_.id);
  // The name is the year plus the first 16 characters of the matrix hash, with .zip appended.
  EXPECT_EQ(package.filename,
            "velotrasan-matrix-2026-" + source.manifest["matrix_hash"].get<std::string>().substr(0, 16) + ".zip");
  EXPECT_EQ(package.sha256, sha256_file(package.path));
  EXPECT_EQ(package.size_bytes, fs::file_size(package.path));
  EXPECT_EQ(package.path.parent_path(), catalog_->staging_dir() / "exports");

  const io::ZipArchive archive = io::ZipArchive::open_file(package.path);
  std::vector<std::string> names;
  for (const io::ZipEntry& entry : archive.entries()) {
    names.push_back(entry.name);
    // Method 0 means stored; mode 0100600 is a regular file readable and writable only by its
    // owner.
    EXPECT_EQ(entry.compression_method, 0) << entry.name;
    EXPECT_EQ(entry.creator_system, io::ZipEntry::kSystemUnix);
    EXPECT_EQ(entry.unix_mode(), 0100600u);
  }
  // The manifest comes first, then the snapshot files in file_table order.
  std::vector<std::string> expected = {"matrix_import.json"};
  for (const auto& [key, name] : file_table())
    expected.push_back(name);
  EXPECT_EQ(names, expected);
  const std::string manifest_text = archive.read_entry(archive.at("matrix_import.json"), 1 << 20);
  const Json manifest = Json::parse(manifest_text);
  EXPECT_EQ(manifest_text, manifest.dump() + "\n");  // compact, keys sorted
  EXPECT_EQ(manifest["schema_version"], 3);
  EXPECT_EQ(manifest["provider_provenance"]["authorization_declared_by_importer"], true);
  EXPECT_EQ(manifest["files"]["store_ids"]["size_bytes"], fs::file_size(source.folder / "store_ids.csv"));

  // A second runtime root under tmp_ gives a target catalog with no jobs, so even the reject
  // policy succeeds there.
  Settings elsewhere = settings_;
  elsewhere.runtime_root = tmp_ / "elsewhere";
  fs::create_directories(elsewhere.runtime_root);
  MatrixCatalog target(elsewhere);
  const MatrixJob imported = import_matrix_package(package.path, network_, target, "reject");
  EXPECT_EQ(imported.status, MatrixJobStatus::completed);
  EXPECT_EQ(imported.config.source, "imported");
  EXPECT_EQ(imported.config.base_url, "external-import");
  const JobRevision copy = target.verified_job_revision(imported.id);
  EXPECT_EQ(copy.manifest["matrix_hash"], source.manifest["matrix_hash"]);
  for (const auto& [key, name] : file_table())
    EXPECT_EQ(copy.manifest["files"][key]["sha256"], source.manifest["files"][key]["sha256"]);
  EXPECT_EQ(copy.manifest["provider_provenance"]["source"], "imported");
  package.cleanup();
  EXPECT_FALSE(fs::exists(package.path));
}

TEST_F(TransferTest, ConflictPolicies) {
  const MatrixTransferPackage package = exported();
  // Importing into the source catalog under reject fails because the same network and matrix hash
  // already exist there.
  EXPECT_EQ(catalog_error_of([&] { import_matrix_package(package.path, network_, *catalog_, "reject"); }),
            "Aynı ağ ve matrix_hash'e sahip snapshot hedef katalogda zaten var; mevcut işi kullanmak için "
            "conflict_policy=reuse seçin.");
  // reuse returns the existing job and creates no new one.
  EXPECT_EQ(import_matrix_package(package.path, network_, *catalog_, "reuse").id, job_.id);
  // copy creates a new job whose verified matrix hash equals the original's.
  const MatrixJob copy = import_matrix_package(package.path, network_, *catalog_, "copy");
  EXPECT_NE(copy.id, job_.id);
  EXPECT_EQ(catalog_->verified_job_revision(copy.id).manifest["matrix_hash"],
            catalog_->verified_job_revision(job_.id).manifest["matrix_hash"]);
  // The copy is now the newest equivalent job.
  EXPECT_EQ(import_matrix_package(package.path, network_, *catalog_, "reuse").id, copy.id);
  try {
    // An unknown policy name is refused with the import error type.
    import_matrix_package(package.path, network_, *catalog_, "merge");
    FAIL();
  } catch (const MatrixImportError& e) {
    EXPECT_STREQ(e.what(), "Matris import çakışma politikası geçersiz.");
  }
  // Only the original and the one copy exist: neither reuse nor the refused merge added a job.
  EXPECT_EQ(catalog_->list_jobs().size(), 2u);
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(TransferTest, DamagedOrForeignPackagesAreRefusedWithoutLeftovers) {
  const MatrixTransferPackage package = exported();
  const Entries original = entries_of(package.path);
  const std::string entry_set = "Matris import ZIP girdileri eksik, yinelenen veya beklenmeyen ad içeriyor.";
  struct Case {
    std::string name;
    std::function<void(Entries&)> change;
    std::string message;
  };
  // Each case changes a copy of the original entries, which are then rewritten as a fresh stored
  // package.
  const std::vector<Case> cases = {
      {"changed byte", [](Entries& e) { e[1].second.back() ^= 1; },
       "Matris import dosya özeti/boyutu eşleşmiyor: ss_distance_km.npy"},
      {"missing member", [](Entries& e) { e.pop_back(); }, entry_set},
      {"extra member", [](Entries& e) { e.emplace_back("readme.txt", "x"); }, entry_set},
      {"repeated member", [](Entries& e) { e.back().first = "store_ids.csv"; }, entry_set},
      {"member in a folder", [](Entries& e) { e[1].first = "data/ss_distance_km.npy"; }, entry_set},
      {"member leaving the folder", [](Entries& e) { e[1].first = "../ss_distance_km.npy"; }, entry_set},
      {"lying size",
       [](Entries& e) {
         Json m = manifest_of(e);
         // Adding one to the declared size of store_ids makes it differ from the real entry
         // length.
         m["files"]["store_ids"]["size_bytes"] = m["files"]["store_ids"]["size_bytes"].get<int>() + 1;
         set_manifest(e, m);
       },
       "Matris import dosya boyutu manifestle eşleşmiyor: store_ids.csv"},
      {"no declaration",
       [](Entries& e) {
         Json m = manifest_of(e);
         m["provider_provenance"]["authorization_declared_by_importer"] = false;
         set_manifest(e, m);
       },
       "Harici veya taşınan matris için saklama hakkı kullanıcı beyanı zorunludur; uygulama sağlayıcı lisansını "
       "doğrulamaz."},
      {"another network",
       [](Entries& e) {
         Json m = manifest_of(e);
         m["network_hash"] = sha256_bytes("other");
         set_manifest(e, m);
       },
       "Taşınabilir matris paketi etkin ağ yılı/hash'iyle eşleşmiyor."},
      {"declared matrix hash",
       [](Entries& e) {
         Json m = manifest_of(e);
         m["matrix_hash"] = sha256_bytes("other");
         set_manifest(e, m);
       },
       "Matris paketinin matrix_hash değeri dosyalarla eşleşmiyor."},
      {"older schema of another network revision",
       [this](Entries& e) {
         Json m = manifest_of(e);
         // A schema 2 manifest keeps the current network hash but names a random network revision
         // id, so the revision must match as well as the hash.
         Json older = {{"schema_version", 2},
                       {"year", m["year"]},
                       {"network_revision_id", random_hex_id()},
                       {"network_hash", network_hash_},
                       {"provider", m["provider"]},
                       {"provider_provenance", m["provider_provenance"]},
                       {"store_order_hash", m["store_order_hash"]},
                       {"district_order_hash", m["district_order_hash"]},
                       {"coordinate_hash", m["coordinate_hash"]},
                       {"files", m["files"]}};
         set_manifest(e, older);
       },
       "Legacy matris paketi etkin ağ revision/hash'iyle eşleşmiyor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries = original;
    c.change(entries);
    const fs::path path = tmp_ / (random_hex_id() + ".zip");
    write_stored(path, entries);
    EXPECT_EQ(refusal(path), c.message);
    // After each refusal no import- folder may remain in staging.
    EXPECT_TRUE(staging_leftovers().empty());
  }
}

TEST_F(TransferTest, ArchiveFeaturesAndCompression) {
  const MatrixTransferPackage package = exported();
  const Entries original = entries_of(package.path);
  const std::string bytes = read_file(package.path);
  // Offsets of the local headers and central records, matched by their four signature bytes.
  const auto locals = records(bytes, std::string("PK\3\4", 4));
  const auto centrals = records(bytes, std::string("PK\1\2", 4));
  // Nine records: the manifest plus the snapshot files listed in file_table.
  ASSERT_EQ(centrals.size(), 9u);
  const auto patched = [&](const std::function<void(std::string&)>& change) {
    std::string copy = bytes;
    change(copy);
    const fs::path path = tmp_ / (random_hex_id() + ".zip");
    write_text(path, copy);
    return path;
  };
  // Method 12 (bzip2) in the local header and the directory of one entry.
  EXPECT_EQ(refusal(patched([&](std::string& b) { b[locals[1] + 8] = b[centrals[1] + 10] = 12; })),
            "Matris import ZIP sıkıştırma türü desteklenmiyor.");
  // A symbolic link: Unix type 0120000 in the external attributes.
  EXPECT_EQ(refusal(patched([&](std::string& b) { b[centrals[2] + 41] = static_cast<char>(0xA1); })),
            "Matris import ZIP girdisi normal dosya değil.");
  // Bit 0 of the general-purpose flags at byte 8 of a central record marks the entry as encrypted.
  EXPECT_EQ(refusal(patched([&](std::string& b) { b[centrals[3] + 8] |= 1; })),
            "Şifreli matris import ZIP girdisi desteklenmiyor.");
  // Replaces the whole file with text that has no ZIP structure.
  EXPECT_EQ(refusal(patched([&](std::string& b) { b = "not a zip file"; })), "Matris import paketi geçerli ZIP değil.");

  // Deflated members are read like stored ones.
  const fs::path deflated = tmp_ / "deflated.zip";
  write_deflated(deflated, original);
  EXPECT_EQ(import_matrix_package(deflated, network_, *catalog_, "copy").status, MatrixJobStatus::completed);
  // A member that inflates more than 200 times its size is refused before
  // anything is extracted.
  Entries bomb = original;
  // 4 << 20 is 4,194,304 zero bytes, which deflate shrinks far past the 200 to 1 ratio the import
  // allows.
  bomb[1].second = std::string(4 << 20, '\0');
  const fs::path bombed = tmp_ / "bomb.zip";
  write_deflated(bombed, bomb);
  EXPECT_EQ(refusal(bombed), "Matris import paketinin sıkıştırma oranı güvenli değil.");
  EXPECT_TRUE(staging_leftovers().empty());
}

// A package whose members carry ZIP64 size fields is read with the sizes of
// those fields: within the limits it imports with identical hashes, beyond
// them it is refused on the declared size.
TEST_F(TransferTest, Zip64MembersAreReadWithTheirDeclaredSizes) {
  const MatrixTransferPackage package = exported();
  const fs::path zip64 = tmp_ / "zip64.zip";
  write_zip64(package.path, zip64);
  const std::string bytes = read_file(zip64);
  const auto centrals = records(bytes, std::string("PK\1\2", 4));
  ASSERT_EQ(centrals.size(), 9u);
  // The central record's compressed and uncompressed size fields, bytes 20 to 27, now hold
  // 0xFFFFFFFF, so the real sizes exist only in the ZIP64 field.
  EXPECT_EQ(bytes.substr(centrals[1] + 20, 8), std::string(8, '\xFF'));
  // The rewrite must keep every name and content byte for byte.
  ASSERT_EQ(entries_of(zip64), entries_of(package.path));

  TransferLimits small;
  // A 100-byte entry limit makes the sizes from the ZIP64 fields exceed the limit.
  small.entry_bytes = 100;
  try {
    prepare_matrix_package(zip64, network_, catalog_->staging_dir(), small);
    FAIL() << "the declared size should be refused";
  } catch (const MatrixImportError& e) {
    EXPECT_STREQ(e.what(), "Paket girdisi boyut sınırını aşıyor: ss_distance_km.npy");
  }
  // With default limits the same ZIP64 package imports as a new job with the original matrix hash.
  const MatrixJob imported = import_matrix_package(zip64, network_, *catalog_, "copy");
  EXPECT_EQ(imported.status, MatrixJobStatus::completed);
  EXPECT_EQ(catalog_->verified_job_revision(imported.id).manifest["matrix_hash"],
            catalog_->verified_job_revision(job_.id).manifest["matrix_hash"]);
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(TransferTest, LimitsAndTargetNetwork) {
  const MatrixTransferPackage package = exported();
  TransferLimits small;
  small.entry_bytes = 100;
  // The export side enforces the entry limit too, refusing to build the package at all.
  EXPECT_EQ(catalog_error_of([&] { create_matrix_transfer_package(*catalog_, job_.id, small); }),
            "Matris snapshot dosyası taşınabilir paket sınırını aşıyor: ss_distance_km.npy");
  try {
    prepare_matrix_package(package.path, network_, catalog_->staging_dir(), small);
    FAIL();
  } catch (const MatrixImportError& e) {
    EXPECT_STREQ(e.what(), "Paket girdisi boyut sınırını aşıyor: ss_distance_km.npy");
  }
  // All limits are reset to their defaults first, so only the archive size limit is small.
  small = TransferLimits{};
  small.archive_bytes = 100;
  EXPECT_THROW(prepare_matrix_package(package.path, network_, catalog_->staging_dir(), small), MatrixImportError);
  NetworkSnapshot legacy = network_;
  // A network snapshot whose status is legacy is refused as an import target.
  legacy.status = "legacy";
  try {
    prepare_matrix_package(package.path, legacy, catalog_->staging_dir());
    FAIL();
  } catch (const MatrixImportError& e) {
    EXPECT_STREQ(e.what(), "Matris importu için yönetilen etkin ağ revizyonu zorunludur.");
  }
  const MatrixJob failed = catalog_->update_job(catalog_->create_job(job_record()).id, Json{{"status", "failed"}});
  // A failed job cannot be exported and gives the same message the router returns for it.
  EXPECT_EQ(catalog_error_of([&] { create_matrix_transfer_package(*catalog_, failed.id); }),
            "Yalnız tamamlanmış veya etkin matris işi dışa aktarılabilir.");
  EXPECT_TRUE(staging_leftovers().empty());
}

// An import interrupted with its staging folder and upload in place is
// cleaned at the next start.
TEST_F(TransferTest, InterruptedImportIsCleanedAtTheNextStart) {
  // An import- folder and an upload file stand in for an import stopped midway.
  const fs::path stage = catalog_->staging_dir() / ("import-" + random_hex_id());
  const fs::path upload = catalog_->staging_dir() / "uploads" / (random_hex_id() + ".zip");
  write_text(stage / "ss_distance_km.npy", "partial");
  write_text(upload, "partial");
  // The start-up sweep must remove both leftovers.
  sweep_runtime_leftovers(settings_);
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(upload));
  // The completed snapshot of job_ still verifies, so the sweep leaves catalog data alone.
  EXPECT_NO_THROW(catalog_->verified_job_revision(job_.id));
}

}  // namespace
}  // namespace velotrasan::matrix::testing
