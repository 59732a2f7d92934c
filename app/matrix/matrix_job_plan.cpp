/*
 * Turns a network's store and district lists into the plan of a matrix job: rosters of normalised
 * identifiers, display names from a master CSV, a candidate count, and the tiling of the three
 * relations into blocks. plan_blocks lists the blocks and planned_block_count computes their
 * number by arithmetic alone. preview_matrix_job repeats that arithmetic in signed integers over
 * the roster sizes. Each list is read through read_list, so file errors surface as
 * DataCatalogError naming the file.
 */
#include "app/matrix/matrix_job_plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/core/catalog_store.h"
#include "app/core/normalization.h"
#include "app/core/text.h"
#include "app/io/csv.h"

namespace velotrasan::matrix {

namespace {

// Rewraps any Error from the CSV reader as a DataCatalogError with the file name prepended, so
// callers handle a single error kind for unreadable lists.
io::CsvTable read_list(const fs::path& path) {
  try {
    return io::read_csv_table(path);
  } catch (const Error& e) {
    throw DataCatalogError("Kimlik listesi okunamadı: " + path.filename().string() + ": " + e.what());
  }
}

// A cell is blank when nothing but Unicode whitespace remains after trimming; used both to skip
// empty rows and to drop empty name parts.
bool blank(const std::string& cell) { return trim_unicode_whitespace(cell).empty(); }

// Ceiling division for a positive block_size: 100 stores in blocks of 25 give 4, 101 give 5, 0
// give 0.
std::int64_t blocks_along(std::int64_t count, std::int64_t block_size) { return (count + block_size - 1) / block_size; }

// An absent value becomes an explicit JSON null, so the preview carries the key either way.
OJson text_or_null(const std::optional<std::string>& value) { return value ? OJson(*value) : OJson(nullptr); }

}  // namespace

OJson MatrixShape::to_json() const { return OJson{{"rows", rows}, {"columns", columns}}; }

OJson MatrixPreview::to_json() const {
  OJson j;
  j["year"] = year;
  j["network_status"] = network_status;
  j["network_revision_id"] = text_or_null(network_revision_id);
  j["network_hash"] = text_or_null(network_hash);
  j["store_count"] = store_count;
  j["district_count"] = district_count;
  j["candidate_district_count"] = candidate_district_count;
  j["ss_shape"] = ss_shape.to_json();
  j["ds_shape"] = ds_shape.to_json();
  j["sd_shape"] = sd_shape.to_json();
  j["block_size"] = block_size;
  j["ss_blocks"] = ss_blocks;
  j["ds_blocks"] = ds_blocks;
  j["sd_blocks"] = sd_blocks;
  j["total_blocks"] = total_blocks;
  j["total_cells"] = total_cells;
  j["estimated_requests"] = estimated_requests;
  return j;
}

// Any value that is neither ss nor ds falls to the default and is named "sd".
std::string_view relation_name(Relation relation) noexcept {
  switch (relation) {
    case Relation::ss: return "ss";
    case Relation::ds: return "ds";
    default: return "sd";
  }
}

// Example: a ds block over rows 0..24 and columns 50..74 has key "ds:0:25:50:75"; r1 and c1 are
// exclusive ends.
std::string BlockSpec::key() const {
  return std::string(relation_name(relation)) + ":" + std::to_string(r0) + ":" + std::to_string(r1) + ":" +
         std::to_string(c0) + ":" + std::to_string(c1);
}

// A zero block_size is refused before any loop, since the stepping below would never advance.
// Example: 100 stores, 30 districts, block 40 give ss row starts 0, 40, 80 by the same column
// starts (9 blocks, the last covering 80..100), then ds 1 row block by 3 column blocks, then sd 3
// by 1: 15 blocks. An empty roster gives no blocks for its relations.
std::vector<BlockSpec> plan_blocks(std::size_t stores, std::size_t districts, std::size_t block_size) {
  if (block_size == 0) throw ValueError("Blok boyutu en az 1 olmalıdır.");
  // Rows and columns per relation: ds has districts as rows and stores as columns, sd the reverse.
  const struct {
    Relation relation;
    std::size_t rows, columns;
  } relations[] = {
      {Relation::ss, stores, stores}, {Relation::ds, districts, stores}, {Relation::sd, stores, districts}};
  std::vector<BlockSpec> blocks;
  for (const auto& r : relations)
    for (std::size_t r0 = 0; r0 < r.rows; r0 += block_size)
      for (std::size_t c0 = 0; c0 < r.columns; c0 += block_size)
        blocks.push_back({r.relation, r0, std::min(r.rows, r0 + block_size), c0, std::min(r.columns, c0 + block_size)});
  return blocks;
}

// Matches plan_blocks(...).size(): ns x ns ss blocks plus nd x ns ds and ns x nd sd blocks; for
// 100 stores, 30 districts and block 40 that is 9 + 2 x 1 x 3 = 15.
std::size_t planned_block_count(std::size_t stores, std::size_t districts, std::size_t block_size) {
  if (block_size == 0) throw ValueError("Blok boyutu en az 1 olmalıdır.");
  const std::size_t ns = (stores + block_size - 1) / block_size;
  const std::size_t nd = (districts + block_size - 1) / block_size;
  return ns * ns + 2 * nd * ns;
}

std::vector<std::string> read_roster(const fs::path& path) {
  const io::CsvTable table = read_list(path);
  // The refusal is built once and thrown for an empty identifier, a repeated one, or a list with
  // no identifiers, so all three give the same message.
  const DataCatalogError refusal("Kimlik listesi boş/yinelenen kayıt içeriyor: " + path.filename().string());
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const io::CsvRow& row : table.rows) {
    // A row with no cells or only blank cells is skipped before front() is read, so trailing empty
    // lines do not count as empty identifiers.
    if (std::all_of(row.begin(), row.end(), blank)) continue;
    std::string id = normalize_id_text(row.front());
    // seen holds normalised forms, so two spellings that normalise alike count as duplicates.
    if (id.empty() || !seen.insert(id).second) throw refusal;
    ids.push_back(std::move(id));
  }
  if (ids.empty()) throw refusal;
  return ids;
}

