#pragma once
// Clean-up at start-up of what a killed service leaves under its runtime
// root. Runs while the instance lock is held, before anything else writes.
#include <cstddef>

#include "app/core/config.h"

namespace velotrasan {

// Removes, and only inside the runtime root (links are not followed):
//   - temporaries of the write disciplines (".{name}.{32 hex}.tmp") in the
//     root, in runs/ and in data/, at any depth;
//   - write probes of the health check ("health-*.tmp") in the root;
//   - staging folders "{prefix}-{32 hex}" of the catalogs (a "staging"
//     folder below data/, and its "uploads" and "exports" folders, where
//     files "{32 hex}.{extension}" go too);
//   - everything in the service's temporary folder (temp_dir()).
// Failures are ignored (a leftover that cannot be removed stays). Returns
// the number of entries removed.
std::size_t sweep_runtime_leftovers(const Settings& settings);

}  // namespace velotrasan
