// The Execute action with real child processes: the test installer built beside this test and
// small shell scripts, in a package folder of their own. Time-outs expire through the clock.
#include "operators/file/execute.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/process/launcher.h"
#include "common/seam.h"
#include "files/file_checksum.h"
#include "operators/file/file_operator.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "tests/files/support.h"
#include "tests/support/check_error.h"
#include "tests/support/program_config.h"

namespace kestrane::operators {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using namespace std::chrono_literals;

// The records that the installer's "record" and "answer" verbs write: "<length>:<bytes>" lines.
std::vector<std::string> ReadRecords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> records;
  std::size_t length;
  char colon;
  while (in >> length >> std::noskipws >> colon) {
    std::string text(length, '\0');
    in.read(text.data(), static_cast<std::streamsize>(length));
    in.get();
    records.push_back(text);
    in >> std::skipws;
  }
  return records;
}

// Whether `pid` exists, as a running process or as one that has ended and was never reaped.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Whether `holds` comes true within ten seconds of real time: for what a helper or a child does
// after the action has returned.
template <class Condition>
bool Eventually(Condition holds) {
  for (int i = 0; i < 1000; ++i) {
    if (holds()) return true;
    ::usleep(10000);
  }
  return holds();
}

class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() : package_(dir_ / "package") {
    std::filesystem::create_directories(package_);
    std::filesystem::create_symlink(TEST_INSTALLER, package_ + "/installer");
    run_.agentRoot = dir_ / "agent";
  }
  ~ExecuteTest() override {
    for (pid_t pid : leftovers_) ::kill(pid, SIGKILL);
  }

  // Loads a program configuration file with `json` as the run's configuration.
  void UseConfig(const std::string& json) { run_.config = testing::LoadProgramConfig(dir_ / "cfg.json", json); }

  // An operation that runs the test installer with `args`.
  static model::Operation Installer(std::vector<std::string> args, bool talk = false, std::string input = "") {
    model::Operation op;
    op.Type = "File";
    op.Action = "Execute";
    op.Name = "installer";
    op.Arguments = std::move(args);
    op.ReadResult = talk;
    op.Input = std::move(input);
    return op;
  }

  Error Execute(const model::Operation& op) {
    return RunInstaller(launcher_, clock_, "tx", op, package_, &status_,
                        run_.config.FileExecutionTimeoutInSeconds);
  }

  // Makes every time-out expire at once and records the limits asked for.
  void ExpireAtOnce() {
    clock_.waitFor = [this](std::condition_variable&, std::unique_lock<std::mutex>&, clock::Duration limit,
                            const std::function<bool()>& done) {
      limits_.push_back(limit);
      return done();
    };
  }

  // The system's clock, but for the waits with a limit that a test takes over.
  class WaitClock final : public clock::ClockWrapper {
   public:
    using ClockWrapper::ClockWrapper;
    bool WaitFor(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, clock::Duration limit,
                 const std::function<bool()>& done) override {
      if (waitFor) return waitFor(ready, lock, limit, done);
      return ClockWrapper::WaitFor(ready, lock, limit, done);
    }
    std::function<bool(std::condition_variable&, std::unique_lock<std::mutex>&, clock::Duration,
                       const std::function<bool()>&)>
        waitFor;
  };

  // Starts children for real, records the pid of each (the test kills what is left at its end)
  // and hands each to `afterStart_` when that is set.
  class Recorder : public process::LauncherWrapper {
   public:
    Recorder(process::Launcher& target, ExecuteTest& test) : LauncherWrapper(target), test_(test) {}
    Result<std::shared_ptr<process::Child>> Start(const process::Command& command) override {
      Result<std::shared_ptr<process::Child>> child = LauncherWrapper::Start(command);
      if (child.ok()) {
        test_.pids_.push_back((*child)->Pid());
        test_.leftovers_.push_back((*child)->Pid());
        if (test_.afterStart_) test_.afterStart_(**child);
      }
      return child;
    }

   private:
    ExecuteTest& test_;
  };

  testing::TempDir dir_;
  testing::LogCapture log_{kestrane::log::kTrace};
  std::string package_;
  store::PackageInstallationStatus status_;
  settings::RunValues run_;
  std::vector<clock::Duration> limits_;
  std::vector<pid_t> pids_;
  std::vector<pid_t> leftovers_;
  std::function<void(process::Child&)> afterStart_;
  process::SpawnLauncher spawn_;
  Recorder launcher_{spawn_, *this};
  clock::SystemClock systemClock_;
  WaitClock clock_{systemClock_};
  ProgramFileActions actions_{launcher_, clock_};  // the File operator's, starting installers through launcher_
};

