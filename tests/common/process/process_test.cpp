/*
 * Tests the process layer. Child starts a Command without a shell, hands out its standard streams
 * as Fds and reports how it ended. Run builds on a launcher and a clock to capture output with a
 * cap, a time limit and either pipes or a file, and Handover passes one value between threads. The
 * ProcessTest fixture writes small shell scripts into a temporary folder that lasts for one test,
 * and several tests use /proc to check descriptors and whether processes are still alive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process/child.h"
#include "common/process/handover.h"
#include "common/process/launcher.h"
#include "common/process/run.h"

#include "tests/support/scoped_env.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ProcessTest : public ::testing::Test {
 protected:
  // Writes an executable shell script and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    // Each script gets a #!/bin/sh line and mode 0755 so it can be executed directly; reusing a
    // name overwrites the earlier file, as the exit-status loop does.
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Returns null on failure, with the error text attached to the failed expectation.
  static std::shared_ptr<Child> StartOk(const Command& command) {
    Result<std::shared_ptr<Child>> child = Child::Start(command);
    EXPECT_TRUE(child.ok()) << child.error().Text();
    return child.ok() ? *child : nullptr;
  }

  // A failed Run yields an empty Captured, so the test goes on and reports later mismatches as
  // well.
  static Captured RunOk(const Command& command, RunOptions limits = {}) {
    Result<Captured> run = process::Run(command, limits);
    EXPECT_TRUE(run.ok()) << run.error().Text();
    return run.ok() ? *run : Captured{};
  }

  testing::ScopedTempDir tmp_;
  // dir_ can use tmp_ because members are initialised in declaration order and tmp_ comes first.
  const fs::path dir_ = tmp_.Path();
};

// A signal is reported by its lowercase description, so SIGSEGV reads "signal: segmentation
// fault"; Err is empty only for exit 0 and otherwise carries the same text.
TEST_F(ProcessTest, ExitStatusNamesCodeOrSignal) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 1", "exit status 1"},
      {"exit 200", "exit status 200"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -SEGV $$", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Child> child = StartOk({.path = Script("s", c.body)});
    ASSERT_TRUE(child);
    Result<ExitStatus> status = child->Wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->Text(), c.text) << c.body;
    EXPECT_EQ(status->Success(), c.body == "exit 0");
    EXPECT_EQ(status->Err().Text(), c.body == "exit 0" ? "" : c.text);
    // A second wait returns the same end without touching the reaped pid.
    EXPECT_EQ(child->Wait()->Text(), c.text);
  }
}

TEST_F(ProcessTest, ArgumentsReachTheChildVerbatimWithoutAShell) {
  const std::string marker = (dir_ / "injected").string();
  // Each argument tests one hazard: an empty string, a space, command substitution and ";" that a
  // shell would run, quotes and a backslash, a 100,000-byte argument and bytes that are not UTF-8;
  // the marker file appears only if some argument was interpreted.
  const std::vector<std::string> args = {
      "plain", "", "two words", "$(touch " + marker + ")", "; touch " + marker, "'\"\\",
      std::string(100000, 'x'), "\xff\xfe not utf-8",
  };
  // printf prints $0 and then each argument on its own line, so the expected output starts with
  // the script path the child got as argv[0].
  Command command{.path = Script("args", "printf '%s\\n' \"$0\" \"$@\""), .args = args};
  Captured run = RunOk(command);
  ASSERT_TRUE(run.Err().ok()) << run.Err().Text();
  std::string expected = command.path + "\n";
  for (const std::string& arg : args) expected += arg + "\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, Argv0WorkingDirectoryAndEnvironment) {
  fs::create_directory(dir_ / "work");
  // The shell prints its argv[0] from /proc/<pid>/cmdline, its working directory, GREETING and
  // HOME, separated by bars.
  const std::string show = "echo \"$(tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1)|$(pwd)|$GREETING|$HOME\"";
  Command command{.path = "/bin/sh",
                  .args = {"-c", show},
                  .argv0 = "custom-name",
                  .dir = (dir_ / "work").string(),
                  .env = std::vector<std::string>{"GREETING=hello there"}};
  // With an explicit environment nothing else of ours leaks in, HOME included.
  Captured run = RunOk(command);
  // HOME comes out empty, showing that only the GREETING entry reached the child.
  EXPECT_EQ(run.out, "custom-name|" + (dir_ / "work").string() + "|hello there|\n");

  // With env unset the child inherits this process's environment, which the variable set just
  // below shows.
  command.env.reset();
  ::setenv("KESTRANE_PROCESS_TEST", "inherited", 1);
  command.path = Script("env", "echo \"$KESTRANE_PROCESS_TEST\"");
  EXPECT_EQ(RunOk(command).out, "inherited\n");
  ::unsetenv("KESTRANE_PROCESS_TEST");
}

// Every failure reads "start <path>: reason": a folder or a non-executable file gives permission
// denied, a missing working folder or output folder gives no such file or directory, and a NUL
// byte in an argument is refused with the byte shown as \x00.
TEST_F(ProcessTest, StartFailuresAreClearErrors) {
  struct Case {
    Command command;
    std::string error;
  } cases[] = {
      {{.path = (dir_ / "missing").string()}, "start " + (dir_ / "missing").string() + ": no such file or directory"},
      {{.path = dir_.string()}, "start " + dir_.string() + ": permission denied"},
      {{.path = ""}, "start: no executable given"},
      {{.path = "/bin/true", .args = {std::string("a\0b", 3)}}, "start /bin/true: argument \"a\\x00b\" contains a NUL byte"},
      {{.path = "/bin/true", .dir = (dir_ / "nowhere").string()}, "start /bin/true: no such file or directory"},
      {{.path = "/bin/true", .out = Stream::File((dir_ / "no" / "file").string())},
       "start /bin/true: open " + (dir_ / "no" / "file").string() + ": no such file or directory"},
      {{.path = "kestrane-no-such-program"}, "start kestrane-no-such-program: no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Child>> child = Child::Start(c.command);
    ASSERT_FALSE(child.ok()) << c.command.path;
    EXPECT_EQ(child.error().Text(), c.error);
  }
  // A non-executable file.
  const std::string plain = (dir_ / "plain").string();
  std::ofstream(plain) << "data";
  EXPECT_EQ(Child::Start({.path = plain}).error().Text(), "start " + plain + ": permission denied");
}

TEST_F(ProcessTest, BareNamesAreLookedUpInPath) {
  // "echo" has no slash, so it is found through the PATH of this process.
  Captured run = RunOk({.path = "echo", .args = {"found"}});
  EXPECT_EQ(run.out, "found\n");
}

TEST_F(ProcessTest, PipesInBothDirectionsAndFiles) {
  std::shared_ptr<Child> child =
      StartOk({.path = "/bin/cat", .in = Stream::Pipe(), .out = Stream::Pipe()});
  // Each Take hands over the parent's end of a pipe; a stream not set to Pipe gives an invalid Fd,
  // as stderr shows.
  Fd in = child->TakeStdin();
  Fd out = child->TakeStdout();
  ASSERT_TRUE(in.valid() && out.valid());
  EXPECT_FALSE(child->TakeStderr().valid());
  ASSERT_TRUE(in.WriteAll("round trip").ok());
  // Closing stdin gives cat end of input, and only then does cat exit and close its output, which
  // ReadAll waits for.
  in.Close();
  Result<std::string> echoed = out.ReadAll(1 << 20);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(*echoed, "round trip");
  EXPECT_TRUE(child->Wait()->Success());

  const std::string log = (dir_ / "out.log").string();
  std::ofstream(log) << "kept\n";
  // Both streams open the same file for appending, so the earlier line stays and the stdout and
  // stderr lines follow in the order written.
  Command appending{.path = Script("p", "echo appended; echo to-stderr >&2"),
                    .out = Stream::File(log, /*append=*/true),
                    .err = Stream::File(log, /*append=*/true)};
  ASSERT_TRUE(StartOk(appending)->Wait()->Success());
  std::ifstream read(log);
  std::string content((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "kept\nappended\nto-stderr\n");
}

