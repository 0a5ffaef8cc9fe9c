/*
 * Tests the package run driver against the recorders of DriverTest. Each test seeds status rows,
 * sets the fixture's failure switches, calls Run and compares the shared event list, the captured
 * log and the clock's non-zero waits with the expected run. The event order reads like a timeline:
 * the platform service stops, the stop-phase groups install, the service starts for the vendor
 * group and stops again, the run is flagged complete, a closing start follows, and last comes the
 * done message to the agent core. Later tests throw exceptions mid-run, remove the old executable
 * copy, and call the two package queries and the type splitters directly.
 */
#include "run/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/run/driver_fixture.h"

namespace kestrane::run {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// RecordingAgentCore records the request path and then its body, so every run's done message shows
// up as this one string, with an empty name and type.
const std::string kDone = R"(done /installcomplete {"Name":"","Type":""})";

// --- the order of a run -------------------------------------------------------------------

TEST_F(DriverTest, NoPackageStopsStartsAndSendsDone) {
  // With no rows at all, the run still does the full stop, flag, start and done sequence.
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
  // SetUp seeded the status row with 2; reading "1" back shows the run wrote the status table.
  EXPECT_EQ(agent_->Scalar("SELECT in_progress FROM kestrane_statuses"), "1");
  EXPECT_THAT(Logs(), HasSubstr("done sent to agent core"));
}

TEST_F(DriverTest, GroupsRunInTheirOrderAroundTheVendorPhase) {
  AddPackage("lrp", "LRP");
  AddPackage("tool", "tool");
  AddPackage("vendor", "package-vendor");
  AddPackage("srp", "SRP");
  AddPackage("agent", "");
  EXPECT_NO_ERROR(Run());
  // Trace: rows go in as lrp, tool, vendor, srp, agent. LRP, package-vendor and SRP rows form the
  // audit list, and its vendor row is split off, leaving "lrp,srp". tool and the empty-typed agent
  // form the second group. vendor installs alone after the restart.
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "install lrp,srp", "install tool,agent", "Start Ovandrelith",
                                   "install vendor", "Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
}

TEST_F(DriverTest, OnlyVendorPackagesRunWithThePlatformServiceStarted) {
  AddPackage("vendor-a", "package-vendor");
  AddPackage("vendor-b", "package-vendor");
  EXPECT_NO_ERROR(Run());
  // Empty stop-phase groups record no install event, so only the service actions frame the vendor
  // group.
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "Start Ovandrelith", "install vendor-a,vendor-b",
                                   "Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
  // The settle after the vendor start, then the wait before the done message.
  EXPECT_THAT(NonZeroWaits(), ElementsAre(2, 2));
}

TEST_F(DriverTest, AV2ManifestRunsTheProfilePassTwice) {
  // The manifest type is passed as "V2" here and "v2" elsewhere, and both run the profile pass. It
  // runs once while the service is stopped and once after the vendor start, even with zero rows.
  EXPECT_NO_ERROR(Run("V2"));
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "profiles 0", "Start Ovandrelith", "profiles 0",
                                   "Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
}

TEST_F(DriverTest, TheProfilePassSeesThePackagesItMayChange) {
  AddPackage("tool", "tool");
  AddPackage("done-before", "tool", store::kInstallSuccess);
  AddPackage("failed", "tool", store::kInstallFailure);
  // done-before already has INSTALL_SUCCESS, so it is not retried. The install group holds only
  // tool and failed, in insertion order.
  EXPECT_NO_ERROR(Run("v2"));
  // The run's own rows keep DOWNLOAD_SUCCESS here, since the group installs are recorded.
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "install tool,failed", "profiles 2", "Start Ovandrelith",
                                   "profiles 2", "Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
}

TEST_F(DriverTest, AFailedStopTouchesNoPackageButClosesTheRun) {
  AddPackage("tool", "tool");
  // One failure makes the first Stop refuse. The failure count is keyed by action, so the later
  // Start is not affected.
  serviceFailures_["Stop"] = 1;
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("KSDefaultServicesError"));
  // No install event follows the refused stop, but the flag, the closing start and the done
  // message still happen.
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
  EXPECT_THAT(Logs(), HasSubstr("Failed to stop service: Ovandrelith. Aborting.."));
}

