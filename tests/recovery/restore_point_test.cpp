#include "recovery/restore_point.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "common/os/tree.h"
#include "common/seam.h"
#include "files/file_system.h"
#include "engine/restore.h"
#include "tests/files/support.h"
#include "tests/support/check_error.h"

namespace kestrane::recovery {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kSuffix = ".1.2.3.BK";

// The local file system, but for the copies and removals that a test makes fail.
class FaultyFileSystem : public files::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  std::function<Error(const std::string& destination)> copy;  // none: the real copy
  std::function<Error(const std::string& path)> remove;       // none: the real removal

  Error CopyFile(std::string_view context, const std::string& source, const std::string& destination) override {
    return copy ? copy(destination) : FileSystemWrapper::CopyFile(context, source, destination);
  }
  Error RemoveFile(std::string_view context, const std::string& path) override {
    return remove ? remove(path) : FileSystemWrapper::RemoveFile(context, path);
  }
};

class RestorePointTest : public ::testing::Test {
 protected:

  // A file below the agent root, written with `text`.
  std::string Put(const std::string& name, const std::string& text) {
    WriteFile(root_ / name, text);
    return root_ / name;
  }
  std::string Root() const { return root_.Path().string(); }
  Error Create(const std::vector<std::string>& entries) { return point_.Create("tx", Root(), entries, kSuffix); }
  const std::vector<BackupFile>& Backups() const { return point_.Backups(); }

  testing::TempDir root_;
  files::LocalFileSystem local_;
  FaultyFileSystem fileSystem_{local_};
  RestorePoint point_{fileSystem_};
  testing::LogCapture log_{kestrane::log::kTrace};

 private:
};

using Recorded = std::vector<std::pair<std::string, std::string>>;

// The names in a folder, sorted.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  Result<std::vector<std::string>> names = os::ListDirectory(folder.string());
  return names.ok() ? *names : std::vector<std::string>{"<unlistable>"};
}

Recorded Pairs(const std::vector<BackupFile>& list) {
  Recorded out;
  for (const BackupFile& record : list) out.emplace_back(record.OldName, record.NewName);
  return out;
}

TEST_F(RestorePointTest, CopiesAFileBesideItAndRecordsIt) {
  const std::string file = Put("config/x.json", std::string("{\"a\":1}\0\xff", 9));
  ::chmod(file.c_str(), 0640);
  ASSERT_NO_ERROR(Create({"config/x.json"}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{file, file + kSuffix}}));
  EXPECT_EQ(ReadFile(file + kSuffix), ReadFile(file));
  EXPECT_EQ(testing::ModeOf(file + kSuffix), 0640u);
  EXPECT_NE(log_.Text().find("File copy from " + file + " to " + file + kSuffix), std::string::npos);
}

TEST_F(RestorePointTest, JoinsEntriesCleanly) {
  const std::string file = Put("a/b.txt", "b");
  ASSERT_NO_ERROR(point_.Create("tx", Root() + "/", {"./a//x/../b.txt"}, kSuffix));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{file, file + kSuffix}}));
}

TEST_F(RestorePointTest, MissingEntryIsLoggedAndSkipped) {
  const std::string kept = Put("kept", "k");
  ASSERT_NO_ERROR(Create({"gone", "kept"}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{kept, kept + kSuffix}}));
  EXPECT_NE(log_.Text().find("KSBackupFileTypeError Path " + Root() + "/gone does not exist"), std::string::npos);
}

// The copy of an earlier, interrupted attempt holds the file as it was before that attempt: it
// is recorded, not made again, so a rollback puts the original back and a success removes it.
TEST_F(RestorePointTest, ExistingCopyOfAnEarlierAttemptIsKeptAndRecorded) {
  const std::string file = Put("f", "new");
  Put(std::string("f") + kSuffix, "old copy");
  ASSERT_NO_ERROR(Create({"f"}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{file, file + kSuffix}}));
  EXPECT_EQ(ReadFile(file + kSuffix), "old copy");
  EXPECT_NE(log_.Text().find("File " + file + kSuffix + " already exists, dont copy"), std::string::npos);
  ASSERT_NO_ERROR(point_.Destroy("tx"));
  EXPECT_FALSE(std::filesystem::exists(file + kSuffix));
}

