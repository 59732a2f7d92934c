/*
 * Assembles the read-only workspace view of the local routing engine from the caller's
 * WorkspaceInputs and the file system. Four location entries (source PBF, staging area, revisions,
 * matrix catalog) are each measured by location(), which counts files and bytes and finds the
 * newest write time. A disk-space check compares an estimate against the free space of the nearest
 * existing ancestor of the OSRM root, and a five-step workflow takes its states from the PBF's
 * presence, the daemon, the build in progress, dataset readiness and service health. masked_path
 * and logical_path turn every shown path into tokens so that user folder names stay hidden.
 */
#include "app/osrm/osrm_workspace.h"

#include <algorithm>
#include <chrono>

#include "app/core/files.h"
#include "app/core/text.h"

namespace velotrasan::osrm {

namespace {

// One gibibyte, the unit of the storage estimate.
constexpr std::int64_t GIB = 1024LL * 1024 * 1024;

// Turns the generic '/' form into the Windows backslash form used after the %…% tokens, e.g.
// "osrm/revisions" becomes "osrm\revisions".
std::string backslashed(const fs::path& relative) {
  std::string text = relative.generic_string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// The part of `path` below `base` (both resolved), when it lies there.
std::optional<fs::path> below(const fs::path& path, const fs::path& base, bool case_insensitive = false) {
  // An equal path gives an empty relative path. Otherwise the base must end at a separator
  // boundary: with base "/home/user", "/home/user/osrm/x" gives "osrm/x", but "/home/user2" is not
  // below it because the next character is not '/'. A base that already ends in '/' (such as
  // "C:/") needs no boundary check.
  const std::string p = path.generic_string(), b = base.generic_string();
  auto fold = [&](const std::string& t) { return case_insensitive ? ascii_lower(t) : t; };
  if (fold(p) == fold(b)) return fs::path();
  if (p.size() > b.size() && fold(p.substr(0, b.size())) == fold(b) && (p[b.size()] == '/' || b.back() == '/'))
    return fs::path(p.substr(b.size() + (b.back() == '/' ? 0 : 1)));
  return std::nullopt;
}

// Converts the file clock to the system clock and truncates it to microseconds before
// format_timestamp renders it.
std::optional<std::string> modified_text(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  return format_timestamp(std::chrono::time_point_cast<std::chrono::microseconds>(system));
}

// Uses symlink_status, so a symbolic link at the path is reported as missing rather than followed.
// For a directory it walks the tree, skipping folders it cannot read, and counts only regular
// files that are not links, ignoring entries whose size cannot be read. The newest time starts
// from the directory's own write time. The status precedence is missing, then working, then empty
// (no files counted), then ready.
OsrmLocationStatus location(const WorkspaceInputs& in, const Environment& env, const std::string& key,
                            const std::string& label, const fs::path& path, bool is_file, bool working) {
  OsrmLocationStatus loc;
  loc.key = key;
  loc.label = label;
  loc.kind = is_file ? "file" : "directory";
  loc.logical_path = logical_path(path, in.settings.runtime_root, in.layout.root, env);
  loc.display_path = masked_path(path, env);
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (is_file) {
    loc.exists = !ec && fs::is_regular_file(st);
    if (loc.exists) {
      loc.file_count = 1;
      loc.size_bytes = static_cast<std::int64_t>(fs::file_size(path, ec));
      const auto time = fs::last_write_time(path, ec);
      if (!ec) loc.modified_at = modified_text(time);
    }
  } else {
    loc.exists = !ec && fs::is_directory(st);
    if (loc.exists) {
      std::int64_t bytes = 0;
      auto newest = fs::last_write_time(path, ec);
      for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // directory_entry::is_regular_file follows links, so the extra is_symlink test keeps
        // linked files out of the count and the size.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        loc.file_count += 1;
        bytes += static_cast<std::int64_t>(size);
        const auto time = it->last_write_time(entry_ec);
        if (!entry_ec) newest = std::max(newest, time);
      }
      loc.size_bytes = bytes;
      loc.modified_at = modified_text(newest);
    }
  }
  loc.status = !loc.exists ? "missing" : working ? "working" : loc.file_count == 0 ? "empty" : "ready";
  return loc;
}

}  // namespace

// LOCALAPPDATA is tried before USERPROFILE, so a path under both receives the more specific token,
// and the comparison ignores ASCII case as Windows paths do. Unset or empty variables are skipped.
// Example: LOCALAPPDATA "C:/Users/u/AppData/Local" and path "C:/Users/u/AppData/Local/A/b" give
// "%LOCALAPPDATA%\A\b".
std::string masked_path(const fs::path& path, const Environment& env) {
  const fs::path resolved = resolve_path(path);
  const std::string text = resolved.string();
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE"}) {
    const auto value = env.get(name);
    if (!value || value->empty()) continue;
    if (const auto rest = below(resolved, resolve_path(*value), true))
      return "%" + std::string(name) + "%" + (rest->empty() ? "" : "\\" + backslashed(*rest));
  }
  if (!BUILT_FOR_WINDOWS) {
    const auto home = env.get("HOME");
    // A HOME of "/" is skipped, because every path would lie below it. This comparison is
    // case-sensitive.
    if (home && !home->empty() && *home != "/")
      if (const auto rest = below(resolved, resolve_path(*home)))
        return "~" + (rest->empty() ? std::string() : "/" + rest->generic_string());
  }
  return text;
}