TEST_F(DriverTest, TheEndOfRunRequestSkipsLaterGroupsAndClosesTheRun) {
  AddPackage("self", "LRP");
  AddPackage("tool", "tool");
  AddPackage("vendor", "package-vendor");
  // installResults_ is keyed by a group's first package, so this result belongs to the audit group
  // that holds only self.
  installResults_["self"] = Errorf("ErrQuitInstallation");
  Error err = Run();
  EXPECT_EQ(err.Text(), "ErrQuitInstallation");
  // The tool and vendor groups never install, yet the run is still closed.
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "install self", "markRunComplete", "Start Ovandrelith", kDone));
}

TEST_F(DriverTest, ForV2TheEndOfRunRequestOfTheRegularGroupIsOnlyLogged) {
  AddPackage("tool", "tool");
  // For a v1 manifest this result would end the run. Here it is logged and the profile pass goes
  // on.
  installResults_["tool"] = Errorf("ErrQuitInstallation");
  EXPECT_NO_ERROR(Run("v2"));
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "install tool", "profiles 1", "Start Ovandrelith", "profiles 1",
                                   "Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
  EXPECT_THAT(Logs(), HasSubstr("KSProcessProfileError handle Stop Required Packages failed , Error: ErrQuitInstallation"));
}

TEST_F(DriverTest, AFailedProfilePassEndsTheRunBeforeTheVendorPhase) {
  AddPackage("vendor", "package-vendor");
  // The pass fails at its first call, which is the stop-phase one. The error is wrapped in the
  // run's own message text.
  profileResult_ = Errorf("profile 7 does not apply");
  Error err = Run("v2");
  EXPECT_EQ(err.Text(), "Error Processing Profile, Error: profile 7 does not apply");
  // No Start precedes the flag, so the vendor phase and its install never happen.
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "profiles 1", "markRunComplete", "Start Ovandrelith", kDone));
}

// Until profiles are supported, the pass says so in the log and the vendor packages still run.
TEST_F(DriverTest, TheProfileStandInLogsItsErrorAndTheVendorGroupRuns) {
  AddPackage("vendor", "package-vendor");
  // With no profiles function set, RecordingSteps falls through to the program's own
  // NewProfileInstaller.
  steps_.profiles = nullptr;
  EXPECT_NO_ERROR(Run("v2"));
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "Start Ovandrelith", "install vendor", "Stop Ovandrelith",
                                   "markRunComplete", "Start Ovandrelith", kDone));
  EXPECT_THAT(Logs(), HasSubstr("KSProcessProfileError KSProcessProfileError : profile support is not available"));
}

TEST_F(DriverTest, TheClosingStartIsTriedFiveTimes) {
  // Ten failures exceed the attempts, so every closing start fails. The run still returns no error
  // and sends done.
  serviceFailures_["Start"] = 10;
  EXPECT_NO_ERROR(Run());
  Events expected = {"Stop Ovandrelith", "markRunComplete"};
  // Each attempt records one Start event, so the expected list grows with kStartAttempts.
  for (int i = 0; i < kStartAttempts; ++i) expected.push_back("Start Ovandrelith");
  expected.push_back(kDone);
  EXPECT_THAT(events_, ElementsAreArray(expected));
  size_t logged = 0;
  // The search restarts one past each hit, counting every logged failure once.
  for (size_t at = Logs().find("Error in starting vesk services"); at != std::string::npos;
       at = Logs().find("Error in starting vesk services", at + 1))
    ++logged;
  EXPECT_EQ(logged, 5u);
}

TEST_F(DriverTest, AFailedStartInTheVendorPhaseStillInstallsTheVendorPackages) {
  AddPackage("vendor", "package-vendor");
  // The single failure is spent on the vendor-phase start. The vendor group still installs, and
  // the closing start succeeds.
  serviceFailures_["Start"] = 1;
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "Start Ovandrelith", "install vendor", "Stop Ovandrelith",
                                   "markRunComplete", "Start Ovandrelith", kDone));
}

