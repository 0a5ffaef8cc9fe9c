/*
 * Drives FileOperator one operation at a time and checks what lands on disk under the agent root,
 * the Outcome's error text and rollback flag, the restore point's change records and the captured
 * log. The fixture's Run builds a new operator on each call over the package directory, the
 * current actions, the shared status row and the shared restore point, then calls Process with the
 * run values. Changes and status therefore accumulate across calls within a test. Tests that need
 * to observe or break the later actions point actions_ at a FileActionsWrapper subclass that
 * overrides Execute or Download.
 */
#include "operators/file/file_operator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/process/launcher.h"
#include "files/file_checksum.h"
#include "files/file_ops.h"
#include "operators/file/actions.h"
#include "recovery/restore_point.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "tests/files/support.h"
#include "tests/operators/file/operation.h"
#include "tests/support/check_error.h"
#include "tests/support/program_config.h"

namespace kestrane::operators {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Paired with a package file holding "hello"; the tests expect it to pass the MD5 check for that
// content.
constexpr const char* kHelloMD5 = "5d41402abc4b2a76b9719d911017c592";

class FileOperatorTest : public ::testing::Test {
 protected:
  // Only root_ is created here; every run's agent root is root_, so installation paths resolve
  // under dir_/agent.
  FileOperatorTest() : root_(dir_ / "agent"), package_(dir_ / "package") {
    std::filesystem::create_directories(root_);
    run_.agentRoot = root_;
  }

  // Loads a program configuration file with `json` as the run's configuration.
  void UseConfig(const std::string& json) { run_.config = testing::LoadProgramConfig(dir_ / "cfg.json", json); }

  static model::Operation Op(std::string action, std::string name, std::string installationPath = "") {
    return testing::FileOperation(std::move(action), std::move(name), std::move(installationPath));
  }

  Outcome Run(const model::Operation& op) {
    // point_ and status_ outlive this operator, so Changes() lists every change from every Run in
    // the test, in order.
    FileOperator file(op, package_, *actions_, &status_, &point_);
    return file.Process("tx", run_);
  }

  // The changes recorded so far: "path" for a created path, "from -> to (undo)" for a rename.
  std::vector<std::string> Changes() const {
    std::vector<std::string> changes;
    for (const recovery::Change& change : point_.Changes()) {
      // A rename of root/opt/a to root/opt/a2 whose record is marked Undo reads "root/opt/a ->
      // root/opt/a2 (undo)".
      changes.push_back(!change.IsRename() ? change.Path
                                           : change.Path + " -> " + change.RenamedTo + (change.Undo ? " (undo)" : ""));
    }
    return changes;
  }

