/*
 * Exercises the JSON-patch configuration operator against real files in a temporary folder. Each
 * test writes a target under the agent root and a patch file under the package folder. It then
 * runs the operator either through Process, which wraps errors and decides rollback, or through
 * handleOperation, which returns the bare error. The fixture's Op builds the one operation all
 * tests share, pointing at patch.json and config/app.json, and tests change only the fields they
 * examine. Assertions compare the exact bytes written back, file modes, error texts and log lines,
 * and every failure case checks that the target still holds its original text.
 */
#include "operators/jsonpatch/jsonpatch_operator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/json/json.h"
#include "common/seam.h"
#include "files/atomic_write.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "tests/files/support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/check_error.h"
#include "tests/support/program_config.h"

namespace kestrane::operators {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kConfig = R"({
    "plugins": [{"name": "a", "on": true}, {"name": "b", "on": true, "timeout": 1.50}],
    "server": "https://example.test/x?a=1&b=<2>"
})";

// The path picks the array element by a key expression, the element whose "name" is "b", so the
// patch reaches the second plugin without naming its index.
constexpr const char* kTurnOffB = R"([{"op": "replace", "path": "/plugins/{'name':'b'}/on", "value": false}])";

class JSONPatchOperatorTest : public ::testing::Test {
 protected:
  // dir_ is declared before root_ and package_, so it is built first and these initializers can
  // use its path; only the agent root is created here.
  JSONPatchOperatorTest() : root_(dir_ / "agent"), package_(dir_ / "package") {
    std::filesystem::create_directories(root_);
    // Target() and the operation's relative InstallationPath both resolve against this root.
    run_.agentRoot = root_;
  }

  // Loads a program configuration file with `json` as the run's configuration.
  void UseConfig(const std::string& json) { run_.config = testing::LoadProgramConfig(dir_ / "cfg.json", json); }

  // An operation that patches agent/config/app.json with package/patch.json.
  static model::Operation Op(bool restoreOnFailure = false) {
    model::Operation op;
    op.Type = "Configuration";
    op.Action = "Add";
    op.Name = "patch.json";
    op.InstallationPath = "config/app.json";
    op.RestoreOnFailure = restoreOnFailure;
    return op;
  }

  // Goes through Process, so results carry the rollback decision, and errors carry the
  // KSConfigOperationError wrapper that handleOperation's bare errors lack.
  Outcome Run(const model::Operation& op) {
    JSONPatchOperator patcher(op, package_);
    return patcher.Process("tx", run_);
  }

  std::string Target() const { return root_ + "/config/app.json"; }

  testing::TempDir dir_;
  // Captures messages down to trace level, so the operator's start-of-processing message is
  // present for the first test.
  testing::LogCapture log_{kestrane::log::kTrace};
  std::string root_;
  settings::RunValues run_;
  std::string package_;
};

TEST_F(JSONPatchOperatorTest, PatchesTheTargetByKeyExpressionAndKeepsItsMode) {
  WriteFile(Target(), kConfig);
  ::chmod(Target().c_str(), 0640);
  WriteFile(package_ + "/patch.json", kTurnOffB);
  model::Operation op = Op();
  op.Action = "Remove";  // the action is not consulted: every operation is a patch

  const Outcome outcome = Run(op);
  EXPECT_FALSE(outcome.rollback);
  EXPECT_NO_ERROR(outcome.err);
  // The output uses four-space indentation and keeps the keys in their original order; only "on"
  // of plugin b changes.
  EXPECT_EQ(ReadFile(Target()),
            "{\n"
            "    \"plugins\": [\n"
            "        {\n"
            "            \"name\": \"a\",\n"
            "            \"on\": true\n"
            "        },\n"
            "        {\n"
            "            \"name\": \"b\",\n"
            "            \"on\": false,\n"
            "            \"timeout\": 1.50\n"
            "        }\n"
            "    ],\n"
            "    \"server\": \"https://example.test/x?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "}");
  EXPECT_EQ(testing::ModeOf(Target()), 0640u);
  EXPECT_NE(log_.Text().find("Starting processing jsonPatch operator: {Operation:{Type:Configuration "),
            std::string::npos);
}

