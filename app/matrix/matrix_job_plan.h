#pragma once
// What a matrix job will compute for a network, before it is submitted: the
// store and district rosters read from the network lists, the number of
// candidate districts, and the preview of shapes, blocks and cells.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// The identifiers of a network list: the first cell of every row after the
// header that has a non-blank cell, normalised. DataCatalogError "Kimlik
// listesi boş/yinelenen kayıt içeriyor: {file name}" when the list is empty
// or holds an empty or repeated identifier; unreadable files are
// DataCatalogErrors too.
std::vector<std::string> read_roster(const fs::path& path);

// Rows of a district list whose "IsCandidate" value, trimmed and without
// case, is "1", "yes", "evet" or "true"; without that column, every district.
std::int64_t candidate_count(const fs::path& district_list);

// The preview for `network` with blocks of `block_size` (1..50, ValueError
// otherwise). n stores, d districts, b: ns = ceil(n / b), nd = ceil(d / b);
// ss ns x ns, ds nd x ns, sd ns x nd blocks; 2 x (n^2 + 2 n d) cells.
MatrixPreview preview_matrix_job(const NetworkSnapshot& network, std::int64_t block_size);

}  // namespace velotrasan::matrix
