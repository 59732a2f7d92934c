/*
 * Fixtures for tests of the managed OSRM runtime against the scripted container tool, with all
 * state kept in a per-test temporary folder. SetUp seeds the tool's JSON state file, which the
 * tool reads and updates (for example its "calls" and "containers"). Tests edit that state through
 * change_state and inspect it through calls and count_calls. A test builds the runtime manager
 * lazily with manager(), then seals dataset revisions on disk with seal_revision for the manager
 * to find. TearDown drops the manager and then signals every engine process the tool recorded.
 */
#pragma once
// The managed OSRM runtime against the scripted stand-in container tool
// (tests/support/docker_standin.py): a runtime root and an explicit OSRM
// root in a temporary folder, the stand-in's state file, a free loopback
// port for the engine, sealed dataset revisions, and polling helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/core/files.h"
#include "app/osrm/osrm_build.h"
#include "app/osrm/osrm_runtime.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::osrm::testing {

using nlohmann::json;

inline constexpr const char* IMAGE = "ghcr.io/project-osrm/osrm-backend:v26.7.3-debian";
// A digest of the form name@sha256:<64 hex>, the same value the registry entry, the local image
// record and sealed manifests report by default.
inline const std::string DIGEST = "ghcr.io/project-osrm/osrm-backend@sha256:" + std::string(64, 'a');
inline const std::string IMAGE_ID = "sha256:" + std::string(64, 'b');

// A loopback port that was free a moment ago.
inline int free_port() {
  // The address is value-initialised, so the port is 0 and the kernel picks an ephemeral loopback
  // port on bind; getsockname reads that port back before the socket is closed.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  return ntohs(address.sin_port);
}

