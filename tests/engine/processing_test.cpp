// Manifest processing against a real status database, real package files and the real File
// operator; scripted operators only where a test needs an operator to misbehave.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "store/core_files.h"
#include "tests/engine/processing_fixture.h"

namespace kestrane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A default-constructed Outcome, which the engine treats as a passing operation; every script that
// must pass returns it.
operators::Outcome Succeeds() { return {}; }

// ---------------------------------------------------------------------------------------------
// Refusals before any operation runs.

struct UnreadableCase {
  // Becomes the case's suffix in the test name through the name generator of the instantiation
  // below.
  const char* name;
  // With std::nullopt WriteManifest is skipped, so the package folder holds no manifest.json at
  // all.
  std::optional<std::string> content;  // none: no manifest.json at all
  // Copied into record_.Operation; the cases show it choosing between INSTALL_FAILURE and
  // UNINSTALL_FAILURE for the same reading error.
  const char* operation;
  const char* status;
  // Expected start of the returned error, and also expected in the log right after
  // "KSManifestDeserializeError ".
  const char* message;
};

class UnreadableManifestTest : public ProcessingTest, public ::testing::WithParamInterface<UnreadableCase> {};

// A manifest that cannot be read ends processing with exactly one status write and no operator
// run; the row keeps the returned error text as its stack trace.
TEST_P(UnreadableManifestTest, RecordsFailureWithDeserializeCodeAndReturnsIt) {
  const UnreadableCase& c = GetParam();
  if (c.content) WriteManifest(*c.content);
  record_.Operation = c.operation;
  // Any operation named "never" would be recorded in ran_ once its operator ran, so the empty ran_
  // below shows no operator started.
  Script("never", [] { return Succeeds(); });

  const Error err = Run();

  // ASSERT rather than EXPECT, because the text checks below mean nothing for a null error.
  ASSERT_TRUE(err);
  // StartsWith, because the expected messages end in a newline and the engine may append more.
  EXPECT_THAT(err.Text(), StartsWith(c.message));
  const Row row = Read();
  EXPECT_EQ(row.status, c.status);
  EXPECT_EQ(row.errorCode, "Err_Kestrane_Internal");
  EXPECT_EQ(row.subErrorCode, "Err_Kestrane_InstallFailure");
  EXPECT_EQ(row.stackTrace, err.Text());
  // Only the failure reaches the database: no FAILURE write for an operation comes before it.
  EXPECT_EQ(writes_.size(), 1u);
  EXPECT_THAT(ran_, IsEmpty());
  EXPECT_THAT(Logs(), HasSubstr(std::string("KSManifestDeserializeError ") + c.message));
}

// Shared by both missing-manifest cases; the FileSystem | FileNotFound prefix differs from the
// Internal | Operational one of decoding failures.
const char kFileNotFound[] =
    "FileSystem | FileNotFound | KSManifestDeserializeError : Failed to deserialize package manifest manifest.json; "
    "Err := JSONFileNotFound\n";
// Shared by every case whose text exists but does not decode into a manifest: not JSON, truncated,
// wrong types or a top-level list.
const char kNotDecoded[] =
    "Internal | Operational | KSManifestDeserializeError : Failed to deserialize package manifest manifest.json; "
    "Err := JSONFailedToDeserialize\n";

