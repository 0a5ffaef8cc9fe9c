// Manifests and package trees that are not what a package author meant: each takes its
// defined path to a status row and never stops the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/processing_fixture.h"

namespace kestrane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test writes a manifest for package "pkg" into packageDir_, which already holds a.txt.
class BadInputTest : public ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    WriteFile(packageDir_ + "/a.txt", "package a.txt");
  }

  // Wraps the given operation objects in a manifest with name "pkg" and minimumAgentVersion 1.0.
  void WriteOperations(const std::string& operations) {
    WriteManifest(R"({"name": "pkg", "minimumAgentVersion": "1.0", "operations": [)" + operations + "]}");
  }
};

// Type matching is exact: "Registry", "file" and "" match no operator, add no status row of their
// own, and the package still ends as INSTALL_SUCCESS with nothing copied.
TEST_F(BadInputTest, UnknownAndLowerCaseTypesDoNothingAndSucceed) {
  WriteOperations(R"({"type": "Registry", "action": "Add", "name": "a.txt", "installationPath": "bin"},
                     {"type": "file", "action": "Add", "name": "a.txt", "installationPath": "bin"},
                     {"type": "", "action": "Add", "name": "a.txt", "installationPath": "bin"})");

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_SUCCESS"));
  EXPECT_FALSE(Exists(root_ + "/bin/a.txt"));
}

// The lowercase action gets a FAILURE row, yet the next operation still runs and the package
// succeeds.
TEST_F(BadInputTest, LowerCaseActionIsAnUnsupportedActionOfTheOperator) {
  WriteOperations(R"({"type": "File", "action": "add", "name": "a.txt", "installationPath": "bin"},
                     {"type": "File", "action": "Add", "name": "a.txt", "installationPath": "bin"})");

  EXPECT_NO_ERROR(Run());

  ASSERT_THAT(Statuses(), ElementsAre("FAILURE", "INSTALL_SUCCESS"));
  EXPECT_THAT(writes_[0].stackTrace, HasSubstr("Unsupported action : add for File Operation"));
  EXPECT_EQ(ReadFile(root_ + "/bin/a.txt"), "package a.txt");
}

// 5000 Noop operations plus one Scripted give the count of 5001; only the Scripted one records
// itself in ran_.
TEST_F(BadInputTest, ThousandsOfOperationsRunInOrder) {
  std::string operations;
  for (int i = 0; i < 5000; ++i) operations += R"({"type": "Noop", "name": "n"},)";
  operations += R"({"type": "Scripted", "name": "last"})";
  WriteOperations(operations);
  // A default Outcome is success.
  Script("last", [] { return operators::Outcome{}; });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(ran_, ElementsAre("last:"));
  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_SUCCESS"));
  EXPECT_THAT(Logs(), HasSubstr("KSOperationsCount : 5001 for package pkg"));
}

// Installation paths are relative to the agent root and cleaned lexically; one that climbs out
// of the root lands where the cleaned path says, and a rollback still finds it.
TEST_F(BadInputTest, DotDotPathsResolveLexicallyAndRollBack) {
  // "bin/../../escaped" cleans to "../escaped", one level above the agent root, which the test
  // reads as Ovandrelith/escaped; the backup "../shared.conf" is Ovandrelith/shared.conf.
  WriteFile(tmp_.File("Ovandrelith/shared.conf"), "outside the root");
  WriteManifest(R"({"name": "pkg", "minimumAgentVersion": "1.0", "backup": ["../shared.conf"], "operations": [
                     {"type": "File", "action": "Add", "name": "a.txt", "installationPath": "bin/../../escaped"},
                     {"type": "Scripted", "name": "check"}]})");
  // Checks that the escaped file and the .BK backup exist, changes the backed-up file, then fails
  // so that the rollback must reach both outside paths.
  Script("check", [this] {
    EXPECT_EQ(ReadFile(tmp_.File("Ovandrelith/escaped/a.txt")), "package a.txt");
    EXPECT_TRUE(Exists(tmp_.File("Ovandrelith/shared.conf.BK")));
    WriteFile(tmp_.File("Ovandrelith/shared.conf"), "changed");
    return operators::Outcome{true, Errorf("check failed")};
  });

  EXPECT_NO_ERROR(Run());

  // Both operations are marked FAILURE and the package INSTALL_FAILURE.
  EXPECT_THAT(Statuses(), ElementsAre("FAILURE", "FAILURE", "INSTALL_FAILURE"));
  EXPECT_FALSE(Exists(tmp_.File("Ovandrelith/escaped/a.txt")));
  // The rollback restores the backup over the "changed" text.
  EXPECT_EQ(ReadFile(tmp_.File("Ovandrelith/shared.conf")), "outside the root");
}

