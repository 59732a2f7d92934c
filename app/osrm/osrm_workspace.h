#pragma once
// The workspace view of the local routing engine: where the source extract,
// the working area, the road-data revisions and the matrices lie, how full
// they are, whether the disk has room, and the guided five-step workflow.
// Paths shown to the user are logical ("%VELOTRASAN_DATA%\…") or masked, so
// that no user folder name appears.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/osrm/osrm_dataset.h"
#include "app/osrm/osrm_models.h"

namespace velotrasan::osrm {

namespace fs = std::filesystem;

// The resolved path with the user's folders replaced by tokens:
// %LOCALAPPDATA%, %USERPROFILE% (Windows style, backslashes) and, off
// Windows, "~" for the home folder. Other paths are shown unchanged.
std::string masked_path(const fs::path& path, const Environment& env = Environment::process());
// "%VELOTRASAN_DATA%\…" below the runtime root, "%VELOTRASAN_OSRM%\…" below
// the OSRM root, otherwise the masked path.
std::string logical_path(const fs::path& path, const fs::path& runtime_root, const fs::path& osrm_root,
                         const Environment& env = Environment::process());

// The larger of 8 GiB and six times the extract plus 2 GiB.
std::int64_t required_bytes_estimate(std::int64_t pbf_size_bytes);

struct WorkspaceInputs {
  const Settings& settings;
  const OsrmLayout& layout;
  const OsrmDatasetStatus& dataset;
  bool daemon_running = false;
  bool service_healthy = false;
  // The progress message of the build in progress, when one is.
  std::optional<std::string> active_build_message;
  std::vector<std::string> matrix_output_files;
};

OsrmWorkspaceStatus build_workspace_status(const WorkspaceInputs& inputs,
                                           const Environment& env = Environment::process());

}  // namespace velotrasan::osrm
