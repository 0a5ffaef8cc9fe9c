// The service step of a restore against real SysV services: a package that stopped a service
// and started another leaves both as they were.
#include <gtest/gtest.h>

#include "common/seam.h"
#include "engine/restore.h"
#include "recovery/restore_point.h"
#include "tests/support/program_operators.h"
#include "tests/support/service/sysv_services.h"

namespace kestrane::recovery {
namespace {

TEST(RestoreServices, PutsRealServicesBackAndReportsRefusedActions) {
  testing::SysVServices services;
  testing::ScopedEnv manager("KESTRANE_SERVICE_MANAGER", "sysv");
  testing::ScopedEnv initDir("KESTRANE_INIT_DIR", services.InitDir());
  services.Add("stopped-by-package");
  services.Add("started-by-package");
  services.StartNow("started-by-package");

  Records records;
  records.services = {{"stopped-by-package", "Stop"}, {"started-by-package", "Start"}, {"stopped-by-package", "Pause"}};
  model::PackageManifest manifest;
  manifest.Name = "pkg";
  Records owed;
  files::LocalFileSystem fileSystem;
  testing::ProgramOperators program;
  settings::RunValues run;
  run.agentRoot = "../";
  run.config.ServiceOpPauseTimeSeconds = 1;
  const Error err = engine::Restore(fileSystem, program.operators, "tx", run, manifest, "/unused", {}, records, &owed);

  EXPECT_TRUE(services.IsRunning("stopped-by-package"));
  EXPECT_FALSE(services.IsRunning("started-by-package"));
  EXPECT_TRUE(err.Text().starts_with(
      "KSRestoreError : Failed to restore stopped-by-package service and Action unknown, Error : "))
      << err.Text();
  // The refused action stays owed, for the next run to try again.
  EXPECT_EQ(owed.services.size(), 1u);
  EXPECT_TRUE(owed.backups.empty() && owed.changes.empty());
}

}  // namespace
}  // namespace kestrane::recovery