TEST_F(ExecuteTest, ExitStatusDecides) {
  EXPECT_NO_ERROR(Execute(Installer({"exit", "0"})));
  const Error failed = Execute(Installer({"exit", "1"}));
  EXPECT_EQ(failed.Text(), "exit status 1");
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Starting execution (" + package_ + "/installer) for manifest path : " + package_),
            std::string::npos);
  EXPECT_NE(log.find("Command existing CWD \n"), std::string::npos) << log;
  EXPECT_NE(log.find("Command new CWD " + package_), std::string::npos);
  EXPECT_NE(log.find("KSExecuteOutputError : Execution of file installer failed : exit status 1"), std::string::npos);
}

TEST_F(ExecuteTest, ArgumentsWorkingDirectoryAndEnvironmentReachTheChild) {
  ::setenv("KESTRANE_TEST_VAR", "set by a web function", 1);
  const std::string record = dir_ / "record";
  const std::vector<std::string> odd = {"", "two words", "line\nbreak", "\xff\xfe not utf-8", "$(touch x)"};
  std::vector<std::string> args = {"record", record};
  args.insert(args.end(), odd.begin(), odd.end());
  EXPECT_NO_ERROR(Execute(Installer(args)));
  ::unsetenv("KESTRANE_TEST_VAR");

  std::vector<std::string> want = {package_ + "/installer"};
  want.insert(want.end(), odd.begin(), odd.end());
  want.push_back(std::filesystem::canonical(package_).string());
  want.push_back("set by a web function");
  EXPECT_EQ(ReadRecords(record), want);
  EXPECT_FALSE(std::filesystem::exists(package_ + "/x"));  // no shell saw the arguments
}

TEST_F(ExecuteTest, ScriptsRunFromARelativePackagePath) {
  WriteFile(package_ + "/setup.sh", "#!/bin/sh\necho ran > \"$1\"\n");
  ::chmod((package_ + "/setup.sh").c_str(), 0755);
  const std::string relative = std::filesystem::relative(package_).string();
  model::Operation op = Installer({dir_ / "out"});
  op.Name = "setup.sh";
  EXPECT_NO_ERROR(
      RunInstaller(launcher_, clock_, "tx", op, relative, &status_, run_.config.FileExecutionTimeoutInSeconds));
  EXPECT_EQ(ReadFile(dir_ / "out"), "ran\n");
}

TEST_F(ExecuteTest, ExecutablesThatCannotStartFailInBothModes) {
  WriteFile(package_ + "/plain.txt", "not a program");
  std::filesystem::create_directories(package_ + "/folder");
  std::filesystem::create_symlink(package_ + "/gone", package_ + "/dangling");
  for (const char* name : {"missing", "plain.txt", "folder", "dangling"}) {
    model::Operation op = Installer({});
    op.Name = name;
    const Error plain = Execute(op);
    EXPECT_EQ(plain.Text().rfind("ErrorFailedToStartCommand start " + package_ + "/" + name, 0), 0u) << plain.Text();
    op.ReadResult = true;
    const Error talking = Execute(op);
    EXPECT_EQ(talking.Text().rfind("start " + package_ + "/" + name, 0), 0u) << talking.Text();
  }
}

