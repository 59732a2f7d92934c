/*
 * Builds the JSON of a finished run and writes it as run.json inside its own folder under the
 * settings' runs folder, so that a benchmark can start with a registry that already has history.
 * stored_run varies only the status and the timestamps by the number n. write_stored_run creates
 * the folder, then writes the record atomically inside a versioned envelope.
 */
#pragma once
// Finished runs as an earlier process stored them, for the benchmarks that
// need a registry with history.
#include <cstdio>
#include <string>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/core/models.h"

namespace velotrasan::bench {

// A finished run as stored by an earlier process: 20 logs, 4 artifacts.
inline OJson stored_run(const std::string& id, int n) {
  OJson logs = OJson::array();
  for (int i = 0; i < 20; ++i)
    logs.push_back({{"timestamp", "2026-01-02T03:04:05+00:00"}, {"level", "info"}, {"message", "Adım " + std::to_string(i)}});
  OJson artifacts = OJson::array();
  // Artifact ids come from the array size before each push: artifact-0, artifact-1, artifact-2.
  for (const char* name : {"selected_depots", "store_assignment", "stage1_kpi"})
    artifacts.push_back({{"id", std::string("artifact-") + std::to_string(artifacts.size())},
                         {"kind", name},
                         {"name", std::string(name) + ".xlsx"},
                         {"relative_path", std::string("workspace/Results/") + name + ".xlsx"},
                         {"size_bytes", 12345},
                         {"media_type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                         {"sha256", std::string(64, 'a')}});
  char created[40];
  // The created time comes from n. For n = 45: day 1 + 45 % 28 = 18, hour 45 % 24 = 21, minute 45
  // % 60 = 45, giving "2026-01-18T21:45:00+00:00".
  std::snprintf(created, sizeof created, "2026-01-%02dT%02d:%02d:00+00:00", 1 + n % 28, n % 24, n % 60);
  // Every n divisible by 3 is stored as failed and the rest as succeeded. All three timestamps are
  // the same.
  return OJson{{"id", id},
               {"status", n % 3 == 0 ? "failed" : "succeeded"},
               {"scenario", {{"year", 2026}}},
               {"progress", {{"percent", 100}, {"phase", "completed"}, {"message", "Stage 1 başarıyla tamamlandı."}}},
               {"logs", logs},
               {"error", nullptr},
               {"result", {{"metrics", {{"selected", 16}}}, {"artifacts", artifacts}}},
               {"management_report", {{"status", "skipped"}}},
               {"cancel_requested", false},
               {"created_at", created},
               {"started_at", created},
               {"completed_at", created}};
}

// Writes run number `n` with identifier `id` under the settings' runs folder.
inline void write_stored_run(const Settings& settings, const std::string& id, int n) {
  fs::create_directories(settings.runs_dir() / id);
  // The run sits under "run" next to schema_version 1, and the file ends with a newline.
  atomic_write_json(settings.runs_dir() / id / "run.json", OJson{{"schema_version", 1}, {"run", stored_run(id, n)}},
                    WriteOptions{.final_newline = true});
}

}  // namespace velotrasan::bench
