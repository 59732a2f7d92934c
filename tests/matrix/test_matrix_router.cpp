// The /api/matrices routes, served by the whole application: a table of
// status codes and messages, and the download of a package.
#include "app/matrix/matrix_router.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/matrix/matrix_catalog.h"
#include "tests/matrix/matrix_fixtures.h"
#include "tests/support/live_app.h"

namespace velotrasan::matrix::testing {
namespace {

// Marks a request as sent by the local UI; every mutating row sent without it expects 403, while
// reads in the table succeed without it.
const httplib::Headers kLocal = {{"X-Velotrasan-Client", "local-ui"}};

// Sends only the head of a request and returns the status line of the
// answer: refusals that come before the body never wait for it.
std::string head_only(int port, const std::string& head) {
  // A raw loopback socket lets the test send a head that promises a body and then never sends it,
  // so a server that waited for the body would leave the single read below blocked instead of
  // answering.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect yields a marker string that cannot equal any expected status prefix, so the
  // caller's comparison fails instead of the test crashing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  (void)!::write(fd, head.data(), head.size());
  // One read of at most 512 bytes is enough because only the status line is kept; the rest of the
  // answer is never read.
  std::string answer(512, '\0');
  const ssize_t n = ::read(fd, answer.data(), answer.size());
  ::close(fd);
  // A read error (-1) or a closed connection (0) leaves an empty string, so find returns npos and
  // the substr below returns "".
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // Keeps only the text before the first CRLF, for example "HTTP/1.1 413 ..." from a full response
  // head.
  return answer.substr(0, answer.find("\r\n"));
}

// The base SetUp must run first because the app and the catalog are both built from the settings_
// it prepares.
class MatrixRoutes : public MatrixFixture {
protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    // The served app and catalog_ share settings_, so jobs the test creates directly through the
    // catalog are the ones the routes see.
    app_ = std::make_unique<velotrasan::testing::LiveApp>(settings_);
    catalog_ = std::make_unique<MatrixCatalog>(settings_);
  }
  // Only the app is released here; catalog_ lives until the fixture object itself is destroyed.
  void TearDown() override { app_.reset(); }