// The "Empty" case gets its own code, JSONInvalidStream, since only blank input is expected to
// produce it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableManifestTest,
    ::testing::Values(
        UnreadableCase{"Missing", std::nullopt, "install", "INSTALL_FAILURE", kFileNotFound},
        UnreadableCase{"MissingUninstall", std::nullopt, "uninstall", "UNINSTALL_FAILURE", kFileNotFound},
        UnreadableCase{"NotJSON", "this is not json", "install", "INSTALL_FAILURE", kNotDecoded},
        UnreadableCase{"Truncated", R"({"name": "pkg", "operations": [{"type": "File")", "uninstall",
                       "UNINSTALL_FAILURE", kNotDecoded},
        UnreadableCase{"Empty", "  \n", "install", "INSTALL_FAILURE",
                       "Internal | Operational | KSManifestDeserializeError : Failed to deserialize package manifest "
                       "manifest.json; Err := JSONInvalidStream\n"},
        UnreadableCase{"OperationsNotAList", R"({"name": "pkg", "operations": "all of them"})", "install",
                       "INSTALL_FAILURE", kNotDecoded},
        UnreadableCase{"FlagAsText", R"({"operations": [{"type": "File", "restoreOnFailure": "yes"}]})", "install",
                       "INSTALL_FAILURE", kNotDecoded},
        UnreadableCase{"NameAsNumber", R"({"name": 5})", "install", "INSTALL_FAILURE", kNotDecoded},
        UnreadableCase{"TopLevelList", R"([{"name": "pkg"}])", "install", "INSTALL_FAILURE", kNotDecoded}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder at the manifest path exists but cannot be read as a file, so the code is
// JSONInvalidFilePathOrUnableToRead and not JSONFileNotFound; the default install operation gives
// INSTALL_FAILURE.
TEST_F(ProcessingTest, ManifestThatIsADirectoryIsUnreadable) {
  std::filesystem::create_directories(packageDir_ + "/manifest.json");
  const Error err = Run();
  EXPECT_THAT(err.Text(), HasSubstr("Err := JSONInvalidFilePathOrUnableToRead"));
  EXPECT_EQ(Read().status, "INSTALL_FAILURE");
}

struct InvalidCase {
  const char* name;
  // A JSON key and value spliced in after "name"; it must carry no trailing comma, since the test
  // adds its own.
  const char* extra;
  // The text expected after "Err := " in the returned error.
  const char* cause;
};

class InvalidManifestTest : public ProcessingTest, public ::testing::WithParamInterface<InvalidCase> {};

// Validation failures record INVALID with sub code Err_Kestrane_Operational, unlike reading
// failures, which record Err_Kestrane_InstallFailure.
TEST_P(InvalidManifestTest, RecordsInvalidAndReturnsTheBuiltError) {
  WriteManifest(std::string(R"({"name": "pkg", )") + GetParam().extra +
                R"(, "operations": [{"type": "Scripted", "name": "never"}]})");
  Script("never", [] { return Succeeds(); });

  const Error err = Run();

  const std::string message = std::string("Internal | Operational | KSManifestValidationError : Validation failed "
                                          "for package manifest manifest.json; Err := ") + GetParam().cause;
  EXPECT_THAT(err.Text(), StartsWith(message));
  const Row row = Read();
  EXPECT_EQ(row.status, "INVALID");
  EXPECT_EQ(row.errorCode, "Err_Kestrane_Internal");
  EXPECT_EQ(row.subErrorCode, "Err_Kestrane_Operational");
  EXPECT_EQ(row.stackTrace, err.Text());
  EXPECT_THAT(ran_, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidManifestTest,
    ::testing::Values(
        InvalidCase{"BlankMinimum", R"("minimumAgentVersion": "")",
                    "KSValidateManifestError : Minimum agent version blank"},
        InvalidCase{"NewerAgentNeeded", R"("minimumAgentVersion": "3.0.0.0")",
                    "KSValidateManifestError : current Agent Version 2.5.0.0 less than minimum required Agent "
                    "Version 3.0.0.0"},
        InvalidCase{"UnsupportedOS", R"("minimumAgentVersion": "1.0", "unsupportedOS": [{"name": "UBUNTU", "type": "linux"}])",
                    "KSValidateManifestError : OS Error: Internal | Operational | KSValidateManifestError : Package "
                    "not supported for this OS {Name:Ubuntu 22.04.4 LTS Type:linux Version:22.04}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The returned error is the restore point's own, while the row wraps that same text in
// KSManifestBackupError with the manifest name.
TEST_F(ProcessingTest, RestorePointFailureRecordsBackupErrorAndReturnsTheRestorePointsOwn) {
  // A named pipe under the agent root is neither a regular file nor a folder, so backing it up
  // fails; mkfifo returns 0 on success.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  // Backup paths are relative to the agent root: "pipe" becomes root_ + "/pipe" in the expected
  // message.
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "never"})", R"("backup": ["pipe"], )"));
  Script("never", [] { return Succeeds(); });

  const Error err = Run();

  const std::string cause = "Internal | Operational | KSBackupError: Unable to perform backup opration on " + root_ +
                            "/pipe : Error : neither a regular file nor a directory";
  EXPECT_EQ(err.Text(), cause);
  const Row row = Read();
  EXPECT_EQ(row.status, "INSTALL_FAILURE");
  EXPECT_EQ(row.stackTrace, "KSManifestBackupError : Backup failed for package manifest pkg; Error := " + cause);
  EXPECT_EQ(row.errorCode, "Err_Kestrane_Internal");
  EXPECT_EQ(row.subErrorCode, "Err_Kestrane_InstallFailure");
  EXPECT_THAT(ran_, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Operations that are skipped leave no trace.

TEST_F(ProcessingTest, TemplateFailureWithoutRollbackWishSkipsTheOperation) {
  // The template "{{.dir}}" fails with ErrTemplateInvalidSource; without restoreOnFailure the
  // operation is skipped, "after" still runs, and only the final INSTALL_SUCCESS is written.
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "templated", "installationPath": "{{.dir}}",
                             "templateFields": {"InstallationPath": "D"}},
                            {"type": "Scripted", "name": "after"})"));
  Script("templated", [] { return Succeeds(); });
  Script("after", [] { return Succeeds(); });

  EXPECT_NO_ERROR(Run());

  // ran_ records name and action joined by a colon; these operations have no action, hence
  // "after:".
  EXPECT_THAT(ran_, ElementsAre("after:"));
  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_SUCCESS"));
  // The log line says RestoreError although nothing is rolled back here.
  EXPECT_THAT(Logs(), HasSubstr("KSManifestRestoreError Template Operation Failed: ErrTemplateInvalidSource "));
}

// The host is {"Ubuntu 22.04.4 LTS", "linux", "22.04"}: type LINUX in unsupportedOS excludes it, a
// windows-only list excludes it, and the ubuntu/linux list admits it, so only "ubuntu" runs.
TEST_F(ProcessingTest, OperationsForOtherSystemsAreSkippedWithoutTrace) {
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "unsupported", "unsupportedOS": [{"type": "LINUX"}]},
                            {"type": "Scripted", "name": "windows", "supportedOnlyForOS": [{"type": "windows"}]},
                            {"type": "Scripted", "name": "ubuntu", "supportedOnlyForOS": [{"name": "ubuntu", "type": "linux"}]})"));
  for (const char* name : {"unsupported", "windows", "ubuntu"}) Script(name, [] { return Succeeds(); });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(ran_, ElementsAre("ubuntu:"));
  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_SUCCESS"));
  const Row row = Read();
  // A skipped operation writes no error columns, so they keep the seeded empty values.
  EXPECT_EQ(row.errorCode, "");
  EXPECT_EQ(row.stackTrace, "");
  // Matched verbatim, including the double space after the arrow.
  EXPECT_THAT(Logs(), HasSubstr("Operation: unsupported ->  not supported on [{ LINUX }]"));
  EXPECT_THAT(Logs(), HasSubstr("Operation: windows ->  is supported only for [{ windows }]"));
}

// ---------------------------------------------------------------------------------------------
// Failing operations, with and without rollback.

class FileOperationsTest : public ProcessingTest {
 protected:
  // Seeds an existing configuration file with "old settings" and package sources whose contents
  // are "package <name>", so a test can tell which copy lies where.
  void SetUp() override {
    ProcessingTest::SetUp();
    WriteFile(root_ + "/config/app.json", "old settings");
    for (const char* name : {"a.txt", "c.txt", "new.bin", "app.json", "broken.bin"}) {
      WriteFile(packageDir_ + "/" + name, std::string("package ") + name);
    }
  }

  // Puts a folder where the saved configuration file was, so that its copy cannot move back.
  void Wreck() {
    // Replaces the file with a folder holding one file; the later rename of config/app.json.BK
    // back onto this path then fails, as the rollback tests expect.
    std::filesystem::remove(root_ + "/config/app.json");
    WriteFile(root_ + "/config/app.json/inside", "in the way");
  }
};

// The third Add carries a fileHash that broken.bin is expected to fail, and asks for rollback: the
// operator's FAILURE, the engine's wrapping FAILURE and INSTALL_FAILURE follow, and the earlier
// Adds and backup are undone.
TEST_F(FileOperationsTest, OperatorRollbackRecordsTwoFailuresThenInstallFailureAndRestoresFiles) {
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "new.bin", "installationPath": "bin"},
                            {"type": "File", "action": "Add", "name": "app.json", "installationPath": "config"},
                            {"type": "File", "action": "Add", "name": "broken.bin", "installationPath": "bin",
                             "fileHash": "00000000000000000000000000000000", "restoreOnFailure": true},
                            {"type": "Scripted", "name": "never"})",
                         R"("backup": ["config/app.json"], )"));
  // "never" comes after the failing operation; ran_ staying empty shows processing stops at the
  // failure.
  Script("never", [] { return Succeeds(); });

  EXPECT_NO_ERROR(Run());

  // ASSERT, so that writes_[0] to writes_[2] below stay in range.
  ASSERT_THAT(Statuses(), ElementsAre("FAILURE", "FAILURE", "INSTALL_FAILURE"));
  EXPECT_THAT(writes_[0].stackTrace,
              StartsWith("KSManifestProcessOperatorError : Operation failed: broken.bin -> Add . Details: "));
  // The operator's Download | ChecksumValidationFailed categories map to these codes; the final
  // write falls back to Internal and InstallFailure.
  EXPECT_EQ(writes_[0].errorCode, "Err_Kestrane_Download");
  EXPECT_EQ(writes_[0].subErrorCode, "Err_Kestrane_ChecksumValidationFailed");
  EXPECT_THAT(writes_[1].stackTrace,
              StartsWith("KSManifestOperationError : Failed to perform operation for package pkg; Error : Download | "
                         "ChecksumValidationFailed | KSFileOperationChecksumError : "));
  EXPECT_THAT(writes_[2].stackTrace,
              StartsWith("KSManifestProcessError : Error : Download | ChecksumValidationFailed | "
                         "KSFileOperationChecksumError : "));
  EXPECT_EQ(writes_[2].errorCode, "Err_Kestrane_Internal");
  EXPECT_EQ(writes_[2].subErrorCode, "Err_Kestrane_InstallFailure");
  EXPECT_THAT(ran_, IsEmpty());
  EXPECT_FALSE(Exists(root_ + "/bin/new.bin"));
  // The backup copy moved back and its .BK file is gone.
  EXPECT_EQ(ReadFile(root_ + "/config/app.json"), "old settings");
  EXPECT_FALSE(Exists(root_ + "/config/app.json.BK"));
}

