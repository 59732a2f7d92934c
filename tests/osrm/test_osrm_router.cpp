// The /api/osrm routes on a server of their own (the runtime points at the
// stand-in container tool): the local mutation check, the status codes of
// the refusals, builds through the API, and the workspace view's paths,
// workflow and storage estimate.
#include "app/osrm/osrm_router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/core/http.h"
#include "app/osrm/osrm_workspace.h"
#include "tests/osrm/osrm_fixtures.h"

namespace velotrasan::osrm::testing {
namespace {

// Runs a real httplib server on loopback with the OSRM routes mounted on the fixture's manager,
// and sends requests through an HTTP client.
class RouterTest : public OsrmTest {
protected:
  void SetUp() override {
    OsrmTest::SetUp();
    http::install_error_handling(server_);
    // The free port is stored in settings_.port before the routes are mounted, so the Origin check
    // can accept this server's own address.
    const int port = server_.bind_to_any_port("127.0.0.1");
    settings_.port = port;
    mount_osrm_routes(routes_, settings_, manager());
    // The test spins until the server reports running; otherwise the first request could race the
    // listener.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::yield();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(60);
  }
  void TearDown() override {
    // stop() must come before join(), or listen_after_bind never returns.
    server_.stop();
    thread_.join();
    OsrmTest::TearDown();
  }
  // By default each post carries the local-ui client header. Passing {} sends a request without
  // it.
  httplib::Result post(const std::string& path, httplib::Headers headers = {{"X-Velotrasan-Client", "local-ui"}}) {
    return client_->Post(path, headers, "", "application/json");
  }
  // Error bodies carry the text under detail.message.
  static std::string message(const httplib::Result& res) { return json::parse(res->body)["detail"]["message"]; }