// Entries that overlap record each copy once; a second record would fail to move back.
TEST_F(RestorePointTest, OverlappingEntriesRecordEachCopyOnce) {
  const std::string a = Put("d/a", "a");
  const std::string b = Put("d/sub/b", "b");
  ASSERT_EQ(::symlink("d", (root_ / "link1").c_str()), 0);
  ASSERT_EQ(::symlink("d", (root_ / "link2").c_str()), 0);
  ASSERT_NO_ERROR(Create({"d", "d/sub", "d", "d/sub/b", "link1", "link2"}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{a, a + kSuffix}, {b, b + kSuffix}}));

  Put("d/a", "changed");
  std::vector<BackupFile> owed;
  EXPECT_NO_ERROR(engine::combineErrors(engine::restoreBackups(fileSystem_, "tx", Backups(), owed), nullptr));
  EXPECT_EQ(ReadFile(a), "a");
}

TEST_F(RestorePointTest, DirectoryWithCopyOfEarlierAttemptRecordsOnce) {
  const std::string conf = Put("d/a.conf", "current");
  Put(std::string("d/a.conf") + kSuffix, "earlier");
  ASSERT_NO_ERROR(Create({"d"}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{conf, conf + kSuffix}}));
  EXPECT_EQ(ReadFile(conf + kSuffix), "earlier");
  EXPECT_FALSE(std::filesystem::exists(conf + kSuffix + kSuffix));
}

TEST_F(RestorePointTest, CopyAloneGivesItsSavedFileByCuttingTheSuffix) {
  const std::string copy = Put(std::string("d/log2") + kSuffix, "x");
  ASSERT_NO_ERROR(Create({"d"}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{root_ / "d/log2", copy}}));
  EXPECT_NE(log_.Text().find("This is a backup file " + copy + ", don't create another copy"), std::string::npos);
}

TEST_F(RestorePointTest, DirectoryIsWalkedInByteOrderWithSubdirectories) {
  for (const char* name : {"d/b", "d/B", "d/sub/z", "d/sub/a", "d/a"}) Put(name, name);
  ASSERT_NO_ERROR(Create({"d"}));
  std::vector<std::string> saved;
  for (const BackupFile& record : Backups()) {
    saved.push_back(record.OldName.substr(Root().size() + 1));
    EXPECT_EQ(record.NewName, record.OldName + kSuffix);
    EXPECT_EQ(ReadFile(record.NewName), ReadFile(record.OldName));
  }
  EXPECT_EQ(saved, (std::vector<std::string>{"d/B", "d/a", "d/b", "d/sub/a", "d/sub/z"}));
}

TEST_F(RestorePointTest, LinkLoopEndsTheWalk) {
  const std::string file = Put("d/f", "f");
  ASSERT_EQ(::symlink("..", (root_ / "d/up").c_str()), 0);    // back to the root, and so into d
  ASSERT_EQ(::symlink(".", (root_ / "d/self").c_str()), 0);
  ASSERT_NO_ERROR(Create({"."}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{file, file + kSuffix}}));
  // The guard's note is a detail for DEBUG, not a line of the run's INFO log.
  std::istringstream lines(log_.Text());
  int notes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("leads back into a directory being backed up") == std::string::npos) continue;
    ++notes;
    EXPECT_NE(line.find(" DEBUG "), std::string::npos) << line;
  }
  EXPECT_GT(notes, 0) << log_.Text();
}

// Special files take their error path at once: a pipe is never opened.
TEST_F(RestorePointTest, NamedPipeFailsWithItsCause) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  const Error err = Create({"pipe"});
  EXPECT_EQ(err.Text(), "Internal | Operational | KSBackupError: Unable to perform backup opration on " +
                            (root_ / "pipe") + " : Error : neither a regular file nor a directory");
  EXPECT_TRUE(Backups().empty());
}

// A restore point that cannot be whole leaves no copies of its own behind; a copy of an
// earlier attempt holds an original and stays.
TEST_F(RestorePointTest, FirstFailureStopsAndRemovesTheCopiesItMade) {
  const std::string earlier = Put("0", "0");
  Put(std::string("0") + kSuffix, "earlier");
  const std::string first = Put("d/1", "1");
  ASSERT_EQ(::mkfifo((root_ / "d/2").c_str(), 0600), 0);
  Put("d/3", "3");
  Put("later", "l");
  const Error err = Create({"0", "d", "later"});
  EXPECT_NE(err.Text().find("Unable to perform backup opration on " + (root_ / "d/2")), std::string::npos);
  EXPECT_EQ(Pairs(Backups()), (Recorded{{earlier, earlier + kSuffix}}));
  EXPECT_FALSE(std::filesystem::exists(first + kSuffix));
  EXPECT_EQ(ReadFile(earlier + kSuffix), "earlier");
  EXPECT_FALSE(std::filesystem::exists(root_ / "later" + kSuffix));
}