struct ToleranceCase {
  const char* type;
  // The status sequence expected for the package type in `type`.
  std::vector<std::string> statuses;
  // Whether c.txt lands in bin, meaning processing went past the failure.
  bool thirdInstalled;
};

class FailureToleranceTest : public FileOperationsTest, public ::testing::WithParamInterface<ToleranceCase> {};

// The second of three File operations fails without asking for rollback: a platform package
// carries on and succeeds, a vendor package stops there and fails.
TEST_P(FailureToleranceTest, SecondOfThreeOperationsFails) {
  record_.Type = GetParam().type;
  // missing.txt is not among the files SetUp writes, so the second Add fails with a FileSystem
  // error and asks for no rollback.
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "a.txt", "installationPath": "bin"},
                            {"type": "File", "action": "Add", "name": "missing.txt", "installationPath": "bin"},
                            {"type": "File", "action": "Add", "name": "c.txt", "installationPath": "bin"})"));

  EXPECT_NO_ERROR(Run());

  EXPECT_EQ(Statuses(), GetParam().statuses);
  EXPECT_THAT(writes_[0].stackTrace,
              StartsWith("KSManifestProcessOperatorError : Operation failed: missing.txt -> Add . Details: "));
  EXPECT_EQ(writes_[0].errorCode, "Err_Kestrane_FileSystem");
  // The recorder reads the row after each successful update, so the last entry is the row as
  // processing left it.
  EXPECT_EQ(writes_.back().status, Read().status);
  // a.txt stays in place in both cases: a failure without a rollback wish undoes nothing.
  EXPECT_EQ(ReadFile(root_ + "/bin/a.txt"), "package a.txt");
  EXPECT_EQ(Exists(root_ + "/bin/c.txt"), GetParam().thirdInstalled);
}

// Agent: one FAILURE, then success with c.txt installed. Vendor: two FAILURE writes (operator,
// then engine) and INSTALL_FAILURE, with c.txt never added.
INSTANTIATE_TEST_SUITE_P(Types, FailureToleranceTest,
                         ::testing::Values(ToleranceCase{"agent", {"FAILURE", "INSTALL_SUCCESS"}, true},
                                           ToleranceCase{"package-vendor",
                                                         {"FAILURE", "FAILURE", "INSTALL_FAILURE"},
                                                         false}));

