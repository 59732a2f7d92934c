#pragma once
// Matrix transfer packages: one published revision as a single portable ZIP
// file ("matrix_import.json" and the eight revision files, stored), exported
// from a verified revision and imported again, here or in another
// installation whose active network has the same content.
//
// Import runs in two steps. Preparation checks the archive's layout and
// limits, validates the manifest against the target network and streams the
// eight files with size and digest checks into a staging folder of its own
// ("staging/import-{32 hex}"), outside every lock; it leaves nothing behind
// when it fails. Publication (under the job manager's dispatch lock) creates
// an imported job, moves the staged files into its work folder and completes
// it through the catalog, which checks and publishes the revision.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/matrix/matrix_catalog.h"

namespace velotrasan::matrix {

inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 134217728;       // the package file
inline constexpr std::uint64_t MAX_UNCOMPRESSED_BYTES = 134217728;  // sum of the entries' sizes
inline constexpr std::uint64_t MAX_ENTRY_BYTES = 83886080;          // one array entry
inline constexpr std::uint64_t MAX_ID_FILE_BYTES = 16777216;        // one identifier-file entry
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;        // the manifest entry
inline constexpr std::size_t COPY_CHUNK_BYTES = 1048576;
inline constexpr const char* IMPORT_MANIFEST = "matrix_import.json";
inline constexpr int TRANSFER_SCHEMA_VERSION = 3;
inline constexpr const char* TRANSFER_PACKAGE_TYPE = "velotrasan.matrix-snapshot";

// A refused or unreadable package.
VELOTRASAN_ERROR_KIND(MatrixImportError, ValueError)

// The limits a package is held to; the defaults are the product's.
struct TransferLimits {
  std::uint64_t archive_bytes = MAX_ARCHIVE_BYTES;
  std::uint64_t uncompressed_bytes = MAX_UNCOMPRESSED_BYTES;
  std::uint64_t entry_bytes = MAX_ENTRY_BYTES;
  std::uint64_t id_file_bytes = MAX_ID_FILE_BYTES;
};

// An exported package in "staging/exports/"; cleanup() deletes it.
struct MatrixTransferPackage {
  fs::path path;
  std::string filename;  // "velotrasan-matrix-{year}-{first 16 hex of the matrix hash}.zip"
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string matrix_hash;
  std::string network_hash;
  int year = 0;
  void cleanup() const noexcept;
};

// A package checked and staged, ready for publication; cleanup() deletes
// the staging folder.
struct PreparedMatrixImport {
  fs::path stage_dir;
  Json manifest;  // validated and normalised
  std::int64_t store_count = 0;
  std::int64_t district_count = 0;
  int year() const { return manifest.at("year").get<int>(); }
  std::string network_revision_id() const { return manifest.at("target_network_revision_id").get<std::string>(); }
  std::string source_network_revision_id() const {
    return manifest.at("source_network_revision_id").get<std::string>();
  }
  std::string network_hash() const { return manifest.at("network_hash").get<std::string>(); }
  std::string matrix_hash() const { return manifest.at("matrix_hash").get<std::string>(); }
  void cleanup() const noexcept;
};

// The package as bytes in memory or as a file read in place.
using MatrixPackageSource = std::variant<std::string, fs::path>;

// Seals the verified revision of a "completed" or "active" job into a
// package. DataCatalogError (and DataConflict) refusals; on failure no
// package file is left.
MatrixTransferPackage create_matrix_transfer_package(MatrixCatalog& catalog, const std::string& job_id,
                                                     const TransferLimits& limits = {});

// Checks the package against the target `network` and stages its files
// under `staging_root`. MatrixImportError refusals; no staging folder is
// left after a failure.
PreparedMatrixImport prepare_matrix_package(const MatrixPackageSource& source, const NetworkSnapshot& network,
                                            const fs::path& staging_root, const TransferLimits& limits = {});

// Publishes a prepared package as a new imported job and revision with the
// conflict policy "reject", "reuse" or "copy"; "reuse" returns an existing
// equivalent job. Not activated. The caller holds the dispatch lock of the
// job manager (MatrixJobManager::publish_import).
MatrixJob publish_matrix_package(const PreparedMatrixImport& prepared, const NetworkSnapshot& network,
                                 MatrixCatalog& catalog, const std::string& conflict_policy = "copy");

// Preparation and publication in one call; the staging folder is always
// removed afterwards.
MatrixJob import_matrix_package(const MatrixPackageSource& source, const NetworkSnapshot& network,
                                MatrixCatalog& catalog, const std::string& conflict_policy = "copy");

}  // namespace velotrasan::matrix
