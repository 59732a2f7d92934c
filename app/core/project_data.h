#pragma once
// Helpers for the files of a project's Data/ folder that several subsystems
// read: per-year file names with their older fallbacks, and flag cells.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/config.h"

namespace velotrasan {

// Preferred file when it is a file, else the fallback when given and a file.
struct ResolvedFile {
  std::optional<fs::path> path;
  fs::path preferred;
  bool used_fallback = false;
};
ResolvedFile resolve_year_file(const fs::path& base, const std::string& preferred,
                               const std::optional<std::string>& fallback);

// Whether a text is a truthy flag (1, yes, evet, true; trimmed, any case).
bool truthy_flag(std::string_view text);

}  // namespace velotrasan
