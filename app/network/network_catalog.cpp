/*
 * Keeps the network catalog: per-year active pointers that name a published revision of canonical
 * files, import batches that hold an uploaded workbook and, when valid, a revision, and a fallback
 * that builds master files from the older Data folder inputs. Every read of an active network goes
 * through read_active_pointer and verified_revision, which re-hash each revision file against its
 * manifest before a snapshot or an active view is returned. With no pointer, legacy_snapshot
 * materialises a fingerprinted folder from the roster CSVs, the optional XLSM masters and the
 * fixed-token files. import_workbook validates and publishes a batch through publish_import.
 * activate then writes the pointer before marking the batch activated, and the constructor's
 * recovery pass repairs a status left behind between those two writes.
 */
#include "app/network/network_catalog.h"

#include "app/core/files.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/io/csv.h"
#include "app/io/xlsx_reader.h"
#include "app/network/network_validation.h"

namespace velotrasan {

namespace {

// Message given to the record store's batch reads and status writes for an unknown batch id.
constexpr const char* NOT_FOUND = "Ağ içe aktarma kaydı bulunamadı.";
// Part limit handed to XlsxWorkbook::open for the legacy XLSM masters: 512 << 20 = 536,870,912
// bytes.
constexpr std::uint64_t XLSM_PART_LIMIT = 512ull << 20;

// Uses the error_code overload, so a missing or unreadable path gives false instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Checks symlink_status rather than status, so a dangling symlink still counts as an existing path
// when deciding whether final_dir is taken.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Unicode default case folding (full), as str.casefold does.
std::string casefold(std::string_view text) {
  // Converts through an ICU UnicodeString because full folding can change length, for example "ß"
  // folds to "ss".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---- older Data folder inputs ---------------------------------------------------------

struct RosterRow {
  // Kept as written for output rows and messages; duplicates are judged on the normalize_id_text
  // form, not on this text.
  std::string id;  // as written, trimmed
  // Keyed by ASCII-lower-cased, trimmed headers; when a header repeats, read_roster keeps the
  // first column's value.
  std::map<std::string, std::string> cells;  // lower-case trimmed header → trimmed cell
  // Returns an empty string for an absent header, so callers cannot tell an absent column from a
  // blank cell.
  std::string cell(const std::string& lower_header) const {
    auto it = cells.find(lower_header);
    return it == cells.end() ? std::string() : it->second;
  }
  bool has(const std::string& lower_header) const { return cells.count(lower_header) > 0; }
};

// Treats column 0 as the identifier. Rows whose identifier normalises to empty, blank rows
// included, are skipped, and two rows whose identifiers normalise to the same key throw
// DataCatalogError.
std::vector<RosterRow> read_roster(const fs::path& path) {
  io::CsvTable table = io::read_csv_table(path);
  std::vector<std::string> headers;
  // ascii_lower only folds ASCII letters, so "Province " matches "province" but non-ASCII header
  // letters keep their case.
  for (const auto& h : table.header) headers.push_back(ascii_lower(trimmed(h)));
  std::vector<RosterRow> rows;
  std::set<std::string> seen;
  for (const auto& row : table.rows) {
    // A row with no cells yields an empty identifier and is skipped by the check below.
    std::string raw = row.empty() ? std::string() : row[0];
    std::string key = normalize_id_text(raw);
    if (key.empty()) continue;
    RosterRow r;
    r.id = trimmed(raw);
    // The insert fails for a key already seen, so two spellings that normalise alike refuse the
    // whole roster rather than keeping one of them.
    if (!seen.insert(key).second)
      throw DataCatalogError("Legacy roster normalizasyon sonrası yinelenen kimlik içeriyor: " + r.id);
    // The count test keeps the first column for a repeated header; short rows get empty strings
    // for their missing trailing cells.
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (!r.cells.count(headers[i])) r.cells[headers[i]] = i < row.size() ? trimmed(row[i]) : std::string();
    rows.push_back(std::move(r));
  }
  return rows;
}

// b and c hold the trimmed text of columns B and C. latitude and longitude are either both set or
// both empty.
struct XlsmEntry {
  std::string b, c;
  std::optional<double> latitude, longitude;
};

// Keeps the cell's type, so normalize_id sees a numeric or boolean identifier as that type rather
// than as its display text. A cell without a value gives monostate.
IdValue cell_id_value(const io::Cell& cell) {
  if (!cell.has_value) return std::monostate{};
  if (cell.type == io::CellType::number) return cell.number;
  if (cell.type == io::CellType::boolean) return cell.boolean();
  return std::string(cell.text);
}

// First sheet, rows from 5, columns A..D; keyed by normalised identifier.
std::unordered_map<std::string, XlsmEntry> read_xlsm_master(const fs::path& path) {
  std::unordered_map<std::string, XlsmEntry> out;
  // Opens the workbook with the part limit, so an oversized XLSM is refused by the reader.
  io::XlsxWorkbook workbook = io::XlsxWorkbook::open(path, XLSM_PART_LIMIT);
  // A workbook without sheets gives an empty map; the coverage check in materialize_legacy_master
  // then reports every roster row as missing.
  if (workbook.sheets().empty()) return out;
  io::SheetReader reader = workbook.read_sheet(0);
  while (const io::Row* row = reader.next()) {
    if (row->index < 5) continue;
    IdValue id = std::monostate{};
    std::string b, c, d;
    // Only columns 1 to 4 are read; a later cell in the same column overwrites an earlier one.
    // Column D stays untrimmed here, and its pieces go to parse_finite_number as they are.
    for (const io::Cell& cell : row->cells) {
      switch (cell.ref.column) {
        case 1: id = cell_id_value(cell); break;
        case 2: b = cell.has_value ? trimmed(cell.text) : ""; break;
        case 3: c = cell.has_value ? trimmed(cell.text) : ""; break;
        case 4: d = cell.has_value ? std::string(cell.text) : ""; break;
        default: break;
      }
    }
    // Rows whose identifier normalises to empty are skipped, so blank rows below the data do not
    // count as entries.
    std::string key = normalize_id(id);
    if (key.empty()) continue;
    XlsmEntry entry{b, c, std::nullopt, std::nullopt};
    // A ';' is treated as a ',', so "41.0;29.0" and "41.0,29.0" split the same way.
    std::replace(d.begin(), d.end(), ';', ',');
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The split keeps empty pieces: "41.0,29.0," gives three parts and no coordinates, and an
    // empty column D gives one empty part.
    for (;;) {
      std::size_t comma = d.find(',', start);
      parts.push_back(d.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Coordinates are taken only when there are exactly two parts and both parse as finite
    // numbers; otherwise both stay empty.
    if (parts.size() == 2) {
      auto lat = parse_finite_number(parts[0]);
      auto lon = parse_finite_number(parts[1]);
      if (lat && lon) {
        entry.latitude = lat;
        entry.longitude = lon;
      }
    }
    // A second row with the same normalised identifier throws instead of replacing the first.
    if (!out.emplace(key, std::move(entry)).second)
      throw DataCatalogError("Legacy XLSM normalizasyon sonrası yinelenen kimlik içeriyor: " + key);
  }
  return out;
}

// Lists at most the first 10 ids, quoted and bracketed like ['A1', 'B2']; the rest are dropped
// from the message.
std::string missing_examples(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size() && i < 10; ++i) {
    if (i > 0) out += ", ";
    out += "'" + ids[i] + "'";
  }
  return out + "]";
}

// Each non-empty line becomes one token, with its whitespace collapsed and its case folded. Absent
// files are skipped, and the tokens of both files are merged into one set.
std::set<std::string> read_fixed_tokens(const std::vector<fs::path>& files) {
  std::set<std::string> tokens;
  for (const auto& path : files) {
    if (!is_file(path)) continue;
    std::string text = read_file(path);
    // Strips a UTF-8 byte order mark at the start of each file, so the first line still matches.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::size_t start = 0;
    // A "\r\n" pair produces an empty piece between the two characters; the empty check drops it.
    while (start <= text.size()) {
      std::size_t end = text.find_first_of("\r\n", start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string token = collapse_whitespace(line);
      if (!token.empty()) tokens.insert(casefold(token));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return tokens;
}

// A folder counts as finished only when both masters exist and the manifest's fingerprint matches.
// An unreadable or malformed manifest gives false instead of an error, so the caller rebuilds the
// folder.
bool legacy_folder_complete(const fs::path& folder, const std::string& fingerprint) {
  if (!is_file(folder / STORE_MASTER) || !is_file(folder / DISTRICT_MASTER)) return false;
  try {
    Json manifest = read_json_file(folder / "manifest.json");
    return manifest.is_object() && manifest.value("fingerprint", std::string()) == fingerprint;
  } catch (const Error&) {
    return false;
  }
}

// Tries the text as written first, then with "+00:00" appended; nullopt when both parses fail.
std::optional<TimePoint> parse_pointer_time(const std::string& text) {
  try {
    return parse_timestamp(text);
  } catch (const ValueError&) {
  }
  try {  // a date-time without offset counts as UTC
    return parse_timestamp(text + "+00:00");
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

// Matches integer or float JSON numbers equal to expected, so 2024 and 2024.0 both match 2024; a
// string "2024" or a null pointer gives false.
bool json_equals_int(const Json* v, long long expected) {
  if (!v) return false;
  if (v->is_number_integer()) return v->get<long long>() == expected;
  if (v->is_number_float()) return v->get<double>() == static_cast<double>(expected);
  return false;
}

// An absent or non-numeric key gives 0; a float is truncated by the cast, so 12.9 gives 12.
std::int64_t json_count(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

// The first row is skipped as the header, whatever it holds. A later row counts only when at least
// one cell has non-whitespace text.
std::int64_t nonblank_data_rows(const fs::path& path) {
  io::CsvReader reader(path);
  io::CsvRow row;
  std::int64_t count = 0;
  bool header = true;
  while (reader.next(row)) {
    if (header) {
      header = false;
      continue;
    }
    if (std::any_of(row.begin(), row.end(), [](const std::string& c) { return !trim_unicode_whitespace(c).empty(); }))
      ++count;
  }
  return count;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------

namespace {
// Roots the record store at the network data folder and supplies the messages it uses for
// unreadable records and for records that are not objects.
CatalogLayout network_layout(const Settings& settings) {
  CatalogLayout layout;
  layout.root = settings.network_data_dir();
  layout.unreadable_record = "Ağ kataloğu kaydı okunamadı: ";
  layout.record_not_object = "Ağ kataloğu kaydı nesne biçiminde değil: ";
  return layout;
}
}  // namespace

// store_ is built from settings_, not from the moved-from parameter, which relies on settings_
// being initialised first.
NetworkCatalog::NetworkCatalog(Settings settings, bool recover_interrupted)
    : settings_(std::move(settings)), store_(network_layout(settings_)) {
  // Creates the legacy folder up front so that materialisation only has to add its year
  // subfolders.
  fs::create_directories(legacy_dir());
  if (recover_interrupted) recover_interrupted_activations();
}

// Repairs a crash that fell between the pointer write and the status write in activate. When a
// year's pointer names a batch of that year and revision that is not yet marked activated, the
// batch is marked activated. Errors are swallowed per year, so one damaged year does not stop
// construction.
void NetworkCatalog::recover_interrupted_activations() {
  std::lock_guard lock(mutex_);
  for (const int year : list_active_years()) {
    try {
      const auto pointer = read_active_pointer(year);
      if (!pointer) continue;
      const NetworkImportBatch batch = get_import(pointer->source_import_id);
      if (batch.year == year && batch.revision_id == pointer->revision_id && batch.status != ImportStatus::activated)
        set_status(batch.id, ImportStatus::activated);
    } catch (const std::exception&) {
    }
  }
}

fs::path NetworkCatalog::legacy_dir() const { return store_.confined("legacy"); }

std::vector<int> NetworkCatalog::list_active_years() const { return store_.list_active_years(); }

// ---- pointer and revision verification ----------------------------------------------------

std::optional<NetworkCatalog::Pointer> NetworkCatalog::read_active_pointer(int year) {
  // No pointer record means the year has no active revision. A record that is present but
  // malformed throws DataCatalogError instead.
  auto record = store_.read_pointer(year);
  if (!record) return std::nullopt;
  const Json& p = *record;
  // Returns nullptr for an absent key, so the checks below refuse missing fields and wrongly typed
  // fields alike.
  auto field = [&](const char* key) -> const Json* {
    auto it = p.find(key);
    return it == p.end() ? nullptr : &*it;
  };
  if (!json_equals_int(field("year"), year))
    throw DataCatalogError("Etkin ağ işaretçisinin yılı istenen yılla eşleşmiyor.");
  // Gives an empty string for an absent or non-string field; the id, hash and time checks that
  // follow then refuse it.
  auto text = [&](const char* key) {
    const Json* v = field(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  Pointer pointer;
  pointer.year = year;
  pointer.revision_id = text("revision_id");
  require_catalog_id(pointer.revision_id, "revizyon");
  pointer.source_import_id = text("source_import_id");
  require_catalog_id(pointer.source_import_id, "kaynak içe aktarma");
  pointer.network_hash = text("network_hash");
  if (!is_sha256_hex(pointer.network_hash))
    throw DataCatalogError("Etkin ağ işaretçisinin network hash değeri geçersiz.");
  pointer.activated_at = text("activated_at");
  if (!parse_pointer_time(pointer.activated_at))
    throw DataCatalogError("Etkin ağ işaretçisinin aktivasyon tarihi geçersiz.");
  // The counts are not validated; absent or non-numeric counts become 0.
  pointer.store_count = json_count(p, "store_count");
  pointer.district_count = json_count(p, "district_count");
  return pointer;
}

// Refuses a manifest whose year or revision_id differs or whose files keys differ from
// NETWORK_FILE_KEYS. It then re-digests each file and recomputes network_hash over the (key,
// sha256) pairs, comparing it with the stored value. Any mismatch throws DataCatalogError, and
// every call hashes every file again.
NetworkCatalog::VerifiedRevision NetworkCatalog::verified_revision(int year, const std::string& revision_id) {
  VerifiedRevision result;
  result.folder = store_.revision_dir(year, revision_id);
  auto manifest = store_.read_record(result.folder / "manifest.json");
  if (!manifest) throw DataCatalogError("Etkin ağ revizyonunun manifesti bulunamadı.");
  const Json& m = *manifest;
  auto rid = m.find("revision_id");
  if (!json_equals_int(m.contains("year") ? &m["year"] : nullptr, year) || rid == m.end() || !rid->is_string() ||
      rid->get<std::string>() != revision_id)
    throw DataCatalogError("Ağ revizyon manifesti kimlik/yıl doğrulamasından geçemedi.");
  auto files = m.find("files");
  if (files == m.end() || !files->is_object()) throw DataCatalogError("Ağ revizyon manifestinin dosya listesi geçersiz.");
  std::set<std::string> keys;
  for (auto it = files->begin(); it != files->end(); ++it) keys.insert(it.key());
  // Comparing the sets refuses missing keys and extra keys alike.
  if (keys != std::set<std::string>(NETWORK_FILE_KEYS.begin(), NETWORK_FILE_KEYS.end()))
    throw DataCatalogError("Ağ revizyon manifestinde eksik veya beklenmeyen dosya var.");
  std::vector<std::pair<std::string, std::string>> digests;
  // Iterates in network_filenames(year) order, so digests and result.files follow that order;
  // get_active pairs result.files[i] with names[i] on this basis.
  for (const auto& [key, filename] : network_filenames(year)) {
    const Json& entry = (*files)[key];
    // The recorded filename must equal the expected year-specific name, so a manifest cannot
    // redirect a key to another file.
    if (!entry.is_object() || !entry.contains("filename") || entry["filename"] != filename)
      throw DataCatalogError("Ağ revizyon dosya kaydı geçersiz: " + key);
    // ensure_within keeps the resolved path inside the revision folder.
    fs::path path = ensure_within(result.folder, result.folder / filename);
    if (!is_file(path)) throw DataCatalogError("Ağ revizyon dosyası bulunamadı: " + filename);
    FileDigest digest = digest_file(path);
    const Json* sha = entry.contains("sha256") ? &entry["sha256"] : nullptr;
    // The recorded size may be an integer or an equal float; the digest must match exactly.
    if (!sha || !sha->is_string() || sha->get<std::string>() != digest.sha256 ||
        !json_equals_int(entry.contains("size_bytes") ? &entry["size_bytes"] : nullptr,
                         static_cast<long long>(digest.size_bytes)))
      throw DataCatalogError("Ağ revizyon dosyası bütünlük kontrolünden geçemedi: " + filename);
    digests.emplace_back(key, digest.sha256);
    result.files.emplace_back(key, digest);
  }
  // The hash depends on the pair order as well as on the digests; write_revision builds it in the
  // same order, so a freshly published revision verifies.
  result.network_hash = network_hash(digests);
  auto stored = m.find("network_hash");
  if (stored == m.end() || !stored->is_string() || stored->get<std::string>() != result.network_hash)
    throw DataCatalogError("Ağ revizyonunun bütünlük karması geçersiz.");
  result.manifest = m;
  return result;
}

// Adds to verified_revision a check that the pointer's recorded hash equals the recomputed one.
NetworkCatalog::VerifiedRevision NetworkCatalog::verified_active(int year, const Pointer& pointer) {
  VerifiedRevision revision = verified_revision(year, pointer.revision_id);
  if (pointer.network_hash != revision.network_hash)
    throw DataCatalogError("Etkin ağ işaretçisi revizyon hash değeriyle eşleşmiyor.");
  return revision;
}

// ---- snapshots ------------------------------------------------------------------------------

std::optional<NetworkSnapshot> NetworkCatalog::network_snapshot(int year, bool require) {
  std::lock_guard lock(mutex_);
  require_catalog_year(year);
  if (auto pointer = read_active_pointer(year)) {
    // A revision that fails verification throws here; it never falls back to the legacy folder.
    VerifiedRevision revision = verified_active(year, *pointer);
    NetworkSnapshot s;
    s.year = year;
    s.status = "active";
    s.revision_id = pointer->revision_id;
    s.store_master_path = revision.folder / STORE_MASTER;
    s.district_master_path = revision.folder / DISTRICT_MASTER;
    s.store_list_path = revision.folder / store_list_filename(year);
    s.district_list_path = revision.folder / district_list_filename(year);
    s.network_hash = revision.network_hash;
    return s;
  }
  // The require flag reaches only the legacy path; with a pointer present, failures throw whatever
  // require is.
  return legacy_snapshot(year, require);
}

std::optional<NetworkSnapshot> NetworkCatalog::legacy_snapshot(int year, bool require) {
  const fs::path data = settings_.data_dir();
  // The year-specific file name wins over the plain name, for example store_list_filename(year)
  // before "store_list.csv".
  auto pick = [&](const std::string& year_name, const std::string& plain) -> std::optional<fs::path> {
    if (is_file(data / year_name)) return data / year_name;
    if (is_file(data / plain)) return data / plain;
    return std::nullopt;
  };
  auto store_list = pick(store_list_filename(year), "store_list.csv");
  auto district_list = pick(district_list_filename(year), "district_list.csv");
  // With require false a missing list gives nullopt; otherwise NotFoundError names the
  // year-specific files that are missing, joined by ", " when both are.
  if (!store_list || !district_list) {
    if (!require) return std::nullopt;
    std::string missing;
    if (!store_list) missing = store_list_filename(year);
    if (!district_list) missing += (missing.empty() ? "" : ", ") + district_list_filename(year);
    throw NotFoundError("Ağ ana veri listesi bulunamadı: " + missing);
  }
  fs::path folder = materialize_legacy_master(year, *store_list, *district_list);
  NetworkSnapshot s;
  s.year = year;
  s.status = "legacy";
  // A legacy snapshot carries no revision_id or network_hash, only paths.
  s.store_master_path = folder / STORE_MASTER;
  s.district_master_path = folder / DISTRICT_MASTER;
  s.store_list_path = *store_list;
  s.district_list_path = *district_list;
  return s;
}

// ---- materialisation of the Data folder masters ------------------------------------------------

fs::path NetworkCatalog::materialize_legacy_master(int year, const fs::path& store_list,
                                                   const fs::path& district_list) {
  const fs::path data = settings_.data_dir();
  const fs::path store_xlsm = data / "store-store.xlsm";
  const fs::path district_xlsm = data / "district-store.xlsm";
  const std::vector<fs::path> fixed_files = {settings_.project_root / "fixed_depots.txt", data / "fixed_depots.txt"};

  // Fingerprint over the distinct sources, resolved and sorted by their text.
  std::set<std::string> sources;
  // resolve_path plus the set drop duplicates: when both fixed-token paths resolve to one file it
  // is hashed once, and the fingerprint does not depend on argument order.
  for (const auto& p : {store_list, district_list, store_xlsm, district_xlsm, fixed_files[0], fixed_files[1]})
    sources.insert(resolve_path(p).string());
  Sha256 hasher;
  // The year and a versioned prefix go into the hash first, so identical sources for two years
  // still give distinct folders.
  hasher.update("legacy-network-v4:" + std::to_string(year) + "\n");
  for (const auto& source : sources) {
    hasher.update(source);
    // A missing file contributes "missing", so adding or removing an optional XLSM or token file
    // changes the fingerprint and leads to a new folder.
    hasher.update(is_file(source) ? sha256_file_cached(source) : std::string("missing"));
  }
  const std::string fingerprint = hasher.hex_digest();
  const fs::path final_dir =
      ensure_within(legacy_dir(), legacy_dir() / std::to_string(year) / fingerprint);
  // A finished folder with this fingerprint is reused without reading any source again.
  if (legacy_folder_complete(final_dir, fingerprint)) return final_dir;

  // Build the master records.
  std::vector<RosterRow> stores = read_roster(store_list);
  std::vector<RosterRow> districts = read_roster(district_list);
  std::unordered_map<std::string, XlsmEntry> store_master, district_master;
  // Each XLSM is optional; without it there is no coverage check for that roster, and its
  // coordinates stay empty.
  const bool has_store_xlsm = is_file(store_xlsm);
  const bool has_district_xlsm = is_file(district_xlsm);
  if (has_store_xlsm) store_master = read_xlsm_master(store_xlsm);
  if (has_district_xlsm) district_master = read_xlsm_master(district_xlsm);
  // Every roster identifier must be present in the XLSM master after normalisation; otherwise the
  // call throws with up to 10 examples.
  auto check_cover = [](const std::vector<RosterRow>& rows, const std::unordered_map<std::string, XlsmEntry>& master,
                        const std::string& prefix) {
    std::vector<std::string> missing;
    for (const auto& r : rows)
      if (!master.count(normalize_id_text(r.id))) missing.push_back(r.id);
    if (!missing.empty()) throw DataCatalogError(prefix + missing_examples(missing));
  };
  if (has_store_xlsm)
    check_cover(stores, store_master,
                "Legacy store-store.xlsm, yıl rosterındaki mağazaların tamamını içermiyor. Örnek: ");
  if (has_district_xlsm)
    check_cover(districts, district_master,
                "Legacy district-store.xlsm, yıl rosterındaki ilçelerin tamamını içermiyor. Örnek: ");
  const std::set<std::string> tokens = read_fixed_tokens(fixed_files);

  auto lookup = [](const std::unordered_map<std::string, XlsmEntry>& master, const std::string& id) -> const XlsmEntry* {
    auto it = master.find(normalize_id_text(id));
    return it == master.end() ? nullptr : &it->second;
  };
  // Districts prefer the roster's province and district cells over XLSM columns B and C, while
  // stores prefer XLSM B and C over the roster's storename and province.
  auto first_nonempty = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };

  io::CsvTable district_table{DISTRICT_COLUMNS, {}};
  for (const auto& r : districts) {
    const XlsmEntry* x = lookup(district_master, r.id);
    std::string province = first_nonempty(r.cell("province"), x ? x->b : "");
    std::string name = first_nonempty(r.cell("district"), x ? x->c : "");
    // A district is fixed when its id, its name, or "province name" matches a token after case
    // folding; for example province "Ankara" and district "Çankaya" match the token line "ANKARA
    // Çankaya".
    bool fixed = tokens.count(casefold(r.id)) || tokens.count(casefold(name)) ||
                 tokens.count(casefold(province + " " + name));
    district_table.rows.push_back({r.id, province, name, format_coordinate(x ? x->latitude : std::nullopt),
                                   format_coordinate(x ? x->longitude : std::nullopt), "1", fixed ? "1" : "0"});
  }
  io::CsvTable store_table{STORE_COLUMNS, {}};
  for (const auto& r : stores) {
    const XlsmEntry* x = lookup(store_master, r.id);
    // A store's district always comes from the roster, since the store XLSM holds no district
    // column.
    store_table.rows.push_back({r.id, first_nonempty(x ? x->b : "", r.cell("storename")),
                                first_nonempty(x ? x->c : "", r.cell("province")), r.cell("district"),
                                format_coordinate(x ? x->latitude : std::nullopt),
                                format_coordinate(x ? x->longitude : std::nullopt), "1", "", ""});
  }

  // Stage, then appear by one rename (or replace a damaged folder by one exchange).
  StagingFolder staging(store_.staging_dir(), "legacy-" + std::to_string(year));
  // Both masters go through canonical_network_csv, the same serialisation the revision files use.
  exclusive_write_bytes(staging.path() / STORE_MASTER, canonical_network_csv(store_table));
  exclusive_write_bytes(staging.path() / DISTRICT_MASTER, canonical_network_csv(district_table));
  OJson manifest;
  manifest["year"] = year;
  manifest["fingerprint"] = fingerprint;
  manifest["store_count"] = store_table.rows.size();
  manifest["district_count"] = district_table.rows.size();
  // Records the four roster and XLSM paths; the fixed-token files count in the fingerprint but are
  // not listed here.
  manifest["sources"] = OJson::array({resolve_path(store_list).string(), resolve_path(district_list).string(),
                                      resolve_path(store_xlsm).string(), resolve_path(district_xlsm).string()});
  exclusive_write_json(staging.path() / "manifest.json", manifest);
  fs::create_directories(final_dir.parent_path());
  // An absent folder is created by a rename that never replaces. If the rename fails but the
  // folder now exists, another materialisation created it first, and its result is used.
  if (!path_exists(final_dir)) {
    try {
      rename_no_replace(staging.path(), final_dir);
    } catch (const Error&) {
      if (!path_exists(final_dir)) throw;  // otherwise another materialisation won
    }
  } else if (!legacy_folder_complete(final_dir, fingerprint)) {
    // A folder left incomplete (for example by a crash between writes) is
    // swapped for the fresh one; the damaged one goes with the staging folder.
    exchange_paths(staging.path(), final_dir);
  }
  // Whichever route was taken, the call succeeds only when both master files are present at
  // final_dir.
  if (!is_file(final_dir / STORE_MASTER) || !is_file(final_dir / DISTRICT_MASTER))
    throw DataCatalogError("Legacy ağ ana verisi materialize edilemedi.");
  return final_dir;
}

// ---- batches ------------------------------------------------------------------------------------

NetworkImportBatch NetworkCatalog::publish_import(const NetworkImportBatch& batch, std::string_view workbook,
                                                  const std::optional<std::map<std::string, std::string>>& canonical) {
  // Ids are checked before anything is written, and the year and revision id only for a batch that
  // has a revision; the store then writes the batch and, when a revision id is set, the revision
  // through the plan's callbacks.
  std::lock_guard lock(mutex_);
  require_catalog_id(batch.id, "içe aktarma");
  if (batch.revision_id) {
    require_catalog_year(batch.year);
    require_catalog_id(*batch.revision_id, "revizyon");
  }
  record_io::check(batch);
  const auto names = network_filenames(batch.year);
  // An empty map is treated like no canonical files when the import folder is written.
  const bool has_canonical = canonical && !canonical->empty();

  PublishPlan plan;
  plan.batch_id = batch.id;
  plan.revision_year = batch.year;
  plan.revision_id = batch.revision_id;
  plan.batch_conflict_message = "Ağ içe aktarma kimliği zaten kullanılıyor.";
  plan.revision_conflict_message = "Ağ revizyon kimliği zaten kullanılıyor.";
  plan.state = state_record(batch.status, batch.updated_at);
  // Writes the uploaded workbook bytes, the canonical copies when present, and the batch JSON.
  // Unknown keys throw before the canonical folder is created.
  plan.write_import = [&](const fs::path& dir) {
    exclusive_write_bytes(dir / "source_network.xlsx", workbook);
    if (has_canonical) {
      for (const auto& entry : *canonical) {
        const std::string& key = entry.first;
        if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return n.first == key; }))
          throw DataCatalogError("Bilinmeyen ağ dosya anahtarı: " + key);
      }
      fs::create_directory(dir / "canonical");
      for (const auto& [key, filename] : names)
        if (auto it = canonical->find(key); it != canonical->end())
          exclusive_write_bytes(dir / "canonical" / filename, it->second);
    }
    exclusive_write_json(dir / "manifest.json", batch.to_json());
  };
  // Requires the keys to equal NETWORK_FILE_KEYS exactly; an absent map gives an empty set and is
  // refused.
  plan.check_revision_inputs = [&] {
    std::set<std::string> keys;
    if (canonical)
      for (const auto& [key, bytes] : *canonical) keys.insert(key);
    if (keys != std::set<std::string>(NETWORK_FILE_KEYS.begin(), NETWORK_FILE_KEYS.end()))
      throw DataCatalogError("Geçerli ağ revizyonu için dört kanonik dosya zorunludur.");
  };
  // Records, for each file, the filename, size and sha256 that verified_revision later checks.
  // network_hash is built over pairs in network_filenames order, the same order verification uses.
  plan.write_revision = [&](const fs::path& dir) {
    OJson files = OJson::object();
    std::vector<std::pair<std::string, std::string>> digests;
    for (const auto& [key, filename] : names) {
      const std::string& bytes = canonical->at(key);
      exclusive_write_bytes(dir / filename, bytes);
      std::string digest = sha256_bytes(bytes);
      digests.emplace_back(key, digest);
      files[key] = OJson{{"filename", filename}, {"size_bytes", bytes.size()}, {"sha256", digest}};
    }
    OJson manifest;
    manifest["revision_id"] = *batch.revision_id;
    manifest["year"] = batch.year;
    manifest["source_import_id"] = batch.id;
    manifest["created_at"] = format_timestamp(batch.created_at);
    // The store count is the validation's active-store count, not the number of rows in the file.
    manifest["store_count"] = batch.validation.summary.active_store_count;
    manifest["district_count"] = batch.validation.summary.district_count;
    manifest["network_hash"] = network_hash(digests);
    manifest["files"] = files;
    exclusive_write_json(dir / "manifest.json", manifest);
  };
  store_.publish(plan);
  // Returns the batch as read back from the store.
  return get_import(batch.id);
}

NetworkImportBatch NetworkCatalog::import_workbook(int year, std::optional<int> base_year,
                                                   const std::string& file_name, std::string_view content) {
  require_catalog_year(year);
  if (base_year) require_catalog_year(*base_year);
  NetworkImportBatch batch;
  // The active revision at upload time is recorded; activate later refuses the batch if it has
  // changed.
  batch.base_revision_id = active_revision_id(year);
  // Uses the requested base year's network, which must exist; without a base year, the same year's
  // network if there is one, else no baseline.
  const auto baseline = network_snapshot(base_year.value_or(year), base_year.has_value());
  NetworkValidationOutcome outcome =
      validate_network_workbook(year, content, baseline ? std::optional(baseline->store_master_path) : std::nullopt,
                                baseline ? std::optional(baseline->district_master_path) : std::nullopt);
  const bool valid = outcome.validation.valid;
  batch.id = random_hex_id();
  batch.year = year;
  batch.base_year = base_year;
  // An invalid batch is still published with its workbook, but gets no revision id and no
  // canonical files.
  batch.status = valid ? ImportStatus::valid : ImportStatus::invalid;
  batch.created_at = utc_now();
  batch.updated_at = batch.created_at;
  if (baseline) batch.comparison_revision_id = baseline->revision_id;
  if (valid) batch.revision_id = random_hex_id();
  batch.file = NetworkFileInfo{file_name, static_cast<std::int64_t>(content.size()), sha256_bytes(content)};
  batch.validation = std::move(outcome.validation);
  std::optional<std::map<std::string, std::string>> canonical;
  if (valid) canonical = std::move(outcome.canonical_files);
  return publish_import(batch, content, canonical);
}

NetworkImportBatch NetworkCatalog::get_import(std::string_view batch_id) {
  std::lock_guard lock(mutex_);
  // An unknown id throws with NOT_FOUND; a record that fails validation is rethrown as
  // DataCatalogError.
  Json merged = store_.read_batch(batch_id, NOT_FOUND);
  try {
    return NetworkImportBatch::from_json(merged);
  } catch (const RecordValidationError& e) {
    throw DataCatalogError(std::string("Ağ içe aktarma kaydı geçersiz: ") + e.what());
  }
}

// Takes no lock of its own; every caller in this file already holds mutex_.
void NetworkCatalog::set_status(std::string_view batch_id, ImportStatus status) {
  store_.write_status(batch_id, status, NOT_FOUND);
}

// Refuses a batch that is activated or whose revision the pointer names; discarding a batch that
// is already discarded returns it unchanged.
NetworkImportBatch NetworkCatalog::discard(std::string_view batch_id) {
  std::lock_guard lock(mutex_);
  NetworkImportBatch batch = get_import(batch_id);
  // The pointer is read only for batches that carry a revision.
  const auto pointer = batch.revision_id ? read_active_pointer(batch.year) : std::nullopt;
  if (batch.status == ImportStatus::activated || (pointer && pointer->revision_id == *batch.revision_id))
    throw DataConflict("Etkinleştirilmiş ağ içe aktarmasından vazgeçilemez.");
  if (batch.status == ImportStatus::discarded) return batch;
  set_status(batch_id, ImportStatus::discarded);
  return get_import(batch_id);
}

ActiveNetwork NetworkCatalog::activate(std::string_view batch_id) {
  std::lock_guard lock(mutex_);
  NetworkImportBatch batch = get_import(batch_id);
  if (batch.status == ImportStatus::discarded)
    throw DataConflict("Vazgeçilmiş ağ içe aktarması etkinleştirilemez.");
  if (batch.status == ImportStatus::invalid || !batch.validation.valid)
    throw DataConflict("Doğrulama hataları bulunan ağ verisi etkinleştirilemez.");
  if (!batch.revision_id) throw DataCatalogError("Geçerli ağ içe aktarmasının revizyon kimliği eksik.");
  auto pointer = read_active_pointer(batch.year);
  // The pointer already names this batch, so only a stale status is repaired, which makes a
  // repeated activation harmless.
  if (pointer && pointer->revision_id == *batch.revision_id && pointer->source_import_id == batch.id) {
    if (batch.status != ImportStatus::activated) set_status(batch.id, ImportStatus::activated);
    return get_active(batch.year);
  }
  std::optional<std::string> current;
  if (pointer) current = pointer->revision_id;
  // Both sides are empty when no network was active at upload and none is now. If R1 was active at
  // upload and another batch has since activated R2, this batch is refused.
  if (current != batch.base_revision_id)
    throw DataConflict(
        "Etkin ağ revizyonu bu dosya yüklendikten sonra değişti. Güncel ağ üzerinden yeniden içe aktarın.");
  // The revision's files are verified before any pointer names them.
  VerifiedRevision revision = verified_revision(batch.year, *batch.revision_id);
  OJson record;
  record["year"] = batch.year;
  record["revision_id"] = *batch.revision_id;
  record["source_import_id"] = batch.id;
  record["activated_at"] = format_timestamp(utc_now());
  record["network_hash"] = revision.network_hash;
  record["store_count"] = json_count(revision.manifest, "store_count");
  record["district_count"] = json_count(revision.manifest, "district_count");
  // The pointer first: see the header.
  store_.write_pointer(batch.year, record);
  storage_fault_point("activation_pointer_written");
  set_status(batch.id, ImportStatus::activated);
  return get_active(batch.year);
}

ActiveNetwork NetworkCatalog::get_active(int year) {
  std::lock_guard lock(mutex_);
  require_catalog_year(year);
  ActiveNetwork out;
  out.year = year;
  if (auto pointer = read_active_pointer(year)) {
    VerifiedRevision revision = verified_active(year, *pointer);
    out.status = "active";
    out.revision_id = pointer->revision_id;
    out.activated_at = parse_pointer_time(pointer->activated_at);
    out.source_import_id = pointer->source_import_id;
    out.network_hash = revision.network_hash;
    out.store_count = json_count(revision.manifest, "store_count");
    out.district_count = json_count(revision.manifest, "district_count");
    const auto names = network_filenames(year);
    // Pairs by index, which holds because verified_revision fills files in network_filenames(year)
    // order.
    for (std::size_t i = 0; i < revision.files.size(); ++i) {
      const auto& [key, digest] = revision.files[i];
      out.files[key] = ActiveNetworkFileInfo{names[i].second, static_cast<std::int64_t>(digest.size_bytes), digest.sha256};
    }
    return out;
  }
  auto snapshot = legacy_snapshot(year, false);
  if (!snapshot) return out;  // "missing"
  out.status = "legacy";
  // A legacy network reports only its two list files, hashed again on every call; the counts are
  // the lists' non-blank data rows.
  for (const auto& [key, path] : {std::pair<std::string, fs::path>{"store_list", snapshot->store_list_path},
                                  std::pair<std::string, fs::path>{"district_list", snapshot->district_list_path}}) {
    FileDigest digest = digest_file(path);
    out.files[key] = ActiveNetworkFileInfo{path.filename().string(), static_cast<std::int64_t>(digest.size_bytes),
                                           digest.sha256};
  }
  out.store_count = nonblank_data_rows(snapshot->store_list_path);
  out.district_count = nonblank_data_rows(snapshot->district_list_path);
  return out;
}

// nullopt when the year has no pointer; a malformed pointer throws instead.
std::optional<std::string> NetworkCatalog::active_revision_id(int year) {
  std::lock_guard lock(mutex_);
  auto pointer = read_active_pointer(year);
  if (!pointer) return std::nullopt;
  return pointer->revision_id;
}

}  // namespace velotrasan
