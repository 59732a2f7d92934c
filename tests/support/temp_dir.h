#pragma once
// A temporary folder removed at the end of a test.
#include <filesystem>
#include <string>

#include "app/core/files.h"

namespace velotrasan::testing {

class TempDir {
public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("velotrasan-test-" + random_hex_id());
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() { remove_tree_quietly(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

}  // namespace velotrasan::testing
