#pragma once
// The service's own log: one line per event on standard error, prefixed by
// its level as the access log is ("INFO:     ..."). Lines below the current
// level are dropped. Thread-safe; each line is written in one piece.
#include <string_view>

namespace velotrasan::log {

enum class Level { debug = 0, info = 1, warning = 2, error = 3 };

// The lowest level written (default: warning, so tests and embedded use stay
// quiet; `velotrasan serve` and the desktop launcher set info).
void set_level(Level level) noexcept;
Level level() noexcept;
bool enabled(Level level) noexcept;

void write(Level level, std::string_view message) noexcept;
inline void debug(std::string_view message) noexcept { write(Level::debug, message); }
inline void info(std::string_view message) noexcept { write(Level::info, message); }
inline void warning(std::string_view message) noexcept { write(Level::warning, message); }
inline void error(std::string_view message) noexcept { write(Level::error, message); }

}  // namespace velotrasan::log
