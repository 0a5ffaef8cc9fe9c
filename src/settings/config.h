// The program configuration: one JSON file read once per run, every setting with a built-in
// default. Start-up loads it and hands it down with the run's values (run_values.h).
//
//   if (run.config.ConsiderRestoreOnFailure) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/http/client_config.h"
#include "common/log/levels.h"
#include "common/fields/fields.h"

namespace kestrane::settings {

// The merge-mode slot of the file. Nothing can be set through it: only JSON null is accepted,
// any other value makes the whole file unusable.
struct MergeModeSlot {
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

template <class Json>
Error JsonDecode(const Json& j, MergeModeSlot& out);
template <class Json>
void JsonEncode(Json& j, const MergeModeSlot& mode);

// Which packages the program installs by their signature (see engine/package_signature.h).
struct PackageSignatureSettings {
  // "Off": signatures are neither required nor checked; "Warn": an unsigned package installs
  // with a warning; "Require": only a package whose signature a trusted key verifies installs.
  // Letter case is ignored; any other value is taken as "Require".
  std::string Policy = "Warn";
  // The folder of the trusted public keys (*.pub); a relative folder lies in the program's.
  std::string TrustedKeysDir = "trusted-keys";
};

constexpr auto FieldTable(const PackageSignatureSettings*) {
  using records::Field;
  return records::Table("PackageSignature", Field{"Policy", "Policy", &PackageSignatureSettings::Policy},
                        Field{"TrustedKeysDir", "TrustedKeysDir", &PackageSignatureSettings::TrustedKeysDir});
}

// The default of Config::MaxExtractedSizeInBytes: 4 GiB.
inline constexpr std::int64_t kDefaultMaxExtractedSize = std::int64_t{4} << 30;

// The program configuration with its defaults. File keys are the field names, matched
// ignoring letter case; nested records are filled key by key, lists replaced whole.
struct Config {
  log::LogLevel LogLevel = log::kInfo;
  std::int64_t MaxLogFileSize = 10;   // megabytes before the log rotates
  std::int64_t OldLogFileToKeep = 5;  // rotated log files kept
  std::string LogFileLocation;
  MergeModeSlot Mode;
  std::string Action;
  // Name fragments of the agent core's own files; touching one raises the run flag.
  std::vector<std::string> CoreFileList = {"agentcore", "platform_agent_core_cfg",
                                           "platform_agent_schedule_cfg"};
  std::int64_t ServiceOpPauseTimeSeconds = 30;  // pause before every service operation
  http::ClientConfig Download;                  // client settings of file downloads
  std::int64_t FileExecutionTimeoutInSeconds = 600;  // time limit of an executed installer
  std::string WebFunctionURL = "%s/webFunctions/endpoints/%s/providers/%s/functions/%s";
  bool AllowMissingPathOnRemove = true;   // a patch removing a missing path is no error
  bool ConsiderRestoreOnFailure = false;  // roll vendor packages back on a failing operation
  std::vector<std::string> AgentPluginList;
  PackageSignatureSettings PackageSignature;
  // The most that the entries of one package archive may declare, in bytes; zero or less means
  // the default.
  std::int64_t MaxExtractedSizeInBytes = kDefaultMaxExtractedSize;
};

constexpr auto FieldTable(const Config*) {
  using records::Field;
  return records::Table(
      "Config", Field{"LogLevel", "LogLevel", &Config::LogLevel},
      Field{"MaxLogFileSize", "MaxLogFileSize", &Config::MaxLogFileSize},
      Field{"OldLogFileToKeep", "OldLogFileToKeep", &Config::OldLogFileToKeep},
      Field{"LogFileLocation", "LogFileLocation", &Config::LogFileLocation},
      Field{"Mode", "Mode", &Config::Mode}, Field{"Action", "Action", &Config::Action},
      Field{"CoreFileList", "CoreFileList", &Config::CoreFileList},
      Field{"ServiceOpPauseTimeSeconds", "ServiceOpPauseTimeSeconds", &Config::ServiceOpPauseTimeSeconds},
      Field{"Download", "Download", &Config::Download},
      Field{"FileExecutionTimeoutInSeconds", "FileExecutionTimeoutInSeconds",
            &Config::FileExecutionTimeoutInSeconds},
      Field{"WebFunctionURL", "WebFunctionURL", &Config::WebFunctionURL},
      Field{"AllowMissingPathOnRemove", "AllowMissingPathOnRemove", &Config::AllowMissingPathOnRemove},
      Field{"ConsiderRestoreOnFailure", "ConsiderRestoreOnFailure", &Config::ConsiderRestoreOnFailure},
      Field{"AgentPluginList", "AgentPluginList", &Config::AgentPluginList},
      Field{"PackageSignature", "PackageSignature", &Config::PackageSignature},
      Field{"MaxExtractedSizeInBytes", "MaxExtractedSizeInBytes", &Config::MaxExtractedSizeInBytes});
}

// The file access behind the configuration service.
class ConfigDal {
 public:
  virtual ~ConfigDal() = default;
  // Reads the configuration file into a record of defaults. On failure the record holds
  // nothing but defaults and the error says why.
  virtual std::pair<Config, Error> GetConfig(std::string_view context) = 0;
};

// Reads the configuration file at the path it is made with (argument 1, or the file beside the
// program) with the JSON file reader; a failure is logged with the reader's code.
class FileConfigDal final : public ConfigDal {
 public:
  explicit FileConfigDal(std::string path) : path_(std::move(path)) {}
  std::pair<Config, Error> GetConfig(std::string_view context) override;

 private:
  std::string path_;
};

// How start-up reaches the configuration. It loads it once; the run's values (run_values.h)
// carry a copy down to every part that reads a setting.
class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // The loaded configuration; null before the first InitConfig. The record never changes
  // once loaded and lives as long as the service.
  virtual const Config* GetConfig() const = 0;
  // Loads the configuration when none is loaded yet; later calls do nothing and return no
  // error. Returns "KSConfigInitializeError : Error while fetching configuration: ..." when
  // the file could not be used; the service then holds the defaults.
  virtual Error InitConfig(std::string_view context) = 0;
};

// A configuration service that loads through its ConfigDal once and keeps what it loaded.
class CachedConfigService final : public ConfigService {
 public:
  explicit CachedConfigService(std::unique_ptr<ConfigDal> dal) : dal_(std::move(dal)) {}
  const Config* GetConfig() const override { return config_.get(); }
  Error InitConfig(std::string_view context) override;

 private:
  std::unique_ptr<ConfigDal> dal_;
  std::unique_ptr<const Config> config_;
};

// The configuration service of the program, backed by the configuration file at `path`.
std::unique_ptr<ConfigService> NewConfigService(std::string path);

}  // namespace kestrane::settings