// The log wording ("Operation error :", "Add.") differs from the stack trace wording ("Operation
// failed:", "Add ."), and the final trace keeps a trailing space.
TEST_F(FileOperationsTest, VendorFailureLogsTheOperationErrorAndEndsWithProcessError) {
  record_.Type = "package-vendor";
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "missing.txt", "installationPath": "bin"})"));

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(Logs(), HasSubstr("KSManifestProcessOperatorError Operation error : missing.txt -> Add. Details: "));
  EXPECT_THAT(writes_[1].stackTrace,
              StartsWith("KSManifestOperationError : Failed to perform operation for package pkg; Error : "
                         "KSFileOperationError : File operation failed."));
  const Row row = Read();
  EXPECT_EQ(row.status, "INSTALL_FAILURE");
  EXPECT_THAT(row.stackTrace, StartsWith("KSManifestProcessError : Error : KSFileOperationError : "));
  EXPECT_THAT(row.stackTrace, ::testing::EndsWith(" "));
}

// The template of the second Add fails before its operator exists, so there is no operator
// FAILURE: one engine FAILURE, then INSTALL_FAILURE, and the rollback removes new.bin.
TEST_F(FileOperationsTest, TemplateFailureWithRollbackWishRollsThePackageBack) {
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "new.bin", "installationPath": "bin"},
                            {"type": "File", "action": "Add", "name": "c.txt", "installationPath": "{{.dir}}",
                             "templateFields": {"InstallationPath": "D"}, "restoreOnFailure": true},
                            {"type": "Scripted", "name": "never"})"));
  Script("never", [] { return Succeeds(); });

  EXPECT_NO_ERROR(Run());

  ASSERT_THAT(Statuses(), ElementsAre("FAILURE", "INSTALL_FAILURE"));
  EXPECT_THAT(writes_[0].stackTrace, StartsWith("KSManifestOperationError : Failed to perform operation for package "
                                                "pkg; Error : ErrTemplateInvalidSource "));
  EXPECT_THAT(writes_[1].stackTrace, StartsWith("KSManifestProcessError : Error : ErrTemplateInvalidSource"));
  EXPECT_FALSE(Exists(root_ + "/bin/new.bin"));
  EXPECT_THAT(ran_, IsEmpty());
}

struct VendorWishCase {
  // Copied into run_.config.ConsiderRestoreOnFailure.
  bool considerRestore;
  std::vector<std::string> statuses;
  std::vector<std::string> ran;
};

class VendorRollbackWishTest : public FileOperationsTest, public ::testing::WithParamInterface<VendorWishCase> {};

// For a vendor package, a rollback wish on a failed template is honoured only when the
// configuration allows it; otherwise the operation is skipped as if no wish were set.
TEST_P(VendorRollbackWishTest, TemplateFailureRollsBackOnlyWhenTheConfigurationAgrees) {
  record_.Type = "package-vendor";
  run_.config.ConsiderRestoreOnFailure = GetParam().considerRestore;
  // The template in "input" fails before the "templated" script could run, so that script never
  // appears in ran_.
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "new.bin", "installationPath": "bin"},
                            {"type": "Scripted", "name": "templated", "input": "{{.x}}",
                             "templateFields": {"Input": "X"}, "restoreOnFailure": true},
                            {"type": "Scripted", "name": "after"})"));
  Script("templated", [] { return Succeeds(); });
  Script("after", [] { return Succeeds(); });

  EXPECT_NO_ERROR(Run());

  EXPECT_EQ(Statuses(), GetParam().statuses);
  EXPECT_EQ(ran_, GetParam().ran);
  // new.bin survives exactly when no rollback happened.
  EXPECT_EQ(Exists(root_ + "/bin/new.bin"), !GetParam().considerRestore);
}

// false: skipped, "after" runs, success. true: FAILURE, INSTALL_FAILURE, and nothing after the
// failure runs.
INSTANTIATE_TEST_SUITE_P(Settings, VendorRollbackWishTest,
                         ::testing::Values(VendorWishCase{false, {"INSTALL_SUCCESS"}, {"after:"}},
                                           VendorWishCase{true, {"FAILURE", "INSTALL_FAILURE"}, {}}));

// The failing operator asks for rollback after wrecking the configuration path, so the backup
// cannot move back: two FAILURE writes, RESTORE_FAILURE, then INSTALL_FAILURE.
TEST_F(FileOperationsTest, FailedRollbackRecordsRestoreFailureBeforeTheFinalFailure) {
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "app.json", "installationPath": "config"},
                            {"type": "Scripted", "name": "wreck"})",
                         R"("backup": ["config/app.json"], )"));
  // Captures this so the script can call Wreck on the fixture's folders.
  Script("wreck", [this] {
    Wreck();
    return operators::Outcome{true, Errorf("Internal | ProcessRunning | KSWreckError : wrecked")};
  });

  EXPECT_NO_ERROR(Run());

  ASSERT_THAT(Statuses(), ElementsAre("FAILURE", "FAILURE", "RESTORE_FAILURE", "INSTALL_FAILURE"));
  // Only the start of the restore error is fixed; the system's rename message after "rename " is
  // left unchecked.
  const std::string moveBack = "Restore Fail: File move from " + root_ + "/config/app.json.BK to " + root_ +
                               "/config/app.json : Error : rename ";
  EXPECT_THAT(writes_[2].stackTrace, StartsWith("KSFinalizeRestoreError : " + moveBack));
  // The restore record carries the operator's error as its recovery error.
  EXPECT_THAT(writes_[2].stackTrace, HasSubstr(", Recovery Error : Internal | ProcessRunning | KSWreckError : wrecked"));
  // The final trace joins the operator's error with the restore error.
  EXPECT_THAT(writes_[3].stackTrace,
              StartsWith("KSManifestProcessError : Manifest Error Internal | ProcessRunning | KSWreckError : wrecked : "
                         "Restore Error : " + moveBack));
  EXPECT_EQ(writes_[3].subErrorCode, "Err_Kestrane_InstallFailure");
}

