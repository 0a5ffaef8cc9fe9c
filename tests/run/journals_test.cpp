#include "run/journals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "recovery/restore_point.h"
#include "tests/run/driver_fixture.h"
#include "tests/support/test_files.h"

namespace kestrane::run {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::WriteFile;

// What a run that was killed in the middle of a package leaves: its journal, and the tree as
// the package left it.
class JournalsTest : public DriverTest {
 protected:
  std::string Folder() const { return recovery::JournalFolderOf(root_); }
  std::string JournalOf(const std::string& name) const { return Folder() + "/" + recovery::JournalFileName(name); }
  std::string Agent(const std::string& relative) const { return root_ + "/" + relative; }

  // A journal of package `name` that a dead run left, with its extraction folder, a saved file,
  // a new file, a rename and a stopped service, and the tree as the dead run changed it.
  void LeaveDeadRun(const std::string& name) {
    Result<std::unique_ptr<recovery::Journal>> journal = recovery::Journal::Start(JournalOf(name), {name, "1.0"});
    ASSERT_TRUE(journal.ok()) << journal.error().Text();
    recovery::Journal& j = **journal;
    ASSERT_NO_ERROR(j.Extracted(Extraction(name)));
    WriteFile(Extraction(name) + "/manifest.json", "{}");
    WriteFile(Agent("conf/app.conf"), "changed by the package");
    WriteFile(Agent("conf/app.conf.BK"), "original");
    ASSERT_NO_ERROR(j.Backup({Agent("conf/app.conf"), Agent("conf/app.conf.BK")}));
    ASSERT_NO_ERROR(j.ActingOn({"monitor-agent", "Stop"}));
    ASSERT_NO_ERROR(j.Changing({Agent("bin"), "", true}));
    WriteFile(Agent("bin/new.bin"), "new");
    ASSERT_NO_ERROR(j.Changing({Agent("app.log"), Agent("app.log.1"), true}));
    WriteFile(Agent("app.log.1"), "old log");
  }

  // An extraction folder that a finished package removes: below the platform folder.
  std::string Extraction(const std::string& name) const { return tmp_.File("Ovandrelith/downloads/" + name); }

  std::string Status(const std::string& name) {
    Result<std::vector<std::vector<std::string>>> rows =
        agent_->Rows("SELECT status FROM package_installation_statuses WHERE name = '" + name + "'");
    return rows.ok() && !rows->empty() ? rows->front().front() : "<none>";
  }
};

TEST_F(JournalsTest, ADeadRunIsRolledBackAndItsJournalAndFolderGo) {
  AddPackage("pkg", "tool", store::kFailure);
  LeaveDeadRun("pkg");

  RecoverJournals("tx", run_, *processing_);

  EXPECT_EQ(ReadFile(Agent("conf/app.conf")), "original");
  EXPECT_FALSE(fs::exists(Agent("conf/app.conf.BK")));
  EXPECT_FALSE(fs::exists(Agent("bin")));
  EXPECT_EQ(ReadFile(Agent("app.log")), "old log");
  EXPECT_THAT(events_, ElementsAre("Start monitor-agent"));
  EXPECT_FALSE(fs::exists(Extraction("pkg")));
  EXPECT_FALSE(fs::exists(JournalOf("pkg")));
  EXPECT_EQ(Status("pkg"), "FAILURE");  // the package runs again, as after any failure
  EXPECT_THAT(Logs(), HasSubstr("Restore : Restore package pkg"));
}

// A journal whose rollback fails keeps what it could not undo and says so in the row; the next
// run tries again. A journal whose package has no row is rolled back all the same.
TEST_F(JournalsTest, AFailedRollbackKeepsTheJournalAndRecordsTheFailure) {
  AddPackage("pkg", "tool", store::kFailure);
  LeaveDeadRun("pkg");
  LeaveDeadRun("orphan");
  serviceFailures_["Start"] = 2;

  RecoverJournals("tx", run_, *processing_);

  EXPECT_EQ(Status("pkg"), "RESTORE_FAILURE");
  EXPECT_THAT(Logs(), HasSubstr("orphan (manifest version 1.0) failed, and its status row cannot be written: the "
                                "package has no status row"));
  Result<recovery::JournalContents> kept = recovery::ReadJournal("tx", JournalOf("pkg"));
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->records.backups.empty() && kept->records.changes.empty());
  EXPECT_THAT(kept->records.services, ::testing::SizeIs(1));
  EXPECT_EQ(ReadFile(Agent("conf/app.conf")), "original");

  RecoverJournals("tx", run_, *processing_);
  EXPECT_FALSE(fs::exists(JournalOf("pkg")));
  EXPECT_FALSE(fs::exists(JournalOf("orphan")));
}

