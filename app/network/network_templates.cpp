/*
 * Builds the downloadable network template as a file name and XLSX bytes. build_network_template
 * checks the years and asks the catalog for the snapshot of the base year, or of the year itself.
 * It reads that snapshot's store and district master files into records. When the district master
 * has no IsFixed column, it fills that flag from the first fixed-centre list file it finds. Each
 * data sheet is described by a SheetLayout, and a TemplateWriter built inside the writer callback
 * turns the records and layouts into the two data sheets and the guide sheet, reusing the styles
 * it registered on that writer.
 */
#include "app/network/network_templates.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/files.h"
#include "app/core/text.h"
#include "app/io/template_palette.h"
#include "app/io/xlsx_writer.h"
#include "app/network/network_catalog.h"
#include "app/network/network_validation.h"

namespace velotrasan {
namespace {

namespace fs = std::filesystem;

// The drop-downs and the blank-cell warning reach this row, so rows typed in below the prefilled
// records still get them.
constexpr std::uint32_t LAST_VALIDATED_ROW = 20000;

// One merged row per line on the guide sheet, starting at row 3. Eight lines fill rows 3–10; a
// tenth line would land on row 12, where guide_sheet writes the control table.
constexpr const char* INSTRUCTIONS[] = {
    "1. Mağaza ve ilçe kimliklerini metin olarak girin; baştaki sıfırları koruyun.",
    "2. Enlem/boylam hücreleri Excel sayısı olmalı; metin veya formül kullanmayın.",
    "3. IsActive, IsCandidate ve IsFixed kolonları yalnız 0 veya 1 kabul eder.",
    "4. IsFixed=1 olan ilçelerde IsCandidate da 1 olmalıdır.",
    "5. OpenDate ve CloseDate isteğe bağlıdır; kullanılırsa YYYY-MM-DD girin.",
    "6. Sayfa adlarını ve kolon başlıklarını değiştirmeyin.",
    "7. İçe aktarma önce doğrulanır; onaylanmadan etkin veriyi değiştirmez.",
    "8. Mağaza District alanı isteğe bağlıdır; bilinmiyorsa boş bırakın.",
};

// Inclusive range: 2000 and 2100 pass, 1999 throws ValueError carrying the caller's message.
void check_year(int year, const char* message) {
  if (year < 2000 || year > 2100) throw ValueError(message);
}

// Identifiers listed in the first existing fixed-centre file.
std::set<std::string> fixed_centre_ids(const Settings& settings) {
  // Only the first candidate that is a regular file is read, because of the break at the end of
  // the loop; the data-directory file is used only when the project-root one is missing.
  std::set<std::string> ids;
  for (const fs::path& path : {settings.project_root / "fixed_depots.txt", settings.data_dir() / "fixed_depots.txt"}) {
    // Taking an error code makes a path that cannot be examined count as missing instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    std::string text = read_file(path);
    // Drops a leading byte-order mark, which would otherwise stick to the first identifier.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::size_t start = 0;
    while (start < text.size()) {
      // Splits on either CR or LF. With CRLF endings, the empty piece between the two characters
      // trims to empty and is skipped. For example, "A12\r\n\r\n  B7 \n" yields {"A12", "B7"}.
      std::size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = trim_unicode_whitespace(std::string_view(text).substr(start, end - start));
      if (!line.empty()) ids.emplace(line);
      start = end + 1;
    }
    break;
  }
  return ids;
}

// Column numbers are 1-based in formats and flag_columns, while widths[0] is column A.
struct SheetLayout {
  std::vector<double> widths;                      // per column from A
  std::map<std::uint32_t, std::string> formats;    // column → number format of the data cells
  std::vector<std::uint32_t> flag_columns;         // 0/1 drop-downs
  std::optional<io::CellRange> warn_blank;         // empty cells get the warning colour
};

// Registers the heading and warning styles once in the constructor, and data_sheet reuses them for
// every sheet. It holds a reference to the writer, so it lives only as long as the write callback.
class TemplateWriter {
public:
  explicit TemplateWriter(io::XlsxWriter& writer) : writer_(writer) {
    io::CellStyle heading;
    heading.bold = true;
    heading.font_color = io::palette::WHITE;
    heading.fill_color = io::palette::TITLE;
    heading.align = io::HorizontalAlign::center;
    heading.vertical_align = io::VerticalAlign::center;
    heading.bottom_border = io::BorderStyle::thin;
    heading.border_color = io::palette::BORDER;
    heading_ = writer.add_style(heading);
    io::CellStyle warning;
    warning.fill_color = io::palette::WARNING;
    warning_ = writer.add_style(warning);
  }

