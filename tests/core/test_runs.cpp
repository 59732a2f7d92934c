// Run registry: status transitions, cancellation, progress and logs, path
// redaction, management report checks, artifact verification, start-up
// recovery, the data mutation guard, listing and failed registrations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

#include "tests/support/run_fixtures.h"

namespace velotrasan {
namespace {

using namespace run_fixtures;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lists the direct children of a directory by name, sorted so comparisons do not depend on
// filesystem iteration order.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A run without a result has no artifacts. Otherwise the run's artifacts are searched by id.
bool has_artifact(const RunPublic& run, const std::string& id) {
  if (!run.result) return false;
  return std::any_of(run.result->artifacts.begin(), run.result->artifacts.end(),
                     [&](const RunArtifact& a) { return a.id() == id; });
}

// ---- status transitions ---------------------------------------------------------

struct TransitionCase {
  // One scripted runner outcome and the full end state it must produce.
  const char* name;
  Stage1Script script;
  RunStatus status;
  const char* phase;
  // The percent reached before the end. It is 1 for scripts that never report progress, which is
  // the value a run holds once it starts.
  int percent;
  const char* error_type;  // nullptr: no error
  ManagementReportStatus report;
  const char* last_log_level;
  const char* last_log;
  bool result_kept;
};

// Combines the RegistryTest fixture, which supplies the registry, settings, stage runners and sync
// helpers, with one TransitionCase per instance.
class TransitionTest : public RegistryTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(TransitionTest, EndsInTheExpectedState) {
  const auto& c = GetParam();
  // Wraps the case script so that it first checks the run directory holds only run.json when the
  // runner is entered. The workspace is not created ahead of the runner.
  stage1->script = [&](const ScenarioRequest& s, const fs::path& dir, const RunCallbacks& cb) {
    // The run directory holds only its manifest when the runner starts.
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"run.json"});
    return c.script(s, dir, cb);
  };
  start();
  // submit returns a snapshot at once, already queued, before any worker picks the run up.
  RunPublic queued = registry->submit(stage1_scenario());
  EXPECT_EQ(queued.status, RunStatus::queued);
  EXPECT_EQ(queued.progress.phase, "queued");
  EXPECT_EQ(queued.progress.message, "Çalışma kuyruğa alındı.");
  // Run ids are 32 lowercase hex characters. hex_id below builds stored ids in the same form.
  EXPECT_THAT(queued.id, ::testing::MatchesRegex("[a-f0-9]{32}"));
  drain();

  // After drain the run has reached its end state, so every field below is final.
  RunPublic run = registry->get(queued.id);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.progress.phase, c.phase);
  EXPECT_EQ(run.progress.percent, c.percent);
  if (c.error_type) {
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->type, c.error_type);
    // None of these failures carry error details.
    EXPECT_FALSE(run.error->details);
  } else {
    EXPECT_FALSE(run.error);
  }
  EXPECT_EQ(run.management_report.status, c.report);
  ASSERT_FALSE(run.logs.empty());
  EXPECT_EQ(run.logs.back().level, c.last_log_level);
  EXPECT_EQ(run.logs.back().message, c.last_log);
  EXPECT_EQ(run.result.has_value(), c.result_kept);
  EXPECT_TRUE(run.started_at);
  EXPECT_TRUE(run.completed_at);

  // The manifest holds the same state, ends with a line feed and no
  // temporary is left beside it.
  std::string text = read_text(run_dir(run.id) / "run.json");
  EXPECT_EQ(text.back(), '\n');
  Json stored = Json::parse(text);
  // The manifest has exactly two keys: schema_version 1 and run. Dumping and reparsing compares
  // the stored form as plain Json, whatever type to_json returns.
  EXPECT_EQ(stored["schema_version"], 1);
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["run"], Json::parse(run.to_json(true).dump()));
  // A leftover name containing ".tmp" would mean a manifest write left its temporary file behind.
  for (const auto& name : entries_of(run_dir(run.id))) EXPECT_THAT(name, ::testing::Not(HasSubstr(".tmp")));
}

