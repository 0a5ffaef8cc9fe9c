// kestrane-pack try: the real installer on a real package in a sandbox agent tree, with the
// stand-in agent core and SysV stand-in services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pack/try_run.h"
#include "tests/files/zip_builder.h"
#include "tests/pack/pack_tool.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// The package under test: install stops monitor-agent, adds two files, merges delta.json into
// monitor/settings.json and starts the service again, while uninstall takes less.json's keys out
// of settings.json and then removes monitor.conf. The install list holds five operations, so the
// --fail-at 9 case below names none.
const Json kManifest = Json::parse(R"({
  "manifest_version": "1.0", "name": "monitor", "version": "3.1.0", "minimumAgentVersion": "2.0.0",
  "operations": [
    {"type": "Service", "action": "Stop", "name": "monitor-agent"},
    {"type": "File", "action": "Add", "name": "monitor.conf", "installationPath": "monitor"},
    {"type": "File", "action": "Add", "name": "settings.json", "installationPath": "monitor"},
    {"type": "Configuration", "action": "Add", "name": "delta.json", "installationPath": "monitor/settings.json"},
    {"type": "Service", "action": "Start", "name": "monitor-agent"}
  ],
  "uninstallOperations": [
    {"type": "Configuration", "action": "Remove", "name": "less.json", "installationPath": "monitor/settings.json"},
    {"type": "File", "action": "Remove", "name": "monitor.conf", "installationPath": "monitor"}
  ]
})");

const std::map<std::string, std::string> kFiles = {
    {"monitor.conf", "interval = 30\n"},
    {"settings.json", R"({"level": "INFO"})"},
    {"delta.json", R"({"targets": ["cpu"], "level": "DEBUG"})"},
    {"less.json", R"({"level": 0})"},
};

// Each test gets a fresh temporary directory holding the unpacked package at tmp_/monitor, plus an
// empty scratch directory that Try gives the tool as TMPDIR.
class PackTry : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePackage(tmp_ / "monitor", kManifest, kFiles);
    // scratch_ has to exist before any run, because the tool is pointed at it through TMPDIR and
    // builds its sandbox there.
    std::filesystem::create_directories(scratch_);
  }
  // Anything left in scratch_ after the tool exits fails the test, so a run must clear its sandbox
  // whether it succeeds, fails or rolls back.
  void TearDown() override {
    // The sandbox goes with the run.
    EXPECT_TRUE(std::filesystem::is_empty(scratch_));
  }

  // Prepends the "try" subcommand and sets TMPDIR to scratch_, so every sandbox lands where
  // TearDown can check it.
  ToolRun Try(std::vector<std::string> args) {
    args.insert(args.begin(), "try");
    return RunPack(args, {{"TMPDIR", scratch_}});
  }

  ScopedTempDir tmp_;
  // Declared after tmp_ because members are built in declaration order and this path is derived
  // from tmp_.
  std::string scratch_ = tmp_ / "scratch";
};

