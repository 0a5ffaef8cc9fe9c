#include "engine/restore.h"

#include <gtest/gtest.h>

#include "common/seam.h"
#include "files/file_ops.h"
#include "operators/file/file_operator.h"
#include "operators/select.h"
#include "recovery/restore_point.h"
#include "tests/files/support.h"
#include "tests/support/check_error.h"

namespace kestrane::recovery {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Records the service operations it is asked to run; fails those whose action is in `refused`.
struct ServiceRecorder {
  struct Recorded : operators::Operator {
    Recorded(ServiceRecorder& owner, model::Operation operation) : owner(owner), operation(std::move(operation)) {}
    operators::Outcome Process(std::string_view, const std::string& agentRoot) override {
      owner.calls.push_back(operation.Name + " " + operation.Action + " in " + agentRoot);
      if (owner.refused == operation.Action) return {true, Errorf("refused %s", operation.Action)};
      return {};
    }
    ServiceRecorder& owner;
    model::Operation operation;
  };

  std::unique_ptr<operators::Operator> operator()(std::string_view version, std::string_view type,
                                                  model::Operation operation, std::string manifestPath,
                                                  store::PackageInstallationStatus* status) {
    EXPECT_EQ(version, "1.0");
    EXPECT_EQ(type, "Service");
    EXPECT_EQ(operation.Type, "Service");
    EXPECT_EQ(manifestPath, "pkgdir");
    EXPECT_TRUE(status != nullptr && status->Name == "pkg");
    return std::make_unique<Recorded>(*this, std::move(operation));
  }

  std::vector<std::string> calls;
  std::string refused;
};

class RestoreTest : public ::testing::Test {
 protected:

  Error Run() {
    model::PackageManifest manifest;
    manifest.Name = "pkg";
    manifest.ManifestVersion = "1.0";
    store::PackageInstallationStatus status;
    status.Name = "pkg";
    return engine::Restore("tx", "base", manifest, "pkgdir", status);
  }

  testing::TempDir dir_;
  testing::LogCapture log_{kestrane::log::kTrace};
};

TEST_F(RestoreTest, EmptyRestorePointSucceeds) {
  EXPECT_NO_ERROR(Run());
  EXPECT_NE(log_.Text().find("Restore : Restore package pkg"), std::string::npos);
}

TEST_F(RestoreTest, ServicesAreReversedLastFirst) {
  ServiceRecorder recorder;
  ScopedOverride select(operators::GetOperator, std::ref(recorder));
  Services = {{"A", "Stop"}, {"B", "Stop"}, {"B", "Start"}, {"C", "Pause"}};
  EXPECT_NO_ERROR(Run());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"C unknown in base", "B Stop in base", "B Start in base",
                                                      "A Start in base"}));
  EXPECT_EQ(Services.size(), 4u);  // the restore point is left as it is
}

TEST_F(RestoreTest, SingleFailureStandsAlone) {
  const std::string file = dir_ / "file";
  WriteFile(file, "x");
  NewFiles = {file + "/below"};  // cannot be deleted: its parent is a file
  const Error err = Run();
  EXPECT_TRUE(err.Text().starts_with("Restore Fail: Unable to delete " + file + "/below : Error : ")) << err.Text();
  EXPECT_EQ(err.Text().find("KSRestoreError"), std::string::npos);
}

TEST_F(RestoreTest, EveryStepRunsAndFailuresFoldInStepOrder) {
  ServiceRecorder recorder;
  recorder.refused = "Start";
  ScopedOverride select(operators::GetOperator, std::ref(recorder));
  const std::string kept = dir_ / "kept";
  const std::string renamed = dir_ / "renamed";
  WriteFile(kept + ".BK", "saved");
  WriteFile(renamed, "moved");
  Services = {{"svc", "Stop"}};
  Backups = {{dir_ / "lost", dir_ / "lost.BK"}, {kept, kept + ".BK"}};  // the first copy has disappeared
  Renames = {{dir_ / "gone", dir_ / "gone2"}, {dir_ / "orig", renamed}};
  const Error err = Run();

  const std::string service = "KSRestoreError : Failed to restore svc service and Action Start, Error : refused Start";
  const std::string move = "Restore Fail: File move from " + (dir_ / "lost.BK") + " to " + (dir_ / "lost") +
                           " : Error : rename " + (dir_ / "lost.BK") + " " + (dir_ / "lost") +
                           ": no such file or directory";
  const std::string rename = "RESTORE Fail: File move from " + (dir_ / "gone2") + " to " + (dir_ / "gone") +
                             " : Error : rename " + (dir_ / "gone2") + " " + (dir_ / "gone") +
                             ": no such file or directory";
  EXPECT_EQ(err.Text(), "KSRestoreError: KSRestoreError: " + rename + " \n\n " + move + " \n\n " + service);
  EXPECT_EQ(ReadFile(kept), "saved");
  EXPECT_EQ(ReadFile(dir_ / "orig"), "moved");
  EXPECT_NE(log_.Text().find("KSRestoreError KSRestoreError: Error in restoring service svc to Start, refused Start"),
            std::string::npos);
  EXPECT_NE(log_.Text().find("KSRestoreMoveFileError KSRestoreMoveFileError: File move from"), std::string::npos);
  EXPECT_NE(log_.Text().find("KSRestoreRenameFileError KSRestoreRenameFileError: File move from"), std::string::npos);
}

