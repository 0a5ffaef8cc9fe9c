/*
 * Drives ConfigOperator end to end through real files. Each test writes a delta into a package
 * folder and a target under the agent root, runs one operation, then checks the returned Outcome's
 * rollback flag and error text, the log, and the target's bytes. Run builds a fresh operator on
 * every call, so a test may change run_.config or status_ between calls and the next run sees the
 * change. The tests cover Add undoing Remove, checksum and action failures asking for rollback,
 * and when a failed merge asks for rollback depending on package type, RestoreOnFailure and
 * ConsiderRestoreOnFailure.
 */
#include "operators/config/config_operator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/jsonpatch/writer.h"
#include "common/seam.h"
#include "operators/config/config_files.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "tests/files/support.h"
#include "tests/support/check_error.h"
#include "tests/support/program_config.h"

namespace kestrane::operators {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kDelta = R"({"b": 2})";
constexpr const char* kDeltaMD5 = "a1ad2ae30a5e8cc1ecb9663235105278";  // md5sum of kDelta
// The target as the merge writes it, with a tab indent and a closing line feed; Remove must bring
// back exactly these bytes.
constexpr const char* kTarget = "{\n\t\"a\": 1\n}\n";

class ConfigOperatorTest : public ::testing::Test {
 protected:
  // Every test starts from the same delta and target; agentRoot points the operator at root_, and
  // the operation's relative InstallationPath resolves under it to root_/config/cfg.json.
  ConfigOperatorTest() {
    WriteFile(package_ + "/delta.json", kDelta);
    WriteFile(root_ + "/config/cfg.json", kTarget);
    run_.agentRoot = root_;
  }

  // Loads a program configuration file with `json` as the run's configuration.
  void UseConfig(const std::string& json) { run_.config = testing::LoadProgramConfig(dir_ / "cfg.json", json); }

  // Only the action and RestoreOnFailure vary here; tests change other fields, such as FileHash or
  // Name, on the returned copy.
  static model::Operation Op(std::string action, bool restoreOnFailure = false) {
    model::Operation op;
    op.Type = "Configuration";
    op.Action = std::move(action);
    op.Name = "delta.json";
    op.InstallationPath = "config/cfg.json";
    op.RestoreOnFailure = restoreOnFailure;
    return op;
  }

  // A new operator per call, given status_ by pointer, so a status_.Type or run_ set just before
  // the call is what it sees; the transaction name is always "tx".
  Outcome Run(const model::Operation& op) { return ConfigOperator(op, package_, &status_).Process("tx", run_); }

