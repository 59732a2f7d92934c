// Arbitrary bytes through the ZIP container and the XLSX reader. The first
// byte picks how they are used: as a whole archive, or (so that the XML
// paths are reached without the fuzzer having to learn ZIP) as one part of
// an otherwise sound workbook: a worksheet, the shared strings, the styles,
// the workbook part or its relationships. Properties: only velotrasan::Error
// escapes; every cell handed out lies inside Excel's grid and has a format;
// nothing is inflated past the part cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/io/xlsx_reader.h"
#include "app/io/zip_container.h"
#include "tests/io/xlsx_fixtures.h"

namespace {

using namespace velotrasan::io;
namespace ts = velotrasan::io::test_support;

constexpr std::uint64_t kPartCap = 1 << 20;
constexpr int kMaxRows = 20000;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string workbook_with_part(int mode, std::string_view part) {
  ts::FixtureWorkbook book;
  book.stored = true;
  book.sheets.push_back({"Veri", ts::worksheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\" s=\"1\"><v>0</v></c>"
                                                   "<c r=\"B1\" s=\"2\"><v>45292.5</v></c></row>", "A1:B1")});
  book.sheets.push_back({"Gizli", ts::worksheet_xml("<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>"), "hidden"});
  book.shared_strings = ts::shared_strings_xml({"Mağaza", "a_x000D_b"});
  book.styles = ts::styles_xml({{164, "dd.mm.yyyy hh:mm"}}, {0, 14, 164});
  switch (mode) {
    case 1: book.sheets[0].xml = std::string(part); break;
    case 2: book.shared_strings = std::string(part); break;
    case 3: book.styles = std::string(part); break;
    default: break;
  }
  std::string bytes = ts::make_xlsx(book);
  if (mode == 4 || mode == 5) {
    // Replace the workbook part or its relationships in a fresh archive.
    const std::string workbook = mode == 4 ? std::string(part) : "<workbook><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    const std::string rels = mode == 5 ? std::string(part) : "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
    bytes = ts::make_zip({{"xl/workbook.xml", workbook, true},
                          {"xl/_rels/workbook.xml.rels", rels, true},
                          {"xl/worksheets/sheet1.xml", ts::worksheet_xml("<row><c><v>1</v></c></row>"), true}});
  }
  return bytes;
}

void read_workbook(ZipArchive zip) {
  XlsxWorkbook book(std::move(zip), kPartCap);
  for (const SheetInfo& sheet : book.sheets()) {
    check(book.find_sheet(sheet.name) != nullptr);
    check(sheet.part.starts_with("xl/") && sheet.part.find("..") == std::string::npos);
    try {
      SheetReader reader = book.read_sheet(sheet);
      if (reader.dimension()) (void)parse_range_ref(*reader.dimension());
      int rows = 0;
      while (const Row* row = reader.next()) {
        check(row->index >= 1 && row->index <= kExcelMaxRows);
        for (const Cell& cell : row->cells) {
          check(cell.ref.row >= 1 && cell.ref.row <= kExcelMaxRows);
          check(cell.ref.column >= 1 && cell.ref.column <= kExcelMaxColumns);
          check(cell.number_format != nullptr);
          if (cell.is_date_time()) (void)excel_serial_to_datetime(cell.number, book.date1904());
          (void)format_cell_ref(cell.ref);
        }
        if (++rows >= kMaxRows) break;
      }
    } catch (const velotrasan::Error&) {
    }
  }
}

void inspect(const std::string& bytes) {
  try {
    ZipArchive zip = ZipArchive::from_bytes(bytes);
    for (const ZipEntry& entry : zip.entries()) {
      (void)is_unsafe_entry_path(entry.name);
      (void)entry.is_symlink();
      check(zip.find(entry.name) != nullptr);
      try {
        std::size_t starts = 0;
        scan_xml_starts(zip, entry, kPartCap, [&](const XmlStartTag& tag) {
          (void)tag.attribute("ref");
          return ++starts < 1000 ? ScanControl::proceed : ScanControl::stop;
        });
      } catch (const velotrasan::Error&) {
      }
    }
    (void)zip.duplicate_names();
    read_workbook(std::move(zip));
  } catch (const velotrasan::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 6;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)parse_range_ref(rest.substr(0, 24));
  (void)classify_number_format(rest.substr(0, 64));
  if (rest.size() >= sizeof(double)) {
    double serial;
    std::memcpy(&serial, rest.data(), sizeof serial);
    (void)excel_serial_to_datetime(serial, (data[0] & 0x80) != 0);
  }

  inspect(mode == 0 ? std::string(rest) : workbook_with_part(mode, rest));
  return 0;
}