TEST_F(DriverTest, AnUnreachableAgentCoreIsTriedTwiceAndNotLogged) {
  // Dial fails while listens is false, so no client is made and no done event is recorded. The two
  // waits of 2 belong to the two dial attempts.
  agentCoreListens_ = false;
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "markRunComplete", "Start Ovandrelith"));
  EXPECT_THAT(NonZeroWaits(), ElementsAre(2, 2));
  EXPECT_THAT(Logs(), Not(HasSubstr("done sent")));
}

TEST_F(DriverTest, ADoneMessageThatFailsIsNotLoggedAsSent) {
  // The request is sent, so kDone is recorded; only reading the reply fails. Run still returns no
  // error.
  agentCoreReplyError_ = NewError("read: connection reset by peer");
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
  EXPECT_THAT(Logs(), HasSubstr("Error sending done to agent core read: connection reset by peer"));
  EXPECT_THAT(Logs(), Not(HasSubstr("done sent to agent core")));
}

// --- failures that unwind the run ----------------------------------------------------------

TEST_F(DriverTest, AFailureThatUnwindsAGroupIsCaughtAndTheRunStillCloses) {
  AddPackage("tool", "tool");
  // The exception escapes the installation step. The run catches it, logs its what() text, and
  // still closes.
  steps_.install = [](const PackageRecords&) -> Error { throw std::runtime_error("index out of range"); };
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
  EXPECT_THAT(Logs(), HasSubstr("KSProcessPackageError"));
  EXPECT_THAT(Logs(), HasSubstr("index out of range"));
}

TEST_F(DriverTest, ALostRunFlagStillStartsThePlatformService) {
  // This override replaces the fixture's recording one for this test, so no markRunComplete event
  // appears. The closing start still follows the throw.
  ScopedOverride throwing(store::markRunComplete, [](std::string_view) { throw std::runtime_error("flag lost"); });
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "Start Ovandrelith", kDone));
  EXPECT_THAT(Logs(), HasSubstr("flag lost"));
}

TEST_F(DriverTest, AFailureBeforeTheRowsAreReadIsCaughtByTheLastResortGuard) {
  // The throw comes before any row is read or any service action, so the event list stays empty
  // and Run returns no error.
  ScopedOverride throwing(store::NewStatusDBService, []() -> std::unique_ptr<store::Service> { throw std::bad_alloc(); });
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_THAT(Logs(), HasSubstr("KSProcessProfileError panic occured while proceesing packages panic : std::bad_alloc"));
}

TEST_F(DriverTest, AnUnreadableDatabaseEndsTheRunWithoutServiceChanges) {
  ScopedOverride broken(store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> {
    // The database file's directory does not exist, so connecting fails.
    return std::make_unique<store::SqliteService>(
        std::make_shared<const store::Config>(store::Config{tmp_.File("missing/dir/status.db")}));
  });
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("KSReadRecordsError : Connection to sqlite failed."));
  EXPECT_THAT(events_, IsEmpty());
  // The status database retries with waits of 7 and then 14 before it gives up.
  EXPECT_THAT(NonZeroDatabaseWaits(), ElementsAre(7, 14));
}

// --- the old executable copy --------------------------------------------------------------

