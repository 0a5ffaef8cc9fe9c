#include "tests/pack/pack_tool.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/process/run.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace kestrane::testing {

ToolRun RunPack(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const char* build = std::getenv("KESTRANE_BUILD_DIR");
  if (build == nullptr) throw std::runtime_error("KESTRANE_BUILD_DIR is not set");
  process::Command command;
  command.path = std::string(build) + "/src/pack/kestrane-pack";
  command.args = args;
  if (!env.empty()) {
    command.env.emplace();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!env.contains(text.substr(0, text.find('=')))) command.env->push_back(text);
    }
    for (const auto& [name, value] : env) command.env->push_back(name + "=" + value);
  }
  process::RunOptions limits;
  limits.timeLimit = std::chrono::seconds(300);  // try runs the installer, twice for --uninstall
  Result<process::Captured> run = process::Run(std::move(command), limits);
  if (!run.ok()) throw std::runtime_error(run.error().Text());
  return {run->status.signal != 0 ? 128 + run->status.signal : run->status.code, run->out, run->err};
}

void WritePackage(const std::string& dir, const nlohmann::json& manifest,
                  const std::map<std::string, std::string>& files) {
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/manifest.json", manifest.dump(2));
  for (const auto& [name, content] : files) {
    const std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
    ::chmod(path.c_str(), name.ends_with(".sh") ? 0755 : 0644);
  }
}

}  // namespace kestrane::testing
