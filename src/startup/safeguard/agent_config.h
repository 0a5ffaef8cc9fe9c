// The agent core's two main configuration files, as far as the configuration safeguard reads
// them. Only the fields named by the health rules decide anything; the others are here so that a
// wrongly typed value makes the file unreadable. The core file holds secrets (PrivateKey,
// RegistrationToken, the proxy password): these records are never printed or logged.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/http/client_config.h"
#include "common/fields/fields.h"

namespace kestrane::startup::safeguard {

// One entry of a VirtualHost's VirtualHostDetailsMap; no health rule reads it, so it only has to
// parse.
struct VirtualHostDetails {
  std::string EndpointID;
  std::string IPAddress;
};

// Describes the record to the reader: the table's name, then one Field per member, each pairing
// two names with the member it fills. The pointer parameter is unnamed and never used; its type
// only picks this overload.
constexpr auto FieldTable(const VirtualHostDetails*) {
  using records::Field;
  return records::Table("VirtualHostDetails", Field{"EndpointID", "EndpointID", &VirtualHostDetails::EndpointID},
                        Field{"IPAddress", "IPAddress", &VirtualHostDetails::IPAddress});
}

// The value type of CoreConfig::VirtualHosts, itself holding a string-keyed map of
// VirtualHostDetails, so the core file nests two levels of keyed objects here.
struct VirtualHost {
  std::map<std::string, VirtualHostDetails> VirtualHostDetailsMap;
};

constexpr auto FieldTable(const VirtualHost*) {
  return records::Table("VirtualHost", records::Field{"VirtualHostDetailsMap", "VirtualHostDetailsMap",
                                                      &VirtualHost::VirtualHostDetailsMap});
}

// The value type of SNMPDevices::DeviceDetailsMap, keyed by string like the virtual hosts.
struct DeviceDetails {
  std::string EndpointID;
};

constexpr auto FieldTable(const DeviceDetails*) {
  return records::Table("DeviceDetails", records::Field{"EndpointID", "EndpointID", &DeviceDetails::EndpointID});
}

// CoreConfig's SNMPDevices object; parsed for its types only, since no rule looks at its devices.
struct SNMPDevices {
  std::map<std::string, DeviceDetails> DeviceDetailsMap;
};

constexpr auto FieldTable(const SNMPDevices*) {
  return records::Table("SNMPDevices",
                        records::Field{"DeviceDetailsMap", "DeviceDetailsMap", &SNMPDevices::DeviceDetailsMap});
}

// Paths of the agent core's other files as the core file lists them; the safeguard only parses
// them, and copies nothing but the two files in the config folder itself.
struct OtherFileLocation {
  std::string ScheduleConfig;
  std::string EventScheduleConfig;
  std::string ThirdPartyConfig;
  std::string GlobalManifest;
  std::string AgentPluginConfig;
  std::string AgentCoreStaticConfig;
  std::string Kestrane;
  std::string OfflineMessageDBName;
  std::string TempFolder;
};

// Lists all nine members in declaration order.
constexpr auto FieldTable(const OtherFileLocation*) {
  using records::Field;
  using O = OtherFileLocation;
  return records::Table(
      "OtherFileLocation", Field{"ScheduleConfig", "ScheduleConfig", &O::ScheduleConfig},
      Field{"EventScheduleConfig", "EventScheduleConfig", &O::EventScheduleConfig},
      Field{"ThirdPartyConfig", "ThirdPartyConfig", &O::ThirdPartyConfig},
      Field{"GlobalManifest", "GlobalManifest", &O::GlobalManifest},
      Field{"AgentPluginConfig", "AgentPluginConfig", &O::AgentPluginConfig},
      Field{"AgentCoreStaticConfig", "AgentCoreStaticConfig", &O::AgentCoreStaticConfig},
      Field{"Kestrane", "Kestrane", &O::Kestrane},
      Field{"OfflineMessageDBName", "OfflineMessageDBName", &O::OfflineMessageDBName},
      Field{"TempFolder", "TempFolder", &O::TempFolder});
}

// "platform_agent_core_cfg.json".
struct CoreConfig {
  // HeartbeatServiceURL, HeartbeatServiceSecureURL, AgentServiceURL and EndpointID are the four
  // fields IsCoreConfigHealthy needs non-empty; with any one empty, or the file unreadable, the
  // core file is not backed up, and after the run FinalRestoreCheck copies the backup over it.
  std::string HeartbeatServiceURL;
  std::string HeartbeatServiceSecureURL;
  std::string AgentServiceURL;
  std::string EndpointID;
  // A record from the HTTP client's configuration; the safeguard needs it only to parse, never
  // reads its values.
  http::ProxySetting ProxySetting;
  std::string RegistrationToken;
  std::string RegistrationHash;
  // Keyed by string; an empty map is fine, since no rule counts its entries.
  std::map<std::string, VirtualHost> VirtualHosts;
  safeguard::SNMPDevices SNMPDevices;
  std::string UninstallFlag;
  std::string SelfID;
  safeguard::OtherFileLocation OtherFileLocation;
  // Read with the rest but judged by no rule; the backup copies the file through files::CopyFile,
  // not this record, so the safeguard never writes the key out itself.
  std::string PrivateKey;
  std::string AgentInstallationMode;
  std::string DCRegID;
  std::string HeartbeatBrokerPath;
};

// Sixteen Fields, one per CoreConfig member in declaration order, the nested records included.
constexpr auto FieldTable(const CoreConfig*) {
  using records::Field;
  using C = CoreConfig;
  return records::Table(
      "CoreConfig", Field{"HeartbeatServiceURL", "HeartbeatServiceURL", &C::HeartbeatServiceURL},
      Field{"HeartbeatServiceSecureURL", "HeartbeatServiceSecureURL", &C::HeartbeatServiceSecureURL},
      Field{"AgentServiceURL", "AgentServiceURL", &C::AgentServiceURL},
      Field{"EndpointID", "EndpointID", &C::EndpointID}, Field{"ProxySetting", "ProxySetting", &C::ProxySetting},
      Field{"RegistrationToken", "RegistrationToken", &C::RegistrationToken},
      Field{"RegistrationHash", "RegistrationHash", &C::RegistrationHash},
      Field{"VirtualHosts", "VirtualHosts", &C::VirtualHosts}, Field{"SNMPDevices", "SNMPDevices", &C::SNMPDevices},
      Field{"UninstallFlag", "UninstallFlag", &C::UninstallFlag}, Field{"SelfID", "SelfID", &C::SelfID},
      Field{"OtherFileLocation", "OtherFileLocation", &C::OtherFileLocation},
      Field{"PrivateKey", "PrivateKey", &C::PrivateKey},
      Field{"AgentInstallationMode", "AgentInstallationMode", &C::AgentInstallationMode},
      Field{"DCRegID", "DCRegID", &C::DCRegID}, Field{"HeartbeatBrokerPath", "HeartbeatBrokerPath", &C::HeartbeatBrokerPath});
}

// One value of AgentPluginConfig::PluginsLocation; the safeguard counts these entries and never
// reads their contents. A default-built record starts with Active false and both counts at 0.
struct PluginLocation {
  std::string Path;
  std::string Type;
  bool Active = false;
  std::int64_t PluginExecutionTimeoutInSeconds = 0;
  std::int64_t ParallelExecutionsCount = 0;
};

constexpr auto FieldTable(const PluginLocation*) {
  using records::Field;
  using P = PluginLocation;
  return records::Table("PluginLocation", Field{"Path", "Path", &P::Path}, Field{"Type", "Type", &P::Type},
                        Field{"Active", "Active", &P::Active},
                        Field{"PluginExecutionTimeoutInSeconds", "PluginExecutionTimeoutInSeconds",
                              &P::PluginExecutionTimeoutInSeconds},
                        Field{"ParallelExecutionsCount", "ParallelExecutionsCount", &P::ParallelExecutionsCount});
}

// The plugin paths by role; parsed but judged by no rule, with webFunction keeping its lower-case
// key as the member name.
struct PluginPath {
  std::string Shutdown;
  std::string Hello;
  std::string Data;
  std::string Registration;
  std::string Heartbeat;
  std::string Configuration;
  std::string webFunction;
};

constexpr auto FieldTable(const PluginPath*) {
  using records::Field;
  using P = PluginPath;
  return records::Table("PluginPath", Field{"Shutdown", "Shutdown", &P::Shutdown}, Field{"Hello", "Hello", &P::Hello},
                        Field{"Data", "Data", &P::Data}, Field{"Registration", "Registration", &P::Registration},
                        Field{"Heartbeat", "Heartbeat", &P::Heartbeat},
                        Field{"Configuration", "Configuration", &P::Configuration},
                        Field{"webFunction", "webFunction", &P::webFunction});
}

// "platform_agent_plugin_cfg.json".
struct AgentPluginConfig {
  // A value of the wrong JSON type in any of these makes the read fail; CreateBackupOfConfigFolder
  // then returns that error, and FinalRestoreCheck counts the file broken and restores it.
  std::int64_t PluginHealthCheckIntervalInSeconds = 0;
  std::int64_t PluginRestartRetries = 0;
  std::int64_t PluginRetryIntervalInSeconds = 0;
  std::int64_t ExecuteOnStartupRetryIntervalSec = 0;
  std::int64_t ExecuteOnStartupRetryCount = 0;
  std::int64_t DefaultPluginExecutionTimeoutInSeconds = 0;
  std::int64_t ServerAcceptRetryCount = 0;
  std::int64_t AcceptWaitTimeInSeconds = 0;
  // The only field the health rule reads: IsPluginConfigHealthy needs more than three entries, so
  // four plugins pass and three fail.
  std::map<std::string, PluginLocation> PluginsLocation;
  safeguard::PluginPath PluginPath;
};

// Ten Fields in member order, the map and the nested PluginPath included.
constexpr auto FieldTable(const AgentPluginConfig*) {
  using records::Field;
  using A = AgentPluginConfig;
  return records::Table(
      "AgentPluginConfig",
      Field{"PluginHealthCheckIntervalInSeconds", "PluginHealthCheckIntervalInSeconds",
            &A::PluginHealthCheckIntervalInSeconds},
      Field{"PluginRestartRetries", "PluginRestartRetries", &A::PluginRestartRetries},
      Field{"PluginRetryIntervalInSeconds", "PluginRetryIntervalInSeconds", &A::PluginRetryIntervalInSeconds},
      Field{"ExecuteOnStartupRetryIntervalSec", "ExecuteOnStartupRetryIntervalSec",
            &A::ExecuteOnStartupRetryIntervalSec},
      Field{"ExecuteOnStartupRetryCount", "ExecuteOnStartupRetryCount", &A::ExecuteOnStartupRetryCount},
      Field{"DefaultPluginExecutionTimeoutInSeconds", "DefaultPluginExecutionTimeoutInSeconds",
            &A::DefaultPluginExecutionTimeoutInSeconds},
      Field{"ServerAcceptRetryCount", "ServerAcceptRetryCount", &A::ServerAcceptRetryCount},
      Field{"AcceptWaitTimeInSeconds", "AcceptWaitTimeInSeconds", &A::AcceptWaitTimeInSeconds},
      Field{"PluginsLocation", "PluginsLocation", &A::PluginsLocation},
      Field{"PluginPath", "PluginPath", &A::PluginPath});
}

}  // namespace kestrane::startup::safeguard
