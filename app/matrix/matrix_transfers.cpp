/*
 * Builds and reads portable ZIP packages of a published distance and duration matrix snapshot. On
 * export, create_matrix_transfer_package writes a sorted manifest and stores each matrix file
 * after checking it against its recorded size and SHA-256. On import, prepare_matrix_package
 * checks the ZIP layout and the manifest against the active network, then streams each member into
 * a private stage folder and runs the identity and quality checks. publish_matrix_package then
 * moves the staged files into a new catalog job and completes it. import_matrix_package chains the
 * two and removes the stage folder whatever the outcome.
 */
#include "app/matrix/matrix_transfers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "app/core/files.h"
#include "app/core/parallel.h"
#include "app/core/record_fields.h"
#include "app/io/zip_container.h"

namespace velotrasan::matrix {

namespace {

// Exact top-level key set required of a manifest whose schema_version equals
// TRANSFER_SCHEMA_VERSION; a missing key or any extra key rejects the package.
const std::set<std::string> kManifestKeysV3 = {"schema_version",
                                               "package_type",
                                               "created_at",
                                               "source_matrix_revision_id",
                                               "source_network_revision_id",
                                               "year",
                                               "network_hash",
                                               "matrix_hash",
                                               "provider",
                                               "provider_provenance",
                                               "store_order_hash",
                                               "district_order_hash",
                                               "coordinate_hash",
                                               "files"};
// Exact key set for schema 1 and 2 manifests, which carry network_revision_id instead of the
// source and matrix identity fields.
const std::set<std::string> kManifestKeysOlder = {"year",
                                                  "files",
                                                  "provider",
                                                  "network_hash",
                                                  "schema_version",
                                                  "coordinate_hash",
                                                  "store_order_hash",
                                                  "district_order_hash",
                                                  "network_revision_id",
                                                  "provider_provenance"};

// Collects an object's keys so a manifest level can be compared with an expected set in one
// equality test, catching missing and extra keys together.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it)
    keys.insert(it.key());
  return keys;
}

// False when the key is absent or its value is not a string, so `check` only ever sees text.
bool text_matching(const Json& j, const char* key, bool (*check)(std::string_view) noexcept) {
  return j.contains(key) && j[key].is_string() && check(j[key].get<std::string>());
}

// null, or a text of 1..200 characters without control characters.
bool portable_label(const Json& value) {
  // Null is accepted so a provider without a version or fingerprint can still be exported and
  // imported.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  // Rejects any byte below 32, which covers newline, tab and the other ASCII control characters.
  for (unsigned char c : text)
    if (c < 32) return false;
  // The range is measured with utf8_length rather than byte count, so multi-byte characters count
  // once toward the 200 limit.
  const std::size_t length = utf8_length(text);
  return length >= 1 && length <= 200;
}

// Array files may be as large as limits.entry_bytes, while ID files have the tighter
// limits.id_file_bytes.
std::uint64_t entry_limit(const MatrixFileSpec& matrix_file, const TransferLimits& limits) {
  return matrix_file.is_array ? limits.entry_bytes : limits.id_file_bytes;
}

// Reads a file in chunks of COPY_CHUNK_BYTES; throws IoError.
template <class F>
void read_chunks(const fs::path& path, F&& consume) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started while the copy runs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError("Dosya açılamadı: " + path.string() + ": " + std::strerror(errno));
  std::vector<char> buffer(COPY_CHUNK_BYTES);
  try {
    while (true) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        // A read interrupted by a signal is retried instead of being reported as a failure.
        if (errno == EINTR) continue;
        throw IoError("Dosya okunamadı: " + path.string() + ": " + std::strerror(errno));
      }
      // A zero-length read is end of file and the only normal exit from the loop.
      if (n == 0) break;
      consume(buffer.data(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    // The descriptor is closed on both paths, including when `consume` throws, and the original
    // exception is rethrown unchanged.
    throw;
  }
  ::close(fd);
}

// Every import rejection goes through this helper, so callers can tell package faults
// (MatrixImportError) apart from I/O or catalog errors.
[[noreturn]] void fail(const std::string& message) { throw MatrixImportError(message); }

// ---- manifest validation ------------------------------------------------------

Json validated_manifest(const std::string& bytes, const NetworkSnapshot& network, const TransferLimits& limits) {
  // Checks the manifest and returns it normalized: provider_provenance rewritten to the current
  // key set, source_network_revision_id filled in for old schemas, and target_network_revision_id
  // added.
  Json m;
  try {
    m = Json::parse(bytes);
  } catch (const std::exception&) {
    fail("Matris import manifesti geçerli JSON değil.");
  }
  // Each field access below assumes an object, so anything else stops here.
  if (!m.is_object()) fail("Matris import manifest şeması geçersiz.");
  if (!m.contains("schema_version") || !m["schema_version"].is_number_integer())
    fail("Matris import manifest şema sürümü geçersiz.");
  const auto schema = m["schema_version"].get<std::int64_t>();
  // These dereferences rely on prepare_matrix_package having already required both optionals to be
  // set.
  const std::string& target_revision = *network.revision_id;
  const std::string& target_hash = *network.network_hash;
  const auto is_target_year = [&] {
    return m["year"].is_number_integer() && m["year"].get<std::int64_t>() == network.year;
  };
  if (schema == 1 || schema == 2) {
    // Old schemas must name the exact target revision, so they only import into the network
    // revision they were built for.
    if (keys_of(m) != kManifestKeysOlder) fail("Matris import manifest şeması geçersiz.");
    if (!is_target_year() || m["network_revision_id"] != target_revision || m["network_hash"] != target_hash)
      fail("Legacy matris paketi etkin ağ revision/hash'iyle eşleşmiyor.");
  } else if (schema == TRANSFER_SCHEMA_VERSION) {
    // Current packages are tied to the year and network hash but not to a revision ID, so a
    // package built against an equal network under a different revision is still accepted.
    if (keys_of(m) != kManifestKeysV3 || m["package_type"] != TRANSFER_PACKAGE_TYPE)
      fail("Taşınabilir matris paket manifest şeması geçersiz.");
    if (!is_target_year() || m["network_hash"] != target_hash)
      fail("Taşınabilir matris paketi etkin ağ yılı/hash'iyle eşleşmiyor.");
    if (!text_matching(m, "source_network_revision_id", is_catalog_id) ||
        !text_matching(m, "source_matrix_revision_id", is_catalog_id) ||
        !text_matching(m, "matrix_hash", is_sha256_hex))
      fail("Taşınabilir matris paket kimliği geçersiz.");
    // A non-string created_at is routed into the same catch as an unparsable one, so both produce
    // one message.
    try {
      if (!m["created_at"].is_string()) throw ValueError("");
      (void)parse_timestamp(m["created_at"].get<std::string>());
    } catch (const std::exception&) {
      fail("Taşınabilir matris paket oluşturma tarihi geçersiz.");
    }
  } else {
    fail("Matris import manifest şeması geçersiz.");
  }

  // Function-local statics are compiled once and reused by later imports.
  static const std::regex provider_pattern("^[a-z0-9][a-z0-9._-]{0,99}$");
  static const std::regex profile_pattern("^[a-z0-9_-]{1,100}$");
  // The network hash format is checked here for every schema, after the equality checks above.
  if (!text_matching(m, "network_hash", is_sha256_hex) || !m["provider"].is_string() ||
      !std::regex_match(m["provider"].get<std::string>(), provider_pattern))
    fail("Matris paketi ağ/sağlayıcı kimliği geçersiz.");
  // Schema 1 names the user's declaration persistence_authorized; later schemas use
  // authorization_declared_by_importer. In either case it must be exactly true.
  const std::string declaration = schema == 1 ? "persistence_authorized" : "authorization_declared_by_importer";
  const Json& provenance = m["provider_provenance"];
  if (!provenance.is_object() ||
      keys_of(provenance) != std::set<std::string>{"profile", "data_version", "dataset_fingerprint", declaration})
    fail("Matris paketi sağlayıcı provenance şeması geçersiz.");
  if (!provenance["profile"].is_string() ||
      !std::regex_match(provenance["profile"].get<std::string>(), profile_pattern) || provenance[declaration] != true)
    fail(
        "Harici veya taşınan matris için saklama hakkı kullanıcı beyanı zorunludur; uygulama sağlayıcı lisansını "
        "doğrulamaz.");
  for (const char* label : {"data_version", "dataset_fingerprint"})
    if (!portable_label(provenance[label])) fail(std::string("Matris paketi ") + label + " değeri geçersiz.");
  // Rebuilds provenance with the current declaration key, so a schema 1 package leaves this
  // function with the same shape as a schema 3 one.
  m["provider_provenance"] = Json{{"profile", provenance["profile"]},
                                  {"data_version", provenance["data_version"]},
                                  {"dataset_fingerprint", provenance["dataset_fingerprint"]},
                                  {"authorization_declared_by_importer", true}};
  for (const char* key : {"store_order_hash", "district_order_hash", "coordinate_hash"})
    if (!text_matching(m, key, is_sha256_hex)) fail(std::string("Matris paketi ") + key + " değeri geçersiz.");

  const Json& files = m["files"];
  std::set<std::string> expected_keys;
  for (const MatrixFileSpec& matrix_file : MATRIX_FILES)
    expected_keys.insert(std::string(matrix_file.key));
  // The files object must list exactly the keys in MATRIX_FILES, no more and no fewer.
  if (!files.is_object() || keys_of(files) != expected_keys) fail("Matris paketi dosya kümesi geçersiz.");
  // Only the current schema records size_bytes, so old entries are held to the two-key set.
  const std::set<std::string> entry_keys = schema == TRANSFER_SCHEMA_VERSION
                                               ? std::set<std::string>{"filename", "size_bytes", "sha256"}
                                               : std::set<std::string>{"filename", "sha256"};
  for (const MatrixFileSpec& matrix_file : MATRIX_FILES) {
    const Json& entry = files[std::string(matrix_file.key)];
    // size_bytes must be an integer from 1 up to limits.entry_bytes; it is read as signed first so
    // a negative value fails before the unsigned read.
    const bool ok = entry.is_object() && keys_of(entry) == entry_keys && entry["filename"] == matrix_file.filename &&
                    text_matching(entry, "sha256", is_sha256_hex) &&
                    (schema != TRANSFER_SCHEMA_VERSION ||
                     (entry["size_bytes"].is_number_integer() && entry["size_bytes"].get<std::int64_t>() >= 1 &&
                      entry["size_bytes"].get<std::uint64_t>() <= limits.entry_bytes));
    if (!ok) fail("Matris paketi dosya kaydı geçersiz: " + std::string(matrix_file.key));
  }
  // Old manifests only have network_revision_id; copying it gives callers one field to read for
  // every schema, and the old key stays in place.
  if (schema != TRANSFER_SCHEMA_VERSION) m["source_network_revision_id"] = m["network_revision_id"];
  m["target_network_revision_id"] = target_revision;
  return m;
}

// ---- archive layout -------------------------------------------------------------

void check_layout(const io::ZipArchive& archive, const TransferLimits& limits) {
  // Accepted names are the manifest plus one filename per MATRIX_FILES entry.
  std::set<std::string> expected = {IMPORT_MANIFEST};
  for (const MatrixFileSpec& matrix_file : MATRIX_FILES)
    expected.insert(std::string(matrix_file.filename));
  std::set<std::string> names;
  for (const io::ZipEntry& entry : archive.entries())
    names.insert(entry.name);
  // Comparing the set of names and also the entry count rejects repeated names even when
  // duplicate_names misses them; a missing or unexpected name fails the set comparison.
  if (!archive.duplicate_names().empty() || names != expected || archive.entries().size() != expected.size())
    fail("Matris import ZIP girdileri eksik, yinelenen veya beklenmeyen ad içeriyor.");
  for (const io::ZipEntry& entry : archive.entries()) {
    // The mask keeps the POSIX file-type bits of the stored mode. Zero (no Unix mode recorded) and
    // a regular file pass; directories, symlinks and the rest fail.
    const std::uint32_t type = entry.unix_mode() & 0170000u;
    if (type != 0 && type != 0100000u) fail("Matris import ZIP girdisi normal dosya değil.");
  }
  for (const io::ZipEntry& entry : archive.entries())
    if (entry.encrypted()) fail("Şifreli matris import ZIP girdisi desteklenmiyor.");
  // Method 0 is stored and 8 is deflate; those are the only two accepted.
  for (const io::ZipEntry& entry : archive.entries())
    if (entry.compression_method != 0 && entry.compression_method != 8)
      fail("Matris import ZIP sıkıştırma türü desteklenmiyor.");
  // The declared uncompressed total is checked before any member is read.
  if (archive.total_uncompressed_size() > limits.uncompressed_bytes)
    fail("Matris import paketinin açılmış toplamı 128 MB sınırını aşıyor.");
  for (const io::ZipEntry& entry : archive.entries()) {
    // The manifest falls through to MAX_MANIFEST_BYTES, and each matrix file gets its own
    // entry_limit.
    std::uint64_t limit = MAX_MANIFEST_BYTES;
    for (const MatrixFileSpec& matrix_file : MATRIX_FILES)
      if (entry.name == matrix_file.filename) limit = entry_limit(matrix_file, limits);
    if (entry.uncompressed_size > limit) fail("Paket girdisi boyut sınırını aşıyor: " + entry.name);
    // Caps expansion at 200 to 1: a member compressed to 1,000 bytes may declare at most 200,000
    // bytes. A non-empty member with compressed size 0 is refused outright.
    if (entry.uncompressed_size > 0 &&
        (entry.compressed_size == 0 || entry.uncompressed_size > 200 * entry.compressed_size))
      fail("Matris import paketinin sıkıştırma oranı güvenli değil.");
  }
}

// Streams one entry into `target` (created exclusively) and returns its
// SHA-256; more bytes than declared or than `limit` are refused. The staged
// bytes are read again only by the quality gate: they are written past the
// page cache where the file system allows it.
std::string stage_entry(const io::ZipArchive& archive, const io::ZipEntry& entry, const fs::path& target,
                        std::uint64_t limit) {
  const std::string name = target.filename().string();
  // Checked again here because this function can be handed an entry from a separately opened
  // archive handle.
  if (entry.uncompressed_size > limit) fail("Paket girdisi boyut sınırını aşıyor: " + name);
  // The reader is capped at the declared size, so a stream that inflates past it raises
  // ZipEntryTooLarge instead of filling the disk.
  io::ZipEntryReader reader = archive.open_entry(entry, entry.uncompressed_size);
  UncachedFileWriter file(target);
  Sha256 hash;
  std::vector<char> buffer(COPY_CHUNK_BYTES);
  while (true) {
    std::size_t n = 0;
    try {
      n = reader.read(buffer.data(), buffer.size());
    } catch (const io::ZipEntryTooLarge&) {
      fail("Paket girdisi boyut sınırını aşıyor: " + name);
    }
    // Each chunk is hashed and written in the same pass, so the digest always describes exactly
    // the bytes on disk.
    if (n == 0) break;
    hash.update(buffer.data(), n);
    file.write(buffer.data(), n);
  }
  // finish runs before the size check, so the file is complete even when the size check then
  // rejects it.
  file.finish();
  // Also catches a stream that ends early: fewer bytes than declared are refused just like too
  // many.
  if (reader.bytes_read() != entry.uncompressed_size) fail("Matris import dosya özeti/boyutu eşleşmiyor: " + name);
  return hash.hex_digest();
}

// `package` is the archive's file when it was read from one: the members are
// then staged a few at a time, each through an archive handle of its own.
PreparedMatrixImport prepare_in(const io::ZipArchive& archive, const fs::path* package, const NetworkSnapshot& network,
                                const fs::path& stage, const TransferLimits& limits) {
  // Layout and size limits are checked from the central directory before any member is
  // decompressed.
  check_layout(archive, limits);
  const io::ZipEntry& manifest_entry = archive.at(IMPORT_MANIFEST);
  std::string manifest_bytes;
  try {
    // The manifest is read into memory with its own cap and must match its declared length
    // exactly.
    manifest_bytes = archive.read_entry(manifest_entry, MAX_MANIFEST_BYTES);
  } catch (const io::ZipEntryTooLarge&) {
    fail(std::string("Paket girdisi boyut/bütünlük sınırını aşıyor: ") + IMPORT_MANIFEST);
  }
  if (manifest_bytes.size() != manifest_entry.uncompressed_size)
    fail(std::string("Paket girdisi boyut/bütünlük sınırını aşıyor: ") + IMPORT_MANIFEST);
  Json manifest = validated_manifest(manifest_bytes, network, limits);
  // Only current-schema manifests carry size_bytes to compare against.
  const bool sized = manifest["schema_version"] == TRANSFER_SCHEMA_VERSION;

  // The first failing member in table order decides.
  const std::size_t threads = package ? parallel_threads() : 1;
  // Each worker writes only its own slot, so the digests come out in MATRIX_FILES order without
  // locking.
  std::vector<std::string> staged(MATRIX_FILES.size());
  const Json& files = manifest.at("files");
  for_each_index_in_parallel(MATRIX_FILES.size(), threads, [&](std::size_t i) {
    const MatrixFileSpec& matrix_file = MATRIX_FILES[i];
    const std::string filename(matrix_file.filename);
    const Json& recorded = files.at(std::string(matrix_file.key));
    std::optional<io::ZipArchive> own;
    // Each worker opens a private archive handle instead of sharing `archive` across threads.
    if (threads > 1) own.emplace(io::ZipArchive::open_file(*package));
    const io::ZipArchive& from = own ? *own : archive;
    const io::ZipEntry& entry = from.at(filename);
    // The central directory size must equal the manifest's size_bytes before any bytes are staged.
    if (sized && entry.uncompressed_size != recorded.at("size_bytes").get<std::uint64_t>())
      fail("Matris import dosya boyutu manifestle eşleşmiyor: " + filename);
    const std::string digest = stage_entry(from, entry, stage / filename, entry_limit(matrix_file, limits));
    // The on-disk size is re-read after staging, and the digest must equal the manifest's sha256
    // text.
    if (fs::file_size(stage / filename) != entry.uncompressed_size || digest != recorded.at("sha256"))
      fail("Matris import dosya özeti/boyutu eşleşmiyor: " + filename);
    staged[i] = digest;
  });
  std::map<std::string, std::string> digests;
  for (std::size_t i = 0; i < MATRIX_FILES.size(); ++i)
    digests[std::string(MATRIX_FILES[i].key)] = staged[i];

  // The ID lists are read from the staged files in their stored order; the final argument differs
  // from the roster reads below.
  const auto stores = MatrixCatalog::ordered_ids(stage / "store_ids.csv", "StoreID", true);
  const auto districts = MatrixCatalog::ordered_ids(stage / "district_ids.csv", "DistrictID", true);
  // Staged ID order must hash to the manifest's values, and must also equal the active network's
  // store and district lists item for item.
  if (order_hash(stores) != manifest["store_order_hash"] || order_hash(districts) != manifest["district_order_hash"])
    fail("Matris import kimlik sırası manifest hash'iyle eşleşmiyor.");
  if (stores != MatrixCatalog::ordered_ids(network.store_list_path, "StoreID", false) ||
      districts != MatrixCatalog::ordered_ids(network.district_list_path, "DistrictID", false))
    fail("Matris paketinin mağaza/ilçe sırası etkin ağ roster'ıyla eşleşmiyor.");
  // The coordinate identity is recomputed from the active network, not taken from the package.
  if (MatrixCatalog::network_identity(network).coordinate_hash != manifest["coordinate_hash"])
    fail("Matris paketinin koordinat kimliği etkin ağla eşleşmiyor.");
  const auto store_count = static_cast<std::int64_t>(stores.size());
  const auto district_count = static_cast<std::int64_t>(districts.size());
  // The quality gate reads the staged files using the counts from the ID lists.
  const MatrixQuality quality = MatrixCatalog::validate_matrix_files(stage, store_count, district_count);
  if (!quality.valid) {
    // Error samples are joined with "; " into one message.
    std::string joined;
    for (const std::string& sample : quality.error_samples)
      joined += (joined.empty() ? "" : "; ") + sample;
    fail("Matris paketi kalite kapısından geçemedi: " + joined);
  }
  // The matrix hash is recomputed from the target network hash and the staged digests. A manifest
  // value is only compared when present, since old schemas lack it, and the computed value then
  // replaces it either way.
  const std::string computed = matrix_hash(*network.network_hash, digests);
  if (manifest.contains("matrix_hash") && manifest["matrix_hash"] != computed)
    fail("Matris paketinin matrix_hash değeri dosyalarla eşleşmiyor.");
  manifest["matrix_hash"] = computed;
  return PreparedMatrixImport{stage, std::move(manifest), store_count, district_count};
}

// Converts an OJson into a Json by printing it and parsing the text back.
Json plain(const OJson& value) { return Json::parse(value.dump()); }

}  // namespace

