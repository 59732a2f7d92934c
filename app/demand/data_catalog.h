#pragma once
// DataCatalog: the demand workbooks of each planning year as managed,
// immutable data. Import batches are published once (with a revision when
// valid), a revision becomes the year's data by an explicit activation that
// moves the active pointer, and a year without a pointer falls back to the
// two workbooks of the project Data folder.
//
// A batch validated against an active network revision can only be made
// active while that network revision (identifier and network hash) is still
// active. Lock order: this catalog's lock, then the network catalog's.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/catalog_store.h"
#include "app/core/config.h"
#include "app/core/http_upload.h"
#include "app/demand/data_models.h"
#include "app/network/network_catalog.h"

namespace velotrasan {

class DataCatalog {
public:
  // Creates data/{imports,states,revisions,active,staging}.
  // With `recover_interrupted`, repairs activations cut short by a stop
  // (recover_interrupted_activations), as the service does at start-up.
  explicit DataCatalog(Settings settings, bool recover_interrupted = false);

  // Publishes the batch (sources always; the revision from `canonical` when
  // the batch names one) and returns it as stored.
  ImportBatch publish_import(const ImportBatch& batch, const std::map<DataKind, std::string>& sources,
                             const std::optional<std::map<DataKind, std::string>>& canonical);
  // Validates an uploaded pair of workbooks against the year's demand and
  // network (validate_import_pair) and publishes it as a batch, valid or
  // invalid. DataConflict when the year's network changed while the pair was
  // being validated.
  ImportBatch import_pair(int year, const UploadedPart& frequency, const UploadedPart& pallet);
  ImportBatch get_import(std::string_view batch_id);
  ImportBatch discard(std::string_view batch_id);
  // Writes the active pointer first, then the batch status (as the network
  // catalog does): a stop between the two leaves the year on the new
  // revision with its batch still "valid", which the start-up recovery sets
  // to "activated"; discard refuses a batch whose revision the pointer names.
  ActiveData activate(std::string_view batch_id);
  // The status of each year's pointed batch follows the pointer. Years whose
  // pointer or batch cannot be read are left as they are.
  void recover_interrupted_activations();
  std::optional<std::string> active_revision_id(int year);
  DemandSnapshot demand_snapshot(int year);
  std::filesystem::path resolve_demand_path(int year, DataKind kind);
  ActiveData get_active(int year);
  std::vector<int> list_active_years() const;

private:
  std::optional<Json> read_pointer(int year);
  // Checks the revision's two workbooks against its manifest (name, size,
  // SHA-256); throws DataCatalogError "{failure}{file name}" for the first
  // that differs.
  void verify_revision(int year, const std::string& revision_id, const std::string& failure);
  void set_status(std::string_view batch_id, ImportStatus status);

  Settings settings_;
  CatalogStore store_;
  NetworkCatalog network_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace velotrasan