  // Number format "@" for the identifiers, the layout's formats elsewhere.
  io::XlsxStyle input_style(const SheetLayout& layout, std::uint32_t column) {
    io::CellStyle s;
    s.fill_color = io::palette::INPUT;
    s.border = io::BorderStyle::thin;
    s.border_color = io::palette::BORDER;
    if (column == 1) s.number_format = "@";
    if (auto it = layout.formats.find(column); it != layout.formats.end()) s.number_format = it->second;
    return writer_.add_style(s);
  }

  void data_sheet(const std::string& name, const std::vector<std::string>& columns,
                  const std::vector<NetworkRecord>& records, const SheetLayout& layout) {
    io::XlsxSheetWriter& sheet = writer_.add_sheet(name);
    sheet.hide_gridlines();
    // Freezes everything above row 2, keeping the headings in view.
    sheet.freeze_panes({2, 1});
    sheet.set_row_height(1, 28);
    const auto width = static_cast<std::uint32_t>(columns.size());
    for (std::uint32_t c = 1; c <= width; ++c) sheet.write_string({1, c}, columns[c - 1], heading_);
    std::vector<io::XlsxStyle> styles;
    for (std::uint32_t c = 1; c <= width; ++c) styles.push_back(input_style(layout, c));
    // Writes at least one data row, so a year without a network still offers a styled input row.
    // With 0 records, only row 2 is written (blank); with 5 records, rows 2–6 are written.
    const auto last_row = static_cast<std::uint32_t>(std::max<std::size_t>(records.size() + 1, 2));
    for (std::uint32_t r = 2; r <= last_row; ++r) {
      const NetworkRecord* record = r - 2 < records.size() ? &records[r - 2] : nullptr;
      for (std::uint32_t c = 1; c <= width; ++c) {
        // Record values are taken by position, so the record's column order must match `columns`;
        // rows past the records get a null value.
        const Json value = record ? (*record)[c - 1] : Json();
        const io::XlsxStyle& style = styles[c - 1];
        // Empty strings and nulls become styled blank cells, so missing coordinates show the
        // warning fill and optional text stays empty; flags are written as numbers.
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
          sheet.write_string({r, c}, value.get<std::string>(), style);
        } else if (value.is_number()) {
          sheet.write_number({r, c}, value.get<double>(), style);
        } else {
          sheet.write_blank({r, c}, style);
        }
      }
    }
    // Covers the headings plus the prefilled rows; with no records, the filter spans row 1 only.
    sheet.autofilter({{1, 1}, {static_cast<std::uint32_t>(records.size() + 1), width}});
    for (std::uint32_t c = 1; c <= layout.widths.size(); ++c) sheet.set_column_width(c, c, layout.widths[c - 1]);
    io::ValidationOptions flag;
    // Blank cells are not ignored by the list validation, and a value other than "0" or "1" raises
    // the error box.
    flag.ignore_blank = false;
    flag.show_error = true;
    flag.error_title = "Geçersiz bayrak";
    flag.error_message = "Yalnız 0 veya 1 girin.";
    for (std::uint32_t c : layout.flag_columns)
      sheet.add_list_validation({{2, c}, {LAST_VALIDATED_ROW, c}}, std::vector<std::string>{"0", "1"}, flag);
    if (layout.warn_blank) {
      io::ConditionalFormat blanks;
      blanks.kind = io::ConditionalFormat::Kind::blanks;
      blanks.style = warning_;
      sheet.add_conditional_format(*layout.warn_blank, blanks);
    }
  }

  // Fixed layout: the title is merged over A–F in row 1, the instructions start at row 3, and the
  // control table takes rows 12–16.
  void guide_sheet(int year, std::optional<int> base_year, std::size_t stores, std::size_t districts) {
    io::XlsxSheetWriter& sheet = writer_.add_sheet(GUIDE_SHEET);
    sheet.hide_gridlines();
    io::CellStyle title;
    title.bold = true;
    title.font_color = io::palette::WHITE;
    title.font_size = 16;
    title.fill_color = io::palette::TITLE;
    title.vertical_align = io::VerticalAlign::center;
    sheet.set_row_height(1, 32);
    sheet.merge_range({{1, 1}, {1, 6}}, "Velotrasan " + std::to_string(year) + " Ağ Ana Verisi Şablonu",
                      writer_.add_style(title));
    io::CellStyle wrapped;
    wrapped.wrap = true;
    wrapped.vertical_align = io::VerticalAlign::top;
    const io::XlsxStyle instruction = writer_.add_style(wrapped);
    std::uint32_t row = 3;
    for (const char* line : INSTRUCTIONS) {
      sheet.set_row_height(row, 28);
      sheet.merge_range({{row, 1}, {row, 6}}, line, instruction);
      ++row;
    }
    io::CellStyle table;
    table.bold = true;
    table.font_color = io::palette::WHITE;
    table.fill_color = io::palette::TITLE;
    const io::XlsxStyle table_heading = writer_.add_style(table);
    sheet.write_string({12, 1}, "Kontrol", table_heading);
    sheet.write_string({12, 2}, "Değer", table_heading);
    sheet.write_string({13, 1}, "Planlama yılı");
    sheet.write_number({13, 2}, year);
    sheet.write_string({14, 1}, "Baz yıl");
    // The caller passes the year the prefill actually came from, or nullopt when nothing was
    // prefilled; the nullopt case prints a "new / empty" note instead of a number.
    if (base_year) {
      sheet.write_number({14, 2}, *base_year);
    } else {
      sheet.write_string({14, 2}, "Yeni / boş");
    }
    sheet.write_string({15, 1}, "Aktarılan mağaza satırı");
    sheet.write_number({15, 2}, static_cast<double>(stores));
    sheet.write_string({16, 1}, "Aktarılan ilçe satırı");
    sheet.write_number({16, 2}, static_cast<double>(districts));
    sheet.set_column_width(1, 1, 34);
    sheet.set_column_width(2, 2, 22);
    sheet.set_column_width(3, 6, 16);
  }

private:
  io::XlsxWriter& writer_;
  io::XlsxStyle heading_, warning_;
};

}  // namespace

