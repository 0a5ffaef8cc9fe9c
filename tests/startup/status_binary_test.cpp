// `platform-kestrane Status`, the built program, on status databases made the way the agent
// core makes them, run from outside the agent tree as an administrator would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/os/fd.h"
#include "common/process/run.h"
#include "support/agent_core_db.h"
#include "tests/support/check_error.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Binary() {
  const char* build = std::getenv("KESTRANE_BUILD_DIR");
  return std::string(build ? build : ".") + "/src/main/platform-kestrane";
}

// The names below a folder, recursively, each with its size.
std::map<std::string, std::uintmax_t> Tree(const fs::path& root) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return files;
}

class StatusBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Binary())) << Binary();
    fs::create_directories(ProgramDir());
    fs::create_directories(AgentRoot() / "db");
  }

  fs::path AgentRoot() const { return root_.Path() / "Ovandrelith"; }
  fs::path ProgramDir() const { return AgentRoot() / "kestrane"; }
  std::string Database() const { return (AgentRoot() / "db" / "agent_packages_status.db").string(); }

  // The agent core's database with a version in progress: a package installed, one failed with
  // its variables, a profile applied; and an older version that went well.
  testing::AgentCoreDB CreateDatabase() {
    Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Create(Database());
    EXPECT_TRUE(db.ok()) << db.error().Text();
    for (const auto& [version, status] : {std::pair{"0.9", "SUCCESS"}, std::pair{"1.0", "INPROGRESS"}}) {
      store::InstallationStatus manifest;
      manifest.Version = version;
      manifest.Status = status;
      manifest.TransactionID = std::string("tx-") + version;
      EXPECT_NO_ERROR(db->Insert(manifest));
    }
    const auto package = [](const char* version, const char* name, const char* status) {
      store::PackageInstallationStatus row;
      row.ManifestVersion = version;
      row.Name = name;
      row.Type = "tool";
      row.Status = status;
      return row;
    };
    EXPECT_NO_ERROR(db->Insert(package("0.9", "monitor", "INSTALL_SUCCESS")));
    EXPECT_NO_ERROR(db->Insert(package("1.0", "monitor", "INSTALL_SUCCESS")));
    store::PackageInstallationStatus failed = package("1.0", "reporting", "INSTALL_FAILURE");
    failed.ErrorCode = "Err_Kestrane_FileSystem";
    failed.StackTrace = "Unable to open source file report-engine.so\nsecond line";
    failed.InstallationVariables = {{"installDir", "opt/reporting"}, {"adminPassword", "hunter2"}};
    EXPECT_NO_ERROR(db->Insert(failed));
    EXPECT_NO_ERROR(db->Insert(store::KestraneStatus{"Kestrane", 1}));
    return std::move(*db);
  }

  // The program, found by its path from a folder outside the tree.
  process::Captured Status(std::vector<std::string> args) const {
    args.insert(args.begin(), "Status");
    process::Command command{.path = Binary(), .args = std::move(args), .argv0 = (ProgramDir() / "platform-kestrane").string(),
                             .dir = root_.Path().string()};
    Result<process::Captured> run = process::Run(std::move(command), {.timeLimit = 60s});
    EXPECT_TRUE(run.ok()) << run.error().Text();
    return run.ok() ? *run : process::Captured{};
  }

  testing::ScopedTempDir root_;
};

TEST_F(StatusBinaryTest, EachFormAndItsExitStatusReadingNothingButTheDatabase) {
  CreateDatabase();
  const auto before = Tree(root_.Path());
  const std::string bytes = testing::ReadFile(Database());

  process::Captured table = Status({});
  EXPECT_EQ(table.status.code, 1) << table.out << table.err;  // a package of 1.0 failed
  EXPECT_THAT(table.out, HasSubstr("Manifest version: 1.0 (in progress)"));
  EXPECT_THAT(table.out, HasSubstr("Run: none in progress"));
  EXPECT_THAT(table.out, HasSubstr("Run flag: 1 (the last run has finished)"));
  EXPECT_THAT(table.out, HasSubstr("\n! reporting  tool"));
  EXPECT_THAT(table.out, HasSubstr("\n  monitor    tool"));
  EXPECT_THAT(table.out, Not(HasSubstr("hunter2")));

  process::Captured one = Status({"--package", "reporting"});
  EXPECT_EQ(one.status.code, 1);
  EXPECT_THAT(one.out, HasSubstr("  error text:\n    Unable to open source file report-engine.so\n    second line\n"));
  EXPECT_THAT(one.out, HasSubstr("\"adminPassword\": \"***\""));
  EXPECT_THAT(one.out, Not(HasSubstr("hunter2")));

  process::Captured json = Status({"--json", "--agent-root", AgentRoot().string()});
  EXPECT_EQ(json.status.code, 1);
  const nlohmann::json document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["database"], Database());
  EXPECT_EQ(document["manifest"]["version"], "1.0");
  EXPECT_EQ(document["packages"].size(), 2u);
  EXPECT_EQ(document["packages"][1]["installationVariables"]["adminPassword"], "***");

  process::Captured older = Status({"--version", "0.9"});
  EXPECT_EQ(older.status.code, 0) << older.out << older.err;
  EXPECT_THAT(older.out, HasSubstr("Manifest version: 0.9 (not in progress; status SUCCESS)"));

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--package", "absent"}, "no package \"absent\" in manifest version \"1.0\""},
      {{"--version", "7.7"}, "no manifest version \"7.7\" in the status database " + Database()},
      {{"--agent-root", (root_.Path() / "elsewhere").string()}, "no status database at " + (root_.Path() / "elsewhere/db/agent_packages_status.db").string()},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
  };
  for (const Refused& r : refused) {
    process::Captured run = Status(r.args);
    EXPECT_EQ(run.status.code, 2) << r.args[0];
    EXPECT_THAT(run.err, HasSubstr(r.error)) << r.args[0];
    EXPECT_EQ(run.out, "") << r.args[0];
  }

  // No log, no lock file, no journal; the database as it was.
  EXPECT_EQ(Tree(root_.Path()), before);
  EXPECT_EQ(testing::ReadFile(Database()), bytes);
}