TEST_F(ProcessTest, WritingToAChildThatLeftIsAnErrorNotASignal) {
  std::shared_ptr<Child> child = StartOk({.path = "/bin/true", .in = Stream::Pipe()});
  Fd in = child->TakeStdin();
  // Once /bin/true has exited and been waited for, nothing holds the read end, so the 1 MiB write
  // fails with EPIPE.
  ASSERT_TRUE(child->Wait()->Success());
  Error err = in.WriteAll(std::string(1 << 20, 'x'));
  EXPECT_EQ(err.Text(), "write: broken pipe");
}

TEST_F(ProcessTest, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // A descriptor of ours without close-on-exec, and a blocked, ignored SIGTERM.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal mask and an ignored action both pass through exec, so the child sees defaults
  // only if the launcher resets them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);

  // $$ is the child shell's own pid, so this looks for the leaked number among the child's open
  // descriptors.
  const std::string check = Sprintf("test -e /proc/$$/fd/%d && echo leaked || echo closed", leaked);
  EXPECT_EQ(RunOk({.path = "/bin/sh", .args = {"-c", check}}).out, "closed\n");
  std::shared_ptr<Child> sleeper = StartOk({.path = "/bin/sleep", .args = {"30"}});
  // sleep can end by SIGTERM only if its mask and action were reset to their defaults.
  ASSERT_TRUE(sleeper->Signal(SIGTERM).ok());
  EXPECT_EQ(sleeper->Wait()->Text(), "signal: terminated");

  ::sigaction(SIGTERM, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(leaked);
}

TEST_F(ProcessTest, KillEndsTheChildAndNeverAReapedPid) {
  std::shared_ptr<Child> child = StartOk({.path = "/bin/sleep", .args = {"30"}});
  // The kill races a waiter that is already blocked on the child.
  Handover<ExitStatus> ended;
  // The waiter may already be blocked in Wait when Kill runs; Handover carries its status out of
  // the thread.
  std::thread waiter([&] { ended.Put(*child->Wait()); });
  ASSERT_TRUE(child->Kill().ok());
  waiter.join();
  EXPECT_EQ(ended.Take().Text(), "signal: killed");
  // After the child is reaped, Kill refuses instead of signalling a pid that the system may
  // already have given to another process.
  EXPECT_EQ(child->Kill().Text(), "process already finished");
}

// True while the process exists and has not ended (a zombie counts as ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  // /proc/<pid>/stat begins with the pid, the name in parentheses and a one-letter state; a
  // missing file means the process is gone.
  if (!(stat >> pidField >> name >> state)) return false;
  return state != "Z" && state != "X";
}

