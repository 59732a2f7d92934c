// Dataset builds against the stand-in container tool: a build to an active,
// production-ready revision; a failure in each phase; cancel while running
// and while paused; a restart in the middle of a build; refusals; an extract
// that changes while the build prepares.
#include <gtest/gtest.h>

#include "tests/osrm/osrm_fixtures.h"

namespace velotrasan::osrm::testing {
namespace {

// Fixture for build tests. Each test starts from a written source extract so that submit() has a
// file to measure and hash. The helpers read job records back through the manager's build queue.
class BuildTest : public OsrmTest {
protected:
  // The base setup runs first so that the layout and the tool state exist before write_pbf writes
  // into them. The default extract is "pbf-content", 11 bytes, which is the size the first test
  // checks.
  void SetUp() override {
    OsrmTest::SetUp();
    write_pbf();
  }
  OsrmBuildManager& builds() { return manager().builds(); }
  // Polls with eventually, then reads the record once more and asserts on it. A timeout therefore
  // fails with the whole job JSON in the message, and the last record read is still returned to
  // the caller.
  OsrmBuildJob wait_for(const std::string& id, const std::string& status) {
    eventually([&] { return builds().get(id).status == status; });
    const OsrmBuildJob job = builds().get(id);
    EXPECT_EQ(job.status, status) << job.to_json().dump(1);
    return job;
  }
  // Unlike wait_for, this makes no assertion. It returns whatever record is read after polling,
  // and the caller's later checks catch a phase that never came.
  OsrmBuildJob wait_for_phase(const std::string& id, const std::string& phase) {
    eventually([&] { return builds().get(id).progress.phase == phase; });
    return builds().get(id);
  }
  // Each job keeps its log beside its record, as jobs/<id>.log.
  std::string log_text(const std::string& id) const { return read_file(layout().jobs() / (id + ".log")); }
  // Looks for BUILD_CONTAINER in the tool state's "containers" object, so it sees the container as
  // long as the tool lists it.
  bool build_container_present() const { return read_state()["containers"].contains(BUILD_CONTAINER); }
};

TEST_F(BuildTest, BuildPublishesAnActiveProductionReadyRevision) {
  // submit() returns the queued record at once while the build runs on. The size 11 is the byte
  // count of "pbf-content".
  const OsrmBuildJob queued = builds().submit();
  EXPECT_EQ(queued.status, "queued");
  EXPECT_EQ(queued.source_pbf_size_bytes, 11);
  EXPECT_EQ(queued.image, IMAGE);
  const OsrmBuildJob done = wait_for(queued.id, "completed");
  EXPECT_EQ(done.progress.percent, 100);
  EXPECT_EQ(done.progress.message, "OSRM dataset güvenle yayımlandı.");
  EXPECT_EQ(done.image_digest, DIGEST);
  EXPECT_EQ(done.source_pbf_sha256, sha256_bytes("pbf-content"));

  // The active pointer must name the revision and fingerprint that the completed job reports;
  // otherwise a finished build would not be the one served.
  const json pointer = read_json_file(layout().active_pointer());
  EXPECT_EQ(pointer["revision_id"], *done.dataset_revision_id);
  EXPECT_EQ(pointer["fingerprint"], *done.dataset_fingerprint);
  // The dataset is judged with the true flag, as in DatasetTest::active, where true selects the
  // content-hash check. It must come out production ready and resolve to the job's revision
  // folder.
  const auto [dataset, folder] = manager().dataset(true);
  EXPECT_TRUE(dataset.production_ready);
  EXPECT_EQ(dataset.fingerprint, done.dataset_fingerprint);
  EXPECT_EQ(folder, revision_folder(*done.dataset_revision_id));
  const json manifest = read_json_file(*folder / "manifest.json");
  EXPECT_EQ(manifest["image_id"], IMAGE_ID);
  EXPECT_EQ(manifest["source_pbf_size_bytes"], 11);
  // The published revision holds only the build outputs, with no copy of the source extract.
  // Staging must be emptied after publishing.
  EXPECT_FALSE(fs::exists(*folder / "turkey-latest.osm.pbf"));
  EXPECT_TRUE(fs::is_empty(layout().staging()));

  const std::string log = log_text(done.id);
  // One marker per phase: image pull, extract, customize, trial load and publish. A missing marker
  // shows which step left no trace.
  for (const char* line : {"Resmi OSRM image indiriliyor: ", "[info] Extraction finished", "osrm-customize: 100%",
                           "[info] trial load ok", "OSRM dataset güvenle yayımlandı."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // Every build step ran in a locked-down container on the staging folder.
  std::size_t steps = 0;
  // calls() records every invocation of the container tool. Only "run" entries are build steps;
  // other commands, such as pulls, are skipped.
  for (const auto& call : calls()) {
    if (call.front() != "run") continue;
    ++steps;
    const std::string joined = json(call).dump();
    // Each step must run with no network, a read-only root, all capabilities dropped and removal
    // on exit. The tmpfs size 268435456 is 256 × 1024 × 1024, that is 256 MiB.
    for (const char* option : {R"("--network","none")", R"("--read-only")", R"("--cap-drop","ALL")",
                               R"("--tmpfs","/tmp:rw,noexec,nosuid,size=268435456")", R"("--rm")"})
      EXPECT_NE(joined.find(option), std::string::npos) << option;
    // The only writable data mount is staging/<job id> at /data, so a step cannot reach the
    // published revisions.
    EXPECT_NE(joined.find("src=" + (layout().staging() / done.id).string() + ",dst=/data\""), std::string::npos);
  }
  // Four run calls, one for each of the four tools that the failure cases below can fault:
  // osrm-extract, osrm-partition, osrm-customize and osrm-routed.
  EXPECT_EQ(steps, 4u);
  const OsrmBuildJobsResponse list = builds().list();
  EXPECT_EQ(list.message, "1 OSRM build işi listelendi.");
  // A limit of 2 returns exactly two of the job's log lines.
  EXPECT_EQ(builds().logs(done.id, 2).lines.size(), 2u);
  // Workflow step index 2 reads "complete" once a build has been published.
  EXPECT_EQ(manager().status().workspace->workflow[2].state, "complete");
}

// Each phase fails with its own percent: pull 2, extract 10, partition 50, customize 75, trial
// load 90, and 94 for the output-set checks after customize. Every failure must leave the log,
// drop staging and publish nothing.
TEST_F(BuildTest, FailureInEachPhaseKeepsTheLogAndRemovesTheStaging) {
  image_present();
  // state_change is merged into the tool state. percent and message are the progress values the
  // failed record must carry.
  struct Case {
    const char* name;
    json state_change;
    double percent;
    std::string message;
  };
  const std::string step_failed = "OSRM build başarısız: OSRM Docker build adımı ";
  const std::vector<Case> cases = {
      {"extract", {{"build_faults", {{"osrm-extract", "fail:1"}}}}, 10, step_failed + "1 koduyla başarısız."},
      {"partition", {{"build_faults", {{"osrm-partition", "fail:1"}}}}, 50, step_failed + "1 koduyla başarısız."},
      {"customize", {{"build_faults", {{"osrm-customize", "fail:3"}}}}, 75, step_failed + "3 koduyla başarısız."},
      {"trial load", {{"build_faults", {{"osrm-routed", "fail:1"}}}}, 90, step_failed + "1 koduyla başarısız."},
      {"27th file",
       {{"build_faults", {{"osrm-customize", "extra_file"}}}},
       94,
       "OSRM build başarısız: Build sonrası OSRM output seti sabit sürüm sözleşmesiyle eşleşmiyor."},
      {"missing file",
       {{"build_faults", {{"osrm-customize", "missing_file"}}}},
       94,
       "OSRM build başarısız: Build sonrası eksik OSRM artefaktları: turkey-latest.osrm.names"},
      {"file through a link",
       {{"build_faults", {{"osrm-customize", "link_file"}}}},
       94,
       "OSRM build başarısız: OSRM dataset dosyası düzenli bir dosya değil: turkey-latest.osrm.names"},
      {"pull",
       {{"images", json::array()}, {"registry", json::object()}},
       2,
       "OSRM build başarısız: OSRM image pull 1 koduyla başarısız. Logu inceleyin."},
  };
  // Before each case the build_faults are reset to an empty object, so a fault from the previous
  // case cannot leak in. The pull case replaces images and registry with empty values, undoing
  // image_present() so that the pull itself fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change_state([&](json& s) {
      s["build_faults"] = json::object();
      s.update(c.state_change);
    });
    // Every case submits a fresh job. The previous job ended as failed, so no conflict with an
    // active build is raised.
    const OsrmBuildJob failed = wait_for(builds().submit().id, "failed");
    EXPECT_EQ(failed.progress.phase, "failed");
    EXPECT_EQ(failed.progress.percent, c.percent);
    EXPECT_EQ(failed.progress.message, c.message);
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->type, "OsrmRuntimeError");
    // Every failure kind here is typed OsrmRuntimeError and marked retryable, which is what lets
    // resume() accept the job later.
    EXPECT_TRUE(failed.error->retryable);
    EXPECT_NE(log_text(failed.id).find(c.message), std::string::npos);
    // Staging for the failed job is removed, while its log, checked just above, stays.
    EXPECT_FALSE(fs::exists(layout().staging() / failed.id));
    // No case may publish, because the pointer file is never created.
    EXPECT_FALSE(fs::exists(layout().active_pointer()));
  }
}

