// The matrix job manager against the stand-in routing engine: whole jobs,
// submission refusals, faults, cancel in every state, resume, and recovery
// after the manager is dropped mid-job.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/io/npy.h"
#include "app/matrix/matrix_job_manager.h"
#include "tests/matrix/matrix_fixtures.h"
#include "tools/routing_standin/routing_standin.h"

namespace velotrasan::matrix::testing {
namespace {

using Status = MatrixJobStatus;

// Each test gets a started routing engine, a catalog and a manager built from the fixture
// settings. TearDown drops the manager explicitly, so its work ends while the catalog and engine
// it used still exist.
class JobManagerTest : public MatrixFixture {
protected:
  void SetUp() override {
    MatrixFixture::SetUp();
    // The engine is started before the catalog and manager exist, so any job a test submits can
    // reach it.
    engine_.start();
    catalog_ = std::make_unique<MatrixCatalog>(settings_);
    manager_ = make_manager();
  }
  void TearDown() override { manager_.reset(); }

  std::unique_ptr<MatrixJobManager> make_manager() {
    // The manager gets a network lookup, a provider factory, a progress callback that ignores its
    // value, and the checkpoint policy.
    return std::make_unique<MatrixJobManager>(
        settings_, *catalog_,
        [this](int year) -> std::optional<NetworkSnapshot> {
          // The lookup returns a copy of the fixture network under whatever year is asked. A
          // request for kYear + 1 therefore resolves to a second network, which does not clash
          // with a job already running on kYear.
          NetworkSnapshot n = network_;
          n.year = year;
          // legacy_network_ is read at every submission, so a test can switch the network to
          // legacy between two submits.
          if (legacy_network_) n.status = "legacy";
          return n;
        },
        [this](const MatrixJobConfig& config) {
          // Each job gets its own provider, aimed at the engine's base URL and using the profile
          // from the job's config.
          return std::make_unique<osrm::OsrmProvider>(engine_.base_url(), config.profile, 10.0);
        },
        [](double) {}, CheckpointPolicy{1, 0.0});  // progress visible after every block
  }

  // The fixture has 3 stores and 2 districts. With block size 40, each of ss, ds and sd fits in
  // one block, giving 3 blocks. With block size 1 every cell is a block: 9 + 6 + 6 = 21.
  MatrixJobRequest request(int year = kYear, std::int64_t block_size = 40) const {
    MatrixJobRequest r;
    r.year = year;
    r.block_size = block_size;
    return r;
  }

