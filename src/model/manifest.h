// The package manifest: the "manifest.json" at the root of every package archive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/fields/fields.h"

namespace kestrane::model {

// An operating-system pattern. `Name` matches as a case-insensitive substring of the
// endpoint's display name, `Type` case-insensitively against "linux"; `Version` is only shown.
struct OS {
  std::string Name;
  std::string Type;
  std::string Version;
};

// Each Field's second string is the member's key in manifest.json; for OS the keys are the member
// names in lower case.
constexpr auto FieldTable(const OS*) {
  using records::Field;
  return records::Table("OS", Field{"Name", "name", &OS::Name}, Field{"Type", "type", &OS::Type},
                        Field{"Version", "version", &OS::Version});
}

// A web function of the management service, called by File/WebFunction and File/Download.
struct WebFunction {
  std::string Name;
  std::string Provider;
  std::string ValueAs;
  std::string EnvironmentVariable;
  std::string InstallationPath;
};

// These keys are written exactly as the member names, capitalised, unlike the lower camel case
// keys of the other tables here.
constexpr auto FieldTable(const WebFunction*) {
  using records::Field;
  return records::Table("WebFunction", Field{"Name", "Name", &WebFunction::Name},
                        Field{"Provider", "Provider", &WebFunction::Provider},
                        Field{"ValueAs", "ValueAs", &WebFunction::ValueAs},
                        Field{"EnvironmentVariable", "EnvironmentVariable", &WebFunction::EnvironmentVariable},
                        Field{"InstallationPath", "InstallationPath", &WebFunction::InstallationPath});
}

// One step of a manifest. Which keys an operation reads depends on its type and action.
struct Operation {
  // Type and Action together choose what runs: type "Configuration" goes to the configuration
  // operator in manifests of any format but "2.0", which takes only "Add" and "Remove", compared
  // case-sensitively, and fails on any other action.
  std::string Type;
  bool BaseService = false;
  std::string Action;
  // For a Configuration operation, the delta file, joined to the package directory; it must match
  // FileHash under FileHashType before any merge.
  std::string Name;
  std::string NewFileName;
  bool AssertSrcFileExist = false;
  // For a Configuration operation, weighed with the package type and the run's configuration to
  // decide whether a failed merge asks for rollback; otherwise the failure is only logged.
  bool RestoreOnFailure = false;
  // For a Configuration operation, the target file, joined to the run's agent root.
  std::string InstallationPath;
  std::string EnvironmentVariable;
  std::string FileHash;
  std::string URL;
  std::vector<std::string> Arguments;
  bool ReadResult = false;
  std::string Input;
  std::string FileHashType;
  std::int64_t FileExecutionTimeoutinSeconds = 0;
  bool IntegrityCheckIgnore = false;
  // Both lists hold OS patterns, each matched against the endpoint as described on OS.
  std::vector<OS> UnsupportedOS;
  std::vector<OS> SupportedOnlyForOS;
  std::string VeskBrokerPath;
  model::WebFunction WebFunction;
  std::map<std::string, std::string> TemplateFields;
  std::string LogFile;
  std::int64_t LogMaxSize = 0;
  bool LogReadFromTail = false;
};

// Every key here is the member name with its first letter lowered, as "FileHash" becomes
// "fileHash", except two: "invironmentVariable" and "url".
constexpr auto FieldTable(const Operation*) {
  using records::Field;
  using O = Operation;
  return records::Table(
      "Operation", Field{"Type", "type", &O::Type}, Field{"BaseService", "baseService", &O::BaseService},
      Field{"Action", "action", &O::Action}, Field{"Name", "name", &O::Name},
      Field{"NewFileName", "newFileName", &O::NewFileName},
      Field{"AssertSrcFileExist", "assertSrcFileExist", &O::AssertSrcFileExist},
      Field{"RestoreOnFailure", "restoreOnFailure", &O::RestoreOnFailure},
      Field{"InstallationPath", "installationPath", &O::InstallationPath},
      // The key is spelled this way in every manifest in the field.
      Field{"EnvironmentVariable", "invironmentVariable", &O::EnvironmentVariable},
      Field{"FileHash", "fileHash", &O::FileHash}, Field{"URL", "url", &O::URL},
      Field{"Arguments", "arguments", &O::Arguments}, Field{"ReadResult", "readResult", &O::ReadResult},
      Field{"Input", "input", &O::Input}, Field{"FileHashType", "fileHashType", &O::FileHashType},
      Field{"FileExecutionTimeoutinSeconds", "fileExecutionTimeoutinSeconds",
            &O::FileExecutionTimeoutinSeconds},
      Field{"IntegrityCheckIgnore", "integrityCheckIgnore", &O::IntegrityCheckIgnore},
      Field{"UnsupportedOS", "unsupportedOS", &O::UnsupportedOS},
      Field{"SupportedOnlyForOS", "supportedOnlyForOS", &O::SupportedOnlyForOS},
      Field{"VeskBrokerPath", "veskBrokerPath", &O::VeskBrokerPath},
      Field{"WebFunction", "webFunction", &O::WebFunction},
      Field{"TemplateFields", "templateFields", &O::TemplateFields}, Field{"LogFile", "logFile", &O::LogFile},
      Field{"LogMaxSize", "logMaxSize", &O::LogMaxSize},
      Field{"LogReadFromTail", "logReadFromTail", &O::LogReadFromTail});
}

// Operations and UninstallOperations share the Operation type, so both lists are read with the
// same keys.
struct PackageManifest {
  // The format this names decides whether Configuration operations go to the configuration
  // operator; "2.0" does not.
  std::string ManifestVersion;
  std::string Name;
  std::string Type;
  std::string Version;
  std::string MinimumAgentVersion;
  std::vector<Operation> Operations;
  std::vector<Operation> UninstallOperations;
  std::vector<OS> UnsupportedOS;
  std::vector<std::string> Arch;
  std::vector<std::string> Backup;
  bool StallInstallation = false;
  bool SkipRestart = false;
};

constexpr auto FieldTable(const PackageManifest*) {
  using records::Field;
  using M = PackageManifest;
  // Two keys differ from their members beyond a lowered first letter: "manifest_version" and
  // "supportedArch".
  return records::Table(
      "PackageManifest", Field{"ManifestVersion", "manifest_version", &M::ManifestVersion},
      Field{"Name", "name", &M::Name}, Field{"Type", "type", &M::Type}, Field{"Version", "version", &M::Version},
      Field{"MinimumAgentVersion", "minimumAgentVersion", &M::MinimumAgentVersion},
      Field{"Operations", "operations", &M::Operations},
      Field{"UninstallOperations", "uninstallOperations", &M::UninstallOperations},
      Field{"UnsupportedOS", "unsupportedOS", &M::UnsupportedOS}, Field{"Arch", "supportedArch", &M::Arch},
      Field{"Backup", "backup", &M::Backup}, Field{"StallInstallation", "stallInstallation", &M::StallInstallation},
      Field{"SkipRestart", "skipRestart", &M::SkipRestart});
}

}  // namespace kestrane::model
