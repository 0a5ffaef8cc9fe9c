// The real program killed with SIGKILL in the middle of a package, and run again as the agent
// core would: once while an installer runs, once while a rollback runs. The killing is done by
// the child the program is waiting for (the installer, a service's init script), so that the
// program dies at exactly that step.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_files.h"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RunOutcome;
using testing::Sandbox;

json Manifest(json operations, json extra = json::object()) {
  json manifest = {{"manifest_version", "1.0"}, {"name", "monitor"}, {"version", "1.2.0"},
                   {"minimumAgentVersion", "1.0.0"}, {"operations", std::move(operations)},
                   {"backup", {"monitor/monitor.conf"}}};
  manifest.update(extra);
  return manifest;
}

json File(const std::string& action, const std::string& name, json extra = json::object()) {
  json operation = {{"type", "File"}, {"action", action}, {"name", name}, {"installationPath", "monitor"}};
  operation.update(extra);
  return operation;
}

json Service(const std::string& action, const std::string& name) {
  return {{"type", "Service"}, {"action", action}, {"name", name}};
}

// The operations before the one that kills: a saved file replaced, a new file, a rename.
std::vector<json> Changes() {
  return {File("Add", "monitor.conf"), File("Add", "probe.so"),
          File("Rename", "monitor.log", {{"newFileName", "monitor.log.1"}, {"restoreOnFailure", true}})};
}

// The agent files as they are before the package, and the package's own files.
void LayOut(Sandbox& box) {
  box.WriteAgentFile("monitor/monitor.conf", "interval = 60\n");
  box.WriteAgentFile("monitor/monitor.log", "old log\n");
}
const std::map<std::string, std::string> kPackageFiles = {{"monitor.conf", "interval = 5\n"},
                                                          {"probe.so", "probe"}};

// The names in the monitor folder, sorted.
std::vector<std::string> Monitor(Sandbox& box) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(box.AgentRoot() / "monitor")) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What the run after the kill must leave besides the package's files: no journal, no
// extraction folder, the platform service running, the done message sent.
void ExpectFinished(Sandbox& box, const RunOutcome& killed, const RunOutcome& again) {
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << killed.log;
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err.find("Sanitizer"), std::string::npos) << again.err;
  EXPECT_NE(again.log.find("left by a run that did not finish"), std::string::npos) << again.log;
  const fs::path journals = box.ProgramDir() / "journals";
  EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
  EXPECT_FALSE(fs::exists(box.AgentRoot() / "downloads" / "monitor"));
  EXPECT_TRUE(box.Services().IsRunning(testing::kPlatformService));
  EXPECT_EQ(again.received.size(), 1u) << again.log;
}

// Killed while its installer runs, the package is rolled back by the next run and installed
// again: the tree ends as an uninterrupted install leaves it.
TEST(Killed, WhileAnInstallerRunsTheNextRunInstallsThePackage) {
  Sandbox box;
  LayOut(box);
  box.Services().Add("monitor-agent");
  box.Services().StartNow("monitor-agent");
  const std::string marker = (box.AgentRoot().parent_path() / "installer-killed").string();
  std::vector<json> operations = {Service("Stop", "monitor-agent")};
  for (json& change : Changes()) operations.push_back(std::move(change));
  operations.push_back({{"type", "File"}, {"action", "Execute"}, {"name", "install.sh"}, {"arguments", {marker}}});
  operations.push_back(Service("Start", "monitor-agent"));
  std::map<std::string, std::string> files = kPackageFiles;
  // The first time, the installer kills the program that waits for it.
  files["install.sh"] = "#!/bin/sh\nif [ ! -e \"$1\" ]; then touch \"$1\"; kill -KILL $PPID; sleep 1; fi\nexit 0\n";
  box.Enqueue("4.0.0", {box.Package("tool", "monitor", Manifest(operations), files)});

  const RunOutcome killed = box.Run(/*listen=*/false);
  ASSERT_TRUE(fs::exists(marker)) << killed.log;
  const RunOutcome again = box.Run();

  ExpectFinished(box, killed, again);
  EXPECT_EQ(box.PackageColumn("monitor", "status"), "INSTALL_SUCCESS") << again.log;
  EXPECT_EQ(box.ReadAgentFile("monitor/monitor.conf"), "interval = 5\n");
  EXPECT_EQ(box.ReadAgentFile("monitor/monitor.log.1"), "old log\n");
  EXPECT_EQ(Monitor(box), (std::vector<std::string>{"monitor.conf", "monitor.log.1", "probe.so"}));
  EXPECT_TRUE(box.Services().IsRunning("monitor-agent"));
}

// Killed while it rolls a failed package back, the rollback is finished by the next run, which
// then tries the package again and rolls it back once more: the tree ends byte for byte as
// before the package.
TEST(Killed, WhileARollbackRunsTheNextRunFinishesIt) {
  Sandbox box;
  LayOut(box);
  // A service whose init script kills the program the first time the rollback starts it again.
  const std::string script = box.Services().InitDir() + "/victim";
  testing::WriteScript(script,
                       "dir=\"$(dirname \"$0\")\"\n"
                       "case \"$1\" in\n"
                       "  start) if [ ! -e \"$dir/victim.killed\" ]; then touch \"$dir/victim.killed\"; "
                       "kill -KILL $PPID; sleep 1; exit 1; fi; touch \"$dir/victim.running\" ;;\n"
                       "  stop) rm -f \"$dir/victim.running\" ;;\n"
                       "  status) [ -e \"$dir/victim.running\" ] || exit 3 ;;\n"
                       "esac\n"
                       "exit 0");
  testing::WriteFile(box.Services().InitDir() + "/victim.running", "");
  std::vector<json> operations = Changes();
  operations.push_back(Service("Stop", "victim"));
  operations.push_back(File("Add", "absent.bin", {{"restoreOnFailure", true}}));
  box.Enqueue("4.0.1", {box.Package("tool", "monitor", Manifest(operations), kPackageFiles)});

  const RunOutcome killed = box.Run(/*listen=*/false);
  ASSERT_TRUE(fs::exists(box.Services().InitDir() + "/victim.killed")) << killed.log;
  const RunOutcome again = box.Run();

  ExpectFinished(box, killed, again);
  EXPECT_EQ(box.PackageColumn("monitor", "status"), "INSTALL_FAILURE") << again.log;
  EXPECT_EQ(box.ReadAgentFile("monitor/monitor.conf"), "interval = 60\n");
  EXPECT_EQ(box.ReadAgentFile("monitor/monitor.log"), "old log\n");
  EXPECT_EQ(Monitor(box), (std::vector<std::string>{"monitor.conf", "monitor.log"}));
  EXPECT_TRUE(fs::exists(box.Services().InitDir() + "/victim.running"));
}

}  // namespace
}  // namespace kestrane::e2e
