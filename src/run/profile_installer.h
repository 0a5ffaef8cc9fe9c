// The profile pass of the package run: applies the configuration profiles of a manifest of
// type "v2" to the configuration files of its packages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "store/records.h"

namespace kestrane::run {

class ProfileInstaller {
 public:
  virtual ~ProfileInstaller() = default;
  // Applies the profiles of the manifest version and records each profile's outcome. Returns
  // the failure that ended the pass. Never throws.
  virtual Error ProcessProfile(std::string_view context) = 0;
};

// A profile installer over the packages whose configuration the profiles may change. The
// profiles lie above the package run, so the program entry binds it (main/wiring.cpp); unbound,
// the installer logs that profiles are not available, changes nothing and returns no error, so
// that the run goes on with the vendor packages.
std::unique_ptr<ProfileInstaller> newProfileInstallerUnavailable(
    const std::string& version, const std::string& agentRoot,
    const std::vector<store::PackageInstallationStatus>& records);
inline std::function<decltype(newProfileInstallerUnavailable)> NewProfileInstaller = newProfileInstallerUnavailable;

}  // namespace kestrane::run
