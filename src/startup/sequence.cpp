#include "startup/sequence.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>

#include "common/log/log.h"
#include "files/cleanup.h"
#include "files/file_ops.h"
#include "common/os/error.h"
#include "files/path.h"
#include "files/program_dir.h"
#include "recovery/restore_point.h"
#include "run/driver.h"
#include "run/journals.h"
#include "run/signals.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "settings/service_init.h"
#include "startup/instance_lock.h"
#include "startup/safeguard/safeguard.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"

namespace kestrane::startup {
namespace {

inline constexpr std::string_view kShippedCryptoPassPhrase = "Tq7#kLw2!bRz9^Hx";
inline constexpr std::string_view kHiddenArgument = "<hidden>";
inline constexpr std::string_view kConfigFileName = "platform_kestrane_cfg.json";
inline constexpr std::string_view kLogFileName = "platform-kestrane.log";
inline constexpr std::string_view kLogServiceName = "platform-kestrane";

// Arguments 7 (the private key) and 8 (the proxy setting, which may carry credentials) as
// they may be shown.
inline constexpr std::size_t kPrivateKeyIndex = 7;
inline constexpr std::size_t kProxySettingIndex = 8;

std::vector<std::string>& StoredArgs() {
  static std::vector<std::string> args;
  return args;
}

template <class... A>
void Print(std::string_view format, const A&... args) {
  std::cout << Sprintf(format, args...) << std::endl;
}

void StoreRunValues(const std::vector<std::string>& args) {
  const auto has = [&](std::size_t index) { return args.size() > index; };
  if (has(4) && args[4].find(settings::kDefaultPlatformServiceName) != std::string::npos)
    settings::platformServiceName = args[4];
  if (has(5)) settings::webFunctionBaseURL = args[5];
  if (has(kPrivateKeyIndex)) settings::agentPrivateKey = args[kPrivateKeyIndex];
  if (has(kProxySettingIndex)) settings::encodedProxySetting = args[kProxySettingIndex];
  if (has(6)) settings::agentVersion = args[6];
}

std::vector<std::string> ShownArgs(std::vector<std::string> args) {
  for (std::size_t index : {kPrivateKeyIndex, kProxySettingIndex})
    if (args.size() > index) args[index] = std::string(kHiddenArgument);
  return args;
}

// A 64-bit setting for the logger's int fields; beyond them it stays as large as they hold.
int ClampToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Runs the final restore check when the run leaves its scope, by return or by unwinding.
class FinalRestoreGuard {
 public:
  FinalRestoreGuard(safeguard::ConfigSafeguard& safeguard, std::string context, std::string programDir)
      : safeguard_(safeguard), context_(std::move(context)), programDir_(std::move(programDir)) {}
  ~FinalRestoreGuard() {
    try {
      safeguard_.FinalRestoreCheck(context_, programDir_, settings::platformServiceName);
    } catch (...) {
      // Nothing may escape a destructor; the check logs its own failures.
    }
  }
  FinalRestoreGuard(const FinalRestoreGuard&) = delete;
  FinalRestoreGuard& operator=(const FinalRestoreGuard&) = delete;

 private:
  safeguard::ConfigSafeguard& safeguard_;
  std::string context_;
  std::string programDir_;
};

}  // namespace

Result<std::string> ProgramDirectory(const std::string& argv0) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(settings::DirectoryOf(argv0), ec);
  if (ec) return Errorf("%s", os::ErrnoText(ec.value()));
  return files::CleanPath(absolute.string());
}

void SetOsArgs(std::vector<std::string> args) { StoredArgs() = std::move(args); }

const std::vector<std::string>& OsArgs() { return StoredArgs(); }

std::string TakeCryptoPassPhrase() {
  constexpr const char* kVariable = "KESTRANE_CRYPTO_PASSPHRASE";
  const char* configured = std::getenv(kVariable);
  std::string passPhrase = configured != nullptr && *configured != '\0' ? configured : std::string(kShippedCryptoPassPhrase);
  ::unsetenv(kVariable);
  return passPhrase;
}

void exitImpl(int status) {
  std::cout.flush();
  std::exit(status);
}

