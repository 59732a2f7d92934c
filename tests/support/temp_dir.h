#pragma once
// A temporary folder for one test, removed with everything in it afterwards.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes raw bytes to a file in the folder (creating its parent folders)
  // and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    const auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
  }

private:
  std::filesystem::path path_;
};

}  // namespace velotrasan::testing
