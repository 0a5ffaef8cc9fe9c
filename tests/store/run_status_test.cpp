/*
 * Tests the run status steps: reading the manifest version in progress and choosing one among
 * several, setting the program's flag in kestrane_statuses, and raising that flag when a file
 * operation touches a core file. The fixture redirects NewStatusDBService to a factory over
 * dbPath_, records every wait and collects the log. Each connection step follows the retry
 * pattern, so opening, closing and each update or read add their waits of 0, 7 and 14 as they
 * fail, and one success adds only 0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/log/writer.h"
#include "store/core_files.h"
#include "settings/config.h"
#include "store/run_status.h"
#include "store_test_util.h"
#include "tests/support/log_capture.h"

namespace kestrane::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::SleepRecorder;
using testing::StatusDBTest;

// Every database step of the run status goes to the test database; waits are recorded and log
// lines collected.
class RunStatusTest : public StatusDBTest {
 protected:
  // Inserts a manifest row through the agent connection; the default status is the in-progress one
  // the lookup searches for.
  void AddManifest(std::string version, std::string status = std::string(kInProgress), std::string tx = "") {
    InstallationStatus row;
    row.Version = std::move(version);
    row.Status = std::move(status);
    row.TransactionID = std::move(tx);
    ASSERT_NO_ERROR(Agent().Insert(row));
  }

  // Reads only the 'Kestrane' row, so rows of other applications never affect it.
  std::string Flag() { return Agent().Scalar("SELECT in_progress FROM kestrane_statuses WHERE application_name = 'Kestrane'"); }

  std::string dbPath_ = DBPath();
  // The lambda captures this and reads dbPath_ at each call, not at construction, which lets a
  // test change dbPath_ after the fixture is built.
  ScopedOverride<decltype(store::NewStatusDBService)> database_{
      store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> { return NewService(dbPath_); }};
  SleepRecorder sleeps_;
  testing::LogCapture logs_;
};

// --- the manifest version in progress -----------------------------------------------------

TEST_F(RunStatusTest, NoVersionInProgressIsAnEmptyRecord) {
  // Only a finished manifest, so no row is in progress and the result is an empty record, not an
  // error.
  AddManifest("1.0", "INSTALL_SUCCESS");
  Result<InstallationStatus> status = GetInstallationStatus();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->Version, "");
}

TEST_F(RunStatusTest, ASingleRowIsReturnedAsItIs) {
  // A single in-progress row is returned as it is, even with a version that is not a number, and
  // nothing is logged since no choice is made.
  AddManifest("abc", "INPROGRESS", "tx-abc");
  AddManifest("9.0", "INSTALL_SUCCESS");
  Result<InstallationStatus> status = GetInstallationStatus();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->Version, "abc");
  EXPECT_EQ(status->TransactionID, "tx-abc");
  EXPECT_EQ(logs_.Text(), "");
}

TEST_F(RunStatusTest, SeveralRowsChooseTheHighestVersion) {
  // 1.0.9 and 1.0.10 are in progress; 2.0 failed and is no candidate. 1.0.10 wins (1010 against
  // 109, see the choice cases below).
  AddManifest("1.0.9");
  AddManifest("1.0.10", "INPROGRESS", "tx-1010");
  AddManifest("2.0", "INSTALL_FAILURE");
  Result<InstallationStatus> status = GetInstallationStatus();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->Version, "1.0.10");
  EXPECT_EQ(status->TransactionID, "tx-1010");
}

TEST_F(RunStatusTest, AFileThatCannotBeOpenedFailsAfterThreeAttempts) {
  // The factory reads dbPath_ at each call, so this points the lookup at a file under a missing
  // directory.
  dbPath_ = tmp_.File("missing/agent_packages_status.db");
  Result<InstallationStatus> status = GetInstallationStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "Connection to sqlite failed : failed to initilaize database connection for config : &{DBName:" +
                                       dbPath_ + "} with error : unable to open database file");
  // Three failed open attempts, each preceded by its wait.
  EXPECT_THAT(sleeps_.Waits(), ElementsAre(0, 7, 14));
}

TEST_F(RunStatusTest, AFailedReadIsReported) {
  // The connection opens, but every read fails on the dropped table.
  ASSERT_NO_ERROR(Agent().Exec("DROP TABLE installation_statuses"));
  Result<InstallationStatus> status = GetInstallationStatus();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "Could not get packages to install. Err: no such table: installation_statuses");
  EXPECT_THAT(sleeps_.Waits(), ElementsAre(0, 0, 7, 14, 0));  // open, three reads, close
}

// One case of ChooseActiveManifest: the versions in row order, each row's TransactionID being its
// index, and the versions that must appear in the log as unreadable.
struct Choice {
  std::vector<std::string> versions;
  std::string chosen;  // the TransactionID of the chosen row; empty: an empty record
  std::vector<std::string> logged;
};

TEST_F(RunStatusTest, ChoiceAmongSeveralVersions) {
  // The cases fit a rule where dots are removed and the rest is read as a signed 64-bit integer,
  // the largest above 0 winning: 1.0.10 is 1010 and beats 1.1.0 at 110, 2.0 and 20 are both 20 and
  // the earlier row stays, +1.2 is 12 against 11, and 0.0.1 is 1 against 0. A version of 0 or
  // below never wins, so 0 or negatives alone give an empty record. Text, an empty version and a
  // number past 9223372036854775807 are logged and passed over.
  const Choice cases[] = {
      {{"1.0.9", "1.0.10"}, "1", {}},
      {{"1.1.0", "1.0.10"}, "1", {}},
      {{"2.0", "20"}, "0", {}},
      {{"abc", "1.0"}, "1", {"abc"}},
      {{"1.0", "abc"}, "0", {"abc"}},
      {{"0", "abc"}, "", {"abc"}},
      {{"1.0", "1.0x", "", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"}, "0", {"1.0x", "", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"}},
      {{"9223372036854775807", "9223372036854775808"}, "0", {"9223372036854775808"}},
      {{"-5", "1"}, "1", {}},
      {{"-5", "-3"}, "", {}},
      {{"+1.2", "1.1"}, "0", {}},
      {{"0", "0.0.1"}, "1", {}},
      {{}, "", {}},
  };
  for (const Choice& c : cases) {
    SCOPED_TRACE(Sprintf("%v", c.versions));
    testing::LogCapture logs;
    std::vector<InstallationStatus> records;
    for (size_t i = 0; i < c.versions.size(); ++i) {
      // The index as TransactionID is how each case names the row it expects.
      records.emplace_back();
      records.back().Version = c.versions[i];
      records.back().TransactionID = std::to_string(i);
    }
    const InstallationStatus chosen = ChooseActiveManifest(records);
    EXPECT_EQ(chosen.TransactionID, c.chosen);
    // No chosen ID means the default record, so Version must be empty too.
    if (c.chosen.empty()) { EXPECT_EQ(chosen.Version, ""); }
    for (const std::string& version : c.logged)
      EXPECT_THAT(logs.Text(), HasSubstr("Manifest Version is not number. Versio : " + version + " : Error : parsing"));
    // Without unreadable versions the choice writes no log at all.
    if (c.logged.empty()) { EXPECT_EQ(logs.Text(), ""); }
  }
}

TEST_F(RunStatusTest, AVersionThatIsNotANumberIsLoggedWithTheParseErrorAsCode) {
  InstallationStatus unreadable;
  unreadable.Version = "a.b";
  // Two rows force the path that chooses among several; the expected text has the parse error for
  // the dot-free "ab" ahead of the message and again at its end.
  ChooseActiveManifest({unreadable, unreadable});
  EXPECT_THAT(logs_.Text(), HasSubstr("handleMoreThenOneActiveManifest"));
  EXPECT_THAT(logs_.Text(), HasSubstr("parsing \"ab\": invalid syntax Manifest Version is not number. Versio : a.b : "
                                       "Error : parsing \"ab\": invalid syntax"));
}

// --- the run flag ---------------------------------------------------------------------------

TEST_F(RunStatusTest, UpdateStatusWritesOnlyTheProgramsRow) {
  // A second application's row checks that only the 'Kestrane' row changes and AgentCore keeps 7.
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 0), ('AgentCore', 7)"));
  EXPECT_NO_ERROR(updateStatus("tx", 2));
  EXPECT_EQ(Dump("kestrane_statuses"), (std::vector<std::vector<std::string>>{{"Kestrane", "2"}, {"AgentCore", "7"}}));
}

TEST_F(RunStatusTest, UpdateStatusFailures) {
  EXPECT_NO_ERROR(updateStatus("tx", 2));  // no "Kestrane" row: nothing to change
  ASSERT_NO_ERROR(Agent().Exec("DROP TABLE kestrane_statuses"));
  // With the table gone the SQL error comes back under the set-error prefix; a file that cannot be
  // opened gives the connection-error prefix instead.
  EXPECT_EQ(updateStatus("tx", 2).Text(),
            "KSUpdateStatusSetError : Could not update packages status. Err: no such table: kestrane_statuses");
  // Redirects the factory, so the next call fails at the connection.
  dbPath_ = tmp_.File("missing/db");
  EXPECT_THAT(updateStatus("tx", 2).Text(),
              ::testing::StartsWith("KSUpdateStatusConnectionError : Connection to sqlite failed. failed to initilaize"));
}

// The configuration's default fragments.
const std::vector<std::string> kCoreFiles = settings::Config{}.CoreFileList;

// Builds a File operation; its name and installation path are what the core-file check reads.
model::Operation Op(std::string name, std::string path) {
  model::Operation op;
  op.Type = "File";
  op.Name = std::move(name);
  op.InstallationPath = std::move(path);
  return op;
}

TEST_F(RunStatusTest, CoreFileOperationsRaiseTheFlagOnce) {
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 0)"));
  EXPECT_NO_ERROR(markInProgressIfCoreFile("tx", Op("AgentCore.cfg", "/opt/x/conf"), kCoreFiles));  // case-sensitive
  EXPECT_EQ(Flag(), "0");
  // The installation path holds a core-file fragment, so the flag goes to 2 and the marker is set.
  EXPECT_NO_ERROR(markInProgressIfCoreFile("tx", Op("bin", "/opt/x/agentcore/bin"), kCoreFiles));
  EXPECT_EQ(Flag(), "2");
  EXPECT_TRUE(CoreFileMarked());
  EXPECT_THAT(logs_.Text(), HasSubstr("Updating status in sqlite -> Inprogress"));

  // The flag is reset by hand; after a successful mark, a later core file does not write it again.
  ASSERT_NO_ERROR(Agent().Exec("UPDATE kestrane_statuses SET in_progress = 0"));
  EXPECT_NO_ERROR(markInProgressIfCoreFile("tx", Op("platform_agent_core_cfg.json", "config"), kCoreFiles));
  EXPECT_EQ(Flag(), "0");  // written once per process
}

TEST_F(RunStatusTest, AFailedMarkIsReturnedAndTheNextCoreFileTriesAgain) {
  ASSERT_NO_ERROR(Agent().Exec("DROP TABLE kestrane_statuses"));
  // The failed write comes back wrapped in a further prefix, and the marker stays unset so the
  // next core file tries again.
  EXPECT_EQ(markInProgressIfCoreFile("tx", Op("platform_agent_schedule_cfg.json", ""), kCoreFiles).Text(),
            "KSProcessIfCoreFileUpdateError : KSUpdateStatusSetError : Could not update packages status. Err: no "
            "such table: kestrane_statuses");
  EXPECT_FALSE(CoreFileMarked());

  // Recreating the schema brings back the table the mark needs.
  ASSERT_NO_ERROR(Agent().CreateSchema());
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 0)"));
  EXPECT_NO_ERROR(markInProgressIfCoreFile("tx", Op("agentcore", ""), kCoreFiles));
  EXPECT_TRUE(CoreFileMarked());
  EXPECT_EQ(Flag(), "2");
}

TEST_F(RunStatusTest, TheFragmentsAreTheConfigurations) {
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 0)"));
  // An empty fragment list matches nothing, not even a name that matches the defaults.
  EXPECT_NO_ERROR(markInProgressIfCoreFile("tx", Op("agentcore", "agentcore"), {}));
  EXPECT_EQ(Flag(), "0");
  // Matched through the installation path, though the name holds no fragment.
  EXPECT_NO_ERROR(markInProgressIfCoreFile("tx", Op("x", "/opt/watchdog/cfg"), {"watchdog"}));
  EXPECT_EQ(Flag(), "2");
}

TEST_F(RunStatusTest, RunCompleteLowersTheFlag) {
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 2)"));
  markRunComplete("tx-9");
  // Completion writes 1.
  EXPECT_EQ(Flag(), "1");
  EXPECT_THAT(logs_.Text(), HasSubstr("tx-9"));
  EXPECT_THAT(logs_.Text(), HasSubstr("Updating status in sqlite -> Complete"));
  // The first try succeeded, so the 2-second pause before a second try never came.
  EXPECT_THAT(sleeps_.Waits(), Not(::testing::Contains(2)));
}

TEST_F(RunStatusTest, RunCompleteTriesOnceMoreAfterTwoSeconds) {
  ASSERT_NO_ERROR(Agent().Exec("DROP TABLE kestrane_statuses"));
  // The table comes back during the 2-second pause, so the second try succeeds.
  SleepRecorder sleeps([this](clock::Duration wait) {
    if (wait == std::chrono::seconds(2)) {
      EXPECT_NO_ERROR(Agent().CreateSchema());
      EXPECT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 2)"));
    }
  });
  markRunComplete("tx");
  EXPECT_EQ(Flag(), "1");
  // The first try: open, three failed updates, close; the pause; the second: open, update, close.
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 0, 0, 7, 14, 0, 2, 0, 0, 0));
  // A completion that succeeds on its second try logs no completion error.
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("KSMarkKSCompleteError")));
}

TEST_F(RunStatusTest, RunCompleteThatFailsTwiceIsOnlyLogged) {
  ASSERT_NO_ERROR(Agent().Exec("DROP TABLE kestrane_statuses"));
  markRunComplete("tx");
  EXPECT_THAT(logs_.Text(), HasSubstr("KSMarkKSCompleteError"));
  EXPECT_THAT(logs_.Text(), HasSubstr("no such table: kestrane_statuses"));
  // Both tries fail in full, separated by the 2-second pause; the failure appears only in the log,
  // as markRunComplete returns nothing.
  EXPECT_THAT(sleeps_.Waits(), ElementsAre(0, 0, 0, 7, 14, 0, 2, 0, 0, 7, 14, 0));
}

}  // namespace
}  // namespace kestrane::store
