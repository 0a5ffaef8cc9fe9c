// The agent configuration safeguard. A package run may replace or patch the agent core's two
// main configuration files; a broken one would cost the agent its identity or its plugins.
// Before the run the healthy files are copied to "config_bkp" beside the agent's "config"
// folder; after the run a file that no longer looks healthy is put back from its copy and the
// platform service restarted, so that the agent core reads it again. The copies are removed at
// the end of every run.
#pragma once

#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "operators/service/service_control.h"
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
Result<ConfigDirectories> ConfigDirectoriesOf(const std::string& programDir);

// Health rules. A core file is healthy when it reads as a CoreConfig and its EndpointID,
// AgentServiceURL, HeartbeatServiceSecureURL and HeartbeatServiceURL are all set; a plugin file
// when it reads as an AgentPluginConfig with more than three PluginsLocation entries.
bool IsCoreConfigHealthy(const std::string& path);
bool IsPluginConfigHealthy(const AgentPluginConfig& config);

// The safeguard as start-up uses it; a test of start-up records the calls instead.
class ConfigSafeguard {
 public:
  virtual ~ConfigSafeguard() = default;

  // Copies the healthy configuration files of the agent tree of `programDir` (the program
  // directory, absolute) into the backup folder (created when missing), replacing older copies.
  // A core file that is not healthy is passed over; a core copy that fails is returned before
  // the plugin file is looked at; a plugin file that cannot be read is returned; otherwise the
  // result of the plugin copy, or no error.
  virtual Error CreateBackupOfConfigFolder(std::string_view context, const std::string& programDir) = 0;

  // Puts the copy back over each configuration file that is not healthy (a missing copy still
  // counts as a restore), restarts `platformService` when it restored anything, and removes
  // the backup folder. Never fails, never logs; all waits go through the clock.
  virtual void FinalRestoreCheck(std::string_view context, const std::string& programDir,
                                 const std::string& platformService) = 0;
};

// The safeguard of the agent core's configuration files, restarting the platform service
// through `services` and waiting through `clock`; both must outlive it.
class AgentConfigSafeguard final : public ConfigSafeguard {
 public:
  AgentConfigSafeguard(operators::service::ServiceControl& services, clock::Clock& clock)
      : services_(services), clock_(clock) {}

  Error CreateBackupOfConfigFolder(std::string_view context, const std::string& programDir) override;
  void FinalRestoreCheck(std::string_view context, const std::string& programDir,
                         const std::string& platformService) override;

  // Stops the service (up to three attempts), waits 2 seconds and starts it (up to three
  // attempts). Reports nothing: the service stays in whatever state it reached.
  void RestartService(const std::string& name);

 private:
  operators::service::ServiceControl& services_;
  clock::Clock& clock_;
};

}  // namespace kestrane::startup::safeguard