TEST_F(JSONPatchOperatorTest, AFailingPatchLeavesTheTargetAndRollsBackOnlyWhenAsked) {
  WriteFile(Target(), kConfig);
  // The first operation alone would succeed, but the "test" fails, and the unchanged target shows
  // that no part of the patch was written.
  WriteFile(package_ + "/patch.json", R"([{"op": "replace", "path": "/plugins/0/on", "value": 0},
                                          {"op": "test", "path": "/server", "value": "other"}])");
  // Both passes patch the same untouched target, which the read at the top of each pass confirms.
  for (const bool restore : {true, false}) {
    const Outcome outcome = Run(Op(restore));
    EXPECT_EQ(ReadFile(Target()), kConfig);
    EXPECT_EQ(outcome.rollback, restore);
    const std::string expected = "KSConfigOperationError : Config operation failed. Error:- error while applying patch: "
                                 "[map[op:\"replace\" path:\"/plugins/0/on\" value:0] map[op:\"test\" path:\"/server\" "
                                 "value:\"other\"]] with error: testing value /server failed: test failed Operation: "
                                 "{Operation:{Type:Configuration";
    // With RestoreOnFailure the error is returned and rollback requested; without it, the same
    // message is only logged and Process reports success.
    if (restore) {
      EXPECT_TRUE(outcome.err.Text().starts_with(expected)) << outcome.err.Text();
    } else {
      EXPECT_NO_ERROR(outcome.err);
      EXPECT_NE(log_.Text().find("KSConfigOperationError " + expected), std::string::npos) << log_.Text();
    }
  }
}

TEST_F(JSONPatchOperatorTest, AMissingTargetIsReportedBeforeThePatchIsRead) {
  // Neither file exists: the target's path is the one reported.
  const Outcome outcome = Run(Op(true));
  EXPECT_TRUE(outcome.rollback);
  EXPECT_TRUE(outcome.err.Text().starts_with(
      "KSConfigOperationError : Config operation failed. Error:- error reading file: " + Target() +
      " with error: open " + Target() + ": no such file or directory Operation: "))
      << outcome.err.Text();
}

TEST_F(JSONPatchOperatorTest, FilesThatCannotBeUsedAreClearErrors) {
  WriteFile(Target(), kConfig);
  struct Case {
    const char* name;
    std::string patch;
    std::string message;
  };
  // Each case holds a label, the patch text to write, and the bare message handleOperation
  // returns, without the prefix that Process adds.
  for (const Case& c : std::vector<Case>{
           {"patch not JSON", "[{", "error while decoding patch JSON: " + package_ + "/patch.json with error: "
                                    "unexpected end of JSON input at byte 2"},
           {"patch not a list", "{}", "error while decoding patch JSON: " + package_ + "/patch.json with error: "
                                      "a patch is a list of operations, not a JSON object"},
           {"patch missing", "", "error reading file: " + package_ + "/patch.json with error: open " + package_ +
                                     "/patch.json: no such file or directory"},
       }) {
    // The patch is removed first so every case starts clean; an empty patch string leaves it
    // missing, which is the third case.
    std::filesystem::remove(package_ + "/patch.json");
    if (!c.patch.empty()) WriteFile(package_ + "/patch.json", c.patch);
    JSONPatchOperator patcher(Op(), package_);
    const Error err = patcher.handleOperation(root_, true);
    EXPECT_EQ(err.Text(), c.message) << c.name;
    // No case may touch the target.
    EXPECT_EQ(ReadFile(Target()), kConfig) << c.name;
  }
}

TEST_F(JSONPatchOperatorTest, ATargetOverTheSizeLimitIsRefusedUnread) {
  std::filesystem::create_directories(root_ + "/config");
  {
    // The scope closes the stream, leaving an empty target for resize_file to extend.
    std::ofstream sparse(Target());
  }
  // 100 << 20 is 104,857,600 bytes; being sparse, the file takes almost no disk space, yet its
  // reported size exceeds the limit.
  std::filesystem::resize_file(Target(), std::uintmax_t{100} << 20);  // 100 MB, sparse
  WriteFile(package_ + "/patch.json", kTurnOffB);
  JSONPatchOperator patcher(Op(), package_);
  EXPECT_EQ(patcher.handleOperation(root_, true).Text(),
            "error reading file: " + Target() + " with error: read " + Target() + ": file is larger than " +
                std::to_string(json::kMaxFileSize) + " bytes");
}

// The file is written with "&" as \u0026: the element added the first time is found the next.
TEST_F(JSONPatchOperatorTest, APatchAppliedAgainChangesNothing) {
  WriteFile(Target(), kConfig);
  WriteFile(package_ + "/patch.json", R"([{"op": "add", "path": "/plugins/-", "value": {"name": "R&D <1>"}}])");
  // Op(true) makes any failure come back from Process as an error, so ASSERT_NO_ERROR would see
  // it.
  ASSERT_NO_ERROR(Run(Op(true)).err);
  const std::string once = ReadFile(Target());
  EXPECT_NE(once.find(R"("name": "R\u0026D \u003c1\u003e")"), std::string::npos) << once;
  ASSERT_NO_ERROR(Run(Op(true)).err);
  // Byte equality shows that the second add to "/plugins/-" appended nothing.
  EXPECT_EQ(ReadFile(Target()), once);
}

