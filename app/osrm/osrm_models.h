#pragma once
// The records the managed OSRM runtime answers with: the status of each
// component (container tool, daemon, desktop product, engine image, engine
// container, table service), the runtime status that gathers them with the
// dataset and the workspace view, and log excerpts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/osrm/osrm_dataset.h"

namespace velotrasan::osrm {

using OJson = nlohmann::ordered_json;

struct OsrmComponentStatus {
  bool available = false;
  std::optional<bool> running;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::string message;
  OJson to_json() const;
};

struct OsrmImageStatus {
  std::string configured_reference;
  bool available_locally = false;
  std::optional<std::string> image_id;
  std::vector<std::string> repo_digests;
  OJson to_json() const;
};

struct OsrmContainerStatus {
  bool inspected = true;
  std::optional<bool> exists = false;
  bool managed = false;
  bool running = false;
  std::string name;
  std::optional<std::string> id, state, image, image_id, dataset_fingerprint;
  bool loopback_only = false;
  std::string message;
  OJson to_json() const;
};

struct OsrmServiceStatus {
  bool reachable = false;
  bool healthy = false;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::string> data_version;
  std::string message;
  OJson to_json() const;
};

// One folder or file of the workspace view.
struct OsrmLocationStatus {
  std::string key;  // "source" | "working" | "revisions" | "matrices"
  std::string label;
  std::string kind;  // "file" | "directory"
  std::string logical_path;
  std::string display_path;
  bool exists = false;
  std::int64_t file_count = 0;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> modified_at;
  std::optional<std::string> sha256;
  std::string hash_status = "not_applicable";  // "not_applicable" | "pending" | "recorded" | "verified"
  std::string status = "missing";              // "missing" | "empty" | "ready" | "working"
  bool openable = true;
  std::string message;
  OJson to_json() const;
};

struct OsrmStorageStatus {
  std::optional<std::int64_t> available_bytes;
  std::int64_t required_bytes_estimate = 0;
  std::optional<bool> sufficient;
  std::string message;
  OJson to_json() const;
};

struct OsrmWorkflowStep {
  std::string id;  // "source" | "docker" | "prepare" | "service" | "matrix"
  std::string label;
  std::string state;  // "complete" | "current" | "pending" | "blocked"
  std::string detail;
  OJson to_json() const;
};

struct OsrmWorkspaceStatus {
  std::string runtime_root;
  std::string osrm_root;
  std::vector<OsrmLocationStatus> locations;
  OsrmStorageStatus storage;
  std::vector<OsrmWorkflowStep> workflow;
  std::string docker_purpose;
  std::string docker_input_path;
  std::string docker_output_path;
  std::vector<std::string> copy_policy;
  std::vector<std::string> never_modifies;
  std::vector<std::string> matrix_output_files;
  OJson to_json() const;
};

struct OsrmRuntimeStatus {
  bool ready = false;
  std::string base_url;
  std::string checked_at;
  OsrmComponentStatus docker_cli, docker_daemon, docker_desktop;
  OsrmImageStatus image;
  OsrmDatasetStatus dataset;
  OsrmContainerStatus container;
  OsrmServiceStatus service;
  std::optional<OsrmWorkspaceStatus> workspace;
  std::vector<std::string> messages;
  OJson to_json() const;
};

struct OsrmRuntimeLogs {
  std::vector<std::string> lines;
  std::string message;
  OJson to_json() const;
};

// The last `limit` of `lines` with the message "Son {count} satır.".
OsrmRuntimeLogs tail_logs(std::vector<std::string> lines, int limit);

struct OsrmOpenLocationResponse {
  std::string key;
  bool opened = false;
  std::string message;
  OJson to_json() const;
};

}  // namespace velotrasan::osrm