// Undone in the reverse of how it was done: renames (last first), new files, backup copies,
// and the services last, so that a service starts on the restored files.
TEST_F(RestoreTest, UndoesInTheReverseOfHowThingsWereDone) {
  const std::string live = dir_ / "live.conf";
  const std::string folder = dir_ / "plugins";
  std::string seenByService;
  ServiceRecorder recorder;
  ScopedOverride select(operators::GetOperator,
                        [&](std::string_view version, std::string_view type, model::Operation operation,
                            std::string manifestPath, store::PackageInstallationStatus* status) {
                          seenByService = ReadFile(live);
                          return recorder(version, type, std::move(operation), std::move(manifestPath), status);
                        });
  // The package stopped its service, saved live.conf, added live.conf.new and renamed it over
  // live.conf, created a folder, moved a kept file into it and renamed that file once more.
  WriteFile(live + ".BK", "original");
  WriteFile(live, "failed version");
  WriteFile(folder + "/kept.moved", "kept");
  Services = {{"svc", "Stop"}};
  Backups = {{live, live + ".BK"}};
  NewFiles = {live + ".new", folder};
  Renames = {{live + ".new", live}, {dir_ / "kept", folder + "/kept"}, {folder + "/kept", folder + "/kept.moved"}};

  EXPECT_NO_ERROR(Run());

  EXPECT_EQ(ReadFile(live), "original");
  EXPECT_EQ(ReadFile(dir_ / "kept"), "kept");
  EXPECT_FALSE(std::filesystem::exists(live + ".new"));
  EXPECT_FALSE(std::filesystem::exists(live + ".BK"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"svc Start in base"});
  EXPECT_EQ(seenByService, "original");
}

TEST(CombineErrors, FoldsInOrder) {
  const Error e1 = Errorf("e1"), e2 = Errorf("e2"), e3 = Errorf("e3");
  struct Case {
    std::vector<Error> errors;
    Error kept;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, nullptr, ""},
      {{}, e1, "e1"},
      {{e1}, nullptr, "e1"},
      {{e2}, e1, "KSRestoreError: e1 \n\n e2"},
      {{e1, e2, e3}, nullptr, "KSRestoreError: KSRestoreError: e1 \n\n e2 \n\n e3"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::combineErrors(c.errors, c.kept).Text(), c.want);
}

// A package that adds, replaces, renames and removes files is put back byte for byte.
TEST_F(RestoreTest, RollsFileOperationsBackByteForByte) {
  ScopedOverride suffix(files::backupSuffix, std::string(".9.BK"));
  const std::string root = dir_ / "root";
  const std::string package = dir_ / "package";
  const std::string binary("\x00\x01\xfe\xff payload", 12);
  WriteFile(root + "/conf/app.json", "{\"old\":true}");
  WriteFile(root + "/conf/extra/x.bin", binary);
  WriteFile(root + "/bin/tool", "#!/bin/sh\nold\n");
  WriteFile(root + "/bin/keep.me", "unchanged");
  WriteFile(package + "/conf/app.json", "{\"new\":true}");
  WriteFile(package + "/bin/new-tool", "brand new");
  WriteFile(package + "/lib/sub/lib.so", "library");
  ASSERT_NO_ERROR(CreateRestorePoint("tx", root, {"conf", "bin/tool"}));

  auto run = [&](std::string action, std::string name, std::string extra = "") {
    model::Operation op;
    op.Type = "File";
    op.Action = std::move(action);
    op.Name = std::move(name);
    op.NewFileName = std::move(extra);
    op.RestoreOnFailure = true;
    op.AssertSrcFileExist = true;
    store::PackageInstallationStatus status;
    operators::FileOperator file(op, package, &status);
    const operators::Outcome outcome = file.Process("tx", root);
    EXPECT_FALSE(outcome.err) << outcome.err.Text();
  };
  run("Add", "conf/app.json");
  run("Add", "bin/new-tool");
  run("Add", "lib/sub/lib.so");
  run("Remove", "conf/extra/x.bin");
  run("Rename", "bin/tool", "bin/tool.old");
  run("Rename", "bin/keep.me", "bin/kept");
  ASSERT_EQ(NewFiles, (std::vector<std::string>{root + "/bin/new-tool", root + "/lib/sub/lib.so"}));

  EXPECT_NO_ERROR(Run());
  EXPECT_EQ(ReadFile(root + "/conf/app.json"), "{\"old\":true}");
  EXPECT_EQ(ReadFile(root + "/bin/tool"), "#!/bin/sh\nold\n");
  EXPECT_EQ(ReadFile(root + "/bin/keep.me"), "unchanged");
  EXPECT_FALSE(std::filesystem::exists(root + "/bin/new-tool"));
  EXPECT_FALSE(std::filesystem::exists(root + "/lib/sub/lib.so"));
  EXPECT_FALSE(std::filesystem::exists(root + "/bin/tool.old"));
  EXPECT_EQ(ReadFile(root + "/conf/extra/x.bin"), binary);
  EXPECT_FALSE(std::filesystem::exists(root + "/conf/app.json.9.BK"));
  EXPECT_FALSE(std::filesystem::exists(root + "/conf/extra/x.bin.9.BK"));
}

}  // namespace
}  // namespace kestrane::recovery