  // Declared first because root_ and package_ are initialized from it, and members initialize in
  // declaration order.
  testing::TempDir dir_;
  // Captures from trace level so the operator's starting line can be found in the log.
  testing::LogCapture log_{kestrane::log::kTrace};
  std::string root_ = dir_ / "agent";
  std::string package_ = dir_ / "package";
  settings::RunValues run_;
  store::PackageInstallationStatus status_;
};

TEST_F(ConfigOperatorTest, AddThenRemoveRoundTrips) {
  model::Operation add = Op("Add");
  add.FileHash = kDeltaMD5;
  const Outcome added = Run(add);
  EXPECT_FALSE(added.rollback);
  EXPECT_NO_ERROR(added.err);
  EXPECT_EQ(ReadFile(root_ + "/config/cfg.json"), "{\n\t\"a\": 1,\n\t\"b\": 2\n}\n");
  EXPECT_NE(log_.Text().find("Starting processing conf operator: {Operation:{Type:Configuration "), std::string::npos);

  // Remove needs no FileHash here; it takes key b back out and leaves the original bytes.
  const Outcome removed = Run(Op("Remove"));
  EXPECT_NO_ERROR(removed.err);
  EXPECT_EQ(ReadFile(root_ + "/config/cfg.json"), kTarget);
}

TEST_F(ConfigOperatorTest, AChecksumThatFailsAsksForRollback) {
  model::Operation op = Op("Add");
  op.FileHash = "00000000000000000000000000000000";
  const Outcome mismatch = Run(op);
  EXPECT_TRUE(mismatch.rollback);
  // The checksum helper reports a mismatch as a failed validation.
  EXPECT_TRUE(mismatch.err.Text().starts_with(
      "KSConfigOperationChecksumError : Error while validating Checksum for operation: {Operation:{Type:Configuration "))
      << mismatch.err.Text();
  EXPECT_NE(mismatch.err.Text().find("Checksum validation failed"), std::string::npos) << mismatch.err.Text();

  // Now the hash is the delta's own, but the named delta does not exist; failing to read it is
  // still reported as a checksum error and asks for rollback.
  op.FileHash = kDeltaMD5;
  op.Name = "missing.json";
  const Outcome unreadable = Run(op);
  EXPECT_TRUE(unreadable.rollback);
  EXPECT_TRUE(unreadable.err.Text().starts_with(
      "KSConfigOperationChecksumError : Error while validating Checksum for operation: {Operation:"))
      << unreadable.err.Text();
  // Neither checksum failure reached the target.
  EXPECT_EQ(ReadFile(root_ + "/config/cfg.json"), kTarget);
}

TEST_F(ConfigOperatorTest, UnsupportedActionsAreExactAndFail) {
  // Actions match case-sensitively: lower-case add, an unknown name and the empty string all fail.
  for (const char* action : {"add", "Merge", ""}) {
    SCOPED_TRACE(action);
    const Outcome outcome = Run(Op(action, true));
    EXPECT_TRUE(outcome.rollback);
    EXPECT_TRUE(outcome.err.Text().starts_with(
        std::string("KSConfigOperationError : Config operation failed. Error:- KSConfigOperationError : "
                    "Unsupported Action : ") +
        action + " Operation: {Operation:{"))
        << outcome.err.Text();
  }
  EXPECT_EQ(ReadFile(root_ + "/config/cfg.json"), kTarget);
}

// Whether a failed merge asks for rollback, for platform and vendor packages; a failure that
// does not is logged and tolerated.
TEST_F(ConfigOperatorTest, RestoreFlagRules) {
  // The target holds an object under a, so the delta's number 5 there fails the merge with a type
  // mismatch in every case.
  const std::string target = "{\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}\n";
  WriteFile(root_ + "/config/cfg.json", target);
  WriteFile(package_ + "/delta.json", R"({"a": 5})");  // a type mismatch
  struct Case {
    std::string type;
    bool restoreOnFailure, consider, want;
  };
  // Fields are type, RestoreOnFailure, ConsiderRestoreOnFailure, expected rollback. For package,
  // rollback follows RestoreOnFailure in both rows. For package-vendor it does so only when the
  // configuration opts in; in row three the flag is set but not considered, so the failure is
  // tolerated.
  for (const Case& c : std::vector<Case>{{"package", false, true, false},
                                         {"package", true, false, true},
                                         {"package-vendor", true, false, false},
                                         {"package-vendor", true, true, true},
                                         {"package-vendor", false, true, false}}) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.restoreOnFailure) + " " + std::to_string(c.consider));
    UseConfig(c.consider ? R"({"ConsiderRestoreOnFailure": true})" : "{}");
    status_.Type = c.type;
    // A fresh capture per case, so the search below sees only this run's log.
    testing::LogCapture log{kestrane::log::kTrace};
    const Outcome outcome = Run(Op("Add", c.restoreOnFailure));
    EXPECT_EQ(outcome.rollback, c.want);
    const std::string message = "KSConfigOperationError : Config operation failed. Error:- TypeMismatch: a Operation: {";
    if (c.want) {
      EXPECT_TRUE(outcome.err.Text().starts_with(message)) << outcome.err.Text();
    } else {
      EXPECT_NO_ERROR(outcome.err);
      // A tolerated failure returns no error but is logged, with the error's code in front of the
      // message.
      EXPECT_NE(log.Text().find("KSConfigOperationError " + message), std::string::npos) << log.Text();
    }
    // A failed merge leaves the target untouched, whether it is rolled back or tolerated.
    EXPECT_EQ(ReadFile(root_ + "/config/cfg.json"), target);
  }
}

}  // namespace
}  // namespace kestrane::operators
