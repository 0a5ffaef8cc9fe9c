#include "startup/hooks.h"

#include "common/log/log.h"
#include "run/driver/driver.h"
#include "store/run_status.h"

namespace kestrane::startup {

Result<store::InstallationStatus> getInstallationStatusImpl() { return store::GetInstallationStatus(); }

Error processPackageImpl(std::string_view version, std::string_view manifestTypeVersion,
                         std::string_view context, std::string_view agentRoot) {
  return run::ProcessPackage(version, manifestTypeVersion, context, agentRoot);
}

Error createBackupOfConfigFolderImpl(std::string_view) {
  return Errorf("KSBackupError: the configuration safeguard is not available in this build");
}

void finalRestoreCheckImpl(std::string_view context) {
  log::Get().Warn(context, "The final restore check is not available in this build");
}

void createCryptoManagerImpl(const std::string&) {}

}  // namespace kestrane::startup
