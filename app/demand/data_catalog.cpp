/*
 * Keeps each year's demand-data imports and records which revision of them is active. import_pair
 * validates an uploaded frequency/pallet pair against the current files and refuses it if the
 * network identity changed meanwhile. It then publishes a batch through store_, with a revision
 * folder when the pair is valid. activate checks status, network binding and that the active
 * revision is still the batch's base, verifies the revision files, then writes the year's pointer
 * before the batch status. Readers follow that pointer and fall back to the legacy files in
 * data_dir without one.
 */
#include "app/demand/data_catalog.h"

#include <tuple>

#include "app/core/files.h"
#include "app/demand/data_validation.h"

namespace velotrasan {

namespace {

// (status or "missing", revision identifier, network hash) of the year.
using NetworkIdentity = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;

// A fresh NetworkCatalog is read on each call; a year without a snapshot gives "missing" and two
// empty values, so comparing two identities detects any change of status, revision or hash.
NetworkIdentity network_identity(const Settings& settings, int year) {
  auto snapshot = NetworkCatalog(settings).network_snapshot(year, false);
  if (!snapshot) return {"missing", std::nullopt, std::nullopt};
  return {snapshot->status, snapshot->revision_id, snapshot->network_hash};
}

ImportFileInfo file_info(const UploadedPart& part) {
  // Size and digest come from the uploaded bytes, not from anything written to disk.
  return ImportFileInfo{part.filename, static_cast<std::int64_t>(part.content.size()), sha256_bytes(part.content)};
}


constexpr const char* NOT_FOUND = "İçe aktarma kaydı bulunamadı.";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

CatalogLayout demand_layout(const Settings& settings) {
  CatalogLayout layout;
  layout.root = settings.managed_data_dir();
  return layout;
}

// The pointer's "revision_id" as text ("" when missing).
std::string pointer_revision(const Json& pointer) {
  auto it = pointer.find("revision_id");
  if (it == pointer.end() || it->is_null()) return "";
  // A non-string value is kept as its JSON text, so a number 7 gives "7"; an absent or null value
  // gives "".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::string> pointer_text(const Json& pointer, const char* key) {
  auto it = pointer.find(key);
  if (it == pointer.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

DataCatalog::DataCatalog(Settings settings, bool recover_interrupted)
    : settings_(std::move(settings)), store_(demand_layout(settings_)), network_(settings_) {
  if (recover_interrupted) recover_interrupted_activations();
}

// Repairs what a crash between writing the pointer and writing the status leaves: for each active
// year whose pointer names an import of that year and revision, that import is marked activated if
// it is not already.
void DataCatalog::recover_interrupted_activations() {
  std::lock_guard lock(mutex_);
  for (const int year : list_active_years()) {
    // Each year has its own try, so an unreadable pointer or batch only skips that year.
    try {
      const auto pointer = read_pointer(year);
      if (!pointer) continue;
      const auto source = pointer_text(*pointer, "source_import_id");
      if (!source) continue;
      const ImportBatch batch = get_import(*source);
      if (batch.year == year && batch.revision_id == pointer_text(*pointer, "revision_id") &&
          batch.status != ImportStatus::activated)
        set_status(batch.id, ImportStatus::activated);
    } catch (const std::exception&) {
    }
  }
}

std::vector<int> DataCatalog::list_active_years() const { return store_.list_active_years(); }

std::optional<Json> DataCatalog::read_pointer(int year) {
  auto pointer = store_.read_pointer(year);
  if (pointer && pointer->empty()) return std::nullopt;  // an empty object counts as no pointer
  return pointer;
}

void DataCatalog::verify_revision(int year, const std::string& revision_id, const std::string& failure) {
  const fs::path folder = store_.revision_dir(year, revision_id);
  auto manifest = store_.read_record(folder / "manifest.json");
  if (!manifest) throw DataCatalogError("Talep revizyonunun manifesti bulunamadı.");
  // files stays null when the manifest has no "files" key; the loop then fails on the first kind.
  const Json* files = manifest->contains("files") ? &(*manifest)["files"] : nullptr;
  for (DataKind kind : DATA_KINDS) {
    const std::string filename = demand_filename(kind, year);
    const std::string key = to_string(kind);
    // Every kind needs a record matching its file on disk; the error text is failure followed by
    // the first failing file name.
    if (!files || !files->is_object() || !files->contains(key) ||
        !matches_file_record(ensure_within(folder, folder / filename), (*files)[key]))
      throw DataCatalogError(failure + filename);
  }
}

void DataCatalog::set_status(std::string_view batch_id, ImportStatus status) {
  store_.write_status(batch_id, status, NOT_FOUND);
}

ImportBatch DataCatalog::publish_import(const ImportBatch& batch, const std::map<DataKind, std::string>& sources,
                                        const std::optional<std::map<DataKind, std::string>>& canonical) {
  std::lock_guard lock(mutex_);
  // The batch id is always checked; a year and revision id are checked only when the batch has a
  // revision.
  require_catalog_id(batch.id, "içe aktarma");
  if (batch.revision_id) {
    require_catalog_year(batch.year);
    require_catalog_id(*batch.revision_id, "revizyon");
  }
  record_io::check(batch);
  // An empty canonical map counts as none, so an invalid batch's import folder holds only its
  // sources and manifest.
  const bool has_canonical = canonical && !canonical->empty();

  PublishPlan plan;
  plan.batch_id = batch.id;
  plan.revision_year = batch.year;
  plan.revision_id = batch.revision_id;
  plan.batch_conflict_message = "İçe aktarma kimliği zaten kullanılıyor.";
  plan.revision_conflict_message = "Revizyon kimliği zaten kullanılıyor.";
  plan.state = state_record(batch.status, batch.updated_at);
  plan.write_import = [&](const fs::path& dir) {
    for (DataKind kind : DATA_KINDS)
      if (auto it = sources.find(kind); it != sources.end())
        exclusive_write_bytes(dir / ("source_" + to_string(kind) + ".xlsx"), it->second);
    if (has_canonical) {
      fs::create_directory(dir / "canonical");
      for (DataKind kind : DATA_KINDS)
        if (auto it = canonical->find(kind); it != canonical->end())
          exclusive_write_bytes(dir / "canonical" / demand_filename(kind, batch.year), it->second);
    }
    exclusive_write_json(dir / "manifest.json", batch.to_json());
  };
  plan.check_revision_inputs = [&] {
    // A revision needs exactly the two kinds, frequency and pallet; this runs as the plan's check
    // before write_revision, which reads canonical->at for each kind.
    if (!canonical || canonical->size() != 2 || !canonical->count(DataKind::frequency) ||
        !canonical->count(DataKind::pallet))
      throw DataCatalogError("Geçerli revizyon için iki kanonik dosya zorunludur.");
  };
  plan.write_revision = [&](const fs::path& dir) {
    OJson files = OJson::object();
    for (DataKind kind : DATA_KINDS) {
      const std::string& bytes = canonical->at(kind);
      const std::string filename = demand_filename(kind, batch.year);
      exclusive_write_bytes(dir / filename, bytes);
      // The manifest records the name, size and SHA-256 of each file; verify_revision later
      // compares the files on disk against these records.
      files[to_string(kind)] =
          OJson{{"filename", filename}, {"size_bytes", bytes.size()}, {"sha256", sha256_bytes(bytes)}};
    }
    OJson manifest;
    manifest["revision_id"] = *batch.revision_id;
    manifest["year"] = batch.year;
    manifest["source_import_id"] = batch.id;
    manifest["created_at"] = format_timestamp(batch.created_at);
    manifest["files"] = files;
    exclusive_write_json(dir / "manifest.json", manifest);
  };
  store_.publish(plan);
  // The result is read back from the store after publishing.
  return get_import(batch.id);
}

ImportBatch DataCatalog::get_import(std::string_view batch_id) {
  std::lock_guard lock(mutex_);
  // mutex_ is taken again here although publish_import, discard and activate call this while
  // already holding it.
  Json merged = store_.read_batch(batch_id, NOT_FOUND);
  try {
    return ImportBatch::from_json(merged);
  } catch (const RecordValidationError& e) {
    // A malformed stored record surfaces as DataCatalogError with the validation message appended.
    throw DataCatalogError(std::string("İçe aktarma kaydı geçersiz: ") + e.what());
  }
}

ImportBatch DataCatalog::discard(std::string_view batch_id) {
  std::lock_guard lock(mutex_);
  ImportBatch batch = get_import(batch_id);
  // Only a batch with a revision can be the active one, so the pointer is read only then.
  const auto pointer = batch.revision_id ? read_pointer(batch.year) : std::nullopt;
  // A batch is protected when marked activated or when the year's pointer names its revision, even
  // if the status write was lost.
  if (batch.status == ImportStatus::activated ||
      (pointer && pointer_text(*pointer, "revision_id") == batch.revision_id))
    throw DataConflict("Etkinleştirilmiş veri içe aktarması silinemez.");
  // Discarding twice returns the batch unchanged.
  if (batch.status == ImportStatus::discarded) return batch;
  set_status(batch_id, ImportStatus::discarded);
  return get_import(batch_id);
}

ActiveData DataCatalog::activate(std::string_view batch_id) {
  std::lock_guard lock(mutex_);
  ImportBatch batch = get_import(batch_id);
  if (batch.status == ImportStatus::discarded) throw DataConflict("Vazgeçilmiş içe aktarma etkinleştirilemez.");
  if (batch.status == ImportStatus::invalid || !batch.validation.valid)
    throw DataConflict("Doğrulama hataları bulunan veri etkinleştirilemez.");
  if (!batch.revision_id) throw DataCatalogError("Geçerli içe aktarmanın revizyon kimliği eksik.");

  // Network binding (the network catalog's lock is taken inside this one's).
  auto network = network_.network_snapshot(batch.year, false);
  // With an active network the batch must carry both recorded values, and both must equal the
  // current ones; without one (missing or any other status) it must carry neither.
  if (network && network->status == "active") {
    if (!batch.base_network_revision_id || !batch.base_network_hash)
      throw DataConflict(
          "Talep içe aktarması etkin ağ revizyonuna bağlı değil. Güncel mağaza ağıyla yeniden yükleyin.");
    if (*batch.base_network_revision_id != network->revision_id || *batch.base_network_hash != network->network_hash)
      throw DataConflict(
          "Etkin ağ revizyonu talep dosyaları doğrulandıktan sonra değişti. Güncel mağaza ağıyla yeniden yükleyin.");
  } else if (batch.base_network_revision_id || batch.base_network_hash) {
    throw DataConflict("Talep içe aktarmasının bağlı olduğu etkin ağ revizyonu bulunamadı.");
  }

  auto pointer = read_pointer(batch.year);
  std::optional<std::string> current;
  if (pointer) current = pointer_text(*pointer, "revision_id");
  // The batch is already the active one: only a possibly lost status write is completed, so
  // activating again returns the active data instead of failing.
  if (pointer && current == batch.revision_id && pointer_text(*pointer, "source_import_id") == batch.id) {
    if (batch.status != ImportStatus::activated) set_status(batch.id, ImportStatus::activated);
    return get_active(batch.year);
  }
  // The pointer must still name the revision the batch was validated against. No pointer then and
  // none now compare equal; a base of A with B now active raises a conflict.
  if (current != batch.base_revision_id)
    throw DataConflict(
        "Aktif veri revizyonu bu dosyalar yüklendikten sonra değişti. Güncel veri üzerinden yeniden yükleme yapın.");
  // Existence is checked first to name a missing file, then integrity against the manifest.
  const fs::path folder = store_.revision_dir(batch.year, *batch.revision_id);
  for (DataKind kind : DATA_KINDS) {
    const std::string filename = demand_filename(kind, batch.year);
    if (!is_file(folder / filename)) throw DataCatalogError("Revizyon dosyası bulunamadı: " + filename);
  }
  verify_revision(batch.year, *batch.revision_id, "Revizyon dosyası bütünlük kontrolünden geçemedi: ");
  OJson record;
  record["year"] = batch.year;
  record["revision_id"] = *batch.revision_id;
  record["source_import_id"] = batch.id;
  record["activated_at"] = format_timestamp(utc_now());
  // The pointer first: see the header.
  store_.write_pointer(batch.year, record);
  storage_fault_point("activation_pointer_written");
  // A crash here leaves the pointer on the new revision with the batch not yet activated; the
  // early-return branch above and recover_interrupted_activations both complete it.
  set_status(batch.id, ImportStatus::activated);
  return get_active(batch.year);
}

std::optional<std::string> DataCatalog::active_revision_id(int year) {
  std::lock_guard lock(mutex_);
  auto pointer = read_pointer(year);
  if (!pointer) return std::nullopt;
  return pointer_text(*pointer, "revision_id");
}

DemandSnapshot DataCatalog::demand_snapshot(int year) {
  std::lock_guard lock(mutex_);
  DemandSnapshot snapshot;
  snapshot.year = year;
  auto pointer = read_pointer(year);
  if (pointer) {
    const std::string revision = pointer_revision(*pointer);
    const fs::path folder = store_.revision_dir(year, revision);
    std::string missing;
    for (DataKind kind : DATA_KINDS) {
      const std::string filename = demand_filename(kind, year);
      snapshot.paths[kind] = folder / filename;
      // All missing files are gathered into one comma-separated list before the integrity check
      // runs.
      if (!is_file(folder / filename)) missing += (missing.empty() ? "" : ", ") + filename;
    }
    if (!missing.empty())
      throw DataCatalogError("Aktif " + std::to_string(year) + " revizyonunda dosya eksik: " + missing);
    verify_revision(year, revision,
                    "Aktif " + std::to_string(year) + " revizyonunun dosyası bütünlük kontrolünden geçemedi: ");
    snapshot.revision_id = revision;
    return snapshot;
  }
  // Without a pointer the legacy files in data_dir are named without checking that they exist, and
  // revision_id stays unset.
  for (DataKind kind : DATA_KINDS) snapshot.paths[kind] = settings_.data_dir() / demand_filename(kind, year);
  return snapshot;
}

// Goes through demand_snapshot, so an active revision is verified on every call.
fs::path DataCatalog::resolve_demand_path(int year, DataKind kind) { return demand_snapshot(year).paths.at(kind); }

ActiveData DataCatalog::get_active(int year) {
  std::lock_guard lock(mutex_);
  ActiveData out;
  out.year = year;
  auto pointer = read_pointer(year);
  if (pointer) {
    const std::string revision = pointer_revision(*pointer);
    const fs::path folder = store_.revision_dir(year, revision);
    for (DataKind kind : DATA_KINDS) {
      const std::string filename = demand_filename(kind, year);
      if (!is_file(folder / filename)) throw DataCatalogError("Aktif revizyon dosyası eksik: " + filename);
      // Size and digest are computed from the file on disk on each call, not taken from the
      // manifest.
      FileDigest digest = digest_file(folder / filename);
      out.files[to_string(kind)] = ActiveFileInfo{filename, static_cast<std::int64_t>(digest.size_bytes), digest.sha256};
    }
    out.status = "active";
    out.revision_id = revision;
    // activated_at is optional, but when present it must parse or the whole read fails.
    if (auto at = pointer_text(*pointer, "activated_at")) {
      try {
        out.activated_at = parse_timestamp(*at);
      } catch (const ValueError&) {
        throw DataCatalogError("Aktif veri işaretçisinin aktivasyon tarihi okunamadı: " + *at);
      }
    }
    out.source_import_id = pointer_text(*pointer, "source_import_id");
    return out;
  }
  out.status = "legacy";
  for (DataKind kind : DATA_KINDS) {
    const fs::path path = settings_.data_dir() / demand_filename(kind, year);
    // Legacy files that do not exist are left out of files rather than raising an error.
    if (!is_file(path)) continue;
    FileDigest digest = digest_file(path);
    out.files[to_string(kind)] =
        ActiveFileInfo{path.filename().string(), static_cast<std::int64_t>(digest.size_bytes), digest.sha256};
  }
  return out;
}

ImportBatch DataCatalog::import_pair(int year, const UploadedPart& frequency, const UploadedPart& pallet) {
  // Identity and baseline are read before validation and the identity again after it; no catalog
  // lock spans validation, so the comparison is what catches a network change during it.
  const NetworkIdentity before = network_identity(settings_, year);
  const DemandSnapshot baseline = demand_snapshot(year);
  ValidationOutcome outcome = validate_import_pair(settings_, year, frequency.content, pallet.content, baseline.paths);
  const NetworkIdentity after = network_identity(settings_, year);
  if (after != before)
    throw DataConflict("Ağ ana verisi talep dosyaları doğrulanırken değişti. Güncel ağ üzerinden yeniden yükleyin.");

  ImportBatch batch;
  batch.id = random_hex_id();
  batch.year = year;
  const bool valid = outcome.validation.valid;
  // Only a valid batch gets a revision id and canonical files; an invalid one is still published
  // with status invalid, which keeps its validation result.
  if (valid) batch.revision_id = random_hex_id();
  batch.status = valid ? ImportStatus::valid : ImportStatus::invalid;
  batch.created_at = utc_now();
  batch.updated_at = batch.created_at;
  // The revision active when validation began; activate later requires the pointer to still name
  // it.
  batch.base_revision_id = baseline.revision_id;
  // The network binding is recorded only when the network was active; otherwise both values stay
  // empty, which is what activate requires when no network is active.
  if (std::get<0>(after) == "active") {
    batch.base_network_revision_id = std::get<1>(after);
    batch.base_network_hash = std::get<2>(after);
  }
  batch.files["frequency"] = file_info(frequency);
  batch.files["pallet"] = file_info(pallet);
  batch.validation = std::move(outcome.validation);
  std::optional<std::map<DataKind, std::string>> canonical;
  if (valid) canonical = std::move(outcome.canonical_files);
  return publish_import(batch, {{DataKind::frequency, frequency.content}, {DataKind::pallet, pallet.content}},
                        canonical);
}

}  // namespace velotrasan
