// The profile pass of the package run: applies the configuration profiles of a manifest of
// type "v2" to the configuration files of its packages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::run {

class ProfileInstaller {
 public:
  virtual ~ProfileInstaller() = default;
  // Applies the profiles of the manifest version and records each profile's outcome. Returns
  // the failure that ended the pass. Never throws.
  virtual Error ProcessProfile(std::string_view context) = 0;
};

// The stand-in of a build without the profile pass (the package run's default): it logs that
// profiles are not available, changes nothing and returns no error, so that the run goes on
// with the vendor packages.
std::unique_ptr<ProfileInstaller> NewUnavailableProfileInstaller(const std::string& version);

}  // namespace kestrane::run
