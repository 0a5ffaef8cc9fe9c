/*
 * Supplies the profile installer used when profile support is absent. It keeps only the manifest
 * version, and its pass changes nothing and always returns a KSProcessProfileError that names that
 * version.
 */
#include "run/driver/profile_installer.h"

namespace kestrane::run {
namespace {

class unavailableProfileInstaller final : public ProfileInstaller {
 public:
  explicit unavailableProfileInstaller(std::string version) : version_(std::move(version)) {}

  Error ProcessProfile(std::string_view) override {
    return Errorf("%s : profile support is not available in this build; the profiles of manifest version %s "
                  "were not applied",
                  "KSProcessProfileError", version_);
  }

 private:
  std::string version_;
};

}  // namespace

// The second argument and the package rows are ignored; only the version reaches the installer.
std::unique_ptr<ProfileInstaller> newProfileInstallerUnavailable(const std::string& version, const std::string&,
                                                                 const std::vector<store::PackageInstallationStatus>&) {
  return std::make_unique<unavailableProfileInstaller>(version);
}

}  // namespace kestrane::run
