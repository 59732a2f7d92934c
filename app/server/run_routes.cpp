/*
 * Mounts the run routes on a RouteTable and holds their handlers. Each handler checks the run id
 * from the first path capture, asks the RunRegistry, and maps registry not-found errors to a 404
 * with a fixed message. The runs list goes through a RunListCache owned by the list handler. That
 * cache is keyed by the registry revision read before the list is built. Artifacts are streamed
 * from disk with the size recorded on the artifact.
 */
#include "app/server/run_routes.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "app/core/errors.h"
#include "app/core/http.h"
#include "app/core/http_routes.h"
#include "app/core/models.h"
#include "app/core/record_fields.h"
#include "app/core/runs.h"

namespace velotrasan {

namespace {

constexpr const char* RUN_NOT_FOUND = "Çalışma kaydı bulunamadı.";
constexpr const char* ARTIFACT_NOT_FOUND = "Çalışma çıktısı bulunamadı.";
constexpr std::size_t STREAM_CHUNK_BYTES = 64 * 1024;

// The id comes from the first regex capture of the route. An id that fails is_run_id gets a 404
// with the caller's message instead of a validation error.
std::string checked_run_id(const httplib::Request& req, const char* refusal) {
  std::string run_id = req.matches[1];
  if (!is_run_id(run_id)) throw HttpError(404, refusal);
  return run_id;
}

// "'a', 'b' or 'c'", as FastAPI names the allowed values of an enumeration.
std::string allowed_values(const std::vector<std::string>& values) {
  // Example: {"a","b","c"} gives "'a', 'b' or 'c'", because the separator becomes " or " when i +
  // 1 equals the size. A single value gives "'a'", and an empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += "'" + values[i] + "'";
  }
  return out;
}

// Answers of the runs list by (limit, status), valid for one registry
// revision: a list asked for again while no run changed is not built anew.
class RunListCache {
public:
  template <class Build>
  std::string answer(std::uint64_t revision, long long limit, std::optional<RunStatus> status, Build&& build) {
    // A missing status filter uses -1 as its part of the key.
    const auto key = std::make_pair(limit, status ? static_cast<int>(*status) : -1);
    {
      std::lock_guard lock(mutex_);
      // revision_ starts at the all-ones value, so the first call clears the map and adopts the
      // registry revision. Any later change of revision drops every stored body.
      if (revision != revision_) {
        bodies_.clear();
        revision_ = revision;
      }
      if (auto it = bodies_.find(key); it != bodies_.end()) return it->second;
    }
    // The body is built outside the lock, so two requests for the same key may both build it.
    // emplace keeps whichever body was stored first.
    std::string body = build();
    std::lock_guard lock(mutex_);
    // Kept only if no run changed meanwhile (the cache may have moved on).
    if (revision == revision_ && bodies_.size() < MAX_ANSWERS) bodies_.emplace(key, body);
    return body;
  }

private:
  // Once 64 bodies are stored for a revision, further keys are still answered but not stored.
  static constexpr std::size_t MAX_ANSWERS = 64;
  std::mutex mutex_;
  std::uint64_t revision_ = ~std::uint64_t{0};
  std::map<std::pair<long long, int>, std::string> bodies_;
};

void list_runs(RunRegistry& registry, RunListCache& cache, const httplib::Request& req, httplib::Response& res) {
  nlohmann::json errors = nlohmann::json::array();
  // Limit and status errors are collected into one array, so a request with both wrong reports
  // both before raise_if_errors throws.
  long long limit = 50;
  try {
    limit = http::query_integer(req, "limit", 50, 1, 500);
  } catch (const RecordValidationError& e) {
    for (const auto& item : e.details()) errors.push_back(item);
  }
  std::optional<RunStatus> status;
  if (req.has_param("status")) {
    std::string text = req.get_param_value("status");
    status = parse_enum<RunStatus>(text);
    if (!status) {
      std::string expected = allowed_values(enum_values(RunStatus{}));
      errors.push_back({{"type", "enum"},
                        {"loc", {"query", "status"}},
                        {"msg", "Input should be " + expected},
                        {"input", text},
                        {"ctx", {{"expected", expected}}}});
    }
  }
  raise_if_errors(errors);
  // The revision is read before the list: a change after it makes the
  // answer one that is not kept.
  const std::uint64_t revision = registry.revision();
  res.status = 200;
  res.set_content(cache.answer(revision, limit, status,
                               [&] {
                                 // Invalid UTF-8 in the run records is replaced rather than
                                 // failing the dump.
                                 return registry.list(limit, status)
                                     .to_json()
                                     .dump(-1, ' ', false, http::OJson::error_handler_t::replace);
                               }),
                  "application/json");
}

void send_artifact(RunRegistry& registry, const httplib::Request& req, httplib::Response& res) {
  std::string run_id = checked_run_id(req, ARTIFACT_NOT_FOUND);
  std::string artifact_id = req.matches[2];
  std::optional<std::pair<RunArtifact, fs::path>> resolved;
  try {
    // Only NotFoundError is mapped to 404; other registry errors propagate.
    resolved = registry.resolve_artifact(run_id, artifact_id);
  } catch (const NotFoundError&) {
    throw HttpError(404, ARTIFACT_NOT_FOUND);
  }
  const auto& [artifact, path] = *resolved;
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  // A file that cannot be opened is answered as a missing artifact, not as a server error.
  if (!*file) throw HttpError(404, ARTIFACT_NOT_FOUND);

  res.status = 200;
  res.set_header("Content-Disposition", http::attachment_disposition(artifact.name()));
  res.set_header("Cache-Control", "private, no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The size comes from the artifact record, not from the file on disk.
  auto size = static_cast<std::size_t>(artifact.size_bytes());
  // An empty artifact skips the content provider and is sent as an empty body with its media type.
  if (size == 0) {
    res.set_content("", artifact.media_type());
    return;
  }
  // The verified size is announced; a file that shrinks while it is sent
  // ends the connection instead of sending other bytes.
  res.set_content_provider(size, artifact.media_type(),
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // Each call seeks to the requested offset and sends at most 64 KiB;
                             // the provider is called again for the remaining bytes until the
                             // announced size is sent.
                             char buffer[STREAM_CHUNK_BYTES];
                             file->seekg(static_cast<std::streamoff>(offset));
                             file->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                             std::streamsize got = file->gcount();
                             // A read that yields no bytes returns false, which stops the
                             // response.
                             if (got <= 0) return false;
                             return sink.write(buffer, static_cast<std::size_t>(got));
                           });
}

}  // namespace

