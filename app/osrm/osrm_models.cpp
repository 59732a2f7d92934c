/*
 * Turns each status record of the managed OSRM runtime into an ordered JSON object whose keys come
 * out in the order written here, so every answer keeps a stable field order. Absent optional
 * values become JSON null through optional_json instead of being dropped. Nested records call
 * their own to_json, so OsrmRuntimeStatus::to_json yields one tree of component, image, dataset,
 * container, service and workspace parts. tail_logs cuts a log list down to its last lines and
 * labels the count.
 */
#include "app/osrm/osrm_models.h"

#include <algorithm>

namespace velotrasan::osrm {

OJson OsrmComponentStatus::to_json() const {
  // running, version and path are written as null when unknown, so each key is present in every
  // answer.
  return {{"available", available},
          {"running", optional_json(running)},
          {"version", optional_json(version)},
          {"path", optional_json(path)},
          {"message", message}};
}

OJson OsrmImageStatus::to_json() const {
  return {{"configured_reference", configured_reference},
          {"available_locally", available_locally},
          {"image_id", optional_json(image_id)},
          {"repo_digests", repo_digests}};
}

OJson OsrmContainerStatus::to_json() const {
  return {{"inspected", inspected},
          {"exists", optional_json(exists)},
          {"managed", managed},
          {"running", running},
          {"name", name},
          {"id", optional_json(id)},
          {"state", optional_json(state)},
          {"image", optional_json(image)},
          {"image_id", optional_json(image_id)},
          {"dataset_fingerprint", optional_json(dataset_fingerprint)},
          {"loopback_only", loopback_only},
          {"message", message}};
}

OJson OsrmServiceStatus::to_json() const {
  return {{"reachable", reachable},
          {"healthy", healthy},
          {"latency_ms", optional_json(latency_ms)},
          {"data_version", optional_json(data_version)},
          {"message", message}};
}

OJson OsrmLocationStatus::to_json() const {
  return {{"key", key},
          {"label", label},
          {"kind", kind},
          {"logical_path", logical_path},
          {"display_path", display_path},
          {"exists", exists},
          {"file_count", file_count},
          {"size_bytes", optional_json(size_bytes)},
          {"modified_at", optional_json(modified_at)},
          {"sha256", optional_json(sha256)},
          {"hash_status", hash_status},
          {"status", status},
          {"openable", openable},
          {"message", message}};
}

OJson OsrmStorageStatus::to_json() const {
  return {{"available_bytes", optional_json(available_bytes)},
          {"required_bytes_estimate", required_bytes_estimate},
          {"sufficient", optional_json(sufficient)},
          {"message", message}};
}

OJson OsrmWorkflowStep::to_json() const { return {{"id", id}, {"label", label}, {"state", state}, {"detail", detail}}; }

OJson OsrmWorkspaceStatus::to_json() const {
  // Both lists start as JSON arrays, so an empty locations or workflow list is written as []
  // rather than null.
  OJson locs = OJson::array(), steps = OJson::array();
  for (const auto& l : locations)
    locs.push_back(l.to_json());
  for (const auto& s : workflow)
    steps.push_back(s.to_json());
  return {{"runtime_root", runtime_root},
          {"osrm_root", osrm_root},
          {"locations", locs},
          {"storage", storage.to_json()},
          {"workflow", steps},
          {"docker_purpose", docker_purpose},
          {"docker_input_path", docker_input_path},
          {"docker_output_path", docker_output_path},
          {"copy_policy", copy_policy},
          {"never_modifies", never_modifies},
          {"matrix_output_files", matrix_output_files}};
}

OJson OsrmRuntimeStatus::to_json() const {
  // A missing workspace view is written as null; the key itself is kept.
  return {{"ready", ready},
          {"base_url", base_url},
          {"checked_at", checked_at},
          {"docker_cli", docker_cli.to_json()},
          {"docker_daemon", docker_daemon.to_json()},
          {"docker_desktop", docker_desktop.to_json()},
          {"image", image.to_json()},
          {"dataset", dataset.to_json()},
          {"container", container.to_json()},
          {"service", service.to_json()},
          {"workspace", workspace ? workspace->to_json() : OJson(nullptr)},
          {"messages", messages}};
}

OJson OsrmRuntimeLogs::to_json() const { return {{"lines", lines}, {"message", message}}; }

// The lines are taken by value and trimmed in place, keeping the end of the list.
OsrmRuntimeLogs tail_logs(std::vector<std::string> lines, int limit) {
  OsrmRuntimeLogs out;
  // A limit of zero or below still keeps one line.
  const std::size_t keep = static_cast<std::size_t>(std::max(limit, 1));
  // Drops the front so exactly `keep` remain; for example 10 lines with limit 3 keep the last 3,
  // and the message reads "Son 3 satır.".
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  // After trimming, the count is the number of lines left, so an empty list gives "Son 0 satır."
  // whatever the limit.
  out.message = "Son " + std::to_string(std::min(keep, lines.size())) + " satır.";
  out.lines = std::move(lines);
  return out;
}

OJson OsrmOpenLocationResponse::to_json() const { return {{"key", key}, {"opened", opened}, {"message", message}}; }

}  // namespace velotrasan::osrm
