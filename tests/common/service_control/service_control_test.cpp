/*
 * Tests Open, Service's Status, Start and Stop, and DetectManager, with the manager forced through
 * KESTRANE_SERVICE_MANAGER. SysV tests run real init scripts from a temporary folder named by
 * KESTRANE_INIT_DIR. testing::SysVServices builds that folder and reports each script's received
 * commands and whether its daemon runs. For the other two managers a shell script named systemctl
 * or initctl goes first on PATH. It logs its arguments and replays an answer text and exit code,
 * so tests check both the command line sent and how each answer maps to a State or an error.
 */
#include "common/service_control/service_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/service/sysv_services.h"

namespace kestrane::service_control {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using Clock = std::chrono::steady_clock;

using testing::ReadFile;
using testing::ScopedEnv;

// ASSERT cannot be used in a function returning a value, so a failed open is recorded and then
// thrown, which stops the test.
Service OpenOk(const std::string& name) {
  Result<Service> service = Open(name);
  EXPECT_TRUE(service.ok()) << service.error().Text();
  if (!service.ok()) throw std::runtime_error("open failed");
  return *service;
}

// Checks a state answer: `want` empty means an error containing `error`.
void ExpectState(const Result<State>& got, const std::optional<State>& want, const std::string& error,
                 const std::string& label) {
  ASSERT_EQ(got.ok(), want.has_value()) << label << ": " << got.error().Text();
  if (want) {
    EXPECT_EQ(*got, *want) << label;
  } else {
    EXPECT_NE(got.error().Text().find(error), std::string::npos) << label << ": " << got.error().Text();
  }
}

// --- SysV: real init scripts starting and stopping a real process --------------------------

class SysVTest : public ::testing::Test {
 protected:
  // Declared before initDir_, which reads services_.InitDir(); members are built in declaration
  // order.
  testing::SysVServices services_;
  ScopedEnv manager_{"KESTRANE_SERVICE_MANAGER", "sysv"};
  ScopedEnv initDir_{"KESTRANE_INIT_DIR", services_.InitDir()};
};

TEST_F(SysVTest, StartsQueriesAndStopsARealService) {
  services_.Add("demo");
  const Service demo = OpenOk("demo");
  EXPECT_EQ(demo.GetManager(), Manager::kSysV);

  Result<State> state = demo.Status();
  ASSERT_TRUE(state.ok()) << state.error().Text();
  EXPECT_EQ(*state, State::kStopped);

  // The script leaves its daemon holding the script's output; the start must still return
  // as soon as the script exits, not when the daemon does.
  const auto before = Clock::now();
  // The time bound stays well above normal runs; it only catches a Start that waits on the
  // daemon's open output.
  ASSERT_TRUE(demo.Start().ok());
  EXPECT_LT(Clock::now() - before, 10s);
  EXPECT_TRUE(services_.IsRunning("demo"));
  state = demo.Status();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, State::kRunning);

  ASSERT_TRUE(demo.Stop().ok());
  EXPECT_FALSE(services_.IsRunning("demo"));
  state = demo.Status();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, State::kStopped);
  // Each Status, Start and Stop runs the script exactly once, with that command, in call order.
  EXPECT_EQ(services_.Calls("demo"), (std::vector<std::string>{"status", "start", "status", "stop", "status"}));
}

TEST_F(SysVTest, FailingScriptIsAnErrorWithItsOutput) {
  services_.Add("demo", Behaviour::kStartRefused);
  const Error err = OpenOk("demo").Start();
  ASSERT_TRUE(err);
  // The error carries both the exit status and the script's own output.
  EXPECT_NE(err.Text().find("exit status 1"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("refusing to start"), std::string::npos) << err.Text();
  EXPECT_FALSE(services_.IsRunning("demo"));
}

TEST_F(SysVTest, LsbStatusCodesMapToStates) {
  struct Case {
    int code;
    std::optional<State> state;  // empty: an error
  } cases[] = {{0, State::kRunning}, {1, State::kStopped}, {2, State::kStopped},
               {3, State::kStopped}, {4, State::kUnknown}, {5, std::nullopt}, {150, std::nullopt}};
  for (const Case& c : cases) {
    // The same script file is rewritten and reopened for each code.
    testing::WriteScript(services_.InitDir() + "/coded", "exit " + std::to_string(c.code));
    ExpectState(OpenOk("coded").Status(), c.state, "exit status", "exit " + std::to_string(c.code));
  }
}

TEST_F(SysVTest, MissingScriptMeansNotInstalled) {
  const Service ghost = OpenOk("ghost");
  const Result<State> state = ghost.Status();
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().Text().find("not installed"), std::string::npos) << state.error().Text();
  // Start and Stop on a missing script return an Error that tests true, meaning failure.
  EXPECT_TRUE(ghost.Start());
  EXPECT_TRUE(ghost.Stop());
}

