/*
 * Mounts the matrix HTTP routes under /api/matrices: provider listing and probing, a computation
 * preview, job submission, listing, reading, actions, deletion, activation, and the active matrix.
 * It also handles ZIP package import and export. Handlers run their catalog, manager and package
 * calls through conflicts, which maps not-found and value errors to 409. Import validates the
 * query and headers before reading the body, then streams the body into a uniquely named file
 * under the catalog staging folder. It then prepares and publishes the package inside the year's
 * data-mutation guard and removes both temporary artefacts on every exit. Export builds a package
 * and streams it through a content provider that deletes it once the answer finishes.
 */
#include "app/matrix/matrix_router.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "app/core/files.h"
#include "app/core/http.h"
#include "app/core/http_upload.h"
#include "app/core/record_fields.h"
#include "app/core/runs.h"
#include "app/matrix/matrix_catalog.h"
#include "app/matrix/matrix_job_manager.h"
#include "app/matrix/matrix_transfers.h"
#include "app/network/network_catalog.h"

namespace velotrasan::matrix {

namespace {

constexpr const char* kPrefix = "/api/matrices";
constexpr const char* kUploadTooLarge = "Matris paketi 128 MB sınırını aşıyor.";

// A profile is 1 to 40 characters, each a lowercase ASCII letter, a digit, '_' or '-'; this
// matches the pattern in the provider-test schema.
bool is_profile(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string route(const std::string& tail) { return std::string(kPrefix) + tail; }

// Missing files and value errors of the catalogs, the manager and the
// packages are conflicts on these routes; a job that does not exist stays
// not found.
template <class F>
decltype(auto) conflicts(F&& step) {
  // decltype(auto) passes through whatever the step returns, including void for delete_job. The
  // two rethrows come ahead of the broader handlers, so those exceptions keep their own status
  // instead of becoming 409.
  try {
    return std::forward<F>(step)();
  } catch (const UploadRejected&) {
    throw;
  } catch (const MatrixJobNotFound&) {
    throw;
  } catch (const NotFoundError& e) {
    throw HttpError(409, e.what());
  } catch (const ValueError& e) {
    throw HttpError(409, e.what());
  }
}

NetworkSnapshot required_network(NetworkCatalog& networks, int year) {
  // The snapshot is requested with the second argument true and dereferenced. Not-found and value
  // errors from the network catalog become 409.
  return conflicts([&] { return *networks.network_snapshot(year, true); });
}

int required_query_year(const httplib::Request& req) {
  // A missing year produces a validation error shaped like a field-required entry. A present year
  // must fall within 2000..2100.
  if (!req.has_param("year"))
    throw RecordValidationError(
        Json::array({Json{{"type", "missing"}, {"loc", {"query", "year"}}, {"msg", "Field required"}}}));
  return static_cast<int>(http::query_integer(req, "year", 0, 2000, 2100));
}

std::string conflict_policy(const httplib::Request& req) {
  // An absent parameter defaults to "reject"; any value other than the three literals is a
  // validation error.
  const std::string policy = req.has_param("conflict_policy") ? req.get_param_value("conflict_policy") : "reject";
  if (policy != "reject" && policy != "reuse" && policy != "copy")
    throw RecordValidationError(Json::array({Json{{"type", "literal_error"},
                                                  {"loc", {"query", "conflict_policy"}},
                                                  {"msg", "Input should be 'reject', 'reuse' or 'copy'"},
                                                  {"input", policy}}}));
  return policy;
}

// The refusals that come before the body is read: the media type (415) and
// the declared length (400, 413).
void check_import_headers(const httplib::Request& req) {
  // Parameters after ';' and surrounding blanks are dropped, and the rest is lowercased, so
  // "Application/ZIP; charset=x" gives "application/zip".
  std::string media = http::request_content_type(req);
  media = media.substr(0, media.find(';'));
  media.erase(0, media.find_first_not_of(" \t"));
  media.erase(media.find_last_not_of(" \t") + 1);
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  if (media != "application/zip" && media != "application/octet-stream")
    throw UploadRejected("Matris import gövdesi application/zip olmalıdır.", 415);
  // Without a declared length, as with a chunked body, the limit is enforced while streaming in
  // receive_upload.
  if (!req.has_header("Content-Length")) return;
  std::string declared = req.get_header_value("Content-Length");
  declared.erase(0, declared.find_first_not_of(" \t"));
  declared.erase(declared.find_last_not_of(" \t") + 1);
  long long length = 0;
  const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  // An all-digit value too large for long long is an oversized upload (413), not a malformed one.
  if (ec == std::errc::result_out_of_range && end == declared.data() + declared.size())
    throw UploadRejected(kUploadTooLarge, 413);
  // An empty value, a value that does not start with a number, or trailing characters after the
  // number, as in "12abc", give 400.
  if (declared.empty() || ec != std::errc() || end != declared.data() + declared.size())
    throw UploadRejected("Content-Length geçersiz.", 400);
  // A negative length such as "-5" parses without error and is refused with 413 here.
  if (length < 0 || static_cast<std::uint64_t>(length) > MAX_IMPORT_UPLOAD_BYTES)
    throw UploadRejected(kUploadTooLarge, 413);
}

// Streams the body into a new file; 413 as soon as it passes the limit.
void receive_upload(const BodyChunkReader& read, const fs::path& target) {
  // O_EXCL makes the call fail if the path already exists, so an existing file is never
  // overwritten; the file is readable only by its owner.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError("Yükleme dosyası oluşturulamadı: " + target.string() + ": " + std::strerror(errno));
  std::uint64_t total = 0;
  bool too_large = false;
  bool write_failed = false;
  // With no body reader, complete is true and the file stays empty.
  const bool complete = !read || read([&](const char* data, std::size_t length) {
    total += length;
    // The running total is checked before the chunk is written, so the file never holds more than
    // the limit.
    if (total > MAX_IMPORT_UPLOAD_BYTES) {
      too_large = true;
      return false;
    }
    // write may store fewer bytes than asked, so the loop continues from the last written byte; an
    // interrupted call is retried.
    for (std::size_t done = 0; done < length;) {
      const ssize_t n = ::write(fd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_failed = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  // fsync runs only when every chunk was written, so a failed or aborted upload is never flushed.
  const bool synced = !too_large && !write_failed && complete && ::fsync(fd) == 0;
  ::close(fd);
  // The size refusal wins over write and read failures, because it is what stopped the reader.
  if (too_large) throw UploadRejected(kUploadTooLarge, 413);
  if (write_failed || (complete && !synced)) throw IoError("Yükleme dosyası yazılamadı: " + target.string());
  if (!complete) throw HttpError(400, "İstek gövdesi eksik veya okunamadı.");
}

// Sends the package and deletes it once the answer is out.
void send_package(httplib::Response& res, const MatrixTransferPackage& package) {
  // The ETag and the SHA-256 header carry the same package hash.
  res.status = 200;
  res.set_header("Content-Disposition", http::attachment_disposition(package.filename));
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Velotrasan-Package-SHA256", package.sha256);
  res.set_header("X-Velotrasan-Matrix-Hash", package.matrix_hash);
  res.set_header("X-Velotrasan-Network-Hash", package.network_hash);
  res.set_header("ETag", "\"" + package.sha256 + "\"");
  const int fd = ::open(package.path.c_str(), O_RDONLY | O_CLOEXEC);
  // The release callback below is not installed yet, so the package must be cleaned up here before
  // throwing.
  if (fd < 0) {
    package.cleanup();
    throw IoError("Matris paketi okunamadı: " + package.filename);
  }
  // The buffer is shared by the copies of the provider, so each call reuses one buffer of
  // COPY_CHUNK_BYTES.
  auto buffer = std::make_shared<std::vector<char>>(COPY_CHUNK_BYTES);
  res.set_content_provider(
      static_cast<std::size_t>(package.size_bytes), "application/zip",
      [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Each call sends at most one buffer from the requested offset; a read error or unexpected
        // end of file returns false and ends the response.
        const ssize_t n = ::pread(fd, buffer->data(), std::min(length, buffer->size()), static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(buffer->data(), static_cast<std::size_t>(n));
      },
      [fd, package](bool) {
        ::close(fd);
        package.cleanup();
      });
}

}  // namespace

ProviderTestRequest ProviderTestRequest::read(const Json& j, const Json& loc, Json* errors) {
  ProviderTestRequest r;
  FieldReader f(j, loc, errors);
  // A body that is not an object leaves every field at its default.
  if (!f.is_object()) return r;
  r.base_url = f.optional_text("base_url", TextRule{std::nullopt, 300});
  // The profile defaults to "driving" and must pass both the pattern and is_profile.
  if (auto v = f.text("profile", std::string("driving"), false,
                      TextRule{1, 40, "^[a-z0-9_-]{1,40}$", [](std::string_view t) { return is_profile(t); }}))
    r.profile = *v;
  // The timeout defaults to 10 seconds and must lie between 1 and 60.
  if (auto v = f.number("timeout_seconds", 10.0, false, 1.0, 60.0)) r.timeout_seconds = *v;
  return r;
}

// OSRM is listed as enabled with the configured base URL. Google is listed as disabled, with no
// base URL and without persistent results.
OJson matrix_providers(const Settings& settings) {
  OJson osrm;
  osrm["id"] = "osrm";
  osrm["label"] = "Yerel OSRM";
  osrm["enabled"] = true;
  osrm["reason"] = "Bu bilgisayardaki OSRM distance+duration table servisi kullanılabilir.";
  osrm["default_base_url"] = settings.osrm_base_url;
  osrm["capabilities"] = OJson{{"distance", true}, {"duration", true}, {"persistent", true}};
  OJson google;
  google["id"] = "google";
  google["label"] = "Google Maps";
  google["enabled"] = false;
  google["reason"] =
      "Bulk sonuçların kalıcı saklanması için uygun Google lisansı ve API yapılandırması doğrulanmadığından etkin "
      "değildir.";
  google["default_base_url"] = nullptr;
  google["capabilities"] = OJson{{"distance", true}, {"duration", true}, {"persistent", false}};
  return OJson{{"providers", OJson::array({osrm, google})}};
}

// Handlers keep references to settings, catalog, jobs, networks and registry, so those objects
// must outlive the route table.
void mount_matrix_routes(http::RouteTable& routes, const Settings& settings, MatrixCatalog& catalog,
                         MatrixJobManager& jobs, NetworkCatalog& networks, RunRegistry& registry) {
  const char* TAG = "mesafe ve süre matrisi";
  const http::ParamDoc job_id{"job_id", "Matris işi kimliği."};
  const http::AnswerDoc conflict{409, "Katalog hatası, çakışma veya hazır olmayan girdi."};
  const http::AnswerDoc job_not_found{404, "Matris işi bulunamadı."};
  const http::OJson job_schema = http::record_schema<MatrixJob>();
  const http::OJson active_schema = http::record_schema<ActiveMatrix>();
  const http::OJson package{{"type", "string"}, {"format", "binary"}};
  routes.get(route("/providers"),
             {.tag = TAG,
              .summary = "Matris sağlayıcıları",
              .answers = {{200, "Sağlayıcılar ve yetenekleri.", http::OJson{{"type", "object"}}}}},
             [&settings](const httplib::Request&, httplib::Response& res) {
    http::send_json(res, 200, matrix_providers(settings));
  });

  routes.post_local(route("/providers/{provider_id}/test"),
                    {.tag = TAG,
                     .summary = "Sağlayıcıyı sına",
                     .description = "Yerel OSRM motorunun sağlığı ve veri sürümü.",
                     .path_params = {{"provider_id", "Sağlayıcı.", http::OJson{{"type", "string"}, {"enum", {"osrm", "google"}}}}},
                     .body = http::OJson{{"type", "object"},
                                         {"properties",
                                          {{"base_url", {{"anyOf", {{{"type", "string"}, {"maxLength", 300}}, {{"type", "null"}}}}}},
                                           {"profile", {{"type", "string"}, {"pattern", "^[a-z0-9_-]{1,40}$"}}},
                                           {"timeout_seconds", {{"type", "number"}, {"minimum", 1}, {"maximum", 60}}}}}},
                     .body_required = false,
                     .answers = {{200, "Sınama sonucu.", http::OJson{{"type", "object"}}},
                                 {404, "Matris sağlayıcısı bulunamadı."}}},
                   [&settings](const httplib::Request& req, httplib::Response& res, const std::string& body) {
                     // The provider id is checked by hand here, because the schema enum only
                     // documents it.
                     const std::string provider = req.matches[1];
                     // Google gets an explanatory 200 answer without any network call.
                     if (provider == "google") {
                       osrm::ProviderTestResponse answer;
                       answer.provider = "google";
                       answer.message = "Google sağlayıcısı lisans/yapılandırma doğrulanmadan seçilemez.";
                       return http::send_json(res, 200, answer.to_json());
                     }
                     if (provider != "osrm") throw HttpError(404, "Matris sağlayıcısı bulunamadı.");
                     // An empty body means every field takes its default.
                     const auto request = record_io::build<ProviderTestRequest>(
                         body.empty() ? Json::object() : http::parse_json_body(body));
                     // The request's base URL, when given, replaces the configured OSRM address
                     // for this probe only.
                     const osrm::OsrmProvider engine(request.base_url.value_or(settings.osrm_base_url), request.profile,
                                                     request.timeout_seconds);
                     http::send_json(res, 200, engine.health().to_json());
                   });

  routes.get(route("/preview/{year}"),
             {.tag = TAG,
              .summary = "Matris hesabı ön izlemesi",
              .description = "Yılın ağı için blok sayısı ve istek hacmi.",
              .path_params = {http::year_parameter()},
              .query = {{"block_size", "Blok boyutu (varsayılan 40).",
                         http::OJson{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 40}}}},
              .answers = {{200, "Ön izleme.", http::OJson{{"type", "object"}}}, conflict}},
             [&](const httplib::Request& req, httplib::Response& res) {
    const int year = http::path_year(req.matches[1]);
    // The block size defaults to 40 and is limited to 1..50.
    const auto block_size = http::query_integer(req, "block_size", 40, 1, 50);
    const NetworkSnapshot network = required_network(networks, year);
    http::send_json(res, 200, conflicts([&] { return jobs.preview(network, block_size); }).to_json());
  });

  routes.post_local(route("/jobs"),
                    {.tag = TAG,
                     .summary = "Matris hesabı başlat",
                     .body = http::record_schema<MatrixJobRequest>(),
                     .answers = {{202, "Kuyruğa alınan matris işi.", job_schema}, conflict}},
                   [&jobs](const httplib::Request&, httplib::Response& res, const std::string& body) {
                     // The request is built outside conflicts, so its validation errors keep their
                     // own status.
                     const auto request = record_io::build<MatrixJobRequest>(http::parse_json_body(body));
                     try {
                       http::send_json(res, 202, conflicts([&] { return jobs.submit(request); }).to_json());
                     } catch (const MatrixEngineNotReady& e) {
                       // A 409 for an engine that is not ready carries the code "osrm_not_ready"
                       // so clients can tell it from other conflicts.
                       throw HttpError(409, Json{{"message", e.what()}, {"code", "osrm_not_ready"}});
                     }
                   });

  post_upload(routes, route("/imports"),
              {.tag = TAG,
               .summary = "Matris paketini içe aktar",
               .description = "Ham ZIP gövdesi; içerik türü ve uzunluk gövde okunmadan denetlenir.",
               .query = {http::year_parameter("year", true),
                         {"conflict_policy", "Aynı matris zaten varsa.",
                          http::OJson{{"type", "string"}, {"enum", {"reject", "reuse", "copy"}}, {"default", "reject"}}}},
               .body = package,
               .body_media_type = "application/zip",
               .answers = {{201, "Yayımlanan matris işi.", job_schema},
                           {400, "Gövde uzunluğu eksik veya geçersiz."},
                           {413, "Paket boyut sınırını aşıyor."},
                           {415, "İçerik türü application/zip değil."},
                           conflict}},
              [&](const httplib::Request& req, httplib::Response& res, const BodyChunkReader& read) {
                // Year, policy and headers are all checked before any body byte is read.
                const int year = required_query_year(req);
                const std::string policy = conflict_policy(req);
                check_import_headers(req);
                // Both paths are passed through ensure_within together with the folder that must
                // contain them.
                const fs::path uploads = ensure_within(catalog.staging_dir(), catalog.staging_dir() / "uploads");
                fs::create_directories(uploads);
                const fs::path upload = ensure_within(uploads, uploads / (random_hex_id() + ".zip"));
                // The guard is declared after upload, so it is destroyed first and deletes the
                // uploaded file on success, on a refusal, and on any thrown error.
                struct Remove {
                  const fs::path& path;
                  ~Remove() {
                    std::error_code ec;
                    fs::remove(path, ec);
                  }
                } remove_upload{upload};
                receive_upload(read, upload);
                // The network is resolved only after the whole body has been stored.
                const NetworkSnapshot network = required_network(networks, year);
                const MatrixJob job = conflicts([&] {
                  const PreparedMatrixImport prepared = prepare_matrix_package(upload, network, catalog.staging_dir());
                  // The prepared import is cleaned up after publishing, whether or not publishing
                  // succeeded.
                  struct Cleanup {
                    const PreparedMatrixImport& p;
                    ~Cleanup() { p.cleanup(); }
                  } cleanup{prepared};
                  // Publishing runs inside the year's data-mutation guard; the policy decides what
                  // happens when the same matrix already exists.
                  return registry.data_mutation_guard(year, [&] { return jobs.publish_import(prepared, policy); });
                });
                http::send_json(res, 201, job.to_json());
              });

  routes.get_local(route("/jobs/{job_id}/export"),
                   {.tag = TAG,
                    .summary = "Matris işini dışa aktar",
                    .path_params = {job_id},
                    .answers = {{200, "Aktarım paketi (ZIP).", package, "application/zip"}, job_not_found, conflict}},
                   [&catalog](const httplib::Request& req, httplib::Response& res) {
    send_package(res, conflicts([&] { return create_matrix_transfer_package(catalog, req.matches[1]); }));
  });

  routes.get_local(route("/active/{year}/export"),
                   {.tag = TAG,
                    .summary = "Yılın etkin matrisini dışa aktar",
                    .path_params = {http::year_parameter()},
                    .answers = {{200, "Aktarım paketi (ZIP).", package, "application/zip"}, conflict}},
                   [&](const httplib::Request& req, httplib::Response& res) {
    const int year = http::path_year(req.matches[1]);
    send_package(res, conflicts([&] {
                   // The active matrix is looked up against the year's current network snapshot,
                   // and only an active entry with a source job can be exported.
                   const ActiveMatrix active = catalog.get_active(year, networks.network_snapshot(year, false));
                   if (active.status != "active" || !active.source_job_id)
                     throw DataConflict("Yalnız etkin ağla eşleşen etkin matris snapshot'ı dışa aktarılabilir.");
                   return create_matrix_transfer_package(catalog, *active.source_job_id);
                 }));
  });

  routes.get(route("/jobs"),
             {.tag = TAG,
              .summary = "Matris işleri",
              .query = {http::year_parameter("year", false)},
              .answers = {{200, "İşler ve özet ileti.",
                           http::OJson{{"type", "object"},
                                       {"properties", {{"jobs", {{"type", "array"}, {"items", job_schema}}},
                                                       {"message", {{"type", "string"}}}}}}}}},
             [&catalog](const httplib::Request& req, httplib::Response& res) {
    std::optional<int> year;
    // Without a year, jobs of every year are listed.
    if (req.has_param("year")) year = static_cast<int>(http::query_integer(req, "year", 0, 2000, 2100));
    OJson list = OJson::array();
    const std::vector<MatrixJob> found = catalog.list_jobs(year);
    for (const MatrixJob& job : found)
      list.push_back(job.to_json());
    http::send_json(res, 200,
                    OJson{{"jobs", list}, {"message", std::to_string(found.size()) + " matris işi listelendi."}});
  });

  routes.get(route("/jobs/{job_id}"),
             {.tag = TAG,
              .summary = "Matris işi",
              .path_params = {job_id},
              .answers = {{200, "Matris işi.", job_schema}, job_not_found, conflict}},
             [&catalog](const httplib::Request& req, httplib::Response& res) {
    // Not wrapped in conflicts, so a missing job keeps its not-found status.
    http::send_json(res, 200, catalog.get_job(req.matches[1].str()).to_json());
  });

  // The step is copied into each handler because the route outlives this call.
  const auto job_action = [&](const char* action, const char* summary,
                              std::function<MatrixJob(const std::string&)> step) {
    routes.post_local(route(std::string("/jobs/{job_id}/") + action),
                      {.tag = TAG,
                       .summary = summary,
                       .path_params = {job_id},
                       .answers = {{200, "Matris işi.", job_schema}, job_not_found, conflict}},
                     [step](const httplib::Request& req, httplib::Response& res, const std::string&) {
                       const std::string id = req.matches[1];
                       http::send_json(res, 200, conflicts([&] { return step(id); }).to_json());
                     });
  };
  job_action("cancel", "Matris işini iptal et", [&jobs](const std::string& id) { return jobs.cancel(id); });
  job_action("resume", "Matris işini sürdür", [&jobs](const std::string& id) { return jobs.resume(id); });
  // Retry and resume both call jobs.resume.
  job_action("retry", "Matris işini yeniden dene", [&jobs](const std::string& id) { return jobs.resume(id); });

  routes.post_local(route("/jobs/{job_id}/delete"),
                    {.tag = TAG,
                     .summary = "Matris işini sil",
                     .description = "Sırada veya çalışır durumda olmayan, yılın etkin matrisinin kaynağı olmayan "
                                    "işin kaydını ve çalışma dosyalarını siler; yayımlanmış matris revizyonu kalır.",
                     .path_params = {job_id},
                     .answers = {{200, "Silinen iş.",
                                  http::OJson{{"type", "object"},
                                              {"properties", {{"id", {{"type", "string"}}},
                                                              {"deleted", {{"type", "boolean"}}},
                                                              {"message", {{"type", "string"}}}}}}},
                                 job_not_found,
                                 conflict}},
                    [&jobs](const httplib::Request& req, httplib::Response& res, const std::string&) {
                      const std::string id = req.matches[1];
                      // The step returns nothing, so the answer is built from the path id.
                      conflicts([&] { jobs.delete_job(id); });
                      http::send_json(res, 200, OJson{{"id", id}, {"deleted", true}, {"message", "Matris işi silindi."}});
                    });

  routes.post_local(route("/jobs/{job_id}/activate"),
                    {.tag = TAG,
                     .summary = "Matris işini etkinleştir",
                     .description = "Tamamlanmış işin doğrulanmış matrisini yılın etkin matrisi yapar.",
                     .path_params = {job_id},
                     .answers = {{200, "Yılın etkin matrisi.", active_schema}, job_not_found, conflict}},
                   [&](const httplib::Request& req, httplib::Response& res, const std::string&) {
                     const std::string id = req.matches[1];
                     // The job is read first, outside the guard, to learn which year's guard to
                     // take.
                     const MatrixJob job = catalog.get_job(id);
                     // The network is resolved inside the guard, so activation checks the network
                     // as it stands under the guard.
                     const ActiveMatrix active = registry.data_mutation_guard(job.year, [&] {
                       return conflicts([&] { return catalog.activate(id, required_network(networks, job.year)); });
                     });
                     http::send_json(res, 200, active.to_json());
                   });

  routes.get(route("/active/{year}"),
             {.tag = TAG,
              .summary = "Yılın etkin matrisi",
              .path_params = {http::year_parameter()},
              .answers = {{200, "Yılın etkin matrisi.", active_schema}, conflict}},
             [&](const httplib::Request& req, httplib::Response& res) {
    const int year = http::path_year(req.matches[1]);
    // The active matrix is looked up against the current snapshot, so the answer reflects whether
    // it still matches that year's network.
    http::send_json(res, 200, conflicts([&] {
                                return catalog.get_active(year, networks.network_snapshot(year, false));
                              }).to_json());
  });
}

}  // namespace velotrasan::matrix
