#include "recovery/restore_point/restore_point.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/seam.h"
#include "files/file_ops.h"
#include "tests/files/support.h"
#include "tests/support/check_error.h"

namespace kestrane::recovery {
namespace {

using testing::ReadText;
using testing::WriteText;

constexpr const char* kSuffix = ".1.2.3.BK";

class RestorePointTest : public ::testing::Test {
 protected:
  RestorePointTest() : suffix_(files::backupSuffix, std::string(kSuffix)) { ResetRestorePoint(); }
  ~RestorePointTest() override { ResetRestorePoint(); }

  // A file below the agent root, written with `text`.
  std::string Put(const std::string& name, const std::string& text) {
    WriteText(root_ / name, text);
    return root_ / name;
  }
  std::string Root() const { return root_.Path().string(); }

  testing::TempDir root_;
  testing::LogCapture log_;

 private:
  ScopedOverride<std::string> suffix_;
};

using Recorded = std::vector<std::pair<std::string, std::string>>;

Recorded Pairs(const std::vector<BackupFile>& list) {
  Recorded out;
  for (const BackupFile& record : list) out.emplace_back(record.OldName, record.NewName);
  return out;
}

TEST_F(RestorePointTest, CopiesAFileBesideItAndRecordsIt) {
  const std::string file = Put("config/x.json", std::string("{\"a\":1}\0\xff", 9));
  ::chmod(file.c_str(), 0640);
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"config/x.json"}));
  EXPECT_EQ(Pairs(Backups), (Recorded{{file, file + kSuffix}}));
  EXPECT_EQ(ReadText(file + kSuffix), ReadText(file));
  EXPECT_EQ(testing::ModeOf(file + kSuffix), 0640u);
  EXPECT_NE(log_.Text().find("File copy from " + file + " to " + file + kSuffix), std::string::npos);
}

TEST_F(RestorePointTest, JoinsEntriesCleanly) {
  const std::string file = Put("a/b.txt", "b");
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root() + "/", {"./a//x/../b.txt"}));
  EXPECT_EQ(Pairs(Backups), (Recorded{{file, file + kSuffix}}));
}

TEST_F(RestorePointTest, MissingEntryIsLoggedAndSkipped) {
  const std::string kept = Put("kept", "k");
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"gone", "kept"}));
  EXPECT_EQ(Pairs(Backups), (Recorded{{kept, kept + kSuffix}}));
  EXPECT_NE(log_.Text().find("KSBackupFileTypeError Path " + Root() + "/gone does not exist"), std::string::npos);
}

TEST_F(RestorePointTest, ExistingCopyIsKeptAndNothingRecorded) {
  const std::string file = Put("f", "new");
  Put(std::string("f") + kSuffix, "old copy");
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"f"}));
  EXPECT_TRUE(Backups.empty());
  EXPECT_EQ(ReadText(file + kSuffix), "old copy");
  EXPECT_NE(log_.Text().find("File " + file + kSuffix + " already exists, dont copy"), std::string::npos);
  // Nothing recorded, so destroying the restore point leaves the old copy.
  ASSERT_NO_ERROR(DestroyRestorePoint("tx", {}));
  EXPECT_EQ(ReadText(file + kSuffix), "old copy");
}

TEST_F(RestorePointTest, DirectoryWithCopyOfEarlierAttemptRecordsOnce) {
  const std::string conf = Put("d/a.conf", "current");
  Put(std::string("d/a.conf") + kSuffix, "earlier");
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"d"}));
  EXPECT_EQ(Pairs(Backups), (Recorded{{conf, conf + kSuffix}}));
  EXPECT_EQ(ReadText(conf + kSuffix), "earlier");
  EXPECT_FALSE(std::filesystem::exists(conf + kSuffix + kSuffix));
}

TEST_F(RestorePointTest, CopyAloneGivesItsSavedFileByCuttingTheSuffix) {
  const std::string copy = Put(std::string("d/log2") + kSuffix, "x");
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"d"}));
  EXPECT_EQ(Pairs(Backups), (Recorded{{root_ / "d/log2", copy}}));
  EXPECT_NE(log_.Text().find("This is a backup file " + copy + ", don't create another copy"), std::string::npos);
}

TEST_F(RestorePointTest, DirectoryIsWalkedInByteOrderWithSubdirectories) {
  for (const char* name : {"d/b", "d/B", "d/sub/z", "d/sub/a", "d/a"}) Put(name, name);
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"d"}));
  std::vector<std::string> saved;
  for (const BackupFile& record : Backups) {
    saved.push_back(record.OldName.substr(Root().size() + 1));
    EXPECT_EQ(record.NewName, record.OldName + kSuffix);
    EXPECT_EQ(ReadText(record.NewName), ReadText(record.OldName));
  }
  EXPECT_EQ(saved, (std::vector<std::string>{"d/B", "d/a", "d/b", "d/sub/a", "d/sub/z"}));
}

TEST_F(RestorePointTest, LinkLoopEndsTheWalk) {
  const std::string file = Put("d/f", "f");
  ASSERT_EQ(::symlink("..", (root_ / "d/up").c_str()), 0);    // back to the root, and so into d
  ASSERT_EQ(::symlink(".", (root_ / "d/self").c_str()), 0);
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"."}));
  EXPECT_EQ(Pairs(Backups), (Recorded{{file, file + kSuffix}}));
}