TEST_F(ExecuteTest, OutputBeyondThePipesIsDrainedAndItsTailLoggedOnFailure) {
  const Error failed = Execute(Installer({"spew", std::to_string(8 << 20), "3"}));
  EXPECT_EQ(failed.Text(), "exit status 3");
  const std::string log = log_.Text();
  const std::size_t out = log.find("Standard output of file installer ends with : \"xxx");
  const std::size_t err = log.find("Standard error of file installer ends with : \"xxx");
  ASSERT_NE(out, std::string::npos) << log.substr(0, 2000);
  ASSERT_NE(err, std::string::npos);
  EXPECT_NE(log.find("OUT END\\n\"", out), std::string::npos);
  EXPECT_NE(log.find("ERR END\\n\"", err), std::string::npos);
  EXPECT_LT(log.size(), 40u * 1024);  // tails, not the megabytes

  testing::LogCapture quiet{kestrane::log::kTrace};
  EXPECT_NO_ERROR(Execute(Installer({"spew", std::to_string(1 << 20), "0"})));
  EXPECT_EQ(quiet.Text().find("Standard output"), std::string::npos);
}

TEST_F(ExecuteTest, AGrandchildHoldingThePipesDoesNotHoldTheAction) {
  const std::string pidFile = dir_ / "grandchild";
  EXPECT_NO_ERROR(Execute(Installer({"fork-hold", pidFile})));
  leftovers_.push_back(std::atoi(ReadFile(pidFile).c_str()));
  EXPECT_TRUE(Alive(leftovers_.back()));
}

TEST_F(ExecuteTest, TimeOutKillsAPlatformInstaller) {
  UseConfig(R"({"FileExecutionTimeoutInSeconds": 7})");
  ExpireAtOnce();
  // Ignoring SIGTERM does not help: the kill is SIGKILL.
  const Error err = Execute(Installer({"sleep", "-30"}));
  EXPECT_EQ(err.Text(), "KSExecuteTimeoutError : Timeout of 7 seconds Exceeded while executing file installer");
  EXPECT_EQ(limits_, (std::vector<clock::Duration>{7s}));
  const std::string log = log_.Text();
  EXPECT_NE(log.find("Trying to kill the process of File installer using Kill Command"), std::string::npos);
  EXPECT_NE(log.find("The file installer execeeded its runtime and hence was terminated forcefully"),
            std::string::npos);
  EXPECT_EQ(log.find("Failed to Kill Process"), std::string::npos);
  // The detached waiter reaps it.
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[0]); }));
}

TEST_F(ExecuteTest, TimeOutLeavesAVendorInstallerRunning) {
  status_.Type = store::kVendorPackageType;
  ExpireAtOnce();
  EXPECT_NO_ERROR(Execute(Installer({"sleep", "30"})));
  EXPECT_EQ(limits_, (std::vector<clock::Duration>{600s}));
  EXPECT_TRUE(Alive(pids_[0]));
  const std::string log = log_.Text();
  EXPECT_NE(log.find("KSExecuteTimeoutError : Timeout of 600 seconds Exceeded while executing file installer"),
            std::string::npos);
  EXPECT_EQ(log.find("Trying to kill"), std::string::npos);
}

TEST_F(ExecuteTest, ZeroTimeOutExpiresBeforeAnyResult) {
  UseConfig(R"({"FileExecutionTimeoutInSeconds": 0})");
  ExpireAtOnce();
  EXPECT_EQ(Execute(Installer({"exit", "0"})).Text(),
            "KSExecuteTimeoutError : Timeout of 0 seconds Exceeded while executing file installer");
  EXPECT_TRUE(limits_.empty());
}

TEST_F(ExecuteTest, ATimeOutBeyond32BitsIsKeptWhole) {
  UseConfig(R"({"FileExecutionTimeoutInSeconds": 4294967896})");  // 2^32 + 600
  ExpireAtOnce();
  EXPECT_EQ(Execute(Installer({"sleep", "30"})).Text(),
            "KSExecuteTimeoutError : Timeout of 4294967896 seconds Exceeded while executing file installer");
  EXPECT_EQ(limits_, (std::vector<clock::Duration>{4294967896s}));
}

