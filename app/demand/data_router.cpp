/*
 * Parses the demand upload form and mounts the /api/data routes, each handler turning a request
 * into one catalog or template call and sending the result as JSON or as a workbook. Path
 * parameters are read positionally from the route's regex matches, in placeholder order. Errors
 * are thrown rather than written to the response: a validation error for a bad kind, HttpError 422
 * for template failures, and catalog errors as they come. Activation runs inside the run
 * registry's guard for the batch's year.
 */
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

namespace velotrasan {

namespace {

// Only the two exact lower-case names are accepted; anything else is thrown as a one-entry
// RecordValidationError located at path.kind, so it is reported like a failing record field.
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
  // The check below requires exactly the year field and the two file fields, so a missing part, or
  // any extra part that reaches the maps, ends in UploadRejected.
  UploadForm upload = read_upload_form(req, read, {"year"}, {"frequency_file", "pallet_file"});
  if (upload.fields.size() != 1 || !upload.fields.count("year") || upload.files.size() != 2 ||
      !upload.files.count("frequency_file") || !upload.files.count("pallet_file"))
    throw UploadRejected("year, frequency_file ve pallet_file alanları birlikte zorunludur.");
  ImportForm form;
  // The file parts are moved out of upload, which is not used afterwards.
  form.year = form_year(upload.fields["year"]);
  form.frequency = std::move(upload.files["frequency_file"]);
  form.pallet = std::move(upload.files["pallet_file"]);
  return form;
}

// ---- routes ---------------------------------------------------------------------------

void mount_data_routes(http::RouteTable& routes, const Settings& settings, DataCatalog& catalog,
                       RunRegistry& registry) {
  using http::AnswerDoc;
  const char* TAG = "veri";
  const http::ParamDoc import_id{"import_id", "İçe aktarma kimliği."};
  const AnswerDoc not_found{404, "İçe aktarma kaydı bulunamadı veya kimlik geçersiz."};
  const AnswerDoc conflict{409, "Katalog hatası veya çakışma."};

  routes.get("/api/data/templates/{year}/{kind}",
             {.tag = TAG,
              .summary = "Talep şablonu",
              .description = "Yılın mağaza listesinden doldurulmuş frekans veya palet şablonu.",
              .path_params = {http::year_parameter(),
                              {"kind", "Şablon türü.", http::OJson{{"type", "string"}, {"enum", {"frequency", "pallet"}}}}},
              .answers = {{200, "Şablon çalışma kitabı.", nullptr, XLSX_MEDIA_TYPE},
                          {422, "Yıl aralık dışında veya mağaza listesi kullanılamıyor."}}},
             [&settings](const httplib::Request& req, httplib::Response& res) {
               // matches[1] and matches[2] hold the year and kind placeholders in order; path_year
               // and path_kind validate them before any workbook is built.
               const int year = http::path_year(req.matches[1]);
               const DataKind kind = path_kind(req.matches[2]);
               std::pair<std::string, std::string> workbook;
               // The DataCatalogError clause comes first and rethrows unchanged, so such an error
               // keeps its own handling even if it also derives from one of the types below;
               // NotFoundError and ValueError from build_template become 422, the documented
               // answer for a bad year or an unusable store list.
               try {
                 workbook = build_template(settings, year, kind);
               } catch (const DataCatalogError&) {
                 throw;
               } catch (const NotFoundError& e) {
                 throw HttpError(422, e.what());
               } catch (const ValueError& e) {
                 throw HttpError(422, e.what());
               }
               // The pair holds the download file name first and the workbook bytes second.
               res.status = 200;
               res.set_header("Content-Disposition", http::attachment_disposition(workbook.first));
               res.set_content(workbook.second, XLSX_MEDIA_TYPE);
             });

  // The client header is checked before any byte of the body is read.
  post_upload(routes, "/api/data/imports",
              {.tag = TAG,
               .summary = "Talep çalışma kitabı çiftini yükle",
               .description = "Frekans ve palet çalışma kitapları doğrulanır ve bir içe aktarma kaydı olarak saklanır "
                              "(geçerli veya geçersiz).",
               .body = upload_schema({"year"}, {"frequency_file", "pallet_file"}),
               .body_media_type = "multipart/form-data",
               .answers = {{201, "İçe aktarma kaydı.", http::record_schema<ImportBatch>()},
                           {413, "Yükleme boyut sınırını aşıyor."},
                           {422, "Yükleme reddedildi (içerik türü multipart/form-data değil, form alanları veya "
                                 "dosyalar geçersiz)."},
                           conflict}},
              [&catalog](const httplib::Request& req, httplib::Response& res, const BodyChunkReader& read) {
                // The form is fully parsed, and rejected if malformed, before the catalog
                // validates the workbooks; an invalid pair still yields a stored batch and a 201.
                ImportForm form = parse_import_form(req, read);
                const ImportBatch stored = catalog.import_pair(form.year, form.frequency, form.pallet);
                http::send_json(res, 201, stored.to_json());
              });

  routes.get("/api/data/imports/{import_id}",
             {.tag = TAG,
              .summary = "İçe aktarma kaydı",
              .path_params = {import_id},
              .answers = {{200, "İçe aktarma kaydı.", http::record_schema<ImportBatch>()}, not_found, conflict}},
             [&catalog](const httplib::Request& req, httplib::Response& res) {
               // The id goes to the catalog as given; the documented 404 covers both an unknown
               // and a malformed id.
               http::send_json(res, 200, catalog.get_import(req.matches[1].str()).to_json());
             });

  routes.post_local("/api/data/imports/{import_id}/activate",
                    {.tag = TAG,
                     .summary = "İçe aktarmayı etkinleştir",
                     .description = "Geçerli bir içe aktarmayı yılın etkin talep verisi yapar.",
                     .path_params = {import_id},
                     .answers = {{200, "Yılın etkin talep verisi.", http::record_schema<ActiveData>()},
                                 not_found,
                                 {409, "Çakışma, yılın çalışan işleri veya katalog hatası."}}},
                    [&catalog, &registry](const httplib::Request& req, httplib::Response& res, const std::string&) {
                      // The year is read from the stored batch first because the guard is keyed by
                      // year; an unknown id fails here, before the guard is entered, and activate
                      // itself then runs inside the guard.
                      const std::string id = req.matches[1];
                      const int year = catalog.get_import(id).year;
                      ActiveData active = registry.data_mutation_guard(year, [&] { return catalog.activate(id); });
                      http::send_json(res, 200, active.to_json());
                    });

  routes.post_local("/api/data/imports/{import_id}/discard",
                    {.tag = TAG,
                     .summary = "İçe aktarmayı at",
                     .path_params = {import_id},
                     .answers = {{200, "Atılan içe aktarma kaydı.", http::record_schema<ImportBatch>()}, not_found,
                                 conflict}},
                    [&catalog](const httplib::Request& req, httplib::Response& res, const std::string&) {
                      // Discarding goes straight to the catalog, without the run registry guard
                      // that activation uses.
                      http::send_json(res, 200, catalog.discard(req.matches[1].str()).to_json());
                    });

  routes.get("/api/data/active/{year}",
             {.tag = TAG,
              .summary = "Yılın etkin talep verisi",
              .path_params = {http::year_parameter()},
              .answers = {{200, "Yılın etkin talep verisi.", http::record_schema<ActiveData>()},
                          {422, "Yıl 2000–2100 aralığında olmalıdır."},
                          conflict}},
             [&catalog](const httplib::Request& req, httplib::Response& res) {
               // path_year enforces the documented 2000–2100 range before the catalog is asked.
               http::send_json(res, 200, catalog.get_active(http::path_year(req.matches[1])).to_json());
             });
}

}  // namespace velotrasan