// Removes the package file and ignores errors, so it can run from catch blocks and destructors.
void MatrixTransferPackage::cleanup() const noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

void PreparedMatrixImport::cleanup() const noexcept { remove_tree_quietly(stage_dir); }

// ---- export ------------------------------------------------------------------------

MatrixTransferPackage create_matrix_transfer_package(MatrixCatalog& catalog, const std::string& job_id,
                                                     const TransferLimits& limits) {
  // The job's published files and manifest come from verified_job_revision; the copy loop below
  // still re-checks every byte.
  const JobRevision revision = catalog.verified_job_revision(job_id);
  const MatrixJob& job = revision.job;
  const Json& recorded = revision.manifest;
  Json files = Json::object();
  std::uint64_t total = 0;
  for (const MatrixFileSpec& matrix_file : MATRIX_FILES) {
    const Json& entry = recorded["files"][std::string(matrix_file.key)];
    const auto size = entry["size_bytes"].get<std::uint64_t>();
    // Each recorded size must be at least 1 and within its file's entry_limit, matching what the
    // import side accepts.
    if (size < 1 || size > entry_limit(matrix_file, limits))
      throw DataCatalogError("Matris snapshot dosyası taşınabilir paket sınırını aşıyor: " +
                             std::string(matrix_file.filename));
    total += size;
    files[std::string(matrix_file.key)] = Json{{"filename", matrix_file.filename}, {"size_bytes", size}, {"sha256", entry["sha256"]}};
  }
  const Json& provenance = recorded["provider_provenance"];
  // Labels that the import side would reject are refused here, so an export never produces an
  // unimportable package.
  for (const char* label : {"data_version", "dataset_fingerprint"})
    if (!portable_label(provenance[label]))
      throw DataCatalogError(std::string("Matris revizyon ") + label + " değeri taşınabilir değil.");
  // Json keeps its keys sorted: the compact dump is the manifest's form.
  const Json manifest = {{"schema_version", TRANSFER_SCHEMA_VERSION},
                         {"package_type", TRANSFER_PACKAGE_TYPE},
                         {"created_at", format_timestamp(utc_now())},
                         {"source_matrix_revision_id", job.matrix_revision_id},
                         {"source_network_revision_id", job.network_revision_id},
                         {"year", job.year},
                         {"network_hash", job.network_hash},
                         {"matrix_hash", recorded["matrix_hash"]},
                         {"provider", job.provider},
                         {"provider_provenance",
                          {{"profile", provenance["profile"]},
                           {"data_version", provenance["data_version"]},
                           {"dataset_fingerprint", provenance["dataset_fingerprint"]},
                           {"authorization_declared_by_importer", true}}},
                         {"store_order_hash", job.store_order_hash},
                         {"district_order_hash", job.district_order_hash},
                         {"coordinate_hash", job.coordinate_hash},
                         {"files", files}};
  // The trailing newline is part of the stored bytes, so it counts toward the size limit below.
  const std::string manifest_text = manifest.dump() + "\n";
  // Checks the uncompressed total before any file is created, so an oversized snapshot leaves
  // nothing behind.
  if (manifest_text.size() + total > limits.uncompressed_bytes)
    throw DataCatalogError("Matris snapshot'ı taşınabilir paketin 128 MB açılmış boyut sınırını aşıyor.");

  // ensure_within keeps both the exports folder and the random package path under the catalog's
  // staging folder.
  const fs::path exports = ensure_within(catalog.staging_dir(), catalog.staging_dir() / "exports");
  fs::create_directories(exports);
  MatrixTransferPackage package;
  package.path = ensure_within(exports, exports / (random_hex_id() + ".zip"));
  package.year = job.year;
  package.matrix_hash = recorded["matrix_hash"].get<std::string>();
  package.network_hash = job.network_hash;
  package.filename = "velotrasan-matrix-" + std::to_string(job.year) + "-" + package.matrix_hash.substr(0, 16) + ".zip";
  try {
    io::ZipStoredWriter zip(package.path);
    zip.begin_entry(IMPORT_MANIFEST);
    zip.write(manifest_text.data(), manifest_text.size());
    for (const MatrixFileSpec& matrix_file : MATRIX_FILES) {
      const std::string filename(matrix_file.filename);
      const Json& entry = files[std::string(matrix_file.key)];
      const auto size = entry["size_bytes"].get<std::uint64_t>();
      zip.begin_entry(filename);
      Sha256 hash;
      std::uint64_t copied = 0;
      // Files are re-hashed while they are copied, so a snapshot that changed on disk after
      // publishing is caught rather than exported.
      read_chunks(revision.folder / filename, [&](const char* data, std::size_t n) {
        copied += n;
        // Stops as soon as the file grows past its recorded size, without copying the rest.
        if (copied > size)
          throw DataCatalogError("Dışa aktarılan matris dosyası yayımlanmış boyutu aşıyor: " + filename);
        hash.update(data, n);
        zip.write(data, n);
      });
      if (copied != size || hash.hex_digest() != entry["sha256"])
        throw DataCatalogError("Dışa aktarılan matris dosyasının bütünlüğü değişti: " + filename);
    }
    zip.finish();
    // The archive size is known only after finish, so this limit is checked last; a failure here
    // still deletes the file through the catch below.
    if (zip.size() > limits.archive_bytes)
      throw DataCatalogError("Matris snapshot paketi 128 MB arşiv boyutu sınırını aşıyor.");
    package.size_bytes = zip.size();
    package.sha256 = zip.sha256();
  } catch (...) {
    package.cleanup();
    // Any failure deletes the partial ZIP before the exception reaches the caller.
    throw;
  }
  return package;
}

