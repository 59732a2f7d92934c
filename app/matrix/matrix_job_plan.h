#pragma once
// What a matrix job will compute for a network, before it is submitted: the
// store and district rosters read from the network lists, the number of
// candidate districts, and the preview of shapes, blocks and cells.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/models.h"
#include "app/network/network_models.h"

namespace velotrasan::matrix {

namespace fs = std::filesystem;

struct MatrixShape {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  bool operator==(const MatrixShape&) const = default;
  OJson to_json() const;
};

struct MatrixPreview {
  int year = 0;
  std::string network_status;  // "legacy" | "active"
  std::optional<std::string> network_revision_id;
  std::optional<std::string> network_hash;
  std::int64_t store_count = 0;
  std::int64_t district_count = 0;
  std::int64_t candidate_district_count = 0;
  MatrixShape ss_shape, ds_shape, sd_shape;
  std::int64_t block_size = 0;
  std::int64_t ss_blocks = 0, ds_blocks = 0, sd_blocks = 0;
  std::int64_t total_blocks = 0;
  std::int64_t total_cells = 0;
  std::int64_t estimated_requests = 0;
  OJson to_json() const;
};

// Store to store, district to store, store to district, processed in this order.
enum class Relation { ss, ds, sd };
// "ss", "ds", "sd".
std::string_view relation_name(Relation relation) noexcept;

// Rows r0..r1-1 and columns c0..c1-1 of one relation.
struct BlockSpec {
  Relation relation = Relation::ss;
  std::size_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  // "{relation}:{r0}:{r1}:{c0}:{c1}", e.g. "ss:0:40:0:40".
  std::string key() const;
  std::size_t rows() const noexcept { return r1 - r0; }
  std::size_t columns() const noexcept { return c1 - c0; }
  // Distance and duration values of the block.
  std::int64_t cells() const noexcept { return 2 * static_cast<std::int64_t>(rows() * columns()); }
  bool operator==(const BlockSpec&) const = default;
};

// Every block of the three relations in processing order (relation, then
// rows outer and columns inner); a block's index in this list is its
// ordinal, by which checkpoints name it. Block starts are multiples of `block_size`
// (at least 1); edge blocks are cut to the matrix.
std::vector<BlockSpec> plan_blocks(std::size_t stores, std::size_t districts, std::size_t block_size);

// The number of blocks plan_blocks gives, without listing them.
std::size_t planned_block_count(std::size_t stores, std::size_t districts, std::size_t block_size);

// The identifiers of a network list: the first cell of every row after the
// header that has a non-blank cell, normalised. DataCatalogError "Kimlik
// listesi boş/yinelenen kayıt içeriyor: {file name}" when the list is empty
// or holds an empty or repeated identifier; unreadable files are
// DataCatalogErrors too.
std::vector<std::string> read_roster(const fs::path& path);

// The display names of `ids` from a network master CSV keyed by `id_column`:
// "StoreName" for stores ("StoreID"), "District / Province" for districts;
// an empty text where the master has no name. Names only label messages:
// an unreadable master gives empty names, never a refusal.
std::vector<std::string> roster_names(const fs::path& master, const std::vector<std::string>& ids,
                                      const std::string& id_column);

// Rows of a district list whose "IsCandidate" value, trimmed and without
// case, is "1", "yes", "evet" or "true"; without that column, every district.
std::int64_t candidate_count(const fs::path& district_list);

// The preview for `network` with blocks of `block_size` (1..50, ValueError
// otherwise). n stores, d districts, b: ns = ceil(n / b), nd = ceil(d / b);
// ss ns x ns, ds nd x ns, sd ns x nd blocks; 2 x (n^2 + 2 n d) cells.
MatrixPreview preview_matrix_job(const NetworkSnapshot& network, std::int64_t block_size);

}  // namespace velotrasan::matrix