// A package that backs up the program's own folder (a self-update) must not roll the status
// database, the log or the lock back on failure.
TEST_F(RestorePointTest, TheProgramsOwnFilesAreNeverBackedUpOrMovedBack) {
  const std::string log = Put("kestrane/platform-kestrane.log", "live log");
  const std::string program = Put("kestrane/platform-kestrane", "binary");
  Put("kestrane/platform-kestrane-2026-12-14T04-25-34.123.log.gz", "rotated");
  Put("kestrane/platform-kestrane.lock", "");
  const std::string database = Put("db/agent_packages_status.db", "rows");
  Put("db/agent_packages_status.db-journal", "journal");
  ScopedOverride own(OwnFiles, std::vector<std::string>{root_ / "kestrane/platform-kestrane.log",
                                                        root_ / "kestrane/platform-kestrane.lock",
                                                        root_ / "kestrane/../db/agent_packages_status.db"});

  ASSERT_NO_ERROR(Create({"kestrane", "db", "db/agent_packages_status.db"}));

  EXPECT_EQ(Pairs(Backups()), (Recorded{{program, program + kSuffix}}));
  EXPECT_NE(log_.Text().find("Skipping " + database + ": the program's own files are never backed up"),
            std::string::npos);

  std::vector<BackupFile> backups = Backups();
  backups.push_back({log, log + kSuffix});  // a copy that an older build made
  Put(std::string("kestrane/platform-kestrane.log") + kSuffix, "stale log");
  std::vector<BackupFile> owed;
  EXPECT_NO_ERROR(engine::combineErrors(engine::restoreBackups(fileSystem_, "tx", backups, owed), nullptr));
  EXPECT_EQ(ReadFile(log), "live log");
  EXPECT_EQ(ReadFile(program), "binary");
}

TEST_F(RestorePointTest, DanglingLinks) {
  ASSERT_EQ(::symlink("nowhere", (root_ / "entry").c_str()), 0);
  std::filesystem::create_directories(root_ / "d");
  ASSERT_EQ(::symlink("nowhere", (root_ / "d/inner").c_str()), 0);
  // As an entry it does not exist; inside a walked directory it has no type.
  ASSERT_NO_ERROR(Create({"entry"}));
  const Error err = Create({"d"});
  EXPECT_TRUE(err.Text().starts_with("FileSystem | FileNotFound | KSBackupFileTypeError: Provided " +
                                     (root_ / "d/inner") + " is not file or directory : Error : KSCheckFileTypeError"))
      << err.Text();
  EXPECT_TRUE(Backups().empty());
}


TEST_F(RestorePointTest, CopyFailureRecordsNothing) {
  const std::string file = Put("f", "f");
  fileSystem_.copy = [](const std::string&) { return Errorf("disk full"); };
  const Error err = Create({"f"});
  EXPECT_EQ(err.Text(), "KSCopyBackupFileError: failed File copy from " + file + " to " + file + kSuffix +
                            "; error disk full");
  EXPECT_TRUE(Backups().empty());
}

// A copy is whole or absent: a later attempt of the same manifest version trusts a copy it
// finds, and a rollback moves it over the file. A copy cut short (a full disk, or the program
// killed halfway) must never stand under the copy's name.
TEST_F(RestorePointTest, ACopyCutShortNeverStandsUnderTheCopysName) {
  const std::string file = Put("f", "the original bytes");
  fileSystem_.copy = [](const std::string& destination) {
    WriteFile(destination, "the orig");
    return Errorf("disk full");
  };
  EXPECT_TRUE(Create({"f"}));
  EXPECT_FALSE(std::filesystem::exists(file + kSuffix));
  EXPECT_EQ(std::vector<std::string>{"f"}, Names(root_.Path()));
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RestorePointTest, AnUnfinishedCopyOfAnEarlierAttemptIsNeitherKeptNorBackedUp) {
  const std::string file = Put("d/f", "the original bytes");
  Put(std::string("d/f") + kSuffix + ".part", "the orig");
  ASSERT_NO_ERROR(Create({"d"}));
  EXPECT_EQ(Pairs(Backups()), (Recorded{{file, file + kSuffix}}));
  EXPECT_EQ(ReadFile(file + kSuffix), "the original bytes");
  EXPECT_EQ((std::vector<std::string>{"f", std::string("f") + kSuffix}), Names(root_.Path() / "d"));
}