  // Members initialise in declaration order: dir_ before root_ and package_, fileSystem_ before
  // point_, and launcher_ and clock_ before programActions_.
  testing::TempDir dir_;
  testing::LogCapture log_{kestrane::log::kTrace};
  std::string root_;
  settings::RunValues run_;
  std::string package_;
  store::PackageInstallationStatus status_;
  files::LocalFileSystem fileSystem_;
  recovery::RestorePoint point_{fileSystem_};
  process::SpawnLauncher launcher_;
  clock::SystemClock clock_;
  ProgramFileActions programActions_{launcher_, clock_};
  // Tests repoint this at a local wrapper before calling Run, so the wrapper must stay alive
  // through those calls.
  FileActions* actions_ = &programActions_;  // the actions the operator is handed
};

TEST_F(FileOperatorTest, AddCopiesIntoNewDirectoriesAndRecordsWhatItCreates) {
  WriteFile(package_ + "/bin/tool", "tool v2");
  WriteFile(package_ + "/bin/helper", "helper");
  WriteFile(package_ + "/app.conf", "conf v2");
  WriteFile(root_ + "/opt/app.conf", "conf v1");
  ::chmod((package_ + "/bin/tool").c_str(), 0751);

  // bin/tool under opt lands at opt/bin/tool and makes opt/bin; the second Add finds that
  // directory already there.
  EXPECT_NO_ERROR(Run(Op("Add", "bin/tool", "opt")).err);
  EXPECT_NO_ERROR(Run(Op("Add", "bin/helper", "opt")).err);
  // "./opt/" resolves to the same directory as "opt", so this Add replaces the existing conf.
  EXPECT_NO_ERROR(Run(Op("Add", "app.conf", "./opt/")).err);
  EXPECT_EQ(ReadFile(root_ + "/opt/bin/tool"), "tool v2");
  // The copy keeps the source's mode bits, the 0751 set above.
  EXPECT_EQ(testing::ModeOf(root_ + "/opt/bin/tool"), 0751u);
  EXPECT_EQ(ReadFile(root_ + "/opt/app.conf"), "conf v2");
  // The new folder, which holds both new files; the replaced file was there before.
  EXPECT_EQ(Changes(), (std::vector<std::string>{root_ + "/opt/bin"}));
  // The operation is logged in a {Type:File ...} form when processing starts.
  EXPECT_NE(log_.Text().find("Starting processing file operator: {Type:File "), std::string::npos);
}

TEST_F(FileOperatorTest, AddOfNameEndingInSeparatorMakesOnlyTheDirectory) {
  EXPECT_NO_ERROR(Run(Op("Add", "plugins/new/", "opt")).err);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/opt/plugins/new"));
  // opt did not exist, so the record is opt itself, the outermost directory created, not
  // opt/plugins/new; in the test above opt existed and opt/bin was recorded instead.
  EXPECT_EQ(Changes(), (std::vector<std::string>{root_ + "/opt"}));
}

// What an Add may create is recorded before it tries: a copy that fails halfway leaves a file.
TEST_F(FileOperatorTest, AddRecordsWhatItMayCreateBeforeItTries) {
  // A file named opt makes the mkdir of opt/x fail.
  WriteFile(root_ + "/opt", "a file where a directory should be");
  model::Operation op = Op("Add", "x/y", "opt");
  op.RestoreOnFailure = true;
  const Outcome dir = Run(op);
  // The operation's RestoreOnFailure asks for rollback; the failed mkdir is reported under
  // FileSystem | Diskfull.
  EXPECT_TRUE(dir.rollback);
  EXPECT_TRUE(dir.err.Text().starts_with("KSFileOperationError : File operation failed. Error:- FileSystem | "
                                         "Diskfull | Failed to create directory " + root_ + "/opt/x; error mkdir"))
      << dir.err.Text();
  const Outcome copy = Run(Op("Add", "missing", ""));  // the package lacks the file
  // Without RestoreOnFailure the copy failure asks for no rollback.
  EXPECT_FALSE(copy.rollback);
  EXPECT_NE(copy.err.Text().find("FileSystem | Diskfull | Failed to copy file from " + package_ + "/missing to " +
                                 root_ + "/missing : Error : FileSystem | FileNotFound | KSFileCopyError"),
            std::string::npos)
      << copy.err.Text();
  // Only the second Add's target is held: it was recorded before the copy was tried, and the
  // failed mkdir left no record.
  EXPECT_EQ(Changes(), (std::vector<std::string>{root_ + "/missing"}));
}

// A change whose record the journal cannot take is not made.
TEST_F(FileOperatorTest, AnActionWhoseRecordCannotBeWrittenIsNotCarriedOut) {
  // Each write to /dev/full fails with no space left on device, so every record this journal is
  // given fails to be written.
  Result<std::unique_ptr<recovery::Journal>> full = recovery::Journal::Continue("/dev/full", {});
  ASSERT_TRUE(full.ok()) << full.error().Text();
  recovery::RestorePoint point(fileSystem_, full->get());
  WriteFile(package_ + "/f", "f");
  WriteFile(root_ + "/r", "r");
  model::Operation rename = Op("Rename", "r");
  rename.NewFileName = "r2";
  for (const model::Operation& op : {Op("Add", "f"), rename}) {
    // Runs against the point built on the failing journal, not point_.
    const Outcome outcome = FileOperator(op, package_, *actions_, &status_, &point).Process("tx", run_);
    EXPECT_NE(outcome.err.Text().find("write /dev/full: no space left on device"), std::string::npos)
        << outcome.err.Text();
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/f"));
  EXPECT_EQ(ReadFile(root_ + "/r"), "r");
  // Neither the copy nor the rename happened, and the point holds no record of either.
  EXPECT_TRUE(point.Changes().empty());
}

TEST_F(FileOperatorTest, AddChecksGivenChecksumFirst) {
  WriteFile(package_ + "/f", "hello");
  struct Case {
    std::string hash, type;
    bool ok;
  };
  // No hash skips the check; a matching hash with an empty type passes; a hash that does not match
  // fails; the right MD5 digest named as SHA256 fails.
  for (const Case& c : std::vector<Case>{{"", "", true},
                                         {kHelloMD5, "", true},  // an empty type is MD5
                                         {"00000000000000000000000000000000", "", false},
                                         {kHelloMD5, "SHA256", false}}) {
    // Removed first, so the existence check below reflects only this case's Add.
    std::filesystem::remove(root_ + "/f");
    model::Operation op = Op("Add", "f");
    op.FileHash = c.hash;
    op.FileHashType = c.type;
    const Outcome outcome = Run(op);
    EXPECT_EQ(!outcome.err, c.ok) << c.hash << " " << c.type << ": " << outcome.err.Text();
    EXPECT_EQ(std::filesystem::exists(root_ + "/f"), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(outcome.rollback);  // even without restoreOnFailure
      EXPECT_TRUE(outcome.err.Text().starts_with(
          "Download | ChecksumValidationFailed | KSFileOperationChecksumError : Error while validating Checksum "
          "for operation: {Type:File "))
          << outcome.err.Text();
    }
  }
}

// A checksum failure asks for rollback whatever the package and the configuration say.
TEST_F(FileOperatorTest, AddChecksumErrorAsksForRollback) {
  // The package has no file "absent", yet the error is the checksum one, so the checksum is
  // checked before the copy is tried.
  model::Operation op = Op("Add", "absent");
  op.FileHash = kHelloMD5;
  for (const char* type : {"agent", "package-vendor"}) {
    status_.Type = type;
    // The default configuration does not ask for rollback, so the flag must come from the checksum
    // failure itself.
    ASSERT_FALSE(run_.config.ConsiderRestoreOnFailure);
    const Outcome outcome = Run(op);
    EXPECT_TRUE(outcome.rollback) << type;
    EXPECT_TRUE(outcome.err.Text().starts_with("Download | ChecksumValidationFailed | KSFileOperationChecksumError : "
                                               "Error while validating Checksum for operation: {Type:File "))
        << outcome.err.Text();
  }
}

TEST_F(FileOperatorTest, RemoveDeletesFilesAndFoldersAndToleratesMissingOnes) {
  WriteFile(root_ + "/opt/old/a", "a");
  WriteFile(root_ + "/opt/file", "f");
  EXPECT_NO_ERROR(Run(Op("Remove", "old", "opt")).err);
  EXPECT_NO_ERROR(Run(Op("Remove", "file", "opt")).err);
  // A missing target is only logged as a KSFileDeleteError; Remove still returns no error.
  EXPECT_NO_ERROR(Run(Op("Remove", "never-was", "opt")).err);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/opt/old"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/opt/file"));
  EXPECT_NE(log_.Text().find("KSFileDeleteError  : file " + root_ + "/opt/never-was does not exist"),
            std::string::npos);
}

