/*
 * Builds the downloadable demand-entry XLSX for one year and one demand kind. It loads the year's
 * expected store identifiers and looks up a name and province for each one, first from the network
 * store list CSV and then, for stores still without a label, from an older store workbook. It then
 * writes two sheets through io::write_xlsx_bytes. Styles and HeadingWriter are created once inside
 * the writer callback and handed to write_entry_sheet and write_guide_sheet. Both of those use the
 * same column constants, so the guide's formulas point at the entry sheet's month range. The entry
 * sheet is added first because parse_demand reads only the first worksheet.
 */
#include "app/demand/data_templates.h"

#include <xlsxwriter.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/demand/data_validation.h"
#include "app/io/csv.h"
#include "app/io/template_palette.h"
#include "app/io/xlsx_reader.h"
#include "app/io/xlsx_writer.h"
#include "app/network/network_catalog.h"

namespace velotrasan {
namespace {

namespace fs = std::filesystem;

// Fill and font colours of the template. Most come from the shared template palette; only the
// annual-total fill is defined in this file.
constexpr std::uint32_t TITLE_COLOR = io::palette::TITLE;
constexpr std::uint32_t REFERENCE_COLOR = io::palette::REFERENCE;
constexpr std::uint32_t INPUT_COLOR = io::palette::INPUT;
constexpr std::uint32_t TOTAL_COLOR = 0xE2F0D9;
constexpr std::uint32_t ERROR_COLOR = io::palette::WARNING;
constexpr std::uint32_t BORDER_COLOR = io::palette::BORDER;
constexpr std::uint32_t WHITE = io::palette::WHITE;

// Columns of the entry sheet.
constexpr std::uint32_t ID_COLUMN = 1;
constexpr std::uint32_t NAME_COLUMN = 2;
constexpr std::uint32_t PROVINCE_COLUMN = 3;
// The twelve month columns D..O (4..15) follow the three orientation columns, and the annual total
// sits right after them. The span LAST_MONTH_COLUMN - FIRST_MONTH_COLUMN + 1 must stay 12, because
// the header loop writes twelve months from FIRST_MONTH_COLUMN, and the SUM formula and the
// guide's checks use this range.
constexpr std::uint32_t FIRST_MONTH_COLUMN = 4;   // D
constexpr std::uint32_t LAST_MONTH_COLUMN = 15;   // O
constexpr std::uint32_t TOTAL_COLUMN = 16;        // P

// The older store workbook may be large; the network catalog reads it under
// the same cap.
constexpr std::uint64_t STORE_WORKBOOK_PART_LIMIT = 512ull << 20;
// This is a 1-based row index: read_store_workbook_labels skips rows 1–4 of the older workbook.
constexpr std::uint32_t STORE_WORKBOOK_FIRST_ROW = 5;

constexpr const char* GUIDE_SHEET = "Kullanım ve Kontrol";
// The user-facing instruction lines are written by write_guide_sheet one per merged A:F row,
// starting at row 3. With five lines they fill rows 3–7, which leaves the check table at row 10
// clear.
constexpr const char* INSTRUCTIONS[] = {
    "1. İlk sayfadaki sarı hücrelere 12 aylık değerleri girin.",
    "2. Talep olmayan aylar için 0 yazın; hücreleri boş bırakmayın.",
    "3. StoreID, Mağaza Adı ve İl kolonlarını değiştirmeyin.",
    "4. Formül, negatif değer, metin veya kesirli sayı kullanmayın.",
    "5. Frekans ve palet dosyalarını aynı işlemde birlikte yükleyin.",
};

// Only DataKind::frequency maps to "Frekans"; any other value is labelled "Palet". The label feeds
// the entry sheet name, the workbook title and the download file name.
std::string kind_label(DataKind kind) { return kind == DataKind::frequency ? "Frekans" : "Palet"; }

// ---- store names and provinces -------------------------------------------------------

struct StoreLabel {
  std::string name;
  std::string province;
  // A label counts as empty only when both fields are empty. A store listed with only a province
  // is therefore not looked up again in the older workbook.
  bool empty() const noexcept { return name.empty() && province.empty(); }
};

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Column of the first candidate name present among the header keys; the
// names are compared through their own keys.
std::optional<std::size_t> find_column(const std::vector<std::string>& keys,
                                       std::initializer_list<std::string_view> candidates) {
  // Candidates are tried in the given priority order, not by column position. For example, keys
  // [il, storename] with candidates {"storename", …} return 1 even though a later candidate
  // matches column 0.
  for (std::string_view candidate : candidates) {
    const std::string key = header_key(candidate);
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return i;
  }
  return std::nullopt;
}

// Normalised identifier → (name, province) of a network store list; the
// identifier is the first column.
std::map<std::string, StoreLabel> read_store_list_labels(const fs::path& store_list) {
  const io::CsvTable table = io::read_csv_table(store_list);
  std::vector<std::string> keys;
  keys.reserve(table.header.size());
  for (const std::string& header : table.header) keys.push_back(header_key(header));
  // A missing name or province column leaves that field empty for every row instead of failing the
  // template.
  const auto name_column = find_column(keys, {"storename", "mağaza adı", "magaza adi"});
  const auto province_column = find_column(keys, {"province", "il", "şehir"});
  // Short rows yield an empty string instead of indexing past the end of the row.
  auto cell = [](const io::CsvRow& row, std::optional<std::size_t> column) {
    return column && *column < row.size() ? trimmed(row[*column]) : std::string();
  };
  std::map<std::string, StoreLabel> labels;
  for (const io::CsvRow& row : table.rows) {
    // The identifier is always taken from the first column, whatever its header says. It is
    // normalised so the keys match those of load_expected_store_ids.
    std::string id = normalize_id(row.empty() ? std::string() : row[0]);
    if (id.empty()) continue;
    // emplace keeps the first row of an identifier that appears twice in the list.
    labels.emplace(std::move(id), StoreLabel{cell(row, name_column), cell(row, province_column)});
  }
  return labels;
}

// Keeps the cell's own type, so normalize_id receives a number, a boolean or a text as the cell
// holds it. An absent cell becomes monostate.
IdValue cell_id_value(const io::Cell& cell) {
  if (!cell.has_value) return std::monostate{};
  if (cell.type == io::CellType::number) return cell.number;
  if (cell.type == io::CellType::boolean) return cell.boolean();
  return std::string(cell.text);
}

// (name, province) of the `wanted` stores from the older store workbook:
// first sheet, rows from 5, columns A (identifier), B (name), C (province).
// The first row of a store counts. Throws on any reading error.
std::map<std::string, StoreLabel> read_store_workbook_labels(const fs::path& path,
                                                             const std::set<std::string>& wanted) {
  std::map<std::string, StoreLabel> labels;
  // Each part of the older workbook is capped at 512 << 20 bytes (512 MiB).
  io::XlsxWorkbook workbook = io::XlsxWorkbook::open(path, STORE_WORKBOOK_PART_LIMIT);
  // A workbook without sheets yields no labels rather than an error.
  if (workbook.sheets().empty()) return labels;
  io::SheetReader reader = workbook.read_sheet(std::size_t{0});
  while (const io::Row* row = reader.next()) {
    if (row->index < STORE_WORKBOOK_FIRST_ROW) continue;
    IdValue id = std::monostate{};
    StoreLabel label;
    // Cells are placed by their own column reference, so a row with no B cell still takes its
    // identifier from A and its province from C. Every other column is ignored.
    for (const io::Cell& cell : row->cells) {
      const std::string text = cell.has_value ? trimmed(cell.text) : std::string();
      switch (cell.ref.column) {
        case 1: id = cell_id_value(cell); break;
        case 2: label.name = text; break;
        case 3: label.province = text; break;
        default: break;
      }
    }
    std::string key = normalize_id(id);
    // Rows whose identifier is blank or not wanted are dropped. Because emplace does not
    // overwrite, the first matching row of a store wins.
    if (wanted.count(key)) labels.emplace(std::move(key), std::move(label));
  }
  return labels;
}

// Labels of the expected stores; stores without any stay empty.
std::map<std::string, StoreLabel> store_labels(const Settings& settings, int year,
                                               const std::vector<std::string>& store_ids) {
  NetworkCatalog network(settings);
  // Errors from the network snapshot or from reading the CSV are not caught here, so they
  // propagate out of build_template.
  std::map<std::string, StoreLabel> labels = read_store_list_labels(network.network_snapshot(year, true)->store_list_path);

  // Only stores whose list entry is missing, or has neither a name nor a province, are looked up
  // in the older workbook.
  std::set<std::string> unlabelled;
  for (const std::string& id : store_ids)
    if (auto it = labels.find(id); it == labels.end() || it->second.empty()) unlabelled.insert(id);
  const fs::path store_workbook = settings.data_dir() / "store-store.xlsm";
  std::error_code ec;
  // The older workbook is opened only when some store still needs a label and the file exists.
  // Passing ec makes a failed status check count as an absent file instead of throwing.
  if (unlabelled.empty() || !fs::is_regular_file(store_workbook, ec)) return labels;
  try {
    // labels[id] replaces the empty list entry, or adds one, with the label found in the workbook.
    for (auto& [id, label] : read_store_workbook_labels(store_workbook, unlabelled)) labels[id] = std::move(label);
  } catch (const std::exception&) {
    // A damaged or unreadable older workbook only costs the orientation texts.
  }
  return labels;
}

// ---- the workbook -------------------------------------------------------------------

void check_native(lxw_error error, std::string_view what) {
  // Turns a libxlsxwriter status code into io::XlsxWriteError whose text names the item being
  // written and adds lxw_strerror's description.
  if (error != LXW_NO_ERROR)
    throw io::XlsxWriteError("XLSX yazılamadı: " + std::string(what) + ": " + lxw_strerror(error));
}

// Column headings: white bold on the title colour, centred, with a thin grey
// line below only (CellStyle borders are all four sides, hence the native
// format).
class HeadingWriter {
public:
  // The format is created on this writer's native libxlsxwriter workbook, so a HeadingWriter is
  // usable only with sheets of that same writer. A null result throws before any setter touches
  // it.
  explicit HeadingWriter(io::XlsxWriter& writer) : format_(workbook_add_format(writer.native())) {
    if (!format_) throw io::XlsxWriteError("XLSX yazılamadı: başlık biçimi oluşturulamadı.");
    format_set_bold(format_);
    format_set_font_color(format_, WHITE);
    format_set_pattern(format_, LXW_PATTERN_SOLID);
    format_set_bg_color(format_, TITLE_COLOR);
    format_set_align(format_, LXW_ALIGN_CENTER);
    format_set_align(format_, LXW_ALIGN_VERTICAL_CENTER);
    format_set_bottom(format_, LXW_BORDER_THIN);
    format_set_bottom_color(format_, BORDER_COLOR);
  }

