// Reading the status database for a look: real database files laid out by the agent core's
// schema, rows as it writes them and rows it should not have written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "status/snapshot.h"
#include "tests/store/store_test_util.h"
#include "tests/support/recording_clock.h"
#include "tests/support/test_files.h"

namespace kestrane::status {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::StatusDBTest;

// Each test writes rows through Agent() into the database at DBPath(), then reads them with
// ReadSnapshot, passing clock_ so that any lock wait is recorded rather than slept.
class SnapshotTest : public StatusDBTest {
 protected:
  testing::RecordingClock clock_;  // the lock's waits, recorded instead of slept
};

// The transaction ID is derived from the version, so a test can tell which manifest row was
// picked.
store::InstallationStatus Manifest(std::string version, std::string status) {
  store::InstallationStatus row;
  row.Version = std::move(version);
  row.Status = std::move(status);
  row.TransactionID = "tx-" + row.Version;
  return row;
}

store::PackageInstallationStatus Package(std::string version, std::string name, std::string status) {
  store::PackageInstallationStatus row;
  row.ManifestVersion = std::move(version);
  row.Name = std::move(name);
  row.Status = std::move(status);
  return row;
}

// The names of the files in `folder`.
std::vector<std::string> Files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // The names are sorted, so two listings of the same folder compare equal whatever order the
  // directory iteration gives.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}


TEST_F(SnapshotTest, AnEmptyDatabaseHasNoVersion) {
  Result<Snapshot> snapshot = ReadSnapshot(clock_, DBPath(), "");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  EXPECT_EQ(snapshot->version, "");
  EXPECT_FALSE(snapshot->manifest);
  EXPECT_THAT(snapshot->packages, IsEmpty());
  EXPECT_FALSE(snapshot->runFlag);
  // With no rows at all, Failed is false.
  EXPECT_FALSE(Failed(*snapshot));
}

// Among INPROGRESS rows, versions compare part by part as numbers, so 1.0.10 beats 1.0.9, and an
// INPROGRESS row beats a higher finished one. INPROGRESS versions such as "0" and "abc" are passed
// over, and the last recorded row is shown. An asked-for version overrides all of this, and
// versions always lists every row.
TEST_F(SnapshotTest, TheVersionShownIsTheOneARunWouldInstallElseTheLastRecorded) {
  struct Case {
    std::vector<store::InstallationStatus> manifests;
    std::string asked;
    std::string shown;
  } cases[] = {
      {{Manifest("1.0.9", "INPROGRESS"), Manifest("1.0.10", "INPROGRESS"), Manifest("0.5", "SUCCESS")}, "", "1.0.10"},
      {{Manifest("2.0", "INPROGRESS"), Manifest("3.0", "SUCCESS")}, "", "2.0"},
      {{Manifest("0.9", "SUCCESS"), Manifest("0.8", "FAILED")}, "", "0.8"},
      {{Manifest("0", "INPROGRESS"), Manifest("abc", "INPROGRESS"), Manifest("1.1", "SUCCESS")}, "", "1.1"},
      {{Manifest("0.9", "SUCCESS"), Manifest("1.0", "INPROGRESS")}, "0.9", "0.9"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty manifest table, so rows from earlier cases cannot win.
    ASSERT_NO_ERROR(Agent().Exec("DELETE FROM installation_statuses"));
    for (const auto& row : c.manifests) ASSERT_NO_ERROR(Agent().Insert(row));
    Result<Snapshot> snapshot = ReadSnapshot(clock_, DBPath(), c.asked);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
    EXPECT_EQ(snapshot->version, c.shown) << c.manifests.front().Version;
    ASSERT_TRUE(snapshot->manifest);
    EXPECT_EQ(snapshot->manifest->record.TransactionID, "tx-" + c.shown);
    EXPECT_EQ(snapshot->versions.size(), c.manifests.size());
  }
}

// Package rows come back in insertion order, not sorted by name, and rows of other versions are
// left out. The profile's FAILURE makes the snapshot failed even though the packages only
// downloaded.
TEST_F(SnapshotTest, RowsOfTheVersionInTheAgentCoresOrderAndTheRunFlag) {
  ASSERT_NO_ERROR(Agent().Insert(Manifest("1.0", "INPROGRESS")));
  for (const char* name : {"zeta", "alpha", "mid"}) ASSERT_NO_ERROR(Agent().Insert(Package("1.0", name, "DOWNLOAD_SUCCESS")));
  ASSERT_NO_ERROR(Agent().Insert(Package("0.9", "other", "INSTALL_FAILURE")));
  ASSERT_NO_ERROR(Agent().Insert(store::KestraneStatus{"Kestrane", 2}));
  store::ProfileInstallationStatuses profile;
  profile.ManifestVersion = "1.0";
  profile.ProfileID = "p";
  profile.Status = "FAILURE";
  ASSERT_NO_ERROR(Agent().Insert(profile));

  Result<Snapshot> snapshot = ReadSnapshot(clock_, DBPath(), "");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  std::vector<std::string> names;
  for (const auto& row : snapshot->packages) names.push_back(row.record.Name);
  EXPECT_THAT(names, ElementsAre("zeta", "alpha", "mid"));
  ASSERT_TRUE(snapshot->runFlag);
  EXPECT_EQ(snapshot->runFlag->record.InProgress, 2);
  ASSERT_EQ(snapshot->profiles.size(), 1u);
  EXPECT_TRUE(Failed(*snapshot));  // the profile

  // A version with package rows only, and one that is nowhere.
  Result<Snapshot> other = ReadSnapshot(clock_, DBPath(), "0.9");
  ASSERT_TRUE(other.ok()) << other.error().Text();
  // Version 0.9 has package rows only. It still reads, with no manifest, and counts as failed
  // through its INSTALL_FAILURE package. A version found nowhere is an error.
  EXPECT_FALSE(other->manifest);
  EXPECT_TRUE(Failed(*other));
  EXPECT_EQ(ReadSnapshot(clock_, DBPath(), "7.7").error().Text(),
            "no manifest version \"7.7\" in the status database " + DBPath());
}

TEST_F(SnapshotTest, CellsThatDoNotReadAreKeptAsTextAndNeverFailTheRow) {
  ASSERT_NO_ERROR(Agent().Insert(Manifest("1.0", "INPROGRESS")));
  // NULL in every column that may hold one, as a careless writer leaves a row.
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO package_installation_statuses (manifest_version, name, operation) "
                               "VALUES ('1.0', 'nulls', NULL)"));
  // Text in typed columns is kept raw under its column name, and the row still reads. The
  // expectation lists the entries sorted by column name.
  ASSERT_NO_ERROR(Agent().Exec(
      "INSERT INTO package_installation_statuses (manifest_version, name, timestamp_utc, installation_variables, "
      "skip_restart, download_retry_count) VALUES ('1.0', 'odd', 'yesterday', 'password=hunter2', 'maybe', 'x')"));
  // A year-1 timestamp reads as the zero time point and is not marked unreadable.
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO package_installation_statuses (manifest_version, name, timestamp_utc) "
                               "VALUES ('1.0', 'zero', '0001-01-01 00:00:00+00:00')"));
  // A word in the integer in_progress column makes only that cell unreadable, and the run flag is
  // still present.
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 'busy')"));

  Result<Snapshot> snapshot = ReadSnapshot(clock_, DBPath(), "");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  ASSERT_EQ(snapshot->packages.size(), 3u);
  const auto& nulls = snapshot->packages[0];
  EXPECT_EQ(nulls.record.Status, "FAILURE");  // as the program reads a NULL status
  EXPECT_THAT(nulls.unreadable, IsEmpty());
  EXPECT_THAT(snapshot->packages[1].unreadable,
              ElementsAre(Pair("download_retry_count", "x"), Pair("installation_variables", "password=hunter2"),
                          Pair("skip_restart", "maybe"), Pair("timestamp_utc", "yesterday")));
  EXPECT_EQ(snapshot->packages[2].record.TimestampUTC, clock::Time{});
  EXPECT_THAT(snapshot->packages[2].unreadable, IsEmpty());
  ASSERT_TRUE(snapshot->runFlag);
  EXPECT_THAT(snapshot->runFlag->unreadable, ElementsAre(Pair("in_progress", "busy")));
}

