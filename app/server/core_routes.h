#pragma once
#include <httplib.h>

#include "app/server/application.h"

namespace velotrasan {

// Health, years, readiness, preview, run submission and the UI index.
void mount_core_routes(httplib::Server& server, Application& app, const fs::path& web_root);

}  // namespace velotrasan