  std::unique_ptr<velotrasan::testing::LiveApp> app_;
  std::unique_ptr<MatrixCatalog> catalog_;
};

TEST_F(MatrixRoutes, StatusTable) {
  // A new job forced into the failed status; it drives the detail, export, resume and cancel rows.
  const MatrixJob failed = catalog_->update_job(catalog_->create_job(job_record()).id, Json{{"status", "failed"}});
  // A second job completed against network_; with the failed one it gives the list route its two
  // jobs.
  const MatrixJob completed = ready_job(*catalog_);
  catalog_->complete_job(completed.id, network_);
  struct Case {
    std::string method, path;
    bool local;
    std::string body, content_type;
    int status;
    std::string message;  // "" when not checked
  };
  const std::string jobs = "/api/matrices/jobs/";
  // The cancel row is the last row that uses the failed job, since cancelling changes that job's
  // state and would alter the answers of rows placed after it.
  const std::vector<Case> cases = {
      {"GET", "/api/matrices/providers", false, "", "", 200, ""},
      {"POST", "/api/matrices/providers/osrm/test", false, "{}", "application/json", 403, ""},
      {"POST", "/api/matrices/providers/here/test", true, "{}", "application/json", 404,
       "Matris sağlayıcısı bulunamadı."},
      {"POST", "/api/matrices/providers/osrm/test", true, R"({"base_url": "http://10.0.0.1:5000"})", "application/json",
       422, ""},
      {"POST", "/api/matrices/providers/osrm/test", true, R"({"profile": "Driving!"})", "application/json", 422, ""},
      {"GET", "/api/matrices/preview/2026", false, "", "", 409, ""},
      {"GET", "/api/matrices/preview/2026?block_size=51", false, "", "", 422, ""},
      {"POST", "/api/matrices/jobs", false, R"({"year": 2026})", "application/json", 403, ""},
      {"POST", "/api/matrices/jobs", true, R"({"year": 2026})", "application/json", 409,
       "Yeni matris işi için önce yönetilen ağ revizyonunu etkinleştirin; legacy ağ hash'siz bağlanamaz."},
      {"POST", "/api/matrices/jobs", true, R"({"year": 1999})", "application/json", 422, ""},
      {"POST", "/api/matrices/imports?year=2026", false, "PK", "application/zip", 403, ""},
      {"POST", "/api/matrices/imports?year=2026", true, "{}", "application/json", 415,
       "Matris import gövdesi application/zip olmalıdır."},
      {"POST", "/api/matrices/imports", true, "PK", "application/zip", 422, ""},
      {"POST", "/api/matrices/imports?year=2026&conflict_policy=merge", true, "PK", "application/zip", 422, ""},
      {"POST", "/api/matrices/imports?year=2026", true, "PK", "application/zip", 409, ""},
      {"GET", "/api/matrices/jobs", false, "", "", 200, "2 matris işi listelendi."},
      {"GET", "/api/matrices/jobs?year=1999", false, "", "", 422, ""},
      {"GET", jobs + "abc", false, "", "", 404, "Geçersiz matris işi kimliği."},
      {"GET", jobs + random_hex_id(), false, "", "", 404, "Matris işi bulunamadı."},
      {"GET", jobs + failed.id, false, "", "", 200, ""},
      {"GET", jobs + failed.id + "/export", false, "", "", 403, ""},
      {"GET", jobs + failed.id + "/export", true, "", "", 409,
       "Yalnız tamamlanmış veya etkin matris işi dışa aktarılabilir."},
      {"POST", jobs + completed.id + "/retry", true, "", "", 409,
       "Yalnız duraklatılmış, iptal edilmiş veya başarısız iş sürdürülebilir."},
      {"POST", jobs + failed.id + "/resume", true, "", "", 409,
       "Bu hata aynı sağlayıcı ayarlarıyla yeniden denenebilir değil."},
      {"POST", jobs + failed.id + "/cancel", true, "", "", 200, ""},
      {"POST", jobs + completed.id + "/activate", true, "", "", 409, ""},
      {"POST", jobs + "abc/activate", true, "", "", 404, "Geçersiz matris işi kimliği."},
      {"GET", "/api/matrices/active/2026", false, "", "", 200, ""},
      {"GET", "/api/matrices/active/2026/export", true, "", "", 409,
       "Yalnız etkin ağla eşleşen etkin matris snapshot'ı dışa aktarılabilir."},
  };
  // One client serves every row, so rows run in table order against the same live state.
  httplib::Client client = app_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const httplib::Headers headers = c.local ? kLocal : httplib::Headers{};
    // Only GET is told apart; any other method string is sent as a POST with the row's body and
    // media type.
    const httplib::Result res =
        c.method == "GET" ? client.Get(c.path, headers) : client.Post(c.path, headers, c.body, c.content_type.c_str());
    // ASSERT rather than EXPECT, because res is dereferenced next and a transport failure leaves
    // it empty.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.message.empty()) {
      const Json body = Json::parse(res->body);
      // Error answers nest the message as detail.message, while successful ones put it at the top
      // level; for example the 404 for "abc" uses detail, while the 200 job list uses message.
      const Json& message = body.contains("detail") ? body["detail"]["message"] : body["message"];
      EXPECT_EQ(message, c.message);
    }
  }
  // Checks the shape of the provider list: the first entry carries its default base URL and the
  // second is disabled.
  const Json providers = Json::parse(client.Get("/api/matrices/providers")->body)["providers"];
  EXPECT_EQ(providers[0]["default_base_url"], "http://127.0.0.1:5000");
  EXPECT_EQ(providers[1]["enabled"], false);
  // No snapshot is active for 2026 because the completed job was never activated; its activate row
  // expected 409.
  EXPECT_EQ(Json::parse(client.Get("/api/matrices/active/2026")->body)["status"], "missing");
  // Only the ok flag is checked here, not the status code.
  const auto google = client.Post("/api/matrices/providers/google/test", kLocal, "{}", "application/json");
  EXPECT_EQ(Json::parse(google->body)["ok"], false);
  // Nothing listens on loopback port 1 and the timeout is two seconds, so an unreachable provider
  // comes back as a 200 whose body carries the message, not as an HTTP error.
  const auto nothing_there =
      client.Post("/api/matrices/providers/osrm/test", kLocal,
                  R"({"base_url": "http://127.0.0.1:1", "timeout_seconds": 2})", "application/json");
  EXPECT_EQ(nothing_there->status, 200);
  EXPECT_EQ(Json::parse(nothing_there->body)["message"], "Yerel OSRM servisine ulaşılamadı.");
}

