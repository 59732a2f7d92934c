#pragma once
// The distance and duration matrix routes under /api/matrices: providers and
// the provider test, the preview of a computation, jobs (submit, list,
// follow, cancel, resume, retry, activate), the year's active matrix, and
// transfer packages (export of a job or of the active matrix, import of a
// raw ZIP body). POST routes and the exports require the local-UI client
// header; the import is refused on its media type and declared length
// before any body byte is read, and streamed into a file of its own.
#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "app/core/config.h"
#include "app/core/http_routes.h"
#include "app/core/models.h"

namespace velotrasan {
class NetworkCatalog;
class RunRegistry;
}  // namespace velotrasan

namespace velotrasan::matrix {

class MatrixCatalog;
class MatrixJobManager;

// Largest accepted import body: 128 MiB.
inline constexpr std::uint64_t MAX_IMPORT_UPLOAD_BYTES = 134217728;

// Body of the provider test.
struct ProviderTestRequest {
  std::optional<std::string> base_url;  // at most 300 characters
  std::string profile = "driving";      // ^[a-z0-9_-]{1,40}$
  double timeout_seconds = 10.0;        // 1..60
  static ProviderTestRequest read(const Json& j, const Json& loc, Json* errors);
};

// The two providers: the local OSRM engine and Google Maps (disabled).
OJson matrix_providers(const Settings& settings);

// Mounts the /api/matrices routes. Everything passed must outlive the server.
void mount_matrix_routes(http::RouteTable& routes, const Settings& settings, MatrixCatalog& catalog,
                         MatrixJobManager& jobs, NetworkCatalog& networks, RunRegistry& registry);

}  // namespace velotrasan::matrix
