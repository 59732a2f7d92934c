/*
 * Tests that sweep_runtime_leftovers deletes only files and staging folders that match the
 * program's own temporary naming patterns under the runtime root. It must report a count equal to
 * the leftovers it removed and keep ordinary files, the staging folders themselves, and anything
 * reached through directory links that point outside the root. A second test checks
 * is_temporary_name against near-miss names. It also checks that a name made by temporary_beside
 * is recognised.
 */
#include "app/core/runtime_sweep.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velotrasan {
namespace {

using testing::TempDir;

TEST(RuntimeSweep, RemovesOnlyLeftoversOfOwnPatternsInsideTheRuntimeRoot) {
  TempDir dir;
  Settings s;
  s.project_root = dir / "project";
  s.runtime_root = dir / "runtime";
  const std::string hex(32, 'a');
  // The run id uses a different letter from hex, so kept paths that share the run id are separated
  // from leftovers by their naming pattern alone.
  const std::string run = std::string(32, 'b');
  const std::vector<std::string> leftovers = {
      "runtime/health-x1y2z3.tmp",
      "runtime/.velotrasan.lock." + hex + ".tmp",
      "runtime/runs/" + run + "/.run.json." + hex + ".tmp",
      "runtime/data/states/." + run + ".json." + hex + ".tmp",
      "runtime/data/staging/" + run + "-" + hex + "/import/manifest.json",
      "runtime/data/network/staging/legacy-2026-" + hex + "/store_master.csv",
      "runtime/data/matrices/staging/uploads/package-" + hex + "/a.zip",
      "runtime/data/matrices/staging/uploads/" + hex + ".zip",
      "runtime/data/matrices/staging/exports/" + run + ".zip",
      "runtime/data/matrices/staging/import-" + hex + "/ss_distance_km.npy",
      "runtime/tmp/.workbook.xlsx." + hex + ".tmp",
  };
  // Near misses that must survive: the lock without its temporary suffix, a run's real json, a
  // plain .tmp inside a results workspace, unpatterned files in staging folders, and patterned
  // files under "outside", which sits beside the runtime root.
  const std::vector<std::string> kept = {
      "runtime/velotrasan.lock",
      "runtime/runs/" + run + "/run.json",
      "runtime/runs/" + run + "/workspace/Results/sonuc.tmp",
      "runtime/data/staging/notlar.txt",
      "runtime/data/matrices/staging/uploads/notlar.zip",
      "runtime/data/revisions/2026/" + run + "/manifest.json",
      "outside/.secret.json." + hex + ".tmp",
      "outside/staging/x-" + hex + "/keep.txt",
  };
  for (const auto& f : leftovers) dir.write(f, "x");
  for (const auto& f : kept) dir.write(f, "x");
  // Links into a folder outside the runtime root are not followed.
  fs::create_directory_symlink(dir / "outside", dir / "runtime/runs/link");
  // Both links make patterned files under "outside" reachable from inside the runtime root; those
  // files must still be kept.
  fs::create_directory_symlink(dir / "outside/staging", dir / "runtime/data/fleet-staging-link");

  // Eleven leftovers are listed, so the sweep must return 11.
  EXPECT_EQ(sweep_runtime_leftovers(s), leftovers.size());
  for (const auto& f : leftovers) {
    fs::path top = dir / f;
    EXPECT_FALSE(fs::exists(top)) << f;
  }
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(dir / f)) << f;
  // Emptying a staging folder must not delete the folder itself.
  EXPECT_TRUE(fs::is_directory(dir / "runtime/data/matrices/staging/uploads"));
  EXPECT_TRUE(fs::is_directory(dir / "runtime/data/staging"));
  // A second pass finds nothing, so the sweep is repeatable.
  EXPECT_EQ(sweep_runtime_leftovers(s), 0u);
}

TEST(RuntimeSweep, TemporaryNamesTable) {
  const std::string hex(32, 'f');
  EXPECT_TRUE(is_temporary_name(".run.json." + hex + ".tmp"));
  // Whatever temporary_beside creates must match the pattern the sweep looks for.
  EXPECT_TRUE(is_temporary_name(temporary_beside(fs::path("/x/state.json")).filename().string()));
  EXPECT_FALSE(is_temporary_name("run.json." + hex + ".tmp"));      // no leading dot
  // The hex part must be exactly 32 characters and lowercase only.
  EXPECT_FALSE(is_temporary_name(".run.json." + std::string(31, 'f') + ".tmp"));
  EXPECT_FALSE(is_temporary_name(".run.json." + std::string(32, 'F') + ".tmp"));
  EXPECT_FALSE(is_temporary_name(".run.json." + hex + ".json"));
  EXPECT_FALSE(is_temporary_name(".tmp"));
}

}  // namespace
}  // namespace velotrasan
