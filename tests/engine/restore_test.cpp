/*
 * Checks engine::Restore, which undoes a package's journal of records: file changes last first,
 * then backup copies, then services. Restore folds every failure into one error and keeps only the
 * failed records in the owed set. Each fixture test fills records_, may swap the file system, and
 * calls Run. Run passes the service recorder as the operator factory, so service undos are
 * captured instead of run. The last test builds its records by running real file operations
 * against a RestorePoint, and combineErrors, the fold behind the error text, is checked on its
 * own.
 */
#include "engine/restore.h"

#include <gtest/gtest.h>

#include "files/file_system.h"
#include "operators/file/file_operator.h"
#include "operators/select.h"
#include "recovery/restore_point.h"
#include "tests/files/support.h"
#include "tests/support/program_operators.h"
#include "tests/support/check_error.h"

namespace kestrane::recovery {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Records the service operations it is asked to run; fails those whose action is in `refused`.
// `before`, when set, runs as each operator is made.
struct ServiceRecorder final : operators::OperatorFactory {
  // Stands in for a service operator and holds a reference to its factory, so the recorder must
  // outlive every operator it makes.
  struct Recorded : operators::Operator {
    Recorded(ServiceRecorder& owner, model::Operation operation) : owner(owner), operation(std::move(operation)) {}
    // Logs each undo as "name action in agentRoot", the text the tests compare, and fails only
    // when the action equals refused.
    operators::Outcome Process(std::string_view, const settings::RunValues& run) override {
      owner.calls.push_back(operation.Name + " " + operation.Action + " in " + run.agentRoot);
      if (owner.refused == operation.Action) return {true, Errorf("refused %s", operation.Action)};
      return {};
    }
    ServiceRecorder& owner;
    model::Operation operation;
  };

  // Checks each argument Restore passes: version 1.0, the Service type, the package path and
  // status that Run supplies, and no restore point, because undoing journals nothing.
  std::unique_ptr<operators::Operator> NewOperator(std::string_view version, std::string_view type,
                                                   model::Operation operation, std::string manifestPath,
                                                   store::PackageInstallationStatus* status,
                                                   RestorePoint* point, const files::ExtractedDigests*) override {
    // Runs before the operator is returned, so a test can look at the files as they are when
    // services are being undone.
    if (before) before();
    EXPECT_EQ(version, "1.0");
    EXPECT_EQ(type, "Service");
    EXPECT_EQ(operation.Type, "Service");
    EXPECT_EQ(manifestPath, "pkgdir");
    EXPECT_TRUE(status != nullptr && status->Name == "pkg");
    EXPECT_EQ(point, nullptr);  // undoing records nothing
    return std::make_unique<Recorded>(*this, std::move(operation));
  }

  std::vector<std::string> calls;
  std::string refused;
  std::function<void()> before;
};

// The local file system, but removals fail.
class RemovalFails : public files::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Fails every removal, so any record whose undo deletes a file cannot be undone.
  Error RemoveFile(std::string_view, const std::string&) override { return Errorf("busy"); }
};

class RestoreTest : public ::testing::Test {
 protected:
  // Restores records_ with a manifest named pkg at version 1.0, the package folder pkgdir and
  // agent root base, the values the recorder expects; records that fail to undo land in owed_.
  Error Run() {
    model::PackageManifest manifest;
    manifest.Name = "pkg";
    manifest.ManifestVersion = "1.0";
    store::PackageInstallationStatus status;
    status.Name = "pkg";
    settings::RunValues run;
    run.agentRoot = "base";
    return engine::Restore(*fileSystem_, recorder_, "tx", run, manifest, "pkgdir", status, records_, &owed_);
  }

  // Joins a name onto the test's temporary folder; every file a test touches lives under it.
  std::string Path(const std::string& name) const { return dir_ / name; }

  testing::TempDir dir_;
  testing::LogCapture log_{kestrane::log::kTrace};
  files::LocalFileSystem local_;
  // A pointer, so a test can point it at a wrapper such as RemovalFails before calling Run.
  files::FileSystem* fileSystem_ = &local_;
  ServiceRecorder recorder_;
  Records records_;
  Records owed_;
};