// A package that committed keeps its changes; leftovers of a cut-short rewrite go.
TEST_F(JournalsTest, ACommittedJournalUndoesNothing) {
  LeaveDeadRun("pkg");
  {
    Result<std::unique_ptr<recovery::Journal>> journal = recovery::Journal::Continue(JournalOf("pkg"), {});
    ASSERT_TRUE(journal.ok());
    ASSERT_NO_ERROR((*journal)->Commit(false));
  }
  WriteFile(Folder() + "/.pkg.journal.tmp-12", "a rewrite cut short");

  RecoverJournals("tx", run_, *processing_);

  EXPECT_EQ(ReadFile(Agent("bin/new.bin")), "new");
  EXPECT_EQ(ReadFile(Agent("conf/app.conf")), "changed by the package");
  EXPECT_THAT(events_, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(Extraction("pkg")));
  EXPECT_TRUE(fs::is_empty(Folder()));
}

// A power loss can take the commit record that was not flushed; the package's row, written after
// it, still says the package stands.
TEST_F(JournalsTest, AJournalWhosePackageRowRecordsSuccessUndoesNothing) {
  AddPackage("pkg", "tool", store::kInstallSuccess);
  LeaveDeadRun("pkg");

  RecoverJournals("tx", run_, *processing_);

  EXPECT_EQ(ReadFile(Agent("bin/new.bin")), "new");
  EXPECT_THAT(events_, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(JournalOf("pkg")));
}

TEST_F(JournalsTest, ADamagedJournalIsLoggedAndWhatCanBeReadIsUndone) {
  fs::create_directories(Folder());
  WriteFile(JournalOf("pkg"), std::string("garbage\0\n", 9));
  WriteFile(Agent("bin/new.bin"), "new");
  {
    Result<std::unique_ptr<recovery::Journal>> journal = recovery::Journal::Continue(JournalOf("pkg"), {});
    ASSERT_TRUE(journal.ok());
    ASSERT_NO_ERROR((*journal)->Changing({Agent("bin"), "", true}));
  }
  WriteFile(JournalOf("pkg"), ReadFile(JournalOf("pkg")) + "0123");  // torn

  RecoverJournals("tx", run_, *processing_);

  EXPECT_FALSE(fs::exists(Agent("bin")));
  EXPECT_FALSE(fs::exists(JournalOf("pkg")));
  EXPECT_THAT(Logs(), HasSubstr("names no package"));
  EXPECT_THAT(Logs(), HasSubstr("record 1 is damaged and ignored"));
  EXPECT_THAT(Logs(), HasSubstr("record 3 was cut short"));
}

// A journal written when a path was a file, read when it is a folder (or the reverse): what
// cannot be moved back is kept and recorded, never a crash, and the rest is undone.
TEST_F(JournalsTest, APathThatChangedItsKindIsHandled) {
  AddPackage("pkg", "tool", store::kFailure);
  LeaveDeadRun("pkg");
  fs::remove(Agent("conf/app.conf"));
  WriteFile(Agent("conf/app.conf/inside"), "a folder where the saved file was");
  fs::remove_all(Agent("bin"));
  WriteFile(Agent("bin"), "a file where the new folder was");

  RecoverJournals("tx", run_, *processing_);

  EXPECT_FALSE(fs::exists(Agent("bin")));
  EXPECT_EQ(ReadFile(Agent("app.log")), "old log");
  EXPECT_EQ(Status("pkg"), "RESTORE_FAILURE");
  Result<recovery::JournalContents> kept = recovery::ReadJournal("tx", JournalOf("pkg"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->records.backups.size(), 1u);
  EXPECT_TRUE(kept->records.changes.empty() && kept->records.services.empty());
}

// A package whose earlier rollback could not finish goes on with that journal: its own
// rollback undoes what was owed as well.
TEST_F(JournalsTest, APackageGoesOnWithAJournalItCouldNotRollBack) {
  AddPackage("pkg", "tool", store::kRestoreFailure);
  LeaveDeadRun("pkg");
  serviceFailures_["Start"] = 1;
  store::PackageInstallationStatus record;
  record.Name = "pkg";
  record.ManifestVersion = "1.0";

  files::LocalFileSystem fileSystem;
  Result<std::unique_ptr<recovery::Journal>> journal =
      OpenPackageJournal(fileSystem, *processing_, "tx", run_, record);
  ASSERT_TRUE(journal.ok()) << journal.error().Text();
  EXPECT_EQ((*journal)->Carried().services.size(), 1u);
  ClosePackageJournal("tx", **journal);
  EXPECT_TRUE(fs::exists(JournalOf("pkg")));  // not settled: it stays

  journal = OpenPackageJournal(fileSystem, *processing_, "tx", run_, record);
  ASSERT_TRUE(journal.ok());
  EXPECT_TRUE((*journal)->Carried().empty());  // the second rollback finished it
  ASSERT_NO_ERROR((*journal)->Commit(false));
  ClosePackageJournal("tx", **journal);
  EXPECT_FALSE(fs::exists(JournalOf("pkg")));
}

}  // namespace
}  // namespace kestrane::run
