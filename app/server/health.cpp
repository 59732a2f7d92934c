/*
 * Builds the service's own health report from five checks: three project folders, the Stage 1
 * script file, and a write probe of the runtime area. Each check turns its failure into an error
 * status instead of throwing. If any check is an error, the overall status becomes degraded.
 */
#include "app/server/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velotrasan {

namespace {

// Filesystem errors are captured in ec rather than thrown, so a path that cannot be inspected is
// reported as not found.
DataCheck path_check(const char* key, const char* label, const fs::path& path, bool want_file) {
  std::error_code ec;
  bool ok = want_file ? fs::is_regular_file(path, ec) : fs::is_directory(path, ec);
  DataCheck c;
  c.key = key;
  c.label = label;
  c.status = ok ? CheckStatus::ok : CheckStatus::error;
  c.path = path.string();
  c.message = want_file ? (ok ? "Dosya erişilebilir." : "Dosya bulunamadı.")
                        : (ok ? "Klasör erişilebilir." : "Klasör bulunamadı.");
  return c;
}

// Probes writability in two steps: it creates the runs folder with its parents, then creates and
// removes a uniquely named file in the runtime root. Only the first failure's message is kept; the
// check passes only if both steps succeed.
DataCheck runtime_check(const Settings& settings) {
  DataCheck c;
  c.key = "runtime_writable";
  c.label = "Uygulama çalışma alanı";
  c.path = settings.runtime_root.string();
  std::string failure;
  std::error_code ec;
  fs::create_directories(settings.runs_dir(), ec);
  if (ec) {
    failure = ec.message();
  } else {
    std::string templ = (settings.runtime_root / "health-XXXXXX.tmp").string();
    // mkstemps fills in the six X characters and keeps the last 4 characters (".tmp") as a suffix.
    // It creates the file exclusively, so an existing file is never overwritten.
    int fd = ::mkstemps(templ.data(), 4);
    if (fd < 0) {
      failure = std::strerror(errno);
    } else {
      ::close(fd);
      // A failed removal is reported as a failure too, even though the file was created.
      if (::unlink(templ.c_str()) != 0) failure = std::strerror(errno);
    }
  }
  c.status = failure.empty() ? CheckStatus::ok : CheckStatus::error;
  c.message = failure.empty() ? "Senaryo klasörü oluşturulabilir ve yazılabilir."
                              : "Çalışma alanına yazılamıyor: " + failure;
  return c;
}

}  // namespace

HealthResponse system_health(const Settings& settings) {
  HealthResponse h;
  h.version = VERSION;
  h.project_root = settings.project_root.string();
  h.runtime_root = settings.runtime_root.string();
  h.checks.push_back(path_check("project_root", "Proje kökü", settings.project_root, false));
  h.checks.push_back(path_check("data_directory", "Data klasörü", settings.data_dir(), false));
  h.checks.push_back(path_check("legacy_source", "Eski hesaplama kaynakları", settings.legacy_src_dir(), false));
  h.checks.push_back(path_check("stage1_adapter_source", "Stage 1 hesaplama betiği",
                                settings.legacy_src_dir() / "stage1_depot_selection.py", true));
  h.checks.push_back(runtime_check(settings));
  bool degraded = false;
  // A single error among the checks makes the service degraded; warnings cannot occur here,
  // because every check is either ok or error.
  for (const auto& c : h.checks) degraded = degraded || c.status == CheckStatus::error;
  h.status = degraded ? HealthStatus::degraded : HealthStatus::ok;
  h.message = degraded ? "Servis çalışıyor; bazı proje bileşenleri hazır değil."
                       : "Yerel optimizasyon servisi çalışmaya hazır.";
  return h;
}

}  // namespace velotrasan
