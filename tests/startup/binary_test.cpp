// The built program, run as the agent core runs it: in its own directory of an agent tree.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/process/run.h"
#include "tests/support/test_files.h"
#include "support/agent_core_db.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;

std::string Binary() {
  const char* build = std::getenv("KESTRANE_BUILD_DIR");
  return std::string(build ? build : ".") + "/src/main/platform-kestrane";
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = root_.Path() / "Ovandrelith" / "kestrane";
    fs::create_directories(program_);
    fs::create_directories(root_.Path() / "Ovandrelith" / "db");
    ASSERT_TRUE(fs::exists(Binary())) << Binary();
  }

  // The agent core's database with no manifest version in progress.
  void CreateDatabase() {
    Result<testing::AgentCoreDB> db =
        testing::AgentCoreDB::Open((root_.Path() / "Ovandrelith/db/agent_packages_status.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    ASSERT_TRUE(db->CreateSchema().ok());
  }

  // The program as if installed in the sandbox: argument 0 names the sandbox, the working
  // directory is the sandbox.
  process::Command Command(std::vector<std::string> args) const {
    return process::Command{.path = Binary(), .args = std::move(args), .argv0 = Argv0(), .dir = program_.string()};
  }

  process::Captured Run(std::vector<std::string> args) {
    Result<process::Captured> run = process::Run(Command(std::move(args)), {.timeLimit = 60s});
    EXPECT_TRUE(run.ok()) << run.error().Text();
    return run.ok() ? *run : process::Captured{};
  }

  std::string Argv0() const { return (program_ / "platform-kestrane").string(); }
  std::string InProgram(const std::string& name) const { return (program_ / name).string(); }
  std::string Log() const { return ReadFile(InProgram("platform-kestrane.log")); }

  testing::ScopedTempDir root_;
  fs::path program_;
};

TEST_F(BinaryTest, VersionPrintsTheRecordAndRunsNothing) {
  const process::Captured run = Run({"Version"});
  ASSERT_TRUE(run.Err().ok()) << run.Err().Text() << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_NE(run.out.back(), '\n');
  const nlohmann::ordered_json record = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(testing::KeysInOrder(record), testing::kVersionKeys);
  EXPECT_EQ(record["name"], "platform-kestrane");
  EXPECT_EQ(record["file_version"], "1.0.927.0");
  EXPECT_EQ(record["product_version"], "1.0.927");
  EXPECT_EQ(record["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(record["build_sha"].get<std::string>().size(), 40u);
  EXPECT_EQ(fs::directory_iterator(program_), fs::directory_iterator()) << "the version command wrote files";
}

TEST_F(BinaryTest, HelpAndVersionOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {{"help"}, "Binary Version Information"},
      {{"h"}, "Binary Version Information"},
      {{"--help"}, "Binary Version Information"},
      {{"-h"}, "Ovandrelith"},
      {{"help", "Version"}, "Binary Version Information"},
      {{"--version"}, "platform-kestrane version 1.0.927"},
      {{"-v"}, "platform-kestrane version 1.0.927"},
  };
  for (const Case& c : cases) {
    const process::Captured run = Run(c.args);
    EXPECT_TRUE(run.Err().ok()) << c.args[0];
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << c.args[0] << ":\n" << run.out;
    EXPECT_FALSE(fs::exists(InProgram("platform-kestrane.lock"))) << c.args[0];
  }
}

TEST_F(BinaryTest, UnknownOptionGetsUsageAndNoRun) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-x"}, {"--bogus", "cfg.json", "log"}}) {
    const process::Captured run = Run(args);
    EXPECT_TRUE(run.Err().ok()) << run.Err().Text();
    EXPECT_NE(run.out.find("The following argument was not expected: " + args[0] + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Usage: platform-kestrane"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("KSInitialization"), std::string::npos);
    EXPECT_FALSE(fs::exists(InProgram("platform-kestrane.lock")));
    EXPECT_NE(Log().find("Unable to process Request"), std::string::npos);
  }
}

TEST_F(BinaryTest, UnresolvableProgramPathExitsWithStatusOne) {
  const fs::path gone = root_.Path() / "gone";
  fs::create_directory(gone);
  const fs::path cwd = fs::current_path();
  fs::current_path(gone);
  fs::remove(gone);
  process::Command command = Command({});
  command.argv0 = "./platform-kestrane";
  command.dir.clear();  // the removed working directory
  Result<process::Captured> run = process::Run(command, {.timeLimit = 60s});
  fs::current_path(cwd);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->Err().Text(), "exit status 1");
  EXPECT_EQ(run->out.rfind("KSFilePathError: Retrieval of absolute file path failed for ./platform-kestrane; Error: ", 0), 0u)
      << run->out;
}

TEST_F(BinaryTest, RunWithoutManifestVersionHidesSecrets) {
  CreateDatabase();
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nsecret-key-material\n-----END RSA PRIVATE KEY-----";
  const std::string proxy = "eyJQYXNzd29yZCI6Imh1bnRlcjIifQ==";
  const process::Captured run =
      Run({"", "", "EP-1", "Ovandrelith", "https://web", "1.2.3", key, proxy, std::string(100000, 'z'), "\xff"});
  EXPECT_TRUE(run.Err().ok()) << run.Err().Text() << run.err;
  EXPECT_NE(run.out.find("KSInitialization: Starting Kestrane with args : [" + Argv0() +
                         "   EP-1 Ovandrelith https://web 1.2.3 <hidden> <hidden> zzz"),
            std::string::npos)
      << run.out.substr(0, 300);
  const std::string log = Log();
  EXPECT_NE(log.find("ERROR  KSUpdateInstallStatusConnectionError Error While Manifest Version, Error: <nil>"),
            std::string::npos)
      << log;
  for (const std::string& secret : {std::string("secret-key-material"), proxy}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST_F(BinaryTest, SecondInstanceWaitsForTheFirst) {
  CreateDatabase();
  testing::WriteFile(InProgram("platform-kestrane.log"), "");  // as left by earlier runs
  // The test holds the lock as a running instance would.
  const int held = ::open(InProgram("platform-kestrane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::vector<std::shared_ptr<process::Child>> waiting;
  for (int i = 0; i < 2; ++i) {
    process::Command command = Command({});
    command.out = process::Stream::Null();
    Result<std::shared_ptr<process::Child>> child = process::Child::Start(command);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    waiting.push_back(*child);
  }
  const auto count = [&](const std::string& text) {
    const std::string log = Log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // The kernel lists a process blocked on a lock as a waiter ("->") in /proc/locks: once both
  // instances are listed there, they are known to wait, and cannot have logged past the lock.
  const auto blocked = [](pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos)
        return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(blocked(waiting[0]->Pid()) && blocked(waiting[1]->Pid())) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(blocked(waiting[0]->Pid()) && blocked(waiting[1]->Pid())) << "both instances wait for the lock";
  EXPECT_EQ(count("Created required mutex handle"), 2u);
  EXPECT_EQ(count("Got the required mutex handle to proceed"), 0u);
  EXPECT_EQ(count("Error While Manifest Version"), 0u);

  ::close(held);
  for (const auto& child : waiting) EXPECT_TRUE(child->Wait()->Success());
  EXPECT_EQ(count("Got the required mutex handle to proceed"), 2u);
  EXPECT_EQ(count("Error While Manifest Version"), 2u);
}

TEST_F(BinaryTest, SecretArgumentsLeaveTheProcessArgumentMemory) {
  CreateDatabase();
  const int held = ::open(InProgram("platform-kestrane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // holds the program while its arguments are looked at

  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nsecret-key-material\n-----END RSA PRIVATE KEY-----";
  const std::string proxy = "eyJQYXNzd29yZCI6Imh1bnRlcjIifQ==";
  process::Command command = Command({"", "", "EP-7", "Ovandrelith", "https://web", "1.2.3", key, proxy});
  command.out = process::Stream::Null();
  Result<std::shared_ptr<process::Child>> child = process::Child::Start(command);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Log().find("Created required mutex handle") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  std::ifstream in("/proc/" + std::to_string((*child)->Pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(cmdline.find("EP-7"), std::string::npos);
  EXPECT_EQ(cmdline.find("secret-key-material"), std::string::npos);
  EXPECT_EQ(cmdline.find(proxy), std::string::npos);

  ::close(held);
  EXPECT_TRUE((*child)->Wait()->Success());
}

// Until the package run starts, a termination signal ends the program at once: a second
// instance behind a stuck first one must not need SIGKILL.
TEST_F(BinaryTest, ATerminationSignalWhileWaitingForTheLockEndsTheProgram) {
  CreateDatabase();
  testing::WriteFile(InProgram("platform-kestrane.log"), "");
  const int held = ::open(InProgram("platform-kestrane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  process::Command command = Command({});
  command.out = process::Stream::Null();
  Result<std::shared_ptr<process::Child>> child = process::Child::Start(command);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Log().find("Created required mutex handle") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  ASSERT_TRUE((*child)->Signal(SIGTERM).ok());
  // A program that ignored the signal would wait on: the lock is released after a while, so
  // that the test ends either way.
  const auto ended = [pid = (*child)->Pid()] {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  };
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!ended() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ::close(held);
  Result<process::ExitStatus> status = (*child)->Wait();

  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 128 + SIGTERM);
  EXPECT_NE(Log().find("INFO   Received terminated before the installation started. Exiting"), std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("Got the required mutex handle"), std::string::npos);
}

}  // namespace
}  // namespace kestrane
