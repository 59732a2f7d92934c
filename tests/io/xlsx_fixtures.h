#pragma once
// Small ZIP and XLSX packages built in memory by the tests themselves, and
// byte patches that turn them into hostile archives.
#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/io/xlsx_reader.h"

namespace velotrasan::io::test_support {

struct FixtureEntry {
  std::string name;
  std::string data;
  bool stored = false;            // STORE instead of DEFLATE
  std::uint32_t unix_mode = 0;    // when set: made on Unix with this st_mode
  std::string password{};         // when set: AES-256 encrypted
};

// Builds a ZIP archive with libzip, in memory, entries in the given order.
inline std::string make_zip(const std::vector<FixtureEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip buffer");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip open");
  for (const FixtureEntry& entry : entries) {
    zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip add " + entry.name);
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (entry.unix_mode) zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, entry.unix_mode << 16);
    if (!entry.password.empty() &&
        zip_file_set_encryption(archive, i, ZIP_EM_AES_256, entry.password.c_str()) != 0) {
      throw std::runtime_error("zip encryption");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  zip_source_open(buffer);
  zip_source_stat(buffer, &st);
  std::string bytes(st.size, '\0');
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

// --- raw patches (archives without comment: the directory end is the last 22 bytes)

inline std::uint32_t read_le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
inline std::uint16_t read_le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
inline void write_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets of the central record and the local header of the named entry.
struct RecordOffsets {
  std::size_t central;
  std::size_t local;
};
inline RecordOffsets find_records(const std::string& zip, std::string_view name) {
  const std::size_t eocd = zip.size() - 22;
  std::size_t pos = read_le32(zip, eocd + 16);
  const std::uint16_t count = read_le16(zip, eocd + 10);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t name_len = read_le16(zip, pos + 28);
    if (std::string_view(zip).substr(pos + 46, name_len) == name) return {pos, read_le32(zip, pos + 42)};
    pos += 46 + name_len + read_le16(zip, pos + 30) + read_le16(zip, pos + 32);
  }
  throw std::runtime_error("no entry " + std::string(name));
}

// Rewrites the declared uncompressed size in both headers.
inline std::string with_declared_size(std::string zip, std::string_view name, std::uint32_t size) {
  const RecordOffsets at = find_records(zip, name);
  write_le32(zip, at.central + 24, size);
  write_le32(zip, at.local + 22, size);
  return zip;
}

// Renames an entry in both headers to a name of the same length.
inline std::string with_renamed_entry(std::string zip, std::string_view from, std::string_view to) {
  if (from.size() != to.size()) throw std::runtime_error("names differ in length");
  const RecordOffsets at = find_records(zip, from);
  zip.replace(at.central + 46, to.size(), to);
  zip.replace(at.local + 30, to.size(), to);
  return zip;
}

// --- XLSX packages

inline constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct FixtureSheet {
  std::string name;
  std::string xml;                // whole worksheet part
  std::string state{};            // "", "hidden", "veryHidden"
  std::string target{};           // relationship target; default worksheets/sheetN.xml
  std::string part{};             // entry name; default xl/worksheets/sheetN.xml
  std::string target_mode{};      // "External" to make the relationship external
  std::string type = "worksheet"; // relationship type, e.g. "chartsheet"
};

// A worksheet part around `rows` (the inner XML of sheetData).
inline std::string worksheet_xml(std::string_view rows, std::string_view dimension = "") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"";
  xml += kMainNs;
  xml += "\">";
  if (!dimension.empty()) xml += "<dimension ref=\"" + std::string(dimension) + "\"/>";
  xml += "<sheetData>" + std::string(rows) + "</sheetData><mergeCells count=\"0\"/></worksheet>";
  return xml;
}

// A shared string table holding these plain texts (XML-escaped by the caller).
inline std::string shared_strings_xml(const std::vector<std::string>& items) {
  std::string xml = "<sst xmlns=\"" + std::string(kMainNs) + "\" uniqueCount=\"" +
                    std::to_string(items.size()) + "\">";
  for (const std::string& item : items) xml += "<si><t>" + item + "</t></si>";
  return xml + "</sst>";
}