// The runtime root is tried before the OSRM root, so when the OSRM root lies inside the runtime
// root, its paths get the %VELOTRASAN_DATA% token. Paths under neither root fall back to
// masked_path.
std::string logical_path(const fs::path& path, const fs::path& runtime_root, const fs::path& osrm_root,
                         const Environment& env) {
  const fs::path resolved = resolve_path(path);
  if (const auto rest = below(resolved, resolve_path(runtime_root)))
    return "%VELOTRASAN_DATA%" + (rest->empty() ? std::string() : "\\" + backslashed(*rest));
  if (const auto rest = below(resolved, resolve_path(osrm_root)))
    return "%VELOTRASAN_OSRM%" + (rest->empty() ? std::string() : "\\" + backslashed(*rest));
  return masked_path(resolved, env);
}

// Examples: a missing or 1 GiB extract gives the 8 GiB floor (6 + 2 = 8), and a 3 GiB extract
// gives 20 GiB.
std::int64_t required_bytes_estimate(std::int64_t pbf_size_bytes) {
  return std::max<std::int64_t>(8 * GIB, 6 * pbf_size_bytes + 2 * GIB);
}

OsrmWorkspaceStatus build_workspace_status(const WorkspaceInputs& in, const Environment& env) {
  OsrmWorkspaceStatus w;
  const OsrmLayout& layout = in.layout;
  std::error_code ec;
  const fs::path pbf = layout.source_pbf();
  const auto pbf_size = fs::file_size(pbf, ec);
  // The source counts as present only when it is a regular file (not a link) and not empty. The
  // size is read first, so a failed read leaves it absent.
  const bool pbf_present = !ec && fs::is_regular_file(fs::symlink_status(pbf)) && pbf_size > 0;
  const bool build_active = in.active_build_message.has_value();

  OsrmLocationStatus source = location(in, env, "source", "Kaynak Türkiye PBF", pbf, true, false);
  // The recorded hash is shown only while the file is present, but hash_status reflects only
  // whether a hash was recorded.
  if (pbf_present && in.dataset.source_pbf_sha256) source.sha256 = in.dataset.source_pbf_sha256;
  source.hash_status = in.dataset.source_pbf_sha256 ? "recorded" : "pending";
  source.message = pbf_present ? "Program bu dosyayı salt kaynak olarak okur; hazırlık sırasında geçici alana kopyalar."
                               : "turkey-latest.osm.pbf dosyasını bu konuma koyun; farklı ad veya klasör taranmaz.";
  // The staging area reports "working" whenever a build is in progress, whatever its contents.
  OsrmLocationStatus working =
      location(in, env, "working", "Geçici OSRM hazırlık alanı", layout.staging(), false, build_active);
  working.message = "PBF kopyası ve Docker çıktıları yalnız etkin iş boyunca burada tutulur.";
  OsrmLocationStatus revisions =
      location(in, env, "revisions", "Doğrulanmış yol verisi revizyonları", layout.revisions(), false, false);
  // The revisions entry shows the fingerprint of the dataset, and "verified" only when that
  // dataset is production-ready.
  revisions.sha256 = in.dataset.fingerprint;
  revisions.hash_status = in.dataset.production_ready ? "verified" : "not_applicable";
  revisions.message = "OSRM servisi yalnız manifesti ve SHA-256 bütünlüğü doğrulanan revizyonu salt okunur bağlar.";
  OsrmLocationStatus matrices =
      location(in, env, "matrices", "Mesafe ve süre matrisi kataloğu", in.settings.matrix_data_dir(), false, false);
  matrices.message = "Tamamlanan matrisler yıl ve ağ revizyonuna bağlı olarak burada saklanır.";
  w.locations = {source, working, revisions, matrices};

  // With no usable source, the estimate falls back to the 8 GiB floor.
  w.storage.required_bytes_estimate = required_bytes_estimate(pbf_present ? static_cast<std::int64_t>(pbf_size) : 0);
  // fs::space needs an existing path and the OSRM root may not exist yet, so the probe climbs to
  // the nearest existing ancestor, e.g. a missing "/data/osrm" under an existing "/data" probes
  // "/data". It stops at the file system root, whose parent is itself.
  fs::path probe = layout.root;
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe)
    probe = probe.parent_path();
  const auto space = fs::space(probe, ec);
  if (!ec) {
    w.storage.available_bytes = static_cast<std::int64_t>(space.available);
    w.storage.sufficient = *w.storage.available_bytes >= w.storage.required_bytes_estimate;
    w.storage.message =
        *w.storage.sufficient
            ? "Tahmini boş alan yeterli. Gerçek gereksinim PBF içeriği ve OSRM sürümüne göre değişebilir."
            : "Tahmini boş alan yetersiz. Hazırlığı başlatmadan önce diskte yer açın.";
  } else {
    w.storage.message = "Boş disk alanı okunamadı; hazırlık öncesinde elle kontrol edin.";
  }

  const bool ready = in.dataset.production_ready;
  // The docker step becomes current only once the source is present. The prepare step runs ready,
  // then in progress, then pending with a source, otherwise blocked. The matrix step is always
  // pending in this view.
  w.workflow = {{"source", "PBF kaynağını yerleştir", pbf_present ? "complete" : "blocked",
                 pbf_present ? "turkey-latest.osm.pbf bulundu." : "Eksik dosya: " + masked_path(pbf, env)},
                {"docker", "Docker Desktop'ı hazırla",
                 in.daemon_running ? "complete"
                 : pbf_present     ? "current"
                                   : "pending",
                 in.daemon_running ? "Docker daemon hazır."
                                   : "Program Docker Desktop'ı açar ve daemon hazır olana kadar bekler."},
                {"prepare", "Yol verisini hazırla",
                 ready          ? "complete"
                 : build_active ? "current"
                 : pbf_present  ? "pending"
                                : "blocked",
                 ready          ? "Doğrulanmış OSRM revizyonu hazır."
                 : build_active ? *in.active_build_message
                                : "PBF kopyalanır; extract, partition, customize ve doğrulama çalışır."},
                {"service", "Rota servisini başlat ve test et", in.service_healthy ? "complete" : "pending",
                 in.service_healthy ? "127.0.0.1:5000 sağlık kontrolü geçti."
                                    : "Doğrulanmış revizyon salt okunur bağlanır ve loopback bağlantısı test edilir."},
                {"matrix", "Altı matrisi üret ve etkinleştir", "pending",
                 "SS, DS ve SD yönleri için mesafe ile süre dosyaları matris kataloğuna yazılır."}};

  w.runtime_root = masked_path(in.settings.runtime_root, env);
  w.osrm_root = masked_path(layout.root, env);
  w.docker_purpose =
      "Docker yalnız yeni veya güncellenmiş karayolu matrisleri üretileceğinde PBF'yi OSRM yol verisine çevirmek ve "
      "yerel rota servisini çalıştırmak için gerekir. Hazır etkin matrislerle rapor/optimizasyon çalıştırmak için "
      "yeniden hazırlık gerekmez.";
  w.docker_input_path = "/data/turkey-latest.osm.pbf";
  w.docker_output_path = "/data/turkey-latest.osrm*";
  w.copy_policy = {
      "turkey-latest.osm.pbf, her hazırlık işinde geçici OSRM alanına byte-for-byte kopyalanır ve SHA-256 özeti "
      "alınır.",
      "Doğrulanan OSRM çıktıları yeni, değiştirilemez bir revizyon klasörüne atomik olarak yayımlanır.",
      "Hesaplanan matrisler etkin ağ revizyonuna bağlı ayrı bir matris revizyonuna yazılır."};
  w.never_modifies = {"Kaynak PBF dosyasının içeriği ve adı", "Kullanıcının özgün Excel/ağ dosyaları",
                      "Daha önce etkinleştirilmiş OSRM ve matris revizyonları",
                      "Uygulamaya ait olmayan Docker container'ları veya açık portları"};
  w.matrix_output_files = in.matrix_output_files;
  // manifest.json is appended after the catalog's own file names, so the list always ends with it.
  w.matrix_output_files.push_back("manifest.json");
  return w;
}

}  // namespace velotrasan::osrm