  // Polls the job until `done` holds (30 s at most, then the test fails).
  MatrixJob wait_until(const std::string& id, const std::function<bool(const MatrixJob&)>& done) {
    // 3000 polls of 10 ms give the 30 s limit.
    for (int i = 0; i < 3000; ++i) {
      const MatrixJob job = catalog_->get_job(id);
      if (done(job)) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the failure is recorded, but the last state is still returned so the caller's
    // later expectations still report.
    ADD_FAILURE() << "job " << id << " did not reach the expected state";
    return catalog_->get_job(id);
  }
  MatrixJob wait_for(const std::string& id, Status status) {
    return wait_until(id, [status](const MatrixJob& j) { return j.status == status; });
  }
  void wait_for_requests(std::size_t count) {
    // This waits until the engine has received at least `count` table requests. After 30 s it
    // returns silently, and the caller's own checks then fail.
    for (int i = 0; i < 3000 && engine_.table_requests() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A job of 21 one-cell blocks, interrupted (the manager dropped as if the
  // process ended) after `blocks` blocks and paused by the recovery of a
  // new catalog; a new manager is in place and the engine answers at once.
  MatrixJob interrupted_job(std::int64_t blocks) {
    // A 100 ms delay per one-cell block keeps the job running long enough to be dropped part way
    // through.
    engine_.set_fault("delay:100");
    const MatrixJob job = manager_->submit(request(kYear, 1));
    wait_until(job.id, [blocks](const MatrixJob& j) { return j.progress.processed_blocks >= blocks; });
    manager_.reset();
    catalog_ = std::make_unique<MatrixCatalog>(settings_, true);
    manager_ = make_manager();
    // The fault is cleared only after the new manager exists, so the resumed blocks are answered
    // at once.
    engine_.set_fault("none");
    return catalog_->get_job(job.id);
  }

  standin::RoutingStandin engine_;
  std::unique_ptr<MatrixCatalog> catalog_;
  std::unique_ptr<MatrixJobManager> manager_;
  bool legacy_network_ = false;
};

TEST(MatrixJobRequestRecord, DefaultsAndFieldRules) {
  // A request holding only a year takes the default for every other field.
  const MatrixJobRequest r = record_io::build<MatrixJobRequest>(Json{{"year", 2026}});
  EXPECT_EQ(r.provider, "osrm");
  EXPECT_FALSE(r.base_url.has_value());
  EXPECT_EQ(r.profile, "driving");
  EXPECT_EQ(r.block_size, 40);
  EXPECT_EQ(r.timeout_seconds, 180.0);
  EXPECT_EQ(r.retry_limit, 2);
  try {
    // Every field gets a refused value at once, so the error must collect all seven instead of
    // stopping at the first.
    record_io::build<MatrixJobRequest>(Json{{"year", 1999},
                                            {"provider", "here"},
                                            {"base_url", std::string(301, 'x')},
                                            {"profile", "walking"},
                                            {"block_size", 51},
                                            {"timeout_seconds", 0.5},
                                            {"retry_limit", 11}});
    FAIL() << "the request should be refused";
  } catch (const RecordValidationError& e) {
    std::vector<std::string> fields;
    for (const auto& item : e.details())
      fields.push_back(item["loc"].back().get<std::string>());
    EXPECT_EQ(fields, (std::vector<std::string>{"year", "provider", "base_url", "profile", "block_size",
                                                "timeout_seconds", "retry_limit"}));
  }
}

TEST_F(JobManagerTest, WholeJobBecomesAVerifiedRevision) {
  // Block size 40 gives one block per part, so 3 blocks, and the engine answers exactly 3 table
  // requests.
  const MatrixJob queued = manager_->submit(request());
  EXPECT_EQ(queued.progress.total_blocks, 3);
  EXPECT_EQ(queued.progress.message, "Matris işi sıraya alındı.");
  EXPECT_EQ(queued.config.base_url, "http://127.0.0.1:5000");
  const MatrixJob done = wait_for(queued.id, Status::completed);
  EXPECT_EQ(done.progress.percent, 100.0);
  EXPECT_EQ(engine_.table_requests(), 3u);
  // verified_job_revision succeeds only when the finished job was published as a revision that
  // passes verification.
  EXPECT_NO_THROW(catalog_->verified_job_revision(queued.id));
  // The store roster is copied into the job's work directory with its header line.
  EXPECT_EQ(slurp(catalog_->work_dir(queued.id) / "store_ids.csv"), "StoreID\nA\nB\nC\n");
}

TEST_F(JobManagerTest, SubmissionRefusalsStoreNothing) {
  struct Case {
    std::function<void(MatrixJobRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](MatrixJobRequest& r) { r.provider = "google"; },
       "Google bulk matrisi özel lisans ve kalıcı saklama yetkisi olmadan etkin değildir."},
      {[](MatrixJobRequest& r) { r.base_url = "http://127.0.0.1:5001"; },
       "Managed matris hesabı yalnız http://127.0.0.1:5000 ve driving profiliyle çalışabilir."},
      {[this](MatrixJobRequest&) { legacy_network_ = true; },
       "Yeni matris işi için önce yönetilen ağ revizyonunu etkinleştirin; legacy ağ hash'siz bağlanamaz."},
  };
  for (const Case& c : cases) {
    // The flag is reset on every pass because the third case sets it through its lambda and would
    // otherwise leak into later cases.
    legacy_network_ = false;
    MatrixJobRequest r = request();
    c.change(r);
    EXPECT_EQ(catalog_error_of([&] { manager_->submit(r); }), c.message);
  }
  legacy_network_ = false;
  MatrixJobRequest bad_url = request();
  bad_url.base_url = "http://10.0.0.1:5000";
  // A host other than this machine is refused with ValueError, not with a catalog message.
  EXPECT_THROW(manager_->submit(bad_url), ValueError);
  // None of the refused submissions may leave a job record behind.
  EXPECT_TRUE(catalog_->list_jobs().empty());

  MatrixJobRequest localhost = request();
  localhost.base_url = "http://localhost:5000";
  // "localhost" is accepted and stored in the config as 127.0.0.1.
  EXPECT_EQ(manager_->submit(localhost).config.base_url, "http://127.0.0.1:5000");
}

TEST_F(JobManagerTest, OneJobPerNetworkAtATimeAndCancelWhileRunning) {
  // A 300 ms delay on each of 21 one-cell blocks keeps the first job busy for the whole test.
  engine_.set_fault("delay:300");
  const MatrixJob first = manager_->submit(request(kYear, 1));
  // A second job on the same network year is refused while the first is queued or running.
  EXPECT_EQ(catalog_error_of([&] { manager_->submit(request()); }),
            "Bu ağ revizyonu için devam eden bir matris işi zaten var.");
  wait_for(first.id, Status::running);
  // The provider lifecycle guard throws while a job is in progress, and passes again once the job
  // has ended.
  EXPECT_EQ(catalog_error_of([&] { manager_->provider_lifecycle_guard(); }),
            "Matris hesabı sırada veya çalışıyorken OSRM durdurulamaz/değiştirilemez.");
  // cancel on a running job only marks it cancelling. The run stops at its next checkpoint, and
  // cancel_requested is cleared when it does.
  EXPECT_EQ(manager_->cancel(first.id).status, Status::cancelling);
  const MatrixJob cancelled = wait_for(first.id, Status::cancelled);
  EXPECT_FALSE(cancelled.cancel_requested);
  EXPECT_EQ(cancelled.progress.message, "İş checkpoint'te iptal edildi.");
  EXPECT_LT(cancelled.progress.processed_blocks, 21);
  EXPECT_NO_THROW(manager_->provider_lifecycle_guard());

  engine_.set_fault("none");
  // After the cancel, the same network accepts a new job, which runs to completion.
  const MatrixJob second = manager_->submit(request());
  wait_for(second.id, Status::completed);
}

TEST_F(JobManagerTest, CancelWhileQueuedWithdrawsTheRun) {
  engine_.set_fault("delay:300");
  // The year kYear + 1 gives the second job its own network, so it is not refused and waits in the
  // queue behind the first.
  const MatrixJob busy = manager_->submit(request(kYear, 1));  // the only worker
  const MatrixJob waiting = manager_->submit(request(kYear + 1));
  // A job that has not started is cancelled at once, with no cancelling step in between.
  const MatrixJob cancelled = manager_->cancel(waiting.id);
  EXPECT_EQ(cancelled.status, Status::cancelled);
  EXPECT_EQ(cancelled.progress.message, "İş başlamadan iptal edildi.");
  manager_->cancel(busy.id);
  wait_for(busy.id, Status::cancelled);
  // After the worker is freed, the withdrawn job must still be cancelled and never run.
  EXPECT_EQ(catalog_->get_job(waiting.id).status, Status::cancelled);
}

// The last block is still being computed when the cancel arrives.
TEST_F(JobManagerTest, CancelDuringTheLastBlockEndsCancelled) {
  // queue_faults answers the requests in turn: the first two blocks at once, and the third after
  // 1000 ms.
  engine_.queue_faults({"none", "none", "delay:1000"});
  const MatrixJob job = manager_->submit(request());
  // Waiting for the third request makes sure the cancel arrives while the last block is in flight.
  wait_for_requests(3);
  manager_->cancel(job.id);
  const MatrixJob ended = wait_until(job.id, [](const MatrixJob& j) { return j.status != Status::cancelling; });
  EXPECT_EQ(ended.status, Status::cancelled);
  // The job ends cancelled, yet the checkpoint counts all 3 blocks, so the answer already in
  // flight is stored rather than thrown away.
  EXPECT_EQ(catalog_->checkpoint_state(job.id).blocks.completed(), 3u);
}

TEST_F(JobManagerTest, FaultsFailTheJobWithTheirRetryClass) {
  // HTTP 400 fails the job as not retryable, and resume is refused for such an error.
  engine_.set_fault("status:400");
  const MatrixJob refused = manager_->submit(request());
  const MatrixJob failed = wait_for(refused.id, Status::failed);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->type, "MatrixProviderError");
  EXPECT_EQ(failed.error->message, "OSRM HTTP 400 hatası döndürdü.");
  EXPECT_FALSE(failed.error->retryable);
  EXPECT_EQ(failed.progress.message, "Matris işi güvenli biçimde durduruldu.");
  EXPECT_EQ(catalog_error_of([&] { manager_->resume(refused.id); }),
            "Bu hata aynı sağlayıcı ayarlarıyla yeniden denenebilir değil.");

  engine_.set_fault("status:503");
  MatrixJobRequest once = request();
  // With retry_limit 0, the first 503 fails the job at once. The error is retryable, so resume
  // queues it again and it completes once the fault is cleared.
  once.retry_limit = 0;
  const MatrixJob unavailable = manager_->submit(once);
  EXPECT_TRUE(wait_for(unavailable.id, Status::failed).error->retryable);
  engine_.set_fault("none");
  EXPECT_EQ(manager_->resume(unavailable.id).status, Status::queued);
  wait_for(unavailable.id, Status::completed);
}

TEST_F(JobManagerTest, DroppedManagerResumesAtTheFirstMissingBlock) {
  // The dropped job comes back paused. Its checkpoint holds exactly as many completed blocks as
  // the engine answered, so no answered block was lost.
  const MatrixJob job = interrupted_job(3);
  EXPECT_EQ(job.status, Status::paused);
  EXPECT_EQ(engine_.table_requests(), catalog_->checkpoint_state(job.id).blocks.completed());
  manager_->resume(job.id);
  wait_for(job.id, Status::completed);
  // Every block once, plus the data version probe of the resume: no
  // finished block computed again.
  EXPECT_EQ(engine_.table_requests(), 21u + 1u);
}

TEST_F(JobManagerTest, AnotherEngineDataVersionStopsTheJob) {
  // The data version is changed after at least 2 blocks. The next block sees a different version
  // and fails the job as not retryable.
  engine_.set_fault("delay:100");
  const MatrixJob job = manager_->submit(request(kYear, 1));
  wait_until(job.id, [](const MatrixJob& j) { return j.progress.processed_blocks >= 2; });
  engine_.set_data_version("osrm-2026-02");
  const MatrixJob failed = wait_for(job.id, Status::failed);
  EXPECT_EQ(failed.error->message, "OSRM data_version bloklar arasında değişti; iş durduruldu.");
  EXPECT_FALSE(failed.error->retryable);
}

TEST_F(JobManagerTest, PausedJobOfAnotherEngineDatasetIsNotResumed) {
  const MatrixJob job = interrupted_job(1);
  engine_.set_data_version("osrm-2026-02");
  // Resuming against another data version is refused with both versions named, and the job stays
  // paused.
  EXPECT_EQ(catalog_error_of([&] { manager_->resume(job.id); }),
            "OSRM veri sürümü işin hesaplanan bloklarından farklı (routing-standin / osrm-2026-02); iş "
            "sürdürülemez, yeni bir matris işi başlatın.");
  EXPECT_EQ(catalog_->get_job(job.id).status, Status::paused);
  // Once the original version is restored, the same paused job resumes and completes.
  engine_.set_data_version("routing-standin");
  manager_->resume(job.id);
  wait_for(job.id, Status::completed);
}

TEST_F(JobManagerTest, CancellingAPausedJobEndsItAtOnce) {
  const MatrixJob job = interrupted_job(1);
  // A paused job has no run in progress, so cancel ends it immediately and cancel_requested stays
  // false.
  const MatrixJob cancelled = manager_->cancel(job.id);
  EXPECT_EQ(cancelled.status, Status::cancelled);
  EXPECT_FALSE(cancelled.cancel_requested);
  // A new job on the same network is accepted, which shows the cancelled paused job no longer
  // counts as in progress.
  wait_for(manager_->submit(request()).id, Status::completed);
}

// A managed runtime whose answers the test sets.
class FakeRuntime : public osrm::MatrixRuntimeGate {
public:
  // This refuses while `building` is set, matching a dataset still being compiled.
  void assert_build_idle() override {
    if (building) throw osrm::OsrmRuntimeError("OSRM veri seti derleniyor.");
  }
  // When the engine is ready, this returns the fingerprint that a submitted job records in its
  // config.
  std::optional<std::string> assert_matrix_ready() override {
    if (!ready) throw osrm::OsrmRuntimeError("Yönetilen OSRM çalışmıyor.");
    return std::string("dataset-1");
  }
  void assert_job_fingerprint(const std::optional<std::string>& expected) override {
    // This fails when the engine is down or the job's recorded fingerprint differs from the
    // current one.
    if (!ready || expected != std::optional<std::string>("dataset-1"))
      throw osrm::OsrmRuntimeError("OSRM veri seti değişti.");
  }
  // The flags are atomic because the manager's worker reads them while the test thread changes
  // them.
  std::atomic<bool> building{false};
  std::atomic<bool> ready{true};
};

TEST_F(JobManagerTest, ManagedRuntimeGatesSubmissionAndBlocks) {
  const auto runtime = std::make_shared<FakeRuntime>();
  manager_->attach_osrm_runtime(runtime);
  // Neither a stopped nor a building engine may accept a submission, and neither refusal stores a
  // job.
  runtime->ready = false;
  EXPECT_EQ(catalog_error_of([&] { manager_->submit(request()); }), "Yönetilen OSRM çalışmıyor.");
  runtime->ready = true;
  runtime->building = true;
  EXPECT_EQ(catalog_error_of([&] { manager_->submit(request()); }), "OSRM veri seti derleniyor.");
  runtime->building = false;
  EXPECT_TRUE(catalog_->list_jobs().empty());

  engine_.set_fault("delay:100");
  const MatrixJob job = manager_->submit(request(kYear, 1));
  EXPECT_EQ(job.config.dataset_fingerprint, std::optional<std::string>("dataset-1"));
  // After the first block the engine is reported down. The check before the next block fails the
  // job with the runtime error type, as retryable.
  wait_until(job.id, [](const MatrixJob& j) { return j.progress.processed_blocks >= 1; });
  runtime->ready = false;  // the engine stops between blocks
  const MatrixJob failed = wait_for(job.id, Status::failed);
  EXPECT_EQ(failed.error->type, "OsrmRuntimeError");
  EXPECT_TRUE(failed.error->retryable);

  runtime->ready = true;
  engine_.set_fault("none");
  // Resume succeeds once the engine is ready again with the same fingerprint.
  manager_->resume(job.id);
  wait_for(job.id, Status::completed);
}

// The engine answers slightly negative distances for stores snapped onto the
// same road segment: the job completes, the cells stored as 0 and reported
// in its quality record (also in the revision's manifest).
TEST_F(JobManagerTest, NearZeroNegativeDistancesAreClampedIntoTheQualityReport) {
  engine_.set_fault("negative_distance:-1.8");  // the first cell of every block
  const MatrixJob job = wait_for(manager_->submit(request()).id, Status::completed);
  // The job stays valid even though cells were clamped.
  EXPECT_TRUE(job.quality.valid);
  // The fault hits the first cell of each of the 3 blocks, giving one clamped cell per block.
  // Samples follow the block order ss, ds, sd, and name the first id of each side's roster.
  EXPECT_EQ(job.quality.clamped_count, 3);
  ASSERT_EQ(job.quality.clamped_samples.size(), 3u);
  const std::vector<std::array<std::string, 3>> expected = {
      {"ss:0:3:0:3", "A", "A"}, {"ds:0:2:0:3", "X", "A"}, {"sd:0:3:0:2", "A", "X"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const MatrixClampedCell& cell = job.quality.clamped_samples[i];
    EXPECT_EQ(cell.block_key, expected[i][0]);
    EXPECT_EQ(cell.source_id, expected[i][1]);
    EXPECT_EQ(cell.destination_id, expected[i][2]);
    EXPECT_EQ(cell.distance_m, -1.8);
    // Only the distance is negative in these cells. The recorded duration of 0.0 is the engine's
    // own value.
    EXPECT_EQ(cell.duration_seconds, 0.0);
  }
  const JobRevision revision = catalog_->verified_job_revision(job.id);
  EXPECT_EQ(revision.manifest["quality"]["clamped_count"], 3);
  const io::NpyArray ds = io::NpyArray::open(revision.folder / "ds_distance_km.npy");
  // The published ds array holds 0.0 where the engine answered -1.8.
  EXPECT_EQ(ds.values()[0], 0.0);
}

// Every refusal of one cell of an answer names the block, the source and the
// destination (ids and names) and the value, after the engine's message.
TEST_F(JobManagerTest, CellRefusalsNameTheBlockBothEntitiesAndTheValue) {
  struct Case {
    // The first fault applies to the ss block, the second to ds, the third to sd. Fewer entries
    // leave the later blocks answered normally.
    std::vector<std::string> faults;  // the answers to the three blocks in turn
    std::string message;
    MatrixErrorCell cell;
  };
  const std::vector<Case> cases = {
      {{"none", "negative"},
       "OSRM negatif veya sonlu olmayan değer döndürdü. Blok ds:0:2:0:3; kaynak ilçe X (İstanbul), hedef mağaza A "
       "(Mağaza 0); mesafe -250 m.",
       {"ds:0:2:0:3", "X", "İstanbul", "A", "Mağaza 0", "distance", -250.0}},
      {{"none", "none", "negative_distance:-7.5"},
       "OSRM negatif veya sonlu olmayan değer döndürdü. Blok sd:0:3:0:2; kaynak mağaza A (Mağaza 0), hedef ilçe X "
       "(İstanbul); mesafe -7.5 m.",
       {"sd:0:3:0:2", "A", "Mağaza 0", "X", "İstanbul", "distance", -7.5}},
      {{"null_duration"},
       "OSRM erişilemeyen koordinat çifti döndürdü. Blok ss:0:3:0:3; kaynak mağaza A (Mağaza 0), hedef mağaza A "
       "(Mağaza 0); süre null (erişilemeyen çift).",
       {"ss:0:3:0:3", "A", "Mağaza 0", "A", "Mağaza 0", "duration", std::nullopt}},
  };
  for (const Case& c : cases) {
    engine_.queue_faults(c.faults);
    // Each case submits a new job. The earlier one has already failed, so it does not block the
    // network.
    const MatrixJob failed = wait_for(manager_->submit(request()).id, Status::failed);
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->type, "MatrixProviderError");
    EXPECT_EQ(failed.error->message, c.message);
    EXPECT_FALSE(failed.error->retryable);
    ASSERT_TRUE(failed.error->cell.has_value()) << c.message;
    // The cell record is compared through its JSON form, so every field counts, including a null
    // value.
    EXPECT_EQ(failed.error->cell->to_json().dump(), c.cell.to_json().dump());
  }
}

// The refusals of the inputs come before the engine is asked, in the order
// network, job in progress, base URL; only then is the engine's readiness
// checked.
TEST_F(JobManagerTest, CheapRefusalsComeBeforeTheEngineReadiness) {
  const auto runtime = std::make_shared<FakeRuntime>();
  manager_->attach_osrm_runtime(runtime);
  // The running job holds the network for kYear for the whole test.
  engine_.set_fault("delay:300");
  const MatrixJob running = manager_->submit(request(kYear, 1));
  // The case order below proves the check order. Case 1 (legacy and already running) gets the
  // network message, case 2 the in-progress message while the engine is building, and cases 3 and
  // 4 (a new year, a bad URL) get URL messages before readiness is consulted.
  runtime->building = true;  // the engine refuses new jobs; the running one goes on
  struct Case {
    std::function<void(MatrixJobRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[this](MatrixJobRequest&) { legacy_network_ = true; },
       "Yeni matris işi için önce yönetilen ağ revizyonunu etkinleştirin; legacy ağ hash'siz bağlanamaz."},
      {[](MatrixJobRequest&) {}, "Bu ağ revizyonu için devam eden bir matris işi zaten var."},
      {[](MatrixJobRequest& r) {
         r.year = kYear + 1;
         r.base_url = "http://127.0.0.1:5001";
       },
       "Managed matris hesabı yalnız http://127.0.0.1:5000 ve driving profiliyle çalışabilir."},
      {[](MatrixJobRequest& r) {
         r.year = kYear + 1;
         r.base_url = "http://10.0.0.1:5000";
       },
       "<ValueError>: OSRM adresi yalnız bu bilgisayardaki http://127.0.0.1 veya http://localhost servisi olabilir."},
      {[](MatrixJobRequest& r) { r.year = kYear + 1; }, "OSRM veri seti derleniyor."},
  };
  for (const Case& c : cases) {
    legacy_network_ = false;
    MatrixJobRequest r = request();
    c.change(r);
    EXPECT_EQ(catalog_error_of([&] { manager_->submit(r); }), c.message);
  }
  legacy_network_ = false;
  EXPECT_THROW(manager_->submit(request(kYear + 1)), MatrixEngineNotReady);  // the route says "osrm_not_ready"
  // None of the refused submissions stored a job; only the running one exists.
  EXPECT_EQ(catalog_->list_jobs().size(), 1u);
  runtime->building = false;
  manager_->cancel(running.id);
  wait_for(running.id, Status::cancelled);
}

// Jobs that ended for good keep their records and lose their working arrays;
// a job whose error may be retried keeps them; a cancelled job resumed
// afterwards computes again from its first block.
TEST_F(JobManagerTest, EndedJobsLetGoOfTheirWorkingArrays) {
  const auto arrays_of = [this](const std::string& id) {
    // This counts the .npy files of the file table that are still in the job's work directory.
    int count = 0;
    for (const auto& [key, name] : file_table())
      if (name.ends_with(".npy") && fs::exists(catalog_->work_dir(id) / name)) ++count;
    return count;
  };
  // The run lets go of the arrays just after it records the job's end.
  const auto ended = [&](const std::string& id, Status status) {
    return wait_until(id, [&](const MatrixJob& j) { return j.status == status && arrays_of(id) == 0; });
  };
  // A completed job keeps none of its working arrays.
  const MatrixJob completed = ended(manager_->submit(request()).id, Status::completed);
  EXPECT_EQ(arrays_of(completed.id), 0);
  const fs::path folder = catalog_->verified_job_revision(completed.id).folder;
  for (const auto& [key, name] : file_table()) {
    struct stat st {};
    // stat must succeed for every entry of the file table, so the revision folder holds the full
    // file set.
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << name;  // no name of the job's points at a published file
  }

  engine_.set_fault("status:400");
  // A non-retryable failure also lets go of the arrays, and the error stays on the record.
  const MatrixJob refused = ended(manager_->submit(request()).id, Status::failed);
  EXPECT_EQ(arrays_of(refused.id), 0);
  EXPECT_EQ(catalog_->get_job(refused.id).error->message, "OSRM HTTP 400 hatası döndürdü.");

  engine_.set_fault("status:503");
  MatrixJobRequest once = request();
  once.retry_limit = 0;
  const MatrixJob unavailable = wait_for(manager_->submit(once).id, Status::failed);
  // A retryable failure keeps all 6 working arrays (distance and duration for ss, ds and sd), so
  // the job can resume from its checkpoints.
  EXPECT_EQ(arrays_of(unavailable.id), 6);  // retryable: resumable from its checkpoints

  engine_.set_fault("delay:100");
  const MatrixJob job = manager_->submit(request(kYear, 1));
  // The job is cancelled after at least 2 blocks. Its arrays are then removed, so nothing is left
  // to resume from.
  wait_until(job.id, [](const MatrixJob& j) { return j.progress.processed_blocks >= 2; });
  manager_->cancel(job.id);
  ended(job.id, Status::cancelled);
  EXPECT_EQ(arrays_of(job.id), 0);
  engine_.set_fault("none");
  const std::size_t before = engine_.table_requests();
  manager_->resume(job.id);
  const MatrixJob resumed = wait_for(job.id, Status::completed);
  // With no working arrays left, resume recomputes all 21 one-cell blocks.
  EXPECT_EQ(engine_.table_requests() - before, 21u);  // every block again
  EXPECT_EQ(resumed.progress.processed_blocks, 21);
}

TEST_F(JobManagerTest, DeleteRefusesAJobInProgress) {
  engine_.set_fault("delay:300");
  const MatrixJob running = manager_->submit(request(kYear, 1));
  // Delete is refused while the job is running, and accepted once it is cancelled.
  wait_for(running.id, Status::running);
  EXPECT_EQ(catalog_error_of([&] { manager_->delete_job(running.id); }), "Sırada veya çalışan matris işi silinemez.");
  manager_->cancel(running.id);
  wait_for(running.id, Status::cancelled);
  manager_->delete_job(running.id);
  // After deletion the record is gone, and get_job throws MatrixJobNotFound.
  EXPECT_THROW(catalog_->get_job(running.id), MatrixJobNotFound);
}

}  // namespace
}  // namespace velotrasan::matrix::testing