// A returned result means succeeded with the report ready. A typed error fails the run at the
// percent reached and logs "Type: message". A standard exception is named by its unqualified
// class, here out_of_range. RunCancelled ends the run cancelled with a warning log even when
// nobody asked for it.
INSTANTIATE_TEST_SUITE_P(
    Runs, TransitionTest,
    ::testing::Values(
        TransitionCase{"returns", one_artifact_result, RunStatus::succeeded, "completed", 100, nullptr,
                       ManagementReportStatus::ready, "info", "Yönetim raporu hazırlandı.", true},
        TransitionCase{"raises_typed_error",
                       [](const ScenarioRequest&, const fs::path&, const RunCallbacks& cb) -> RunResult {
                         // The run keeps percent 35 after the failure; the phase moves to
                         // "failed".
                         cb.progress(35, "solving", "Çözülüyor.");
                         throw ValueError("Girdi eksik.");
                       },
                       RunStatus::failed, "failed", 35, "ValueError", ManagementReportStatus::skipped, "error",
                       "ValueError: Girdi eksik.", false},
        TransitionCase{"raises_standard_error",
                       [](const ScenarioRequest&, const fs::path&, const RunCallbacks&) -> RunResult {
                         throw std::out_of_range("dizin sınır dışı");
                       },
                       RunStatus::failed, "failed", 1, "out_of_range", ManagementReportStatus::skipped, "error",
                       "out_of_range: dizin sınır dışı", false},
        TransitionCase{"raises_cancelled_unasked",
                       [](const ScenarioRequest&, const fs::path&, const RunCallbacks&) -> RunResult {
                         throw RunCancelled("Çalışma başlamadan iptal edildi.");
                       },
                       RunStatus::cancelled, "cancelled", 1, nullptr, ManagementReportStatus::skipped, "warning",
                       "Çalışma başlamadan iptal edildi.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An IoError is reported with the general failure message. The skipped report is stamped with the
// run's own completion time.
TEST_F(RegistryTest, FailedRunRecordsTheReportAsSkipped) {
  stage1->script = [](const ScenarioRequest&, const fs::path&, const RunCallbacks&) -> RunResult {
    throw IoError("Disk dolu.");
  };
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  RunPublic run = registry->get(id);
  EXPECT_EQ(run.progress.message, "Çalışma hata nedeniyle tamamlanamadı.");
  EXPECT_EQ(run.management_report.message, "Teknik çalışma tamamlanmadığı için yönetim raporu hazırlanmadı.");
  EXPECT_EQ(run.management_report.completed_at, run.completed_at);
  EXPECT_EQ(run.error->message, "Disk dolu.");
}

// ---- cancellation -----------------------------------------------------------------

TEST_F(RegistryTest, CancelOfAQueuedRunWithdrawsItAtOnce) {
  // Counts runner entries; the cancelled queued run must never reach the runner.
  std::atomic<int> calls = 0;
  // held() keeps the first run inside its runner, and started.wait() confirms it entered, so the
  // second submission stays queued behind it.
  stage1->script = [&, hold = held()](const ScenarioRequest& s, const fs::path& d, const RunCallbacks& cb) {
    ++calls;
    return hold(s, d, cb);
  };
  start();
  std::string first = registry->submit(stage1_scenario()).id;
  ASSERT_TRUE(started.wait());
  std::string second = registry->submit(stage1_scenario()).id;

  // Cancelling a queued run takes effect at once. The status is already cancelled, and the
  // manifest has been rewritten before cancel returns.
  RunPublic cancelled = registry->cancel(second);
  EXPECT_EQ(cancelled.status, RunStatus::cancelled);
  EXPECT_TRUE(cancelled.cancel_requested);
  EXPECT_EQ(cancelled.progress.phase, "cancelled");
  EXPECT_EQ(cancelled.progress.message, "Kuyruktaki çalışma iptal edildi.");
  EXPECT_EQ(cancelled.management_report.status, ManagementReportStatus::skipped);
  EXPECT_EQ(cancelled.management_report.message, "Çalışma iptal edildiği için yönetim raporu hazırlanmadı.");
  EXPECT_EQ(cancelled.logs.back().level, "warning");
  EXPECT_EQ(cancelled.logs.back().message, "Kuyruktaki çalışma iptal edildi.");
  EXPECT_EQ(manifest(second)["run"]["status"], "cancelled");

  // After drain the runner ran only once, and the withdrawn run never got a workspace folder.
  drain();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(registry->get(second).status, RunStatus::cancelled);
  EXPECT_FALSE(fs::exists(run_dir(second) / "workspace"));
  EXPECT_EQ(registry->get(first).status, RunStatus::succeeded);
}

// A cancel arriving while the runner is inside its script; the end state depends on whether the
// runner honours it.
struct RunningCancelCase {
  const char* name;
  bool runner_stops;  // at its safe point, else it finishes anyway
  const char* progress_message;
  const char* last_log;
  bool result_kept;
};

class RunningCancelTest : public RegistryTest, public ::testing::WithParamInterface<RunningCancelCase> {};

TEST_P(RunningCancelTest, EndsCancelled) {
  const auto& c = GetParam();
  // The held script checks cancel_requested only after release, which is the runner's safe point.
  // Otherwise it produces its normal artifact.
  stage1->script = held([&](const ScenarioRequest& s, const fs::path& d, const RunCallbacks& cb) {
    if (c.runner_stops && cb.cancel_requested()) throw RunCancelled("Girdiler hazırlandıktan sonra çalışma iptal edildi.");
    return one_artifact_result(s, d, cb);
  });
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  ASSERT_TRUE(started.wait());

  // A running run goes to cancelling, not cancelled, until its runner returns or throws, and the
  // manifest already shows that.
  RunPublic cancelling = registry->cancel(id);
  EXPECT_EQ(cancelling.status, RunStatus::cancelling);
  EXPECT_EQ(cancelling.progress.phase, "cancelling");
  EXPECT_EQ(cancelling.progress.message, "İptal istendi; ilk güvenli kontrol noktası bekleniyor.");
  EXPECT_EQ(manifest(id)["run"]["status"], "cancelling");
  // A second cancel leaves the status unchanged but logs the request again, so two request entries
  // are counted.
  RunPublic again = registry->cancel(id);
  EXPECT_EQ(again.status, RunStatus::cancelling);
  EXPECT_EQ(std::count_if(again.logs.begin(), again.logs.end(),
                          [](const RunLog& l) { return l.message == "Kullanıcı iptal isteği gönderdi."; }),
            2);

  drain();
  RunPublic run = registry->get(id);
  EXPECT_EQ(run.status, RunStatus::cancelled);
  EXPECT_EQ(run.progress.phase, "cancelled");
  // A runner that finishes anyway still ends cancelled. Its result and files are kept, and the
  // progress message says so.
  EXPECT_EQ(run.progress.message, c.progress_message);
  EXPECT_EQ(run.logs.back().level, "warning");
  EXPECT_EQ(run.logs.back().message, c.last_log);
  EXPECT_EQ(run.management_report.status, ManagementReportStatus::skipped);
  EXPECT_EQ(run.result.has_value(), c.result_kept);
  EXPECT_EQ(fs::exists(run_dir(id) / "workspace" / "Results" / "selected_depots.csv"), c.result_kept);

  // A cancel of a terminal run changes and writes nothing.
  std::string before = read_text(run_dir(id) / "run.json");
  // Cancelling a finished run returns the same snapshot, and the manifest bytes stay identical,
  // proving nothing was rewritten.
  EXPECT_EQ(registry->cancel(id).to_json().dump(), run.to_json().dump());
  EXPECT_EQ(read_text(run_dir(id) / "run.json"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunningCancelTest,
    ::testing::Values(RunningCancelCase{"runner_stops_at_safe_point", true,
                                        "Girdiler hazırlandıktan sonra çalışma iptal edildi.",
                                        "Girdiler hazırlandıktan sonra çalışma iptal edildi.", false},
                      RunningCancelCase{"runner_finishes_anyway", false,
                                        "İptal isteği optimizasyon sürerken alındı. Üretilmiş teknik dosyalar "
                                        "çalışma klasöründe korunuyor.",
                                        "Çalışma iptal durumunda tamamlandı.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, CancelOfAnUnknownRunFails) {
  start();
  // A well-formed but unregistered id raises RunNotFound for both cancel and get.
  EXPECT_THROW(registry->cancel("0123456789abcdef0123456789abcdef"), RunNotFound);
  EXPECT_THROW(registry->get("0123456789abcdef0123456789abcdef"), RunNotFound);
}

// ---- progress and logs --------------------------------------------------------------

TEST_F(RegistryTest, ProgressNeverGoesDownAndIsCappedAt100) {
  // After each progress call, records the in-memory percent, the manifest percent and the phase.
  std::vector<int> stored, on_disk;
  std::vector<std::string> phases;
  stage1->script = [&](const ScenarioRequest& s, const fs::path& dir, const RunCallbacks& cb) {
    // 40 is taken, 30 is lower and ignored so 40 stays, and 120 is capped to 100. The phase still
    // updates on every call.
    for (auto [percent, phase] : {std::pair{40, "reading"}, {30, "solving"}, {120, "writing"}}) {
      cb.progress(percent, phase, "Adım.");
      // The run directory name is the run id, so the runner can look itself up.
      RunPublic now = registry->get(dir.filename().string());
      stored.push_back(now.progress.percent);
      phases.push_back(now.progress.phase);
      // The manifest already holds the new percent when progress returns, so disk and memory agree
      // at each step.
      on_disk.push_back(manifest(now.id)["run"]["progress"]["percent"].get<int>());
    }
    return one_artifact_result(s, dir, cb);
  };
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  EXPECT_EQ(stored, (std::vector<int>{40, 40, 100}));
  EXPECT_EQ(on_disk, (std::vector<int>{40, 40, 100}));
  EXPECT_EQ(phases, (std::vector<std::string>{"reading", "solving", "writing"}));
  // Calls after the run ended are ignored.
  RunPublic done = registry->get(id);
  // The final phase comes from the registry at completion; the runner's last phase "writing" is
  // replaced.
  EXPECT_EQ(done.progress.phase, "completed");
}

TEST_F(RegistryTest, KeepsOnlyTheNewestLogEntries) {
  // Lowers the cap so that 60 runner entries overflow it.
  settings.max_log_entries = 50;
  const std::vector<std::string> levels = {"info", "warning", "error", "debug"};
  RunPublic seen;
  stage1->script = [&](const ScenarioRequest& s, const fs::path& dir, const RunCallbacks& cb) {
    // Writes 60 entries cycling through the four levels in the table.
    for (int i = 0; i < 60; ++i) cb.log(levels[i % 4], "log " + std::to_string(i));
    cb.progress(50, "logged", "Kayıtlar yazıldı.");
    // Reads the manifest during the run, before the registry adds its completion entries, so
    // exactly the runner's newest entries are seen.
    seen = RunPublic::from_json(manifest(dir.filename().string())["run"]);
    return one_artifact_result(s, dir, cb);
  };
  start();
  registry->submit(stage1_scenario());
  drain();
  // Two registry entries, then 60 of the runner: the newest 50 are "log 10".."log 59".
  ASSERT_EQ(seen.logs.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    int n = i + 10;
    EXPECT_EQ(seen.logs[i].message, "log " + std::to_string(n));
    // Level "debug" is stored as "info". For example n = 11 gives 11 % 4 = 3, so it was written as
    // debug and is expected as info; the other levels stay as written.
    EXPECT_EQ(seen.logs[i].level, n % 4 == 3 ? "info" : levels[n % 4]);
  }
}

TEST_F(RegistryTest, RedactsPathsInLogsAndErrors) {
  // An upper-cased runtime root checks that matching it ignores letter case.
  const std::string runtime_upper = [&] {
    std::string s = settings.runtime_root.generic_string();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  }();
  // The runtime root becomes [uygulama-verisi], the project root [proje], and other absolute
  // Windows, UNC or POSIX paths [yerel-yol]. A path ends before whitespace, a quote, ": ", a
  // closing parenthesis or a pipe. URLs, slashes in dates and units, a bare /tmp and a
  // multi-letter drive prefix stay untouched.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Yazıldı: " + runtime_upper + "/runs/x/a.csv", "Yazıldı: [uygulama-verisi]/runs/x/a.csv"},
      {"Betik " + settings.project_root.string() + "/src/stage1.py", "Betik [proje]/src/stage1.py"},
      {"Okunamadı C:\\Users\\ali\\Masaüstü\\talep.xlsx (izin yok)", "Okunamadı [yerel-yol] (izin yok)"},
      {"Ağ yolu \\\\sunucu\\pay\\ağ.csv|x", "Ağ yolu [yerel-yol]|x"},
      {"Dosya okunamadı: /home/ali/veri/talep.xlsx: No such file", "Dosya okunamadı: [yerel-yol]: No such file"},
      {"Eksik (/opt/veri/ağ.csv).", "Eksik ([yerel-yol])."},
      {"path=\"/var/lib/x y\"", "path=\"[yerel-yol] y\""},
      {"/srv/veri/a.npy bozuk", "[yerel-yol] bozuk"},
      // Not local paths.
      {"OSRM http://127.0.0.1:5000/table/v1 yanıt vermedi", "OSRM http://127.0.0.1:5000/table/v1 yanıt vermedi"},
      {"Tarih 12/05/2026, hız 60 km/saat, kök /tmp", "Tarih 12/05/2026, hız 60 km/saat, kök /tmp"},
      {"ABC:\\x bir sürücü yolu değil", "ABC:\\x bir sürücü yolu değil"},
  };
  // Logs each table input, then fails with an IoError whose message holds both a runtime path and
  // a home path, to check that errors are redacted too.
  stage1->script = [&](const ScenarioRequest&, const fs::path&, const RunCallbacks& cb) -> RunResult {
    for (const auto& [input, expected] : table) cb.log("info", input);
    throw IoError("Dosya okunamadı: " + settings.runtime_root.string() + "/runs/a.json ve /home/ali/b.xlsx");
  };
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  RunPublic run = registry->get(id);
  // Two registry entries come first, then one per table row, then the failure entry, so table row
  // i is at index 2 + i.
  ASSERT_EQ(run.logs.size(), 2 + table.size() + 1);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(run.logs[2 + i].message, table[i].second) << i;
  const std::string expected_error = "Dosya okunamadı: [uygulama-verisi]/runs/a.json ve [yerel-yol]";
  EXPECT_EQ(run.error->message, expected_error);
  EXPECT_EQ(run.logs.back().message, "IoError: " + expected_error);
  // The raw runtime root must not appear anywhere in the stored manifest.
  EXPECT_THAT(read_text(run_dir(id) / "run.json"), ::testing::Not(HasSubstr(settings.runtime_root.string())));
}

// ---- management report --------------------------------------------------------------

struct ReportCase {
  // script replaces the report generator. failure is a substring the warning log must contain.
  const char* name;
  ReportScript script;
  const char* failure;  // nullptr: the report becomes ready
};

// Writes the HTML under the run directory and returns a record whose name, media type, size,
// SHA-256 and relative path all match the file, so each case can break exactly one field.
GeneratedReport write_report(const fs::path& run_dir, const std::string& relative, const std::string& html) {
  write_text(run_dir / relative, html);
  return GeneratedReport{fs::path(relative).filename().string(), "text/html; charset=utf-8",
                         static_cast<std::int64_t>(html.size()), sha256_bytes(html), relative};
}

class ReportTest : public RegistryTest, public ::testing::WithParamInterface<ReportCase> {};

// The run succeeds whatever the report does; only management_report and the artifact list reflect
// the report's outcome.
TEST_P(ReportTest, ChecksWhatTheGeneratorReturned) {
  const auto& c = GetParam();
  report->script = c.script;
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  RunPublic run = registry->get(id);
  EXPECT_EQ(run.status, RunStatus::succeeded);
  EXPECT_TRUE(run.management_report.started_at);
  EXPECT_TRUE(run.management_report.completed_at);
  EXPECT_TRUE(has_artifact(run, "selected-depots"));
  if (!c.failure) {
    EXPECT_EQ(run.management_report.status, ManagementReportStatus::ready);
    EXPECT_EQ(run.management_report.message, "Yönetim raporu indirilmeye hazır.");
    EXPECT_EQ(run.management_report.artifact_id, "management-report");
    // The report artifact is appended after the runner's own artifacts.
    const RunArtifact& artifact = run.result->artifacts.back();
    EXPECT_EQ(artifact.id(), "management-report");
    EXPECT_EQ(artifact.kind(), RunArtifactKind::management_report);
    EXPECT_EQ(artifact.relative_path(), "workspace/Results/yonetim_raporu.html");
    EXPECT_EQ(artifact.media_type(), "text/html; charset=utf-8");
    // resolve_artifact's second member is the absolute file path inside the run's Results folder.
    EXPECT_EQ(registry->resolve_artifact(id, "management-report").second,
              run_dir(id) / "workspace" / "Results" / "yonetim_raporu.html");
    return;
  }
  // On any failure the report is failed, has no artifact id, is not listed, and a warning log
  // names the reason, which is also written to the manifest.
  EXPECT_EQ(run.management_report.status, ManagementReportStatus::failed);
  EXPECT_EQ(run.management_report.message, "Teknik çalışma tamamlandı ancak yönetim raporu hazırlanamadı.");
  EXPECT_FALSE(run.management_report.artifact_id);
  EXPECT_FALSE(has_artifact(run, "management-report"));
  EXPECT_EQ(run.logs.back().level, "warning");
  EXPECT_THAT(run.logs.back().message, StartsWith("Yönetim raporu hazırlanamadı ("));
  EXPECT_THAT(run.logs.back().message, HasSubstr(c.failure));
  EXPECT_EQ(manifest(id)["run"]["management_report"]["status"], "failed");
}

// The cases are: a file outside Results, a symlink from Results to elsewhere, a missing file, a
// wrong name, size or digest, and a generator that throws. Thrown errors appear as "(Type):
// message" with paths redacted.
INSTANTIATE_TEST_SUITE_P(
    Runs, ReportTest,
    ::testing::Values(
        ReportCase{"truthful", truthful_report, nullptr},
        ReportCase{"outside_results",
                   [](const ScenarioRequest&, const fs::path& dir, const RunResult&) {
                     return write_report(dir, "workspace/yonetim_raporu.html", "<html></html>");
                   },
                   "(ValueError): Guvenli olmayan yol reddedildi: [uygulama-verisi]/runs/"},
        ReportCase{"link_leading_outside",
                   [](const ScenarioRequest&, const fs::path& dir, const RunResult&) {
                     // The real file stays inside the run but outside Results. Results holds only
                     // a symlink, which is still refused.
                     GeneratedReport r = write_report(dir, "workspace/elsewhere/yonetim_raporu.html", "<html></html>");
                     fs::create_directories(dir / "workspace" / "Results");
                     fs::create_symlink(dir / "workspace" / "elsewhere" / "yonetim_raporu.html",
                                        dir / "workspace" / "Results" / "yonetim_raporu.html");
                     r.relative_path = "workspace/Results/yonetim_raporu.html";
                     return r;
                   },
                   "Guvenli olmayan yol reddedildi"},
        ReportCase{"missing_file",
                   [](const ScenarioRequest&, const fs::path& dir, const RunResult&) {
                     GeneratedReport r = write_report(dir, "workspace/Results/yonetim_raporu.html", "<html></html>");
                     fs::remove(dir / r.relative_path);
                     return r;
                   },
                   "Üretilen yönetim raporu dosyası bulunamadı."},
        ReportCase{"name_differs",
                   [](const ScenarioRequest&, const fs::path& dir, const RunResult&) {
                     GeneratedReport r = write_report(dir, "workspace/Results/yonetim_raporu.html", "<html></html>");
                     r.name = "rapor.html";
                     return r;
                   },
                   "Rapor dosya adı kayıtlı çıktı yoluyla eşleşmiyor."},
        ReportCase{"size_differs",
                   [](const ScenarioRequest&, const fs::path& dir, const RunResult&) {
                     GeneratedReport r = write_report(dir, "workspace/Results/yonetim_raporu.html", "<html></html>");
                     // One byte too many, so only the size check differs.
                     r.size_bytes += 1;
                     return r;
                   },
                   "Rapor dosya boyutu üretici kaydıyla eşleşmiyor."},
        ReportCase{"digest_differs",
                   [](const ScenarioRequest&, const fs::path& dir, const RunResult&) {
                     GeneratedReport r = write_report(dir, "workspace/Results/yonetim_raporu.html", "<html></html>");
                     // The size and name stay right; only the digest check can catch this.
                     r.sha256 = sha256_bytes("başka");
                     return r;
                   },
                   "Rapor dosya özeti üretici kaydıyla eşleşmiyor."},
        ReportCase{"generator_raises",
                   [](const ScenarioRequest&, const fs::path&, const RunResult&) -> GeneratedReport {
                     throw IoError("Şablon okunamadı.");
                   },
                   "(IoError): Şablon okunamadı."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- artifact verification ---------------------------------------------------------------

struct TamperCase {
  // tamper receives the artifact's file and a directory outside the run.
  const char* name;
  std::function<void(const fs::path& file, const fs::path& outside)> tamper;
};

class TamperTest : public RegistryTest, public ::testing::WithParamInterface<TamperCase> {};

// Each tamper is applied to both the depots CSV and the report after a successful run. Resolving
// either one then raises ArtifactNotFound.
TEST_P(TamperTest, RefusesAlteredFilesAndDemotesTheReport) {
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  fs::path results = run_dir(id) / "workspace" / "Results";
  ASSERT_EQ(registry->resolve_artifact(id, "selected-depots").second, results / "selected_depots.csv");

  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  GetParam().tamper(results / "selected_depots.csv", outside);
  GetParam().tamper(results / "yonetim_raporu.html", outside);

  EXPECT_THROW(registry->resolve_artifact(id, "selected-depots"), ArtifactNotFound);
  RunPublic run = registry->get(id);
  // A failed resolve of an ordinary artifact keeps it listed. The report stays ready until the
  // report itself is resolved.
  EXPECT_TRUE(has_artifact(run, "selected-depots"));  // other artifacts stay listed
  EXPECT_EQ(run.management_report.status, ManagementReportStatus::ready);

  // Resolving the report is what checks it. Failure demotes the report to failed, removes its
  // artifact, logs a message and rewrites the manifest, while the run stays succeeded.
  EXPECT_THROW(registry->resolve_artifact(id, "management-report"), ArtifactNotFound);
  run = registry->get(id);
  EXPECT_EQ(run.management_report.status, ManagementReportStatus::failed);
  EXPECT_EQ(run.management_report.message, "Yönetim raporu dosyası eksik veya bütünlük doğrulamasını geçemedi.");
  EXPECT_FALSE(run.management_report.artifact_id);
  EXPECT_FALSE(has_artifact(run, "management-report"));
  EXPECT_EQ(run.logs.back().message,
            "Yönetim raporu dosyası eksik veya bütünlüğü bozulduğu için hazır durumu kaldırıldı.");
  EXPECT_EQ(manifest(id)["run"]["management_report"]["status"], "failed");
  EXPECT_EQ(run.status, RunStatus::succeeded);
}

// Flips the first byte while keeping the size, so only the digest can detect the change. The file
// must not be empty.
void overwrite_same_size(const fs::path& file, const fs::path&) {
  std::string text = read_text(file);
  text[0] = text[0] == 'x' ? 'y' : 'x';
  write_text(file, text);
}

// The variants are: same size with other bytes, a resized file, deletion, a directory in its
// place, and identical bytes reached through a link.
INSTANTIATE_TEST_SUITE_P(
    Runs, TamperTest,
    ::testing::Values(TamperCase{"same_size_other_bytes", overwrite_same_size},
                      TamperCase{"resized", [](const fs::path& f, const fs::path&) { write_text(f, read_text(f) + "!"); }},
                      TamperCase{"deleted", [](const fs::path& f, const fs::path&) { fs::remove(f); }},
                      TamperCase{"replaced_by_directory",
                                 [](const fs::path& f, const fs::path&) {
                                   fs::remove(f);
                                   fs::create_directory(f);
                                 }},
                      TamperCase{"identical_file_outside_through_link",
                                 [](const fs::path& f, const fs::path& outside) {
                                   // The copy keeps size and digest identical, so only the check
                                   // that the real file stays inside the run can refuse it.
                                   fs::copy_file(f, outside / f.filename());
                                   fs::remove(f);
                                   fs::create_symlink(outside / f.filename(), f);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, ArtifactLookupsFailWithTypedErrors) {
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  // A valid artifact id on an unknown run raises RunNotFound. An unknown artifact id on a known
  // run raises ArtifactNotFound.
  EXPECT_THROW(registry->resolve_artifact("0123456789abcdef0123456789abcdef", "selected-depots"), RunNotFound);
  EXPECT_THROW(registry->resolve_artifact(id, "store-assignment"), ArtifactNotFound);
}

// The runner's own artifact points through a symlink outside the run. It stays listed but is never
// resolved.
TEST_F(RegistryTest, RunnerArtifactLinkedOutsideResultsIsNeverServed) {
  stage1->script = [&](const ScenarioRequest&, const fs::path& dir, const RunCallbacks&) {
    // The bytes, size and digest are right; the file lies outside the run.
    std::string content = "id\n1\n";
    write_text(tmp.path() / "elsewhere" / "selected_depots.csv", content);
    fs::create_directories(dir / "workspace" / "Results");
    fs::create_symlink(tmp.path() / "elsewhere" / "selected_depots.csv",
                       dir / "workspace" / "Results" / "selected_depots.csv");
    RunResult result;
    // Size 5 is the length of "id\n1\n": two letters, a line feed, a digit and a line feed.
    result.artifacts.emplace_back("selected-depots", RunArtifactKind::selected_depots, "selected_depots.csv",
                                  "workspace/Results/selected_depots.csv", 5, "text/csv", sha256_bytes(content));
    return result;
  };
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  EXPECT_TRUE(has_artifact(registry->get(id), "selected-depots"));
  EXPECT_THROW(registry->resolve_artifact(id, "selected-depots"), ArtifactNotFound);
}

// ---- start-up recovery -----------------------------------------------------------------

// A stored run as a previous process left it.
Json stored_run(const std::string& id, const std::string& status, const std::string& report,
                const std::string& created_at = "2026-01-02T03:04:05.000000+00:00",
                const std::string& log_message = "Girdiler okundu.") {
  // cancel_requested is true only for "cancelling". completed_at is set only when the status is
  // terminal, and started_at is always null. Progress is 35 in phase "solving", so recovery can be
  // seen to keep the percent.
  Json run = {{"id", id},
              {"status", status},
              {"scenario", {{"year", 2026}}},
              {"progress", {{"percent", 35}, {"phase", "solving"}, {"message", "Çözülüyor."}}},
              {"logs", Json::array({{{"timestamp", created_at}, {"level", "info"}, {"message", log_message}}})},
              {"error", nullptr},
              {"result", nullptr},
              {"management_report", {{"status", report}}},
              {"cancel_requested", status == "cancelling"},
              {"created_at", created_at},
              {"started_at", nullptr},
              {"completed_at", is_terminal(*parse_enum<RunStatus>(status)) ? Json("2026-01-02T04:00:00+00:00")
                                                                          : Json(nullptr)}};
  return run;
}

// Writes run.json with two-space indent and a final newline into the named folder. schema_version
// can be changed to store a manifest the registry must not load.
void store(const Settings& settings, const std::string& folder, const Json& run, int schema_version = 1) {
  write_text(settings.runs_dir() / folder / "run.json",
             Json{{"schema_version", schema_version}, {"run", run}}.dump(2) + "\n");
}

// Left-pads n with zeros to 32 characters, for example 7 gives 31 zeros then "7". Decimal digits
// are valid hex, and std::stoi on the id gives n back. n must have at most 32 digits.
std::string hex_id(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}

struct RecoveryCase {
  const char* name;
  const char* status;
  const char* report;
  RunStatus recovered_status;
  const char* error_type;  // nullptr: none
  ManagementReportStatus recovered_report;
  const char* report_message;
  const char* last_log;  // nullptr: logs untouched
};

class RecoveryTest : public RegistryTest, public ::testing::WithParamInterface<RecoveryCase> {};

// The manifest is stored before start(), so the registry meets it only while loading runs_dir.
TEST_P(RecoveryTest, ClosesWhatThePreviousProcessLeftOpen) {
  const auto& c = GetParam();
  std::string id = hex_id(1);
  store(settings, id, stored_run(id, c.status, c.report));
  std::string before = read_text(run_dir(id) / "run.json");
  start();
  RunPublic run = registry->get(id);
  EXPECT_EQ(run.status, c.recovered_status);
  // Recovery keeps the percent the previous process reached.
  EXPECT_EQ(run.progress.percent, 35);
  EXPECT_EQ(run.management_report.status, c.recovered_report);
  EXPECT_EQ(run.management_report.message, c.report_message);
  if (c.error_type) {
    EXPECT_EQ(run.error->type, c.error_type);
    EXPECT_EQ(run.error->message, "Uygulama kapanırken çalışma tamamlanamamış.");
    EXPECT_EQ(run.progress.phase, "interrupted");
    EXPECT_EQ(run.progress.message, "Çalışma uygulamanın önceki oturumunda kesintiye uğradı.");
    // An interrupted run's report is skipped at the same instant the run is closed.
    EXPECT_EQ(run.management_report.completed_at, run.completed_at);
  } else {
    EXPECT_FALSE(run.error);
  }
  if (c.last_log) {
    EXPECT_EQ(run.logs.back().message, c.last_log);
    // A recovered run is rewritten, and the manifest equals the in-memory state.
    EXPECT_EQ(manifest(id)["run"], Json::parse(run.to_json(true).dump()));  // rewritten
  } else {
    EXPECT_EQ(run.logs.size(), 1u);
    // A run needing no change is not rewritten: its manifest bytes are identical.
    EXPECT_EQ(read_text(run_dir(id) / "run.json"), before);  // nothing changed, nothing written
  }
}

// Queued, running and cancelling runs become failed with InterruptedRun, and their report is
// skipped. For a succeeded run, a generating, pending or artifact-less ready report becomes failed
// with a distinct message. A finished run with a skipped report is left alone, and its message is
// the default since none was stored.
INSTANTIATE_TEST_SUITE_P(
    Runs, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"running", "running", "pending", RunStatus::failed, "InterruptedRun",
                     ManagementReportStatus::skipped, "Teknik çalışma tamamlanmadığı için yönetim raporu hazırlanmadı.",
                     "Önceki oturumda tamamlanamayan çalışma kesintiye uğramış olarak kapatıldı."},
        RecoveryCase{"queued", "queued", "pending", RunStatus::failed, "InterruptedRun",
                     ManagementReportStatus::skipped, "Teknik çalışma tamamlanmadığı için yönetim raporu hazırlanmadı.",
                     "Önceki oturumda tamamlanamayan çalışma kesintiye uğramış olarak kapatıldı."},
        RecoveryCase{"cancelling", "cancelling", "pending", RunStatus::failed, "InterruptedRun",
                     ManagementReportStatus::skipped, "Teknik çalışma tamamlanmadığı için yönetim raporu hazırlanmadı.",
                     "Önceki oturumda tamamlanamayan çalışma kesintiye uğramış olarak kapatıldı."},
        RecoveryCase{"report_generating", "succeeded", "generating", RunStatus::succeeded, nullptr,
                     ManagementReportStatus::failed,
                     "Rapor hazırlanırken uygulama kapandığı için işlem kesintiye uğradı.",
                     "Yönetim raporu önceki oturumda hazırlanırken kesintiye uğradı."},
        RecoveryCase{"report_never_started", "succeeded", "pending", RunStatus::succeeded, nullptr,
                     ManagementReportStatus::failed, "Rapor hazırlığı önceki oturumda başlatılamadan kesintiye uğradı.",
                     "Yönetim raporu önceki oturumda başlatılamadı."},
        RecoveryCase{"report_ready_without_artifact", "succeeded", "ready", RunStatus::succeeded, nullptr,
                     ManagementReportStatus::failed,
                     "Kayıtlı yönetim raporu dosyası eksik veya bütünlük doğrulamasını geçemedi.",
                     "Yönetim raporu dosyası eksik veya bütünlüğü bozulduğu için hazır durumu kaldırıldı."},
        RecoveryCase{"finished", "failed", "skipped", RunStatus::failed, nullptr, ManagementReportStatus::skipped,
                     "Çalışma başarıyla tamamlandığında yönetim raporu hazırlanacak.", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed run with a pending report gets it skipped at the run's stored completion time, not at
// the restart time.
TEST_F(RegistryTest, RecoverySkipsTheReportOfAFailedRunAtItsCompletionTime) {
  std::string id = hex_id(2);
  store(settings, id, stored_run(id, "failed", "pending"));
  start();
  RunPublic run = registry->get(id);
  EXPECT_EQ(run.management_report.status, ManagementReportStatus::skipped);
  EXPECT_EQ(run.management_report.completed_at, parse_timestamp("2026-01-02T04:00:00+00:00"));
}

// Stored logs are redacted on load, and the redacted text is written back to the manifest.
TEST_F(RegistryTest, RecoveryRedactsStoredLogs) {
  std::string id = hex_id(3);
  store(settings, id,
        stored_run(id, "failed", "skipped", "2026-01-02T03:04:05+00:00",
                   "Okundu: " + settings.runtime_root.string() + "/data/a.xlsx ve D:\\veri\\b.xlsx"));
  start();
  EXPECT_EQ(registry->get(id).logs[0].message, "Okundu: [uygulama-verisi]/data/a.xlsx ve [yerel-yol]");
  EXPECT_EQ(manifest(id)["run"]["logs"][0]["message"], "Okundu: [uygulama-verisi]/data/a.xlsx ve [yerel-yol]");
}

TEST_F(RegistryTest, ReadyReportDeletedBeforeRestartIsDemoted) {
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  ASSERT_EQ(registry->get(id).management_report.status, ManagementReportStatus::ready);
  // Resetting the registry before removing the file and calling start() again simulates a restart
  // over the same runs directory.
  registry.reset();
  fs::remove(run_dir(id) / "workspace" / "Results" / "yonetim_raporu.html");

  start();
  RunPublic run = registry->get(id);
  EXPECT_EQ(run.status, RunStatus::succeeded);
  // The missing report is found at start-up and demoted, while the depots artifact still resolves.
  EXPECT_EQ(run.management_report.status, ManagementReportStatus::failed);
  EXPECT_EQ(run.management_report.message,
            "Kayıtlı yönetim raporu dosyası eksik veya bütünlük doğrulamasını geçemedi.");
  EXPECT_FALSE(has_artifact(run, "management-report"));
  EXPECT_NO_THROW(registry->resolve_artifact(id, "selected-depots"));
  EXPECT_EQ(manifest(id)["run"]["management_report"]["status"], "failed");
}

// An intact ready report survives a restart without a rewrite, since the manifest bytes stay
// equal.
TEST_F(RegistryTest, RestartKeepsAnIntactReadyReport) {
  start();
  std::string id = registry->submit(stage1_scenario()).id;
  drain();
  std::string before = read_text(run_dir(id) / "run.json");
  registry.reset();
  start();
  EXPECT_EQ(registry->get(id).management_report.status, ManagementReportStatus::ready);
  EXPECT_EQ(read_text(run_dir(id) / "run.json"), before);
}

// place puts one entry under runs_dir that the registry must ignore at start-up.
struct ForeignCase {
  const char* name;
  std::function<void(const Settings&, const fs::path& outside)> place;
};

class ForeignManifestTest : public RegistryTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignManifestTest, IsNotLoaded) {
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  GetParam().place(settings, outside);
  start();
  // An ignored entry is neither listed nor reachable by id.
  EXPECT_EQ(registry->list().total, 0);
  EXPECT_THROW(registry->get(hex_id(7)), RunNotFound);
}

// Ignored entries are: an id differing from its folder, schema version 2, text that is not JSON,
// and an artifact missing path, media type and digest. A plain file in place of a folder and a
// folder symlinked outside are ignored too.
INSTANTIATE_TEST_SUITE_P(
    Runs, ForeignManifestTest,
    ::testing::Values(
        ForeignCase{"id_differs_from_folder",
                    [](const Settings& s, const fs::path&) { store(s, hex_id(7), stored_run(hex_id(8), "failed", "skipped")); }},
        ForeignCase{"other_schema_version",
                    [](const Settings& s, const fs::path&) {
                      store(s, hex_id(7), stored_run(hex_id(7), "failed", "skipped"), 2);
                    }},
        ForeignCase{"not_json",
                    [](const Settings& s, const fs::path&) { write_text(s.runs_dir() / hex_id(7) / "run.json", "{"); }},
        ForeignCase{"invalid_record",
                    [](const Settings& s, const fs::path&) {
                      Json run = stored_run(hex_id(7), "succeeded", "skipped");
                      run["result"] = {{"artifacts",
                                        {{{"id", "a"}, {"kind", "selected_depots"}, {"name", "a.csv"}, {"size_bytes", 1}}}}};
                      store(s, hex_id(7), run);
                    }},
        ForeignCase{"file_not_folder",
                    [](const Settings& s, const fs::path&) { write_text(s.runs_dir() / hex_id(7), "{}"); }},
        ForeignCase{"link_to_a_folder_outside",
                    [](const Settings& s, const fs::path& outside) {
                      write_text(outside / hex_id(7) / "run.json",
                                 Json{{"schema_version", 1}, {"run", stored_run(hex_id(7), "failed", "skipped")}}.dump());
                      fs::create_directories(s.runs_dir());
                      fs::create_directory_symlink(outside / hex_id(7), s.runs_dir() / hex_id(7));
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- listing --------------------------------------------------------------------------

TEST_F(RegistryTest, ListsNewestFirstFilteredAndCut) {
  // Folder names give the registration order at start-up.
  struct Stored {
    int n;
    const char* status;
    const char* created_at;
  };
  // Five stored runs, two of which share one creation time, so the order of tied runs is tested
  // too.
  for (const Stored& s : {Stored{1, "succeeded", "2026-03-01T10:00:00+00:00"},
                          Stored{2, "failed", "2026-03-03T10:00:00+00:00"},
                          Stored{3, "succeeded", "2026-03-02T10:00:00+00:00"},
                          Stored{4, "succeeded", "2026-03-02T10:00:00+00:00"},
                          Stored{5, "cancelled", "2026-02-01T10:00:00+00:00"}})
    store(settings, hex_id(s.n), stored_run(hex_id(s.n), s.status, "skipped", s.created_at));
  start();

  struct Query {
    std::int64_t limit;
    std::optional<RunStatus> status;
    std::vector<int> ids;
    std::int64_t total;
  };
  // Runs are listed newest first. Runs 3 and 4 share a time and come in folder order 3, 4. total
  // counts after the status filter but before the limit, so limit 2 still reports 5, and no
  // matching run gives an empty list with total 0.
  for (const Query& q : {Query{50, std::nullopt, {2, 3, 4, 1, 5}, 5}, Query{2, std::nullopt, {2, 3}, 5},
                         Query{1, RunStatus::succeeded, {3}, 3}, Query{50, RunStatus::succeeded, {3, 4, 1}, 3},
                         Query{50, RunStatus::running, {}, 0}}) {
    RunsResponse response = registry->list(q.limit, q.status);
    std::vector<int> ids;
    for (const auto& run : response.runs) ids.push_back(std::stoi(run.id));
    EXPECT_EQ(ids, q.ids) << q.limit;
    EXPECT_EQ(response.total, q.total);
    EXPECT_EQ(response.message, std::to_string(q.total) + " çalışma kaydı bulundu.");
  }
}

// ---- the data mutation guard -----------------------------------------------------------

TEST_F(RegistryTest, DataMutationGuardRefusesYearsWithQueuedOrRunningRuns) {
  // The first run is held inside its runner, and the second waits in the queue.
  stage1->script = held();
  start();
  registry->submit(stage1_scenario(2026));
  ASSERT_TRUE(started.wait());
  registry->submit(stage1_scenario(2027));  // queued behind the first

  // A queued year and a running year both conflict. The step is never called, and the message
  // names the year.
  for (int year : {2026, 2027}) {
    try {
      registry->data_mutation_guard(year, [] { ADD_FAILURE() << "step ran"; });
      ADD_FAILURE() << "no conflict for " << year;
    } catch (const ActiveRunsConflict& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(year) +
                                           " için kuyrukta veya çalışan optimizasyon varken veri revizyonu "
                                           "değiştirilemez.");
    }
  }
  // A year with no active run runs the step and returns its value.
  EXPECT_EQ(registry->data_mutation_guard(2028, [] { return 7; }), 7);

  drain();
  // Once the runs end, both years pass. lock_data_mutation returns a guard object, which is
  // dropped at once here.
  EXPECT_EQ(registry->data_mutation_guard(2026, [] { return 1; }), 1);
  EXPECT_NO_THROW(auto guard = registry->lock_data_mutation(2027));
}

TEST_F(RegistryTest, DataMutationGuardReleasesTheLockWhenTheStepFails) {
  start();
  // The step's own exception reaches the caller unchanged.
  EXPECT_THROW(registry->data_mutation_guard(2026, []() -> int { throw ValueError("etkinleştirme"); }), ValueError);
  // Another thread can take the lock again.
  std::thread other([&] { EXPECT_EQ(registry->list().total, 0); });
  other.join();
}

// ---- registration failures -----------------------------------------------------------------

TEST_F(RegistryTest, FailedManifestWriteLeavesNothingRegistered) {
  // The flag is shared through a shared_ptr, so the writer captured in the moved options still
  // sees it being switched off.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  RunRegistryOptions options;
  // Replaces the manifest writer. When not failing, it writes atomically with a final newline,
  // like a normal manifest.
  options.manifest_writer = [fail](const fs::path& target, const OJson& document) {
    if (*fail) throw IoError("Disk dolu.");
    atomic_write_json(target, document, WriteOptions{.final_newline = true});
  };
  start(std::move(options));
  // A failed first manifest write leaves no listed run, no folder and no hold on the year.
  EXPECT_THROW(registry->submit(stage1_scenario(2026)), IoError);
  EXPECT_EQ(registry->list().total, 0);
  EXPECT_TRUE(entries_of(settings.runs_dir()).empty());
  EXPECT_NO_THROW(registry->data_mutation_guard(2026, [] {}));

  *fail = false;
  // The same registry accepts a later submission, so the failed one left no stale state behind.
  std::string id = registry->submit(stage1_scenario(2026)).id;
  drain();
  EXPECT_EQ(registry->get(id).status, RunStatus::succeeded);
}

// Each parameter is a request for a stage that has no runner configured.
class NoStageRunner : public RegistryTest, public ::testing::WithParamInterface<Json> {};

TEST_P(NoStageRunner, SubmissionRegistersNothing) {
  // The registry is built directly with empty options and no start(); submit must refuse before
  // writing anything.
  registry = std::make_unique<RunRegistry>(settings, RunRegistryOptions{});  // no runner at all
  EXPECT_THROW(registry->submit(ScenarioRequest::from_json(GetParam())), StageRunnerUnavailable);
  EXPECT_EQ(registry->list().total, 0);
  EXPECT_TRUE(entries_of(settings.runs_dir()).empty());
}

// A year-only request, a stage2 request and a fleet request are each refused.
INSTANTIATE_TEST_SUITE_P(Runs, NoStageRunner,
                         ::testing::Values(Json{{"year", 2026}},
                                           Json{{"year", 2026},
                                                {"stage", "stage2"},
                                                {"mode", "all_depots_actual"},
                                                {"source_run_id", "0123456789abcdef0123456789abcdef"},
                                                {"parameters", {{"month", 3}}}},
                                           Json{{"year", 2026},
                                                {"stage", "fleet"},
                                                {"mode", "fleet_schedule"},
                                                {"source_run_id", "0123456789abcdef0123456789abcdef"},
                                                {"operation_revision_id", std::string(64, 'a')}}));

Json stage2_request() {
  return Json{{"year", 2026},
              {"stage", "stage2"},
              {"mode", "all_depots_actual"},
              {"source_run_id", "0123456789abcdef0123456789abcdef"},
              {"parameters", {{"month", 3}}}};
}

// Counts check_source calls and records the source directory passed to run_stage2. source may
// throw to refuse the request.
class ScriptedStage2 : public Stage2Runner {
public:
  std::function<fs::path()> source = [] { return fs::path("/kaynak"); };
  std::atomic<int> checks = 0;
  fs::path seen_source;
  fs::path check_source(RunRegistry&, const ScenarioRequest&) override {
    ++checks;
    return source();
  }
  RunResult run_stage2(const ScenarioRequest& s, const fs::path& run_dir, const fs::path& source_run_dir,
                       const RunCallbacks& cb) override {
    seen_source = source_run_dir;
    return one_artifact_result(s, run_dir, cb);
  }
};

TEST_F(RegistryTest, Stage2SourceIsCheckedAtSubmissionAndAgainAtStart) {
  auto stage2 = std::make_shared<ScriptedStage2>();
  RunRegistryOptions options;
  options.stage2 = stage2;
  start(std::move(options));
  std::string id = registry->submit(ScenarioRequest::from_json(stage2_request())).id;
  drain();
  // The source is checked twice, once at submission and once when the run starts, and the checked
  // path reaches the runner.
  EXPECT_EQ(stage2->checks, 2);
  EXPECT_EQ(stage2->seen_source, fs::path("/kaynak"));
  EXPECT_EQ(registry->get(id).status, RunStatus::succeeded);
}

// A refusal at submission reaches the caller as ConflictError, and nothing is registered or
// written.
TEST_F(RegistryTest, RefusedStage2SourceRegistersNothing) {
  auto stage2 = std::make_shared<ScriptedStage2>();
  stage2->source = []() -> fs::path { throw ConflictError("Kaynak Stage 1 kosusu uygun degil."); };
  RunRegistryOptions options;
  options.stage2 = stage2;
  start(std::move(options));
  EXPECT_THROW(registry->submit(ScenarioRequest::from_json(stage2_request())), ConflictError);
  EXPECT_EQ(registry->list().total, 0);
  EXPECT_TRUE(entries_of(settings.runs_dir()).empty());
}

TEST_F(RegistryTest, Stage2SourceThatFailsAtStartFailsTheRun) {
  auto stage2 = std::make_shared<ScriptedStage2>();
  // A raw pointer keeps the stored function from owning a shared_ptr to the object that holds it.
  // The first check passes and the second fails.
  stage2->source = [stage2 = stage2.get()]() -> fs::path {
    if (stage2->checks > 1) throw ConflictError("Kaynak Stage 1 kosusu artik uygun degil.");
    return "/kaynak";
  };
  RunRegistryOptions options;
  options.stage2 = stage2;
  start(std::move(options));
  std::string id = registry->submit(ScenarioRequest::from_json(stage2_request())).id;
  drain();
  RunPublic run = registry->get(id);
  // The run was registered, so the failure at start fails the run with the ConflictError type and
  // message.
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.error->type, "ConflictError");
  EXPECT_EQ(run.error->message, "Kaynak Stage 1 kosusu artik uygun degil.");
}

// Any call here fails the test; with no operation catalog attached, the registry must refuse a
// fleet request before using the runner.
class UnusedFleetRunner : public FleetRunner {
public:
  Inputs check_source(RunRegistry&, OperationCatalog&, const ScenarioRequest&) override {
    ADD_FAILURE() << "no catalog is attached";
    return {};
  }
  RunResult run_fleet(const ScenarioRequest&, const fs::path&, const FleetSourceContext&,
                      const OperationCanonicalPayload&, const RunCallbacks&) override {
    ADD_FAILURE() << "no run may start";
    return {};
  }
};

TEST_F(RegistryTest, FleetSubmissionWithoutOperationCatalogRegistersNothing) {
  RunRegistryOptions options;
  options.fleet = std::make_shared<UnusedFleetRunner>();
  start(std::move(options));
  try {
    registry->submit(ScenarioRequest::from_json(Json{{"year", 2026},
                                                     {"stage", "fleet"},
                                                     {"mode", "fleet_schedule"},
                                                     {"source_run_id", "0123456789abcdef0123456789abcdef"},
                                                     {"operation_revision_id", std::string(64, 'a')}}));
    ADD_FAILURE() << "submitted";
  } catch (const ConflictError& e) {
    EXPECT_STREQ(e.what(), "Filo operasyon katalogu bagli degil.");
  }
  // The refused fleet request creates no run folder.
  EXPECT_TRUE(entries_of(settings.runs_dir()).empty());
}

TEST_F(RegistryTest, SubmissionAfterShutdownRegistersNothing) {
  start();
  // After shutdown(false), submit raises RegistryClosed and no folder is created.
  registry->shutdown(false);
  EXPECT_THROW(registry->submit(stage1_scenario()), RegistryClosed);
  EXPECT_TRUE(entries_of(settings.runs_dir()).empty());
}

// ---- the worker pool -----------------------------------------------------------------------

std::string this_thread_name() {
  // The 16-byte buffer matches the Linux limit for pthread names: 15 characters and a terminating
  // NUL.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Two workers: each runner waits until both have arrived, which only happens if the runs execute
// at once. The thread names are collected.
TEST_F(RegistryTest, WorkersRunConcurrentlyOnNamedThreads) {
  settings.max_workers = 2;
  std::mutex mutex;
  std::condition_variable both;
  int arrived = 0;
  std::set<std::string> names;
  stage1->script = [&](const ScenarioRequest& s, const fs::path& dir, const RunCallbacks& cb) {
    std::unique_lock lock(mutex);
    names.insert(this_thread_name());
    ++arrived;
    both.notify_all();
    // Both runs are inside their runner at once.
    EXPECT_TRUE(both.wait_for(lock, std::chrono::minutes(1), [&] { return arrived == 2; }));
    lock.unlock();
    return one_artifact_result(s, dir, cb);
  };
  start();
  registry->submit(stage1_scenario());
  registry->submit(stage1_scenario());
  drain();
  EXPECT_EQ(names, (std::set<std::string>{RunRegistry::worker_thread_name(0), RunRegistry::worker_thread_name(1)}));
  // Both names are 15 characters: "velotrasan-op_0" has 11 plus 4, and for index 12 the prefix is
  // cut to "velotrasan-o_12" so the index still fits.
  EXPECT_EQ(RunRegistry::worker_thread_name(0), "velotrasan-op_0");
  EXPECT_EQ(RunRegistry::worker_thread_name(12), "velotrasan-o_12");
}

// The first run opens started and waits for release, so the next three queue behind it. The
// recorded directory names must equal the submission order.
TEST_F(RegistryTest, QueuedRunsStartInSubmissionOrder) {
  std::vector<std::string> order;
  stage1->script = [&](const ScenarioRequest& s, const fs::path& dir, const RunCallbacks& cb) {
    order.push_back(dir.filename().string());
    // Only the first runner entry blocks; later ones run straight through.
    if (order.size() == 1) {
      started.open();
      release.wait();
    }
    return one_artifact_result(s, dir, cb);
  };
  start();
  std::vector<std::string> submitted;
  submitted.push_back(registry->submit(stage1_scenario()).id);
  ASSERT_TRUE(started.wait());
  for (int i = 0; i < 3; ++i) submitted.push_back(registry->submit(stage1_scenario()).id);
  drain();
  EXPECT_EQ(order, submitted);
}

}  // namespace
}  // namespace velotrasan