// The largest time-outs are clamped to the longest wait there is, in both modes, instead of
// overflowing into one that has expired before the installer could answer or end.
TEST_F(ExecuteTest, TheLargestTimeOutsAreALongWaitNotAnExpiredOne) {
  UseConfig(R"({"FileExecutionTimeoutInSeconds": 9223372036854775807})");
  ExpireAtOnce();
  EXPECT_EQ(Execute(Installer({"sleep", "30"})).Text(),
            "KSExecuteTimeoutError : Timeout of 9223372036854775807 seconds Exceeded while executing file installer");
  EXPECT_EQ(Execute(Installer({"silent"}, true, "in")).Text(),
            "KSExecuteTimeoutError : Timeout of 9223372036854775807 seconds Exceeded while executing file installer");
  EXPECT_EQ(limits_, (std::vector<clock::Duration>{clock::Duration::max(), clock::Duration::max()}));
}

// An installer that the action leaves running, and a process that an installer leaves behind
// with its output, go on writing after the action: they are neither blocked by a full pipe nor
// killed by a closed one.
TEST_F(ExecuteTest, OutputIsReadUntilItsWritersEndAfterTheAction) {
  const std::string daemon = dir_ / "daemon";
  EXPECT_NO_ERROR(Execute(Installer({"fork-write-after-input", daemon})));
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(daemon); }));

  status_.Type = store::kVendorPackageType;
  ExpireAtOnce();
  const std::string vendor = dir_ / "vendor";
  EXPECT_NO_ERROR(Execute(Installer({"write-after-input", vendor})));
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(vendor); }));
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[1]); }));  // and reaped once it ends
}

TEST_F(ExecuteTest, TalkingModeMergesTheAnsweredVariables) {
  status_.InstallationVariables = {{"kept", "1"}, {"path", "old"}};
  const std::string request = dir_ / "request";
  EXPECT_NO_ERROR(Execute(Installer({"answer", "200", R"({"path":"/opt/x","new":"y"})", "0", request}, true,
                                    "install please")));
  EXPECT_EQ(status_.InstallationVariables,
            (store::InstallVariables{{"kept", "1"}, {"path", "/opt/x"}, {"new", "y"}}));
  EXPECT_EQ(ReadRecords(request),
            (std::vector<std::string>{"POST", "/install", "Content-Length: 14", "Content-Type: text/plain",
                                      "Host: ", "User-Agent: Kestrane", "Vorantium-Plugin-Message-Type: Execute",
                                      "install please"}));
}

TEST_F(ExecuteTest, TalkingModeIgnoresOtherAnswersAndWaitsForTheEnd) {
  status_.InstallationVariables = {{"kept", "1"}};
  // A 500 is not merged; the installer's own end (exit 4) is the result.
  EXPECT_EQ(Execute(Installer({"answer", "500", R"({"a":"b"})", "4"}, true, "in")).Text(), "exit status 4");
  EXPECT_NO_ERROR(Execute(Installer({"answer", "200", "", "0"}, true, "in")));
  EXPECT_EQ(status_.InstallationVariables, (store::InstallVariables{{"kept", "1"}}));
}

TEST_F(ExecuteTest, TalkingModeWithoutInputSendsNothingButAwaitsTheAnswer) {
  const std::string seen = dir_ / "seen";
  EXPECT_NO_ERROR(Execute(Installer({"answer-first", "200", R"({"v":"1"})", seen}, true)));
  EXPECT_EQ(ReadFile(seen), "nothing");
  EXPECT_EQ(status_.InstallationVariables.at("v"), "1");
}

