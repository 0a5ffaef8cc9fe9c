/*
 * Checks the journal that records an installation's steps to a file for rollback. Journal::Start
 * writes a header and each record call appends a checksummed line. ReadJournal parses the file
 * back into header, extracted folders, backups, changes, services and a committed flag. Damaged
 * lines are logged with their record number and skipped. Rewrite replaces the records with those
 * still owed, Continue reopens a file to append, and JournalFileName percent-encodes package names
 * into file names.
 */
#include "recovery/journal.h"

#include <gtest/gtest.h>

#include "recovery/restore_point.h"
#include "tests/files/support.h"
#include "tests/support/check_error.h"

namespace kestrane::recovery {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Paths with every byte the line format escapes, and bytes that are not UTF-8.
const std::string kOddPath = std::string("/a\tb\\n\nc\xff\xfe") + "/d";

// Each test gets a fresh temp dir whose journals subfolder Start creates. The trace-level log
// capture lets tests search for logged record errors.
class JournalTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "journals/pkg.journal"; }

  std::unique_ptr<Journal> Started() {
    // On failure it records a test failure and returns null, so callers assert non-null before
    // use.
    Result<std::unique_ptr<Journal>> started = Journal::Start(Path(), {"pkg", "3.1.0"});
    EXPECT_TRUE(started.ok()) << started.error().Text();
    return started.ok() ? std::move(*started) : nullptr;
  }

  JournalContents Read() {
    Result<JournalContents> read = ReadJournal("tx", Path());
    EXPECT_TRUE(read.ok()) << read.error().Text();
    return read.ok() ? *read : JournalContents{};
  }

  // Writes the journal's lines, then `tail` after them.
  void Append(const std::string& tail) { WriteFile(Path(), ReadFile(Path()) + tail); }

  testing::TempDir dir_;
  testing::LogCapture log_{kestrane::log::kTrace};
};

TEST_F(JournalTest, EveryRecordReadsBackAsWritten) {
  std::unique_ptr<Journal> journal = Started();
  ASSERT_NE(journal, nullptr);
  ASSERT_NO_ERROR(journal->Extracted("/dl/pkg"));
  // kOddPath carries tab, backslash, newline and non-UTF-8 bytes, so this record tests the
  // escaping round trip.
  ASSERT_NO_ERROR(journal->Backup({kOddPath, kOddPath + ".BK"}));
  // An empty second field makes this a plain addition; IsRename is false for it below.
  ASSERT_NO_ERROR(journal->Changing({"/new", "", true}));
  ASSERT_NO_ERROR(journal->Changing({kOddPath, "/renamed", false}));
  ASSERT_NO_ERROR(journal->ActingOn({"svc", "Stop"}));

  const JournalContents read = Read();
  EXPECT_TRUE(read.hasHeader);
  EXPECT_EQ(read.header.name, "pkg");
  EXPECT_EQ(read.header.manifestVersion, "3.1.0");
  EXPECT_EQ(read.extracted, std::vector<std::string>{"/dl/pkg"});
  ASSERT_EQ(read.records.backups.size(), 1u);
  EXPECT_EQ(read.records.backups[0].OldName, kOddPath);
  EXPECT_EQ(read.records.backups[0].NewName, kOddPath + ".BK");
  ASSERT_EQ(read.records.changes.size(), 2u);
  EXPECT_FALSE(read.records.changes[0].IsRename());
  EXPECT_EQ(read.records.changes[1].Path, kOddPath);
  EXPECT_EQ(read.records.changes[1].RenamedTo, "/renamed");
  EXPECT_FALSE(read.records.changes[1].Undo);
  ASSERT_EQ(read.records.services.size(), 1u);
  EXPECT_EQ(read.records.services[0].Action, "Stop");
  EXPECT_FALSE(read.committed);

  // Committing marks the file committed and leaves the journal Settled.
  ASSERT_NO_ERROR(journal->Commit(true));
  EXPECT_TRUE(Read().committed);
  EXPECT_TRUE(journal->Settled());
  EXPECT_EQ(log_.Text().find("KSJournalError"), std::string::npos) << log_.Text();
}