TEST_F(ProcessTest, KillGroupReachesWhatTheChildStarted) {
  // The script starts sleep in the background, prints its pid and waits; newProcessGroup gives the
  // script and that sleep a group of their own.
  Command command{.path = Script("parent", "sleep 30 &\necho $!\nwait"), .out = Stream::Pipe(),
                  .newProcessGroup = true};
  std::shared_ptr<Child> child = StartOk(command);
  Fd out = child->TakeStdout();
  std::string line;
  bool truncated = false;
  while (line.find('\n') == std::string::npos) ASSERT_TRUE(*out.AppendSome(line, 64, truncated));
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(Alive(grandchild));
  ASSERT_TRUE(child->KillGroup().ok());
  EXPECT_EQ(child->Wait()->Text(), "signal: killed");
  const auto deadline = Clock::now() + 5s;
  while (Alive(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
  // Without its own group there is no group to kill.
  std::shared_ptr<Child> plain = StartOk({.path = "/bin/true"});
  EXPECT_FALSE(plain->KillGroup().ok());
  plain->Wait().error().Ignore();
}

TEST_F(ProcessTest, RunCapturesBothStreamsWithACap) {
  // A non-zero exit is no Run failure: Run returns ok and the exit shows in Err() as "exit status
  // 4".
  Captured both = RunOk({.path = Script("both", "echo out; echo err >&2; exit 4")});
  EXPECT_EQ(both.out, "out\n");
  EXPECT_EQ(both.err, "err\n");
  EXPECT_EQ(both.Err().Text(), "exit status 4");
  EXPECT_FALSE(both.timedOut);

  // Megabytes on both streams at once: neither pipe may stall the other.
  const std::string flood = Script("flood", "head -c 8000000 /dev/zero >&2 & head -c 5000000 /dev/zero; wait");
  // 8,000,000 bytes on stderr and 5,000,000 on stdout are written at once; with a 1 MiB cap each
  // stream keeps 1,048,576 bytes and truncated is set, while the rest is read and dropped so both
  // writers can finish.
  Captured big = RunOk({.path = flood}, {.maxOutput = 1 << 20});
  EXPECT_TRUE(big.Err().ok()) << big.Err().Text();
  EXPECT_EQ(big.out.size(), 1u << 20);
  EXPECT_EQ(big.err.size(), 1u << 20);
  EXPECT_TRUE(big.truncated);
}

TEST_F(ProcessTest, RunKillsAtTheTimeLimit) {
  // The shell's own child holds the output pipe too: only a group kill frees it.
  const std::string slow = Script("slow", "echo started; sleep 30; echo never");
  const auto start = Clock::now();
  Captured run = RunOk({.path = slow}, {.timeLimit = 300ms});
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.out, "started\n");
  // The limit is written in its shortest unit, such as "300ms" or "0s", followed by how the child
  // ended.
  EXPECT_EQ(run.Err().Text(), "time limit of 300ms exceeded: signal: killed");
  EXPECT_LT(elapsed, 5s);
}

TEST_F(ProcessTest, RunDoesNotWaitForAnEscapedProcessBeyondTheGrace) {
  // A process in a session of its own keeps the pipe open past the kill of the group.
  const std::string escape = Script("escape", "setsid sleep 2 &\nsleep 30");
  const auto start = Clock::now();
  // The setsid child keeps the pipe open after the group kill; Run stops waiting after killGrace,
  // so the run ends near 400 ms instead of at the escaped sleep's two seconds.
  Captured run = RunOk({.path = escape}, {.timeLimit = 200ms, .killGrace = 200ms});
  EXPECT_TRUE(run.timedOut);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(ProcessTest, RunToAFileEndsWithTheCommandThoughItsDaemonKeepsTheOutput) {
  // An init script's daemon holds the script's output: with pipes the run would last 30 s.
  testing::ScopedEnv tmpdir("TMPDIR", dir_.string());
  const std::string pidFile = (dir_ / "daemon.pid").string();
  const std::string script = Script("init", "echo starting; sleep 30 & echo $! >" + pidFile + "; echo warned >&2; exit 3");
  const auto start = Clock::now();
  // With Capture::kFile the output goes to a temporary file instead of a pipe, so the daemon
  // holding it cannot keep Run waiting after the script exits.
  Captured run = RunOk({.path = script}, {.timeLimit = 20s, .capture = Capture::kFile});
  EXPECT_LT(Clock::now() - start, 10s);
  std::string daemon;
  std::ifstream(pidFile) >> daemon;
  // The backgrounded sleep is killed here so that it does not outlast the test.
  if (!daemon.empty()) ::kill(std::stoi(daemon), SIGKILL);
  EXPECT_EQ(run.out, "starting\nwarned\n");  // both streams, in the order written
  // Both streams share the one file, so everything lands in out and err stays empty.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.Err().Text(), "exit status 3");

  // At the limit the partial output is kept, and the output file never outlives the run.
  Captured slow = RunOk({.path = Script("slow", "echo begun; sleep 30")},
                        {.timeLimit = 200ms, .maxOutput = 4, .capture = Capture::kFile});
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.out, "begu");
  EXPECT_TRUE(slow.truncated);
  // No entry may begin with "kestrane-output-", the prefix of Run's output file.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().rfind("kestrane-output-", 0), std::string::npos) << entry.path();
}

// The installer's form of a run: it ends at the child's exit, keeps the last bytes of each
// stream, and leaves a pipe that a process the child started still holds to a drain.
TEST_F(ProcessTest, RunToTheExitKeepsTailsAndLeavesHeldOutputToADrain) {
  const std::string pidFile = (dir_ / "grandchild.pid").string();
  const std::string script = Script(
      "fork", "head -c 100000 /dev/zero | tr '\\0' a; echo tail-end; sleep 30 & echo $! > " + pidFile + "; exit 2");
  const auto start = Clock::now();
  // Keep::kTail with maxOutput 9 keeps the last nine bytes, exactly "tail-end\n"; End::kExit
  // returns at the script's exit without waiting for the sleep to close its copy of the pipe.
  Captured run = RunOk({.path = script}, {.timeLimit = 20s,
                                          .maxOutput = 9,
                                          .keep = Keep::kTail,
                                          .end = End::kExit,
                                          .atLimit = AtLimit::kKill});
  EXPECT_LT(Clock::now() - start, 10s);
  std::string grandchild;
  std::ifstream(pidFile) >> grandchild;
  if (!grandchild.empty()) ::kill(std::stoi(grandchild), SIGKILL);
  EXPECT_EQ(run.out, "tail-end\n");
  EXPECT_TRUE(run.truncated);
  EXPECT_EQ(run.Err().Text(), "exit status 2");
}

// Records the children a run starts.
class PidRecorder : public LauncherWrapper {
 public:
  // Passes each Start to the wrapped launcher and keeps the pid of every child that started.
  explicit PidRecorder(Launcher& target) : LauncherWrapper(target) {}
  Result<std::shared_ptr<Child>> Start(const Command& command) override {
    Result<std::shared_ptr<Child>> child = LauncherWrapper::Start(command);
    if (child.ok()) pids.push_back((*child)->Pid());
    return child;
  }
  std::vector<pid_t> pids;
};

TEST_F(ProcessTest, AtTheLimitAChildIsKilledOrLeftRunning) {
  SpawnLauncher spawn;
  PidRecorder launcher(spawn);
  clock::SystemClock clock;
  const std::string slow = Script("slow", "sleep 30");
  Result<Captured> left =
      process::Run(launcher, clock, {.path = slow},
                   {.timeLimit = 0ns, .end = End::kExit, .atLimit = AtLimit::kLeaveRunning});
  ASSERT_TRUE(left.ok()) << left.error().Text();
  EXPECT_TRUE(left->timedOut);
  EXPECT_TRUE(left->leftRunning);
  EXPECT_EQ(left->Err().Text(), "time limit of 0s exceeded: left running");
  ASSERT_EQ(launcher.pids.size(), 1u);
  // Signal 0 only checks that the pid exists; the next line kills it because Run left it running.
  EXPECT_EQ(::kill(launcher.pids[0], 0), 0);  // still there
  ::kill(launcher.pids[0], SIGKILL);

  Result<Captured> killed =
      process::Run(launcher, clock, {.path = slow}, {.timeLimit = 0ns, .end = End::kExit, .atLimit = AtLimit::kKill});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->Err().Text(), "time limit of 0s exceeded: signal: killed");
  // killErr stays empty when the kill itself succeeded.
  EXPECT_FALSE(killed->killErr);
}

TEST(HandoverTest, FirstValueWinsAndLateValuesNeverBlock) {
  // A shared_ptr lets the thread capture the slot by value.
  auto slot = std::make_shared<Handover<int>>();
  clock::SystemClock clock;
  // TakeFor returns nullopt when nothing arrives in time, both for a zero wait and for a 20 ms
  // wait.
  EXPECT_EQ(slot->TakeFor(clock, 0ms), std::nullopt);
  EXPECT_EQ(slot->TakeFor(clock, 20ms), std::nullopt);
  std::thread late([slot] {
    // Put returns true for the value that fills the slot and false for any later one, and neither
    // call blocks.
    EXPECT_TRUE(slot->Put(1));
    EXPECT_FALSE(slot->Put(2));
  });
  late.join();
  EXPECT_EQ(slot->Take(), 1);
}

}  // namespace
}  // namespace kestrane::process
