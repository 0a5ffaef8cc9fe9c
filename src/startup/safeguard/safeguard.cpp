#include "startup/safeguard/safeguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "common/clock/clock.h"
#include "common/json/json_file.h"
#include "common/os/tree.h"
#include "files/file_ops.h"
#include "files/path.h"

namespace kestrane::startup::safeguard {
namespace {

using operators::service::ServiceManager;

constexpr std::string_view kProgramFolder = "kestrane";
constexpr std::string_view kConfigFolder = "config";
constexpr std::string_view kBackupFolder = "config_bkp";

constexpr std::chrono::seconds kRemoveWait{1};
constexpr std::chrono::seconds kSettleWait{2};
constexpr int kServiceAttempts = 3;

template <class T>
Error ReadConfig(const std::string& path, T& out) {
  return json::FactoryJSONImpl().GetDeserializerJSON().ReadFile(&out, path);
}

Result<bool> ReadPluginHealth(const std::string& path) {
  AgentPluginConfig config;
  if (Error err = ReadConfig(path, config)) return err;
  return IsPluginConfigHealthy(config);
}

// The agent core may hold the old copy open for a moment; the removal is tried twice.
void RemoveOldCopy(clock::Clock& clock, const std::string& path) {
  for (int i = 0; i < 2; ++i) {
    ::unlink(path.c_str());
    clock.Sleep(kRemoveWait);
  }
}

// A failure is left for the next run's removal: the copies inside are only a safety net.
void RemoveBackupFolder(const std::string& dir) { os::RemoveTree(dir).Ignore(); }

// Up to three tries of `request`, each followed by `reached` when it succeeds; a failed request
// waits 2 seconds before the next try, a state not reached tries again at once. The wait
// depends on how the last try failed, and follows the last failed request too: not a fixed list
// of waits for clock::Retry.
void TryThreeTimes(clock::Clock& clock, const ServiceManager& manager,
                   const std::function<Error(const ServiceManager&)>& request,
                   const std::function<Result<bool>(const ServiceManager&)>& reached) {
  for (int attempt = 0; attempt < kServiceAttempts; ++attempt) {
    if (Error err = request(manager)) {
      clock.Sleep(kSettleWait);
      continue;
    }
    Result<bool> state = reached(manager);
    if (state.ok() && *state) return;
  }
}

}  // namespace

Result<ConfigDirectories> ConfigDirectoriesOf(const std::string& programDir) {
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

bool IsCoreConfigHealthy(const std::string& path) {
  CoreConfig config;
  if (ReadConfig(path, config)) return false;
  return !config.EndpointID.empty() && !config.AgentServiceURL.empty() && !config.HeartbeatServiceSecureURL.empty() &&
         !config.HeartbeatServiceURL.empty();
}

bool IsPluginConfigHealthy(const AgentPluginConfig& config) { return config.PluginsLocation.size() > 3; }

Error AgentConfigSafeguard::CreateBackupOfConfigFolder(std::string_view context, const std::string& programDir) {
  Result<ConfigDirectories> dirs = ConfigDirectoriesOf(programDir);
  if (!dirs.ok()) return dirs.error();
  ::mkdir(dirs->backup.c_str(), 0777);  // an existing folder is fine

  const std::string coreFile = files::JoinPath(dirs->config, kCoreConfigFile);
  if (IsCoreConfigHealthy(coreFile)) {
    const std::string copy = files::JoinPath(dirs->backup, kCoreConfigFile);
    RemoveOldCopy(clock_, copy);
    if (Error err = files::CopyFile(context, coreFile, copy)) return err;
  }

  const std::string pluginFile = files::JoinPath(dirs->config, kPluginConfigFile);
  Result<bool> pluginHealthy = ReadPluginHealth(pluginFile);
  if (!pluginHealthy.ok()) return pluginHealthy.error();
  if (!*pluginHealthy) return nullptr;
  const std::string copy = files::JoinPath(dirs->backup, kPluginConfigFile);
  RemoveOldCopy(clock_, copy);
  return files::CopyFile(context, pluginFile, copy);
}

void AgentConfigSafeguard::FinalRestoreCheck(std::string_view context, const std::string& programDir,
                                             const std::string& platformService) {
  clock_.Sleep(kSettleWait);
  Result<ConfigDirectories> dirs = ConfigDirectoriesOf(programDir);
  if (!dirs.ok()) return;  // nothing was copied aside, and nothing may be removed

  bool restored = false;
  const auto restoreIfBroken = [&](std::string_view name, bool healthy) {
    if (healthy) return;
    files::CopyFile(context, files::JoinPath(dirs->backup, name), files::JoinPath(dirs->config, name)).Ignore();
    restored = true;
  };
  restoreIfBroken(kCoreConfigFile, IsCoreConfigHealthy(files::JoinPath(dirs->config, kCoreConfigFile)));
  const Result<bool> pluginHealthy = ReadPluginHealth(files::JoinPath(dirs->config, kPluginConfigFile));
  restoreIfBroken(kPluginConfigFile, pluginHealthy.ok() && *pluginHealthy);
  clock_.Sleep(kSettleWait);

  RemoveBackupFolder(dirs->backup);
  if (!restored) return;
  clock_.Sleep(kSettleWait);
  RemoveBackupFolder(dirs->backup);
  RestartService(platformService);
  RemoveBackupFolder(dirs->backup);
}

void AgentConfigSafeguard::RestartService(const std::string& name) {
  // A phase on a service that cannot be opened is passed over.
  const auto phase = [&](const std::function<Error(const ServiceManager&)>& request,
                         const std::function<Result<bool>(const ServiceManager&)>& reached) {
    Result<ServiceManager> manager = services_.Open(name);
    if (!manager.ok()) return;
    TryThreeTimes(clock_, *manager, request, reached);
    services_.Close(*manager);
  };
  phase([&](const ServiceManager& m) { return services_.Stop(m); },
        [&](const ServiceManager& m) { return services_.IsStopped(m); });
  clock_.Sleep(kSettleWait);
  phase([&](const ServiceManager& m) { return services_.Start(m); },
        [&](const ServiceManager& m) { return services_.IsRunning(m); });
}

}  // namespace kestrane::startup::safeguard
