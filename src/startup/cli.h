// The command-line application: the `Version` command, the parser's help command and its
// help and version options, and the default action for every other invocation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"

namespace kestrane::startup {

// The default action: handed the arguments the parser left over; gives the process's exit status.
using Action = std::function<Result<int>(const std::vector<std::string>& remaining)>;

// Builds the application around `defaultAction` and runs it over `args` (argument 0 first).
// "Version" prints the version record and closes standard output; "Status" prints the
// endpoint's status (startup/status_command.h) and gives its exit status, a usage error of its
// options giving 2; "help", "-h", "--help" print the help; "-v", "--version" print the version
// line. An unknown option before the first positional argument prints the usage error and the
// help and returns the parser's error without running anything. Anything else runs
// `defaultAction`. Returns the exit status for the process (0 but for Status and the default
// action's own), or the action's error or the parser's. Waits through `clock`. Never throws.
Result<int> Create(const Action& defaultAction, const std::vector<std::string>& args, clock::Clock& clock);

}  // namespace kestrane::startup
