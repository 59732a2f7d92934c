#pragma once
// The demand data routes under /api/data: template download, upload of a
// pair of demand workbooks, inspection, activation and discarding of a
// batch, and the year's active demand.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/http_upload.h"

namespace velotrasan {

class DataCatalog;
class RunRegistry;

struct ImportForm {
  int year = 0;
  UploadedPart frequency;
  UploadedPart pallet;
};

// The demand upload form: "year", "frequency_file", "pallet_file".
// Throws UploadRejected.
ImportForm parse_import_form(const httplib::Request& req, const http::BodyChunkReader& read);

// Mounts the /api/data demand routes on `routes`. The catalog and the
// registry must outlive the server.
void mount_data_routes(http::RouteTable& routes, const Settings& settings, DataCatalog& catalog,
                       RunRegistry& registry);

}  // namespace velotrasan