// Polls `done` every 20 ms for up to 30 s.
inline bool eventually(const std::function<bool()>& done) {
  // 1500 polls of 20 ms give the 30 s limit; one last check after the loop catches a condition
  // that became true during the final sleep.
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The message of the error `call` throws, as "<Kind>: message".
template <class F>
std::string error_of(F&& call) {
  // Error is caught before std::exception so its kind is kept; any other standard exception is
  // prefixed "std: ", and a call that returns normally yields "<no error>".
  try {
    call();
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("std: ") + e.what();
  }
  return "<no error>";
}

class OsrmTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings_.project_root = tmp_ / "project";
    settings_.runtime_root = tmp_ / "runtime";
    settings_.osrm_runtime_root = tmp_ / "osrm";
    // The state file lives inside the config folder, so the folder must exist before write_state
    // runs.
    fs::create_directories(config_dir());
    port_ = free_port();
    // The image is known to the registry but absent locally ("images" is empty), and no containers
    // exist yet; image_present changes the first of these.
    json state = {{"daemon", "running"},
                  {"server_version", "27.3.1"},
                  {"registry", {{IMAGE, {{"Id", IMAGE_ID}, {"RepoDigests", {DIGEST}}}}}},
                  {"images", json::array()},
                  {"containers", json::object()},
                  {"engine_program", VELOTRASAN_ROUTING_STANDIN}};
    write_state(state);
  }

  void TearDown() override {
    // The manager is dropped before the state is read, so the scan sees the containers as the
    // manager left them.
    manager_.reset();
    // Engines the stand-in started end with the test.
    const json state = read_state();
    // Only containers whose "_pid" is an integer are signalled; records without one are skipped.
    for (const auto& [name, c] : state["containers"].items())
      if (c.contains("_pid") && c["_pid"].is_number_integer()) ::kill(c["_pid"].get<int>(), SIGTERM);
  }

  fs::path config_dir() const { return settings_.runtime_root / "docker-config"; }
  fs::path state_file() const { return config_dir() / "standin-state.json"; }
  json read_state() const { return read_json_file(state_file()); }
  void write_state(const json& state) const { atomic_write_bytes(state_file(), state.dump(1)); }
  // Changes the stand-in's state.
  void change_state(const std::function<void(json&)>& change) const {
    // Read, modify, write: the whole state file is replaced, so edits made by the tool between the
    // read and the write are lost.
    json state = read_state();
    change(state);
    write_state(state);
  }
  // The tool commands run so far, each as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    return read_state()["calls"].get<std::vector<std::vector<std::string>>>();
  }
  std::size_t count_calls(const std::string& first) const {
    std::size_t n = 0;
    // Empty argument lists never count; for recorded calls ["pull", …], ["run", …], ["pull"],
    // count_calls("pull") gives 2.
    for (const auto& call : calls())
      n += !call.empty() && call.front() == first;
    return n;
  }
  void image_present() const {
    change_state([](json& s) {
      // Replaces the local image list with one entry whose Id and digest match the registry entry
      // from SetUp.
      s["images"] = json::array({{{"Id", IMAGE_ID}, {"RepoTags", {IMAGE}}, {"RepoDigests", {DIGEST}}}});
    });
  }

  OsrmRuntimeOptions options(std::vector<fs::path> tools = {VELOTRASAN_DOCKER_STANDIN}) const {
    OsrmRuntimeOptions o;
    o.platform = std::make_shared<PosixOsrmPlatform>(std::move(tools), tmp_ / "no-file-manager");
    o.engine_port = port_;
    o.start_poll = std::chrono::milliseconds(100);
    // With a 100 ms poll and a 20 s limit, the manager checks for a started engine about 200
    // times.
    o.start_wait = std::chrono::seconds(20);
    o.matrix_output_files = {"ss_distance_km.npy", "ss_duration_seconds.npy"};
    return o;
  }
  OsrmRuntimeManager& manager(std::vector<fs::path> tools = {VELOTRASAN_DOCKER_STANDIN}) {
    // The manager is built and started once per test; `tools` only takes effect on the first call,
    // and later calls return the same manager whatever they pass.
    if (!manager_) {
      manager_ = std::make_unique<OsrmRuntimeManager>(settings_, options(std::move(tools)));
      manager_->startup();
    }
    return *manager_;
  }
  OsrmLayout layout() const { return OsrmLayout::from_settings(settings_); }

  // Writes the 26 files of a dataset into `folder`.
  static void write_dataset_files(const fs::path& folder, const std::string& seed = "x") {
    fs::create_directories(folder);
    // Each file holds its own name and the seed, so revisions sealed with different seeds get
    // different contents and hashes.
    for (const fs::path& path : required_files(folder)) {
      std::ofstream out(path, std::ios::binary);
      out << path.filename().string() << ' ' << seed << '\n';
    }
  }

  // A sealed revision (files, manifest) and, when `activate`, the active
  // pointer naming it. Returns the revision identifier.
  std::string seal_revision(bool activate = true, const std::string& seed = "x", const std::string& image = IMAGE,
                            const std::string& digest = DIGEST) const {
    // The manifest records this identifier, and the folder under revisions() carries the same
    // name.
    const std::string id = random_hex_id();
    const fs::path folder = layout().revisions() / id;
    write_dataset_files(folder, seed);
    json manifest = {{"schema_version", 1},
                     {"revision_id", id},
                     {"dataset_name", "turkey-latest"},
                     {"built_at", "2026-03-01T10:00:00.000000+00:00"},
                     {"source_pbf_name", "turkey-latest.osm.pbf"},
                     {"source_pbf_size_bytes", 10},
                     {"source_pbf_sha256", std::string(64, 'c')},
                     {"image", image},
                     {"image_digest", digest},
                     {"image_id", IMAGE_ID},
                     {"files", file_manifest(folder)}};
    // The fingerprint is computed over the manifest before the "fingerprint" key exists, so every
    // other field must already be in place.
    manifest["fingerprint"] = manifest_fingerprint(manifest);
    write_osrm_json(folder / "manifest.json", manifest);
    // The pointer stores the SHA-256 of manifest.json as written, so the manifest must be on disk
    // before the pointer is built.
    if (activate)
      write_osrm_json(layout().active_pointer(),
                      active_pointer_record(id, manifest["fingerprint"], sha256_file(folder / "manifest.json")));
    return id;
  }
  fs::path revision_folder(const std::string& id) const { return layout().revisions() / id; }
  void write_pbf(const std::string& content = "pbf-content") const {
    // The source folder is created first; the stream then replaces any existing PBF with
    // `content`.
    fs::create_directories(layout().source_dir());
    std::ofstream(layout().source_pbf(), std::ios::binary) << content;
  }

  // Owns the temporary folder under which SetUp places every root.
  velotrasan::testing::TempDir tmp_;
  Settings settings_;
  int port_ = 0;
  // Empty until manager() is first called; reset in TearDown.
  std::unique_ptr<OsrmRuntimeManager> manager_;
};

}  // namespace velotrasan::osrm::testing
