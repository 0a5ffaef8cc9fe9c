#include "main/wiring.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "profiles/installer.h"
#include "run/profile_installer.h"
#include "store/sqlite_service.h"

namespace kestrane::main {
namespace {

// The package run's profile pass, carried out by the profile installer.
class ProfilePass final : public run::ProfileInstaller {
 public:
  ProfilePass(const std::string& version, const settings::RunValues& run,
              const std::vector<store::PackageInstallationStatus>& records, files::FileSystem& fileSystem)
      : installer_(version, run, records, fileSystem) {}
  Error ProcessProfile(std::string_view context) override { return installer_.ProcessProfile(context); }

 private:
  profiles::ProfileInstaller installer_;
};

}  // namespace

run::pipe::PipeSettings AgentCorePipeSettings() {
  run::pipe::PipeSettings settings;
  // The agent core listens on a fixed socket; a sandbox (tests, the demo) names its own.
  if (const char* socket = std::getenv("KESTRANE_AGENT_CORE_PIPE"); socket != nullptr && *socket != '\0') {
    settings.path = socket;
  }
  return settings;
}

std::unique_ptr<run::ProfileInstaller> ProgramSteps::NewProfileInstaller(
    const std::string& version, const settings::RunValues& run, const run::PackageRecords& records) {
  return std::make_unique<ProfilePass>(version, run, records, fileSystem_);
}

void BindProductionSlots(std::string_view agentRoot) {
  // The status database of this agent tree.
  store::NewStatusDBService = [root = std::string(agentRoot)] { return store::newStatusDBServiceImpl(root); };
}

}  // namespace kestrane::main
