/*
 * Tests the retry wrappers around the SQLite service: a failing step is tried up to three times,
 * with recorded waits of 0, 7 and 14 seconds before the attempts, so a lock taken by the agent
 * connection can be released from inside a chosen wait. The fixture seeds one package row and the
 * program's flag row through the agent connection, then opens the service under test. The last
 * test holds the lock from a child process instead, so it is a real file lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "store/records.h"
#include "store/retry.h"
#include "store_test_util.h"

namespace kestrane::store {
namespace {

using ::testing::ElementsAre;
using testing::SleepRecorder;
using testing::StatusDBTest;

// The agent core holds a write transaction longer than the busy time-out: the first attempt
// reports the database as locked; the lock goes during the 7-second wait and the second
// attempt succeeds.
class RetryTest : public StatusDBTest {
 protected:
  void SetUp() override {
    StatusDBTest::SetUp();
    PackageInstallationStatus p;
    p.ManifestVersion = "1.0";
    p.Name = "p";
    p.Status = "DOWNLOAD_SUCCESS";
    // The row the reads find by DOWNLOAD_SUCCESS, and below it the flag row the updates change.
    ASSERT_NO_ERROR(Agent().Insert(p));
    ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 0)"));
    service_ = OpenService();
  }

  // Holds the lock until the wait of `releaseAt` seconds.
  std::function<void(clock::Duration)> ReleaseAt(std::int64_t releaseAt) {
    // Runs for every recorded wait. The wait is cut to whole seconds before comparing, and only
    // the matching wait commits the agent's transaction, so every attempt before it still meets
    // the lock.
    return [this, releaseAt](clock::Duration wait) {
      if (std::chrono::duration_cast<std::chrono::seconds>(wait).count() == releaseAt) {
        EXPECT_NO_ERROR(Agent().Exec("COMMIT"));
      }
    };
  }

  std::unique_ptr<store::SqliteService> service_;
};

TEST_F(RetryTest, ReadSucceedsOnceTheLockGoes) {
  // EXCLUSIVE blocks readers as well, so the read's first attempt fails as locked.
  ASSERT_NO_ERROR(Agent().Exec("BEGIN EXCLUSIVE"));
  SleepRecorder sleeps(ReleaseAt(7));
  std::vector<PackageInstallationStatus> rows;
  EXPECT_NO_ERROR(SQLGetWhere(*service_, 0, "status IN (?)", kDownloadSuccess, &rows));
  EXPECT_EQ(rows.size(), 1u);
  // 0 is the wait before the first attempt and 7 the wait before the second; the release during
  // the 7-second wait lets the second attempt through.
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 7));
}

TEST_F(RetryTest, OrderedReadSucceedsOnceTheLockGoes) {
  ASSERT_NO_ERROR(Agent().Exec("BEGIN EXCLUSIVE"));
  // Released only at the 14-second wait, so the first two attempts fail and the third succeeds.
  SleepRecorder sleeps(ReleaseAt(14));
  std::vector<PackageInstallationStatus> rows;
  EXPECT_NO_ERROR(SQLGetWhereOrderByWithMultipleArgs(*service_, 0, "rowid", &rows,
                                                     "manifest_version = ? AND status IN (?)", "1.0",
                                                     std::vector<std::string>{"DOWNLOAD_SUCCESS", "INSTALL_SUCCESS"}));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 7, 14));
}

TEST_F(RetryTest, UpdateSucceedsOnceTheLockGoes) {
  // IMMEDIATE takes the write lock, which is enough to block the update.
  ASSERT_NO_ERROR(Agent().Exec("BEGIN IMMEDIATE"));
  SleepRecorder sleeps(ReleaseAt(7));
  EXPECT_NO_ERROR(SQLSet(*service_, KestraneStatus{"Kestrane", 2}));
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 7));
  EXPECT_EQ(Agent().Scalar("SELECT in_progress FROM kestrane_statuses"), "2");
}

TEST_F(RetryTest, ALockHeldThroughAllAttemptsIsTheLastError) {
  ASSERT_NO_ERROR(Agent().Exec("BEGIN EXCLUSIVE"));
  // No callback, so the lock stays through all three attempts of each step.
  SleepRecorder sleeps;
  EXPECT_EQ(SQLSet(*service_, KestraneStatus{"Kestrane", 2}).Text(), "database is locked");
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 7, 14));
  std::vector<PackageInstallationStatus> rows;
  EXPECT_EQ(SQLGetWhere(*service_, 0, "status IN (?)", kDownloadSuccess, &rows).Text(), "database is locked");
  // The failed read adds no rows.
  EXPECT_TRUE(rows.empty());
  EXPECT_NO_ERROR(Agent().Exec("ROLLBACK"));
  // After the agent rolls back, the flag is still the seeded 0, so the failed update changed
  // nothing.
  EXPECT_EQ(Agent().Scalar("SELECT in_progress FROM kestrane_statuses"), "0");
}

TEST_F(RetryTest, OpenAndCloseAreRetried) {
  SleepRecorder sleeps;
  EXPECT_NO_ERROR(SQLInit(*service_));
  EXPECT_NO_ERROR(SQLClose(*service_));
  // Init and Close each succeed at once, one wait of 0 apiece.
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 0));

  auto unreachable = NewService(tmp_.File("no/such/dir.db"));
  EXPECT_THAT(SQLInit(*unreachable).Text(), ::testing::EndsWith("with error : unable to open database file"));
  // The two earlier waits stay in the recorder; opening a file under a missing directory fails all
  // three attempts and adds 0, 7 and 14.
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 0, 0, 7, 14));
}

// The agent core is another process: its lock is a real file lock, not one SQLite shares
// between connections of one process.
class AgentCoreProcess {
 public:
  // Starts a process that takes an exclusive lock on `path` and holds it until Release.
  explicit AgentCoreProcess(const std::string& path) {
    // If either pipe fails, pid_ stays -1, so Holding is false and Release does nothing.
    if (pipe(locked_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    // Child: opens its own connection, reports 'L' once its exclusive transaction has begun or 'E'
    // if not, then blocks until the parent writes to the release pipe, commits and exits with 0
    // only if the commit succeeded.
    if (pid_ == 0) {
      Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Open(path);
      char byte = db.ok() && !db->Exec("BEGIN EXCLUSIVE") ? 'L' : 'E';
      // Exit code 2 when a pipe byte cannot be written or read.
      if (write(locked_[1], &byte, 1) != 1 || read(release_[0], &byte, 1) != 1) _exit(2);
      _exit(db.ok() && !db->Exec("COMMIT") ? 0 : 1);
    }
    char byte = 0;
    // The parent blocks until the child reports, so the test never starts before the lock is held.
    holding_ = pid_ > 0 && read(locked_[0], &byte, 1) == 1 && byte == 'L';
  }
  ~AgentCoreProcess() {
    Release();
    for (int fd : {locked_[0], locked_[1], release_[0], release_[1]}) close(fd);
  }

  bool Holding() const { return holding_; }

  // Lets the process commit and waits for it to end.
  void Release() {
    if (pid_ <= 0) return;
    const char byte = 'R';
    // If the byte cannot be sent the child would block forever, so it is killed; waitpid reaps it
    // in either case.
    if (write(release_[1], &byte, 1) != 1) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Reset so the destructor's Release after the test's own call returns at once.
    pid_ = -1;
  }

 private:
  int locked_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST_F(RetryTest, ALockOfAnotherProcessIsWaitedOutByTheRetries) {
  AgentCoreProcess agentCore(DBPath());
  ASSERT_TRUE(agentCore.Holding());
  SleepRecorder sleeps([&](clock::Duration wait) {
    // Released during the 7-second wait, so the second attempt takes the lock and the update
    // lands.
    if (wait == std::chrono::seconds(7)) agentCore.Release();
  });
  EXPECT_NO_ERROR(SQLSet(*service_, KestraneStatus{"Kestrane", 1}));
  EXPECT_THAT(sleeps.Waits(), ElementsAre(0, 7));
  EXPECT_EQ(Agent().Scalar("SELECT in_progress FROM kestrane_statuses"), "1");
}

}  // namespace
}  // namespace kestrane::store
