/*
 * Inspects OSRM dataset folders under the runtime root and reports what it finds. It checks that
 * the required engine files exist as regular, non-empty files. A managed revision must also match
 * its manifest by name and size, and by content hash when a strong check is asked for. It then
 * decides whether the dataset counts as production-ready. active_dataset reads the active pointer,
 * verifies the revision's manifest hash against it and passes that revision to
 * validate_dataset_dir; with no pointer it falls back to the source folder as a legacy dataset.
 * The helpers hash files in cancellable chunks, build file manifests and fingerprints, and reject
 * paths that cross a symbolic link below the root.
 */
#include "app/osrm/osrm_dataset.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>

#include "app/core/files.h"
#include "app/core/input_hashes.h"

namespace velotrasan::osrm {

namespace {

// Upper bound on the read buffer used for hashing.
constexpr std::size_t DIGEST_CHUNK_BYTES = 8 * 1024 * 1024;
// The repository segment an engine reference must contain; it is used both to split off the
// registry and to build the pinned-digest prefix.
constexpr const char* REPOSITORY_PATH = "/project-osrm/osrm-backend";

// Yields an empty string when the value is not an object, the key is absent or the value is not a
// string, so any comparison against expected text counts these cases as a mismatch.
std::string json_text_or(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Like json_text_or, but keeps "absent or not a string" apart from an empty string so status
// fields can be reported as null.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Uses symlink_status, so a link to a regular file does not count as regular; a status error also
// gives false.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// rfind with position 0 is a prefix test: the name matches only when it begins with
// ENGINE_BASE_NAME.
bool starts_with_engine_name(const std::string& name) { return name.rfind(ENGINE_BASE_NAME, 0) == 0; }

// Touches the status only when the PBF is a regular file, and leaves the size unset if reading it
// fails.
void fill_source(const OsrmLayout& layout, OsrmDatasetStatus& status) {
  std::error_code ec;
  const fs::path pbf = layout.source_pbf();
  if (is_regular(pbf)) {
    status.pbf_available = true;
    const auto size = fs::file_size(pbf, ec);
    if (!ec) status.pbf_size_bytes = static_cast<std::int64_t>(size);
  }
}

}  // namespace

// An explicit root is user-expanded and resolved; otherwise the layout lives in "osrm-runtime"
// under the general runtime root.
OsrmLayout OsrmLayout::from_settings(const Settings& settings) {
  OsrmLayout layout;
  if (settings.osrm_runtime_root) {
    layout.root = resolve_path(expand_user(*settings.osrm_runtime_root));
    layout.explicit_root = true;
  } else {
    layout.root = resolve_path(settings.runtime_root / "osrm-runtime");
  }
  return layout;
}

nlohmann::ordered_json OsrmDatasetStatus::to_json() const {
  return {{"available", available},
          {"production_ready", production_ready},
          {"provenance_status", provenance_status},
          {"source", source},
          {"revision_id", optional_json(revision_id)},
          {"name", name},
          {"fingerprint", optional_json(fingerprint)},
          {"pbf_available", pbf_available},
          {"pbf_size_bytes", optional_json(pbf_size_bytes)},
          {"files", files},
          {"built_at", optional_json(built_at)},
          {"build_image", optional_json(build_image)},
          {"build_image_digest", optional_json(build_image_digest)},
          {"source_pbf_sha256", optional_json(source_pbf_sha256)},
          {"message", message}};
}

// For "host:5000/project-osrm/osrm-backend:v5" the registry is "host:5000" and the prefix is
// "host:5000/project-osrm/osrm-backend@sha256:". Without the marker the registry stays empty.
EngineImage::EngineImage(std::string reference) : reference_(std::move(reference)) {
  const std::string marker = std::string(REPOSITORY_PATH) + ":";
  const auto at = reference_.find(marker);
  registry_ = at == std::string::npos ? std::string() : reference_.substr(0, at);
  digest_prefix_ = registry_ + REPOSITORY_PATH + "@sha256:";
}

bool EngineImage::is_pinned_digest(std::string_view candidate) const {
  // An empty registry means the reference did not have the expected shape, so no digest can count
  // as pinned.
  if (registry_.empty() || candidate.substr(0, digest_prefix_.size()) != digest_prefix_) return false;
  return is_lower_hex(candidate.substr(digest_prefix_.size()), 64);
}

// Walks upward from path, returning true at the first symbolic link. It returns false once it
// reaches an existing ancestor that resolves to stop, or the filesystem root. The link test comes
// first, so stop being a link itself still returns true.
bool path_has_link(const fs::path& path, const fs::path& stop) {
  const fs::path resolved_stop = resolve_path(stop);
  fs::path current = fs::absolute(path).lexically_normal();
  for (;;) {
    std::error_code ec;
    const auto st = fs::symlink_status(current, ec);
    if (!ec && st.type() == fs::file_type::symlink) return true;
    if (!ec && fs::exists(st) && resolve_path(current) == resolved_stop) return false;
    if (current == current.root_path() || !current.has_parent_path() || current.parent_path() == current) return false;
    current = current.parent_path();
  }
}

// Checks the cancel flag before each chunk, so a cancel takes effect at most one chunk later and
// is raised as OsrmCancelled.
std::string sha256_file_cancellable(const fs::path& path, const std::atomic<bool>* cancel) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("Dosya okunamadı: " + path.filename().string());
  Sha256 hash;
  // Chunks of 8 MiB, smaller for a smaller file.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A 3 MiB file reads through one 3 MiB buffer, and an empty file through a 1-byte buffer. A size
  // error falls back to 8 MiB.
  const std::size_t chunk = ec ? DIGEST_CHUNK_BYTES : std::clamp<std::size_t>(size, 1, DIGEST_CHUNK_BYTES);
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
  for (;;) {
    if (cancel && cancel->load()) throw OsrmCancelled(BUILD_CANCELLED_MESSAGE);
    in.read(buffer.get(), static_cast<std::streamsize>(chunk));
    const auto got = in.gcount();
    if (got > 0) hash.update(buffer.get(), static_cast<std::size_t>(got));
    // A short final read sets both eof and fail; its bytes are hashed above before the loop ends.
    // Any other failure is an error.
    if (!in) {
      if (in.eof()) break;
      throw IoError("Dosya okunamadı: " + path.filename().string());
    }
  }
  return hash.hex_digest();
}

// One path per entry of REQUIRED_SUFFIXES, in that order.
std::vector<fs::path> required_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto suffix : REQUIRED_SUFFIXES)
    out.push_back(folder / (std::string(ENGINE_BASE_NAME) + std::string(suffix)));
  return out;
}

