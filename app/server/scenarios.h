#pragma once
// Scenario preview: whether a Stage 1 or Stage 2 scenario is valid and
// executable with the year's inputs, which parameters apply, which files it
// reads, and which constraints and warnings the user should see.
#include <functional>

#include "app/core/config.h"
#include "app/core/models.h"
#include "app/server/readiness.h"

namespace velotrasan {

class RunRegistry;

// Whether the Stage 2 route engine's host can load its solver.
using SolverProbe = std::function<bool()>;
// The default probe asks the engine interpreter whether our route engine
// module imports.
SolverProbe default_solver_probe(const Settings& settings);

// Never fails for a scenario that passed its record rules.
ScenarioPreview preview_scenario(const Settings& settings, const ScenarioRequest& scenario, RunRegistry& registry,
                                 ReadinessSources& sources, const SolverProbe& solver_available);
ScenarioPreview preview_scenario(const Settings& settings, const ScenarioRequest& scenario, RunRegistry& registry);

// 1 − pallet_weight, rounded to 10 decimal places.
double frequency_weight(double pallet_weight);

}  // namespace velotrasan