// With nothing to undo, Restore still logs the package it restores and owes nothing.
TEST_F(RestoreTest, EmptyRestorePointSucceeds) {
  EXPECT_NO_ERROR(Run());
  EXPECT_NE(log_.Text().find("Restore : Restore package pkg"), std::string::npos);
  EXPECT_TRUE(owed_.empty());
}

// Services are undone last first, and each action is reversed: C Pause has no reverse and runs as
// unknown, B Start becomes Stop, B Stop becomes Start, and A Stop becomes Start.
TEST_F(RestoreTest, ServicesAreReversedLastFirst) {
  records_.services = {{"A", "Stop"}, {"B", "Stop"}, {"B", "Start"}, {"C", "Pause"}};
  EXPECT_NO_ERROR(Run());
  EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"C unknown in base", "B Stop in base", "B Start in base",
                                                      "A Start in base"}));
}

// A change record with an empty second field names a created file, so its undo removes it; with
// only one failure the text carries no KSRestoreError fold prefix.
TEST_F(RestoreTest, SingleFailureStandsAlone) {
  const std::string file = Path("file");
  WriteFile(file, "x");
  records_.changes = {{file, "", true}};
  RemovalFails failing(local_);
  fileSystem_ = &failing;
  const Error err = Run();
  EXPECT_EQ(err.Text(), "Restore Fail: Unable to delete " + file + " : Error : busy");
  // The change that could not be undone stays owed for a later run.
  EXPECT_EQ(owed_.changes.size(), 1u);
}

// Every record is attempted; the failures fold in the order of the steps (changes, backup
// copies, services), and exactly the failed records stay owed.
TEST_F(RestoreTest, EveryStepRunsAndFailuresFoldInStepOrder) {
  // Undoing svc Stop asks for Start, which the recorder refuses.
  recorder_.refused = "Start";
  const std::string kept = Path("kept");
  WriteFile(kept + ".BK", "saved");
  WriteFile(Path("lost.BK"), "no place to go");  // its file's folder has gone
  WriteFile(Path("renamed"), "moved");
  WriteFile(Path("stuck"), "its source's folder has gone");
  records_.services = {{"svc", "Stop"}};
  // The first backup fails because its target folder gone does not exist; the second puts "saved"
  // back into kept and still runs after the failure.
  records_.backups = {{Path("gone/lost"), Path("lost.BK")}, {kept, kept + ".BK"}};
  // Changes undo last first: renamed goes back to orig, then stuck cannot move into the missing
  // gone folder.
  records_.changes = {{Path("gone/stuck"), Path("stuck"), true}, {Path("orig"), Path("renamed"), true}};
  const Error err = Run();

  const std::string service = "KSRestoreError : Failed to restore svc service and Action Start, Error : refused Start";
  const std::string move = "Restore Fail: File move from " + Path("lost.BK") + " to " + Path("gone/lost") +
                           " : Error : rename " + Path("lost.BK") + " " + Path("gone/lost") +
                           ": no such file or directory";
  const std::string rename = "RESTORE Fail: File move from " + Path("stuck") + " to " + Path("gone/stuck") +
                             " : Error : rename " + Path("stuck") + " " + Path("gone/stuck") +
                             ": no such file or directory";
  // The three failures fold as combineErrors does, in step order: change, then backup, then
  // service. The first fold adds one prefix and the second adds another; the change and backup
  // texts even differ in their RESTORE or Restore casing.
  EXPECT_EQ(err.Text(), "KSRestoreError: KSRestoreError: " + rename + " \n\n " + move + " \n\n " + service);
  EXPECT_EQ(ReadFile(kept), "saved");
  EXPECT_EQ(ReadFile(Path("orig")), "moved");
  EXPECT_NE(log_.Text().find("KSRestoreError KSRestoreError: Error in restoring service svc to Start, refused Start"),
            std::string::npos);
  EXPECT_NE(log_.Text().find("KSRestoreMoveFileError KSRestoreMoveFileError: File move from"), std::string::npos);
  EXPECT_NE(log_.Text().find("KSRestoreRenameFileError KSRestoreRenameFileError: File move from"), std::string::npos);
  // Only the failed change, backup and service stay owed, each kept as it was recorded.
  ASSERT_EQ(owed_.changes.size(), 1u);
  EXPECT_EQ(owed_.changes[0].RenamedTo, Path("stuck"));
  ASSERT_EQ(owed_.backups.size(), 1u);
  EXPECT_EQ(owed_.backups[0].NewName, Path("lost.BK"));
  ASSERT_EQ(owed_.services.size(), 1u);
}

