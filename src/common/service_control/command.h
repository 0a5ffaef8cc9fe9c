// Runs the service manager's tools and init scripts: to their end, under a time limit.
#pragma once

#include <chrono>
#include <string>

#include "common/errors/error.h"
#include "common/process/child.h"

namespace kestrane::service_control {

// How a command ended and the start of what it printed (standard output and error together).
struct Finished {
  process::ExitStatus status;
  std::string output;
};

// Runs `command` in a process group of its own with standard input from /dev/null and both
// output streams going to an unlinked temporary file. A file, not a pipe: an init script
// commonly leaves its daemon holding the script's output, and a pipe would then stay open
// until the daemon ends; with a file the run is over when the script exits, and the daemon
// is never hurt by a closed pipe. At `limit` the whole group is killed and the run fails.
// Errors: the command could not start, or it overran its limit.
Result<Finished> RunCommand(process::Command command, std::chrono::nanoseconds limit);

}  // namespace kestrane::service_control