TEST_F(DriverTest, TheOldExecutableCopyIsRemoved) {
  // The copy lies under the agent root set in SetUp, at kestrane/platform-kestrane_bkp.
  const std::string copy = root_ + "/kestrane/platform-kestrane_bkp";
  std::filesystem::create_directories(root_ + "/kestrane");
  std::ofstream(copy) << "old program";
  EXPECT_NO_ERROR(Run());
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(DriverTest, AMissingOldExecutableCopyIsNoFailure) {
  EXPECT_NO_ERROR(Run());
  // The missing copy is only logged, and the run keeps its usual event order.
  EXPECT_THAT(Logs(), HasSubstr("platform-kestrane_bkp does not exist"));
  EXPECT_THAT(events_, ElementsAre("Stop Ovandrelith", "markRunComplete", "Start Ovandrelith", kDone));
}

// --- the package queries ------------------------------------------------------------------

TEST_F(DriverTest, PackagesToInstallAreTheRetryableRowsOfTheVersionInInsertionOrder) {
  // Rows are inserted in an order unlike their names, so the expected lists show insertion order,
  // not sorting.
  AddPackage("z-first", "tool");
  AddPackage("downloaded-only", "tool", store::kDownloadSuccess, "Download");
  AddPackage("installed", "tool", store::kInstallSuccess);
  AddPackage("install-failed", "tool", store::kInstallFailure);
  AddPackage("other-version", "tool", store::kDownloadSuccess, "install", "2.0");
  AddPackage("restore-failed", "tool", store::kRestoreFailure);
  AddPackage("uninstall-failed", "tool", store::kUninstallFailure, "uninstall");
  // A run that died in the middle of this package, before its outcome was written.
  AddPackage("cut-short", "tool", store::kFailure);
  AddPackage("a-last", "tool");
  // A NULL status must neither fail the scan nor select the row.
  ASSERT_NO_ERROR(agent_->Exec("UPDATE package_installation_statuses SET status = NULL WHERE name = 'installed'"));

  // Selected rows are DOWNLOAD_SUCCESS rows with the install operation, rows with any of the four
  // failure statuses, and only those of version 1.0.
  Result<PackageRecords> rows = GetPackagesToInstall("1.0", "tx");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(row.Name);
  EXPECT_THAT(names,
              ElementsAre("z-first", "install-failed", "restore-failed", "uninstall-failed", "cut-short", "a-last"));

  // The profile query takes the DOWNLOAD_SUCCESS rows of the version whatever their operation, so
  // the Download-only row appears here but not above.
  Result<PackageRecords> profileRows = GetProfilePackages("1.0", "tx");
  ASSERT_TRUE(profileRows.ok()) << profileRows.error().Text();
  names.clear();
  for (const auto& row : *profileRows) names.push_back(row.Name);
  EXPECT_THAT(names, ElementsAre("z-first", "downloaded-only", "a-last"));
}

TEST_F(DriverTest, AnUnreadableRowFailsTheQuery) {
  AddPackage("tool", "tool");
  // Text that cannot be read as installation variables makes every row unscannable, so the whole
  // query fails rather than skipping the row.
  ASSERT_NO_ERROR(agent_->Exec("UPDATE package_installation_statuses SET installation_variables = 'text'"));
  Result<PackageRecords> rows = GetPackagesToInstall("1.0", "tx");
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().Text(), HasSubstr("KSReadRecordsError : Could not get packages to install. Err: "));
  EXPECT_THAT(rows.error().Text(), HasSubstr("Failed to scan Install Variables"));
}

TEST(SeparatePackages, SplitsByTypeKeepingOrder) {
  PackageRecords records;
  // "Package-Vendor" differs from "package-vendor" only in case. The empty type checks that rows
  // without a type stay in the regular list.
  for (const char* type : {"LRP", "tool", "package-vendor", "SRP", "", "Package-Vendor"}) {
    store::PackageInstallationStatus record;
    record.Type = type;
    records.push_back(record);
  }
  const auto types = [](const PackageRecords& list) {
    std::vector<std::string> out;
    for (const auto& record : list) out.push_back(record.Type);
    return out;
  };
  // separateAuditPackage returns the regular rows first and the audit rows second. Both keep the
  // input order.
  auto [others, audit] = separateAuditPackage(records);
  EXPECT_THAT(types(others), ElementsAre("tool", "", "Package-Vendor"));
  // Type matching is case-sensitive: the capitalised vendor type stays with the regular rows
  // above.
  EXPECT_THAT(types(audit), ElementsAre("LRP", "package-vendor", "SRP"));
  // Splitting the audit list takes out only the exact package-vendor type, leaving LRP and SRP in
  // order.
  auto [vendor, rest] = separateVendorPackage(audit);
  EXPECT_THAT(types(vendor), ElementsAre("package-vendor"));
  EXPECT_THAT(types(rest), ElementsAre("LRP", "SRP"));
}

}  // namespace
}  // namespace kestrane::run
