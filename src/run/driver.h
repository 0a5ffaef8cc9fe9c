// The package run: installs the packages of the manifest version in progress in a fixed order
// of groups around stops and starts of the agent platform's service, and closes every run by
// lowering the run flag, starting the platform service and telling the agent core.
//
//   stop-required ("LRP", "SRP") -> regular -> [platform service started] vendor ("package-vendor")
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "engine/processing.h"
#include "operators/select.h"
#include "run/pipe/pipe.h"
#include "run/profile_installer.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::run {

using PackageRecords = std::vector<store::PackageInstallationStatus>;

// The steps of a package run that a caller may replace: the installation of a group and the
// profile pass, which lies above the package run. The program entry hands in its own
// (main/wiring.cpp); a test derives and overrides the step it watches.
class PackageRunSteps {
 public:
  virtual ~PackageRunSteps() = default;

  // Installs `records` in order through the installation step (InstallPackages), with
  // `processing`.
  virtual Error InstallPackages(const PackageRecords& records, std::string_view context,
                                const settings::RunValues& run, engine::ProcessingSteps& processing);

  // The profile pass over `records`, the packages whose configuration the profiles may change.
  // This base has none: its installer logs that profiles are not available and changes
  // nothing (NewUnavailableProfileInstaller).
  virtual std::unique_ptr<ProfileInstaller> NewProfileInstaller(const std::string& version,
                                                                const settings::RunValues& run,
                                                                const PackageRecords& records);
};

// Package types that pick the group.
inline constexpr std::string_view kTypeLRP = "LRP";
inline constexpr std::string_view kTypeSRP = "SRP";

// The manifest type whose runs include the profile pass (letter case ignored).
inline constexpr std::string_view kManifestTypeV2 = "v2";

// Attempts of the closing start of the platform service.
inline constexpr int kStartAttempts = 5;

// Installs the packages of `version` and closes the run. `manifestTypeVersion` "v2" adds the
// profile pass after the regular and after the vendor packages; `context` is the run's
// transaction identifier, `run` the run's values (its agent root is "../" in production).
//
// A failure to read the package rows is returned before anything changes. Once the rows are
// read, every way out (a returned error, the end-of-run request of a package, an unexpected
// failure) runs the closing steps: the platform service stopped again when it was started for
// the vendor phase, then the run flag lowered and the platform service started (up to five
// attempts), then the done message to the agent core. An unexpected failure is logged and the
// run returns no error. Termination signals are ignored from the start of the call. Groups
// are installed, and the profile pass made, through `steps`, the packages processed with
// `processing`, whose operators also act on the platform service; the done message goes
// through `agentCore`; every wait of the run's own goes through `clock`.
Error ProcessPackage(std::string_view version, std::string_view manifestTypeVersion, std::string_view context,
                     const settings::RunValues& run, PackageRunSteps& steps, pipe::AgentCorePipe& agentCore,
                     engine::ProcessingSteps& processing, clock::Clock& clock);

// The package rows of `version` to install: status "DOWNLOAD_SUCCESS", "INSTALL_FAILURE",
// "RESTORE_FAILURE" or "UNINSTALL_FAILURE", operation other than "Download", in the agent
// core's insertion order. Errors start with "KSReadRecordsError".
Result<PackageRecords> GetPackagesToInstall(std::string_view version, std::string_view context);

// The package rows of `version` whose configuration the profiles may change: status
// "DOWNLOAD_SUCCESS" or "INSTALL_SUCCESS", any operation, in insertion order.
Result<PackageRecords> GetProfilePackages(std::string_view version, std::string_view context);

// (records of any other type, records of type "package-vendor", "LRP" or "SRP"), each in order.
std::pair<PackageRecords, PackageRecords> separateAuditPackage(const PackageRecords& records);

// ("package-vendor" records, the others), each in order.
std::pair<PackageRecords, PackageRecords> separateVendorPackage(const PackageRecords& records);

// Performs `action` ("Stop" or "Start") on the default services (the run's platform service) through
// the Service operator of `operators`, which applies its own pause and retries. Returns
// "KSDefaultServicesError : <cause>" when the action failed.
Error ManageDefaultServices(std::string_view context, const settings::RunValues& run,
                            operators::OperatorFactory& operators, std::string_view action);

// Installs a group; nothing for an empty one. Returns only the end-of-run request.
Error handleStopRequiredPackages(const PackageRecords& records, std::string_view context,
                                 const settings::RunValues& run, PackageRunSteps& steps,
                                 engine::ProcessingSteps& processing);

// Installs a group and, for "v2" manifests, runs the profile pass. For "v2" the end-of-run
// request of the group is logged and the pass still runs; the pass's failure is returned.
Error handleAuditDiffAndProfiles(const std::string& version, std::string_view context, const settings::RunValues& run,
                                 PackageRunSteps& steps, engine::ProcessingSteps& processing, bool isV2,
                                 const PackageRecords& records);

// The closing start: lowers the run flag, then starts the platform service, up to five
// attempts.
void startOvandrelith(std::string_view context, const settings::RunValues& run, operators::OperatorFactory& operators,
                      clock::Clock& clock);

// The closing message: tells the agent core that the run is over, after 2 seconds, with one
// more connection attempt after 2 more; gives up silently when the agent core cannot be
// reached.
void sendDoneToAgentCore(std::string_view context, pipe::AgentCorePipe& agentCore, clock::Clock& clock);

}  // namespace kestrane::run