TEST_F(FileOperatorTest, RemoveNeverTakesTheAgentRootWithIt) {
  WriteFile(root_ + "/opt/keep", "k");
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {".", ""}, {"", "opt/.."}, {"..", ""}, {"agent", ".."}}) {
    const Outcome outcome = Run(Op("Remove", name, path));
    EXPECT_NE(outcome.err.Text().find("KSFileDeleteError : Refusing to remove"), std::string::npos)
        << name << " in " << path << ": " << outcome.err.Text();
  }
  // None of the refused removals touched the tree.
  EXPECT_EQ(ReadFile(root_ + "/opt/keep"), "k");
}

// Every rename is recorded; only one that asks for it is undone on its own.
TEST_F(FileOperatorTest, RenameMovesAndRecordsWhetherItIsUndone) {
  WriteFile(root_ + "/opt/a", "a");
  WriteFile(root_ + "/opt/b", "b");
  model::Operation op = Op("Rename", "a", "opt");
  op.NewFileName = "a2";
  op.RestoreOnFailure = true;
  EXPECT_NO_ERROR(Run(op).err);
  // A fresh operation, so RestoreOnFailure is false again for b.
  op = Op("Rename", "b", "opt");
  op.NewFileName = "b2";
  EXPECT_NO_ERROR(Run(op).err);
  EXPECT_EQ(ReadFile(root_ + "/opt/a2"), "a");
  EXPECT_EQ(ReadFile(root_ + "/opt/b2"), "b");
  EXPECT_EQ(Changes(), (std::vector<std::string>{root_ + "/opt/a -> " + root_ + "/opt/a2 (undo)",
                                                 root_ + "/opt/b -> " + root_ + "/opt/b2"}));
}