TEST_F(SnapshotTest, ALockIsWaitedOutThroughTheClockForTwoSecondsAtMost) {
  ASSERT_NO_ERROR(Agent().Insert(Manifest("1.0", "INPROGRESS")));
  // An exclusive transaction on the agent connection blocks the reader on every attempt, so it
  // waits through each of kLockWaits in turn and then fails. The message states the total it gave
  // up after, and the whole schedule must stay within two seconds.
  ASSERT_NO_ERROR(Agent().Exec("BEGIN EXCLUSIVE"));
  {
    testing::RecordingClock clock;
    const Error err = ReadSnapshot(clock, DBPath(), "").error();
    EXPECT_EQ(err.Text(), "the status database " + DBPath() + " is locked by another program; gave up after 1.5s");
    EXPECT_THAT(clock.Durations(), ::testing::ElementsAreArray(kLockWaits));
    EXPECT_LE(std::accumulate(kLockWaits.begin(), kLockWaits.end(), clock::Duration(0)), std::chrono::seconds(2));
  }
  // The lock goes during the third wait: the third attempt reads.
  int waited = 0;
  // A wait comes before each attempt, the first of no length. Committing inside the third wait
  // lets the third attempt read, with exactly three durations recorded.
  clock_.OnEachWait([&](clock::Duration) {
    if (++waited == 3) EXPECT_NO_ERROR(Agent().Exec("COMMIT"));
  });
  Result<Snapshot> snapshot = ReadSnapshot(clock_, DBPath(), "");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  EXPECT_EQ(snapshot->version, "1.0");
  EXPECT_EQ(clock_.Durations().size(), 3u);
}

