/*
 * Deletes what an earlier run left below the runtime root and counts the entries removed. The root
 * is resolved and must be a directory. Temporaries and health probes directly in it go first. Then
 * runs/ and data/ are walked for temporaries and for staging folders under data/. Each staging
 * folder, with its uploads and exports folders, is cleared of staging-shaped names, and last the
 * temp folder is emptied. Filesystem errors are swallowed, so an entry that cannot be read or
 * removed stays and is not counted.
 */
#include "app/core/runtime_sweep.h"

#include <string>
#include <string_view>
#include <vector>

#include "app/core/files.h"

namespace velotrasan {

namespace {

bool is_hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_staging_name(std::string_view name) {
  // The name must end in '-' plus 32 lowercase hex digits, with at least one prefix character
  // before it: 'a-' plus 32 hex (34 bytes) passes, while a bare '-' plus 32 hex (33 bytes) fails
  // the size check.
  return name.size() >= 34 && name[name.size() - 33] == '-' && is_hex32(name.substr(name.size() - 32));
}

// Uploaded and exported files: "{32 hex}.{extension}", or a staging name.
bool is_staged_file_name(std::string_view name) {
  // The first dot must sit at index 32, right after the hex name; a name without a dot gives npos
  // here, and only the staging test can then pass.
  const auto dot = name.find('.');
  return is_staging_name(name) || (dot == 32 && is_hex32(name.substr(0, 32)));
}

bool is_health_probe(std::string_view name) { return name.starts_with("health-") && name.ends_with(".tmp"); }

bool is_plain_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  // A symlink to a directory is not plain, so the recursive walk never descends through a link.
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// Removes the entries directly in `dir` whose name passes `matches`.
std::size_t remove_matching(const fs::path& dir, bool (*matches)(std::string_view)) {
  std::size_t removed = 0;
  std::error_code ec;
  // Matches are collected during the walk and removed after it, so deleting never disturbs the
  // open directory iterator; a missing dir only sets ec and yields zero.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (matches(it->path().filename().string())) doomed.push_back(it->path());
  for (const auto& path : doomed) {
    std::error_code rm;
    // An entry counts once however many files remove_all deleted below it, and only when no error
    // was reported.
    if (fs::remove_all(path, rm) > 0 && !rm) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t sweep_runtime_leftovers(const Settings& settings) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(settings.runtime_root, ec);
  if (ec || !fs::is_directory(root, ec)) return 0;
  std::size_t removed = remove_matching(root, [](std::string_view n) { return is_temporary_name(n) || is_health_probe(n); });

  // Temporaries at any depth of runs/ and data/; staging folders below data/.
  std::vector<fs::path> temporaries;
  std::vector<fs::path> staging_roots;
  for (const char* top : {"runs", "data"}) {
    const fs::path base = root / top;
    // symlink_status makes a runs or data entry that is a link count as not a directory, so it is
    // skipped.
    if (!fs::is_directory(fs::symlink_status(base, ec))) continue;
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_plain_directory(*it)) {
        if (name == "staging" && std::string_view(top) == "data") {
          staging_roots.push_back(it->path());
          // Recursion into this folder is turned off, so temporaries inside it are not collected
          // here; the staging pass below handles it.
          it.disable_recursion_pending();
        }
      } else if (is_temporary_name(name)) {
        temporaries.push_back(it->path());
      }
    }
  }
  for (const auto& path : temporaries) {
    std::error_code rm;
    if (fs::remove(path, rm)) ++removed;
  }
  for (const auto& staging : staging_roots) {
    removed += remove_matching(staging, is_staging_name);
    for (const char* inner : {"uploads", "exports"}) removed += remove_matching(staging / inner, is_staged_file_name);
  }
  // Only the last component of temp_dir() is used, joined to the canonical root, so the sweep
  // stays inside the root whatever path temp_dir() returns.
  removed += remove_matching(root / settings.temp_dir().filename(), [](std::string_view) { return true; });
  return removed;
}

}  // namespace velotrasan