Error runInstallation(const std::vector<std::string>&, std::string_view agentRoot, const Seams& seams) {
  std::vector<std::string> args = OsArgs();
  if (args.empty()) args.emplace_back();

  StoreRunValues(args);
  settings::CreateCryptoManager(TakeCryptoPassPhrase());

  Result<std::string> programDir = ProgramDirectory(args[0]);
  if (!programDir.ok()) {
    Print("KSFilePathError: Retrieval of absolute file path failed for %s; Error: %v", args[0],
          programDir.error());
    Exit(1);
    return programDir.error();
  }
  const std::string& dir = *programDir;

  log::Config logConfig;
  logConfig.FileName = args.size() > 2 ? args[2] : files::JoinPath(dir, kLogFileName);
  logConfig.ServiceName = std::string(kLogServiceName);
  logConfig.LogLevel = log::kInfo;
  logConfig.Destination = log::kFile;
  if (auto [logger, err] = log::Create(logConfig); err) {
    Print("KSLoggerError: Logger initialization failed; Error %v", err);
    return err;
  }
  log::Log& logger = log::Get();
  // From here until the package run starts, a termination signal ends the program; one that
  // came earlier was held and is taken now.
  run::endOnTerminationSignals();

  WaitForOtherInstances(dir);
  recovery::OwnFiles = {logConfig.FileName, files::JoinPath(dir, kInstanceLockFile),
                        files::JoinPath(dir, store::StatusDBPath(agentRoot))};

  Print("KSInitialization: Starting Kestrane with args : %+v", ShownArgs(args));
  settings::ServiceInitFactory::GetServiceInit().SetupOsArgs(
      files::JoinPath(dir, kConfigFileName), files::JoinPath(dir, kLogFileName), args, 1, 2);

  Result<store::InstallationStatus> status = store::GetInstallationStatus();
  if (!status.ok() || status->Version.empty()) {
    Error err = status.ok() ? Error() : status.error();
    logger.Error("main", "KSUpdateInstallStatusConnectionError",
                 "Error While Manifest Version, Error: %+v", err);
    return err;
  }
  const store::InstallationStatus& manifest = *status;
  const std::string& context = manifest.TransactionID;
  logger.Info(context, "Processing manifest version: %v, for messageID: %v", manifest.Version,
              manifest.MessageID);

  std::shared_ptr<settings::ConfigService> configService = settings::GetConfigService();
  if (Error err = configService->InitConfig(context)) {
    Print("%s: Config initialization failed; will use default configuration: %v",
          "KSConfigInitializationError", err);
  }
  const settings::Config* settings = configService->GetConfig();
  if (settings != nullptr) {
    logConfig.LogLevel = settings->LogLevel;
    logConfig.MaxSize = ClampToInt(settings->MaxLogFileSize);
    logConfig.MaxBackups = ClampToInt(settings->OldLogFileToKeep);
  }
  if (auto [updated, err] = log::Update(logConfig); err) {
    return Errorf("KSLoggerError: Logger update failed; Error %v", err);
  }
  if (args.size() > 3) settings::endpointID = args[3];

  files::backupSuffix = "." + manifest.Version + files::backupSuffix;

  // Before the copies of other manifest versions go: a run that did not finish may have left a
  // journal whose rollback moves such copies back.
  run::RecoverJournals(context, std::string(agentRoot));
  if (Error err = files::ClearOldBackupFile(context, manifest.Version, files::ExecutableDirectory())) {
    logger.Error(context, "KSBackupError", "Error While Removing Old Backup Files, Error: %+v", err);
  }
  if (Error err = seams.safeguard.CreateBackupOfConfigFolder(context, dir)) {
    logger.Error(context, "KSBackupError", "Error While Backup Config Folder, Error: %+v", err);
  }

  FinalRestoreGuard finalRestore(seams.safeguard, context, dir);
  Error err = run::ProcessPackage(manifest.Version, manifest.ManifestTypeVersion, context, agentRoot, seams.agentCore);
  if (err) logger.Error(context, "KSProcessPackageError", "Error Processing Package, Error: %+v", err);
  return err;
}

}  // namespace kestrane::startup
