// The composition root: the one place that makes the production seams that start-up is handed,
// and binds the program's slots whose production implementation lies outside the module that
// declares them, in a higher layer or beside it. Read it top to bottom to see how the program
// is put together; every other slot keeps the implementation beside its declaration as its
// default.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/process/launcher.h"
#include "engine/processing.h"
#include "files/file_system.h"
#include "operators/file/actions.h"
#include "operators/select.h"
#include "operators/service/service_control.h"
#include "run/driver.h"
#include "run/pipe/pipe.h"
#include "startup/safeguard/safeguard.h"
#include "startup/sequence.h"

namespace kestrane::main {

// The agent tree, as the program's directory (its working directory) sees it: the program runs
// from <agent root>/kestrane.
inline constexpr std::string_view kAgentRoot = "../";

// The agent core's socket: the fixed path, or the one KESTRANE_AGENT_CORE_PIPE names.
run::pipe::PipeSettings AgentCorePipeSettings();

// The production implementations of the program's seams. The program entry makes one, which
// lives for the whole run, and hands its Seams() to start-up.
struct ProductionSeams {
  clock::SystemClock clock;
  files::LocalFileSystem fileSystem;
  operators::service::SystemServiceControl services;
  process::SpawnLauncher launcher;
  operators::ProgramFileActions fileActions{launcher, clock};
  operators::ProgramOperators operators{fileActions, services, clock};
  engine::ProgramProcessingSteps processing{operators};
  startup::safeguard::AgentConfigSafeguard safeguard{services, clock};
  run::pipe::AgentCoreSocket agentCore{AgentCorePipeSettings()};

  startup::Seams Seams() { return {.safeguard = safeguard, .processing = processing}; }
};

// Binds every such slot for a run over the agent tree at `agentRoot`. Called once, by the
// program entry, before anything else runs.
void BindProductionSlots(std::string_view agentRoot);

// The package run's steps of the program: the installation step, and the profile pass of "v2"
// runs, which lies above the package run.
class ProgramSteps final : public run::PackageRunSteps {
 public:
  // The profile pass reads and writes its files on `fileSystem`, which must outlive the steps.
  explicit ProgramSteps(files::FileSystem& fileSystem) : fileSystem_(fileSystem) {}

  std::unique_ptr<run::ProfileInstaller> NewProfileInstaller(const std::string& version,
                                                             const settings::RunValues& run,
                                                             const run::PackageRecords& records) override;

 private:
  files::FileSystem& fileSystem_;
};

}  // namespace kestrane::main