// The package directory disappears after the manifest was read: the next File operation that
// needs a package file fails, and its rollback undoes what came before.
TEST_F(BadInputTest, PackageDirectoryVanishingMidRun) {
  WriteOperations(R"({"type": "File", "action": "Add", "name": "a.txt", "installationPath": "bin"},
                     {"type": "Scripted", "name": "vanish"},
                     {"type": "File", "action": "Add", "name": "a.txt", "installationPath": "lib", "restoreOnFailure": true},
                     {"type": "Scripted", "name": "never"})");
  Script("vanish", [this] {
    // Runs after the first Add, so bin/a.txt already exists when the package directory goes.
    std::filesystem::remove_all(packageDir_);
    return operators::Outcome{};
  });
  Script("never", [] { return operators::Outcome{}; });

  EXPECT_NO_ERROR(Run());

  ASSERT_THAT(Statuses(), ElementsAre("FAILURE", "FAILURE", "INSTALL_FAILURE"));
  // The failing Add reports the missing package file by its full path.
  EXPECT_THAT(writes_[0].stackTrace, StartsWith("KSManifestProcessOperatorError : Operation failed: a.txt -> Add"));
  EXPECT_THAT(writes_[0].stackTrace, HasSubstr(packageDir_ + "/a.txt"));
  // "never" does not run after the failure.
  EXPECT_THAT(ran_, ElementsAre("vanish:"));
  // The rollback removes bin/a.txt even though the operation that added it succeeded.
  EXPECT_FALSE(Exists(root_ + "/bin/a.txt"));
  EXPECT_FALSE(Exists(root_ + "/lib/a.txt"));
}

TEST_F(BadInputTest, PackageDirectoryGoneBeforeProcessingIsAMissingManifest) {
  std::filesystem::remove_all(packageDir_);

  const Error err = Run();

  // The missing directory shows up as the manifest failing to deserialize, since the manifest file
  // is gone too.
  EXPECT_THAT(err.Text(), HasSubstr("FileSystem | FileNotFound | KSManifestDeserializeError"));
  EXPECT_EQ(Read().status, "INSTALL_FAILURE");
}

TEST_F(BadInputTest, DeeplyNestedValueIsRefusedAsUndecodable) {
  // 100000 nested arrays in one value; the whole manifest is refused as undecodable and the
  // package gets a single INSTALL_FAILURE row.
  WriteManifest(R"({"name": "pkg", "minimumAgentVersion": "1.0", "x": )" + std::string(100000, '[') +
                std::string(100000, ']') + "}");

  const Error err = Run();

  EXPECT_THAT(err.Text(), HasSubstr("Err := JSONFailedToDeserialize"));
  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_FAILURE"));
}

// The file system reads a path only up to a NUL byte: "\u0000" alone would name the agent root,
// "victim\u0000/x" the victim. Every path of a manifest is checked before anything is touched.
TEST_F(BadInputTest, PathsWithANulByteRefuseThePackageBeforeAnythingIsTouched) {
  // The files each case would reach if its path were cut at the NUL byte.
  WriteFile(root_ + "/victim/keep.txt", "keep");
  WriteFile(root_ + "/live.conf", "live");
  // One case for each place a manifest can hold a path: name, installationPath, newFileName,
  // logFile, the web function's InstallationPath, a service name, uninstallOperations and backup.
  const std::string cases[] = {
      R"("operations": [{"type": "File", "action": "Remove", "name": "\u0000", "installationPath": ""}])",
      R"("operations": [{"type": "File", "action": "Remove", "name": "victim\u0000/not-this"}])",
      R"("operations": [{"type": "File", "action": "Remove", "name": "x", "installationPath": "victim\u0000"}])",
      R"("operations": [{"type": "File", "action": "Add", "name": "a.txt\u0000", "installationPath": "bin"}])",
      R"("operations": [{"type": "File", "action": "Rename", "name": "live.conf", "newFileName": "victim\u0000/x"}])",
      R"("operations": [{"type": "File", "action": "Execute", "name": "a", "logFile": "victim\u0000"}])",
      R"("operations": [{"type": "File", "action": "WebFunction", "name": "w",
                         "webFunction": {"InstallationPath": "victim\u0000"}}])",
      R"("operations": [{"type": "Service", "action": "Stop", "name": "svc\u0000"}])",
      R"("uninstallOperations": [{"type": "File", "action": "Remove", "name": "victim\u0000/x"}])",
      R"("backup": ["live.conf\u0000/x"])",
  };
  for (const std::string& manifest : cases) {
    // Cleared so that Statuses() reflects only this case.
    writes_.clear();
    WriteManifest(R"({"name": "pkg", "minimumAgentVersion": "1.0", )" + manifest + "}");

    const Error err = Run();

    // The refusal comes from manifest validation, before any operation runs.
    EXPECT_THAT(err.Text(), HasSubstr("KSValidateManifestError : Internal | Operational | KSInvalidPathError : "
                                      "Refusing the path"))
        << manifest;
    EXPECT_THAT(Statuses(), ElementsAre("INVALID")) << manifest;
    EXPECT_EQ(ReadFile(root_ + "/victim/keep.txt"), "keep") << manifest;
    EXPECT_EQ(ReadFile(root_ + "/live.conf"), "live") << manifest;
    // No .BK appears, so even the backup step was never reached.
    EXPECT_FALSE(Exists(root_ + "/live.conf.BK")) << manifest;
  }
}

// Bytes that are not UTF-8 read as U+FFFD; the manifest is read and its operations run.
TEST_F(BadInputTest, InvalidUTF8ReadsAsReplacementCharacters) {
  // \xe9 on its own is not valid UTF-8; it reads as U+FFFD, whose UTF-8 bytes are EF BF BD, so the
  // script has to be registered under that name.
  WriteOperations("{\"type\": \"Scripted\", \"name\": \"caf\xe9\"}");
  Script("caf\xef\xbf\xbd", [] { return operators::Outcome{}; });

  EXPECT_NO_ERROR(Run());

  EXPECT_THAT(ran_, ElementsAre("caf\xef\xbf\xbd:"));
  EXPECT_THAT(Statuses(), ElementsAre("INSTALL_SUCCESS"));
}

}  // namespace
}  // namespace kestrane::testing
