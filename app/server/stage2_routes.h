#pragma once
// The Stage 2 source routes: GET /api/stage2/sources?year= (the year's
// Stage 1 runs that can serve as Stage 2 source) and
// GET /api/runs/{run_id}/stage2-context (whether one run can, and what a
// Stage 2 scenario may choose in it).
#include "app/core/http_routes.h"

namespace velotrasan {

class RunRegistry;

void mount_stage2_routes(http::RouteTable& routes, RunRegistry& registry);

}  // namespace velotrasan
