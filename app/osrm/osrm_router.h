#pragma once
// The local routing-engine routes under /api/osrm: status, starting the
// desktop container product, engine start/stop/restart and logs, opening the
// managed folders, and dataset builds (submit, list, inspect, logs, cancel,
// resume, retry). Every mutating route passes the local mutation check
// (client header, loopback peer, allowed Origin) before it runs.
#include <httplib.h>

#include "app/core/config.h"
#include "app/core/http_routes.h"

namespace velotrasan::osrm {

class OsrmRuntimeManager;

// Throws HttpError 403 unless the request comes from the local UI on this
// computer: the client header, a loopback peer, and an allowed Origin when
// one is sent.
void require_local_mutation(const httplib::Request& req, const Settings& settings);

// Mounts the routes; the manager and the settings must outlive the server.
void mount_osrm_routes(http::RouteTable& routes, const Settings& settings, OsrmRuntimeManager& manager);

}  // namespace velotrasan::osrm
