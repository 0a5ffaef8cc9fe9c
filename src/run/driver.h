// The package run: installs the packages of the manifest version in progress in a fixed order
// of groups around stops and starts of the agent platform's service, and closes every run by
// lowering the run flag, starting the platform service and telling the agent core.
//
//   stop-required ("LRP", "SRP") -> regular -> [platform service started] vendor ("package-vendor")
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "run/pipe/pipe.h"
#include "store/records.h"

namespace kestrane::run {

using PackageRecords = std::vector<store::PackageInstallationStatus>;

// Package types that pick the group.
inline constexpr std::string_view kTypeLRP = "LRP";
inline constexpr std::string_view kTypeSRP = "SRP";

// The manifest type whose runs include the profile pass (letter case ignored).
inline constexpr std::string_view kManifestTypeV2 = "v2";

// Attempts of the closing start of the platform service.
inline constexpr int kStartAttempts = 5;

// Installs the packages of `version` and closes the run. `manifestTypeVersion` "v2" adds the
// profile pass after the regular and after the vendor packages; `context` is the run's
// transaction identifier, `agentRoot` the agent root directory ("../").
//
// A failure to read the package rows is returned before anything changes. Once the rows are
// read, every way out (a returned error, the end-of-run request of a package, an unexpected
// failure) runs the closing steps: the platform service stopped again when it was started for
// the vendor phase, then the run flag lowered and the platform service started (up to five
// attempts), then the done message to the agent core. An unexpected failure is logged and the
// run returns no error. Termination signals are ignored from the start of the call. The done
// message goes through `agentCore`.
Error processPackageImpl(std::string_view version, std::string_view manifestTypeVersion, std::string_view context,
                         std::string_view agentRoot, pipe::AgentCorePipe& agentCore);
inline std::function<decltype(processPackageImpl)> ProcessPackage = processPackageImpl;

// The package rows of `version` to install: status "DOWNLOAD_SUCCESS", "INSTALL_FAILURE",
// "RESTORE_FAILURE" or "UNINSTALL_FAILURE", operation other than "Download", in the agent
// core's insertion order. Errors start with "KSReadRecordsError".
Result<PackageRecords> getPackagesToInstallImpl(std::string_view version, std::string_view context);
inline std::function<decltype(getPackagesToInstallImpl)> getPackagesToInstall = getPackagesToInstallImpl;

// The package rows of `version` whose configuration the profiles may change: status
// "DOWNLOAD_SUCCESS" or "INSTALL_SUCCESS", any operation, in insertion order.
Result<PackageRecords> getProfilePackagesImpl(std::string_view version, std::string_view context);
inline std::function<decltype(getProfilePackagesImpl)> getProfilePackages = getProfilePackagesImpl;

// (records of any other type, records of type "package-vendor", "LRP" or "SRP"), each in order.
std::pair<PackageRecords, PackageRecords> separateAuditPackage(const PackageRecords& records);

// ("package-vendor" records, the others), each in order.
std::pair<PackageRecords, PackageRecords> separateVendorPackage(const PackageRecords& records);

// Performs `action` ("Stop" or "Start") on the default services (the platform service) through
// the Service operator, which applies its own pause and retries. Returns "KSDefaultServicesError
// : <cause>" when the action failed.
Error manageDefaultServicesImpl(std::string_view context, const std::string& agentRoot, std::string_view action);
inline std::function<decltype(manageDefaultServicesImpl)> manageDefaultServices = manageDefaultServicesImpl;

// Installs a group; nothing for an empty one. Returns only the end-of-run request.
Error handleStopRequiredPackages(const PackageRecords& records, std::string_view context,
                                 const std::string& agentRoot);

// Installs a group and, for "v2" manifests, runs the profile pass. For "v2" the end-of-run
// request of the group is logged and the pass still runs; the pass's failure is returned.
Error handleAuditDiffAndProfiles(const std::string& version, std::string_view context, const std::string& agentRoot,
                                 bool isV2, const PackageRecords& records);

// The closing start: lowers the run flag, then starts the platform service, up to five
// attempts.
void startOvandrelith(std::string_view context, const std::string& agentRoot);

// The closing message: tells the agent core that the run is over, after 2 seconds, with one
// more connection attempt after 2 more; gives up silently when the agent core cannot be
// reached.
void sendDoneToAgentCore(std::string_view context, pipe::AgentCorePipe& agentCore);

}  // namespace kestrane::run
