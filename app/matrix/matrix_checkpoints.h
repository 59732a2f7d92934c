#pragma once
// The checkpointed blocks of a matrix job, stored compactly. The job state
// lists the finished blocks as ranges of their ordinals in the job's block
// plan ("completed_block_ranges": [[first, end), ...]); the hash of every
// finished block lies in the job's block hash file, 32 raw SHA-256 bytes at
// 32 x ordinal, written in place and forced to disk before the state that
// lists the block. A state file is therefore small and its rewrite cheap,
// whatever the number of blocks.
//
// Older state files keep one entry per block ("completed_blocks": {key:
// hash}); they are read as they are and converted at their next checkpoint.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/models.h"

namespace velotrasan::matrix {

namespace fs = std::filesystem;

// Hash (64 hex) of every block of a plan by ordinal; empty while the block is
// still to compute.
class BlockHashes {
public:
  explicit BlockHashes(std::size_t block_count = 0) : hashes_(block_count) {}

  std::size_t block_count() const noexcept { return hashes_.size(); }
  std::size_t completed() const noexcept { return completed_; }
  bool done(std::size_t ordinal) const { return !hashes_.at(ordinal).empty(); }
  const std::string& hash(std::size_t ordinal) const { return hashes_.at(ordinal); }
  // DataCatalogError "Matris işi checkpoint kaydı geçersiz." for an ordinal
  // outside the plan, "Matris blok checkpoint karması geçersiz." for a hash
  // that is not 64 hex.
  void set(std::size_t ordinal, const std::string& hash);

  // [[first, end), ...] of the finished blocks, ascending.
  OJson ranges() const;
  // The finished ordinals of `ranges`: ascending, disjoint, non-empty,
  // integer ranges within the plan, else DataCatalogError "Matris işi
  // checkpoint kaydı geçersiz.".
  static std::vector<std::size_t> ordinals(const OJson& ranges, std::size_t block_count);

  // The hashes of the finished `ordinals` from the block hash file; a file
  // too short or missing is a DataCatalogError "Matris işi checkpoint kaydı
  // geçersiz.".
  static BlockHashes read(const fs::path& file, std::size_t block_count, const std::vector<std::size_t>& ordinals);
  // Writes the hashes of `ordinals` into the block hash file in place and
  // forces it to disk.
  void write(const fs::path& file, const std::vector<std::size_t>& ordinals) const;

private:
  std::vector<std::string> hashes_;
  std::size_t completed_ = 0;
};

}  // namespace velotrasan::matrix