// A rollback requested with no error: the only write is RESTORE_FAILURE, no final failure follows,
// and the missing error prints as "<nil>".
TEST_F(FileOperationsTest, RollbackWithoutOperationErrorKeepsRestoreFailure) {
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "wreck"})", R"("backup": ["config/app.json"], )"));
  Script("wreck", [this] {
    Wreck();
    return operators::Outcome{true, nullptr};
  });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(Statuses(), ElementsAre("RESTORE_FAILURE"));
  EXPECT_THAT(Read().stackTrace, HasSubstr(", Recovery Error : <nil>"));
}

// ---------------------------------------------------------------------------------------------
// The guard around the whole of processing.

struct ThrowCase {
  const char* name;
  // Throws the case's value from inside an operator.
  std::function<void()> toss;
  // The text the guard is expected to make of the thrown value.
  const char* failure;
};

class InterruptedTest : public FileOperationsTest, public ::testing::WithParamInterface<ThrowCase> {};

// The guard catches the throw, rolls back (new.bin goes) and records it; the run returns no error,
// although this name and stall flag end normal runs with ErrQuitInstallation.
TEST_P(InterruptedTest, OperatorThatThrowsIsCaughtRecordedAndRolledBack) {
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "new.bin", "installationPath": "bin"},
                            {"type": "Scripted", "name": "explode"},
                            {"type": "Scripted", "name": "never"})",
                         R"("name": "platform-kestrane", "stallInstallation": true, )"));
  Script("explode", [] {
    // GetParam is static, so the script can call it while the engine runs.
    GetParam().toss();
    return Succeeds();
  });
  Script("never", [] { return Succeeds(); });

  EXPECT_NO_ERROR(Run());

  // RESTORE_FAILURE comes from the guard's recovery, INSTALL_FAILURE is the final outcome.
  ASSERT_THAT(Statuses(), ElementsAre("RESTORE_FAILURE", "INSTALL_FAILURE"));
  // The guard's record ends with a space after the failure text.
  EXPECT_EQ(writes_[0].stackTrace, std::string("KSProcessRecoverError : Restoring last backup platform-kestrane, "
                                               "Error : ") + GetParam().failure + " ");
  EXPECT_EQ(writes_[0].errorCode, "Err_Kestrane_Internal");
  EXPECT_EQ(writes_[0].subErrorCode, "Err_Kestrane_Operational");
  // The final trace appends the stack after two tab characters; only its start is checked.
  EXPECT_THAT(writes_[1].stackTrace, StartsWith(std::string("KSManifestProcessError : Error : Recovered Error : ") +
                                                GetParam().failure + " - Stack Trace : \t\t"));
  EXPECT_THAT(ran_, ElementsAre("explode:"));
  EXPECT_FALSE(Exists(root_ + "/bin/new.bin"));
  EXPECT_THAT(Logs(), HasSubstr("KSProcessRecoverError KSProcessRecoverError : Manifest Process Panic : "
                                "platform-kestrane : Error : " + std::string(GetParam().failure)));
  EXPECT_THAT(Logs(), HasSubstr("Invoking Recovery For : platform-kestrane"));
}

// A std::exception gives its what() text, a std::string gives its own text, and any other type
// gives "unknown exception".
INSTANTIATE_TEST_SUITE_P(
    Values, InterruptedTest,
    ::testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("bad shape"); }, "bad shape"},
                      ThrowCase{"Integer", [] { throw 42; }, "unknown exception"},
                      ThrowCase{"Text", [] { throw std::string("text thrown"); }, "text thrown"}),
    [](const auto& info) { return std::string(info.param.name); });

// The throw comes while the manifest is read, before any restore point exists, so the guard's
// recovery leaves the earlier file; the record's name "pkg" stands in the message since no
// manifest was read.
TEST_F(FileOperationsTest, FailureBeforeTheRestorePointUndoesNothing) {
  WriteFile(root_ + "/bin/previous.bin", "installed by the previous package");
  // Forwards every step to steps_ except the one overridden here.
  struct ThrowingReader : engine::ProcessingStepsWrapper {
    using ProcessingStepsWrapper::ProcessingStepsWrapper;
    // Throws instead of returning an error, so only the guard can catch it.
    Result<model::PackageManifest> ReadPackageManifest(const std::string&) override { throw std::bad_alloc(); }
  } steps(steps_);

  EXPECT_NO_ERROR(Run(steps));

  EXPECT_TRUE(Exists(root_ + "/bin/previous.bin"));
  EXPECT_THAT(Statuses(), ElementsAre("RESTORE_FAILURE", "INSTALL_FAILURE"));
  EXPECT_THAT(writes_[0].stackTrace, StartsWith("KSProcessRecoverError : Restoring last backup pkg, Error : "));
}

// The operator throws and then the guard's own call to Restore throws too; the second throw is
// logged, the run still returns no error, and only RESTORE_FAILURE is written.
TEST_F(FileOperationsTest, RecoveryThatThrowsAgainStillReturns) {
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "explode"})"));
  Script("explode", []() -> operators::Outcome { throw std::runtime_error("first"); });
  struct ThrowingRestore : engine::ProcessingStepsWrapper {
    using ProcessingStepsWrapper::ProcessingStepsWrapper;
    Error Restore(files::FileSystem&, operators::OperatorFactory&, std::string_view, const settings::RunValues&,
                  const model::PackageManifest&, const std::string&, const store::PackageInstallationStatus&,
                  const recovery::Records&, recovery::Records*) override {
      throw std::runtime_error("second");
    }
  } steps(steps_);

  EXPECT_NO_ERROR(Run(steps));

  EXPECT_THAT(Statuses(), ElementsAre("RESTORE_FAILURE"));
  EXPECT_THAT(Logs(), HasSubstr("Recovery of pkg failed : Error : second"));
}

