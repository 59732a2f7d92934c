#pragma once
// OSRM dataset revisions: the layout under the OSRM root, the 26 files of a
// complete dataset, manifests and fingerprints, the active pointer, and the
// judgement of a dataset folder (present, complete, production-ready). None
// of this needs the container tool; judging never throws.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/config.h"
#include "app/osrm/osrm_errors.h"

namespace velotrasan::osrm {

namespace fs = std::filesystem;

inline constexpr const char* DATASET_NAME = "turkey-latest";
inline constexpr const char* SOURCE_PBF_NAME = "turkey-latest.osm.pbf";
inline constexpr const char* ENGINE_BASE_NAME = "turkey-latest.osrm";
inline constexpr std::array<std::string_view, 26> REQUIRED_SUFFIXES = {".cells",
                                                                       ".cell_metrics",
                                                                       ".cnbg",
                                                                       ".cnbg_to_ebg",
                                                                       ".datasource_names",
                                                                       ".ebg",
                                                                       ".ebg_nodes",
                                                                       ".edges",
                                                                       ".enw",
                                                                       ".fileIndex",
                                                                       ".geometry",
                                                                       ".icd",
                                                                       ".mldgr",
                                                                       ".maneuver_overrides",
                                                                       ".names",
                                                                       ".nbg_nodes",
                                                                       ".partition",
                                                                       ".properties",
                                                                       ".ramIndex",
                                                                       ".restrictions",
                                                                       ".timestamp",
                                                                       ".tld",
                                                                       ".tls",
                                                                       ".turn_duration_penalties",
                                                                       ".turn_penalties_index",
                                                                       ".turn_weight_penalties"};

// An optional value in a JSON answer: the value, or null when absent.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (value) return nlohmann::ordered_json(*value);
  return nlohmann::ordered_json(nullptr);
}

// Where the OSRM data lives: the setting osrm_runtime_root (explicit) or
// `osrm-runtime` under the runtime root, home expanded and resolved.
struct OsrmLayout {
  fs::path root;
  bool explicit_root = false;

  static OsrmLayout from_settings(const Settings& settings);
  fs::path source_dir() const { return root / "turkey"; }
  fs::path source_pbf() const { return source_dir() / SOURCE_PBF_NAME; }
  fs::path managed() const { return root / "managed"; }
  fs::path revisions() const { return managed() / "revisions"; }
  fs::path staging() const { return managed() / ".staging"; }
  fs::path jobs() const { return managed() / "jobs"; }
  fs::path active_pointer() const { return managed() / "active.json"; }
};

struct OsrmDatasetStatus {
  bool available = false;
  bool production_ready = false;
  std::string provenance_status = "missing";  // "missing" | "legacy_unverified" | "verified"
  std::string source = "missing";             // "missing" | "legacy" | "managed"
  std::optional<std::string> revision_id;
  std::string name = DATASET_NAME;
  std::optional<std::string> fingerprint;
  bool pbf_available = false;
  std::optional<std::int64_t> pbf_size_bytes;
  std::vector<std::string> files;
  std::optional<std::string> built_at;
  std::optional<std::string> build_image;
  std::optional<std::string> build_image_digest;
  std::optional<std::string> source_pbf_sha256;
  std::string message;

  nlohmann::ordered_json to_json() const;
};

// The engine image reference as configured and the pinned digest form that
// belongs to it: "{registry}/project-osrm/osrm-backend@sha256:{64 hex}".
class EngineImage {
public:
  explicit EngineImage(std::string reference);
  const std::string& reference() const noexcept { return reference_; }
  // "{registry}/project-osrm/osrm-backend@sha256:"
  const std::string& digest_prefix() const noexcept { return digest_prefix_; }
  const std::string& registry_host() const noexcept { return registry_; }
  bool is_pinned_digest(std::string_view candidate) const;

private:
  std::string reference_;
  std::string registry_;
  std::string digest_prefix_;
};

// Whether `path`, or any folder above it up to and including `stop`, is a
// symbolic link (elements that do not exist are passed over).
bool path_has_link(const fs::path& path, const fs::path& stop);

// SHA-256 of a file in 8 MiB chunks; `cancel` is tested before each chunk
// (OsrmCancelled when set). Throws IoError when the file cannot be read.
std::string sha256_file_cancellable(const fs::path& path, const std::atomic<bool>* cancel = nullptr);

// The 26 required paths of a dataset folder.
std::vector<fs::path> required_files(const fs::path& folder);
// Names of the "turkey-latest.osrm…" entries of a folder, sorted (any kind).
std::vector<std::string> engine_file_names(const fs::path& folder);
// The first entry named "turkey-latest.osrm…" that is not a regular file
// (a symbolic link, a folder, a device ...), when there is one.
std::optional<std::string> first_irregular_engine_file(const fs::path& folder);
// The `files` object: name → {size_bytes, sha256} for every
// "turkey-latest.osrm…" file. Refuses entries that are not regular files
// (OsrmRuntimeError) and passes cancellation on.
nlohmann::json file_manifest(const fs::path& folder, const std::atomic<bool>* cancel = nullptr);
// SHA-256 of the compact sorted JSON of the five identifying manifest keys.
std::string manifest_fingerprint(const nlohmann::json& manifest);
// Fingerprint of an older dataset folder: the names and sizes of its files.
std::string legacy_fingerprint(const fs::path& folder);

// Writes a JSON file of the OSRM area: keys sorted, a line feed at the end,
// atomic replacement.
void write_osrm_json(const fs::path& target, const nlohmann::json& value);

// Judges a dataset folder. `source` is "managed" or "legacy".
OsrmDatasetStatus validate_dataset_dir(const OsrmLayout& layout, const EngineImage& image, const fs::path& folder,
                                       const std::string& source, const std::optional<nlohmann::json>& manifest,
                                       bool strong = false);

// The active dataset and its folder: the revision the active pointer names
// (a broken pointer is reported, never passed over), else the older folder.
std::pair<OsrmDatasetStatus, std::optional<fs::path>> active_dataset(const OsrmLayout& layout, const EngineImage& image,
                                                                     bool strong = false);

// The source extract; OsrmNotFound "Sabit kaynak PBF bulunamadı: {path}" when
// missing or empty, OsrmRuntimeError when a link lies on its way.
fs::path source_pbf(const OsrmLayout& layout);

// The active pointer record for a sealed revision.
nlohmann::json active_pointer_record(const std::string& revision_id, const std::string& fingerprint,
                                     const std::string& manifest_sha256);

}  // namespace velotrasan::osrm