TEST_F(SysVTest, HungScriptIsKilledWithWhatItStartedAtItsLimit) {
  services_.Add("hung", Behaviour::kStatusHangs);
  Service hung = OpenOk("hung");
  // The query limit governs Status; one second keeps the hang short.
  hung.SetTimeLimits({.query = 1s, .action = 1s});
  const auto before = Clock::now();
  const Result<State> state = hung.Status();
  EXPECT_LT(Clock::now() - before, 10s);
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().Text().find("did not finish within 1s and was killed"), std::string::npos)
      << state.error().Text();
  // The script's own child went with it: the whole group was killed.
  const std::string pid = ReadFile(services_.InitDir() + "/../state/hung.pid.hung");
  ASSERT_FALSE(pid.empty());
  // Polls for up to 50 × 20 ms = 1 s for the killed child to disappear.
  for (int i = 0; i < 50 && testing::ProcessAlive(std::stol(pid)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(testing::ProcessAlive(std::stol(pid)));
}

TEST_F(SysVTest, MissingScriptFolderCannotBeUsed) {
  // Overrides the fixture's folder for this test only.
  ScopedEnv missing("KESTRANE_INIT_DIR", services_.InitDir() + "/nowhere");
  const Result<Service> service = Open("demo");
  ASSERT_FALSE(service.ok());
  EXPECT_NE(service.error().Text().find("no init script folder"), std::string::npos);
}

// Names that could reach a script outside the folder, or read as an option, never run.
TEST_F(SysVTest, PathLikeAndOptionLikeNamesAreRefused) {
  // Placed one level above the init folder, so an accepted "../escape" would reach it.
  testing::WriteScript(services_.InitDir() + "/../escape", "exit 0");
  // Empty, relative and absolute paths, leading dashes and dots, control characters, and an
  // embedded NUL (the length 6 keeps the '\0' in the string).
  const std::string refused[] = {"", "../escape", "/bin/true", "a/b", "-x", "--help", ".hidden", "..",
                                 "a\nb", std::string("demo\0x", 6), "tab\tname"};
  for (const std::string& name : refused) {
    const Result<Service> service = Open(name);
    ASSERT_FALSE(service.ok()) << name;
    EXPECT_NE(service.error().Text().find("invalid service name"), std::string::npos) << service.error().Text();
  }
  // Dots, hyphens, underscores, @ and mixed case are all allowed.
  for (const std::string name : {"cron", "my-agent.service", "Ovandrelith", "a.b_c@1"}) {
    EXPECT_TRUE(CheckServiceName(name).ok()) << name;
  }
}

// --- Manager choice --------------------------------------------------------------------------

TEST(DetectManagerTest, EnvironmentForcesAManager) {
  for (const Manager m : {Manager::kSystemd, Manager::kUpstart, Manager::kSysV}) {
    ScopedEnv forced("KESTRANE_SERVICE_MANAGER", std::string(ManagerName(m)));
    const Result<Manager> detected = DetectManager();
    ASSERT_TRUE(detected.ok());
    EXPECT_EQ(*detected, m);
  }
  // An unknown manager name fails both detection and Open.
  ScopedEnv bogus("KESTRANE_SERVICE_MANAGER", "launchd");
  EXPECT_FALSE(DetectManager().ok());
  EXPECT_FALSE(Open("cron").ok());
}

// --- systemd and upstart: their tools cannot run here, stand-ins take their place on PATH -----

class StandInTest : public ::testing::Test {
 protected:
  // Installs `tool` on PATH: it records its arguments, prints the file "answer" and exits with
  // the code in the file "code" (0 when absent).
  void Install(const std::string& tool) {
    // The tool appends its arguments to "calls", prints "answer" if present and exits with the
    // number in "code", or 0 when that file is missing.
    testing::WriteScript(dir_.File(tool), "echo \"$@\" >> '" + dir_.File("calls") + "'\ncat '" + dir_.File("answer") +
                                              "' 2>/dev/null\nexit $(cat '" + dir_.File("code") +
                                              "' 2>/dev/null || echo 0)");
  }
  void Answer(const std::string& text, int code = 0) {
    std::ofstream(dir_.File("answer")) << text;
    std::ofstream(dir_.File("code")) << code;
  }
  std::string Calls() const { return ReadFile(dir_.File("calls")); }

  testing::ScopedTempDir dir_;
  // The temp folder goes first so its tools win; "/usr/bin:/bin" is used when PATH is unset.
  ScopedEnv path_{"PATH", dir_.Path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

TEST_F(StandInTest, SystemdStatesComeFromShow) {
  ScopedEnv manager("KESTRANE_SERVICE_MANAGER", "systemd");
  Install("systemctl");
  struct Case {
    std::string answer;
    std::optional<State> state;  // empty: an error
    std::string error;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", State::kRunning, ""},
      {"LoadState=loaded\nActiveState=reloading\n", State::kRunning, ""},
      {"LoadState=loaded\nActiveState=inactive\n", State::kStopped, ""},
      {"LoadState=loaded\nActiveState=failed\n", State::kStopped, ""},
      {"LoadState=loaded\nActiveState=activating\n", State::kUnknown, ""},
      {"LoadState=loaded\nActiveState=deactivating\n", State::kUnknown, ""},
      {"LoadState=not-found\nActiveState=inactive\n", std::nullopt, "not installed"},
      {"Something else entirely\n", std::nullopt, "unexpected answer"},
  };
  const Service agent = OpenOk("agent");
  for (const Case& c : cases) {
    Answer(c.answer);
    ExpectState(agent.Status(), c.state, c.error, c.answer);
  }
  EXPECT_NE(Calls().find("show --no-pager --property=LoadState --property=ActiveState -- agent\n"),
            std::string::npos)
      << Calls();
}

TEST_F(StandInTest, SystemdActionsPassTheNameAsOneArgument) {
  ScopedEnv manager("KESTRANE_SERVICE_MANAGER", "systemd");
  Install("systemctl");
  // The logged line shows the whole name after "--", so the semicolon did not split it into a
  // second command.
  const Service agent = OpenOk("my agent;reboot");
  ASSERT_TRUE(agent.Start().ok());
  ASSERT_TRUE(agent.Stop().ok());
  EXPECT_EQ(Calls(), "start --no-ask-password -- my agent;reboot\nstop --no-ask-password -- my agent;reboot\n");

  // Exit code 5 plus the tool's message; the error text must join the two.
  Answer("Failed to start agent.service: Unit agent.service not found.\n", 5);
  const Error err = agent.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("exit status 5: Failed to start agent.service"), std::string::npos) << err.Text();
}

TEST_F(StandInTest, UpstartStatesComeFromStatus) {
  ScopedEnv manager("KESTRANE_SERVICE_MANAGER", "upstart");
  Install("initctl");
  struct Case {
    std::string answer;
    int code;
    std::optional<State> state;  // empty: an error
    std::string error;
  } cases[] = {
      {"agent start/running, process 4242\n", 0, State::kRunning, ""},
      {"agent stop/waiting\n", 0, State::kStopped, ""},
      {"agent start/pre-start, process 17\n", 0, State::kUnknown, ""},
      {"agent stop/killed, process 17\n", 0, State::kUnknown, ""},
      {"initctl: Unknown job: agent\n", 1, std::nullopt, "exit status 1: initctl: Unknown job: agent"},
      {"other stop/waiting\n", 0, std::nullopt, "unexpected answer"},
  };
  const Service agent = OpenOk("agent");
  for (const Case& c : cases) {
    Answer(c.answer, c.code);
    ExpectState(agent.Status(), c.state, c.error, c.answer);
  }
  // An empty answer with code 0 lets Start succeed.
  Answer("");
  ASSERT_TRUE(agent.Start().ok());
  EXPECT_NE(Calls().find("status -- agent\n"), std::string::npos);
  EXPECT_NE(Calls().find("start -- agent\n"), std::string::npos);
}

TEST_F(StandInTest, MissingToolMeansTheManagerCannotBeUsed) {
  ScopedEnv manager("KESTRANE_SERVICE_MANAGER", "upstart");
  // PATH holds only the temp folder, where no initctl was installed, so Open itself fails.
  ScopedEnv path("PATH", dir_.Path().string());
  const Result<Service> service = Open("agent");
  ASSERT_FALSE(service.ok());
  EXPECT_NE(service.error().Text().find("initctl not found"), std::string::npos) << service.error().Text();
}

// A tool in the working directory, reached through a relative PATH entry, is never run.
TEST_F(StandInTest, RelativePathEntriesAreNotSearched) {
  ScopedEnv manager("KESTRANE_SERVICE_MANAGER", "systemd");
  Install("systemctl");
  const std::string cwd = std::filesystem::current_path().string();
  // Moves into the folder holding systemctl, so any relative PATH entry would find it.
  std::filesystem::current_path(dir_.Path());
  // ".", an empty PATH, a trailing "." entry and a leading empty entry all name the working
  // folder; each must leave Open failing.
  for (const std::string path : {".", "", "bin:.", ":/nonexistent"}) {
    ScopedEnv relative("PATH", path);
    EXPECT_FALSE(Open("agent").ok()) << "PATH=" << path;
  }
  // Reached even when an EXPECT above fails, since EXPECT does not leave the test.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace kestrane::service_control
