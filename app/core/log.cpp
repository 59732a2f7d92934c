/*
 * Writes level-prefixed lines to standard error, filtered by one process-wide atomic threshold
 * that starts at warning.
 */
#include "app/core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace velotrasan::log {

namespace {

// The level is held as its int value so enabled() can compare ordinals: debug < info < warning <
// error.
std::atomic<int> current{static_cast<int>(Level::warning)};

const char* prefix(Level level) noexcept {
  switch (level) {
    case Level::debug: return "DEBUG:    ";
    case Level::info: return "INFO:     ";
    case Level::warning: return "WARNING:  ";
    case Level::error: return "ERROR:    ";
  }
  return "";
}

}  // namespace

void set_level(Level level) noexcept { current.store(static_cast<int>(level)); }
Level level() noexcept { return static_cast<Level>(current.load()); }
bool enabled(Level level) noexcept { return static_cast<int>(level) >= current.load(); }

void write(Level level, std::string_view message) noexcept {
  if (!enabled(level)) return;
  try {
    std::string line = prefix(level);
    // One event, one line: embedded line breaks would split it.
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    const char* data = line.data();
    std::size_t left = line.size();
    // Retries on EINTR and resumes after partial writes; any other failure, or a zero-byte write,
    // drops the rest of the line silently.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace velotrasan::log