// A job that is not in progress can be deleted by the planner; the route is
// declared in the API description.
TEST_F(MatrixRoutes, DeleteRoute) {
  // Left in its created state, this job shows the refusal for a job that is still queued or
  // running.
  const MatrixJob queued = catalog_->create_job(job_record());
  const MatrixJob failed = catalog_->update_job(catalog_->create_job(job_record()).id, Json{{"status", "failed"}});
  const std::string jobs = "/api/matrices/jobs/";
  httplib::Client client = app_->client();
  // Without the local header even a deletable job is refused, and it stays in place for the
  // successful delete below.
  EXPECT_EQ(client.Post(jobs + failed.id + "/delete", httplib::Headers{}, "", "text/plain")->status, 403);
  const auto refused = client.Post(jobs + queued.id + "/delete", kLocal, "", "text/plain");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(Json::parse(refused->body)["detail"]["message"], "Sırada veya çalışan matris işi silinemez.");
  // A malformed id answers 404, the same status as an unknown one.
  EXPECT_EQ(client.Post(jobs + "abc/delete", kLocal, "", "text/plain")->status, 404);
  const auto deleted = client.Post(jobs + failed.id + "/delete", kLocal, "", "text/plain");
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(Json::parse(deleted->body)["deleted"], true);
  // After deletion both the detail route and a second delete answer 404, so a repeated delete is
  // not reported as success.
  EXPECT_EQ(client.Get(jobs + failed.id)->status, 404);
  EXPECT_EQ(client.Post(jobs + failed.id + "/delete", kLocal, "", "text/plain")->status, 404);
  // The route must also appear under paths in the served API description.
  const Json api = Json::parse(client.Get("/openapi.json")->body);
  EXPECT_TRUE(api["paths"].contains("/api/matrices/jobs/{job_id}/delete"));
}

// Declared lengths and media types are judged before a body byte is read.
// (A length over every route's limit is refused by the connection front
// before any route sees it, whatever its media type.)
TEST_F(MatrixRoutes, ImportLengthRefusalsComeBeforeTheBody) {
  // The head stops before Content-Length, Content-Type and the blank line, so each probe appends
  // its own values and ends the header block itself.
  const std::string head =
      "POST /api/matrices/imports?year=2026 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velotrasan-Client: local-ui\r\n";
  // Only the first 12 characters, "HTTP/1.1 413", are compared, so the reason phrase does not
  // matter.
  for (const char* type : {"application/zip", "application/json"})
    EXPECT_EQ(head_only(app_->port(), head + "Content-Length: 200000000\r\nContent-Type: " + type + "\r\n\r\n")
                  .substr(0, 12),
              "HTTP/1.1 413")
        << type;
  // A length within the limit with the wrong media type gets 415 without the server waiting for
  // the promised 1000 bytes.
  EXPECT_EQ(head_only(app_->port(), head + "Content-Length: 1000\r\nContent-Type: application/json\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 415");
  // No upload file was written: the uploads folder is either missing or empty.
  EXPECT_TRUE(!fs::exists(catalog_->staging_dir() / "uploads") || fs::is_empty(catalog_->staging_dir() / "uploads"));
}

TEST_F(MatrixRoutes, ExportSendsThePackageAndDeletesIt) {
  // The export route needs a completed or active job, so the ready job is completed first.
  const MatrixJob job = ready_job(*catalog_);
  catalog_->complete_job(job.id, network_);
  const auto res = app_->client().Get("/api/matrices/jobs/" + job.id + "/export", kLocal);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  // The SHA-256 header and the quoted ETag must both equal the hash of the bytes actually
  // received.
  EXPECT_EQ(res->get_header_value("X-Velotrasan-Package-SHA256"), sha256_bytes(res->body));
  EXPECT_EQ(res->get_header_value("ETag"), "\"" + sha256_bytes(res->body) + "\"");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // The expected matrix hash comes from the catalog's verified revision, not from the response.
  const std::string matrix_hash = catalog_->verified_job_revision(job.id).manifest["matrix_hash"];
  EXPECT_EQ(res->get_header_value("X-Velotrasan-Matrix-Hash"), matrix_hash);
  // The download name carries the year and the first 16 characters of the matrix hash.
  EXPECT_NE(res->get_header_value("Content-Disposition").find("velotrasan-matrix-2026-" + matrix_hash.substr(0, 16)),
            std::string::npos);
  // Polls up to 100 times at 10 ms, about one second in total, because the staged package can
  // still exist when the client already holds the full response.
  for (int i = 0; i < 100 && !fs::is_empty(catalog_->staging_dir() / "exports"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::is_empty(catalog_->staging_dir() / "exports"));
}

}  // namespace
}  // namespace velotrasan::matrix::testing
