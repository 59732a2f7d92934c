#pragma once
// HTTP routes of the runs: list, detail, cancel and artifact download.
// Submission (POST /api/runs) is mounted with the scenario preview.
#include "app/core/http_routes.h"

namespace velotrasan {

class RunRegistry;

// GET  /api/runs                                   ?limit=1..500 (50) &status=<RunStatus>
// GET  /api/runs/{run_id}
// POST /api/runs/{run_id}/cancel                   (X-Velotrasan-Client: local-ui)
// GET  /api/runs/{run_id}/artifacts/{artifact_id}  (streamed, verified file)
// The registry must outlive the server.
void mount_run_routes(http::RouteTable& routes, RunRegistry& registry);

}  // namespace velotrasan
