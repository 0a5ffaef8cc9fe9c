// `platform-kestrane Status` beside a real run: the demo's packages (one installed, one that
// fails and is rolled back, another maker's) in a sandbox agent tree, looked at while the run
// is still installing and again after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_files.h"

namespace kestrane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Sandbox;

// Carries version 1.0.0, which Status reports for every package row.
json Manifest(const std::string& name, json operations) {
  return {{"manifest_version", "1.0"}, {"name", name},         {"version", "1.0.0"},
          {"minimumAgentVersion", "1.0.0"}, {"operations", std::move(operations)}};
}

// restoreOnFailure defaults to false; only report-engine.so sets it.
json AddFile(const std::string& name, const std::string& path, bool restoreOnFailure = false) {
  return {{"type", "File"}, {"action", "Add"}, {"name", name}, {"installationPath", path}, {"restoreOnFailure", restoreOnFailure}};
}

// Waits for `done` for up to `limit`, looking every 50 ms.
template <class Done>
bool WaitFor(Done done, std::chrono::seconds limit) {
  // Checks done() before every sleep, so a condition that is already true returns at once; a 300 s
  // limit means at most about 6000 polls.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked only after done() fails, so a condition that turns true right at the deadline still
    // counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(StatusBesideARun, SaysARunIsInProgressWithoutSlowingItThenShowsTheOutcome) {
  Sandbox box("status");
  // running is touched by the vendor installer once it starts, release is what the test creates to
  // let it finish, and vendorLog is the installer's own log.
  const std::string running = (box.AgentRoot() / "vendor-running").string();
  const std::string release = (box.AgentRoot() / "vendor-release").string();
  const std::string vendorLog = (box.AgentRoot() / "acme-setup.log").string();
  // The installer hands back its variables as the installer exchange's answer.
  const std::string monitorInstaller =
      "#!/bin/sh\nbody='{\"installDir\":\"opt/monitor\",\"apiToken\":\"t-0123456789\"}'\n"
      "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n%s' \"${#body}\" \"$body\"\n";
  // The vendor installer writes its log and holds the run until the test lets it go.
  const std::string vendorInstaller =
      "#!/bin/sh\nprintf 'copying files\\nschedule set\\n' > \"$1\"\ntouch \"$2\"\n"
      "i=0; while [ ! -e \"$3\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
  // Queue order is monitor, then reporting-plugin, then acme-backup: monitor succeeds and keeps
  // the JSON its installer prints because of readResult; reporting-plugin fails because
  // report-engine.so is not in its archive; acme-backup holds the run open for up to 1200 × 0.05 s
  // = 60 s.
  box.Enqueue(
      "1.0.0",
      {box.Package("tool", "monitor",
                   Manifest("monitor", {AddFile("monitor.conf", "monitor"),
                                        {{"type", "File"}, {"action", "Execute"}, {"name", "install.sh"}, {"readResult", true}}}),
                   {{"monitor.conf", "interval = 30\n"}, {"install.sh", monitorInstaller}}),
       box.Package("tool", "reporting-plugin",
                   Manifest("reporting-plugin", {AddFile("report.conf", "plugins/reporting"),
                                                 AddFile("report-engine.so", "plugins/reporting", true)}),
                   {{"report.conf", "report = hourly\n"}}),
       box.Package("package-vendor", "acme-backup",
                   Manifest("acme-backup", {{{"type", "File"}, {"action", "Execute"}, {"name", "setup.sh"},
                                             {"arguments", {vendorLog, running, release}}, {"logFile", vendorLog},
                                             {"logMaxSize", 4096}}}),
                   {{"setup.sh", vendorInstaller}})});

  // The run goes on another thread while the test calls Status; box is captured by reference and
  // stays alive, since run.get() waits for it.
  std::future<testing::RunOutcome> run = std::async(std::launch::async, [&] { return box.Run(); });
  // Also stops waiting if the program ends early, so a run that never reaches the vendor installer
  // does not hold the test for 300 s.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(running) || run.wait_for(0s) == std::future_status::ready; }, 300s));
  ASSERT_TRUE(fs::exists(running)) << run.get().log;

  const auto asked = std::chrono::steady_clock::now();
  const testing::RunOutcome during = box.Status({"--json"});
  // Status must answer within 2.5 s while the installer is still blocking the run.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  // Released before any assertion, so a failing ASSERT below does not leave the installer waiting
  // out its full 60 s.
  testing::WriteFile(release, "");
  EXPECT_EQ(during.exitCode, 1) << during.out << during.err;  // reporting-plugin has failed already
  // With exceptions off, bad output gives a discarded value instead of throwing, which the
  // is_object check then reports together with the raw text.
  const json seen = json::parse(during.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << during.out << during.err;
  EXPECT_EQ(seen["runInProgress"], true);
  EXPECT_EQ(seen["manifest"]["version"], "1.0.0");
  EXPECT_EQ(seen["manifest"]["inProgress"], true);
  ASSERT_EQ(seen["packages"].size(), 3u);
  // Rows follow queue order, and the third still shows DOWNLOAD_SUCCESS because its installer is
  // running.
  EXPECT_EQ(seen["packages"][0]["status"], "INSTALL_SUCCESS");
  EXPECT_EQ(seen["packages"][1]["status"], "INSTALL_FAILURE");
  EXPECT_EQ(seen["packages"][2]["status"], "DOWNLOAD_SUCCESS");  // still installing

  const testing::RunOutcome outcome = run.get();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_EQ(box.PackageColumn("acme-backup", "status"), "INSTALL_SUCCESS") << outcome.log;
  ASSERT_EQ(outcome.received.size(), 1u) << "the done message, as after any run";

  // The plain table still exits 1 for the failed package, and a "!" in the first column marks its
  // row.
  const testing::RunOutcome table = box.Status();
  EXPECT_EQ(table.exitCode, 1);
  EXPECT_THAT(table.out, HasSubstr("Run: none in progress"));
  EXPECT_THAT(table.out, HasSubstr("Run flag: 1 (the last run has finished)"));
  EXPECT_THAT(table.out, HasSubstr("\n! reporting-plugin  tool            1.0.0    install    INSTALL_FAILURE"));
  EXPECT_THAT(table.out, HasSubstr("\n  acme-backup       package-vendor  1.0.0    install    INSTALL_SUCCESS"));

  const testing::RunOutcome monitor = box.Status({"--package", "monitor"});
  EXPECT_THAT(monitor.out, HasSubstr("\"installDir\": \"opt/monitor\""));
  // apiToken is masked as *** while installDir is shown as the installer gave it.
  EXPECT_THAT(monitor.out, HasSubstr("\"apiToken\": \"***\""));
  EXPECT_THAT(monitor.out, Not(HasSubstr("t-0123456789")));
  const testing::RunOutcome vendor = box.Status({"--package", "acme-backup"});
  // The installer's log file is shown line by line, indented under its heading.
  EXPECT_THAT(vendor.out, HasSubstr("  installer logs:\n    copying files\n    schedule set\n"));
  const testing::RunOutcome failed = box.Status({"--package", "reporting-plugin"});
  EXPECT_THAT(failed.out, HasSubstr("  error text:\n    "));
  EXPECT_THAT(failed.out, HasSubstr("report-engine.so"));
}

}  // namespace
}  // namespace kestrane::e2e