// ---------------------------------------------------------------------------------------------
// The status database.

TEST_F(ProcessingTest, UnavailableDatabaseIsOnlyLoggedAndProcessingCarriesOn) {
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "one"})"));
  Script("one", [] { return Succeeds(); });
  // Local override that replaces the fixture's recording service for this test; the database lies
  // under folders that do not exist, so connecting fails.
  ScopedOverride unreachable(store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> {
    return std::make_unique<store::SqliteService>(
        std::make_shared<const store::Config>(store::Config{tmp_.File("no/such/dir/status.db")}));
  });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(ran_, ElementsAre("one:"));
  // No write reaches the real database, so the row keeps its seeded status.
  EXPECT_EQ(Read().status, "DOWNLOAD_SUCCESS");
  EXPECT_THAT(Logs(), HasSubstr(" : Connection to sqlite failed. "));
  // A connection that failed is not written through.
  EXPECT_THAT(Logs(), Not(HasSubstr(" : Package status updation failed. ")));
  // Opening went through its three attempts without sleeping for real.
  EXPECT_THAT(sleeps_.Waits(), ::testing::IsSupersetOf({0, 7, 14}));
}

// A status update stamps the overridden clock value as text with a +00:00 offset, updates the one
// row in place rather than adding a row, and leaves installer_path as seeded.
TEST_F(ProcessingTest, StatusWriteStampsTimeAndKeepsTheRowsOtherColumns) {
  // A manifest with no operations, so only the final status is written.
  WriteManifest(Manifest(""));
  ScopedOverride now(clock::Now, [] { return clock::Time(std::chrono::seconds(1796000000)); });

  EXPECT_NO_ERROR(Run());

  EXPECT_EQ(agent_->Scalar("SELECT timestamp_utc FROM package_installation_statuses"), "2026-11-30 00:53:20+00:00");
  EXPECT_EQ(agent_->Scalar("SELECT installer_path FROM package_installation_statuses"), "/dl/pkg.zip");
  EXPECT_EQ(agent_->Scalar("SELECT count(*) FROM package_installation_statuses"), "1");
}

// ---------------------------------------------------------------------------------------------
// Edge cases of the whole package.

TEST_F(ProcessingTest, UninstallWithoutUninstallOperationsRunsNothingAndSucceeds) {
  // Uninstalling runs only uninstallOperations; with none in the manifest nothing runs and the
  // package records UNINSTALL_SUCCESS.
  record_.Operation = "uninstall";
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "install-only"})"));
  Script("install-only", [] { return Succeeds(); });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(ran_, IsEmpty());
  EXPECT_THAT(Statuses(), ElementsAre("UNINSTALL_SUCCESS"));
}

TEST_F(ProcessingTest, UninstallRunsUninstallOperationsAndRecordsUninstallFailure) {
  record_.Operation = "uninstall";
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "install-only"})",
                         R"("uninstallOperations": [{"type": "Scripted", "name": "remove", "action": "Go"}], )"));
  Script("install-only", [] { return Succeeds(); });
  // Asks for rollback with an error, giving two FAILURE writes before the final UNINSTALL_FAILURE.
  Script("remove", [] { return operators::Outcome{true, Errorf("cannot remove")}; });

  EXPECT_NO_ERROR(Run());

  // Only the uninstall operation runs, with its action in the recorded name.
  EXPECT_THAT(ran_, ElementsAre("remove:Go"));
  EXPECT_THAT(Statuses(), ElementsAre("FAILURE", "FAILURE", "UNINSTALL_FAILURE"));
}

struct QuitCase {
  const char* name;
  bool stall;
  bool fails;
  bool quits;
};

class QuitInstallationTest : public ProcessingTest, public ::testing::WithParamInterface<QuitCase> {};

// ErrQuitInstallation is returned only for the exact name "platform-kestrane" with
// stallInstallation true, also when the step fails; "Platform-Kestrane" does not qualify.
TEST_P(QuitInstallationTest, OnlyTheProgramItselfCanEndTheRun) {
  const QuitCase& c = GetParam();
  // Built by hand to set the manifest name and stall flag.
  WriteManifest(std::string(R"({"name": ")") + c.name + R"(", "minimumAgentVersion": "1.0", "stallInstallation": )" +
                (c.stall ? "true" : "false") + R"(, "operations": [{"type": "Scripted", "name": "step"}]})");
  // The first Outcome field follows `fails`, so a failing step asks for rollback and the row ends
  // at INSTALL_FAILURE.
  Script("step", [&c] { return operators::Outcome{c.fails, c.fails ? Errorf("step failed") : Error()}; });

  const Error err = Run();

  // A null error has empty text.
  EXPECT_EQ(err.Text(), c.quits ? "ErrQuitInstallation" : "");
  EXPECT_EQ(Read().status, c.fails ? "INSTALL_FAILURE" : "INSTALL_SUCCESS");
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitInstallationTest,
                         ::testing::Values(QuitCase{"platform-kestrane", true, false, true},
                                           QuitCase{"platform-kestrane", true, true, true},
                                           QuitCase{"platform-kestrane", false, false, false},
                                           QuitCase{"Platform-Kestrane", true, false, false},
                                           QuitCase{"other", true, false, false}));

// Two Adds into agentcore raise in_progress from the seeded 1 to 2 with a single write to
// kestrane_statuses; flagWrites_ counts successful updates of that table.
TEST_F(FileOperationsTest, CoreFileOperationRaisesTheRunFlagOnce) {
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "a.txt", "installationPath": "agentcore"},
                            {"type": "File", "action": "Add", "name": "c.txt", "installationPath": "agentcore"})"));

  EXPECT_NO_ERROR(Run());

  EXPECT_EQ(agent_->Scalar("SELECT in_progress FROM kestrane_statuses"), "2");
  EXPECT_EQ(flagWrites_, 1);
  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_SUCCESS"));
}