TEST_F(ExecuteTest, TalkingModeBadAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"answer", "200", "not json", "0"}, "KSExecuteHandleResponseError : Failed to Decode Response with Error : "},
      {{"answer", "200", R"({"n":1})", "0"}, "KSExecuteHandleResponseError : Failed to Decode Response with Error : "},
      {{"answer", "200", R"(["a"])", "0"}, "KSExecuteHandleResponseError : Failed to Decode Response with Error : "},
      {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}, "unexpected EOF"},
      {{"raw", "garbage\r\n\r\n"}, "malformed HTTP"},
      // Answers without end are refused at their limits, long before any time-out.
      {{"endless", "HTTP/1.1 200 OK\r\n\r\n"}, "body exceeds 16777216 bytes"},
      {{"endless", "HTTP/1.1 200 OK\r\nX-Endless: "}, "header line too long"},
  };
  for (const Case& c : cases) {
    const Error err = Execute(Installer(c.args, true, "in"));
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.args.back() << ": " << err.Text();
  }
  EXPECT_TRUE(status_.InstallationVariables.empty());
  // Each installer that the action gave up on is killed and reaped.
  for (pid_t pid : pids_) EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << pid;
}

// A request that the installer never reads holds it until the time-out, which then ends the
// action as any time-out does.
TEST_F(ExecuteTest, TalkingModeAnUnreadRequestTimesOut) {
  UseConfig(R"({"FileExecutionTimeoutInSeconds": 1})");
  ExpireAtOnce();
  EXPECT_EQ(Execute(Installer({"silent"}, true, std::string(1 << 20, 'i'))).Text(),
            "KSExecuteTimeoutError : Timeout of 1 seconds Exceeded while executing file installer");
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[0]); }));
}

TEST_F(ExecuteTest, TalkingModeAGrandchildHoldingThePipesDoesNotHoldTheAction) {
  WriteFile(package_ + "/answer-and-fork.sh",
            "#!/bin/sh\nsleep 30 &\necho $! > \"$1\"\n"
            "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 9\\r\\n\\r\\n{\"v\":\"1\"}'\n");
  ::chmod((package_ + "/answer-and-fork.sh").c_str(), 0755);
  const std::string pidFile = dir_ / "grandchild";
  model::Operation op = Installer({pidFile}, true, "in");
  op.Name = "answer-and-fork.sh";
  EXPECT_NO_ERROR(Execute(op));
  EXPECT_EQ(status_.InstallationVariables.at("v"), "1");
  leftovers_.push_back(std::atoi(ReadFile(pidFile).c_str()));
  EXPECT_TRUE(Alive(leftovers_.back()));
}

// The action does not wait for an installer whose answer it cannot use: a platform installer is
// killed at once, so that it cannot go on writing into the tree after the rollback; a vendor
// installer goes on running, and is reaped when it ends.
TEST_F(ExecuteTest, TalkingModeUndecodableAnswerReturnsWithoutWaiting) {
  WriteFile(package_ + "/answer-and-stay.sh",
            "#!/bin/sh\nprintf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nbad'\nexec sleep \"$1\"\n");
  ::chmod((package_ + "/answer-and-stay.sh").c_str(), 0755);
  model::Operation op = Installer({"30"}, true);
  op.Name = "answer-and-stay.sh";
  const Error err = Execute(op);
  EXPECT_NE(err.Text().find("KSExecuteHandleResponseError"), std::string::npos) << err.Text();
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[0]); }));

  status_.Type = store::kVendorPackageType;
  op.Arguments = {"1"};
  EXPECT_NE(Execute(op).Text().find("KSExecuteHandleResponseError"), std::string::npos);
  EXPECT_TRUE(Alive(pids_[1]));
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[1]); }));
}

TEST_F(ExecuteTest, TalkingModeTimeOut) {
  ExpireAtOnce();
  EXPECT_EQ(Execute(Installer({"silent"}, true, "in")).Text(),
            "KSExecuteTimeoutError : Timeout of 600 seconds Exceeded while executing file installer");
  status_.Type = store::kVendorPackageType;
  EXPECT_NO_ERROR(Execute(Installer({"silent"}, true, "in")));
  EXPECT_TRUE(Alive(pids_[1]));
}

