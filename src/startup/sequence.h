// The installation run: the start-up sequence from the command-line arguments to the package
// run and the final restore check.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "engine/processing.h"
#include "settings/run_values.h"
#include "startup/safeguard/safeguard.h"

namespace kestrane::startup {

// The program directory: the directory of argument 0, made absolute and cleaned.
Result<std::string> ProgramDirectory(const std::string& argv0);

// The pass phrase of the crypto manager: the environment variable KESTRANE_CRYPTO_PASSPHRASE
// when set and not empty, otherwise the shipped default. It must equal the pass phrase under
// which the agent core encrypted the private key of argument 7. The variable is removed from
// the environment once read, so that no installer or other child inherits it.
std::string TakeCryptoPassPhrase();

// The exit status of a run whose program path cannot be made absolute.
inline constexpr int kExitUnusableProgramPath = 1;

// What the program entry hands to the run: the production seams, made once in main/wiring.cpp
// and living for the whole run (a test hands in its own).
struct Seams {
  safeguard::ConfigSafeguard& safeguard;
  // Rolls back the journals that a run which did not finish left.
  engine::ProcessingSteps& processing;
};

// The package run that the installation hands the manifest version in progress to: the manifest
// version, its type, the run's transaction identifier and the run's values (run::ProcessPackage).
using PackageRun = std::function<Error(std::string_view version, std::string_view manifestTypeVersion,
                                       std::string_view context, const settings::RunValues& run)>;

// The installation run over the process's arguments `args` (argument 0 first): builds the run's
// values, creates the logger, waits for any other running instance, finds the manifest version
// in progress, loads the configuration, clears old backups, safeguards the agent core's
// configuration, hands the run to `runPackages` and, on every way out after the safeguard, runs
// the final restore check, all through `seams`. Returns the process's exit status, or the error
// that ended the run (which ends the process with status 0 all the same): the only other
// status is kExitUnusableProgramPath. `agentRoot` is the agent tree as the program's directory
// sees it.
Result<int> RunInstallation(std::vector<std::string> args, std::string_view agentRoot, const Seams& seams,
                            const PackageRun& runPackages);

}  // namespace kestrane::startup
