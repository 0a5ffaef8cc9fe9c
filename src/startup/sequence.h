// The installation run: the start-up sequence from the command-line arguments to the package
// run and the final restore check.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "run/pipe/pipe.h"
#include "startup/safeguard/safeguard.h"

namespace kestrane::startup {

// The process's full argument list (argument 0 first). The program entry sets it.
void SetOsArgs(std::vector<std::string> args);
const std::vector<std::string>& OsArgs();

// The program directory: the directory of argument 0, made absolute and cleaned.
Result<std::string> ProgramDirectory(const std::string& argv0);

// The pass phrase of the crypto manager: the environment variable KESTRANE_CRYPTO_PASSPHRASE
// when set and not empty, otherwise the shipped default. It must equal the pass phrase under
// which the agent core encrypted the private key of argument 7. The variable is removed from
// the environment once read, so that no installer or other child inherits it.
std::string TakeCryptoPassPhrase();

// Ends the process. Tests substitute it.
void exitImpl(int status);
inline std::function<decltype(exitImpl)> Exit = exitImpl;

// What the program entry hands to the run: the production seams, made once in main/wiring.cpp
// and living for the whole run (a test hands in its own).
struct Seams {
  safeguard::ConfigSafeguard& safeguard;
  run::pipe::AgentCorePipe& agentCore;  // the done message at the end of the package run
};

// The installation run over OsArgs(): stores the run values, creates the logger, waits for
// any other running instance, finds the manifest version in progress, loads the configuration,
// clears old backups, safeguards the agent core's configuration, runs the packages and, on
// every way out after the safeguard, runs the final restore check. Returns the error that
// ended the run; the only failure that ends the process itself (status 1) is a program path
// that cannot be made absolute. `agentRoot` is the agent tree as the program's directory sees
// it; `remaining` (the parser's leftover arguments) is not read.
Error runInstallation(const std::vector<std::string>& remaining, std::string_view agentRoot, const Seams& seams);

}  // namespace kestrane::startup
