// The service-initialisation record: where the program configuration and the log file are,
// and the directory the program was started from. Start-up fills it and keeps it with the run's
// values (run_values.h).
#pragma once

#include <string>
#include <vector>

#include "common/fields/fields.h"

namespace kestrane::settings {

struct ServiceInit {
  std::string configFilePath;  // effective path of the program configuration file
  int configIndex = 0;         // argument that may override it
  std::string logFilePath;     // effective log path as start-up saw it
  int logIndex = 0;            // argument that may override it
  std::string executablePath;  // directory part of argument 0, as given (not made absolute)

  // Takes the defaults, then the arguments at the two indexes when present and not empty,
  // and the directory of argument 0 when there is one.
  void SetupOsArgs(std::string defaultConfigPath, std::string defaultLogPath,
                   const std::vector<std::string>& args, int configIndex, int logIndex);

  const std::string& GetConfigPath() const { return configFilePath; }
  const std::string& GetLogFilePath() const { return logFilePath; }
  const std::string& GetExecutablePath() const { return executablePath; }
};

constexpr auto FieldTable(const ServiceInit*) {
  using records::Field;
  return records::Table("ServiceInit", Field{"configFilePath", "configFilePath", &ServiceInit::configFilePath},
                        Field{"configIndex", "configIndex", &ServiceInit::configIndex},
                        Field{"logFilePath", "logFilePath", &ServiceInit::logFilePath},
                        Field{"logIndex", "logIndex", &ServiceInit::logIndex},
                        Field{"executablePath", "executablePath", &ServiceInit::executablePath});
}

// The directory part of `path` as the program uses it: everything before the last "/",
// "/" for a path directly below the root, "." for a bare name; cleaned.
std::string DirectoryOf(const std::string& path);

}  // namespace kestrane::settings