TEST_F(RestorePointTest, DestroyDeletesTheCopies) {
  const std::string a = Put("a", "a");
  const std::string b = Put("b", "b");
  ASSERT_NO_ERROR(Create({"a", "b"}));
  std::filesystem::remove(b + kSuffix);  // a copy that is gone counts as deleted
  ASSERT_NO_ERROR(point_.Destroy("tx"));
  EXPECT_FALSE(std::filesystem::exists(a + kSuffix));
  EXPECT_EQ(ReadFile(a), "a");
  EXPECT_EQ(ReadFile(b), "b");
}

TEST_F(RestorePointTest, DestroyFoldsEveryFailure) {
  RestorePoint point(fileSystem_, Records{{{"a", "a.BK"}, {"b", "b.BK"}, {"c", "c.BK"}}, {}, {}});
  std::vector<std::string> attempted;
  fileSystem_.remove = [&](const std::string& path) {
    attempted.push_back(path);
    return Errorf("cannot remove %s", path);
  };
  const Error err = point.Destroy("tx");
  EXPECT_EQ(attempted, (std::vector<std::string>{"a.BK", "b.BK", "c.BK"}));
  EXPECT_EQ(err.Text(),
            "KSDestroyRestorePointError : KSDestroyRestorePointError : cannot remove a.BK \n\n Unable to destroy "
            "restore point for {b b.BK} : Error : cannot remove b.BK \n\n Unable to destroy restore point for {c c.BK} "
            ": Error : cannot remove c.BK");
  EXPECT_NE(log_.Text().find("KSDestroyRestorePointError KSDestroyRestorePointError : Unable to destroy restore "
                             "point for {a a.BK} : Error : cannot remove a.BK"),
            std::string::npos);
}

// What an operation creates is recorded before it exists, as the highest folder that does not
// exist yet; nothing for what exists (a dangling link too) or lies in a folder recorded before.
TEST_F(RestorePointTest, APathToBeCreatedIsRecordedByItsHighestMissingFolder) {
  Put("opt/existing", "e");
  ASSERT_EQ(::symlink("nowhere", (root_ / "opt/link").c_str()), 0);
  for (const char* path : {"opt/existing", "opt/link", "opt/new/deep/file", "opt/new/other", "opt//file"}) {
    ASSERT_NO_ERROR(point_.AddingPath(Root() + "/" + path));
  }
  std::vector<std::string> recorded;
  for (const Change& change : point_.Changes()) recorded.push_back(change.Path);
  EXPECT_EQ(recorded, (std::vector<std::string>{Root() + "/opt/new", Root() + "/opt/file"}));
}

// With a journal, every record is in it before its change is made, and the journal's own
// folder is never backed up.
TEST_F(RestorePointTest, WithAJournalEveryRecordIsWrittenBeforeItsChange) {
  const std::string file = Put("f", "f");
  Result<std::unique_ptr<Journal>> journal = Journal::Start(Root() + "/journals/pkg.journal", {"pkg", "1.2.3"});
  ASSERT_TRUE(journal.ok()) << journal.error().Text();
  RestorePoint point(fileSystem_, journal->get());
  ASSERT_NO_ERROR(point.Create("tx", Root(), {"."}, kSuffix));
  ASSERT_NO_ERROR(point.AddingPath(Root() + "/new"));
  ASSERT_NO_ERROR(point.Renaming(file, Root() + "/g", true));
  ASSERT_NO_ERROR(point.ActingOnService("svc", "Stop"));

  Result<JournalContents> read = ReadJournal("tx", Root() + "/journals/pkg.journal");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(Pairs(read->records.backups), (Recorded{{file, file + kSuffix}}));
  ASSERT_EQ(read->records.changes.size(), 2u);
  EXPECT_EQ(read->records.changes[0].Path, Root() + "/new");
  EXPECT_EQ(read->records.changes[1].RenamedTo, Root() + "/g");
  EXPECT_EQ(read->records.services.size(), 1u);
  EXPECT_NE(log_.Text().find("Skipping " + Root() + "/journals: the program's journals are never backed up"),
            std::string::npos);

  // A package that succeeds commits before its copies go.
  ASSERT_NO_ERROR(point.Destroy("tx"));
  read = ReadJournal("tx", Root() + "/journals/pkg.journal");
  EXPECT_TRUE(read.ok() && read->committed);
  EXPECT_FALSE(std::filesystem::exists(file + kSuffix));
  EXPECT_TRUE((*journal)->Settled());
}

}  // namespace
}  // namespace kestrane::recovery