// The core-file check runs for the Configuration and File operations but not for Service; each
// failed check writes its own FAILURE, yet the operation runs and the package succeeds.
TEST_F(FileOperationsTest, FailedCoreFileCheckIsRecordedAndTheOperationStillRuns) {
  WriteManifest(Manifest(R"({"type": "Configuration", "action": "Add", "name": "app.json", "installationPath": "x"},
                            {"type": "File", "action": "Add", "name": "a.txt", "installationPath": "bin"},
                            {"type": "Service", "action": "Stop", "name": "svc"})"));
  // The Configuration operation is scripted by its name, "app.json".
  Script("app.json", [] { return Succeeds(); });
  Script("svc", [] { return Succeeds(); });
  std::vector<std::string> checked;
  // Records each checked operation's type and fails every check.
  ScopedOverride mark(store::markInProgressIfCoreFile, [&](std::string_view, const model::Operation& operation,
                                                           const std::vector<std::string>&) {
    checked.push_back(operation.Type);
    return Errorf("flag down");
  });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(checked, ElementsAre("Configuration", "File"));
  EXPECT_THAT(Statuses(), ElementsAre("FAILURE", "FAILURE", "INSTALL_SUCCESS"));
  // The check's error goes into the stack trace after a fixed prefix.
  EXPECT_EQ(writes_[0].stackTrace, "KSManifestCoreFileUpdateError : Unable to check core file update, Error - flag down");
  EXPECT_EQ(ReadFile(root_ + "/bin/a.txt"), "package a.txt");
}

// A failing operation that asks for rollback undoes service changes in reverse: after A:Stop,
// B:Stop, B:Start and fail:Run come B:Stop (undoing B:Start), B:Start (undoing B:Stop) and A:Start
// (undoing A:Stop).
TEST_F(ProcessingTest, ServicesAreRecordedAndRestoredInReverseOrder) {
  WriteManifest(Manifest(R"({"type": "Service", "action": "Stop", "name": "A"},
                            {"type": "Service", "action": "Stop", "name": "B"},
                            {"type": "Service", "action": "Start", "name": "B"},
                            {"type": "Scripted", "name": "fail", "action": "Run"})"));
  for (const char* name : {"A", "B"}) Script(name, [] { return Succeeds(); });
  Script("fail", [] { return operators::Outcome{true, Errorf("failed")}; });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(ran_, ElementsAre("A:Stop", "B:Stop", "B:Start", "fail:Run", "B:Stop", "B:Start", "A:Start"));
  EXPECT_EQ(Read().status, "INSTALL_FAILURE");
}

// A baseService Stop runs with an empty name, but its undo starts the service named by
// run_.platformServiceName.
TEST_F(ProcessingTest, PlatformServiceIsRestoredByItsOwnName) {
  WriteManifest(Manifest(R"({"type": "Service", "action": "Stop", "baseService": true},
                            {"type": "Scripted", "name": "fail", "action": "Run"})"));
  run_.platformServiceName = "OvandrelithAgent";
  // Both names are scripted: "" for the forward Stop and the platform name for the undo.
  for (const char* name : {"", "OvandrelithAgent"}) Script(name, [] { return Succeeds(); });
  Script("fail", [] { return operators::Outcome{true, Errorf("failed")}; });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(ran_, ElementsAre(":Stop", "fail:Run", "OvandrelithAgent:Start"));
  EXPECT_EQ(Read().status, "INSTALL_FAILURE");
}

// With logMaxSize 11 and reading from the tail, the 24-character log yields its last 11
// characters, "tail of log", which the first write after the operator carries.
TEST_F(ProcessingTest, InstallerLogCollectedAfterAnOperatorRidesOnTheNextWrite) {
  record_.Type = "package-vendor";
  const std::string log = tmp_.File("installer.log");
  // The temporary path is spliced into the JSON unescaped.
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "installer", "action": "Execute", "logFile": ")" + log +
                         R"(", "logMaxSize": 11, "logReadFromTail": true})"));
  Script("installer", [log] {
    WriteFile(log, "head of log, tail of log");
    // No rollback requested; for a vendor package the error still ends in INSTALL_FAILURE.
    return operators::Outcome{false, Errorf("exit status 3")};
  });

  EXPECT_NO_ERROR(Run());

  ASSERT_THAT(Statuses(), ElementsAre("FAILURE", "FAILURE", "INSTALL_FAILURE"));
  EXPECT_EQ(writes_[0].installerLogs, "tail of log");
}

// Variables that an installer answered with belong to the package's own record, so every later
// write carries them: the failure of the next operation as well as the final outcome.
TEST_F(ProcessingTest, InstallationVariablesRideOnEveryLaterWrite) {
  // The default agent type, so the non-rollback failure of "hanging" is followed by
  // INSTALL_SUCCESS.
  WriteManifest(Manifest(R"({"type": "Scripted", "name": "answering", "action": "Execute"},
                            {"type": "Scripted", "name": "hanging", "action": "Execute"})"));
  Script("answering", [this] {
    // packageStatus_ points at the status record the fixture saw handed to this operator, so the
    // variable lands in the package's own record.
    packageStatus_->InstallationVariables["installDir"] = "opt/tool";
    return operators::Outcome{};
  });
  Script("hanging", [] { return operators::Outcome{false, Errorf("KSExecuteTimeoutError : Timeout of 1 seconds")}; });

  EXPECT_NO_ERROR(Run());

  ASSERT_THAT(Statuses(), ElementsAre("FAILURE", "INSTALL_SUCCESS"));
  // The variables are serialized as compact JSON on every write.
  for (const Row& write : writes_) EXPECT_EQ(write.installationVariables, R"({"installDir":"opt/tool"})");
}

// The configuration file is traced in the log at four labelled points, in this order.
TEST_F(ProcessingTest, ConfigurationIsTracedAtFourPoints) {
  WriteManifest(Manifest(""));
  // Written so that there is a configuration file to trace.
  WriteFile(root_ + "/config/app.json", "{}");

  EXPECT_NO_ERROR(Run());

  std::size_t from = 0;
  for (const std::string label : {"Before Backup Perform", "After Backup Perform and Starting processOperation",
                                  "After processOperation and Starting finalize", "After finalize"}) {
    // Each search begins just past the previous match, so the labels must appear in order.
    const std::size_t at = Logs().find(label + " :: Filepath : " + root_ + "/config/app.json", from);
    ASSERT_NE(at, std::string::npos) << label;
    from = at + 1;
  }
}

// A rollback never destroys a file that was there before the package: a file renamed into a
// folder the package made comes back before the folder goes, though its rename asked for no
// undo.
TEST_F(FileOperationsTest, ARollbackNeverTakesAFileThatWasThereBeforeWithANewFolder) {
  // A file that exists before the package and must survive the rollback.
  WriteFile(root_ + "/precious.dat", "irreplaceable");
  // "sub/" makes a folder; the rename moves the existing file into it without asking for undo, and
  // "fail" then asks for rollback.
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "sub/"},
                            {"type": "File", "action": "Rename", "name": "precious.dat", "newFileName": "sub/precious.dat"},
                            {"type": "Scripted", "name": "fail", "restoreOnFailure": true})"));
  Script("fail", [] { return operators::Outcome{true, Errorf("failed")}; });

  EXPECT_NO_ERROR(Run());

  EXPECT_EQ(Read().status, "INSTALL_FAILURE");
  EXPECT_EQ(ReadFile(root_ + "/precious.dat"), "irreplaceable");
  // The folder the package made is gone once the file is back.
  EXPECT_FALSE(Exists(root_ + "/sub"));
}

