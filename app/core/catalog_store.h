#pragma once
// Storage discipline shared by the managed data catalogs (demand, network,
// matrices, operation parameters):
//   - identifiers and years are checked against their patterns before any
//     path is built from them, and every generated path passes ensure_within;
//   - published folders are built under `staging/` and appear by one
//     no-replace rename; they never change afterwards;
//   - records are created by the exclusive JSON write; only state files and
//     active pointers are rewritten, always by the atomic JSON write.
// Also the catalog error kinds and ImportStatus.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/errors.h"
#include "app/core/files.h"
#include "app/core/input_hashes.h"
#include "app/core/models.h"  // enum_values / to_string / parse_enum pattern, Json, OJson
#include "app/core/record_fields.h"

namespace velotrasan {

// ---- error kinds -------------------------------------------------------------
//
// DataCatalogError is the base of every catalog refusal (a Turkish message).
// ImportNotFound (record missing, identifier malformed) and DataConflict
// (request conflicts with the stored state) are DataCatalogErrors, so
// `catch (const DataCatalogError&)` sees all three.
// HTTP mapping: ImportNotFound → 404, DataCatalogError and DataConflict → 409.
// DataCatalogError derives from ConflictError (→ 409); since ImportNotFound
// is a DataCatalogError it is a ConflictError in C++ terms too, so the HTTP
// boundary must test ImportNotFound before ConflictError
// (catalog_error_status() gives the status of any catalog error).
VELOTRASAN_ERROR_KIND(DataCatalogError, ConflictError)
VELOTRASAN_ERROR_KIND(ImportNotFound, DataCatalogError)
VELOTRASAN_ERROR_KIND(DataConflict, DataCatalogError)

// 404 for ImportNotFound, 409 for the other catalog errors.
int catalog_error_status(const DataCatalogError& error) noexcept;

// ---- status of an import batch ------------------------------------------------

enum class ImportStatus { valid, invalid, activated, discarded };
const std::vector<std::string>& enum_values(ImportStatus);

// ---- identifier and year checks -------------------------------------------------

inline constexpr int MIN_CATALOG_YEAR = 2000;
inline constexpr int MAX_CATALOG_YEAR = 2100;

// Throws ImportNotFound "Geçersiz {label} kimliği." unless is_catalog_id.
void require_catalog_id(std::string_view id, std::string_view label);
// Throws DataCatalogError "Yıl 2000–2100 aralığında olmalıdır." outside 2000..2100.
void require_catalog_year(long long year);

// Text rule for 32-hex identifiers in records.
TextRule catalog_id_rule();

// ---- catalog folders --------------------------------------------------------------

// Names of a catalog's folders below its root, and its message texts.
struct CatalogLayout {
  fs::path root;                       // e.g. <runtime>/data or <runtime>/data/network
  std::string imports = "imports";     // published batch folders
  std::string states = "states";       // mutable batch state files
  std::string revisions = "revisions"; // published revisions per year
  std::string active = "active";       // active pointers per year
  std::string staging = "staging";     // temporary build folders
  // "{prefix}{file name}: {reason}" for unreadable records.
  std::string unreadable_record = "Katalog kaydı okunamadı: ";
  // "{prefix}{file name}" for records that are not JSON objects.
  std::string record_not_object = "Katalog kaydı nesne biçiminde değil: ";
};

// What one publish places: an import (batch) folder and, optionally, a
// revision folder. The writers receive empty staged folders; the revision is
// in place before the batch folder that names it, and the state file is
// created last.
struct PublishPlan {
  std::string batch_id;                 // checked by the caller (require_catalog_id)
  std::optional<int> revision_year;     // with revision_id
  std::optional<std::string> revision_id;
  std::function<void(const fs::path& import_dir)> write_import;
  // Runs after the import has been staged and before the revision folder
  // is checked (refuses inputs that cannot form a revision).
  std::function<void()> check_revision_inputs;
  std::function<void(const fs::path& revision_dir)> write_revision;
  OJson state;                          // the first state record
  std::string batch_conflict_message;   // batch folder or state file exists
  std::string revision_conflict_message;
};

// Named points of a publish where tests may interrupt it (see
// set_catalog_fault_hook): "import_staged", "before_revision_rename",
// "before_import_rename", "before_state_write".
// The hook also sees the points of the write disciplines (files.h), such as
// "exclusive_write_created" inside every exclusive record write.
using CatalogFaultHook = StorageFaultHook;
// Test seam: the hook is called at each named point of every publish in this
// process (an empty function removes it). Not for production use.
void set_catalog_fault_hook(CatalogFaultHook hook);

class CatalogStore {
public:
  // Creates the imports, states, revisions, active and staging folders.
  explicit CatalogStore(CatalogLayout layout);

