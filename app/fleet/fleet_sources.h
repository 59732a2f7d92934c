#pragma once
// The source of a fleet plan: one successful Stage 2 route run. Its whole
// chain of files is verified (the route artifact, the parent Stage 1 run's
// schema 2 snapshot manifest and the Stage 2 run's copies of the data
// files), sealed into an OperationSourceBinding to which operation
// workbooks and revisions are bound, and copied, verified once more, into a
// fleet run's own workspace before planning starts. The operation scope
// (centres, visited stores, largest route load) feeds the operation
// template and its validation.
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "app/core/errors.h"
#include "app/core/models.h"
#include "app/fleet/fleet_models.h"
#include "app/fleet/fleet_operation_models.h"
#include "app/stage1/snapshot_manifest.h"

namespace velotrasan {

namespace fs = std::filesystem;
class RunRegistry;

// A Stage 2 run that cannot serve as a fleet source; the message says why.
VELOTRASAN_ERROR_KIND(FleetSourceError, ValueError)
// The operation scope of a source cannot be read (answered 409, never 500).
VELOTRASAN_ERROR_KIND(FleetScopeError, ConflictError)

// A number read leniently from a metric or a CSV cell: decimal text, trimmed,
// an optional "+"; nullopt for anything else, empty text included.
std::optional<double> number_text(std::string_view text);

// The data files a fleet plan needs from its source, in order.
std::vector<std::string> fleet_required_data_names(int year);

// A verified fleet source. Immutable once built.
struct FleetSourceContext {
  RunPublic record;              // the Stage 2 run
  fs::path run_directory;        // <runs>/<stage2 run>
  RunArtifact route_artifact;    // kind stage2_routes, verified
  fs::path route_path;           // the route file (after staging: the fleet run's copy)
  fs::path data_directory;       // the run's workspace/Data (after staging: the fleet run's copy)
  std::string month;             // "YYYY-MM"
  SnapshotProvenance provenance;  // of the parent Stage 1 snapshot; matrix_hash identifies the matrices
  // The Stage 1 manifest entries of the eleven data files, in the order of
  // fleet_required_data_names; `path` is the verified Stage 2 copy.
  std::vector<VerifiedSnapshotFile> verified_data_files;
};

// Checks the run, its route artifact, its Stage 1 parent's snapshot and its
// data copies, in this order; the first failure is a FleetSourceError.
FleetSourceContext validate_fleet_source(RunRegistry& registry, const std::string& run_id, int year);

// The source of a fleet scenario (stage "fleet" naming a source run, else
// "Gecersiz filo senaryosu."), validated for the scenario's year.
FleetSourceContext validate_fleet_scenario_source(RunRegistry& registry, const ScenarioRequest& scenario);

// Every successful Stage 2 run of the year among the registry's 500 most
// recent successful runs, newest first: route runs that pass validation are
// eligible, the others (summary runs included) are listed with the reason.
FleetSourcesResponse list_fleet_sources(RunRegistry& registry, int year);

// The binding the source's operation workbooks and revisions are sealed to.
OperationSourceBinding operation_source_binding(const FleetSourceContext& context);

// The context's run as an eligible source item.
FleetSourceItem fleet_source_item(const FleetSourceContext& context);

// Copies the route file and the eleven data files into
// <workspace>/source_snapshot/{Results,Data}/, each verified before, while
// and after copying and read back, and writes source_snapshot/manifest.json
// (canonical JSON). The folders must not exist yet. Returns the context
// with route_path and data_directory pointing at the copies.
FleetSourceContext stage_fleet_source_snapshot(const FleetSourceContext& context, const fs::path& workspace);

// What the operation workbook of a source covers.
struct OperationScope {
  std::vector<std::pair<std::string, std::string>> centres;  // identifier → name, route-file order
  std::map<std::string, std::string> stores;                  // visited identifier → name, ascending
  double largest_route_pallets = 0.0;                         // largest pallet total of one route
};
// Reads the scope from the source's route file and store list. Throws
// FleetScopeError.
OperationScope operation_scope(const FleetSourceContext& context);

}  // namespace velotrasan
