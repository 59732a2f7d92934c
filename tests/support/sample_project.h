#pragma once
// A project folder for the tests that drive the shipped engines: the engine
// scripts of the checkout and a sample year written by the generator
// (VELOTRASAN_SAMPLE_DATA_GENERATOR) at a small size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/stage2/stage2_engine.h"
#include "tests/support/live_app.h"

namespace velotrasan::testing {

// Whether the route engine (its script and our module) can run here; the
// tests that need it skip otherwise.
inline bool route_engine_built() {
  const std::filesystem::path source = std::filesystem::path(VELOTRASAN_SOURCE_DIR) / "src";
  return std::filesystem::is_regular_file(source / STAGE2_ENGINE_SCRIPT) && stage2_solver_available("/usr/bin/python3");
}

// Copies the engine scripts into `project`/src and generates the sample year
// into `project`/Data; returns whether the generator succeeded.
inline bool write_sample_project(const std::filesystem::path& project, int stores = 120, int districts = 40) {
  const std::filesystem::path source = std::filesystem::path(VELOTRASAN_SOURCE_DIR) / "src";
  std::filesystem::create_directories(project / "src");
  for (const char* script : {"stage1_depot_selection.py", STAGE2_ENGINE_SCRIPT})
    std::filesystem::copy_file(source / script, project / "src" / script,
                               std::filesystem::copy_options::overwrite_existing);
  const std::string command = std::string(VELOTRASAN_SAMPLE_DATA_GENERATOR) + " --data-dir '" +
                              (project / "Data").string() + "' --stores " + std::to_string(stores) +
                              " --districts " + std::to_string(districts) + " --quiet";
  return std::system(command.c_str()) == 0;
}

// Submits `scenario` to POST /api/runs and reads the run until it ended and
// its report is no longer being written; returns its last record (null when
// the submission was refused, which fails the test).
inline nlohmann::json run_to_end(LiveApp& live, const nlohmann::json& scenario) {
  httplib::Client client = live.client();
  auto answer = client.Post("/api/runs", {{"X-Velotrasan-Client", "local-ui"}}, scenario.dump(), "application/json");
  if (!answer || answer->status != 202) {
    ADD_FAILURE() << (answer ? answer->body : "no answer");
    return nullptr;
  }
  const std::string id = nlohmann::json::parse(answer->body)["id"];
  // A deadline only so that a broken run cannot hang the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  for (;;) {
    nlohmann::json run = nlohmann::json::parse(client.Get("/api/runs/" + id)->body);
    const std::string status = run["status"];
    if ((status == "succeeded" || status == "failed" || status == "cancelled") &&
        run["management_report"]["status"] != "generating")
      return run;
    if (std::chrono::steady_clock::now() > deadline) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace velotrasan::testing
