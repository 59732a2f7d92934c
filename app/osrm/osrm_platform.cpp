/*
 * Locates the container tool, the desktop product and a folder opener for the running system
 * behind the OsrmPlatform interface. A path counts as a tool only when it is a regular file the
 * process may execute. Off Windows, a candidate must also be absolute and its canonical target
 * must pass the same test, and the first such target wins. make_system_osrm_platform picks the
 * Windows or POSIX class at compile time.
 */
#include "app/osrm/osrm_platform.h"

#include <unistd.h>

#include "app/osrm/osrm_errors.h"

namespace velotrasan::osrm {

namespace {

// is_regular_file follows links and reports failure through `ec` instead of throwing; access with
// X_OK then checks execute permission for the process's real user.
bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

#ifdef _WIN32
// Windows: Docker Desktop's fixed installation folder; the Explorer. The
// process creation of the service is POSIX only in this version, so the
// Windows platform answers with the fixed locations and refuses to start
// programs.
class WindowsOsrmPlatform final : public OsrmPlatform {
public:
  std::optional<fs::path> docker_executable() const override {
    const fs::path tool = "C:\\Program Files\\Docker\\Docker\\resources\\bin\\docker.exe";
    if (executable_file(tool)) return tool;
    return std::nullopt;
  }
  void adjust_environment(ProcessEnvironment& environment) const override {
    environment["DOCKER_HOST"] = "npipe:////./pipe/dockerDesktopLinuxEngine";
  }
  std::optional<fs::path> desktop_product() const override {
    const fs::path program = "C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe";
    std::error_code ec;
    // Accepted only when the canonical form equals the fixed path, so a path reached through a
    // link or spelled differently is refused.
    if (fs::is_regular_file(program, ec) && fs::canonical(program, ec) == program) return program;
    return std::nullopt;
  }
  std::string desktop_missing_message() const override { return "Docker Desktop kurulu değil."; }
  void start_desktop_product(const fs::path& program, const ProcessEnvironment& environment) override {
    start_detached({program.string()}, environment);
  }
  void open_folder(const fs::path& folder) override {
    const fs::path explorer = "C:\\Windows\\explorer.exe";
    if (!fs::exists(explorer)) throw OsrmNotFound("Windows Dosya Gezgini bulunamadı.");
    start_detached({explorer.string(), folder.string()}, current_environment());
  }
  std::string opened_in_text() const override { return "Dosya Gezgini'nde"; }
};
#endif

}  // namespace

PosixOsrmPlatform::PosixOsrmPlatform(std::vector<fs::path> docker_candidates, fs::path file_manager)
    : candidates_(std::move(docker_candidates)), file_manager_(std::move(file_manager)) {}

std::optional<fs::path> PosixOsrmPlatform::docker_executable() const {
  // Candidates are tried in list order; relative ones are skipped, so the search path is never
  // involved.
  for (const fs::path& candidate : candidates_) {
    if (!candidate.is_absolute() || !executable_file(candidate)) continue;
    std::error_code ec;
    const fs::path resolved = fs::canonical(candidate, ec);
    // The resolved target, not the candidate, is returned, and it must itself be an executable
    // regular file.
    if (!ec && executable_file(resolved)) return resolved;
  }
  return std::nullopt;
}

std::string PosixOsrmPlatform::desktop_missing_message() const {
  return "Docker Desktop bu sistemde kullanılamıyor; Docker servisini sistem hizmeti olarak başlatın.";
}

// There is no desktop product off Windows, so starting one always fails with OsrmNotFound.
void PosixOsrmPlatform::start_desktop_product(const fs::path&, const ProcessEnvironment&) {
  throw OsrmNotFound(desktop_missing_message());
}

void PosixOsrmPlatform::open_folder(const fs::path& folder) {
  if (!executable_file(file_manager_))
    throw OsrmNotFound("Klasör açma bu sistemde kullanılamıyor (xdg-open kurulu değil).");
  start_detached({file_manager_.string(), folder.string()}, current_environment());
}

std::shared_ptr<OsrmPlatform> make_system_osrm_platform() {
#ifdef _WIN32
  return std::make_shared<WindowsOsrmPlatform>();
#else
  return std::make_shared<PosixOsrmPlatform>();
#endif
}

}  // namespace velotrasan::osrm
