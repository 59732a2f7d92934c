#pragma once
#include "app/core/http_routes.h"

#include "app/server/application.h"

namespace velotrasan {

// Health, years, readiness, preview, run submission and the UI index.
void mount_core_routes(http::RouteTable& routes, Application& app, const fs::path& web_root);

}  // namespace velotrasan