// The answer is awaited for real; the installer's end then never comes: the time-out applies to
// it as to the answer.
TEST_F(ExecuteTest, TalkingModeAnInstallerThatAnswersAndStaysIsTimedOut) {
  int waits = 0;
  clock_.waitFor = [&](std::condition_variable& ready, std::unique_lock<std::mutex>& lock, clock::Duration limit,
                       const std::function<bool()>& done) {
    limits_.push_back(limit);
    if (++waits == 1) return ready.wait_for(lock, 30s, done);
    return done();
  };
  EXPECT_EQ(Execute(Installer({"answer-stay", "200", R"({"v":"1"})"}, true, "in")).Text(),
            "KSExecuteTimeoutError : Timeout of 600 seconds Exceeded while executing file installer");
  EXPECT_EQ(status_.InstallationVariables, (store::InstallVariables{{"v", "1"}}));
  EXPECT_EQ(limits_, (std::vector<clock::Duration>{600s, 600s}));
  EXPECT_TRUE(Eventually([&] { return !Alive(pids_[0]); }));  // a platform installer is killed

  // A vendor installer is left running, and the action succeeds.
  status_.Type = store::kVendorPackageType;
  waits = 0;
  EXPECT_NO_ERROR(Execute(Installer({"answer-stay", "200", R"({"w":"2"})"}, true, "in")));
  EXPECT_EQ(status_.InstallationVariables, (store::InstallVariables{{"v", "1"}, {"w", "2"}}));
  EXPECT_TRUE(Alive(pids_[1]));
}

TEST_F(ExecuteTest, TalkingModeToAnInstallerThatClosedItsInput) {
  const Error err = Execute(Installer({"close-stdin"}, true, std::string(1 << 20, 'i')));
  EXPECT_EQ(err.Text(), "write: broken pipe");
}

// An installer that ends without reading its request: whether the request still fits into the
// pipe or meets a closed one is a race, which the test settles the hard way by letting the
// installer end before the request is sent. Its answer, when it gave one, counts.
TEST_F(ExecuteTest, TalkingModeToAnInstallerThatEndedWithoutReadingTheRequest) {
  afterStart_ = [](process::Child& child) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child.Pid()), &info, WEXITED | WNOWAIT);
  };
  EXPECT_NO_ERROR(Execute(Installer({"answer-unread", "200", R"({"installDir":"opt/tool"})"}, true, "go")));
  EXPECT_EQ(status_.InstallationVariables, (store::InstallVariables{{"installDir", "opt/tool"}}));
  // Without an answer the refused request is the error.
  EXPECT_EQ(Execute(Installer({"exit", "0"}, true, "go")).Text(), "write: broken pipe");
}

// The operator verifies an installer that carries a checksum before it runs.
TEST_F(ExecuteTest, AnInstallerWithTheWrongChecksumIsNeverRun) {
  WriteFile(package_ + "/setup.sh", "#!/bin/sh\ntouch \"$1\"\n");
  ::chmod((package_ + "/setup.sh").c_str(), 0755);
  model::Operation op = Installer({dir_ / "ran"});
  op.Name = "setup.sh";
  op.FileHash = "0123456789abcdef0123456789abcdef";
  FileOperator wrong(op, package_, actions_, &status_);
  const Outcome outcome = wrong.Process("tx", run_);
  EXPECT_TRUE(outcome.rollback);
  EXPECT_NE(outcome.err.Text().find("KSFileOperationChecksumError"), std::string::npos) << outcome.err.Text();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));

  op.FileHash = files::FileChecksum("tx", package_ + "/setup.sh");
  FileOperator right(op, package_, actions_, &status_);
  EXPECT_NO_ERROR(right.Process("tx", run_).err);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "ran"));
}

}  // namespace
}  // namespace kestrane::operators