// ---- import ------------------------------------------------------------------------

PreparedMatrixImport prepare_matrix_package(const MatrixPackageSource& source, const NetworkSnapshot& network,
                                            const fs::path& staging_root, const TransferLimits& limits) {
  // The active network must have a well-formed revision ID and hash; validated_manifest
  // dereferences both without checking again.
  if (network.status != "active" || !network.revision_id || !is_catalog_id(*network.revision_id) ||
      !network.network_hash || !is_sha256_hex(*network.network_hash))
    fail("Matris importu için yönetilen etkin ağ revizyonu zorunludur.");
  // Size is checked before any parsing: by buffer length for in-memory bytes and by file size for
  // a path.
  if (const auto* bytes = std::get_if<std::string>(&source)) {
    if (bytes->size() > limits.archive_bytes) fail("Matris import paketi 128 MB sınırını aşıyor.");
  } else {
    const fs::path& path = std::get<fs::path>(source);
    std::error_code ec;
    // The error code is tested last, so a failing file_size (which returns a sentinel value) is
    // also rejected.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > limits.archive_bytes || ec)
      fail("Matris import paketi yok veya 128 MB sınırını aşıyor.");
  }
  fs::create_directories(staging_root);
  // The canonical root lets ensure_within compare resolved paths.
  const fs::path root = fs::canonical(staging_root);
  const fs::path stage = ensure_within(root, root / ("import-" + random_hex_id()));
  // create_directory returns false if the folder already exists, so a random ID collision never
  // reuses another import's stage.
  if (!fs::create_directory(stage)) throw IoError("Matris import hazırlık klasörü zaten var: " + stage.string());
  try {
    std::optional<io::ZipArchive> archive;
    try {
      if (const auto* bytes = std::get_if<std::string>(&source))
        archive.emplace(io::ZipArchive::from_bytes(*bytes));
      else
        archive.emplace(io::ZipArchive::open_file(std::get<fs::path>(source)));
    } catch (const Error&) {
      // Any library Error while opening becomes one invalid-ZIP message.
      fail("Matris import paketi geçerli ZIP değil.");
    }
    // The path pointer is null for in-memory bytes, and that is what makes prepare_in stage on one
    // thread.
    return prepare_in(*archive, std::get_if<fs::path>(&source), network, stage, limits);
  } catch (const MatrixImportError&) {
    remove_tree_quietly(stage);
    throw;
  } catch (const DataCatalogError& e) {
    remove_tree_quietly(stage);
    throw MatrixImportError(e.what());
  } catch (const Error& e) {
    remove_tree_quietly(stage);
    throw MatrixImportError(std::string("Matris import paketi güvenli biçimde okunamadı: ") + e.kind());
  } catch (const std::exception&) {
    remove_tree_quietly(stage);
    throw MatrixImportError("Matris import paketi güvenli biçimde okunamadı: Error");
  }
}

