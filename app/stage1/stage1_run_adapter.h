#pragma once
// The Stage 1 runner: builds the run's isolated workspace from the year's
// inputs (managed revisions or the older Data/ folder), calls the Stage 1
// engine script on it in a host process of its own, checks the three result
// workbooks, seals the workspace and returns the artifacts and metrics.
#include <functional>
#include <optional>

#include "app/core/config.h"
#include "app/core/runs.h"
#include "app/stage1/snapshot_manifest.h"

namespace velotrasan {

// Error of the Stage 1 adapter (missing inputs, engine outputs, ...).
VELOTRASAN_ERROR_KIND(Stage1Error, Error)

// The inputs of a year whose network is a managed revision: the thirteen
// source files and their provenance.
struct ManagedStage1Inputs {
  // Workspace-relative target ("Data/store_list_2026.csv", ...) → source file.
  std::vector<std::pair<std::string, fs::path>> files;
  fs::path district_master;  // source of fixed_depots.txt
  SnapshotProvenance provenance;  // demand fields are filled by the adapter
};

// Resolves the managed inputs of a year; nullopt when the year's network is
// not a managed revision. Throws when a managed network cannot be resolved.
using ManagedInputsResolver = std::function<std::optional<ManagedStage1Inputs>(int year)>;

// The resolver over the network and matrix catalogs of the runtime root.
ManagedInputsResolver catalog_managed_inputs(const Settings& settings);

class LegacyStage1Adapter : public Stage1Runner {
public:
  // Without a resolver, the catalogs of the runtime root are used.
  explicit LegacyStage1Adapter(Settings settings, ManagedInputsResolver managed = {});
  RunResult run_stage1(const ScenarioRequest& scenario, const fs::path& run_dir,
                       const RunCallbacks& callbacks) override;

  // The folder of our engine extension modules, put on the engine's import path.
  static fs::path engine_module_dir();

private:
  Settings settings_;
  ManagedInputsResolver managed_;
};

}  // namespace velotrasan
