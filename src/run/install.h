// The package installation step: extracts each package archive beside itself, checks that it
// carries a "manifest.json" and hands it to manifest processing. A failing package never stops
// its group; only a package that asks to end the run does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "engine/processing.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::run {

// The manifest every package archive carries at its root.
inline constexpr std::string_view kManifestFileName = "manifest.json";

// Whether the extraction folder `dir` is removed once its package is done: it lies in the
// platform tree (a path containing "Ovandrelith", letter case ignored), and it is neither the
// platform folder nor the agent root nor a folder that holds one of them (an archive named
// "/opt/Ovandrelith.zip" or "../../x.zip" must not take them along).
bool RemovedAfterwards(const std::string& dir, const std::string& agentRoot);

// Installs one package for the run `run`: extracts `record.InstallerPath` into its package
// directory, checks its signature and the manifest and returns what manifest processing returns. An extraction or manifest failure is
// written to the package's status row ("UNINSTALL_FAILURE" for an uninstall, else
// "INSTALL_FAILURE") and returned. An extraction folder that lies below the agent platform
// directory (see RemovedAfterwards) is removed when the package is done, however that ends.
// The package installs with its journal (run/journals.h), which goes once the package is
// settled, and is processed by the manifest service that `processing` makes.
Error InstallPackage(std::string_view context, const settings::RunValues& run, engine::ProcessingSteps& processing,
                     const store::PackageInstallationStatus& record);

// Installs `records` in order, each with InstallPackage. A package's failure is logged and the
// next one follows; the only error returned is "ErrQuitInstallation", which stops at that
// package and leaves the later records untouched.
Error InstallPackages(const std::vector<store::PackageInstallationStatus>& records, std::string_view context,
                      const settings::RunValues& run, engine::ProcessingSteps& processing);

// Writes `status`, the time and the error details of `message` into the record's row. Failures
// are only logged: the row then keeps its old status and the next run takes it again.
void SetPackageStatus(std::string_view context, const store::PackageInstallationStatus& record,
                      const Error& message, std::string_view status);

}  // namespace kestrane::run
