/*
 * Judges the text of worksheet cells for the upload checks and remembers the result per
 * shared-string index. judge_cell_text always reports blankness, then refuses an over-long raw
 * text before any cleaning; otherwise it adds control characters, the cleaned form and its
 * code-point length. CellTextMemo keeps two caches keyed by shared-string index, one for facts and
 * one for identifiers. Inline strings and non-text cells go straight to the uncached functions on
 * every call.
 */
#include "app/io/text_cells.h"

#include <algorithm>

#include "app/core/text.h"
#include "app/io/cell_values.h"

namespace velotrasan::io {

namespace {

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx): "é"
// as C3 A9 counts 1, "ab" counts 2.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

CellTextFacts judge_cell_text(std::string_view raw) {
  CellTextFacts facts;
  // Blankness is set before the length test, so an over-long text still reports whether it is
  // blank.
  facts.blank = trim_unicode_whitespace(raw).empty();
  if (raw.size() > MAX_RAW_CELL_TEXT_BYTES) {
    facts.over_long = true;
    return facts;
  }
  facts.control = std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  facts.clean = clean_text(raw);
  facts.clean_length = code_points(facts.clean);
  return facts;
}

std::string_view bounded_cell_text(std::string_view raw) noexcept {
  if (raw.size() <= MAX_RAW_CELL_TEXT_BYTES) return raw;
  std::size_t end = MAX_RAW_CELL_TEXT_BYTES;
  while (end > 0 && (static_cast<unsigned char>(raw[end]) & 0xC0) == 0x80) --end;
  return raw.substr(0, end);
}

const CellTextFacts& CellTextMemo::facts(const Cell& cell) {
  if (cell.shared_string == Cell::kNoSharedString) {
    // inline_ is overwritten on every inline call, so the reference handed out earlier changes
    // with the next call.
    inline_ = judge_cell_text(cell.text);
    return inline_;
  }
  auto it = shared_.find(cell.shared_string);
  if (it == shared_.end()) it = shared_.emplace(cell.shared_string, judge_cell_text(cell.text)).first;
  return it->second;
}

bool CellTextMemo::is_blank(const Cell* cell) {
  // Non-text cells and inline strings are judged by is_blank_cell each time; only shared strings
  // are cached.
  if (classify(cell) != CellKind::text) return is_blank_cell(cell);
  if (cell->shared_string == Cell::kNoSharedString) return is_blank_cell(cell);
  return facts(*cell).blank;
}

std::optional<std::string> CellTextMemo::identifier(const Cell* cell, bool date1904) {
  if (classify(cell) != CellKind::text) return cell_identifier(cell, date1904);
  if (cell->shared_string == Cell::kNoSharedString) {
    // An over-long inline text is never passed to cell_identifier.
    if (cell->text.size() > MAX_RAW_CELL_TEXT_BYTES) return std::nullopt;
    return cell_identifier(cell, date1904);
  }
  auto it = identifiers_.find(cell->shared_string);
  if (it == identifiers_.end()) {
    std::optional<std::string> id;
    // A nullopt is cached too, so an over-long shared string is only measured once per workbook.
    if (cell->text.size() <= MAX_RAW_CELL_TEXT_BYTES) id = cell_identifier(cell, date1904);
    it = identifiers_.emplace(cell->shared_string, std::move(id)).first;
  }
  return it->second;
}

}  // namespace velotrasan::io