TEST_F(FileOperatorTest, RenameOfMissingSource) {
  model::Operation op = Op("Rename", "missing", "opt");
  op.NewFileName = "other";
  EXPECT_NO_ERROR(Run(op).err);  // skipped: the source need not exist
  EXPECT_EQ(log_.Text().find("INFO   Rename source"), std::string::npos);  // a detail for DEBUG only
  op.AssertSrcFileExist = true;
  const Outcome outcome = Run(op);
  // With AssertSrcFileExist the missing source fails the rename with the system's error, wrapped
  // in KSFileOperationError.
  EXPECT_EQ(outcome.err.Text().find("KSFileOperationError : File operation failed. Error:- rename " + root_ +
                                    "/opt/missing " + root_ + "/opt/other: no such file or directory Operation: {"),
            0u)
      << outcome.err.Text();
  // The failed rename was recorded before it was attempted; the skipped rename above left no
  // record.
  EXPECT_EQ(Changes(), (std::vector<std::string>{root_ + "/opt/missing -> " + root_ + "/opt/other"}));
}

// The restore flag of a failure, and the recording of renames, for platform and vendor packages.
TEST_F(FileOperatorTest, RestoreFlagRules) {
  struct Case {
    std::string type;
    bool restoreOnFailure, consider, want;
  };
  // For "package" the rollback flag follows the operation's flag alone, whatever
  // ConsiderRestoreOnFailure says; for "package-vendor" it needs both the flag and
  // ConsiderRestoreOnFailure.
  for (const Case& c : std::vector<Case>{{"package", false, true, false},
                                         {"package", true, false, true},
                                         {"package-vendor", true, false, false},
                                         {"package-vendor", true, true, true},
                                         {"package-vendor", false, true, false}}) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.restoreOnFailure) + " " + std::to_string(c.consider));
    UseConfig(c.consider ? R"({"ConsiderRestoreOnFailure": true})" : "{}");
    status_.Type = c.type;
    // An action that does not exist, so every run of it fails and its rollback flag can be
    // checked.
    model::Operation op = Op("Unknown", "x");
    op.RestoreOnFailure = c.restoreOnFailure;
    const Outcome failed = Run(op);
    EXPECT_TRUE(failed.err);
    EXPECT_EQ(failed.rollback, c.want);

    // Rewritten each round because the previous round renamed it to r2.
    WriteFile(root_ + "/r", "r");
    op = Op("Rename", "r");
    op.NewFileName = "r2";
    op.RestoreOnFailure = c.restoreOnFailure;
    EXPECT_NO_ERROR(Run(op).err);
    ASSERT_FALSE(point_.Changes().empty());
    // The rename's record is marked Undo by the same rule as the failure's rollback flag.
    EXPECT_EQ(point_.Changes().back().Undo, c.want);
  }
}