  void write(io::XlsxSheetWriter& sheet, io::CellRef at, const std::string& text) const {
    // io::CellRef is 1-based, while libxlsxwriter takes 0-based rows and columns; hence the -1 on
    // both. For example, {1, 4} is written at (0, 3).
    check_native(worksheet_write_string(sheet.native(), at.row - 1, static_cast<lxw_col_t>(at.column - 1),
                                        text.c_str(), format_),
                 "başlık " + io::format_cell_ref(at));
  }

private:
  lxw_format* format_;
};

struct Styles {
  io::XlsxStyle reference, input, total, error, title, table_heading, label, value, status;

  // Each style is registered once per workbook, and the returned handles are shared by both
  // sheets. `bordered` is the common base that each variant copies before adding its fill, font or
  // number format.
  explicit Styles(io::XlsxWriter& writer) {
    io::CellStyle bordered;
    bordered.border = io::BorderStyle::thin;
    bordered.border_color = BORDER_COLOR;
    bordered.vertical_align = io::VerticalAlign::center;

    io::CellStyle s = bordered;
    s.fill_color = REFERENCE_COLOR;
    reference = writer.add_style(s);
    // `label` reuses the handle of the reference style instead of registering an identical one.
    label = reference;

    s = bordered;
    s.fill_color = INPUT_COLOR;
    s.number_format = "#,##0";
    input = writer.add_style(s);

    s = bordered;
    s.fill_color = TOTAL_COLOR;
    s.number_format = "#,##0";
    total = writer.add_style(s);

    io::CellStyle e;
    e.fill_color = ERROR_COLOR;
    error = writer.add_style(e);

    io::CellStyle t;
    t.bold = true;
    t.font_color = WHITE;
    t.font_size = 16;
    t.fill_color = TITLE_COLOR;
    t.vertical_align = io::VerticalAlign::center;
    title = writer.add_style(t);

    s = bordered;
    s.bold = true;
    s.font_color = WHITE;
    s.fill_color = TITLE_COLOR;
    table_heading = writer.add_style(s);

    value = writer.add_style(bordered);
    s = bordered;
    s.bold = true;
    status = writer.add_style(s);
  }
};

// Writes the heading row, then one row per store from row 2 in store_ids order, then the
// validation, conditional format, filter and widths over rows 2..last_row. With three stores,
// last_row is 4 and the month cells are D2:O4.
void write_entry_sheet(io::XlsxSheetWriter& sheet, const Styles& styles, const HeadingWriter& heading, int year,
                       const std::vector<std::string>& store_ids,
                       const std::map<std::string, StoreLabel>& labels) {
  const auto last_row = static_cast<std::uint32_t>(store_ids.size() + 1);
  sheet.hide_gridlines();
  // Freezing at row 2, column D keeps the heading row and the three orientation columns in view
  // while scrolling.
  sheet.freeze_panes({2, FIRST_MONTH_COLUMN});

  sheet.set_row_height(1, 28);
  heading.write(sheet, {1, ID_COLUMN}, "StoreID");
  heading.write(sheet, {1, NAME_COLUMN}, "Mağaza Adı");
  heading.write(sheet, {1, PROVINCE_COLUMN}, "İl");
  const std::vector<std::string> months = expected_months(year);
  // expected_months yields twelve "YYYY-MM" texts for columns D..O. These are the headings the
  // parser's is_month_header and year-prefix check look for.
  for (std::uint32_t m = 0; m < months.size(); ++m) heading.write(sheet, {1, FIRST_MONTH_COLUMN + m}, months[m]);
  heading.write(sheet, {1, TOTAL_COLUMN}, "Yıllık Toplam");

  const std::string first_month = io::column_letters(FIRST_MONTH_COLUMN);
  const std::string last_month = io::column_letters(LAST_MONTH_COLUMN);
  std::uint32_t row = 2;
  for (const std::string& id : store_ids) {
    const auto label = labels.find(id);
    sheet.write_string({row, ID_COLUMN}, id, styles.reference);
    // Stores without any label get empty text cells, so every row keeps the same reference-styled
    // layout.
    sheet.write_string({row, NAME_COLUMN}, label == labels.end() ? "" : label->second.name, styles.reference);
    sheet.write_string({row, PROVINCE_COLUMN}, label == labels.end() ? "" : label->second.province,
                       styles.reference);
    for (std::uint32_t column = FIRST_MONTH_COLUMN; column <= LAST_MONTH_COLUMN; ++column)
      sheet.write_blank({row, column}, styles.input);
    const std::string r = std::to_string(row);
    // For row 2 this writes =SUM(D2:O2) with a cached result of 0.0, which matches the blank cells
    // until the spreadsheet recalculates.
    sheet.write_formula({row, TOTAL_COLUMN}, "=SUM(" + first_month + r + ":" + last_month + r + ")", 0.0,
                        styles.total);
    ++row;
  }

  const io::CellRange month_cells{{2, FIRST_MONTH_COLUMN}, {last_row, LAST_MONTH_COLUMN}};
  io::ValidationOptions validation;
  // ignore_blank lets cells stay blank while the user works. Blanks are rejected at import
  // instead, as the input message tells the user.
  validation.ignore_blank = true;
  validation.show_input = true;
  validation.show_error = true;
  validation.error_title = "Geçersiz talep";
  validation.error_message = "Sıfır veya pozitif tam sayı girin.";
  validation.input_title = "Aylık talep";
  validation.input_message = "Talep yoksa 0 girin; boş hücreler içe aktarmada hata verir.";
  // Accepts only whole numbers greater than or equal to 0 in every month cell of every store row.
  sheet.add_number_validation(month_cells, io::NumberKind::whole, io::Comparison::greater_or_equal, 0, 0,
                              validation);
  io::ConditionalFormat negative;
  negative.kind = io::ConditionalFormat::Kind::cell;
  negative.comparison = io::Comparison::less;
  negative.value = 0;
  negative.style = styles.error;
  // Marks negative values that reach a month cell despite the in-cell rule, for example by
  // pasting, which spreadsheet data validation does not block.
  sheet.add_conditional_format(month_cells, negative);

  // The filter spans the heading row and every store row across columns A..P, so sorting keeps
  // each store's months and total together.
  sheet.autofilter({{1, ID_COLUMN}, {last_row, TOTAL_COLUMN}});
  sheet.set_column_width(ID_COLUMN, ID_COLUMN, 15);
  sheet.set_column_width(NAME_COLUMN, NAME_COLUMN, 32);
  sheet.set_column_width(PROVINCE_COLUMN, PROVINCE_COLUMN, 18);
  sheet.set_column_width(FIRST_MONTH_COLUMN, LAST_MONTH_COLUMN, 12);
  sheet.set_column_width(TOTAL_COLUMN, TOTAL_COLUMN, 16);
}

// Writes the title and instructions, then a small check table at A10:B15 whose formulas read the
// entry sheet's month cells live.
void write_guide_sheet(io::XlsxSheetWriter& sheet, const Styles& styles, DataKind kind, int year,
                       const std::string& entry_sheet, std::size_t store_count) {
  sheet.hide_gridlines();
  sheet.set_row_height(1, 32);
  // The title takes the merged range A1:F1.
  sheet.merge_range({{1, 1}, {1, 6}}, "Velotrasan " + std::to_string(year) + " " + kind_label(kind) + " Şablonu",
                    styles.title);
  std::uint32_t row = 3;
  for (const char* line : INSTRUCTIONS) {
    sheet.merge_range({{row, 1}, {row, 6}}, line);
    ++row;
  }

  // Live checks over the entry sheet's month cells; the cached values are
  // those of the template as written (every month cell blank).
  const std::string month_cells = "'" + entry_sheet + "'!" +
                                  io::format_range_ref({{2, FIRST_MONTH_COLUMN},
                                                        {static_cast<std::uint32_t>(store_count + 1), LAST_MONTH_COLUMN}});
  // The range reference quotes the entry sheet name because it contains a space. It covers rows
  // 2..store_count+1, the same rows write_entry_sheet fills.
  sheet.write_string({10, 1}, "Kontrol", styles.table_heading);
  sheet.write_string({10, 2}, "Sonuç", styles.table_heading);
  sheet.write_string({11, 1}, "Yıl", styles.label);
  sheet.write_number({11, 2}, year, styles.value);
  sheet.write_string({12, 1}, "Mağaza sayısı", styles.label);
  sheet.write_number({12, 2}, static_cast<double>(store_count), styles.value);
  sheet.write_string({13, 1}, "Boş aylık hücre", styles.label);
  // The cached result is 12 × store_count, the blank count of an unfilled template; for three
  // stores it is 36.
  sheet.write_formula({13, 2}, "=COUNTBLANK(" + month_cells + ")", 12.0 * static_cast<double>(store_count),
                      styles.value);
  sheet.write_string({14, 1}, "Negatif aylık hücre", styles.label);
  sheet.write_formula({14, 2}, "=COUNTIF(" + month_cells + ",\"<0\")", 0.0, styles.value);
  sheet.write_string({15, 1}, "Durum", styles.label);
  // B13 and B14 are the blank and negative counts written just above. The cached status is the
  // not-ready text because a fresh template always has blank month cells.
  sheet.write_formula({15, 2}, R"(=IF(OR(B13>0,B14>0),"EKSİK/HATALI","YÜKLEMEYE HAZIR"))", "EKSİK/HATALI",
                      styles.status);

  sheet.set_column_width(1, 1, 28);
  sheet.set_column_width(2, 2, 24);
  sheet.set_column_width(3, 6, 14);
}

}  // namespace

std::pair<std::string, std::string> build_template(const Settings& settings, int year, DataKind kind) {
  const std::vector<std::string> store_ids = load_expected_store_ids(settings, year);
  // Store identifiers and labels are resolved before any workbook is started, so a missing or
  // unusable store list throws without writing anything.
  const std::map<std::string, StoreLabel> labels = store_labels(settings, year, store_ids);

  const std::string label = kind_label(kind);
  const std::string entry_name = label + " Girişi";
  io::XlsxWriterOptions options;
  options.title = "Velotrasan " + std::to_string(year) + " " + label + " Şablonu";
  options.author = "Velotrasan";
  options.temp_dir = settings.temp_dir();
  std::string bytes = io::write_xlsx_bytes(
      [&](io::XlsxWriter& writer) {
        // Styles and the heading format are created inside the callback because they belong to
        // this writer's native workbook.
        const Styles styles(writer);
        const HeadingWriter heading(writer);
        // The entry sheet must be added before the guide so it is the first worksheet, the only
        // one parse_demand reads.
        io::XlsxSheetWriter& entry = writer.add_sheet(entry_name);
        io::XlsxSheetWriter& guide = writer.add_sheet(GUIDE_SHEET);
        write_entry_sheet(entry, styles, heading, year, store_ids, labels);
        write_guide_sheet(guide, styles, kind, year, entry_name, store_ids.size());
      },
      options);
  // The returned pair is the download file name, built from the kind label and the year, and the
  // workbook bytes.
  return {"Velotrasan_" + label + "_Sablonu_" + std::to_string(year) + ".xlsx", std::move(bytes)};
}

}  // namespace velotrasan
