/*
 * Runs one installation from the command line: the arguments fill the run's values, the program
 * directory is made absolute, a logger is created, other instances are awaited and the manifest
 * version in progress is read from the status store. It then loads the configuration, re-tunes the
 * logger, recovers unfinished journals, clears old backups and safeguards the agent core's
 * configuration before handing off to the package run. A FinalRestoreGuard made just before that
 * hand-off runs the final restore check on every way out after it, while the instance lock
 * outlives the guard.
 */
#include "startup/sequence.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>

#include "common/log/log.h"
#include "files/cleanup.h"
#include "files/file_ops.h"
#include "common/os/error.h"
#include "files/path.h"
#include "files/program_dir.h"
#include "recovery/restore_point.h"
#include "run/journals.h"
#include "run/signals.h"
#include "settings/config.h"
#include "startup/instance_lock.h"
#include "startup/safeguard/safeguard.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"

namespace kestrane::startup {
namespace {

// What TakeCryptoPassPhrase falls back to when the environment variable is unset or empty.
inline constexpr std::string_view kShippedCryptoPassPhrase = "Tq7#kLw2!bRz9^Hx";
// What ShownArgs puts in place of each secret argument.
inline constexpr std::string_view kHiddenArgument = "<hidden>";
// The program's own configuration, looked for in the program directory; the log file beside it is
// the default unless argument 2 names another.
inline constexpr std::string_view kConfigFileName = "platform_kestrane_cfg.json";
inline constexpr std::string_view kLogFileName = "platform-kestrane.log";
inline constexpr std::string_view kLogServiceName = "platform-kestrane";

// Arguments 7 (the private key) and 8 (the proxy setting, which may carry credentials) as
// they may be shown.
inline constexpr std::size_t kPrivateKeyIndex = 7;
inline constexpr std::size_t kProxySettingIndex = 8;

// Writes one line to standard output, outside the logger, whose file may not exist yet or may have
// failed to open.
template <class... A>
void Print(std::string_view format, const A&... args) {
  std::cout << Sprintf(format, args...) << std::endl;
}

// Copies optional arguments into the run's values, each only when present. Argument 4 is taken
// only when it contains the default platform service name, e.g. that name with a suffix; any other
// text leaves platformServiceName as RunValues holds it. Arguments 0 to 3 are read elsewhere in
// RunInstallation.
void StoreArguments(const std::vector<std::string>& args, settings::RunValues& run) {
  const auto has = [&](std::size_t index) { return args.size() > index; };
  if (has(4) && args[4].find(settings::kDefaultPlatformServiceName) != std::string::npos)
    run.platformServiceName = args[4];
  if (has(5)) run.webFunctionBaseURL = args[5];
  if (has(kPrivateKeyIndex)) run.agentPrivateKey = args[kPrivateKeyIndex];
  if (has(kProxySettingIndex)) run.encodedProxySetting = args[kProxySettingIndex];
  if (has(6)) run.agentVersion = args[6];
}

// Takes the vector by value so the caller's arguments keep the real values; only the copy is
// printed. With seven or fewer arguments nothing is replaced.
std::vector<std::string> ShownArgs(std::vector<std::string> args) {
  for (std::size_t index : {kPrivateKeyIndex, kProxySettingIndex})
    if (args.size() > index) args[index] = std::string(kHiddenArgument);
  return args;
}

// A 64-bit setting for the logger's int fields; beyond them it stays as large as they hold.
int ClampToInt(std::int64_t value) {
  // For example 3,000,000,000 becomes 2,147,483,647, where a plain cast would not keep the value
  // in range.
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Runs the final restore check when the run leaves its scope, by return or by unwinding.
class FinalRestoreGuard {
 public:
  // Keeps a reference to run, so the check reads programDir and platformServiceName as they are
  // when the guard is destroyed; run must outlive the guard, which RunInstallation ensures by
  // declaring run first.
  FinalRestoreGuard(safeguard::ConfigSafeguard& safeguard, std::string context, const settings::RunValues& run)
      : safeguard_(safeguard), context_(std::move(context)), run_(run) {}
  ~FinalRestoreGuard() {
    try {
      safeguard_.FinalRestoreCheck(context_, run_.programDir, run_.platformServiceName);
    } catch (...) {
      // Nothing may escape a destructor; the check logs its own failures.
    }
  }
  // Not copyable, so no second object can run the check again.
  FinalRestoreGuard(const FinalRestoreGuard&) = delete;
  FinalRestoreGuard& operator=(const FinalRestoreGuard&) = delete;

 private:
  safeguard::ConfigSafeguard& safeguard_;
  std::string context_;
  const settings::RunValues& run_;
};

}  // namespace

Result<std::string> ProgramDirectory(const std::string& argv0) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(settings::DirectoryOf(argv0), ec);
  // The failure is reported as the errno text of the error code.
  if (ec) return Errorf("%s", os::ErrnoText(ec.value()));
  return files::CleanPath(absolute.string());
}

std::string TakeCryptoPassPhrase() {
  constexpr const char* kVariable = "KESTRANE_CRYPTO_PASSPHRASE";
  const char* configured = std::getenv(kVariable);
  // An empty value counts as unset, so an exported but blank variable still yields the shipped
  // default.
  std::string passPhrase = configured != nullptr && *configured != '\0' ? configured : std::string(kShippedCryptoPassPhrase);
  ::unsetenv(kVariable);
  return passPhrase;
}

Result<int> RunInstallation(std::vector<std::string> args, std::string_view agentRoot, const Seams& seams,
                            const PackageRun& runPackages) {
  // Guarantees an argument 0 for ProgramDirectory and for the messages that print it.
  if (args.empty()) args.emplace_back();

  settings::RunValues run;
  run.agentRoot = std::string(agentRoot);
  StoreArguments(args, run);
  run.cryptoManager = settings::NewCryptoManager(TakeCryptoPassPhrase());

  Result<std::string> programDir = ProgramDirectory(args[0]);
  if (!programDir.ok()) {
    Print("KSFilePathError: Retrieval of absolute file path failed for %s; Error: %v", args[0],
          programDir.error());
    // The one exit status other than 0; no logger exists yet, so the failure goes only to standard
    // output.
    return kExitUnusableProgramPath;
  }
  run.programDir = *programDir;
  const std::string& dir = run.programDir;

  log::Config logConfig;
  logConfig.FileName = args.size() > 2 ? args[2] : files::JoinPath(dir, kLogFileName);
  logConfig.ServiceName = std::string(kLogServiceName);
  logConfig.LogLevel = log::kInfo;
  logConfig.Destination = log::kFile;
  // A creation failure ends the run with its error before any lock is taken or any file touched.
  if (auto [logger, err] = log::Create(logConfig); err) {
    Print("KSLoggerError: Logger initialization failed; Error %v", err);
    return err;
  }
  log::Log& logger = log::Get();
  // From here until the package run starts, a termination signal ends the program; one that
  // came earlier was held and is taken now.
  run::EndOnTerminationSignals();

  // Held until the run returns, after its final restore check.
  const os::Fd instanceLock = WaitForOtherInstances(dir);
  recovery::OwnFiles = {logConfig.FileName, files::JoinPath(dir, kInstanceLockFile),
                        files::JoinPath(dir, store::StatusDBPath(agentRoot))};

  Print("KSInitialization: Starting Kestrane with args : %+v", ShownArgs(args));
  run.serviceInit.SetupOsArgs(files::JoinPath(dir, kConfigFileName), files::JoinPath(dir, kLogFileName), args, 1, 2);

  Result<store::InstallationStatus> status = store::GetInstallationStatus();
  // A missing status or one without a version is logged; a failed read ends the run with its
  // error, an empty version with status 0 and no package run.
  if (!status.ok() || status->Version.empty()) {
    Error err = status.ok() ? Error() : status.error();
    logger.Error("main", "KSUpdateInstallStatusConnectionError",
                 "Error While Manifest Version, Error: %+v", err);
    if (err) return err;
    return 0;
  }
  const store::InstallationStatus& manifest = *status;
  const std::string& context = manifest.TransactionID;
  logger.Info(context, "Processing manifest version: %v, for messageID: %v", manifest.Version,
              manifest.MessageID);

  std::unique_ptr<settings::ConfigService> configService = settings::NewConfigService(run.serviceInit.GetConfigPath());
  // A failed initialization is printed, not returned: run.config keeps its defaults unless
  // GetConfig still yields a config.
  if (Error err = configService->InitConfig(context)) {
    Print("%s: Config initialization failed; will use default configuration: %v",
          "KSConfigInitializationError", err);
  }
  if (const settings::Config* loaded = configService->GetConfig(); loaded != nullptr) run.config = *loaded;
  logConfig.LogLevel = run.config.LogLevel;
  // The settings are 64-bit while the logger's fields are int, hence the clamp.
  logConfig.MaxSize = ClampToInt(run.config.MaxLogFileSize);
  logConfig.MaxBackups = ClampToInt(run.config.OldLogFileToKeep);
  if (auto [updated, err] = log::Update(logConfig); err) {
    return Errorf("KSLoggerError: Logger update failed; Error %v", err);
  }
  if (args.size() > 3) run.endpointID = args[3];

  // Puts the manifest version in front of the existing suffix: version 12 with a suffix .bak gives
  // .12.bak.
  run.backupSuffix = "." + manifest.Version + run.backupSuffix;

  // Before the copies of other manifest versions go: a run that did not finish may have left a
  // journal whose rollback moves such copies back.
  run::RecoverJournals(context, run, seams.processing);
  if (Error err = files::ClearOldBackupFile(context, manifest.Version, run.programDir)) {
    logger.Error(context, "KSBackupError", "Error While Removing Old Backup Files, Error: %+v", err);
  }
  // Only logged; the packages still run.
  if (Error err = seams.safeguard.CreateBackupOfConfigFolder(context, run.programDir)) {
    logger.Error(context, "KSBackupError", "Error While Backup Config Folder, Error: %+v", err);
  }

  // Made only here, so the returns above skip the final check; from here every return, and every
  // exception out of runPackages, passes through its destructor.
  FinalRestoreGuard finalRestore(seams.safeguard, context, run);
  Error err = runPackages(manifest.Version, manifest.ManifestTypeVersion, context, run);
  if (err) {
    logger.Error(context, "KSProcessPackageError", "Error Processing Package, Error: %+v", err);
    // The guard's destructor runs the final check before the caller receives this error.
    return err;
  }
  return 0;
}

}  // namespace kestrane::startup
