#pragma once
// NetworkCatalog: managed, immutable network revisions per year (four
// canonical CSV files sealed by the network hash), their import batches and
// active pointers, and the fallback to the store and district lists of the
// project Data folder, from which the two master files are built once per
// distinct set of source contents.
//
// Every read of an active revision re-verifies its files against the
// manifest and the network hash (file digests through sha256_file_cached, so
// an unchanged file is not hashed twice). One re-entrant lock per instance;
// several instances over the same folders stay safe through the storage
// discipline of catalog_store.h. The network catalog never takes a demand
// catalog lock.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/catalog_store.h"
#include "app/core/config.h"
#include "app/network/network_models.h"

namespace velotrasan {

class NetworkCatalog {
public:
  // Creates data/network/{imports,states,revisions,active,staging,legacy};
  // with `recover_interrupted`, repairs activations cut short by a stop
  // (recover_interrupted_activations), as the service does at start-up.
  explicit NetworkCatalog(Settings settings, bool recover_interrupted = false);

  // The year's network: the verified active revision, else the Data folder
  // lists with materialised master files. Without a network: with `require`
  // NotFoundError "Ağ ana veri listesi bulunamadı: ...", else nullopt.
  std::optional<NetworkSnapshot> network_snapshot(int year, bool require = true);
  std::optional<std::string> active_revision_id(int year);

  // `canonical`: file key → bytes (the four keys for a batch with a revision).
  NetworkImportBatch publish_import(const NetworkImportBatch& batch, std::string_view workbook,
                                    const std::optional<std::map<std::string, std::string>>& canonical);
  // Validates an uploaded workbook and publishes it as a batch (valid or
  // invalid). The comparison network is the base year's when one is given
  // (NotFoundError when that year has no network), else the year's own when
  // it has one. The year's active revision is read before the validation
  // starts and recorded as the batch's base revision, so that an activation
  // made while the workbook was being validated makes activate() refuse the
  // batch.
  NetworkImportBatch import_workbook(int year, std::optional<int> base_year, const std::string& file_name,
                                     std::string_view content);
  NetworkImportBatch get_import(std::string_view batch_id);
  NetworkImportBatch discard(std::string_view batch_id);
  // Writes the active pointer first, then the batch status: the pointer is
  // what every reader follows, so a stop between the two leaves the year on
  // the new revision with its batch still "valid", which the start-up
  // recovery sets to "activated". Discard refuses a batch whose revision the
  // pointer names, whatever its status says.
  ActiveNetwork activate(std::string_view batch_id);
  // The status of each year's pointed batch follows the pointer: a batch
  // whose revision is active but whose status is not "activated" is set so.
  // Years whose pointer or batch cannot be read are left as they are (every
  // read of such a year reports the damage).
  void recover_interrupted_activations();
  ActiveNetwork get_active(int year);
  std::vector<int> list_active_years() const;

  // Folder of the materialised master files of the year's Data lists.
  fs::path legacy_dir() const;

private:
  struct Pointer {
    int year = 0;
    std::string revision_id;
    std::string source_import_id;
    std::string activated_at;
    std::string network_hash;
    std::int64_t store_count = 0;
    std::int64_t district_count = 0;
  };
  struct VerifiedRevision {
    fs::path folder;
    Json manifest;
    std::string network_hash;
    std::vector<std::pair<std::string, FileDigest>> files;  // hash order
  };

  std::optional<Pointer> read_active_pointer(int year);
  VerifiedRevision verified_revision(int year, const std::string& revision_id);
  VerifiedRevision verified_active(int year, const Pointer& pointer);
  std::optional<NetworkSnapshot> legacy_snapshot(int year, bool require);
  fs::path materialize_legacy_master(int year, const fs::path& store_list, const fs::path& district_list);
  void set_status(std::string_view batch_id, ImportStatus status);

  Settings settings_;
  CatalogStore store_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace velotrasan
