// The program's own operators, made as main/wiring.cpp makes them, for tests of the layers that
// are handed them: installers start as real children, services go to the system's service
// manager (a test points it at its own SysV scripts), and their waits are recorded, not slept.
#pragma once

#include "common/process/launcher.h"
#include "engine/processing.h"
#include "operators/file/actions.h"
#include "operators/select.h"
#include "operators/service/service_control.h"
#include "tests/support/recording_clock.h"

namespace kestrane::testing {

struct ProgramOperators {
  process::SpawnLauncher launcher;
  RecordingClock clock;
  operators::ProgramFileActions fileActions{launcher, clock};
  operators::service::SystemServiceControl services;
  operators::ProgramOperators operators{fileActions, services, clock};
};

// The program's processing steps over the program's operators.
struct ProgramProcessing : ProgramOperators {
  engine::ProgramProcessingSteps steps{operators};
};

}  // namespace kestrane::testing
