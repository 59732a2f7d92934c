#include "app/demand/data_router.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

#include "app/core/files.h"
#include "app/core/http.h"
#include "app/core/runs.h"
#include "app/core/text.h"
#include "app/demand/data_catalog.h"
#include "app/demand/data_templates.h"
#include "app/demand/data_validation.h"
#include "app/network/network_catalog.h"

namespace velotrasan {

namespace {

// (status or "missing", revision identifier, network hash) of the year.
using NetworkIdentity = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;

NetworkIdentity network_identity(const Settings& settings, int year) {
  auto snapshot = NetworkCatalog(settings).network_snapshot(year, false);
  if (!snapshot) return {"missing", std::nullopt, std::nullopt};
  return {snapshot->status, snapshot->revision_id, snapshot->network_hash};
}

ImportFileInfo file_info(const UploadedPart& part) {
  return ImportFileInfo{part.filename, static_cast<std::int64_t>(part.content.size()), sha256_bytes(part.content)};
}

DataKind path_kind(const std::string& text) {
  if (text == "frequency") return DataKind::frequency;
  if (text == "pallet") return DataKind::pallet;
  throw RecordValidationError(Json::array({Json{{"type", "enum"},
                                                {"loc", Json::array({"path", "kind"})},
                                                {"msg", "Input should be 'frequency' or 'pallet'"},
                                                {"input", text},
                                                {"ctx", Json{{"expected", "'frequency' or 'pallet'"}}}}}));
}

}  // namespace

ImportForm parse_import_form(const httplib::Request& req, const http::BodyChunkReader& read) {
  UploadForm upload = read_upload_form(req, read, {"year"}, {"frequency_file", "pallet_file"});
  if (upload.fields.size() != 1 || !upload.fields.count("year") || upload.files.size() != 2 ||
      !upload.files.count("frequency_file") || !upload.files.count("pallet_file"))
    throw UploadRejected("year, frequency_file ve pallet_file alanları birlikte zorunludur.");
  ImportForm form;
  form.year = form_year(upload.fields["year"]);
  form.frequency = std::move(upload.files["frequency_file"]);
  form.pallet = std::move(upload.files["pallet_file"]);
  return form;
}

// ---- routes ---------------------------------------------------------------------------

void mount_data_routes(httplib::Server& server, const Settings& settings, DataCatalog& catalog,
                       RunRegistry& registry) {
  server.Get(R"(/api/data/templates/([^/]+)/([^/]+))",
             [&settings](const httplib::Request& req, httplib::Response& res) {
               const int year = http::path_year(req.matches[1]);
               const DataKind kind = path_kind(req.matches[2]);
               std::pair<std::string, std::string> workbook;
               try {
                 workbook = build_template(settings, year, kind);
               } catch (const DataCatalogError&) {
                 throw;
               } catch (const NotFoundError& e) {
                 throw HttpError(422, e.what());
               } catch (const ValueError& e) {
                 throw HttpError(422, e.what());
               }
               res.status = 200;
               res.set_header("Content-Disposition", http::attachment_disposition(workbook.first));
               res.set_content(workbook.second, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
             });

  auto upload = [&settings, &catalog](const httplib::Request& req, httplib::Response& res,
                                      const BodyChunkReader& read) {
    http::require_local_client(req);
    answering_rejections(res, [&] {
      ImportForm form = parse_import_form(req, read);
      const NetworkIdentity before = network_identity(settings, form.year);
      const DemandSnapshot baseline = catalog.demand_snapshot(form.year);
      ValidationOutcome outcome =
          validate_import_pair(settings, form.year, form.frequency.content, form.pallet.content, baseline.paths);
      const NetworkIdentity after = network_identity(settings, form.year);
      if (after != before)
        throw DataConflict(
            "Ağ ana verisi talep dosyaları doğrulanırken değişti. Güncel ağ üzerinden yeniden yükleyin.");

      ImportBatch batch;
      batch.id = random_hex_id();
      batch.year = form.year;
      const bool valid = outcome.validation.valid;
      if (valid) batch.revision_id = random_hex_id();
      batch.status = valid ? ImportStatus::valid : ImportStatus::invalid;
      batch.created_at = utc_now();
      batch.updated_at = batch.created_at;
      batch.base_revision_id = baseline.revision_id;
      if (std::get<0>(after) == "active") {
        batch.base_network_revision_id = std::get<1>(after);
        batch.base_network_hash = std::get<2>(after);
      }
      batch.files["frequency"] = file_info(form.frequency);
      batch.files["pallet"] = file_info(form.pallet);
      batch.validation = std::move(outcome.validation);
      std::optional<std::map<DataKind, std::string>> canonical;
      if (valid) canonical = std::move(outcome.canonical_files);
      ImportBatch stored = catalog.publish_import(
          batch, {{DataKind::frequency, form.frequency.content}, {DataKind::pallet, form.pallet.content}}, canonical);
      http::send_json(res, 201, stored.to_json());
    });
  };
  // With a body: the client header is checked before any byte of it is read.
  server.Post("/api/data/imports", [upload](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    upload(req, res, [&reader](const httplib::ContentReceiver& receiver) { return reader(receiver); });
  });
  server.Post("/api/data/imports",
              [upload](const httplib::Request& req, httplib::Response& res) { upload(req, res, nullptr); });

  server.Get(R"(/api/data/imports/([^/]+))", [&catalog](const httplib::Request& req, httplib::Response& res) {
    http::send_json(res, 200, catalog.get_import(req.matches[1].str()).to_json());
  });

  http::post_local(server, R"(/api/data/imports/([^/]+)/activate)",
                   [&catalog, &registry](const httplib::Request& req, httplib::Response& res, const std::string&) {
                     const std::string id = req.matches[1];
                     const int year = catalog.get_import(id).year;
                     ActiveData active = registry.data_mutation_guard(year, [&] { return catalog.activate(id); });
                     http::send_json(res, 200, active.to_json());
                   });

  http::post_local(server, R"(/api/data/imports/([^/]+)/discard)",
                   [&catalog](const httplib::Request& req, httplib::Response& res, const std::string&) {
                     http::send_json(res, 200, catalog.discard(req.matches[1].str()).to_json());
                   });

  server.Get(R"(/api/data/active/([^/]+))", [&catalog](const httplib::Request& req, httplib::Response& res) {
    http::send_json(res, 200, catalog.get_active(http::path_year(req.matches[1])).to_json());
  });
}

}  // namespace velotrasan
