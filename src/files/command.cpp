/*
 * Implements the replaceable command steps over process::Child: starting stores the child in the
 * Command, and killing or waiting both fail until a start has succeeded.
 */
#include "files/command.h"

namespace kestrane::files {

Error startCommandImpl(Command& command) {
  // A Command is started at most once; a second call fails before any process is created.
  if (command.child) return Errorf("exec: already started");
  Result<std::shared_ptr<process::Child>> child = process::Child::Start(command.prepared);
  if (!child.ok()) return child.error();
  command.child = std::move(*child);
  return nullptr;
}

Error killProcessImpl(Command& command) {
  if (!command.child) return Errorf("exec: not started");
  return command.child->Kill();
}

Error waitCommandImpl(Command& command) {
  if (!command.child) return Errorf("exec: not started");
  Result<process::ExitStatus> status = command.child->Wait();
  if (!status.ok()) return status.error();
  return status->Err();
}

}  // namespace kestrane::files