std::pair<std::string, std::string> build_network_template(const Settings& settings, int year,
                                                           std::optional<int> base_year) {
  check_year(year, "Yıl 2000–2100 aralığında olmalıdır.");
  if (base_year) check_year(*base_year, "Baz yıl 2000–2100 aralığında olmalıdır.");
  // Without a base year, the prefill comes from the year's own network. The flag tells the catalog
  // whether a base year was asked for; the header makes only that case a NotFoundError.
  const int source_year = base_year.value_or(year);
  const auto snapshot = NetworkCatalog(settings).network_snapshot(source_year, base_year.has_value());

  std::vector<NetworkRecord> stores, districts;
  // With no snapshot, both lists stay empty and each data sheet gets headings plus one blank row.
  if (snapshot) {
    stores = read_network_master(snapshot->store_master_path, NetworkEntity::store).records;
    NetworkMaster district_master = read_network_master(snapshot->district_master_path, NetworkEntity::district);
    districts = std::move(district_master.records);
    // For a district master without IsFixed, the flag is set from the fixed-centre list by exact
    // match on the trimmed identifier. For example, a list holding "0412" marks district "0412" as
    // 1 and district "412" as 0. This relies on IsFixed being the last district column.
    if (!district_master.has_fixed_column) {
      const std::set<std::string> fixed = fixed_centre_ids(settings);
      const std::size_t column = DISTRICT_COLUMNS.size() - 1;  // IsFixed
      for (NetworkRecord& r : districts) r[column] = fixed.count(r[0].get<std::string>()) ? 1 : 0;
    }
  }

  SheetLayout store_layout;
  // Positions here must follow the store column order. Columns 5 and 6 are shown with six decimals
  // and columns 8 and 9 as dates, column 7 gets the 0/1 drop-down, and empty cells in E–F are
  // coloured as a warning.
  store_layout.widths = {16, 34, 20, 22, 14, 14, 12, 14, 14};
  store_layout.formats = {{5, "0.000000"}, {6, "0.000000"}, {8, "yyyy-mm-dd"}, {9, "yyyy-mm-dd"}};
  store_layout.flag_columns = {7};
  store_layout.warn_blank = io::CellRange{{2, 5}, {LAST_VALIDATED_ROW, 6}};
  SheetLayout district_layout;
  // Districts have seven columns, with flags in columns 6 and 7 and no blank warning.
  district_layout.widths = {16, 20, 24, 14, 14, 14, 12};
  district_layout.formats = {{4, "0.000000"}, {5, "0.000000"}};
  district_layout.flag_columns = {6, 7};

  io::XlsxWriterOptions options;
  options.title = "Velotrasan " + std::to_string(year) + " Ağ Ana Verisi";
  options.subject = "Mağaza ve ilçe koordinatları içe aktarma şablonu";
  options.author = "Velotrasan";
  // Sheets are added in the order store, district, guide, which is the order
  // validate_network_workbook demands. Reordering these calls would make a downloaded template
  // fail validation.
  std::string bytes = io::write_xlsx_bytes(
      [&](io::XlsxWriter& writer) {
        TemplateWriter t(writer);
        t.data_sheet(STORE_SHEET, STORE_COLUMNS, stores, store_layout);
        t.data_sheet(DISTRICT_SHEET, DISTRICT_REQUIRED, districts, district_layout);
        t.guide_sheet(year, snapshot ? std::optional(source_year) : std::nullopt, stores.size(), districts.size());
      },
      options);
  return {"Velotrasan_Ag_Ana_Verisi_Sablonu_" + std::to_string(year) + ".xlsx", std::move(bytes)};
}

}  // namespace velotrasan