  httplib::Server server_;
  // Declared after server_ because it takes server_ in its constructor, and members are built in
  // declaration order.
  http::RouteTable routes_{server_};
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RouterTest, MutationsComeOnlyFromTheLocalInterface) {
  // A request without the client header is refused with 403.
  EXPECT_EQ(post("/api/osrm/stop", {})->status, 403);
  const auto foreign =
      post("/api/osrm/start", {{"X-Velotrasan-Client", "local-ui"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(message(foreign), "OSRM yönetim isteğinin Origin değeri izinli değil.");
  // An Origin of this server's own host and port, even with a trailing slash, is accepted.
  const auto own_origin = post(
      "/api/osrm/stop",
      {{"X-Velotrasan-Client", "local-ui"}, {"Origin", "http://127.0.0.1:" + std::to_string(settings_.port) + "/"}});
  EXPECT_EQ(own_origin->status, 200);
  EXPECT_EQ(post("/api/osrm/stop")->status, 200);
}

TEST_F(RouterTest, RefusalsAnswerWithTheirStatus) {
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/osrm/start", 409, "Doğrulanmış yönetilen OSRM dataset yok. Önce veri hazırlama işini tamamlayın."},
      {"POST", "/api/osrm/builds/xyz/cancel", 404, "OSRM build iş kimliği geçersiz."},
      {"GET", "/api/osrm/builds/" + std::string(32, 'a'), 404, "OSRM build işi bulunamadı."},
      {"POST", "/api/osrm/builds", 404, "Sabit kaynak PBF bulunamadı: " + layout().source_pbf().string()},
      {"POST", "/api/osrm/folders/source/open", 404, "Klasör açma bu sistemde kullanılamıyor (xdg-open kurulu değil)."},
  };
  for (const Case& c : cases) {
    // Only GET and POST appear in the cases, so every other method string would take the GET path.
    const auto res = c.method == "POST" ? post(c.path) : client_->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << res->body;
    EXPECT_EQ(message(res), c.message) << c.path;
  }
  // A limit of 0 and a limit of 1001 are both refused with 422, and no limit at all is accepted.
  EXPECT_EQ(client_->Get("/api/osrm/logs?limit=0")->status, 422);
  EXPECT_EQ(client_->Get("/api/osrm/logs?limit=1001")->status, 422);
  const auto logs = client_->Get("/api/osrm/logs");
  EXPECT_EQ(logs->status, 200);
  EXPECT_EQ(json::parse(logs->body)["message"], "Yönetilen OSRM container yok.");

  // With the daemon stopped, docker/start answers 404.
  change_state([](json& s) { s["daemon"] = "stopped"; });
  const auto desktop = post("/api/osrm/docker/start");
  EXPECT_EQ(desktop->status, 404);
  change_state([](json& s) {
    s["faults"] = {{"info", "exit:1"}};
    s["daemon"] = "running";
  });
  EXPECT_EQ(post("/api/osrm/restart")->status, 404);  // no daemon: the desktop product is asked for
  // With a sealed revision in place, start gets past the dataset check. The failing pull then
  // surfaces as 503.
  change_state([](json& s) { s["faults"] = {{"pull", "fail"}}; });
  seal_revision();
  const auto tool_failure = post("/api/osrm/start");
  EXPECT_EQ(tool_failure->status, 503) << tool_failure->body;  // the image pull fails
}

TEST_F(RouterTest, BuildThroughTheApi) {
  write_pbf();
  image_present();
  const auto submitted = post("/api/osrm/builds");
  ASSERT_EQ(submitted->status, 202) << submitted->body;
  const std::string id = json::parse(submitted->body)["id"];
  EXPECT_TRUE(
      eventually([&] { return json::parse(client_->Get("/api/osrm/builds/" + id)->body)["status"] == "completed"; }));
  const json list = json::parse(client_->Get("/api/osrm/builds")->body);
  EXPECT_EQ(list["jobs"].size(), 1u);
  EXPECT_EQ(list["message"], "1 OSRM build işi listelendi.");
  const json logs = json::parse(client_->Get("/api/osrm/builds/" + id + "/logs?limit=3")->body);
  EXPECT_EQ(logs["lines"].size(), 3u);
  EXPECT_EQ(logs["message"], "Son 3 satır.");
  // A completed job cannot be retried (409), while cancelling it returns 200 and leaves it as it
  // is.
  EXPECT_EQ(post("/api/osrm/builds/" + id + "/retry")->status, 409);
  EXPECT_EQ(post("/api/osrm/builds/" + id + "/cancel")->status, 200);

  const auto started = post("/api/osrm/start");
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_TRUE(json::parse(started->body)["ready"]);
  const json status = json::parse(client_->Get("/api/osrm/status")->body);
  EXPECT_TRUE(status["ready"]);
  // After the service starts, workflow step index 3 is "complete".
  EXPECT_EQ(status["workspace"]["workflow"][3]["state"], "complete");
  EXPECT_EQ(post("/api/osrm/stop")->status, 200);
}

TEST_F(RouterTest, WorkspaceViewShowsLogicalPaths) {
  write_pbf();
  change_state([](json& s) { s["daemon"] = "stopped"; });
  const auto res = client_->Get("/api/osrm/status");
  ASSERT_EQ(res->status, 200);
  const json ws = json::parse(res->body)["workspace"];
  std::vector<std::string> logical, states;
  for (const json& l : ws["locations"])
    logical.push_back(l["logical_path"]);
  for (const json& step : ws["workflow"])
    states.push_back(step["state"]);
  // Real paths are shown through the %VELOTRASAN_OSRM% and %VELOTRASAN_DATA% roots, in the order
  // extract, staging, revisions, matrices.
  EXPECT_EQ(logical, (std::vector<std::string>{
                         "%VELOTRASAN_OSRM%\\turkey\\turkey-latest.osm.pbf", "%VELOTRASAN_OSRM%\\managed\\.staging",
                         "%VELOTRASAN_OSRM%\\managed\\revisions", "%VELOTRASAN_DATA%\\data\\matrices"}));
  // Only the extract exists, so the first step is complete and the second is current.
  EXPECT_EQ(states, (std::vector<std::string>{"complete", "current", "pending", "pending", "pending"}));
  EXPECT_EQ(ws["locations"][0]["hash_status"], "pending");
  EXPECT_EQ(ws["locations"][0]["status"], "ready");
  EXPECT_EQ(ws["locations"][0]["size_bytes"], 11);
  EXPECT_EQ(ws["matrix_output_files"], json({"ss_distance_km.npy", "ss_duration_seconds.npy", "manifest.json"}));
  // 8589934592 is 8 GiB, the value required_bytes_estimate gives for a small extract such as this
  // 11-byte one.
  EXPECT_EQ(ws["storage"]["required_bytes_estimate"], 8589934592LL);
}

TEST(WorkspacePaths, MaskedAndLogicalPaths) {
  velotrasan::testing::TempDir tmp;
  // HOME points nowhere, so only LOCALAPPDATA and USERPROFILE can match in the first checks.
  MapEnvironment env({{"LOCALAPPDATA", (tmp / "Local").string()},
                      {"USERPROFILE", tmp.path().string()},
                      {"HOME", "/nonexistent-home"}});
  const fs::path runtime = tmp / "Local" / "Velotrasan" / "runtime";
  // Of the two variables, the one whose directory lies deeper wins: a path under Local uses
  // %LOCALAPPDATA% rather than %USERPROFILE%.
  EXPECT_EQ(masked_path(runtime / "data", env), "%LOCALAPPDATA%\\Velotrasan\\runtime\\data");
  EXPECT_EQ(masked_path(tmp / "Local", env), "%LOCALAPPDATA%");
  EXPECT_EQ(masked_path(tmp / "Documents" / "osrm", env), "%USERPROFILE%\\Documents\\osrm");
  // A path under no known variable is returned unchanged.
  EXPECT_EQ(masked_path("/srv/osrm", env), "/srv/osrm");
  // A path under the runtime folder uses %VELOTRASAN_DATA%, and one under the OSRM root uses
  // %VELOTRASAN_OSRM%. Anything else falls back to the masked form.
  EXPECT_EQ(logical_path(runtime / "data" / "matrices", runtime, "/srv/osrm", env),
            "%VELOTRASAN_DATA%\\data\\matrices");
  EXPECT_EQ(logical_path("/srv/osrm/managed", runtime, "/srv/osrm", env), "%VELOTRASAN_OSRM%\\managed");
  EXPECT_EQ(logical_path(tmp / "Documents", runtime, "/srv/osrm", env), "%USERPROFILE%\\Documents");
  MapEnvironment home({{"HOME", tmp.path().string()}});
  // The "~/" form is checked only off Windows.
  if (!BUILT_FOR_WINDOWS) {
    EXPECT_EQ(masked_path(tmp / "osrm" / "turkey", home), "~/osrm/turkey");
  }

  const std::int64_t gib = 1024LL * 1024 * 1024;
  // 4 GiB of extract maps to 26 GiB. 500 MiB maps to 8 GiB, the same value the 11-byte extract
  // gets in the status view.
  EXPECT_EQ(required_bytes_estimate(4 * gib), 26 * gib);
  EXPECT_EQ(required_bytes_estimate(500LL * 1024 * 1024), 8 * gib);
}

}  // namespace
}  // namespace velotrasan::osrm::testing