// A styles part with custom number formats (id, code) and one cellXfs entry
// per number format id listed. Like Excel's, it also holds a differential
// format whose number format reuses id 164 (it must not count as a cell format).
inline std::string styles_xml(const std::vector<std::pair<int, std::string>>& custom,
                              const std::vector<int>& cell_format_ids) {
  std::string xml = "<styleSheet xmlns=\"" + std::string(kMainNs) + "\"><numFmts>";
  for (const auto& [id, code] : custom) {
    xml += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + code + "\"/>";
  }
  xml += "</numFmts><cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs><cellXfs>";
  for (const int id : cell_format_ids) xml += "<xf numFmtId=\"" + std::to_string(id) + "\"><alignment/></xf>";
  return xml + "</cellXfs><dxfs count=\"1\"><dxf><numFmt numFmtId=\"164\" formatCode=\"General\"/></dxf></dxfs>"
               "</styleSheet>";
}

// One cell in a tiny notation:
//   ""          absent
//   "n:5"       number (stored text after the colon)
//   "s:text"    inline string
//   "b:1"       boolean
//   "f:SUM(A1)" formula without cached value
//   "e:#N/A"    error value
//   "d:46143"   number with the date format of cell style 1 (see date_styles_xml)
//   anything else: inline string of that text
inline std::string cell_xml(const std::string& ref, const std::string& notation) {
  if (notation.empty()) return "";
  const std::string body = notation.size() > 1 && notation[1] == ':' ? notation.substr(2) : notation;
  const char tag = notation.size() > 1 && notation[1] == ':' ? notation[0] : 's';
  switch (tag) {
    case 'n': return "<c r=\"" + ref + "\"><v>" + body + "</v></c>";
    case 'b': return "<c r=\"" + ref + "\" t=\"b\"><v>" + body + "</v></c>";
    case 'f': return "<c r=\"" + ref + "\"><f>" + body + "</f></c>";
    case 'd': return "<c r=\"" + ref + "\" s=\"1\"><v>" + body + "</v></c>";
    case 'e': return "<c r=\"" + ref + "\" t=\"e\"><v>" + body + "</v></c>";
    default: return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + body + "</t></is></c>";
  }
}

using SheetRows = std::vector<std::vector<std::string>>;

// The inner XML of sheetData for rows of cell notations (row 1 first).
inline std::string sheet_rows_xml(const SheetRows& rows) {
  std::string xml;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    xml += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      xml += cell_xml(column_letters(static_cast<std::uint32_t>(c + 1)) + std::to_string(r + 1), rows[r][c]);
    xml += "</row>";
  }
  return xml;
}

// Cell style 0 general, cell style 1 a date (for "d:" cells).
inline std::string date_styles_xml() { return styles_xml({}, {0, 14}); }

struct FixtureWorkbook {
  std::vector<FixtureSheet> sheets;
  std::string shared_strings;     // part XML, omitted when empty
  std::string styles;             // part XML, omitted when empty
  std::string workbook_extra;     // inserted before <sheets> (e.g. workbookPr)
  std::vector<FixtureEntry> extra_entries;
  bool stored = false;            // all parts STOREd (cheaper to build)
};

inline std::string make_xlsx(const FixtureWorkbook& book) {
  std::string workbook = "<?xml version=\"1.0\"?><workbook xmlns=\"" + std::string(kMainNs) +
                         "\" xmlns:r=\"" + std::string(kRelNs) + "\">" + book.workbook_extra + "<sheets>";
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<FixtureEntry> entries;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const FixtureSheet& sheet = book.sheets[i];
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"" + sheet.name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"" +
                (sheet.state.empty() ? "" : " state=\"" + sheet.state + "\"") + "/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + std::string(kRelNs) + "/" + sheet.type + "\" Target=\"" +
            (sheet.target.empty() ? "worksheets/sheet" + n + ".xml" : sheet.target) + "\"" +
            (sheet.target_mode.empty() ? "" : " TargetMode=\"" + sheet.target_mode + "\"") + "/>";
    entries.push_back({sheet.part.empty() ? "xl/worksheets/sheet" + n + ".xml" : sheet.part, sheet.xml});
  }
  workbook += "</sheets></workbook>";
  if (!book.shared_strings.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + std::string(kRelNs) +
            "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    entries.push_back({"xl/sharedStrings.xml", book.shared_strings});
  }
  if (!book.styles.empty()) {
    rels += "<Relationship Id=\"rIdT\" Type=\"" + std::string(kRelNs) + "/styles\" Target=\"/xl/styles.xml\"/>";
    entries.push_back({"xl/styles.xml", book.styles});
  }
  rels += "</Relationships>";
  entries.insert(entries.begin(), {{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}});
  entries.insert(entries.end(), book.extra_entries.begin(), book.extra_entries.end());
  if (book.stored) {
    for (FixtureEntry& entry : entries) entry.stored = true;
  }
  return make_zip(entries);
}

}  // namespace velotrasan::io::test_support
