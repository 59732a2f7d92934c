#pragma once
// The seal of a Stage 1 workspace: `stage2_snapshot_manifest.json` lists every
// file later stages may read (size and SHA-256) and, for runs on managed
// revisions, the identities of the network, matrix and demand data. Stage 2
// and fleet planning verify it before they copy or read anything.
//
//   schema 1: runs on the older project data folder (eleven files)
//   schema 2: runs on managed revisions (nineteen files plus the provenance)
//
// Every failure is a SnapshotManifestError carrying the Turkish message shown
// to the user; checks run in a fixed order and the first failure wins.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/errors.h"
#include "app/core/input_hashes.h"
#include "app/core/record_fields.h"

namespace velotrasan {

namespace fs = std::filesystem;

VELOTRASAN_ERROR_KIND(SnapshotManifestError, ValueError)

inline constexpr const char* SNAPSHOT_MANIFEST_NAME = "stage2_snapshot_manifest.json";

// One sealed file. As a manifest entry `path` is unused; as a verification
// result it is the absolute path of the file in the workspace.
struct VerifiedSnapshotFile {
  std::string relative_path;  // forward slashes, normalised
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex characters
  fs::path path;
  bool operator==(const VerifiedSnapshotFile&) const = default;
};

// Identities of the managed inputs of a run (schema 2). Also stored in the
// run's metrics. Members are in the order of the JSON keys.
struct SnapshotProvenance {
  std::string network_revision_id;                // 32 lower-case hex
  std::string network_hash;                       // 64 lower-case hex (every *_hash / *_sha256)
  std::string matrix_revision_id;                 // 32 lower-case hex
  std::string matrix_hash;
  std::string matrix_manifest_sha256;
  std::string matrix_provider;                    // non-empty text
  std::string store_order_hash;
  std::string district_order_hash;
  std::string coordinate_hash;
  std::optional<std::string> demand_revision_id;  // null (demand from Data/) or 32 lower-case hex
  std::string demand_hash;

  bool operator==(const SnapshotProvenance&) const = default;

  // The eleven keys in member order; demand_revision_id may be null. Does not
  // check the values.
  OJson to_json() const;
  // Checks the record (exactly the eleven keys, then the value rules in the
  // order of validate_snapshot_provenance) and reads it. Throws
  // SnapshotManifestError.
  static SnapshotProvenance from_json(const Json& value);
  VELOTRASAN_RECORD_FIELDS(SnapshotProvenance)
};

// Value rules of a provenance record, in the order
//   network_revision_id, matrix_revision_id, demand_revision_id, network_hash,
//   matrix_hash, matrix_manifest_sha256, store_order_hash,
//   district_order_hash, coordinate_hash, demand_hash, matrix_provider.
// Throws SnapshotManifestError "Yönetilen snapshot {key} değeri geçersiz.".
void validate_snapshot_provenance(const SnapshotProvenance& provenance);

// The required relative paths of a schema, in their listed order (not
// sorted). Throws SnapshotManifestError for a schema other than 1 or 2.
std::vector<std::string> required_snapshot_paths(int year, int schema_version);

// Seals the workspace: hashes every required file of the schema (2 when
// `provenance` is given, else 1) and writes the manifest atomically. Returns
// the manifest path. Throws SnapshotManifestError (IoError when the write
// itself fails).
fs::path write_snapshot_manifest(const fs::path& workspace, int year,
                                 const std::optional<SnapshotProvenance>& provenance);

// How a verification obtains the digests of the sealed files: `full` reads
// and hashes every file (a run verifies so before it copies); `memo` takes
// the digest memo's digest of a file whose identity (device, inode, size,
// times) did not change since it was last hashed (source listings, contexts
// and previews, which check the same sealed files again and again).
enum class SnapshotDigests { full, memo };

// Full verification: the manifest contract, every sealed file and, for
// schema 2, the managed identity. Returns the entries sorted by
// relative_path. Reads only.
std::vector<VerifiedSnapshotFile> verify_snapshot_manifest(const fs::path& workspace, int year,
                                                           SnapshotDigests digests = SnapshotDigests::full);

// Verifies like verify_snapshot_manifest, then returns the provenance of a
// schema 2 manifest, or nothing for schema 1.
std::optional<SnapshotProvenance> read_snapshot_provenance(const fs::path& workspace, int year);

// Both results of one full verification: the entries (sorted by
// relative_path) and the provenance (schema 2 only), for readers that need
// both without hashing every sealed file twice.
struct VerifiedSnapshot {
  std::vector<VerifiedSnapshotFile> files;
  std::optional<SnapshotProvenance> provenance;
};
VerifiedSnapshot verify_snapshot(const fs::path& workspace, int year);

// Checks one file (for example a copy made by a later stage) against an
// entry: it must exist ("Snapshot dosyası eksik: "), then size, then SHA-256
// ("Snapshot dosya bütünlüğü doğrulanamadı: "); a read failure gives
// "Snapshot dosyası okunamadı: ". Messages end with the file name of `path`.
void verify_snapshot_file(const fs::path& path, const VerifiedSnapshotFile& entry);

// ---- hash rules shared with the network and matrix data ------------------

// The network hash (app/core/input_hashes.h) over the workspace files Data/store_master.csv,
// Data/district_master.csv, Data/store_list_{year}.csv,
// Data/district_list_{year}.csv. Throws IoError.
std::string workspace_network_hash(const fs::path& workspace, int year);

// The demand hash (app/core/input_hashes.h) over Data/faz4_frakans_{year}.xlsx and Data/faz4_palet_{year}.xlsx
// of the workspace. Throws IoError.
std::string workspace_demand_hash(const fs::path& workspace, int year);

}  // namespace velotrasan