  const CatalogLayout& layout() const noexcept { return layout_; }
  const fs::path& root() const noexcept { return layout_.root; }

  // Paths (identifiers and years checked first, result confined to the root).
  fs::path import_dir(std::string_view batch_id, std::string_view label = "içe aktarma") const;
  fs::path state_file(std::string_view batch_id, std::string_view label = "içe aktarma") const;
  fs::path revision_dir(int year, std::string_view revision_id, std::string_view label = "revizyon") const;
  fs::path active_file(int year) const;
  fs::path staging_dir() const;
  // root / relative, confined to the root.
  fs::path confined(const fs::path& relative) const;

  // Reads a JSON object record; nullopt when the file does not exist.
  // Unreadable or unparsable: DataCatalogError "{unreadable}{name}: {reason}";
  // not an object: DataCatalogError "{not object}{name}".
  std::optional<Json> read_record(const fs::path& path) const;

  // Publishes a batch (and revision) by the staging discipline. Throws
  // DataConflict with the plan's messages, or what the writers throw. The
  // staging root is removed in every case.
  void publish(const PublishPlan& plan) const;

  // Manifest of the batch with "status" and "updated_at" of its state file
  // laid over it. Either file missing: ImportNotFound `not_found_message`.
  Json read_batch(std::string_view batch_id, const std::string& not_found_message) const;
  // Replaces the state file by atomic JSON write with {"status", "updated_at":
  // now}. Missing state file: ImportNotFound `not_found_message`.
  void write_status(std::string_view batch_id, ImportStatus status, const std::string& not_found_message) const;

  // Active pointer of the year: nullopt without a file. The year is checked.
  std::optional<Json> read_pointer(int year) const;
  void write_pointer(int year, const OJson& pointer) const;
  // Years with a pointer file "{year}.json" (2000..2100), ascending.
  std::vector<int> list_active_years() const;

private:
  CatalogLayout layout_;
};

// A file as it was uploaded into a batch: the name it came with, its size
// and SHA-256.
struct UploadedFileInfo {
  std::string original_name;
  std::int64_t size_bytes = 0;  // >= 0
  std::string sha256;
  VELOTRASAN_RECORD(UploadedFileInfo)
};

// A file of a published revision as an active pointer lists it.
struct RevisionFileInfo {
  std::string filename;
  std::int64_t size_bytes = 0;  // >= 0
  std::string sha256;
  VELOTRASAN_RECORD(RevisionFileInfo)
};

// First state record of a batch: {"status", "updated_at"}.
OJson state_record(ImportStatus status, TimePoint updated_at);

// Size and lower-case hex SHA-256 of a file (the digest through
// sha256_file_cached, so an unchanged file is hashed once).
struct FileDigest {
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
FileDigest digest_file(const fs::path& path);

// Whether `path` is a regular file matching the manifest record `record`
// ({"filename", "size_bytes", "sha256"}): same name, size and digest (by
// digest_file, so an unchanged file is not hashed again).
bool matches_file_record(const fs::path& path, const Json& record);

// Creates a fresh staging folder "{prefix}-{32 hex}" below `staging_root`
// (must not exist yet) and removes it, quietly, when destroyed.
class StagingFolder {
public:
  StagingFolder(const fs::path& staging_root, std::string_view prefix);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const noexcept { return path_; }

private:
  fs::path path_;
};

// Atomically swaps two existing paths (renameat2 RENAME_EXCHANGE): used to
// replace a damaged generated folder without the path ever being absent.
// Throws IoError.
void exchange_paths(const fs::path& a, const fs::path& b);

}  // namespace velotrasan
