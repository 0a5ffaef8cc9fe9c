#include "run/profile_installer.h"

#include "common/log/log.h"

namespace kestrane::run {
namespace {

class UnavailableProfileInstaller final : public ProfileInstaller {
 public:
  explicit UnavailableProfileInstaller(std::string version) : version_(std::move(version)) {}

  // Says so in the log and lets the run go on: a profile pass that did nothing must not keep
  // the vendor packages from being installed.
  Error ProcessProfile(std::string_view context) override {
    log::Get().Error(context, "KSProcessProfileError",
                     "%s : profile support is not available in this build; the profiles of manifest version %s "
                     "were not applied",
                     "KSProcessProfileError", version_);
    return nullptr;
  }

 private:
  std::string version_;
};

}  // namespace

std::unique_ptr<ProfileInstaller> NewUnavailableProfileInstaller(const std::string& version) {
  return std::make_unique<UnavailableProfileInstaller>(version);
}

}  // namespace kestrane::run
