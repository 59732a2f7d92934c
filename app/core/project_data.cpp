/*
 * Resolves per-year data files to the preferred name or an optional fallback, and reads flag cells
 * as true or false after trimming and case folding.
 */
#include "app/core/project_data.h"

#include "app/core/text.h"

namespace velotrasan {

bool truthy_flag(std::string_view text) {
  std::string t = caseless_key(trim_ascii(text));
  return t == "1" || t == "yes" || t == "evet" || t == "true";
}

ResolvedFile resolve_year_file(const fs::path& base, const std::string& preferred,
                               const std::optional<std::string>& fallback) {
  ResolvedFile f;
  f.preferred = base / preferred;
  std::error_code ec;
  // ec absorbs filesystem errors, so an unreadable path counts as absent and path stays empty.
  if (fs::is_regular_file(f.preferred, ec)) {
    f.path = f.preferred;
  } else if (fallback && fs::is_regular_file(base / *fallback, ec)) {
    f.path = base / *fallback;
    f.used_fallback = true;
  }
  return f;
}

}  // namespace velotrasan
