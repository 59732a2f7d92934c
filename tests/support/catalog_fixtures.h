#pragma once
// Small fixtures for the catalog tests: a project and runtime root in a
// temporary folder, canonical network files and batch records.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/network/network_catalog.h"
#include "tests/support/temp_dir.h"

namespace velotrasan::testing {

inline Settings catalog_settings(const TempDir& dir) {
  Settings s;
  s.project_root = dir.path() / "project";
  s.runtime_root = dir.path() / "runtime";
  std::filesystem::create_directories(s.data_dir());
  return s;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  atomic_write_bytes(path, text);
}

// A small network: `stores` stores (the last one inactive when `with_inactive`)
// and two districts. Files as written by the network validation: UTF-8 with a
// byte-order mark, LF line ends.
struct NetworkFiles {
  std::string store_master, district_master, store_list, district_list;
  std::map<std::string, std::string> by_key() const {
    return {{"store_master", store_master},
            {"district_master", district_master},
            {"store_list", store_list},
            {"district_list", district_list}};
  }
};

inline NetworkFiles small_network(int stores = 3, const std::string& tag = "") {
  const std::string bom = "\xEF\xBB\xBF";
  std::string header = "StoreID,StoreName,Province,District,Latitude,Longitude,IsActive,OpenDate,CloseDate\n";
  std::string all = bom + header, active = bom + header;
  for (int i = 1; i <= stores; ++i) {
    bool is_active = i < stores || stores == 1;
    std::string row = "S" + std::to_string(i) + ",\"Mağaza " + std::to_string(i) + tag + ", Merkez\",İstanbul,Kadıköy,40." +
                      std::to_string(i) + ",29.0" + std::to_string(i) + "," + (is_active ? "1" : "0") +
                      ",2020-01-01,\n";
    all += row;
    if (is_active) active += row;
  }
  std::string districts = bom + "DistrictID,Province,District,Latitude,Longitude,IsCandidate,IsFixed\n" +
                          "D1,İstanbul,Kadıköy,40.98,29.03,1,1\n" + "D2,Ankara,Çankaya,39.9,32.85,1,0\n";
  return {all, districts, active, districts};
}

inline NetworkImportBatch network_batch(int year, bool valid, std::optional<std::string> base_revision,
                                        std::int64_t active_stores = 2) {
  NetworkImportBatch b;
  b.id = random_hex_id();
  b.year = year;
  b.status = valid ? ImportStatus::valid : ImportStatus::invalid;
  b.created_at = utc_now();
  b.updated_at = b.created_at;
  b.base_revision_id = std::move(base_revision);
  if (valid) b.revision_id = random_hex_id();
  b.file = NetworkFileInfo{"ag.xlsx", 4, sha256_bytes("xlsx")};
  b.validation.valid = valid;
  b.validation.summary.store_count = active_stores + 1;
  b.validation.summary.active_store_count = active_stores;
  b.validation.summary.district_count = 2;
  if (!valid) b.validation.errors.push_back(NetworkValidationIssue{"missing_column", "Sütun eksik.", "Mağazalar"});
  return b;
}

// Publishes and activates a network; returns the batch.
inline NetworkImportBatch activate_network(NetworkCatalog& catalog, int year, const NetworkFiles& files,
                                           std::optional<std::string> base_revision = std::nullopt) {
  NetworkImportBatch batch = network_batch(year, true, std::move(base_revision));
  catalog.publish_import(batch, "xlsx", files.by_key());
  catalog.activate(batch.id);
  return batch;
}

// Runs `body` in a child process that ends abruptly (without clean-up) at
// the last of the named points, once the earlier ones were passed in order
// (e.g. {"before_state_write", "exclusive_write_created"}: inside the state
// file's write); returns true when the child stopped there.
inline bool crash_at(const std::vector<std::string>& points, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto next = std::make_shared<std::size_t>(0);
    set_catalog_fault_hook([points, next](std::string_view at) {
      if (at != points[*next]) return;
      if (++*next == points.size()) ::_exit(42);
    });
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

inline bool crash_at(const std::string& point, const std::function<void()>& body) {
  return crash_at(std::vector<std::string>{point}, body);
}

// Entries directly below a folder.
inline std::size_t entry_count(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Identifiers that must be refused before any path is built from them.
inline const std::vector<std::string>& path_shaped_ids() {
  static const std::vector<std::string> ids = {
      "../x", "a/b", "..", "", std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
      "../../../../../../../../tmp/evil", "0123456789abcdef0123456789abcde/", std::string(16, 'a') + "\\" + std::string(15, 'a'),
      std::string(32, 'g')};
  return ids;
}

template <class E, class F>
std::string error_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace velotrasan::testing