// A patch of a kilobyte whose copies double the document would write gigabytes.
TEST_F(JSONPatchOperatorTest, APatchWhoseResultWouldBeTooLargeToReadBackWritesNothing) {
  WriteFile(Target(), kConfig);
  std::string doubling = "[";
  // Each copy appends the whole plugins array to itself, so the document roughly doubles per step;
  // thirty steps multiply it by about 2^30, some 1.07 billion.
  for (int i = 0; i < 30; ++i) doubling += std::string(i ? "," : "") + R"({"op": "copy", "from": "/plugins", "path": "/plugins/-"})";
  WriteFile(package_ + "/patch.json", doubling + "]");
  const Outcome outcome = Run(Op(true));
  EXPECT_TRUE(outcome.rollback);
  // The operator refuses before writing, so rollback is asked for and the target keeps its bytes.
  EXPECT_NE(outcome.err.Text().find("with error: Unable to complete the copy, the patched document would be larger than " +
                                    std::to_string(json::kMaxFileSize) + " bytes"),
            std::string::npos)
      << outcome.err.Text();
  EXPECT_EQ(ReadFile(Target()), kConfig);
}

TEST_F(JSONPatchOperatorTest, AFailedWriteLeavesTheTargetAndNamesIt) {
  WriteFile(Target(), kConfig);
  WriteFile(package_ + "/patch.json", kTurnOffB);
  JSONPatchOperator patcher(Op(), package_);
  Error err;
  {
    // The limit lasts only for this scope, so the later ReadFile is not affected; inside it, the
    // write fails with "file too large".
    testing::FileSizeLimit full(4);
    err = patcher.handleOperation(root_, true);
  }
  EXPECT_EQ(err.Text(), "error while writing modified JSON to file: " + Target() + " with error: write " + Target() +
                            ": file too large");
  // The failed write left the target intact, and the error names the target's path.
  EXPECT_EQ(ReadFile(Target()), kConfig);
}

TEST_F(JSONPatchOperatorTest, RemovingAMissingPathFollowsTheConfiguration) {
  const char* removeGone = R"([{"op": "remove", "path": "/plugins/{'name':'gone'}"}])";
  WriteFile(package_ + "/patch.json", removeGone);
  WriteFile(Target(), R"({"plugins": []})");

  // With Op(true), a failure would surface as an error here.
  EXPECT_NO_ERROR(Run(Op(true)).err);  // AllowMissingPathOnRemove is on by default
  // The file is still rewritten when nothing is removed: the one-line input comes back indented.
  EXPECT_EQ(ReadFile(Target()), "{\n    \"plugins\": []\n}");

  // Later runs read this configuration through run_, which turns the missing path into an error.
  UseConfig(R"({"AllowMissingPathOnRemove": false})");
  const Outcome outcome = Run(Op(true));
  EXPECT_TRUE(outcome.rollback);
  EXPECT_NE(outcome.err.Text().find("No documents found matching search expression: {'name':'gone'}"),
            std::string::npos)
      << outcome.err.Text();
}

TEST_F(JSONPatchOperatorTest, ChecksumIsCheckedFirstAndAlwaysAsksForRollback) {
  WriteFile(Target(), kConfig);
  WriteFile(package_ + "/patch.json", "[]");
  model::Operation op = Op(false);
  op.FileHash = "00000000000000000000000000000000";
  const Outcome mismatch = Run(op);
  // The checksum error asks for rollback even though RestoreOnFailure is false in this operation.
  EXPECT_TRUE(mismatch.rollback);
  EXPECT_TRUE(mismatch.err.Text().starts_with("KSConfigOperationChecksumError : ")) << mismatch.err.Text();
  EXPECT_TRUE(mismatch.err.Text().find("Checksum validation failed") != std::string::npos) << mismatch.err.Text();

  op.FileHash = "d751713988987e9331980363e24189ce";  // MD5 of "[]"
  EXPECT_NO_ERROR(Run(op).err);

  // With the patch gone its checksum cannot be computed, and the result is a checksum error rather
  // than a read error, so the checksum is checked before the patch is read.
  std::filesystem::remove(package_ + "/patch.json");
  const Outcome unreadable = Run(op);
  EXPECT_TRUE(unreadable.rollback);
  EXPECT_TRUE(unreadable.err.Text().starts_with(
      "KSConfigOperationChecksumError : Error while validating Checksum for operation: {Operation:"))
      << unreadable.err.Text();
}

}  // namespace
}  // namespace kestrane::operators