// A job that failed at partition is resumed after the fault is cleared. It must restart at 0 with
// a clean staging area rather than continue from where it stopped.
TEST_F(BuildTest, ResumingAFailedBuildStartsAgainFromTheBeginning) {
  image_present();
  change_state([](json& s) { s["build_faults"] = {{"osrm-partition", "fail:1"}}; });
  const std::string id = builds().submit().id;
  wait_for(id, "failed");
  change_state([](json& s) { s["build_faults"] = json::object(); });
  // resume() clears the error and the image digest and requeues the job, so the digest is recorded
  // anew by the rerun.
  const OsrmBuildJob queued = builds().resume(id);
  EXPECT_EQ(queued.status, "queued");
  EXPECT_EQ(queued.progress.percent, 0);
  EXPECT_EQ(queued.progress.message, "İş, bütünlük için temiz staging alanında baştan sıraya alındı.");
  EXPECT_FALSE(queued.error.has_value());
  EXPECT_FALSE(queued.image_digest.has_value());
  EXPECT_EQ(wait_for(id, "completed").progress.percent, 100);
  // A completed job cannot be resumed; only ended-in-failure or paused jobs are exercised as
  // resumable in this file.
  EXPECT_EQ(error_of([&] { builds().resume(id); }), "OsrmConflict: OSRM build işi bu durumda yeniden başlatılamaz.");
}

