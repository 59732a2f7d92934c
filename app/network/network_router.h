#pragma once
// The network master data routes under /api/network: template download,
// upload of a network workbook, inspection, activation and discarding of a
// batch, and the year's active network. Uploads are read and refused by the
// shared upload reader (size limits, multipart form, safe file names);
// validating and assembling the batch is the catalog's.
#include <optional>

#include <httplib.h>

#include "app/core/config.h"
#include "app/core/http_upload.h"

namespace velotrasan {

class NetworkCatalog;
class RunRegistry;

struct NetworkForm {
  int year = 0;
  std::optional<int> base_year;
  UploadedPart file;
};

// The network upload form: "year", optional "base_year", "network_file".
// Throws UploadRejected.
NetworkForm parse_network_form(const httplib::Request& req, const BodyChunkReader& read);

// Mounts the /api/network routes on `routes`. The catalog and the registry
// must outlive the server.
void mount_network_routes(http::RouteTable& routes, const Settings& settings, NetworkCatalog& catalog,
                          RunRegistry& registry);

}  // namespace velotrasan