// Special files take their error path at once: a pipe is never opened.
TEST_F(RestorePointTest, NamedPipeFailsWithNilCause) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  const Error err = CreateRestorePoint("tx", Root(), {"pipe"});
  EXPECT_EQ(err.Text(), "Internal | Operational | KSBackupError: Unable to perform backup opration on " +
                            (root_ / "pipe") + " : Error : <nil>");
  EXPECT_TRUE(Backups.empty());
}

TEST_F(RestorePointTest, FirstFailureStopsButKeepsWhatWasRecorded) {
  const std::string first = Put("d/1", "1");
  ASSERT_EQ(::mkfifo((root_ / "d/2").c_str(), 0600), 0);
  Put("d/3", "3");
  Put("later", "l");
  const Error err = CreateRestorePoint("tx", Root(), {"d", "later"});
  EXPECT_NE(err.Text().find("Unable to perform backup opration on " + (root_ / "d/2")), std::string::npos);
  EXPECT_EQ(Pairs(Backups), (Recorded{{first, first + kSuffix}}));
  EXPECT_FALSE(std::filesystem::exists(root_ / "later" + kSuffix));
}

TEST_F(RestorePointTest, DanglingLinks) {
  ASSERT_EQ(::symlink("nowhere", (root_ / "entry").c_str()), 0);
  std::filesystem::create_directories(root_ / "d");
  ASSERT_EQ(::symlink("nowhere", (root_ / "d/inner").c_str()), 0);
  // As an entry it does not exist; inside a walked directory it has no type.
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"entry"}));
  const Error err = CreateRestorePoint("tx", Root(), {"d"});
  EXPECT_TRUE(err.Text().starts_with("FileSystem | FileNotFound | KSBackupFileTypeError: Provided " +
                                     (root_ / "d/inner") + " is not file or directory : Error : KSCheckFileTypeError"))
      << err.Text();
  EXPECT_TRUE(Backups.empty());
}

TEST_F(RestorePointTest, UnlistableDirectory) {
  const std::string file = Put("plain", "p");
  const Error err = processDirectory("tx", Root(), file);
  EXPECT_EQ(err.Text(), "FileSystem | AccessDenied | KSBackupReadDirError: failed to read directory " + file +
                            "; error open " + file + ": not a directory");
}

TEST_F(RestorePointTest, CopyFailureRecordsNothing) {
  const std::string file = Put("f", "f");
  ScopedOverride copy(files::CopyFile, [](std::string_view, const std::string&, const std::string&) {
    return Errorf("disk full");
  });
  const Error err = CreateRestorePoint("tx", Root(), {"f"});
  EXPECT_EQ(err.Text(), "KSCopyBackupFileError: failed File copy from " + file + " to " + file + kSuffix +
                            "; error disk full");
  EXPECT_TRUE(Backups.empty());
}

TEST_F(RestorePointTest, DestroyDeletesTheCopies) {
  const std::string a = Put("a", "a");
  const std::string b = Put("b", "b");
  ASSERT_NO_ERROR(CreateRestorePoint("tx", Root(), {"a", "b"}));
  std::filesystem::remove(b + kSuffix);  // a copy that is gone counts as deleted
  ASSERT_NO_ERROR(DestroyRestorePoint("tx", {}));
  EXPECT_FALSE(std::filesystem::exists(a + kSuffix));
  EXPECT_EQ(ReadText(a), "a");
  EXPECT_EQ(ReadText(b), "b");
}

TEST_F(RestorePointTest, DestroyFoldsEveryFailure) {
  Backups = {{"a", "a.BK"}, {"b", "b.BK"}, {"c", "c.BK"}};
  std::vector<std::string> attempted;
  ScopedOverride remove(files::RemoveFile, [&](std::string_view, const std::string& path) {
    attempted.push_back(path);
    return Errorf("cannot remove %s", path);
  });
  const Error err = DestroyRestorePoint("tx", {});
  EXPECT_EQ(attempted, (std::vector<std::string>{"a.BK", "b.BK", "c.BK"}));
  EXPECT_EQ(err.Text(),
            "KSDestroyRestorePointError : KSDestroyRestorePointError : cannot remove a.BK \n\n Unable to destroy "
            "restore point for {b b.BK} : Error : cannot remove b.BK \n\n Unable to destroy restore point for {c c.BK} "
            ": Error : cannot remove c.BK");
  EXPECT_NE(log_.Text().find("KSDestroyRestorePointError KSDestroyRestorePointError : Unable to destroy restore "
                             "point for {a a.BK} : Error : cannot remove a.BK"),
            std::string::npos);
}

TEST_F(RestorePointTest, ResetEmptiesAllFourLists) {
  Backups = {{"a", "b"}};
  Renames = {{"c", "d"}};
  NewFiles = {"e"};
  Services = {{"s", "Stop"}};
  ResetRestorePoint();
  EXPECT_TRUE(Backups.empty() && Renames.empty() && NewFiles.empty() && Services.empty());
}

}  // namespace
}  // namespace kestrane::recovery
