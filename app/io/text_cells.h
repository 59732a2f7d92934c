#pragma once
// Text cells as the upload checks judge them, once per distinct text.
//
// A workbook may reference one long shared string from every row; a check
// that cleaned or normalised the text of each cell would redo the same work
// for every reference (a few megabytes times forty thousand cells). Here a
// raw text above MAX_RAW_CELL_TEXT_BYTES is refused as it stands, before any
// cleaning, and what a check needs of a text (blankness, clean form, length,
// control characters, identifier) is worked out once per shared string and
// remembered for the rest of the workbook. Inline strings are judged per cell:
// their bytes are the worksheet's own, so the work stays linear in its size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/io/xlsx_reader.h"

namespace velotrasan::io {

// No accepted cell text comes near this: the texts the checks accept are at
// most a few hundred characters once cleaned. A longer raw text is judged
// "over long" without being cleaned or normalised.
inline constexpr std::size_t MAX_RAW_CELL_TEXT_BYTES = 8192;

struct CellTextFacts {
  bool over_long = false;        // raw text above MAX_RAW_CELL_TEXT_BYTES
  bool blank = false;            // empty after trimming Unicode white space
  bool control = false;          // a character below U+0020 in the raw text (not looked for when over long)
  std::string clean{};           // clean_text of the raw text; empty when over long
  std::size_t clean_length = 0;  // code points of `clean`
};

// The facts of one raw text.
CellTextFacts judge_cell_text(std::string_view raw);

// The first bytes of `raw`, at most MAX_RAW_CELL_TEXT_BYTES, cut at a
// character boundary: what a check may still show or compare of an over-long
// text (a header, an example).
std::string_view bounded_cell_text(std::string_view raw) noexcept;

// Remembers the facts of the shared strings of one workbook. Use one memo per
// workbook (shared-string indexes are the workbook's).
class CellTextMemo {
public:
  // Facts of a text cell's text (classify(&cell) == CellKind::text). For an
  // inline string the answer is valid until the next call.
  const CellTextFacts& facts(const Cell& cell);
  // is_blank_cell(cell), judged once per shared string.
  bool is_blank(const Cell* cell);
  // cell_identifier(cell, date1904), normalised once per shared string;
  // nullopt for a text cell whose raw text is over long (never normalised).
  std::optional<std::string> identifier(const Cell* cell, bool date1904);

private:
  std::unordered_map<std::uint32_t, CellTextFacts> shared_;
  std::unordered_map<std::uint32_t, std::optional<std::string>> identifiers_;
  CellTextFacts inline_;
};

}  // namespace velotrasan::io