TEST_F(StatusBinaryTest, DatabasesThatCannotBeReadAndOneWithoutRows) {
  process::Captured missing = Status({});
  EXPECT_EQ(missing.status.code, 2);
  EXPECT_EQ(missing.err, "Status: no status database at " + Database() + "\n");

  testing::WriteFile(Database(), "SQLite format 2\n" + std::string(4000, 'x'));
  process::Captured garbage = Status({});
  EXPECT_EQ(garbage.status.code, 2);
  EXPECT_EQ(garbage.err, "Status: cannot read the status database " + Database() + ": file is not a database\n");

  fs::remove(Database());
  ASSERT_TRUE(testing::AgentCoreDB::Create(Database()).ok());
  process::Captured empty = Status({});
  EXPECT_EQ(empty.status.code, 0) << empty.err;
  EXPECT_THAT(empty.out, HasSubstr("Manifest version: none recorded\n"));
  EXPECT_THAT(empty.out, HasSubstr("Run flag: none"));
  const nlohmann::json document = nlohmann::json::parse(Status({"--json"}).out);
  EXPECT_EQ(document["manifest"], nullptr);
  EXPECT_EQ(document["packages"], nlohmann::json::array());
}

TEST_F(StatusBinaryTest, ADatabaseLockedForFiveSecondsIsGivenUpWithinTwoAndAHalf) {
  testing::AgentCoreDB agent = CreateDatabase();
  ASSERT_NO_ERROR(agent.Exec("BEGIN EXCLUSIVE; UPDATE kestrane_statuses SET in_progress = 2"));
  const auto locked = std::chrono::steady_clock::now();
  std::future<process::Captured> status = std::async(std::launch::async, [&] { return Status({}); });

  // While it waits for the database, the program holds nothing that a run would wait for.
  const std::string lockFile = (ProgramDir() / "platform-kestrane.lock").string();
  testing::WriteFile(lockFile, "");
  const os::Fd lock(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
  int taken = 0, refused = 0;  // the program's own question may meet one try, for an instant
  while (status.wait_for(10ms) != std::future_status::ready) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      ++taken;
      ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0);
    } else {
      ++refused;
    }
  }
  EXPECT_GT(taken, 20);
  EXPECT_LE(refused, 1) << "Status holds the instance lock";
  const process::Captured run = status.get();
  const auto answered = std::chrono::steady_clock::now() - locked;
  EXPECT_EQ(run.status.code, 2);
  EXPECT_EQ(run.err, "Status: the status database " + Database() + " is locked by another program; gave up after 1.5s\n");
  EXPECT_LT(answered, 2500ms);

  // The agent core holds its lock for five seconds in all, then finishes its write.
  std::this_thread::sleep_until(locked + 5s);
  ASSERT_NO_ERROR(agent.Exec("COMMIT"));
  EXPECT_EQ(agent.Scalar("SELECT in_progress FROM kestrane_statuses"), "2");
  EXPECT_EQ(Status({}).status.code, 1);
}

TEST_F(StatusBinaryTest, ARunHoldingTheInstanceLockIsReportedAndKeepsIt) {
  CreateDatabase();
  // This test process stands for the run: it holds the lock as a running instance does.
  const std::string lockFile = (ProgramDir() / "platform-kestrane.lock").string();
  const os::Fd run(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(run.get(), LOCK_EX), 0);

  process::Captured table = Status({});
  EXPECT_THAT(table.out, HasSubstr("Run: in progress now (the instance lock is held)"));
  EXPECT_EQ(nlohmann::json::parse(Status({"--json"}).out)["runInProgress"], true);
  // Still held, and by the run alone.
  const os::Fd other(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_SH | LOCK_NB), 0);

  ASSERT_EQ(::flock(run.get(), LOCK_UN), 0);
  EXPECT_EQ(nlohmann::json::parse(Status({"--json"}).out)["runInProgress"], false);
}

}  // namespace
}  // namespace kestrane
