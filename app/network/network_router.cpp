/*
 * Exposes the network master-data catalog over HTTP: a template workbook download, upload of a
 * workbook as an import batch, reading and discarding a batch, activating it, and reading a year's
 * active network. Uploads first pass parse_network_form, which allows exactly the fields year and
 * base_year and the single file network_file, and which checks that both years are four digits in
 * 2000–2100 before the catalog sees them. Catalog and template errors that mean the request cannot
 * be served, such as a base year with no network, are turned into HTTP 422 here. Activation runs
 * inside the run registry's data mutation guard for the batch's year.
 */
#include "app/network/network_router.h"

#include <algorithm>
#include <map>

#include "app/core/http.h"
#include "app/core/http_upload.h"
#include "app/core/runs.h"
#include "app/network/network_catalog.h"
#include "app/network/network_templates.h"

namespace velotrasan {

namespace {

// "year" / "base_year": exactly four digits.
int four_digit_year(const std::string& name, const std::string& text) {
  // Only four ASCII digits pass, so "+202", " 2024" and "20245" are refused here, and std::stoi
  // cannot throw afterwards; "0999" passes this check and is refused by the range check in
  // parse_network_form.
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw UploadRejected(name + " dört basamaklı bir sayı olmalıdır.");
  return std::stoi(text);
}

}  // namespace

NetworkForm parse_network_form(const httplib::Request& req, const BodyChunkReader& read) {
  // The field and file names given here are the ones the form reader accepts; the checks below
  // still require year and reject any other field name.
  UploadForm form = read_upload_form(req, read, {"year", "base_year"}, {"network_file"});
  // Passes only when year is present and every field present is year or base_year.
  const bool fields_ok = form.fields.count("year") &&
                         std::all_of(form.fields.begin(), form.fields.end(),
                                     [](const auto& f) { return f.first == "year" || f.first == "base_year"; });
  // Exactly one file, and it must be network_file; a second file or a wrongly named one fails
  // here.
  if (!fields_ok || form.files.size() != 1 || !form.files.count("network_file"))
    throw UploadRejected("year ve network_file zorunludur; base_year isteğe bağlıdır.");
  NetworkForm out;
  out.year = four_digit_year("year", form.fields.at("year"));
  if (auto it = form.fields.find("base_year"); it != form.fields.end()) out.base_year = four_digit_year("base_year", it->second);
  // The same 2000–2100 range the catalog records accept, checked here so an out-of-range year is
  // refused as an upload error.
  auto in_range = [](int y) { return y >= 2000 && y <= 2100; };
  if (!in_range(out.year) || (out.base_year && !in_range(*out.base_year)))
    throw UploadRejected("Yıl ve baz yıl 2000–2100 aralığında olmalıdır.");
  // The content is moved out because the form is not used again.
  out.file = std::move(form.files.at("network_file"));
  return out;
}

void mount_network_routes(http::RouteTable& routes, const Settings& settings, NetworkCatalog& catalog,
                          RunRegistry& registry) {
  const char* TAG = "ağ ana verisi";
  // These documentation values are shared by several routes below.
  const http::ParamDoc import_id{"import_id", "İçe aktarma kimliği."};
  const http::AnswerDoc not_found{404, "İçe aktarma kaydı bulunamadı veya kimlik geçersiz."};
  const http::AnswerDoc conflict{409, "Katalog hatası veya çakışma."};

  routes.get("/api/network/templates/{year}",
             {.tag = TAG,
              .summary = "Ağ şablonu",
              .description = "Yılın ağ ana verisi şablonu; base_year verilirse o yılın ağıyla önceden doldurulur.",
              .path_params = {http::year_parameter()},
              .query = {http::year_parameter("base_year", false)},
              .answers = {{200, "Şablon çalışma kitabı.", nullptr, XLSX_MEDIA_TYPE},
                          {422, "Yıl aralık dışında veya şablon kurulamıyor."}}},
             [&settings](const httplib::Request& req, httplib::Response& res) {
               const int year = http::path_year(req.matches[1]);
               std::optional<int> base_year;
               // base_year is read only when present, so the query_integer default of 0 is never
               // used; its bounds 2000–2100 refuse anything outside the range.
               if (req.has_param("base_year"))
                 base_year = static_cast<int>(http::query_integer(req, "base_year", 0, 2000, 2100));
               std::pair<std::string, std::string> workbook;
               // The template build's not-found, value and catalog errors all become 422, matching
               // the route's documentation; any other exception passes through unchanged.
               try {
                 workbook = build_network_template(settings, year, base_year);
               } catch (const NotFoundError& e) {
                 throw HttpError(422, e.what());
               } catch (const ValueError& e) {
                 throw HttpError(422, e.what());
               } catch (const DataCatalogError& e) {
                 throw HttpError(422, e.what());
               }
               res.status = 200;
               // The workbook comes back as an attachment named by the first element of the pair,
               // and no-store keeps a copy of the network data out of caches.
               res.set_header("Content-Disposition", http::attachment_disposition(workbook.first));
               res.set_header("Cache-Control", "private, no-store");
               res.set_header("X-Content-Type-Options", "nosniff");
               res.set_content(workbook.second, XLSX_MEDIA_TYPE);
             });

  post_upload(routes, "/api/network/imports",
              {.tag = TAG,
               .summary = "Ağ çalışma kitabını yükle",
               .description = "Ağ çalışma kitabı doğrulanır ve bir içe aktarma kaydı olarak saklanır (geçerli veya "
                              "geçersiz).",
               .body = upload_schema({"year"}, {"network_file"}, {"base_year"}),
               .body_media_type = "multipart/form-data",
               .answers = {{201, "İçe aktarma kaydı.", http::record_schema<NetworkImportBatch>()},
                           {413, "Yükleme boyut sınırını aşıyor."},
                           {422, "Yükleme reddedildi (içerik türü multipart/form-data değil, form alanları veya "
                                 "dosya geçersiz) veya baz yılın ağı yok."},
                           conflict}},
              [&catalog](const httplib::Request& req, httplib::Response& res, const BodyChunkReader& read) {
                // The form is checked before the catalog is called, so a rejected upload never
                // creates a batch.
                NetworkForm form = parse_network_form(req, read);
                NetworkImportBatch batch;
                try {
                  // A workbook that fails validation still gives a batch with status 201; only its
                  // validation.valid tells the two apart.
                  batch = catalog.import_workbook(form.year, form.base_year, form.file.filename, form.file.content);
                } catch (const NotFoundError& e) {
                  throw HttpError(422, e.what());  // the base year has no network
                }
                http::send_json(res, 201, batch.to_json());
              });

  routes.get("/api/network/imports/{import_id}",
             {.tag = TAG,
              .summary = "İçe aktarma kaydı",
              .path_params = {import_id},
              .answers = {{200, "İçe aktarma kaydı.", http::record_schema<NetworkImportBatch>()}, not_found, conflict}},
             [&catalog](const httplib::Request& req, httplib::Response& res) {
               http::send_json(res, 200, catalog.get_import(req.matches[1].str()).to_json());
             });

  routes.post_local("/api/network/imports/{import_id}/activate",
                    {.tag = TAG,
                     .summary = "İçe aktarmayı etkinleştir",
                     .description = "Geçerli bir ağ içe aktarmasını yılın etkin ağı yapar.",
                     .path_params = {import_id},
                     .answers = {{200, "Yılın etkin ağı.", http::record_schema<ActiveNetwork>()},
                                 not_found,
                                 {409, "Çakışma, yılın çalışan işleri veya katalog hatası."}}},
                    [&catalog, &registry](const httplib::Request& req, httplib::Response& res, const std::string&) {
                      // The batch is read first to learn its year, so an unknown id fails before
                      // the guard is entered, and the guard is held for the year the activation
                      // changes.
                      const std::string id = req.matches[1];
                      const int year = catalog.get_import(id).year;
                      // The route's 409 answer lists running jobs of the year as one cause, which
                      // this guard is what produces.
                      ActiveNetwork active = registry.data_mutation_guard(year, [&] { return catalog.activate(id); });
                      http::send_json(res, 200, active.to_json());
                    });

  routes.post_local("/api/network/imports/{import_id}/discard",
                    {.tag = TAG,
                     .summary = "İçe aktarmayı at",
                     .path_params = {import_id},
                     .answers = {{200, "Atılan içe aktarma kaydı.", http::record_schema<NetworkImportBatch>()},
                                 not_found, conflict}},
                    [&catalog](const httplib::Request& req, httplib::Response& res, const std::string&) {
                      // Discard is not wrapped in the mutation guard; activation is the only route
                      // here that changes a year's active network.
                      http::send_json(res, 200, catalog.discard(req.matches[1].str()).to_json());
                    });

  routes.get("/api/network/active/{year}",
             {.tag = TAG,
              .summary = "Yılın etkin ağı",
              .path_params = {http::year_parameter()},
              .answers = {{200, "Yılın etkin ağı.", http::record_schema<ActiveNetwork>()},
                          {422, "Yıl 2000–2100 aralığında olmalıdır."},
                          conflict}},
             [&catalog](const httplib::Request& req, httplib::Response& res) {
               // http::path_year reads the year from the path, and the route documents 422 for a
               // year outside 2000–2100.
               http::send_json(res, 200, catalog.get_active(http::path_year(req.matches[1])).to_json());
             });
}

}  // namespace velotrasan