// Sorted so that manifests and fingerprints do not depend on directory order. An iteration error
// ends the loop and returns the names gathered so far.
std::vector<std::string> engine_file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (starts_with_engine_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reports the first non-regular engine file by sorted name, covering optional files as well as
// required ones.
std::optional<std::string> first_irregular_engine_file(const fs::path& folder) {
  for (const std::string& name : engine_file_names(folder))
    if (!is_regular(folder / name)) return name;
  return std::nullopt;
}

// Maps each engine file name to its hash and size. It throws on a non-regular file or an
// unreadable size, and lets a cancellation from hashing pass through.
nlohmann::json file_manifest(const fs::path& folder, const std::atomic<bool>* cancel) {
  nlohmann::json files = nlohmann::json::object();
  for (const std::string& name : engine_file_names(folder)) {
    const fs::path path = folder / name;
    if (!is_regular(path)) throw OsrmRuntimeError("OSRM dataset dosyası düzenli bir dosya değil: " + name);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw IoError("Dosya okunamadı: " + name);
    files[name] = {{"sha256", sha256_file_cancellable(path, cancel)}, {"size_bytes", size}};
  }
  return files;
}

// Only these five keys enter the fingerprint, each absent key as null. built_at, image and the
// stored fingerprint itself are left out, so the stored value can be checked against this
// recomputation. The keys are sorted, so the dump is deterministic.
std::string manifest_fingerprint(const nlohmann::json& manifest) {
  nlohmann::json core = nlohmann::json::object();
  for (const char* key : {"schema_version", "revision_id", "source_pbf_sha256", "image_digest", "files"})
    core[key] = manifest.is_object() && manifest.contains(key) ? manifest.at(key) : nlohmann::json(nullptr);
  return sha256_bytes(core.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Covers names and sizes only, not contents; an unreadable size is recorded as 0.
std::string legacy_fingerprint(const fs::path& folder) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& name : engine_file_names(folder)) {
    std::error_code ec;
    const auto size = fs::file_size(folder / name, ec);
    list.push_back({{"name", name}, {"size_bytes", ec ? 0 : size}});
  }
  return sha256_bytes(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void write_osrm_json(const fs::path& target, const nlohmann::json& value) {
  // nlohmann::json keeps its keys sorted; the ordered copy keeps that order.
  atomic_write_json(target, nlohmann::ordered_json::parse(value.dump()), WriteOptions{true});
}

// Any early return leaves available false. The checks run in order: path inside the root, real
// directory without links, required files present, every engine file regular, then the manifest
// rules. strong adds full content hashing.
OsrmDatasetStatus validate_dataset_dir(const OsrmLayout& layout, const EngineImage& image, const fs::path& folder,
                                       const std::string& source, const std::optional<nlohmann::json>& manifest,
                                       bool strong) {
  OsrmDatasetStatus status;
  fill_source(layout, status);
  const bool legacy = source == "legacy";
  fs::path dir;
  try {
    // ensure_within throws ValueError for a folder outside the root, and its text becomes the
    // status message.
    dir = ensure_within(layout.root, folder);
  } catch (const ValueError& e) {
    status.message = e.what();
    return status;
  }
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || path_has_link(folder, layout.root)) {
    status.message = "OSRM dataset klasörü güvenli değil veya yok.";
    return status;
  }
  status.files = engine_file_names(dir);
  // Set before the checks below so that an unavailable status still says which kind of folder it
  // was.
  status.source = legacy ? "legacy" : "managed";

  std::vector<std::string> missing;
  // A required file counts as missing when it is absent, its size cannot be read, or it is empty.
  for (const fs::path& path : required_files(dir)) {
    const auto size = fs::file_size(path, ec);
    if (!fs::exists(fs::symlink_status(path)) || ec || size == 0) missing.push_back(path.filename().string());
  }
  if (!missing.empty()) {
    status.provenance_status = legacy ? "legacy_unverified" : "missing";
    std::string names;
    // At most five names go into the message.
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i)
      names += (i ? ", " : "") + missing[i];
    status.message = "Eksik OSRM artefaktları: " + names;
    return status;
  }
  if (const auto irregular = first_irregular_engine_file(dir)) {
    status.provenance_status = legacy ? "legacy_unverified" : "missing";
    status.message = "OSRM dataset dosyası düzenli bir dosya değil: " + *irregular;
    return status;
  }

  // Manifest checks apply only to a managed folder given a manifest; a managed folder without one
  // is judged like a legacy folder.
  const bool managed_manifest = !legacy && manifest.has_value();
  if (managed_manifest) {
    // Marks the status "missing" and returns a copy, ending validation.
    auto refuse = [&](std::string message) {
      status.provenance_status = "missing";
      status.message = std::move(message);
      return status;
    };
    std::set<std::string> expected;
    for (const fs::path& path : required_files(dir))
      expected.insert(path.filename().string());
    const std::set<std::string> present(status.files.begin(), status.files.end());
    // Set equality, so an extra engine file fails as surely as a missing one.
    if (present != expected) return refuse("Managed OSRM output seti sabit sürüm sözleşmesiyle eşleşmiyor.");
    const nlohmann::json& listed =
        manifest->is_object() && manifest->contains("files") ? manifest->at("files") : nlohmann::json(nullptr);
    std::set<std::string> listed_names;
    if (listed.is_object())
      for (const auto& [name, entry] : listed.items())
        listed_names.insert(name);
    // The manifest must list exactly the same names, so both sets equal the required set.
    if (!listed.is_object() || listed_names != expected)
      return refuse("Managed OSRM file seti manifest ile eşleşmiyor.");
    // A cheap size comparison runs every time; contents are hashed only under strong. Each name
    // here is in listed, because the sets were shown equal.
    for (const std::string& name : status.files) {
      const auto size = fs::file_size(dir / name, ec);
      const auto& entry = listed.at(name);
      if (ec || !entry.is_object() || !entry.contains("size_bytes") || !entry["size_bytes"].is_number_integer() ||
          entry["size_bytes"].get<std::int64_t>() != static_cast<std::int64_t>(size))
        return refuse("Managed OSRM dosya boyutu değişmiş: " + name);
    }
    // Any read or hash failure and any hash or size difference give the same refusal.
    if (strong) {
      nlohmann::json actual;
      try {
        actual = file_manifest(dir);
      } catch (const std::exception&) {
        return refuse("Managed OSRM içerik hash doğrulaması başarısız.");
      }
      if (actual != listed) return refuse("Managed OSRM içerik hash doğrulaması başarısız.");
    }
    // The fingerprint is recomputed from the manifest. Production readiness also needs the
    // manifest's stored fingerprint to equal it, the image to be the configured reference and the
    // digest to be pinned.
    status.fingerprint = manifest_fingerprint(*manifest);
    status.revision_id = optional_text(*manifest, "revision_id");
    status.built_at = optional_text(*manifest, "built_at");
    status.build_image = optional_text(*manifest, "image");
    status.build_image_digest = optional_text(*manifest, "image_digest");
    status.source_pbf_sha256 = optional_text(*manifest, "source_pbf_sha256");
    status.production_ready = json_text_or(*manifest, "image") == image.reference() &&
                              image.is_pinned_digest(json_text_or(*manifest, "image_digest")) &&
                              json_text_or(*manifest, "fingerprint") == *status.fingerprint;
  } else {
    status.fingerprint = legacy_fingerprint(dir);
  }
  status.available = true;
  // A managed folder that passes every check but is not production-ready stays available and is
  // labelled legacy_unverified.
  status.provenance_status = status.production_ready ? "verified" : "legacy_unverified";
  status.source = managed_manifest ? "managed" : "legacy";
  status.message = status.production_ready
                       ? "Mühürlü yönetilen OSRM dataset hazır."
                       : "Eski OSRM artefaktları bulundu; image/provenance doğrulanmadı. Yeniden hazırlayın.";
  return status;
}

std::pair<OsrmDatasetStatus, std::optional<fs::path>> active_dataset(const OsrmLayout& layout, const EngineImage& image,
                                                                     bool strong) {
  std::error_code ec;
  const fs::path pointer_path = layout.active_pointer();
  // Once a pointer exists, even as a dangling link, any failure yields an unavailable status with
  // no legacy fallback.
  if (fs::exists(fs::symlink_status(pointer_path, ec))) {
    try {
      const nlohmann::json pointer = read_json_file(pointer_path);
      const std::string revision_id = json_text_or(pointer, "revision_id");
      // The revision id is checked before it becomes a folder name.
      if (!is_catalog_id(revision_id)) throw ValueError("revision_id geçersiz");
      const std::string manifest_sha = json_text_or(pointer, "manifest_sha256");
      if (!is_sha256_hex(manifest_sha)) throw ValueError("manifest_sha256 geçersiz");
      const fs::path folder = layout.revisions() / revision_id;
      const fs::path manifest_path = folder / "manifest.json";
      // The manifest on disk must hash to the value recorded in the pointer.
      if (!is_regular(manifest_path) || sha256_file(manifest_path) != manifest_sha)
        throw ValueError("manifest hash eşleşmiyor");
      const nlohmann::json manifest = read_json_file(manifest_path);
      // Ties pointer and manifest to the same revision and fingerprint.
      if (json_text_or(manifest, "revision_id") != revision_id ||
          json_text_or(pointer, "fingerprint") != json_text_or(manifest, "fingerprint"))
        throw ValueError("pointer/manifest revision veya fingerprint eşleşmiyor");
      return {validate_dataset_dir(layout, image, folder, "managed", manifest, strong), folder};
    } catch (const std::exception& e) {
      OsrmDatasetStatus status;
      fill_source(layout, status);
      status.message = std::string("Etkin OSRM pointer geçersiz: ") + e.what();
      return {status, std::nullopt};
    }
  }
  // Without a pointer, the source folder is judged as a legacy dataset and returned only when
  // available.
  OsrmDatasetStatus legacy = validate_dataset_dir(layout, image, layout.source_dir(), "legacy", std::nullopt, strong);
  if (legacy.available) return {legacy, layout.source_dir()};
  return {legacy, std::nullopt};
}

// The PBF must be a non-empty regular file, and no symbolic link may lie between it and the root.
fs::path source_pbf(const OsrmLayout& layout) {
  const fs::path path = layout.source_pbf();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!fs::is_regular_file(path, ec) || ec || size == 0)
    throw OsrmNotFound("Sabit kaynak PBF bulunamadı: " + path.string());
  if (path_has_link(path, layout.root))
    throw OsrmRuntimeError("PBF yolu reparse point içeriyor; güvenlik nedeniyle reddedildi.");
  return path;
}

// Writes the same fields active_dataset reads back, with activated_at set to the current UTC time.
nlohmann::json active_pointer_record(const std::string& revision_id, const std::string& fingerprint,
                                     const std::string& manifest_sha256) {
  return {{"schema_version", 1},
          {"revision_id", revision_id},
          {"fingerprint", fingerprint},
          {"manifest_sha256", manifest_sha256},
          {"activated_at", format_timestamp(utc_now())}};
}

}  // namespace velotrasan::osrm