void mount_run_routes(http::RouteTable& routes, RunRegistry& registry) {
  const char* TAG = "çalışmalar";
  const http::ParamDoc run_id{"run_id", "Çalışma kimliği (32 küçük onaltılık karakter)."};
  const http::AnswerDoc run_not_found{404, RUN_NOT_FOUND};
  // The cache is held by a shared_ptr captured in the list handler, so it lives as long as that
  // handler. The registry is captured by reference.
  auto cache = std::make_shared<RunListCache>();
  routes.get("/api/runs",
             {.tag = TAG,
              .summary = "Çalışmalar",
              .description = "En yeni çalışmalar önce.",
              .query = {{"limit", "En fazla kaç çalışma (varsayılan 50).",
                         http::OJson{{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"default", 50}}},
                        {"status", "Yalnız bu durumdaki çalışmalar.",
                         http::OJson{{"type", "string"}, {"enum", enum_values(RunStatus{})}}}},
              .answers = {{200, "Çalışma listesi.", http::record_schema<RunsResponse>()}}},
             [&registry, cache](const httplib::Request& req, httplib::Response& res) {
               list_runs(registry, *cache, req, res);
             });
  routes.get("/api/runs/{run_id}",
             {.tag = TAG,
              .summary = "Çalışma kaydı",
              .path_params = {run_id},
              .answers = {{200, "Çalışma kaydı.", http::record_schema<RunPublic>()}, run_not_found}},
             [&registry](const httplib::Request& req, httplib::Response& res) {
               http::send_json(res, 200, registry.get(checked_run_id(req, RUN_NOT_FOUND)).to_json());
             });
  // The handler's third string argument is not used.
  routes.post_local("/api/runs/{run_id}/cancel",
                    {.tag = TAG,
                     .summary = "Çalışmayı iptal et",
                     .description = "Bekleyen çalışma hemen, süren çalışma bir sonraki denetim noktasında iptal edilir.",
                     .path_params = {run_id},
                     .answers = {{200, "İptal isteğinden sonraki çalışma kaydı.", http::record_schema<RunPublic>()},
                                 run_not_found}},
                    [&registry](const httplib::Request& req, httplib::Response& res, const std::string&) {
                      http::send_json(res, 200, registry.cancel(checked_run_id(req, RUN_NOT_FOUND)).to_json());
                    });
  routes.get("/api/runs/{run_id}/artifacts/{artifact_id}",
             {.tag = TAG,
              .summary = "Çalışma çıktısını indir",
              .description = "Doğrulanmış çıktı dosyası, ek olarak; türü çıktının medya türüdür.",
              .path_params = {run_id, {"artifact_id", "Çıktı kimliği."}},
              .answers = {{200, "Çıktı dosyası.", nullptr, "application/octet-stream"},
                          {404, ARTIFACT_NOT_FOUND}}},
             [&registry](const httplib::Request& req, httplib::Response& res) { send_artifact(registry, req, res); });
}

}  // namespace velotrasan
