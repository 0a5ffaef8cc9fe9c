/*
 * Default bodies for the start-up hooks; each forwards its arguments unchanged to the module that
 * does the work, and the function objects in the header start out pointing at them.
 */
#include "startup/hooks.h"

#include "run/driver.h"
#include "settings/run_values.h"
#include "startup/safeguard/safeguard.h"
#include "store/run_status.h"

namespace kestrane::startup {

Result<store::InstallationStatus> getInstallationStatusImpl() { return store::GetInstallationStatus(); }

Error processPackageImpl(std::string_view version, std::string_view manifestTypeVersion,
                         std::string_view context, std::string_view agentRoot) {
  return run::ProcessPackage(version, manifestTypeVersion, context, agentRoot);
}

Error createBackupOfConfigFolderImpl(std::string_view context) {
  return safeguard::CreateBackupOfConfigFolder(context);
}

void finalRestoreCheckImpl(std::string_view context) { safeguard::FinalRestoreCheck(context); }

void createCryptoManagerImpl(const std::string& passPhrase) {
  // Replaces the process-wide runtime::cryptoManager with a new manager each time it is called.
  runtime::cryptoManager = crypto::NewCryptoMgr(crypto::Config{passPhrase});
}

}  // namespace kestrane::startup