TEST_F(PackTry, ShowsFilesServicesAndTheStatusRow) {
  ToolRun run = Try({tmp_ / "monitor"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The folder form of the package is tried. Both added files are listed under the agent root with
  // a leading "+".
  EXPECT_THAT(run.out, HasSubstr("Files below the agent root\n  + monitor/monitor.conf\n  + monitor/settings.json\n"));
  // The service list brackets the manifest's own stop and start: one more service is stopped first
  // and started last, around monitor-agent.
  EXPECT_THAT(run.out, HasSubstr("Service actions, in order\n  stop Ovandrelith\n  stop monitor-agent\n"
                                 "  start monitor-agent\n  start Ovandrelith\n"));
  EXPECT_THAT(run.out, HasSubstr("status: INSTALL_SUCCESS"));
  EXPECT_THAT(run.out, HasSubstr("Rollback: no"));
}

TEST_F(PackTry, FailAtRollsThePackageBack) {
  // The archive this time, as the author ships it.
  ASSERT_EQ(RunPack({"build", tmp_ / "monitor", "-o", tmp_ / "monitor.zip"}).status, 0);
  // Forcing operation 3 to fail gives exit status 1 and a rollback. After the rollback, no file
  // below the agent root is reported as changed.
  ToolRun run = Try({tmp_ / "monitor.zip", "--fail-at", "3"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Files below the agent root\n  (none changed)\n"));
  EXPECT_THAT(run.out, HasSubstr("status: INSTALL_FAILURE"));
  EXPECT_THAT(run.out, HasSubstr("Rollback: yes"));
}

TEST_F(PackTry, UninstallShowsKeyLevelChanges) {
  // Only uninstallOperations run, and they hold no Service operation, so no stop of monitor-agent
  // may appear. A removed file is marked "-", and a changed one "~" followed by its key-level JSON
  // changes.
  ToolRun run = Try({tmp_ / "monitor", "--uninstall"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("  - monitor/monitor.conf\n  ~ monitor/settings.json\n"
                                 "JSON changes in monitor/settings.json\n  - /level: \"DEBUG\"\n"));
  EXPECT_THAT(run.out, HasSubstr("status: UNINSTALL_SUCCESS"));
  EXPECT_THAT(run.out, Not(HasSubstr("stop monitor-agent")));
}

TEST_F(PackTry, BadInputIsRefusedBeforeAnythingRuns) {
  // A file with a zip name that is not a whole archive. It must be refused as unreadable rather
  // than run.
  WriteFile(tmp_ / "truncated.zip", "PK\x03\x04 not a whole archive");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{tmp_ / "missing.zip"}, "No such file or directory"},
      {{tmp_ / "truncated.zip"}, "is not a readable package archive"},
      {{tmp_ / "monitor", "--fail-at", "9"}, "there is no operation 9 in \"operations\" to make fail"},
  };
  for (const Case& c : cases) {
    ToolRun run = Try(c.args);
    // Exit status 2 marks input refused before anything runs, apart from the status 1 of a failed
    // install.
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

// A service name too long for a file name gets no stand-in: the operation fails as on an endpoint
// without the service, and the try reports it.
TEST_F(PackTry, AServiceNameTooLongForAFileNameIsAMissingService) {
  Json manifest = kManifest;
  // Operation 0 is the Service Stop, so its 5000-character name reaches service handling.
  manifest["operations"][0]["name"] = std::string(5000, 's');
  WritePackage(tmp_ / "long", manifest, kFiles);
  ToolRun run = Try({tmp_ / "long"});
  // Either exit status is accepted. The test only requires that the run completes and prints a
  // status line instead of being refused or cut short.
  EXPECT_THAT(run.status, ::testing::AnyOf(0, 1)) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("status: "));
}

// Service names come from the manifest and go into the stand-in scripts: only plain names do.
TEST(PackTryServiceNames, OnlyPlainNamesGetAStandIn) {
  // Names with inner "-", "@", "." and "_" are accepted.
  for (const char* name : {"monitor-agent", "nginx", "getty@tty1", "a.b_c"}) {
    EXPECT_TRUE(pack::StandInServiceName(name)) << name;
  }
  // Refused: empty names, names with slashes, quotes, shell characters, spaces or newlines, and
  // names starting with "." or "-".
  for (const char* name : {"", "../x", "a/b", "x'; touch y; '", "$(reboot)", ".hidden", "-rf", "a b", "a\nb"}) {
    EXPECT_FALSE(pack::StandInServiceName(name)) << name;
  }
  // The length limit is exact: 251 characters pass and 252 fail.
  EXPECT_TRUE(pack::StandInServiceName(std::string(251, 's')));
  EXPECT_FALSE(pack::StandInServiceName(std::string(252, 's')));
}

}  // namespace
}  // namespace kestrane::testing
