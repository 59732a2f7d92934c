#pragma once
// The system facilities the managed OSRM runtime needs, behind one
// interface: where the trusted container tool lies, the desktop container
// product (found at its fixed installation path and started on request),
// the environment variables that tie the tool to the right daemon, and
// opening a folder in the system's file manager.
//
// On Windows the tool and Docker Desktop lie at their fixed installation
// paths and folders open in the Windows Explorer; on other systems the tool
// is `docker` at a fixed system path (/usr/bin/docker, then
// /usr/local/bin/docker; the search path is never consulted), there is no
// desktop product, and folders open through xdg-open when it is installed.
// Tests point the runtime at a stand-in tool through the candidate list.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/process_run.h"

namespace velotrasan::osrm {

namespace fs = std::filesystem;

class OsrmPlatform {
public:
  virtual ~OsrmPlatform() = default;
  // The trusted container tool: the first accepted candidate, if any.
  virtual std::optional<fs::path> docker_executable() const = 0;
  // Platform variables of the tool's environment (the daemon's pipe on
  // Windows).
  virtual void adjust_environment(ProcessEnvironment& environment) const = 0;
  // The desktop container product at its fixed installation path.
  virtual std::optional<fs::path> desktop_product() const = 0;
  // Message when the desktop product is absent.
  virtual std::string desktop_missing_message() const = 0;
  // Starts the desktop product detached; throws on failure.
  virtual void start_desktop_product(const fs::path& program, const ProcessEnvironment& environment) = 0;
  // Opens a folder in the file manager without waiting; throws OsrmNotFound
  // when the system offers none.
  virtual void open_folder(const fs::path& folder) = 0;
  // How the answer names the file manager ("Dosya Gezgini'nde").
  virtual std::string opened_in_text() const = 0;
};

// Off Windows: the tool among `docker_candidates` (an existing executable
// regular file, links resolved), no desktop product, `file_manager` for
// folders when it exists.
class PosixOsrmPlatform final : public OsrmPlatform {
public:
  explicit PosixOsrmPlatform(std::vector<fs::path> docker_candidates = {"/usr/bin/docker", "/usr/local/bin/docker"},
                             fs::path file_manager = "/usr/bin/xdg-open");
  std::optional<fs::path> docker_executable() const override;
  void adjust_environment(ProcessEnvironment&) const override {}
  std::optional<fs::path> desktop_product() const override { return std::nullopt; }
  std::string desktop_missing_message() const override;
  void start_desktop_product(const fs::path&, const ProcessEnvironment&) override;
  void open_folder(const fs::path& folder) override;
  std::string opened_in_text() const override { return "dosya yöneticisinde"; }

private:
  std::vector<fs::path> candidates_;
  fs::path file_manager_;
};

// The implementation for the system this program was built for.
std::shared_ptr<OsrmPlatform> make_system_osrm_platform();

}  // namespace velotrasan::osrm
