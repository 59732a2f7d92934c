// The README's demo of the managed path (tools/demo_managed.sh) on a fresh
// runtime after the Run command: a generated year, a running service without
// a container tool; the demo activates the network template, brings in the
// matrices (computed by its own development service against the stand-in
// engine), runs Stage 1 on those revisions and a Stage 2 route run from it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "app/core/files.h"
#include "tests/support/live_app.h"
#include "tests/support/sample_project.h"
#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(ManagedDemo, RunsThePlannersPathOnAFreshRuntime) {
  if (!testing::route_engine_built()) GTEST_SKIP() << "the route engine is not built";
  testing::TempDir project;
  ASSERT_TRUE(testing::write_sample_project(project.path()));
  Settings settings;
  settings.project_root = project.path();
  settings.runtime_root = project / "runtime";
  testing::LiveApp app(settings);

  const fs::path log = project / "demo.log";
  const std::string command = "cd " + quoted(project.path().string()) +
                              " && env VELOTRASAN_URL=http://127.0.0.1:" + std::to_string(app.port()) +
                              " VELOTRASAN_APP_RUNTIME_ROOT=" + quoted(settings.runtime_root.string()) +
                              " DEMO_YEAR=2026 DEPOT_COUNT=8 TIME_LIMIT_SECONDS=2 BLOCK_SIZE=50" +
                              " SERVICE_BIN=" + quoted(VELOTRASAN_SERVICE_BIN) +
                              " STANDIN=" + quoted(VELOTRASAN_ROUTING_STANDIN) + " bash " +
                              quoted(std::string(VELOTRASAN_SOURCE_DIR) + "/tools/demo_managed.sh") + " >" +
                              quoted(log.string()) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = fs::exists(log) ? read_file(log) : std::string();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Stage 1 ran on the revisions the demo activated, and the route run ended
  // with its files and report.
  EXPECT_NE(output.find("Kullanılan revizyonlar: ağ "), std::string::npos) << output;
  EXPECT_EQ(output.find("Kullanılan revizyonlar: ağ None"), std::string::npos) << output;
  EXPECT_NE(output.find("stage2_routes_2026_2026-03_"), std::string::npos) << output;
}

}  // namespace
}  // namespace velotrasan
