// Starting, killing and waiting for the child processes that packages run (installers and
// scripts), as replaceable function objects so that a test can stand in for the child.
#pragma once

#include <functional>
#include <memory>

#include "common/errors/error.h"
#include "common/process/child.h"

namespace kestrane::files {

// A prepared command and, once it has started, its running child.
struct Command {
  process::Command prepared;
  std::shared_ptr<process::Child> child;  // set by StartCommand
};

// Starts `command.prepared` and keeps the child in `command.child`. Starting a command twice
// is an error.
Error startCommandImpl(Command& command);
inline std::function<decltype(startCommandImpl)> StartCommand = startCommandImpl;

// Sends the kill signal to the child itself (not to the processes it started). A command that
// never started or that has been waited for gives an error.
Error killProcessImpl(Command& command);
inline std::function<decltype(killProcessImpl)> KillProcess = killProcessImpl;

// Waits for the child to end. No error for exit status 0; otherwise an error naming the exit
// status ("exit status 1") or the signal ("signal: killed").
Error waitCommandImpl(Command& command);
inline std::function<decltype(waitCommandImpl)> WaitCommand = waitCommandImpl;

}  // namespace kestrane::files