// What a kill, a full disk or a stray write leaves: each bad line is said and skipped, the
// rest is read.
TEST_F(JournalTest, BadLinesAreLoggedAndTheRestIsRead) {
  struct Case {
    const char* name;
    std::string inserted;  // between two good records
    std::string tail;      // after the last one
    const char* logged;
  };
  // Records count from the header as 1, so /first is 2. An inserted line becomes 3 with /second
  // after it, while a tail follows /second and is 4.
  const std::vector<Case> cases = {
      {"torn last record", "", "0badc0de new\t/half", "record 4 was cut short"},
      {"garbage", "garbage without a checksum\n", "", "record 3 is damaged and ignored: no checksum"},
      {"wrong checksum", "00000000 new\t/x\n", "", "record 3 is damaged and ignored: the checksum does not match"},
      {"binary", "", std::string("\0\xff\n", 3), "record 4 is damaged and ignored: no checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Journal> journal = Started();
    ASSERT_NO_ERROR(journal->Changing({"/first", "", true}));
    Append(c.inserted);
    // Resetting closes the first journal, so the inserted line sits before what Continue appends.
    journal.reset();
    Result<std::unique_ptr<Journal>> more = Journal::Continue(Path(), {});
    ASSERT_TRUE(more.ok());
    ASSERT_NO_ERROR((*more)->Changing({"/second", "", true}));
    Append(c.tail);

    const JournalContents read = Read();
    // Both good changes survive in every case, so a bad line neither stops the read nor swallows
    // its neighbours.
    ASSERT_EQ(read.records.changes.size(), 2u);
    EXPECT_EQ(read.records.changes[1].Path, "/second");
    EXPECT_NE(log_.Text().find(c.logged), std::string::npos) << log_.Text();
  }
}

// A record that names a path with a NUL byte is refused, its checksum good or not: the system
// would act on another path than the one named.
TEST_F(JournalTest, ARecordWithANulInAPathIsRefused) {
  std::unique_ptr<Journal> journal = Started();
  // The explicit length 12 keeps the embedded NUL that a C string would end at.
  ASSERT_NO_ERROR(journal->Changing({std::string("/etc\0/passwd", 12), "", true}));
  ASSERT_NO_ERROR(journal->Changing({"/fine", "", true}));
  const JournalContents read = Read();
  ASSERT_EQ(read.records.changes.size(), 1u);
  EXPECT_EQ(read.records.changes[0].Path, "/fine");
  // The NUL path is record 2 after the header; it is refused on reading although it was written
  // with a valid checksum.
  EXPECT_NE(log_.Text().find("record 2 is damaged and ignored: Internal | Operational | KSInvalidPathError"),
            std::string::npos)
      << log_.Text();
}

TEST_F(JournalTest, AnEmptyJournalHoldsNothing) {
  WriteFile(Path(), "");
  const JournalContents read = Read();
  EXPECT_FALSE(read.hasHeader);
  EXPECT_TRUE(read.records.empty());
  // An empty file reads as nothing, but a missing file is an error.
  EXPECT_FALSE(ReadJournal("tx", dir_ / "missing.journal").ok());
}

// A journal kept after a failed rollback holds only what is still owed; a continued one
// carries that over.
TEST_F(JournalTest, RewriteKeepsWhatIsOwedAndContinueCarriesIt) {
  std::unique_ptr<Journal> journal = Started();
  ASSERT_NO_ERROR(journal->Extracted("/dl/pkg"));
  ASSERT_NO_ERROR(journal->Backup({"/a", "/a.BK"}));
  ASSERT_NO_ERROR(journal->Changing({"/new", "", true}));
  Records owed;
  owed.backups = {{"/a", "/a.BK"}};
  // Rewrite keeps the header and extracted folder but replaces the records with owed, dropping the
  // change. Nothing was committed, so the journal is not Settled.
  ASSERT_NO_ERROR(journal->Rewrite(owed));
  EXPECT_FALSE(journal->Settled());

  JournalContents read = Read();
  EXPECT_EQ(read.header.name, "pkg");
  EXPECT_EQ(read.extracted, std::vector<std::string>{"/dl/pkg"});
  EXPECT_EQ(read.records.backups.size(), 1u);
  EXPECT_TRUE(read.records.changes.empty());

  Result<std::unique_ptr<Journal>> continued = Journal::Continue(Path(), read);
  ASSERT_TRUE(continued.ok());
  files::LocalFileSystem fileSystem;
  // A restore point built on the continued journal starts with the carried-over backup.
  RestorePoint point(fileSystem, continued->get());
  EXPECT_EQ(point.Backups().size(), 1u);  // owed still
  ASSERT_NO_ERROR(point.ActingOnService("svc", "Start"));
  EXPECT_EQ(Read().records.services.size(), 1u);
  // Stopping before any change leaves only what was carried over.
  ASSERT_NO_ERROR(point.Abandon("tx"));
  read = Read();
  // Abandon drops the service record added after Continue but keeps the carried backup.
  EXPECT_EQ(read.records.backups.size(), 1u);
  EXPECT_TRUE(read.records.services.empty());
}

TEST_F(JournalTest, RemoveTakesTheFileAway) {
  std::unique_ptr<Journal> journal = Started();
  ASSERT_NO_ERROR(journal->Changing({"/new", "", true}));
  // Remove deletes only the file; the journals folder stays.
  ASSERT_NO_ERROR(journal->Remove());
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_TRUE(fs::is_directory(dir_ / "journals"));
}

TEST(JournalFileName, KeepsPlainNamesAndEncodesTheRest) {
  EXPECT_EQ(JournalFileName("monitor-agent_2"), "monitor-agent_2.journal");
  // Letters, digits, dash and underscore stay as they are; slash, dot and NUL become %XX in
  // upper-case hex, so a package name cannot form a path.
  EXPECT_EQ(JournalFileName("a/../b"), "a%2F%2E%2E%2Fb.journal");
  EXPECT_EQ(JournalFileName(std::string("x\0y", 3)), "x%00y.journal");
  EXPECT_EQ(JournalFileName(""), ".journal");
  // The given root is used as it stands, without being cleaned, and kestrane/journals is added
  // under it.
  EXPECT_EQ(JournalFolderOf("../"), "../kestrane/journals");
}

}  // namespace
}  // namespace kestrane::recovery
