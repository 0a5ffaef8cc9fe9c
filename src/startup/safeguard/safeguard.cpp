#include "startup/safeguard/safeguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/clock/clock.h"
#include "common/json/json_file.h"
#include "common/os/tree.h"
#include "files/file_ops.h"
#include "files/path.h"
#include "operators/service/service_manager.h"
#include "operators/service/service_operator.h"
#include "settings/service_init.h"

namespace kestrane::startup::safeguard {
namespace {

constexpr std::string_view kProgramFolder = "kestrane";
constexpr std::string_view kConfigFolder = "config";
constexpr std::string_view kBackupFolder = "config_bkp";

constexpr std::chrono::seconds kRemoveWait{1};
constexpr std::chrono::seconds kSettleWait{2};
constexpr int kServiceAttempts = 3;

template <class T>
Error readConfig(const std::string& path, T& out) {
  return json::FactoryJSONImpl().GetDeserializerJSON().ReadFile(&out, path);
}

Result<bool> readPluginHealth(const std::string& path) {
  AgentPluginConfig config;
  if (Error err = readConfig(path, config)) return err;
  return isPluginConfigHealthy(config);
}

// The agent core may hold the old copy open for a moment; the removal is tried twice.
void removeOldCopy(const std::string& path) {
  for (int i = 0; i < 2; ++i) {
    ::unlink(path.c_str());
    clock::Sleep(kRemoveWait);
  }
}

// A failure is left for the next run's removal: the copies inside are only a safety net.
void removeBackupFolder(const std::string& dir) { os::RemoveTree(dir).Ignore(); }

// Up to three tries of `request`, each followed by `reached` when it succeeds; a failed request
// waits 2 seconds before the next try, a state not reached tries again at once.
template <class Request, class Reached>
void tryThreeTimes(const operators::service::ServiceManager& manager, Request request, Reached reached) {
  for (int attempt = 0; attempt < kServiceAttempts; ++attempt) {
    if (Error err = request(manager)) {
      clock::Sleep(kSettleWait);
      continue;
    }
    Result<bool> state = reached(manager);
    if (state.ok() && *state) return;
  }
}

template <class Request, class Reached>
void servicePhase(const std::string& name, Request request, Reached reached) {
  Result<operators::service::ServiceManager> manager = operators::service::NewServiceManager(name);
  if (!manager.ok()) return;
  tryThreeTimes(*manager, request, reached);
  operators::service::CloseServiceManager(*manager);
}

}  // namespace

Result<ConfigDirectories> configDirectoriesOf(const std::string& programDir) {
  // The last occurrence: the program folder is the last element of a standard layout, and a
  // "kestrane" higher up (a user or temporary folder) must not move the agent's config folder.
  const size_t at = programDir.rfind(kProgramFolder);
  if (at == std::string::npos) {
    return Errorf("%s : program directory %s holds no %q; the agent configuration folder is unknown",
                  "KSBackupError", programDir, kProgramFolder);
  }
  ConfigDirectories dirs{programDir, programDir};
  dirs.config.replace(at, kProgramFolder.size(), kConfigFolder);
  dirs.backup.replace(at, kProgramFolder.size(), kBackupFolder);
  return dirs;
}

std::string programDirectoryImpl() {
  std::string dir = settings::ServiceInitFactory::GetServiceInit().GetExecutablePath();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  return files::CleanPath(ec ? dir : absolute.string());
}

bool isCoreConfigHealthy(const std::string& path) {
  CoreConfig config;
  if (readConfig(path, config)) return false;
  return !config.EndpointID.empty() && !config.AgentServiceURL.empty() && !config.HeartbeatServiceSecureURL.empty() &&
         !config.HeartbeatServiceURL.empty();
}

bool isPluginConfigHealthy(const AgentPluginConfig& config) { return config.PluginsLocation.size() > 3; }

Error createBackupOfConfigFolderImpl(std::string_view context) {
  Result<ConfigDirectories> dirs = configDirectoriesOf(ProgramDirectory());
  if (!dirs.ok()) return dirs.error();
  ::mkdir(dirs->backup.c_str(), 0777);  // an existing folder is fine

  const std::string coreFile = files::JoinPath(dirs->config, kCoreConfigFile);
  if (isCoreConfigHealthy(coreFile)) {
    const std::string copy = files::JoinPath(dirs->backup, kCoreConfigFile);
    removeOldCopy(copy);
    if (Error err = files::CopyFile(context, coreFile, copy)) return err;
  }

  const std::string pluginFile = files::JoinPath(dirs->config, kPluginConfigFile);
  Result<bool> pluginHealthy = readPluginHealth(pluginFile);
  if (!pluginHealthy.ok()) return pluginHealthy.error();
  if (!*pluginHealthy) return nullptr;
  const std::string copy = files::JoinPath(dirs->backup, kPluginConfigFile);
  removeOldCopy(copy);
  return files::CopyFile(context, pluginFile, copy);
}

void finalRestoreCheckImpl(std::string_view context) {
  clock::Sleep(kSettleWait);
  Result<ConfigDirectories> dirs = configDirectoriesOf(ProgramDirectory());
  if (!dirs.ok()) return;  // nothing was copied aside, and nothing may be removed

  bool restored = false;
  const auto restoreIfBroken = [&](std::string_view name, bool healthy) {
    if (healthy) return;
    files::CopyFile(context, files::JoinPath(dirs->backup, name), files::JoinPath(dirs->config, name)).Ignore();
    restored = true;
  };
  restoreIfBroken(kCoreConfigFile, isCoreConfigHealthy(files::JoinPath(dirs->config, kCoreConfigFile)));
  const Result<bool> pluginHealthy = readPluginHealth(files::JoinPath(dirs->config, kPluginConfigFile));
  restoreIfBroken(kPluginConfigFile, pluginHealthy.ok() && *pluginHealthy);
  clock::Sleep(kSettleWait);

  removeBackupFolder(dirs->backup);
  if (!restored) return;
  clock::Sleep(kSettleWait);
  removeBackupFolder(dirs->backup);
  stopStartCoreServices();
  removeBackupFolder(dirs->backup);
}

void stopStartCoreServicesImpl() {
  namespace service = operators::service;
  const std::string name = operators::PlatformServiceName();
  servicePhase(
      name, [](const service::ServiceManager& m) { return service::StopService(m); },
      [](const service::ServiceManager& m) { return service::IsServiceStopped(m); });
  clock::Sleep(kSettleWait);
  servicePhase(
      name, [](const service::ServiceManager& m) { return service::StartService(m); },
      [](const service::ServiceManager& m) { return service::IsServiceRunning(m); });
}

}  // namespace kestrane::startup::safeguard