TEST_F(FileOperatorTest, UnsupportedActionsAreCaseSensitive) {
  // Action names match case-sensitively, so "add" is not "Add". The failure is wrapped once more,
  // with the category Internal | Operational and the formatted operation.
  const Outcome outcome = Run(Op("add", "x"));
  EXPECT_EQ(outcome.err.Text().find("KSFileOperationError : File operation failed. Error:- Internal | Operational | "
                                    "KSFileOperationError : Unsupported action : add for File Operation Operation: "
                                    "{Type:File BaseService:false Action:add Name:x "),
            0u)
      << outcome.err.Text();
}

// Execute, Download and WebFunction go to the actions the operator was handed, with the
// package's own record and the run's values.
TEST_F(FileOperatorTest, LaterActionsGoToTheHandedInActions) {
  run_.endpointID = "endpoint-7";
  // Comes back as the timeout handed to Execute, the 42 in the expected call.
  run_.config.FileExecutionTimeoutInSeconds = 42;
  struct Recording : FileActionsWrapper {
    using FileActionsWrapper::FileActionsWrapper;
    Error Execute(std::string_view tx, const model::Operation& op, const std::string& manifestPath,
                  store::PackageInstallationStatus* status, std::int64_t timeoutSeconds) override {
      calls.push_back(Sprintf("%s %s %s %s %d", tx, op.Action, manifestPath, status->Name, timeoutSeconds));
      // Written through the status pointer handed in; the check at the end proves that pointer is
      // status_.
      status->InstallationVariables["k"] = "v";
      return nullptr;
    }
    Error Download(std::string_view tx, const settings::RunValues& run, const model::Operation& op) override {
      // WebFunction also reaches this override: its expected call below is produced here.
      calls.push_back(std::string(tx) + " " + op.Action + " " + run.endpointID + " " + run.agentRoot);
      return nullptr;
    }
    std::vector<std::string> calls;
  } recording(programActions_);
  actions_ = &recording;
  status_.Name = "pkg";
  for (const char* action : {"Execute", "Download", "WebFunction"}) EXPECT_NO_ERROR(Run(Op(action, "x")).err);
  // Execute gets package_ as the manifest path and the timeout from the configuration; Download
  // and WebFunction get the run's endpoint and agent root.
  EXPECT_EQ(recording.calls, (std::vector<std::string>{"tx Execute " + package_ + " pkg 42",
                                                       "tx Download endpoint-7 " + root_,
                                                       "tx WebFunction endpoint-7 " + root_}));
  EXPECT_EQ(status_.InstallationVariables.at("k"), "v");  // the package's own record
}

// Anything thrown inside the operator is caught by the guard of the step it escaped from.
TEST_F(FileOperatorTest, GuardsTurnThrownValuesIntoErrors) {
  struct Throwing : FileActionsWrapper {
    using FileActionsWrapper::FileActionsWrapper;
    Error Execute(std::string_view, const model::Operation&, const std::string&, store::PackageInstallationStatus*,
                  std::int64_t) override {
      // Thrown out of the action, so the action's guard has to catch it.
      throw std::runtime_error("boom");
    }
  } throwing(programActions_);
  actions_ = &throwing;
  model::Operation op = Op("Execute", "x");
  op.RestoreOnFailure = true;
  const Outcome outcome = Run(op);
  // The action's guard: the failure then takes the normal path with the operation's restore flag.
  EXPECT_TRUE(outcome.rollback);
  EXPECT_EQ(outcome.err.Text().find("KSFileOperationError : File operation failed. Error:- Error : boom, "
                                    "StackTrace : "),
            0u)
      << outcome.err.Text();
  // The guard also logs the recovered error together with its stack trace.
  EXPECT_NE(log_.Text().find("KSProcessPackageError KSProcessPackageError : Recovered Error : boom - Stack Trace : "),
            std::string::npos);
}

}  // namespace
}  // namespace kestrane::operators