// Failures other than a lock are not retried. A missing path gets its own message and is not
// created by the read.
TEST_F(SnapshotTest, AFileThatCannotBeReadFailsAtOnceWithItsReason) {
  const std::string notADatabase = tmp_.File("garbage.db");
  testing::WriteFile(notADatabase, std::string(4096, 'x'));
  // SQLite opens an empty file as an empty database, so this case fails on the first missing table
  // rather than on the file format.
  const std::string noTables = tmp_.File("empty.db");
  testing::WriteFile(noTables, "");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {tmp_.File("missing.db"), "no status database at " + tmp_.File("missing.db")},
      {notADatabase, "cannot read the status database " + notADatabase + ": file is not a database"},
      {noTables, "cannot read the status database " + noTables + ": no such table: installation_statuses"},
  };
  for (const Case& c : cases) {
    testing::RecordingClock clock;
    EXPECT_EQ(ReadSnapshot(clock, c.path, "").error().Text(), c.error);
    EXPECT_LE(clock.Durations().size(), 1u) << c.path;  // at most the first attempt's, of no time
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("missing.db")));
}

// The agent connection is closed first, so no side file of the writer remains. A read that created
// a journal, WAL or shared-memory file, or wrote to the database, would fail one of the three
// checks below.
TEST_F(SnapshotTest, ReadingLeavesTheFileAndItsFolderAsTheyWere) {
  ASSERT_NO_ERROR(Agent().Insert(Manifest("1.0", "INPROGRESS")));
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "INSTALL_FAILURE")));
  agent_.reset();  // the agent core's connection closed, as between its writes
  const std::string before = testing::ReadFile(DBPath());
  const auto files = Files(tmp_.Path());
  const auto modified = std::filesystem::last_write_time(DBPath());

  ASSERT_TRUE(ReadSnapshot(clock_, DBPath(), "").ok());
  EXPECT_EQ(testing::ReadFile(DBPath()), before);
  EXPECT_EQ(Files(tmp_.Path()), files);  // no journal, no WAL, no shared-memory file
  EXPECT_EQ(std::filesystem::last_write_time(DBPath()), modified);
}

}  // namespace
}  // namespace kestrane::status
