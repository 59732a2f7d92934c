#pragma once
// Storage discipline shared by the managed data catalogs (demand, network,
// matrices, operation parameters):
//   - identifiers and years are checked against their patterns before any
//     path is built from them, and every generated path passes ensure_within;
//   - published folders are built under `staging/` and appear by one
//     no-replace rename; they never change afterwards;
//   - records are created by the exclusive JSON write; only state files and
//     active pointers are rewritten, always by the atomic JSON write.
// Also the catalog error kinds, ImportStatus and small helpers for reading
// stored records.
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
using CatalogFaultHook = std::function<void(std::string_view point)>;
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

// First state record of a batch: {"status", "updated_at"}.
OJson state_record(ImportStatus status, TimePoint updated_at);

// Size and lower-case hex SHA-256 of a file (the digest through
// sha256_file_cached, so an unchanged file is hashed once).
struct FileDigest {
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
FileDigest digest_file(const fs::path& path);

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

// ---- reading stored records ------------------------------------------------------
// Helpers for record from_json functions: each failing rule adds a
// FastAPI-style item to the reader's error list.

namespace record_io {

Json sub_loc(const Json& loc, const std::string& key);
Json sub_loc(const Json& loc, std::size_t index);

using velotrasan::time_field;
std::optional<TimePoint> optional_time_field(FieldReader& r, const std::string& key);

template <class E>
std::optional<E> enum_field(FieldReader& r, const std::string& key, std::optional<E> fallback, bool required) {
  std::optional<std::string> fb;
  if (fallback) fb = to_string(*fallback);
  auto text = r.choice(key, enum_values(E{}), fb, required);
  if (!text) return fallback;
  return parse_enum<E>(*text);
}

template <class E>
std::optional<E> optional_enum_field(FieldReader& r, const std::string& key) {
  if (!r.has_non_null(key)) return std::nullopt;
  return enum_field<E>(r, key, std::nullopt, false);
}

// A nested record read by `T::read(json, loc, errors)`; absent → fallback
// (an error when required).
template <class T>
T nested(FieldReader& r, const std::string& key, Json* errors, bool required = false) {
  const Json* v = r.raw(key);
  if (!v) {
    if (required && r.is_object()) r.add_error("missing", r.loc(key), "Field required", nullptr);
    return T{};
  }
  return T::read(*v, r.loc(key), errors);
}

template <class T>
std::vector<T> list_field(FieldReader& r, const std::string& key, Json* errors) {
  std::vector<T> out;
  const Json* v = r.raw(key);
  if (!v) return out;
  if (!v->is_array()) {
    r.add_error("list_type", r.loc(key), "Input should be a valid list", *v);
    return out;
  }
  for (std::size_t i = 0; i < v->size(); ++i) out.push_back(T::read((*v)[i], sub_loc(r.loc(key), i), errors));
  return out;
}

// Map of text → record (object values).
template <class T>
std::map<std::string, T> map_field(FieldReader& r, const std::string& key, Json* errors, bool required = false) {
  std::map<std::string, T> out;
  const Json* v = r.raw(key);
  if (!v) {
    if (required && r.is_object()) r.add_error("missing", r.loc(key), "Field required", nullptr);
    return out;
  }
  if (!v->is_object()) {
    r.add_error("dict_type", r.loc(key), "Input should be a valid dictionary", *v);
    return out;
  }
  for (auto it = v->begin(); it != v->end(); ++it)
    out.emplace(it.key(), T::read(it.value(), sub_loc(r.loc(key), it.key()), errors));
  return out;
}

// Map of text → integer.
std::map<std::string, std::int64_t> int_map_field(FieldReader& r, const std::string& key);
// List of any JSON values.
Json json_list_field(FieldReader& r, const std::string& key);
// Object or null.
std::optional<Json> optional_object_field(FieldReader& r, const std::string& key);
std::vector<std::string> text_list_field(FieldReader& r, const std::string& key);

OJson to_ojson(const Json& value);
OJson or_null_time(const std::optional<TimePoint>& t);

// Builds T from JSON through T::read and throws RecordValidationError with
// every failing field.
template <class T>
T build(const Json& j) {
  Json errors = Json::array();
  T value = T::read(j, Json::array(), &errors);
  raise_if_errors(errors);
  return value;
}

// Checks a record built by code: its JSON form must read back.
template <class T>
void check(const T& value) {
  (void)build<T>(Json::parse(value.to_json().dump()));
}

}  // namespace record_io

// Declares the JSON functions of a stored record type T:
//   read(json, loc, errors)  collects failing fields, returns what could be read
//   from_json(json)          throws RecordValidationError with every failing field
//   to_json()                the stored form, keys in declaration order
#define VELOTRASAN_RECORD_IO(T)                                      \
  static T read(const Json& j, const Json& loc, Json* errors);       \
  static T from_json(const Json& j) { return record_io::build<T>(j); } \
  OJson to_json() const;                                             \
  friend bool operator==(const T&, const T&) = default;

}  // namespace velotrasan