// The "hang" fault keeps osrm-extract running, so the container exists while the test probes the
// conflicts and the cancel.
TEST_F(BuildTest, CancelWhileRunningStopsTheBuildContainer) {
  image_present();
  change_state([](json& s) { s["build_faults"] = {{"osrm-extract", "hang"}}; });
  const std::string id = builds().submit().id;
  ASSERT_TRUE(eventually([&] { return build_container_present(); }));
  // Only one preparation job may be active. A second submit and the matrix-side idle check are
  // both refused with OsrmConflict.
  EXPECT_EQ(error_of([&] { builds().submit(); }), "OsrmConflict: Başka bir OSRM veri hazırlama işi devam ediyor.");
  EXPECT_EQ(error_of([&] { manager().assert_build_idle(); }),
            "OsrmConflict: OSRM yol verisi hazırlanırken yeni matris işi başlatılamaz.");
  const auto data = manager().build_container_inspect();
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(manager().trusted_build_container(*data));
  // The inspect data of the running container is accepted as trusted, while the same data with
  // ReadonlyRootfs set to false is not. The check therefore depends on the read-only root.
  json writable_root = *data;
  writable_root["HostConfig"]["ReadonlyRootfs"] = false;
  EXPECT_FALSE(manager().trusted_build_container(writable_root));
  // locations[1] is the staging location, going by the path order checked in the router test:
  // extract, staging, revisions, matrices.
  EXPECT_EQ(manager().status().workspace->locations[1].status, "working");

  builds().cancel(id);
  const OsrmBuildJob cancelled = wait_for(id, "cancelled");
  EXPECT_TRUE(cancelled.cancel_requested);
  EXPECT_EQ(cancelled.progress.phase, "cancelled");
  // Cancel keeps the percent of the phase it stopped in; extract is 10.
  EXPECT_EQ(cancelled.progress.percent, 10);
  EXPECT_EQ(cancelled.progress.message, "OSRM veri hazırlığı iptal edildi.");
  EXPECT_FALSE(fs::exists(layout().staging() / id));
  EXPECT_FALSE(build_container_present());
  // The running container is stopped through the tool, and the container is gone from the state
  // afterwards.
  EXPECT_GE(count_calls("stop"), 1u);
  EXPECT_EQ(builds().cancel(id).status, "cancelled");  // an ended build stays as it is
}

