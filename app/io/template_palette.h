#pragma once
// The colours (0xRRGGBB) shared by the workbook templates the service hands
// out: title bars and headings, cells to fill in, highlighted problems, thin
// cell borders, reference cells not to be changed.
#include <cstdint>

namespace velotrasan::io::palette {

inline constexpr std::uint32_t TITLE = 0xB0008E;
inline constexpr std::uint32_t INPUT = 0xFFF2CC;
inline constexpr std::uint32_t WARNING = 0xFECACA;
inline constexpr std::uint32_t BORDER = 0xD1D5DB;
inline constexpr std::uint32_t REFERENCE = 0xE5E7EB;
inline constexpr std::uint32_t WHITE = 0xFFFFFF;

}  // namespace velotrasan::io::palette
