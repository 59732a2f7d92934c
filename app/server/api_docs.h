#pragma once
// The API description: GET /openapi.json (OpenAPI 3.1, generated from the
// route table) and GET /docs (an offline page that renders it).
#include "app/core/http_routes.h"

namespace velotrasan {

// Title, description, version and route groups of the service's API.
http::ApiInfo service_api_info();

// Mounts /openapi.json and /docs. The document is built at the first
// request, when every router has been mounted.
void mount_api_docs(http::RouteTable& routes);

}  // namespace velotrasan
