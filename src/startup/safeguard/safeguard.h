// The agent configuration safeguard. A package run may replace or patch the agent core's two
// main configuration files; a broken one would cost the agent its identity or its plugins.
// Before the run the healthy files are copied to "config_bkp" beside the agent's "config"
// folder; after the run a file that no longer looks healthy is put back from its copy and the
// platform service restarted, so that the agent core reads it again. The copies are removed at
// the end of every run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "startup/safeguard/agent_config.h"

namespace kestrane::startup::safeguard {

inline constexpr std::string_view kCoreConfigFile = "platform_agent_core_cfg.json";
inline constexpr std::string_view kPluginConfigFile = "platform_agent_plugin_cfg.json";

// The agent's configuration folder and the folder of the safeguard copies.
struct ConfigDirectories {
  std::string config;  // the program directory with its last "kestrane" replaced by "config"
  std::string backup;  // the same with "config_bkp"
};

// The folders for an absolute program directory such as /opt/Ovandrelith/kestrane, or an error
// when the path holds no "kestrane": both folders would then be the program directory itself,
// and the final check would remove the program with its copies.
Result<ConfigDirectories> configDirectoriesOf(const std::string& programDir);

// The program directory, absolute: the directory of the program path the process was started
// with. Tests substitute it.
std::string programDirectoryImpl();
inline std::function<decltype(programDirectoryImpl)> ProgramDirectory = programDirectoryImpl;

// Health rules. A core file is healthy when it reads as a CoreConfig and its EndpointID,
// AgentServiceURL, HeartbeatServiceSecureURL and HeartbeatServiceURL are all set; a plugin file
// when it reads as an AgentPluginConfig with more than three PluginsLocation entries.
bool isCoreConfigHealthy(const std::string& path);
bool isPluginConfigHealthy(const AgentPluginConfig& config);

// Copies the healthy configuration files into the backup folder (created when missing),
// replacing older copies. A core file that is not healthy is passed over; a core copy that
// fails is returned before the plugin file is looked at; a plugin file that cannot be read is
// returned; otherwise the result of the plugin copy, or no error.
Error createBackupOfConfigFolderImpl(std::string_view context);
inline std::function<decltype(createBackupOfConfigFolderImpl)> CreateBackupOfConfigFolder =
    createBackupOfConfigFolderImpl;

// Puts the copy back over each configuration file that is not healthy (a missing copy still
// counts as a restore), restarts the platform service when it restored anything, and removes
// the backup folder. Never fails, never logs; all waits go through clock::Sleep.
void finalRestoreCheckImpl(std::string_view context);
inline std::function<decltype(finalRestoreCheckImpl)> FinalRestoreCheck = finalRestoreCheckImpl;

// Stops the platform service (up to three attempts), waits 2 seconds and starts it (up to three
// attempts). Reports nothing: the service stays in whatever state it reached.
void stopStartCoreServicesImpl();
inline std::function<decltype(stopStartCoreServicesImpl)> stopStartCoreServices = stopStartCoreServicesImpl;

}  // namespace kestrane::startup::safeguard
