#include "main/wiring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "operators/config/config_operator.h"
#include "operators/file/file_operator.h"
#include "operators/jsonpatch/jsonpatch_operator.h"
#include "operators/select.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/support/check_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane::main {
namespace {

// The production slots as the program entry binds them, seen through what they give.
TEST(Wiring, BindsEverySlotOfTheProgram) {
  testing::ScopedTempDir root;
  std::filesystem::create_directories(root.Path() / "db");
  {
    Result<testing::AgentCoreDB> agent = testing::AgentCoreDB::Create(root / "db/agent_packages_status.db");
    ASSERT_TRUE(agent.ok()) << agent.error().Text();
    store::InstallationStatus row;
    row.Version = "3.1.0";
    row.Status = std::string(store::kInProgress);
    ASSERT_NO_ERROR(agent->Insert(row));
  }

  BindProductionSlots(root.Path().string() + "/");

  // The status database is the one below the agent root.
  Result<store::InstallationStatus> status = store::GetInstallationStatus();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->Version, "3.1.0");

  // The program's profile pass is the profile installer, not the stand-in that only logs.
  testing::LogCapture logs;
  settings::RunValues run;
  run.agentRoot = root.Path().string() + "/";
  files::LocalFileSystem fileSystem;
  ProgramSteps steps{fileSystem};
  std::unique_ptr<run::ProfileInstaller> profiles = steps.NewProfileInstaller("3.1.0", run, {});
  ASSERT_NE(profiles, nullptr);
  EXPECT_NO_ERROR(profiles->ProcessProfile("tx"));
  EXPECT_EQ(logs.Text().find("profile support is not available"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("Processing profiles started"), std::string::npos) << logs.Text();
}

// Manifest processing reaches the program's own operators, the configuration operators among
// them.
TEST(Wiring, ProcessingHasTheProgramsOperators) {
  ProductionSeams seams;
  operators::OperatorFactory& operators = seams.Seams().processing.Operators();
  EXPECT_NE(dynamic_cast<operators::ConfigOperator*>(
                operators.NewOperator("1.0", "Configuration", {}, "pkg", nullptr, nullptr, nullptr).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<operators::JSONPatchOperator*>(
                operators.NewOperator("2.0", "Configuration", {}, "pkg", nullptr, nullptr, nullptr).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<operators::FileOperator*>(
                operators.NewOperator("1.0", "File", {}, "pkg", nullptr, nullptr, nullptr).get()),
            nullptr);
}

// A sandbox (tests, the demo) names its own agent-core socket; an empty name is no name.
TEST(Wiring, TheAgentCoreSocketIsTheFixedOneUnlessTheEnvironmentNamesAnother) {
  struct Case {
    std::optional<std::string> variable;  // none: unset
    std::string path;
  };
  for (const Case& c : {Case{std::nullopt, "/tmp/installerpipe"}, Case{"", "/tmp/installerpipe"},
                        Case{"/tmp/sandbox/core.sock", "/tmp/sandbox/core.sock"}}) {
    testing::ScopedEnv env("KESTRANE_AGENT_CORE_PIPE", c.variable);
    EXPECT_EQ(AgentCorePipeSettings().path, c.path) << c.variable.value_or("unset");
  }
}

}  // namespace
}  // namespace kestrane::main
