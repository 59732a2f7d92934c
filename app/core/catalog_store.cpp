/*
 * Implements catalog storage under one root. The path builders check identifiers and years first
 * and then confine the result to the root. read_record loads JSON object records. publish builds
 * the import and revision folders in a per-batch staging folder, moves the revision into place,
 * then the import, each by a no-replace rename, and creates the state file last by exclusive
 * write; the StagingFolder destructor removes the staging tree however publish ends. A
 * mutex-guarded fault hook is called at named publish steps. The record_io helpers add error items
 * to a FieldReader instead of throwing.
 */
#include "app/core/catalog_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

namespace velotrasan {

int catalog_error_status(const DataCatalogError& error) noexcept {
  // The pointer form of dynamic_cast yields null instead of throwing, so DataConflict and the
  // plain base error fall through to 409.
  return dynamic_cast<const ImportNotFound*>(&error) ? 404 : 409;
}

// The parameter only selects this overload. The texts follow the enumerator order, and enum_field
// passes them to the reader as the allowed choices.
const std::vector<std::string>& enum_values(ImportStatus) {
  static const std::vector<std::string> values{"valid", "invalid", "activated", "discarded"};
  return values;
}

namespace {

// Function-local statics are built on first use, so the mutex and hook exist before any caller
// touches them.
std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
CatalogFaultHook& fault_hook() {
  static CatalogFaultHook hook;
  return hook;
}

// The hook is copied under the lock and called after the lock is released. A hook that calls
// set_catalog_fault_hook therefore cannot deadlock, and a replacement made meanwhile does not
// affect the call already running.
void fault_point(std::string_view point) {
  CatalogFaultHook hook;
  {
    std::lock_guard lock(fault_mutex());
    hook = fault_hook();
  }
  if (hook) hook(point);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. With the
  // error_code overload a failed status reads as absent.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

void set_catalog_fault_hook(CatalogFaultHook hook) {
  std::lock_guard lock(fault_mutex());
  // An empty function clears the hook, because fault_point only calls it when it tests true.
  fault_hook() = std::move(hook);
}

void require_catalog_id(std::string_view id, std::string_view label) {
  // A malformed identifier is reported as not found, so it gets the same 404 as a missing record.
  if (!is_catalog_id(id)) throw ImportNotFound("Geçersiz " + std::string(label) + " kimliği.");
}

void require_catalog_year(long long year) {
  if (year < MIN_CATALOG_YEAR || year > MAX_CATALOG_YEAR)
    throw DataCatalogError("Yıl 2000–2100 aralığında olmalıdır.");
}

TextRule catalog_id_rule() {
  TextRule rule;
  rule.pattern = "^[a-f0-9]{32}$";
  // The matcher delegates to is_catalog_id, so records are checked by the same test that guards
  // path building.
  rule.matches = [](std::string_view s) { return is_catalog_id(s); };
  return rule;
}

// ---- CatalogStore -------------------------------------------------------------

CatalogStore::CatalogStore(CatalogLayout layout) : layout_(std::move(layout)) {
  // create_directories accepts folders that already exist, so reopening an existing catalog is
  // harmless; other failures throw.
  for (const auto& name : {layout_.imports, layout_.states, layout_.revisions, layout_.active, layout_.staging})
    fs::create_directories(layout_.root / name);
}

fs::path CatalogStore::confined(const fs::path& relative) const {
  return ensure_within(layout_.root, layout_.root / relative);
}

fs::path CatalogStore::import_dir(std::string_view batch_id, std::string_view label) const {
  // The identifier is checked before any path is formed from it.
  require_catalog_id(batch_id, label);
  return confined(fs::path(layout_.imports) / std::string(batch_id));
}

fs::path CatalogStore::state_file(std::string_view batch_id, std::string_view label) const {
  require_catalog_id(batch_id, label);
  return confined(fs::path(layout_.states) / (std::string(batch_id) + ".json"));
}

fs::path CatalogStore::revision_dir(int year, std::string_view revision_id, std::string_view label) const {
  // The year is checked before the identifier, so a bad year gives DataCatalogError (409) even
  // when the identifier is also bad; for example year 2025 gives revisions/2025/<id>.
  require_catalog_year(year);
  require_catalog_id(revision_id, label);
  return confined(fs::path(layout_.revisions) / std::to_string(year) / std::string(revision_id));
}

fs::path CatalogStore::active_file(int year) const {
  require_catalog_year(year);
  return confined(fs::path(layout_.active) / (std::to_string(year) + ".json"));
}

fs::path CatalogStore::staging_dir() const { return confined(layout_.staging); }

std::optional<Json> CatalogStore::read_record(const fs::path& path) const {
  std::string name = path.filename().string();
  std::string text;
  {
    // The open probe separates a missing file (nullopt) from other open failures, which are
    // reported with strerror of errno.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw DataCatalogError(layout_.unreadable_record + name + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  try {
    // 256 << 20 caps the read at 268435456 bytes (256 MiB).
    text = read_file(path, 256ull << 20);
  } catch (const IoError& e) {
    // A file removed between the probe and the read is treated as missing rather than unreadable.
    if (!exists_no_follow(path)) return std::nullopt;
    throw DataCatalogError(layout_.unreadable_record + name + ": " + e.what());
  }
  std::string_view view = text;
  // Strips a UTF-8 byte order mark so the parser sees plain JSON.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  Json value;
  try {
    value = Json::parse(view);
  } catch (const nlohmann::json::exception& e) {
    throw DataCatalogError(layout_.unreadable_record + name + ": " + e.what());
  }
  // Arrays and scalars parse as JSON but are refused as records.
  if (!value.is_object()) throw DataCatalogError(layout_.record_not_object + name);
  return value;
}

void CatalogStore::publish(const PublishPlan& plan) const {
  const fs::path batch_dir = import_dir(plan.batch_id);
  const fs::path state = state_file(plan.batch_id);
  std::optional<fs::path> revision;
  // A missing year becomes 0, which require_catalog_year refuses, so a revision_id without a year
  // ends in DataCatalogError before anything is staged.
  if (plan.revision_id) revision = revision_dir(plan.revision_year.value_or(0), *plan.revision_id);

  // This is an early refusal only; the no-replace renames and the exclusive state write below
  // still catch a batch that appears in the meantime.
  if (exists_no_follow(batch_dir) || exists_no_follow(state)) throw DataConflict(plan.batch_conflict_message);

  // The staging folder is named from the batch id plus random hex. Its destructor removes it on
  // return or during unwinding from any throw below.
  StagingFolder staging(staging_dir(), plan.batch_id);
  const fs::path staged_import = ensure_within(staging.path(), staging.path() / "import");
  // create_directory returns false when the folder already exists, which is treated as a conflict.
  if (!fs::create_directory(staged_import)) throw DataConflict(plan.batch_conflict_message);
  if (plan.write_import) plan.write_import(staged_import);
  fault_point("import_staged");

  // The revision is placed before the import folder, so a published batch never names a revision
  // that is not yet in place.
  if (revision) {
    if (plan.check_revision_inputs) plan.check_revision_inputs();
    if (exists_no_follow(*revision)) throw DataConflict(plan.revision_conflict_message);
    const fs::path staged_revision = ensure_within(staging.path(), staging.path() / "revision");
    fs::create_directory(staged_revision);
    if (plan.write_revision) plan.write_revision(staged_revision);
    // The year folder below revisions is created on demand.
    fs::create_directories(revision->parent_path());
    fault_point("before_revision_rename");
    try {
      // rename_no_replace reports an existing target as ConflictError, which is turned into
      // DataConflict with the revision message.
      rename_no_replace(staged_revision, *revision);
    } catch (const ConflictError&) {
      throw DataConflict(plan.revision_conflict_message);
    }
  }

  fs::create_directories(batch_dir.parent_path());
  fault_point("before_import_rename");
  try {
    // After this rename the import folder is public; only the state file remains.
    rename_no_replace(staged_import, batch_dir);
  } catch (const ConflictError&) {
    throw DataConflict(plan.batch_conflict_message);
  }
  fault_point("before_state_write");
  try {
    // The state file is created last, so an existing state file means the batch folder is already
    // in place.
    exclusive_write_json(state, plan.state);
  } catch (const ConflictError&) {
    throw DataConflict(plan.batch_conflict_message);
  }
}

Json CatalogStore::read_batch(std::string_view batch_id, const std::string& not_found_message) const {
  const fs::path manifest_path = import_dir(batch_id) / "manifest.json";
  const fs::path state_path = state_file(batch_id);
  auto manifest = read_record(manifest_path);
  auto state = read_record(state_path);
  // A batch needs both files; either one missing gives the same not-found error.
  if (!manifest || !state) throw ImportNotFound(not_found_message);
  for (const char* key : {"status", "updated_at"}) {
    auto it = state->find(key);
    // Only keys present in the state file are copied over. For example, manifest status "valid"
    // and state status "activated" give "activated".
    if (it != state->end()) (*manifest)[key] = *it;
  }
  return *manifest;
}

void CatalogStore::write_status(std::string_view batch_id, ImportStatus status,
                                const std::string& not_found_message) const {
  const fs::path state_path = state_file(batch_id);
  // Only an existing state file is replaced; this call never creates the first state record.
  if (!exists_no_follow(state_path)) throw ImportNotFound(not_found_message);
  atomic_write_json(state_path, state_record(status, utc_now()));
}

std::optional<Json> CatalogStore::read_pointer(int year) const { return read_record(active_file(year)); }

void CatalogStore::write_pointer(int year, const OJson& pointer) const { atomic_write_json(active_file(year), pointer); }

std::vector<int> CatalogStore::list_active_years() const {
  std::set<int> years;
  std::error_code ec;
  // The error_code overloads stop the loop at the first error, so a missing active folder yields
  // an empty list.
  for (fs::directory_iterator it(layout_.root / layout_.active, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    std::string stem = p.stem().string();
    // An integer text as int() reads it: optional sign, digits, blanks around.
    std::string_view s = stem;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // Strips a leading plus, which from_chars does not accept. A minus is parsed, so "-5" gives -5
    // and is dropped by the range test.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long year = 0;
    auto [ptr, err] = std::from_chars(s.data(), s.data() + s.size(), year);
    // The whole trimmed stem must be digits: "2025a" or an empty stem is skipped.
    if (s.empty() || err != std::errc() || ptr != s.data() + s.size()) continue;
    // The set drops duplicates and sorts. For example "2025.json" and " 2025.json" both give 2025,
    // listed once.
    if (year >= MIN_CATALOG_YEAR && year <= MAX_CATALOG_YEAR) years.insert(static_cast<int>(year));
  }
  return {years.begin(), years.end()};
}

OJson state_record(ImportStatus status, TimePoint updated_at) {
  OJson j;
  j["status"] = to_string(status);
  j["updated_at"] = format_timestamp(updated_at);
  return j;
}

FileDigest digest_file(const fs::path& path) {
  FileDigest d;
  d.sha256 = sha256_file_cached(path);
  std::error_code ec;
  // The size error is reported as IoError with the path and the system message.
  d.size_bytes = fs::file_size(path, ec);
  if (ec) throw IoError("Dosya okunamadı: " + path.string() + ": " + ec.message());
  return d;
}

// ---- staging --------------------------------------------------------------------

StagingFolder::StagingFolder(const fs::path& staging_root, std::string_view prefix) {
  // The staging root is created on demand. mkdir, unlike create_directories, fails when the name
  // already exists, so an existing folder is never reused.
  fs::create_directories(staging_root);
  path_ = ensure_within(staging_root, staging_root / (std::string(prefix) + "-" + random_hex_id()));
  if (::mkdir(path_.c_str(), 0755) != 0)
    throw IoError("Hazırlık klasörü oluşturulamadı: " + path_.string() + ": " + std::strerror(errno));
}

StagingFolder::~StagingFolder() { remove_tree_quietly(path_); }

void exchange_paths(const fs::path& a, const fs::path& b) {
  // renameat2 is called through syscall with RENAME_EXCHANGE, so both paths must already exist and
  // they trade places in one step.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    throw IoError("Yer değiştirilemedi: " + a.string() + " <-> " + b.string() + ": " + std::strerror(errno));
  // Both parent folders are synced so the exchange is durable on disk.
  fsync_directory(a.parent_path());
  fsync_directory(b.parent_path());
}

// ---- record helpers ------------------------------------------------------------------

namespace record_io {

// loc is a JSON array path; ["a"] with key "b" gives ["a","b"], and the input stays unchanged.
Json sub_loc(const Json& loc, const std::string& key) {
  Json l = loc;
  l.push_back(key);
  return l;
}

Json sub_loc(const Json& loc, std::size_t index) {
  Json l = loc;
  l.push_back(index);
  return l;
}

std::optional<TimePoint> optional_time_field(FieldReader& r, const std::string& key) {
  // An absent or null field is not an error here; only a non-null value goes through time_field.
  if (!r.has_non_null(key)) return std::nullopt;
  return time_field(r, key, false);
}

std::map<std::string, std::int64_t> int_map_field(FieldReader& r, const std::string& key) {
  std::map<std::string, std::int64_t> out;
  const Json* v = r.raw(key);
  if (!v) return out;
  if (!v->is_object()) {
    r.add_error("dict_type", r.loc(key), "Input should be a valid dictionary", *v);
    return out;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    const Json& x = it.value();
    // Floats are accepted only when finite and whole: 3.0 is stored as 3, while 3.5 or a string
    // adds int_type at that key's location.
    if (x.is_number_integer() || (x.is_number_float() && std::isfinite(x.get<double>()) &&
                                  x.get<double>() == static_cast<double>(static_cast<std::int64_t>(x.get<double>())))) {
      out[it.key()] = x.is_number_integer() ? x.get<std::int64_t>() : static_cast<std::int64_t>(x.get<double>());
    } else {
      r.add_error("int_type", sub_loc(r.loc(key), it.key()), "Input should be a valid integer", x);
    }
  }
  return out;
}

Json json_list_field(FieldReader& r, const std::string& key) {
  const Json* v = r.raw(key);
  // An absent field reads as an empty list; a non-list adds list_type and also gives an empty
  // list.
  if (!v) return Json::array();
  if (!v->is_array()) {
    r.add_error("list_type", r.loc(key), "Input should be a valid list", *v);
    return Json::array();
  }
  return *v;
}

std::optional<Json> optional_object_field(FieldReader& r, const std::string& key) {
  const Json* v = r.raw(key);
  // Null is treated like absent; only a present non-object adds dict_type.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    r.add_error("dict_type", r.loc(key), "Input should be a valid dictionary", *v);
    return std::nullopt;
  }
  return *v;
}

std::vector<std::string> text_list_field(FieldReader& r, const std::string& key) {
  std::vector<std::string> out;
  const Json* v = r.raw(key);
  if (!v) return out;
  if (!v->is_array()) {
    r.add_error("list_type", r.loc(key), "Input should be a valid list", *v);
    return out;
  }
  for (std::size_t i = 0; i < v->size(); ++i) {
    // Non-string items are skipped with an error at their index. For example, ["a",1,"b"] gives
    // ["a","b"] plus string_type at [..., key, 1].
    if ((*v)[i].is_string())
      out.push_back((*v)[i].get<std::string>());
    else
      r.add_error("string_type", sub_loc(r.loc(key), i), "Input should be a valid string", (*v)[i]);
  }
  return out;
}

// Converts between the two JSON types by dumping to text and parsing it again.
OJson to_ojson(const Json& value) { return OJson::parse(value.dump()); }

// A missing time is written as JSON null, not an empty string.
OJson or_null_time(const std::optional<TimePoint>& t) { return t ? OJson(format_timestamp(*t)) : OJson(nullptr); }

}  // namespace record_io

}  // namespace velotrasan