// Undone in the reverse of how it was done: the changes last first, then the backup copies,
// and the services last, so that a service starts on the restored files.
TEST_F(RestoreTest, UndoesInTheReverseOfHowThingsWereDone) {
  const std::string live = Path("live.conf");
  const std::string log = Path("app.log");
  const std::string folder = Path("plugins");
  std::string seenByService;
  // The recorder calls this as the service operator is made, capturing live.conf at the moment
  // services are undone.
  recorder_.before = [&] { seenByService = ReadFile(live); };
  // The package stopped its service, saved live.conf, added live.conf.new and renamed it over
  // live.conf, rotated app.log and wrote a new one in its place, created a folder, moved a kept
  // file into it without asking for an undo, and renamed that file once more.
  WriteFile(live + ".BK", "original");
  WriteFile(live, "failed version");
  WriteFile(log + ".1", "the old log");
  WriteFile(log, "the new log");
  WriteFile(folder + "/kept.moved", "kept");
  records_.services = {{"svc", "Stop"}};
  records_.backups = {{live, live + ".BK"}};
  // Undone last first: kept.moved returns to kept, which leaves plugins, the created plugins
  // folder is removed, the new app.log is deleted and app.log.1 renamed back, live.conf goes back
  // to live.conf.new, which is then deleted. After that the backup restores "original" to
  // live.conf.
  records_.changes = {{live + ".new", "", true},
                      {live + ".new", live, true},
                      {log, log + ".1", true},
                      {log, "", true},
                      {folder, "", true},
                      {Path("kept"), folder + "/kept", false},
                      {folder + "/kept", folder + "/kept.moved", false}};

  EXPECT_NO_ERROR(Run());

  EXPECT_EQ(ReadFile(live), "original");
  EXPECT_EQ(ReadFile(log), "the old log");
  EXPECT_EQ(ReadFile(Path("kept")), "kept");
  EXPECT_FALSE(fs::exists(live + ".new"));
  EXPECT_FALSE(fs::exists(live + ".BK"));
  EXPECT_FALSE(fs::exists(log + ".1"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(recorder_.calls, std::vector<std::string>{"svc Start in base"});
  // The service saw the restored content, so backups are put back before services run.
  EXPECT_EQ(seenByService, "original");
}

// A rename that asked for no undo stays, unless its destination goes with a created folder.
TEST_F(RestoreTest, ARenameThatAskedForNoUndoStaysOutsideCreatedFolders) {
  WriteFile(Path("b"), "renamed for good");
  // The false flag asks for no undo, so b keeps its content and a is not recreated.
  records_.changes = {{Path("a"), Path("b"), false}};
  EXPECT_NO_ERROR(Run());
  EXPECT_EQ(ReadFile(Path("b")), "renamed for good");
  EXPECT_FALSE(fs::exists(Path("a")));
}

// Every step can run again, and a change that never happened is not undone: a rollback cut
// short runs again, and the last record of a journal may name a change never made.
TEST_F(RestoreTest, UndoingWhatNeverHappenedChangesNothing) {
  WriteFile(Path("both"), "a source that was never renamed");
  WriteFile(Path("both.2"), "a destination that was there before");
  WriteFile(Path("saved"), "never changed");
  WriteFile(Path("saved.BK.part"), "a copy that was never finished");
  records_.backups = {{Path("saved"), Path("saved.BK")}};
  // None of these happened: never-made does not exist, both still holds its source, so both.2 was
  // there before, and neither gone nor gone.2 exists.
  records_.changes = {{Path("never-made"), "", true},
                      {Path("both"), Path("both.2"), true},
                      {Path("gone"), Path("gone.2"), true}};

  // The second pass must find nothing left to do and owe nothing, as a rollback that was cut short
  // would run again.
  for (int run = 0; run < 2; ++run) {
    EXPECT_NO_ERROR(Run());
    EXPECT_TRUE(owed_.empty());
    EXPECT_EQ(ReadFile(Path("both")), "a source that was never renamed");
    EXPECT_EQ(ReadFile(Path("both.2")), "a destination that was there before");
    EXPECT_EQ(ReadFile(Path("saved")), "never changed");
    EXPECT_FALSE(fs::exists(Path("gone")));
    // A leftover partial copy is removed even though the backup itself was never made.
    EXPECT_FALSE(fs::exists(Path("saved.BK.part")));
  }
}

TEST(CombineErrors, FoldsInOrder) {
  const Error e1 = Errorf("e1"), e2 = Errorf("e2"), e3 = Errorf("e3");
  struct Case {
    std::vector<Error> errors;
    Error kept;
    std::string want;
  };
  // The kept error goes in front of the list. One error alone comes back unwrapped, and each
  // further error adds one KSRestoreError prefix. So e1 then e2 gives "KSRestoreError: e1 \n\n
  // e2", and folding e3 onto that adds a second prefix.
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
  const std::string root = Path("root");
  settings::RunValues run;
  run.agentRoot = root;
  const std::string package = Path("package");
  // The explicit length keeps the leading NUL byte in the string: four raw bytes plus the eight
  // characters " payload" make 12.
  const std::string binary("\x00\x01\xfe\xff payload", 12);
  WriteFile(root + "/conf/app.json", "{\"old\":true}");
  WriteFile(root + "/conf/extra/x.bin", binary);
  WriteFile(root + "/bin/tool", "#!/bin/sh\nold\n");
  WriteFile(root + "/bin/keep.me", "unchanged");
  WriteFile(package + "/conf/app.json", "{\"new\":true}");
  WriteFile(package + "/bin/new-tool", "brand new");
  WriteFile(package + "/lib/sub/lib.so", "library");
  RestorePoint point(local_);
  testing::ProgramOperators program;
  // Journals backups for the conf folder and bin/tool under root, with copies named by adding the
  // suffix .9.BK.
  ASSERT_NO_ERROR(point.Create("tx", root, {"conf", "bin/tool"}, ".9.BK"));

  // Runs one File operation through a real FileOperator against the restore point, so each change
  // is journaled as a package's would be; RestoreOnFailure asks for it to be undone.
  auto perform = [&](std::string action, std::string name, std::string extra = "") {
    model::Operation op;
    op.Type = "File";
    op.Action = std::move(action);
    op.Name = std::move(name);
    op.NewFileName = std::move(extra);
    op.RestoreOnFailure = true;
    op.AssertSrcFileExist = true;
    store::PackageInstallationStatus status;
    operators::FileOperator file(op, package, program.fileActions, &status, &point);
    const operators::Outcome outcome = file.Process("tx", run);
    EXPECT_FALSE(outcome.err) << outcome.err.Text();
  };
  perform("Add", "conf/app.json");
  perform("Add", "bin/new-tool");
  perform("Add", "lib/sub/lib.so");
  perform("Remove", "conf/extra/x.bin");
  perform("Rename", "bin/tool", "bin/tool.old");
  perform("Rename", "bin/keep.me", "bin/kept");

  // Undoes exactly what the six operations journaled.
  records_ = point.records();
  EXPECT_NO_ERROR(Run());
  EXPECT_EQ(ReadFile(root + "/conf/app.json"), "{\"old\":true}");
  EXPECT_EQ(ReadFile(root + "/bin/tool"), "#!/bin/sh\nold\n");
  EXPECT_EQ(ReadFile(root + "/bin/keep.me"), "unchanged");
  EXPECT_FALSE(fs::exists(root + "/bin/new-tool"));
  // lib did not exist before, so the folders the Add made go with its file.
  EXPECT_FALSE(fs::exists(root + "/lib"));
  EXPECT_FALSE(fs::exists(root + "/bin/tool.old"));
  // The removed binary comes back with every byte, including the NUL.
  EXPECT_EQ(ReadFile(root + "/conf/extra/x.bin"), binary);
  // The backup copies are gone once they have been put back.
  EXPECT_FALSE(fs::exists(root + "/conf/app.json.9.BK"));
  EXPECT_FALSE(fs::exists(root + "/conf/extra/x.bin.9.BK"));
}

}  // namespace
}  // namespace kestrane::recovery
