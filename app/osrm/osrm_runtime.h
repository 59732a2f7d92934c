#pragma once
// OsrmRuntimeManager: runs the local OSRM engine as one container that the
// service itself creates, recognises, checks and removes. It finds the
// trusted container tool and runs it with an isolated client configuration,
// pins the engine image by digest, mounts only a production-ready dataset
// revision read-only, publishes the engine only on the loopback address, and
// decides whether the engine is ready for matrix work. Containers it did not
// create, and processes holding the engine port, are reported and left alone.
//
// The runtime lock (re-entrant) guards starting the desktop product, the
// matrix checks, start, stop, restart and the removal at shutdown; status
// and logs take no lock. Engine changes run inside the matrix jobs' provider
// lifecycle guard (refused while a matrix job is in progress), taken before
// the runtime lock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/config.h"
#include "app/core/process_run.h"
#include "app/osrm/osrm_dataset.h"
#include "app/osrm/osrm_models.h"
#include "app/osrm/osrm_platform.h"
#include "app/osrm/osrm_runtime_gate.h"

namespace velotrasan::osrm {

class OsrmBuildManager;

inline constexpr const char* ENGINE_CONTAINER = "velotrasan-osrm-managed";
inline constexpr const char* LEGACY_ENGINE_CONTAINER = "tamsel-osrm-managed";
inline constexpr const char* BUILD_CONTAINER = "velotrasan-osrm-build";
inline constexpr const char* LEGACY_BUILD_CONTAINER = "tamsel-osrm-build";
inline constexpr const char* ALLOWED_BASE_URL = "http://127.0.0.1:5000";
inline constexpr const char* ALLOWED_IMAGE_PATH = "project-osrm/osrm-backend:v26.7.3-debian";
inline constexpr int ENGINE_PORT = 5000;

// The engine command inside the container, one word per item.
const std::vector<std::string>& engine_command();

// A Docker answer: exit code and the two streams as valid UTF-8.
struct DockerResult {
  int exit_code = 0;
  std::string output;
  std::string errors;
};

struct OsrmRuntimeOptions {
  // The system's facilities (tool, desktop product, folders); default: this system's.
  std::shared_ptr<OsrmPlatform> platform;
  // The matrix jobs' provider lifecycle guard; empty: none.
  std::function<std::unique_lock<std::recursive_mutex>()> lifecycle_guard;
  // Host port the engine is published on and probed at (tests use a free port).
  int engine_port = ENGINE_PORT;
  // Pause between readiness checks after a start, and between daemon probes
  // while the desktop product starts.
  std::chrono::milliseconds start_poll = std::chrono::seconds(1);
  std::chrono::milliseconds desktop_poll = std::chrono::seconds(2);
  std::chrono::seconds start_wait = std::chrono::seconds(60);
  // The file names a matrix revision holds, shown by the workspace view
  // (the composition root passes the matrix catalog's list).
  std::vector<std::string> matrix_output_files;
};

class OsrmRuntimeManager final : public MatrixRuntimeGate {
public:
  // Refuses (ValueError) settings that differ from the fixed image, container
  // name and base URL. Touches neither the disk nor Docker.
  explicit OsrmRuntimeManager(Settings settings, OsrmRuntimeOptions options = {});
  ~OsrmRuntimeManager() override;
  OsrmRuntimeManager(const OsrmRuntimeManager&) = delete;
  OsrmRuntimeManager& operator=(const OsrmRuntimeManager&) = delete;

  // Creates the OSRM folders and the tool configuration folder, then
  // recovers interrupted builds. Called when the service starts serving.
  void startup();
  // Shuts the build manager down, then removes a trusted engine container
  // (when the OSRM root is explicit and no matrix job is in progress).
  void shutdown(bool wait = false);

  OsrmRuntimeStatus status();
  OsrmRuntimeStatus start_docker_desktop();
  OsrmRuntimeStatus start();
  OsrmRuntimeStatus stop();
  OsrmRuntimeStatus restart();
  OsrmRuntimeLogs logs(int limit = 200);

  // MatrixRuntimeGate: refusals are OsrmConflict / OsrmRuntimeError.
  std::optional<std::string> assert_matrix_ready() override;
  void assert_build_idle() override;
  void assert_job_fingerprint(const std::optional<std::string>& expected) override;

  // Checks a pinned digest reference against the local image (pulling it
  // when missing); returns the reference.
  std::string ensure_image_digest(const std::string& digest);
  OsrmOpenLocationResponse open_location(const std::string& key);
  std::pair<OsrmDatasetStatus, std::optional<fs::path>> dataset(bool strong = false) const;
  fs::path source_pbf() const;

  OsrmBuildManager& builds() { return *builds_; }
  const Settings& settings() const noexcept { return settings_; }
  const OsrmLayout& layout() const noexcept { return layout_; }
  const EngineImage& image() const noexcept { return image_; }
  std::string base_url() const;

  // For the build manager.
  DockerResult docker(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15), bool check = false);
  std::optional<fs::path> docker_executable() const;
  ProcessEnvironment environment();
  OsrmComponentStatus docker_daemon();
  OsrmImageStatus image_status();
  std::optional<nlohmann::json> build_container_inspect();
  bool trusted_build_container(const nlohmann::json& data) const;
  std::unique_lock<std::recursive_mutex> matrix_guard();

  // Exposed for tests: the trust rules of an inspected container.
  bool trusted_runtime_container(const nlohmann::json& data) const;
  // The mount option of a bind mount; refuses (OsrmRuntimeError) a source
  // path that would change the option list (a "," or a double quote).
  static std::string bind_mount_option(const fs::path& source, bool readonly);

private:
  std::optional<nlohmann::json> container_inspect();
  std::optional<nlohmann::json> inspect_first(const std::vector<std::string>& names, std::chrono::milliseconds timeout);
  OsrmContainerStatus container_status(const std::optional<nlohmann::json>& data) const;
  OsrmServiceStatus service_status() const;
  OsrmComponentStatus desktop_status(const OsrmComponentStatus& daemon) const;
  OsrmWorkspaceStatus workspace_status(const OsrmDatasetStatus& dataset, const OsrmComponentStatus& daemon,
                                       const OsrmServiceStatus& service);
  void remove_managed_container(const nlohmann::json& data);
  bool port_in_use() const;
  OsrmRuntimeStatus start_locked();
  void prepare_docker_config();

  Settings settings_;
  OsrmRuntimeOptions options_;
  OsrmLayout layout_;
  EngineImage image_;
  std::recursive_mutex lock_;
  std::optional<std::string> confirmed_fingerprint_;
  std::chrono::steady_clock::time_point confirmed_at_{};
  std::unique_ptr<OsrmBuildManager> builds_;
};

}  // namespace velotrasan::osrm