std::vector<std::string> roster_names(const fs::path& master, const std::vector<std::string>& ids,
                                      const std::string& id_column) {
  // Names start empty and stay so for any id the master lacks; a read failure returns them
  // unchanged.
  std::vector<std::string> names(ids.size());
  io::CsvTable table;
  try {
    table = io::read_csv_table(master);
  } catch (const Error&) {
    return names;
  }
  // Header index of a column, or header.size() when absent; the per-row size checks below skip
  // rows too short for that index.
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(table.header.begin(), table.header.end(), name) - table.header.begin());
  };
  const std::size_t id_at = column(id_column.c_str());
  const std::vector<std::size_t> name_at =
      id_column == "StoreID" ? std::vector<std::size_t>{column("StoreName")}
                             : std::vector<std::size_t>{column("District"), column("Province")};
  std::unordered_map<std::string, std::string> by_id;
  for (const io::CsvRow& row : table.rows) {
    if (id_at >= row.size()) continue;
    std::string name;
    for (const std::size_t at : name_at) {
      // Blank or missing parts are left out, so a district without a Province gets just its
      // District name and one with both gets "District / Province".
      if (at >= row.size() || blank(row[at])) continue;
      if (!name.empty()) name += " / ";
      name += std::string(trim_unicode_whitespace(row[at]));
    }
    // A later row with the same normalised id overwrites the earlier one.
    by_id[normalize_id_text(row[id_at])] = std::move(name);
  }
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (const auto it = by_id.find(ids[i]); it != by_id.end()) names[i] = it->second;
  return names;
}

std::int64_t candidate_count(const fs::path& district_list) {
  const io::CsvTable table = read_list(district_list);
  const auto column = std::find(table.header.begin(), table.header.end(), "IsCandidate");
  // Without the column every roster entry counts, and the list is read a second time through
  // read_roster, so empty or repeated identifiers are still refused.
  if (column == table.header.end()) return static_cast<std::int64_t>(read_roster(district_list).size());
  const auto index = static_cast<std::size_t>(column - table.header.begin());
  std::int64_t count = 0;
  for (const io::CsvRow& row : table.rows) {
    if (index >= row.size()) continue;
    // Trimmed and passed through caseless_key before comparing; rows too short for the column and
    // any other value are not counted.
    const std::string value = caseless_key(trim_unicode_whitespace(row[index]));
    if (value == "1" || value == "yes" || value == "evet" || value == "true") ++count;
  }
  return count;
}

MatrixPreview preview_matrix_job(const NetworkSnapshot& network, std::int64_t block_size) {
  // The range is checked before any list is read.
  if (block_size < 1 || block_size > 50) throw ValueError("Blok boyutu 1..50 aralığında olmalıdır.");
  const auto n = static_cast<std::int64_t>(read_roster(network.store_list_path).size());
  const auto d = static_cast<std::int64_t>(read_roster(network.district_list_path).size());
  MatrixPreview p;
  p.year = network.year;
  p.network_status = network.status;
  p.network_revision_id = network.revision_id;
  p.network_hash = network.network_hash;
  p.store_count = n;
  p.district_count = d;
  p.candidate_district_count = candidate_count(network.district_list_path);
  p.ss_shape = {n, n};
  p.ds_shape = {d, n};
  p.sd_shape = {n, d};
  p.block_size = block_size;
  const std::int64_t ns = blocks_along(n, block_size);
  const std::int64_t nd = blocks_along(d, block_size);
  p.ss_blocks = ns * ns;
  p.ds_blocks = nd * ns;
  p.sd_blocks = ns * nd;
  p.total_blocks = p.ss_blocks + p.ds_blocks + p.sd_blocks;
  // Two values, distance and duration, per cell of ss (n x n), ds (d x n) and sd (n x d). Example:
  // n 100, d 30, block 25 give ns 4, nd 2, blocks 16 + 8 + 8 = 32 and cells 2 x (10000 + 6000) =
  // 32000.
  p.total_cells = 2 * (n * n + 2 * n * d);
  // One engine request is counted per block.
  p.estimated_requests = p.total_blocks;
  return p;
}

}  // namespace velotrasan::matrix