MatrixJob publish_matrix_package(const PreparedMatrixImport& prepared, const NetworkSnapshot& network,
                                 MatrixCatalog& catalog, const std::string& conflict_policy) {
  // The network is checked again at publish time, because it may have changed since the package
  // was prepared.
  if (network.status != "active" || network.year != prepared.year() ||
      network.revision_id != prepared.network_revision_id() || network.network_hash != prepared.network_hash())
    fail("Yayımlama anında etkin ağ import paketiyle eşleşmiyor.");
  if (conflict_policy != "reject" && conflict_policy != "reuse" && conflict_policy != "copy")
    fail("Matris import çakışma politikası geçersiz.");
  // reuse returns the equivalent job and reject throws DataConflict; copy falls through and
  // publishes a second job with the same content.
  if (const auto existing = catalog.find_equivalent_job(prepared.year(), prepared.network_revision_id(),
                                                        prepared.network_hash(), prepared.matrix_hash())) {
    if (conflict_policy == "reuse") return *existing;
    if (conflict_policy == "reject")
      throw DataConflict(
          "Aynı ağ ve matrix_hash'e sahip snapshot hedef katalogda zaten var; mevcut işi kullanmak için "
          "conflict_policy=reuse seçin.");
  }
  const Json& m = prepared.manifest;
  const Json& provenance = m["provider_provenance"];
  MatrixJob job;
  // Both IDs are fresh, so a copied package never takes the source installation's job or revision
  // IDs.
  job.id = random_hex_id();
  job.matrix_revision_id = random_hex_id();
  job.year = prepared.year();
  job.status = MatrixJobStatus::running;
  job.provider = m["provider"].get<std::string>();
  job.network_status = "active";
  job.network_revision_id = prepared.network_revision_id();
  job.network_hash = prepared.network_hash();
  job.store_count = prepared.store_count;
  job.district_count = prepared.district_count;
  job.store_order_hash = m["store_order_hash"].get<std::string>();
  job.district_order_hash = m["district_order_hash"].get<std::string>();
  job.coordinate_hash = m["coordinate_hash"].get<std::string>();
  job.created_at = job.updated_at = utc_now();
  job.started_at = job.created_at;
  job.config.base_url = "external-import";
  job.config.profile = provenance["profile"].get<std::string>();
  // These config values are fixed, since an imported job makes no provider requests.
  job.config.block_size = 40;
  job.config.timeout_seconds = 180;
  job.config.retry_limit = 0;
  if (provenance["dataset_fingerprint"].is_string())
    job.config.dataset_fingerprint = provenance["dataset_fingerprint"].get<std::string>();
  job.config.source = "imported";
  job.config.persistence_basis = "importer_declaration";
  job.config.authorization_declared_by_importer = true;
  job.progress.phase = "validating_import";
  job.progress.total_blocks = 0;
  // Counts cells from the store and district counts: 3 stores and 5 districts give 2 × (9 + 30) =
  // 78.
  job.progress.total_cells = 2 * (job.store_count * job.store_count + 2 * job.store_count * job.district_count);
  job.progress.message =
      "Harici matris paketi doğrulanıyor; saklama hakkı kullanıcı beyanıdır, uygulama lisans doğrulaması yapmaz.";
  // The rest of the function uses the job as stored by the catalog.
  job = catalog.create_job(job);
  try {
    const fs::path work = catalog.work_dir(job.id);
    for (const MatrixFileSpec& matrix_file : MATRIX_FILES)
      fs::rename(prepared.stage_dir / matrix_file.filename, work / matrix_file.filename);
    // Syncing the directory makes the renames durable before the job is completed.
    fsync_directory(work);
    // data_version is recorded on the job before completion, including a null value.
    catalog.update_job(job.id, Json{{"data_version_seen", true}, {"data_version", provenance["data_version"]}});
    const MatrixJob completed = catalog.complete_job(job.id, network);
    // The published arrays are the work arrays' second names: the job lets
    // go of them (what fails here is left to the start-up sweep).
    try {
      catalog.release_work(job.id);
    } catch (const std::exception&) {
    }
    return completed;
  } catch (const std::exception& failure) {
    // The kind recorded on the failed job is taken from Error when the exception is one, and is
    // "Error" otherwise.
    const auto* error = dynamic_cast<const Error*>(&failure);
    try {
      // Marking the job failed and releasing its work are best effort; errors here are swallowed
      // so the original failure is the one rethrown.
      catalog.update_job(
          job.id,
          Json{{"status", "failed"},
               {"error", plain(MatrixError{error ? error->kind() : "Error", failure.what(), false, std::nullopt}.to_json())}});
      catalog.release_work(job.id);
    } catch (const std::exception&) {
    }
    // Catalog and import errors keep their type; anything else is rethrown as MatrixImportError
    // with its message.
    if (dynamic_cast<const DataCatalogError*>(&failure) || dynamic_cast<const MatrixImportError*>(&failure)) throw;
    throw MatrixImportError(failure.what());
  }
}

MatrixJob import_matrix_package(const MatrixPackageSource& source, const NetworkSnapshot& network,
                                MatrixCatalog& catalog, const std::string& conflict_policy) {
  // No limits are passed, so the default TransferLimits apply and the stage folder is created
  // under the catalog's staging folder.
  const PreparedMatrixImport prepared = prepare_matrix_package(source, network, catalog.staging_dir());
  // The destructor removes the stage folder whether publishing returns or throws; after a
  // successful publish the matrix files have already been moved out.
  struct Cleanup {
    const PreparedMatrixImport& p;
    ~Cleanup() { p.cleanup(); }
  } cleanup{prepared};
  return publish_matrix_package(prepared, network, catalog, conflict_policy);
}

}  // namespace velotrasan::matrix
