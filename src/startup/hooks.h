// The steps of the start-up sequence that other parts of the program carry out, as
// replaceable function objects: the run status, the package run driver and the agent
// configuration safeguard.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "store/records.h"

namespace kestrane::startup {

// The installation status record of the manifest version in progress (empty Version: none).
Result<store::InstallationStatus> getInstallationStatusImpl();
inline std::function<decltype(getInstallationStatusImpl)> GetInstallationStatus = getInstallationStatusImpl;

// Installs the packages of `version` (the package run driver). `agentRoot` is "../".
Error processPackageImpl(std::string_view version, std::string_view manifestTypeVersion,
                         std::string_view context, std::string_view agentRoot);
inline std::function<decltype(processPackageImpl)> ProcessPackage = processPackageImpl;

// Copies the agent core's configuration files aside before the run.
Error createBackupOfConfigFolderImpl(std::string_view context);
inline std::function<decltype(createBackupOfConfigFolderImpl)> CreateBackupOfConfigFolder =
    createBackupOfConfigFolderImpl;

// Repairs a broken agent core configuration file from the copy when the run ends.
void finalRestoreCheckImpl(std::string_view context);
inline std::function<decltype(finalRestoreCheckImpl)> FinalRestoreCheck = finalRestoreCheckImpl;

// Creates the process-wide crypto manager, protected by `passPhrase`; no key is loaded.
void createCryptoManagerImpl(const std::string& passPhrase);
inline std::function<decltype(createCryptoManagerImpl)> CreateCryptoManager = createCryptoManagerImpl;

}  // namespace kestrane::startup
