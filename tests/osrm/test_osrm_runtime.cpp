// The runtime manager against the stand-in container tool: the status view
// per component, the isolated tool configuration, the trust rules of the
// engine container, start → ready → a matrix job → stop, replacing an engine
// that serves an older revision, foreign containers and ports left alone,
// and the mount option built only from safe paths.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>

#include "app/matrix/matrix_job_manager.h"
#include "tests/matrix/matrix_fixtures.h"
#include "tests/osrm/osrm_fixtures.h"

namespace velotrasan::osrm::testing {
namespace {

class RuntimeTest : public OsrmTest {
protected:
  // Runs the container tool's inspect through the manager's own docker() call and returns the
  // first element of the parsed JSON array; at(0) throws on an empty array, so call it only after
  // an engine container exists.
  json inspect_engine() {
    const DockerResult r = manager().docker({"inspect", ENGINE_CONTAINER});
    return json::parse(r.output).at(0);
  }
};

// Each case changes one field of a settings copy, and constructing the manager must throw
// ValueError with that case's message. The two image cases show that a different repository path
// and a missing registry host are both refused, and a base URL on port 5001 is refused as well.
TEST_F(RuntimeTest, SettingsOutsideTheAllowlistStopTheConstruction) {
  struct Case {
    std::function<void(Settings&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Settings& s) { s.osrm_image = "ghcr.io/other/osrm-backend:v26.7.3-debian"; },
       "OSRM image güvenlik allowlist'iyle eşleşmiyor."},
      {[](Settings& s) { s.osrm_image = "project-osrm/osrm-backend:v26.7.3-debian"; },
       "OSRM image güvenlik allowlist'iyle eşleşmiyor."},
      {[](Settings& s) { s.osrm_container_name = "other"; }, "OSRM container adı güvenlik allowlist'iyle eşleşmiyor."},
      {[](Settings& s) { s.osrm_base_url = "http://127.0.0.1:5001"; },
       "OSRM base URL güvenlik allowlist'iyle eşleşmiyor."},
  };
  for (const Case& c : cases) {
    // Copying per case keeps every other field at the fixture's accepted value, so each refusal
    // comes only from its own change.
    Settings s = settings_;
    c.change(s);
    EXPECT_EQ(error_of([&] { OsrmRuntimeManager m(s, options()); }), "ValueError: " + c.message);
  }
  // No case created the layout root, which shows that settings are checked before any folder is
  // made.
  EXPECT_FALSE(fs::exists(layout().root));  // construction touches no disk
}

// Status answers even when lower layers are missing: each component above a missing one reports
// why its own state is unknown instead of throwing.
TEST_F(RuntimeTest, StatusShowsEachComponentWithoutFailing) {
  {
    // Options are built with a path under tmp_ that holds no tool, so the CLI is missing, and the
    // daemon, container and desktop entries each report that in turn.
    OsrmRuntimeManager missing(settings_, options({tmp_ / "no-docker"}));
    const OsrmRuntimeStatus s = missing.status();
    EXPECT_FALSE(s.docker_cli.available);
    EXPECT_EQ(s.docker_cli.message, "Docker CLI bulunamadı.");
    EXPECT_EQ(s.docker_daemon.message, "Docker CLI yok.");
    EXPECT_FALSE(s.container.inspected);
    EXPECT_EQ(s.container.message, "Docker daemon kapalı; container durumu bilinmiyor.");
    EXPECT_EQ(s.docker_desktop.message, "Docker Desktop sabit kurulum yolunda bulunamadı.");
    EXPECT_FALSE(s.ready);
  }
  // change_state edits the JSON state that the container tool reads. With the daemon stopped, the
  // CLI is still found, and the daemon message carries the tool's own error text.
  change_state([](json& s) { s["daemon"] = "stopped"; });
  OsrmRuntimeStatus s = manager().status();
  EXPECT_TRUE(s.docker_cli.available);
  EXPECT_EQ(s.docker_cli.message, "Docker CLI güvenilir sabit yoldan bulundu.");
  EXPECT_EQ(s.docker_daemon.running, false);
  EXPECT_NE(s.docker_daemon.message.find("Cannot connect to the Docker daemon"), std::string::npos);
  EXPECT_EQ(s.image.configured_reference, IMAGE);
  EXPECT_FALSE(s.image.available_locally);
  EXPECT_EQ(s.service.message, "Container çalışmıyor.");

  // The daemon now answers with its version, but no revision has been sealed in this test, so the
  // dataset folder is still reported missing and no container exists.
  change_state([](json& s) { s["daemon"] = "running"; });
  s = manager().status();
  EXPECT_EQ(s.docker_daemon.version, "27.3.1");
  EXPECT_EQ(s.docker_daemon.message, "Docker daemon hazır.");
  EXPECT_FALSE(s.image.available_locally);
  EXPECT_EQ(s.container.message, "Yönetilen container yok.");
  EXPECT_EQ(s.dataset.message, "OSRM dataset klasörü güvenli değil veya yok.");

  // Once the image is marked local, status reports its ID and the single repo digest.
  image_present();
  s = manager().status();
  EXPECT_TRUE(s.image.available_locally);
  EXPECT_EQ(s.image.image_id, IMAGE_ID);
  EXPECT_EQ(s.image.repo_digests, std::vector<std::string>{DIGEST});

  // A hanging info call ends in a time-out. Status then skips the container inspection, and the
  // whole view must still serialise.
  change_state([](json& s) { s["faults"] = {{"info", "hang"}}; });
  s = manager().status();
  EXPECT_EQ(s.docker_daemon.message, "Docker komutu zaman aşımına uğradı.");
  EXPECT_FALSE(s.container.inspected);
  EXPECT_NO_THROW(s.to_json().dump());
}

TEST_F(RuntimeTest, ToolRunsWithItsOwnClientConfiguration) {
  ::setenv("DOCKER_CONTEXT", "users-context", 1);
  manager().status();
  ::unsetenv("DOCKER_CONTEXT");
  const json seen = read_state()["environment_seen"];
  // The tool must get the manager's own config_dir as DOCKER_CONFIG, with no context passed
  // through.
  EXPECT_EQ(seen["DOCKER_CONFIG"], config_dir().string());
  EXPECT_TRUE(seen["DOCKER_CONTEXT"].is_null());
  // The manager writes config.json with exactly one auth entry, and that entry is empty.
  EXPECT_EQ(read_file(config_dir() / "config.json"),
            "{\n  \"auths\": {\n    \"ghcr.io\": {\n      \"auth\": \"\"\n    }\n  }\n}\n");
}

// Runs the whole path: seal a dataset revision, start the engine, refuse a job before it is ready,
// run a slow job, refuse stop while the job runs, then stop cleanly.
TEST_F(RuntimeTest, StartServesAMatrixJobThenStops) {
  using namespace velotrasan::matrix;
  seal_revision();
  MatrixCatalog catalog(settings_);
  // Two stores and one district give the network snapshot that the job reads for year 2026.
  const matrix::testing::Roster stores{{"A", "B"}, {{41.015, 28.979}, {41.0, 29.0}}};
  const matrix::testing::Roster districts{{"X"}, {{40.5, 30.25}}};
  const NetworkSnapshot network =
      matrix::testing::write_network(tmp_ / "network", 2026, stores, districts, random_hex_id(), std::string(64, 'e'));
  std::unique_ptr<MatrixJobManager> jobs;
  OsrmRuntimeOptions o = options();
  // The guard dereferences jobs only when it is called, so it must not run before jobs is assigned
  // below. stop relies on it to refuse while a matrix job is queued or running.
  o.lifecycle_guard = [&jobs] { return jobs->provider_lifecycle_guard(); };
  auto runtime = std::make_shared<OsrmRuntimeManager>(settings_, o);
  runtime->startup();
  const std::string base_url = runtime->base_url();
  // The network lookup ignores the year and always returns the snapshot. Providers point at the
  // base URL captured after startup, with the job's profile and a 10-second timeout.
  jobs = std::make_unique<MatrixJobManager>(
      settings_, catalog, [&](int) { return std::optional<NetworkSnapshot>(network); },
      [base_url](const MatrixJobConfig& c) { return std::make_unique<OsrmProvider>(base_url, c.profile, 10.0); },
      [](double) {});
  jobs->attach_osrm_runtime(runtime);
  MatrixJobRequest request;
  request.year = 2026;
  // Before start, submit is refused because the service and the active dataset are not ready at
  // the same revision.
  EXPECT_NE(error_of([&] {
              jobs->submit(request);
            }).find("Yönetilen OSRM servisi ve etkin dataset aynı revision ile hazır değil."),
            std::string::npos);

  // The image is missing locally: the start pulls it by its digest.
  const OsrmRuntimeStatus started = runtime->start();
  // A ready start means a managed container, published on loopback only, running the image by
  // digest, and labelled with the active dataset's fingerprint.
  EXPECT_TRUE(started.ready) << started.to_json().dump(1);
  EXPECT_TRUE(started.container.managed);
  EXPECT_TRUE(started.container.loopback_only);
  EXPECT_EQ(started.container.image, DIGEST);
  EXPECT_EQ(started.container.dataset_fingerprint, started.dataset.fingerprint);
  EXPECT_TRUE(started.service.healthy);
  // Exactly one pull shows that the missing image was fetched once.
  EXPECT_EQ(count_calls("pull"), 1u);
  EXPECT_EQ(runtime->start().container.id, started.container.id);  // a ready engine is left running

  // The engine answers slowly: the job is still running when a stop comes.
  httplib::Client engine("127.0.0.1", port_);
  ASSERT_TRUE(engine.Post("/standin/fault", "delay:300", "text/plain"));
  const MatrixJob job = jobs->submit(request);
  // The job records the fingerprint of the dataset the engine was started with.
  EXPECT_EQ(job.config.dataset_fingerprint, started.dataset.fingerprint);
  // Stop is refused with DataConflict while the job is in flight, so the engine keeps serving it.
  EXPECT_EQ(error_of([&] { runtime->stop(); }),
            "DataConflict: Matris hesabı sırada veya çalışıyorken OSRM durdurulamaz/değiştirilemez.");
  // Clearing the delay lets the job finish; eventually polls until it reports completed.
  ASSERT_TRUE(engine.Post("/standin/fault", "none", "text/plain"));
  EXPECT_TRUE(eventually([&] { return catalog.get_job(job.id).status == MatrixJobStatus::completed; }));
  EXPECT_EQ(catalog.get_job(job.id).status, MatrixJobStatus::completed);

  const OsrmRuntimeLogs engine_logs = runtime->logs(5);
  EXPECT_FALSE(engine_logs.lines.empty());
  // The message reports the number of lines actually returned, not the number asked for.
  EXPECT_EQ(engine_logs.message, "Son " + std::to_string(engine_logs.lines.size()) + " satır.");

  // With no job left, stop removes the container. After that, the tool state is empty and logs
  // reports that no managed container exists.
  const OsrmRuntimeStatus stopped = runtime->stop();
  EXPECT_FALSE(stopped.container.exists.value_or(true));
  EXPECT_FALSE(stopped.ready);
  EXPECT_TRUE(read_state()["containers"].empty());
  EXPECT_EQ(runtime->logs().message, "Yönetilen OSRM container yok.");
  jobs->shutdown(true);
}

// Starts one accepted engine, then breaks one property per case on a copy of its inspect data;
// every broken copy must be rejected.
TEST_F(RuntimeTest, TrustedEngineContainerRules) {
  seal_revision();
  image_present();
  manager().start();
  const json good = inspect_engine();
  // The untouched inspect data passes, so each rejection below comes from its own change.
  EXPECT_TRUE(manager().trusted_runtime_container(good));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Taken together, the cases require a read-only mount from the revisions folder, only 5000/tcp
  // published and only on loopback, a fixed command, no "always" restart, the image by digest,
  // matching owner and fingerprint labels, dropped capabilities, security options and a read-only
  // root.
  const std::vector<Case> cases = {
      {"writable mount", [](json& d) { d["Mounts"][0]["RW"] = true; }},
      {"all interfaces", [](json& d) { d["HostConfig"]["PortBindings"]["5000/tcp"][0]["HostIp"] = "0.0.0.0"; }},
      {"second port", [](json& d) { d["HostConfig"]["PortBindings"]["22/tcp"] = json::array(); }},
      {"other command", [](json& d) { d["Config"]["Cmd"] = {"sh"}; }},
      {"restart policy", [](json& d) { d["HostConfig"]["RestartPolicy"]["Name"] = "always"; }},
      {"image by tag", [](json& d) { d["Config"]["Image"] = IMAGE; }},
      {"owner label", [](json& d) { d["Config"]["Labels"]["com.velotrasan.owner"] = "someone"; }},
      {"other fingerprint", [](json& d) { d["Config"]["Labels"]["com.velotrasan.dataset-fingerprint"] = "x"; }},
      {"capabilities kept", [](json& d) { d["HostConfig"]["CapDrop"] = json::array(); }},
      {"privileges", [](json& d) { d["HostConfig"]["SecurityOpt"] = json::array(); }},
      {"writable root", [](json& d) { d["HostConfig"]["ReadonlyRootfs"] = false; }},
      {"mount outside revisions", [this](json& d) { d["Mounts"][0]["Source"] = layout().source_dir().string(); }},
  };
  for (const Case& c : cases) {
    json data = good;
    c.change(data);
    EXPECT_FALSE(manager().trusted_runtime_container(data)) << c.name;
  }
  // Older installations' labels are recognised.
  json older = good;
  // Labels under the older prefix are accepted when they carry the same dataset fingerprint as the
  // current labels.
  older["Config"]["Labels"] = {
      {"com.tamsel.owner", "tamsel-app"},
      {"com.tamsel.role", "osrm-runtime"},
      {"com.tamsel.instance", "local-osrm-v1"},
      {"com.tamsel.dataset-fingerprint", good["Config"]["Labels"]["com.velotrasan.dataset-fingerprint"]}};
  EXPECT_TRUE(manager().trusted_runtime_container(older));

  // Shutdown removes the service's own engine.
  manager().shutdown();
  EXPECT_TRUE(read_state()["containers"].empty());
}

TEST_F(RuntimeTest, MatrixChecksAndTheFingerprintCache) {
  // Before any start, the readiness check throws OsrmConflict.
  EXPECT_EQ(error_of([&] { manager().assert_matrix_ready(); }),
            "OsrmConflict: Yönetilen OSRM servisi ve etkin dataset aynı revision ile hazır değil.");
  // A five-character value fails as missing or invalid. The 64-character value further down passes
  // that check and fails only on the mismatch.
  EXPECT_EQ(error_of([&] { manager().assert_job_fingerprint(std::string("short")); }),
            "OsrmRuntimeError: Matris işinin OSRM dataset fingerprint'i eksik/geçersiz.");
  seal_revision();
  image_present();
  const std::string fingerprint = *manager().start().dataset.fingerprint;
  EXPECT_EQ(manager().assert_matrix_ready(), fingerprint);
  // Two checks with the same fingerprint cost one info call in total: only the first one reaches
  // the daemon.
  const std::size_t before = count_calls("info");
  manager().assert_job_fingerprint(fingerprint);
  manager().assert_job_fingerprint(fingerprint);
  EXPECT_EQ(count_calls("info"), before + 1);
  EXPECT_EQ(error_of([&] { manager().assert_job_fingerprint(std::string(64, 'f')); }),
            "OsrmRuntimeError: OSRM container/dataset fingerprint'i matris işi sırasında değişti.");
}

// Sealing a newer revision makes the running engine stale. Status reports exactly one message, and
// the next start replaces the container instead of reusing it.
TEST_F(RuntimeTest, EngineOfAnOlderRevisionIsReplacedOnStart) {
  seal_revision(true, "first");
  image_present();
  const OsrmRuntimeStatus first = manager().start();
  ASSERT_TRUE(first.ready);
  seal_revision(true, "second");
  const OsrmRuntimeStatus changed = manager().status();
  EXPECT_FALSE(changed.ready);
  EXPECT_EQ(changed.messages, std::vector<std::string>{
                                  "Container etkin dataset revizyonundan farklı; güvenli yeniden başlatma gerekir."});
  const OsrmRuntimeStatus second = manager().start();
  EXPECT_TRUE(second.ready);
  EXPECT_NE(second.container.id, first.container.id);
  EXPECT_EQ(second.container.dataset_fingerprint, second.dataset.fingerprint);
  EXPECT_NE(second.dataset.fingerprint, first.dataset.fingerprint);
  // A single container is left, so the stale one was removed and not kept beside the new one.
  EXPECT_EQ(read_state()["containers"].size(), 1u);
}

TEST_F(RuntimeTest, EngineOfAnOlderInstallationIsReplacedUnderTheCurrentName) {
  seal_revision();
  image_present();
  const OsrmRuntimeStatus first = manager().start();
  ASSERT_TRUE(first.ready);
  // Moves the managed container in the tool state under the legacy name, as if an older
  // installation had created it.
  change_state([](json& s) {
    json c = s["containers"][ENGINE_CONTAINER];
    c["Name"] = std::string("/") + LEGACY_ENGINE_CONTAINER;
    s["containers"].erase(ENGINE_CONTAINER);
    s["containers"][LEGACY_ENGINE_CONTAINER] = c;
  });
  EXPECT_EQ(manager().status().container.name, LEGACY_ENGINE_CONTAINER);
  // Start replaces the legacy container with a new one under the current name, and only that one
  // remains.
  const OsrmRuntimeStatus second = manager().start();
  EXPECT_TRUE(second.ready);
  EXPECT_EQ(second.container.name, ENGINE_CONTAINER);
  EXPECT_NE(second.container.id, first.container.id);
  const json containers = read_state()["containers"];
  EXPECT_EQ(containers.size(), 1u);
  EXPECT_TRUE(containers.contains(ENGINE_CONTAINER));
}

TEST_F(RuntimeTest, ForeignContainerUnderTheManagedNameIsLeftAlone) {
  seal_revision();
  image_present();
  // This container has no labels, a shell command, a port on all interfaces and no mounts, so
  // nothing about it matches the managed engine.
  change_state([](json& s) {
    s["containers"][ENGINE_CONTAINER] = {
        {"Id", std::string(64, '1')},
        {"Name", std::string("/") + ENGINE_CONTAINER},
        {"Image", IMAGE_ID},
        {"Config", {{"Image", IMAGE}, {"Cmd", {"sh"}}, {"Labels", json::object()}}},
        {"HostConfig", {{"PortBindings", {{"5000/tcp", {{{"HostIp", "0.0.0.0"}, {"HostPort", "5000"}}}}}}}},
        {"Mounts", json::array()},
        {"_pid", nullptr}};
  });
  const std::string foreign = "OsrmConflict: Aynı adlı yabancı container bulundu; güvenlik nedeniyle dokunulmadı.";
  // Start, stop and restart all refuse with the same conflict, and logs refuses with its own
  // message.
  EXPECT_EQ(error_of([&] { manager().start(); }), foreign);
  EXPECT_EQ(error_of([&] { manager().stop(); }), foreign);
  EXPECT_EQ(error_of([&] { manager().restart(); }), foreign);
  EXPECT_EQ(error_of([&] { manager().logs(); }), "OsrmConflict: Yabancı container logları okunmadı.");
  const OsrmContainerStatus seen = manager().status().container;
  EXPECT_FALSE(seen.managed);
  EXPECT_FALSE(seen.loopback_only);
  EXPECT_EQ(seen.message, "Aynı adlı container beklenen güvenlik kimliğiyle eşleşmiyor.");
  // None of the tool calls that change or read the container ran, and the container is still in
  // place.
  EXPECT_EQ(count_calls("stop") + count_calls("rm") + count_calls("run") + count_calls("logs"), 0u);
  EXPECT_TRUE(read_state()["containers"].contains(ENGINE_CONTAINER));
}

TEST_F(RuntimeTest, StartRefusals) {
  // Start checks for a dataset first: with the image present but no sealed revision, it refuses
  // and points to the data preparation job.
  image_present();
  EXPECT_EQ(error_of([&] { manager().start(); }),
            "OsrmConflict: Doğrulanmış yönetilen OSRM dataset yok. Önce veri hazırlama işini tamamlayın.");
  seal_revision();

  // Another program on the engine port.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(sock, 1);
  EXPECT_EQ(error_of([&] { manager().start(); }),
            "OsrmConflict: 127.0.0.1:" + std::to_string(port_) +
                " başka bir süreç tarafından kullanılıyor; uygulama bu sürece dokunmadı.");
  ::close(sock);
  // The port conflict is found before any container is run.
  EXPECT_EQ(count_calls("run"), 0u);

  // An engine that never becomes healthy is reported with its last line and left in place.
  change_state([](json& s) { s["engine_fault"] = "exit"; });
  EXPECT_EQ(error_of([&] { manager().start(); }),
            "OsrmRuntimeError: OSRM container başladı ancak sağlık kontrolü geçmedi. [error] Required files are "
            "missing or could not be loaded");
  EXPECT_TRUE(read_state()["containers"].contains(ENGINE_CONTAINER));
}

TEST_F(RuntimeTest, PullFailureIsReportedAndTheStatusStillAnswers) {
  seal_revision();
  // With an empty registry, the pull fails, and the tool's error text is passed on under
  // OsrmRuntimeError.
  change_state([](json& s) { s["registry"] = json::object(); });
  EXPECT_EQ(error_of([&] { manager().start(); }),
            "OsrmRuntimeError: Error response from daemon: manifest unknown: " + DIGEST);
  // After the failed pull, status still answers: the image is absent, the dataset is ready and no
  // container exists.
  const OsrmRuntimeStatus s = manager().status();
  EXPECT_FALSE(s.image.available_locally);
  EXPECT_TRUE(s.dataset.production_ready);
  EXPECT_EQ(s.container.message, "Yönetilen container yok.");
  // A reference by tag with no digest is refused as an invalid digest.
  EXPECT_EQ(error_of([&] { manager().ensure_image_digest("ghcr.io/project-osrm/osrm-backend:latest"); }),
            "OsrmRuntimeError: Dataset manifestindeki OSRM image digest geçersiz.");
}

TEST_F(RuntimeTest, MountOptionIsBuiltOnlyFromSafePaths) {
  // The readonly flag only appends ",readonly"; source and destination stay fixed at the given
  // path and /data.
  EXPECT_EQ(OsrmRuntimeManager::bind_mount_option("/srv/osrm/rev", true),
            "type=bind,src=/srv/osrm/rev,dst=/data,readonly");
  EXPECT_EQ(OsrmRuntimeManager::bind_mount_option("/srv/osrm/rev", false), "type=bind,src=/srv/osrm/rev,dst=/data");
  // A comma or a double quote would add options of its own; for example "/srv/a,dst=/etc" would
  // bring a second dst. Paths holding either character are refused.
  for (const char* bad : {"/srv/a,readonly=false", "/srv/a\"b", "/srv/a,dst=/etc"})
    EXPECT_NE(error_of([&] { OsrmRuntimeManager::bind_mount_option(bad, true); }).find("virgül veya çift tırnak"),
              std::string::npos)
        << bad;

  // A runtime root with a comma in its name makes start fail before any run call.
  settings_.osrm_runtime_root = tmp_ / "osrm,type=volume";
  seal_revision();
  image_present();
  EXPECT_NE(error_of([&] { manager().start(); }).find("OsrmRuntimeError: OSRM klasör yolu virgül veya çift tırnak"),
            std::string::npos);
  EXPECT_EQ(count_calls("run"), 0u);
}

TEST_F(RuntimeTest, FoldersOpenOnlyWhereTheSystemOffersAFileManager) {
  // An unknown key is refused before anything is opened. The known "source" key fails only because
  // xdg-open is not installed.
  EXPECT_EQ(error_of([&] { manager().open_location("elsewhere"); }),
            "OsrmNotFound: Bilinmeyen yönetilen klasör anahtarı.");
  EXPECT_EQ(error_of([&] { manager().open_location("source"); }),
            "OsrmNotFound: Klasör açma bu sistemde kullanılamıyor (xdg-open kurulu değil).");
  EXPECT_TRUE(fs::is_directory(layout().source_dir()));
  // With the daemon running, nothing is started and nothing is thrown; "<no error>" is what
  // error_of returns when the call succeeds.
  EXPECT_EQ(error_of([&] { manager().start_docker_desktop(); }), "<no error>");  // the daemon runs
  change_state([](json& s) { s["daemon"] = "stopped"; });
  EXPECT_EQ(
      error_of([&] { manager().start_docker_desktop(); }),
      "OsrmNotFound: Docker Desktop bu sistemde kullanılamıyor; Docker servisini sistem hizmeti olarak başlatın.");
}

}  // namespace
}  // namespace velotrasan::osrm::testing