// A manager destroyed while partition hangs must leave the job paused at 50 with its staging
// removed. A new manager must then be able to resume it to completion.
TEST_F(BuildTest, RestartInTheMiddleOfABuild) {
  image_present();
  change_state([](json& s) { s["build_faults"] = {{"osrm-partition", "hang"}}; });
  const std::string id = builds().submit().id;
  wait_for_phase(id, "partitioning");
  ASSERT_TRUE(eventually([&] { return build_container_present(); }));
  // Destroying the manager is the shutdown path. It pauses the job, where a cancel would have set
  // cancel_requested.
  manager_.reset();  // the service stops
  // A second manager on the same settings and options reads the same job records from disk.
  OsrmRuntimeManager after_stop(settings_, options());
  const OsrmBuildJob paused = after_stop.builds().get(id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.progress.percent, 50);
  EXPECT_EQ(paused.progress.message, "Uygulama kapandı; build güvenli devam için duraklatıldı.");
  EXPECT_FALSE(paused.cancel_requested);
  EXPECT_FALSE(fs::exists(layout().staging() / id));

  // A process killed mid-build leaves the record running: the next start pauses it.
  json record = read_json_file(layout().jobs() / (id + ".json"));
  // The record is forced back to "running", the state a killed process would leave it in, so that
  // startup() has something to recover.
  record["status"] = "running";
  write_osrm_json(layout().jobs() / (id + ".json"), record);
  // startup() turns a running record into paused with the restart message rather than resuming it.
  after_stop.startup();
  const OsrmBuildJob recovered = after_stop.builds().get(id);
  EXPECT_EQ(recovered.status, "paused");
  EXPECT_EQ(recovered.progress.message, "Uygulama yeniden başladı; iş güvenli yeniden devam için duraklatıldı.");

  change_state([](json& s) { s["build_faults"] = json::object(); });
  // The fault is cleared first; otherwise the resumed partition would hang again.
  after_stop.builds().resume(id);
  eventually([&] { return after_stop.builds().get(id).status == "completed"; });
  EXPECT_EQ(after_stop.builds().get(id).status, "completed");
}

// The interrupted job, forced back to running after completing, finds a container under the build
// name that lacks the expected identity. The job is paused with ContainerIdentityConflict, and the
// container is neither stopped nor removed.
TEST_F(BuildTest, ForeignBuildContainerPausesAnInterruptedBuildUntouched) {
  image_present();
  const std::string id = builds().submit().id;
  wait_for(id, "completed");
  // With the manager gone, the record is edited on disk, and the next manager() call reads it
  // back.
  manager_.reset();
  json record = read_json_file(layout().jobs() / (id + ".json"));
  record["status"] = "running";
  write_osrm_json(layout().jobs() / (id + ".json"), record);
  change_state([](json& s) {
    // An id of 64 '2' characters, no labels and a plain "sh" command mark this as a container the
    // build did not create.
    s["containers"][BUILD_CONTAINER] = {{"Id", std::string(64, '2')},
                                        {"Name", std::string("/") + BUILD_CONTAINER},
                                        {"Config", {{"Image", IMAGE}, {"Cmd", {"sh"}}, {"Labels", json::object()}}},
                                        {"_pid", nullptr}};
  });
  const OsrmBuildJob paused = manager().builds().get(id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.progress.message, "Aynı adlı yabancı build container bulundu; dokunulmadı. İş duraklatıldı.");
  ASSERT_TRUE(paused.error.has_value());
  EXPECT_EQ(paused.error->type, "ContainerIdentityConflict");
  EXPECT_EQ(count_calls("stop"), 0u);
  EXPECT_TRUE(build_container_present());
}