// With a journal: a rollback that cannot undo everything keeps exactly that in the journal for
// the next run; one that undoes everything, or a package that succeeds, settles it.
TEST_F(FileOperationsTest, TheJournalKeepsWhatARollbackCouldNotUndo) {
  // The journal is named after the record's package and version, "pkg" and "7.1".
  Result<std::unique_ptr<recovery::Journal>> journal =
      recovery::Journal::Start(root_ + "/kestrane/journals/pkg.journal", {"pkg", "7.1"});
  ASSERT_TRUE(journal.ok()) << journal.error().Text();
  // Run hands journal_ to the service; the unique_ptr in `journal` owns it and outlives both runs.
  journal_ = journal->get();
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "new.bin", "installationPath": "bin"},
                            {"type": "File", "action": "Add", "name": "app.json", "installationPath": "config"},
                            {"type": "Scripted", "name": "wreck"})",
                         R"("backup": ["config/app.json"], )"));
  // Wrecking makes the backup unrestorable, so the rollback cannot finish.
  Script("wreck", [this] {
    Wreck();
    return operators::Outcome{true, Errorf("wrecked")};
  });

  EXPECT_NO_ERROR(Run());

  // The Adds were undone, including the bin folder they needed.
  EXPECT_FALSE(Exists(root_ + "/bin"));
  EXPECT_FALSE(journal_->Settled());
  Result<recovery::JournalContents> kept = recovery::ReadJournal("tx", root_ + "/kestrane/journals/pkg.journal");
  ASSERT_TRUE(kept.ok());
  // Only the backup that could not move back remains owed; the undone changes were dropped.
  ASSERT_EQ(kept->records.backups.size(), 1u);
  EXPECT_EQ(kept->records.backups[0].OldName, root_ + "/config/app.json");
  EXPECT_TRUE(kept->records.changes.empty());

  // The next attempt goes on with the journal: its rollback undoes what was owed as well.
  Result<std::unique_ptr<recovery::Journal>> continued =
      recovery::Journal::Continue(root_ + "/kestrane/journals/pkg.journal", *kept);
  // Continues with what the first run left owed; `journal` stays alive, so its object is still
  // owned.
  ASSERT_TRUE(continued.ok());
  journal_ = continued->get();
  // This attempt fails without wrecking, so its rollback can finish.
  Script("wreck", [] { return operators::Outcome{true, Errorf("wrecked again")}; });
  // Clears the folder Wreck left, so the owed backup can move back.
  std::filesystem::remove_all(root_ + "/config/app.json");

  EXPECT_NO_ERROR(Run());

  // The second rollback also restores the backup owed by the first run.
  EXPECT_EQ(ReadFile(root_ + "/config/app.json"), "old settings");
  EXPECT_TRUE(journal_->Settled());
}

// A backup list entry for a file that does not exist is tolerated and logged with the others;
// success removes the .BK copy and keeps the package's file.
TEST_F(FileOperationsTest, SuccessDeletesTheBackupCopies) {
  WriteManifest(Manifest(R"({"type": "File", "action": "Add", "name": "app.json", "installationPath": "config"})",
                         R"("backup": ["config/app.json", "config/missing.json"], )"));

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_SUCCESS"));
  EXPECT_EQ(ReadFile(root_ + "/config/app.json"), "package app.json");
  EXPECT_FALSE(Exists(root_ + "/config/app.json.BK"));
  EXPECT_THAT(Logs(), HasSubstr("Successfully backed-up [config/app.json config/missing.json] files for Manifest "
                                "Name : pkg"));
}

}  // namespace
}  // namespace kestrane::testing
