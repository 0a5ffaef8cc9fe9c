/*
 * Fills the start-up record from defaults and command-line arguments; the program's directory
 * comes from argument 0 through DirectoryOf, which works on the text alone.
 */
#include "settings/service_init.h"

#include <filesystem>

namespace kestrane::settings {

void ServiceInit::SetupOsArgs(std::string defaultConfigPath, std::string defaultLogPath,
                              const std::vector<std::string>& args, int configIndexArg,
                              int logIndexArg) {
  configFilePath = std::move(defaultConfigPath);
  logFilePath = std::move(defaultLogPath);
  configIndex = configIndexArg;
  logIndex = logIndexArg;
  // A negative or too large index, or an empty argument, keeps the default.
  const auto given = [&](int index) {
    return index >= 0 && static_cast<std::size_t>(index) < args.size() && !args[index].empty();
  };
  if (given(configIndex)) configFilePath = args[configIndex];
  if (given(logIndex)) logFilePath = args[logIndex];
  if (!args.empty() && !args[0].empty()) executablePath = DirectoryOf(args[0]);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/usr/bin/prog" gives "/usr/bin"; "/prog" stays "/" because the loop keeps one character.
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

}  // namespace kestrane::settings