// After a shutdown pauses a hanging extract, cancel ends the paused job at once. This frees the
// single build slot, so a new submit runs to completion.
TEST_F(BuildTest, CancellingAPausedBuildEndsItAtOnce) {
  image_present();
  change_state([](json& s) { s["build_faults"] = {{"osrm-extract", "hang"}}; });
  const std::string id = builds().submit().id;
  ASSERT_TRUE(eventually([&] { return build_container_present(); }));
  // Resetting the manager pauses the running job; builds() then goes through manager() again to
  // read it back.
  manager_.reset();
  EXPECT_EQ(builds().get(id).status, "paused");
  const OsrmBuildJob cancelled = builds().cancel(id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.progress.message, "OSRM veri hazırlığı iptal edildi.");
  EXPECT_NO_THROW(manager().assert_build_idle());
  change_state([](json& s) { s["build_faults"] = json::object(); });
  wait_for(builds().submit().id, "completed");
}

TEST_F(BuildTest, SubmissionAndLookupRefusals) {
  // A missing extract and an empty one give the same not-found refusal, and neither creates a job
  // record.
  fs::remove(layout().source_pbf());
  const std::string missing = "OsrmNotFound: Sabit kaynak PBF bulunamadı: " + layout().source_pbf().string();
  EXPECT_EQ(error_of([&] { builds().submit(); }), missing);
  write_pbf("");
  EXPECT_EQ(error_of([&] { builds().submit(); }), missing);
  EXPECT_TRUE(builds().list().jobs.empty());

  // "../x" is refused by the id-format check before any lookup. 32 'a' characters pass the format
  // check but have no record.
  EXPECT_EQ(error_of([&] { builds().get("../x"); }), "OsrmNotFound: OSRM build iş kimliği geçersiz.");
  EXPECT_EQ(error_of([&] { builds().get(std::string(32, 'a')); }), "OsrmNotFound: OSRM build işi bulunamadı.");
  // A truncated record "{" is reported as corrupt by get(), while list() silently skips it.
  std::ofstream(layout().jobs() / (std::string(32, 'b') + ".json")) << "{";
  EXPECT_EQ(error_of([&] { builds().get(std::string(32, 'b')); }), "OsrmRuntimeError: OSRM build iş kaydı bozuk.");
  EXPECT_TRUE(builds().list().jobs.empty());  // unreadable records are passed over
}

// The pull is delayed by 2 so the extract can be rewritten while the job prepares. The size or
// hash taken at submit no longer matches, so the job fails before any run step.
TEST_F(BuildTest, ExtractChangedWhilePreparingIsRefused) {
  change_state([](json& s) { s["faults"] = {{"pull", "delay:2"}}; });
  const std::string id = builds().submit().id;
  // Waiting for the pull log line makes sure the rewrite lands after submit recorded the extract.
  ASSERT_TRUE(eventually([&] { return log_text(id).find("Resmi OSRM image indiriliyor") != std::string::npos; }));
  write_pbf("a longer, different extract");
  const OsrmBuildJob failed = wait_for(id, "failed");
  EXPECT_EQ(failed.progress.message,
            "OSRM build başarısız: Kaynak PBF hazırlık sırasında değişti; dosya tamamlandıktan sonra işi yeniden "
            "başlatın.");
  EXPECT_EQ(count_calls("run"), 0u);
  EXPECT_FALSE(fs::exists(layout().active_pointer()));
}

}  // namespace
}  // namespace velotrasan::osrm::testing
