/*
 * Checks how ProgramOperators::NewOperator picks an operator from an operation's format version
 * and type, and that the chosen operator carries its inputs through. KindOf maps the returned
 * object back to a label by dynamic_cast. A file operator is run with a wrapper that records what
 * it receives, and an unknown type is run to show that it has no effect. The fixture supplies real
 * process, clock, file-action and service-control objects, built in declaration order because
 * fileActions_ takes the launcher and the clock.
 */
#include "operators/select.h"

#include <gtest/gtest.h>

#include "common/process/launcher.h"
#include "operators/config/config_operator.h"
#include "operators/file/actions.h"
#include "operators/file/file_operator.h"
#include "operators/jsonpatch/jsonpatch_operator.h"
#include "operators/service/service_control.h"
#include "operators/service/service_operator.h"
#include "tests/support/recording_clock.h"

namespace kestrane::operators {
namespace {

settings::RunValues RunAt(std::string agentRoot) {
  settings::RunValues run;
  run.agentRoot = std::move(agentRoot);
  return run;
}

// Labels the concrete class of a selected operator; "Merge" stands for ConfigOperator, and "?" for
// anything none of the casts match.
std::string KindOf(const Operator* op) {
  if (dynamic_cast<const FileOperator*>(op)) return "File";
  if (dynamic_cast<const ServiceOperator*>(op)) return "Service";
  if (dynamic_cast<const ConfigOperator*>(op)) return "Merge";
  if (dynamic_cast<const JSONPatchOperator*>(op)) return "JSONPatch";
  if (dynamic_cast<const DefaultOperator*>(op)) return "Default";
  return "?";
}

class SelectTest : public ::testing::Test {
 protected:
  process::SpawnLauncher launcher_;
  testing::RecordingClock clock_;
  // Declared after launcher_ and clock_, which it is constructed with.
  ProgramFileActions fileActions_{launcher_, clock_};
  service::SystemServiceControl services_;
};

TEST_F(SelectTest, ChoosesByExactTypeAndForConfigurationByVersion) {
  ProgramOperators operators(fileActions_, services_, clock_);
  struct Case {
    std::string version, type, want;
  };
  // Type must match exactly, letter case included; for Configuration only the version string "2.0"
  // picks the patch operator, while "", "2", "2.0.0" and " 2.0" fall back to the merge operator.
  for (const Case& c : std::vector<Case>{{"1.0", "File", "File"},
                                         {"2.0", "File", "File"},
                                         {"1.0", "Service", "Service"},
                                         {"2.0", "Service", "Service"},
                                         {"2.0", "Configuration", "JSONPatch"},
                                         {"1.0", "Configuration", "Merge"},
                                         {"", "Configuration", "Merge"},
                                         {"2", "Configuration", "Merge"},
                                         {"2.0.0", "Configuration", "Merge"},
                                         {" 2.0", "Configuration", "Merge"},
                                         {"2.0", "configuration", "Default"},
                                         {"1.0", "file", "Default"},
                                         {"1.0", "", "Default"}}) {
    // Only the kind is checked, so the operation, the folder and the three pointers are left
    // empty.
    const std::unique_ptr<Operator> op = operators.NewOperator(c.version, c.type, {}, "pkg", nullptr, nullptr, nullptr);
    EXPECT_EQ(KindOf(op.get()), c.want) << "version '" << c.version << "' type '" << c.type << "'";
  }
}

// What the selected operator runs comes from the operation, the package's folder and the
// package's own record it was given, through the actions the selection was handed.
TEST_F(SelectTest, FileOperatorRunsTheOperationOnThePackagesFolderAndRecord) {
  model::Operation operation;
  operation.Action = "Execute";
  operation.Name = "setup.sh";
  store::PackageInstallationStatus status;
  // Overrides only Execute; it records the path it would run and the record pointer instead of
  // running anything, and returns no error.
  struct RecordingExecute : FileActionsWrapper {
    using FileActionsWrapper::FileActionsWrapper;
    Error Execute(std::string_view, const model::Operation& op, const std::string& manifestPath,
                  store::PackageInstallationStatus* given, std::int64_t) override {
      ran = manifestPath + "/" + op.Name;
      record = given;
      return nullptr;
    }
    std::string ran;
    const store::PackageInstallationStatus* record = nullptr;
  } actions(fileActions_);
  ProgramOperators operators(actions, services_, clock_);

  const Outcome outcome =
      operators.NewOperator("1.0", "File", operation, "pkgdir", &status, nullptr, nullptr)
          ->Process("tx", RunAt("/agent"));

  EXPECT_FALSE(outcome.err);
  // The manifest path the action receives is the package folder given to NewOperator, joined to
  // the operation's name.
  EXPECT_EQ(actions.ran, "pkgdir/setup.sh");
  // Comparing addresses shows the operator passed the caller's own status object along.
  EXPECT_EQ(actions.record, &status);
}

TEST_F(SelectTest, UnknownTypeSucceedsWithoutEffect) {
  ProgramOperators operators(fileActions_, services_, clock_);
  model::Operation operation;
  operation.Type = "file";
  operation.Action = "Remove";
  // A lowercase "file" type gets the default operator, which reports neither error nor rollback,
  // even for a Remove on a root that does not exist.
  const Outcome outcome =
      operators.NewOperator("1.0", "file", operation, "pkg", nullptr, nullptr, nullptr)
          ->Process("tx", RunAt("/nonexistent"));
  EXPECT_FALSE(outcome.rollback);
  EXPECT_FALSE(outcome.err);
}

}  // namespace
}  // namespace kestrane::operators
