// Trying a package: the real installer program runs it in a throw-away agent tree, with the
// stand-in agent core (agent-core-sim) and SysV scripts standing in for the system's services,
// and the tool reports what the run changed.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::pack {

struct TryOptions {
  std::string package;       // an archive, or a folder that is built into one first
  bool uninstall = false;    // install, then report the uninstall
  bool vendor = false;       // run it as another maker's package ("package-vendor")
  std::optional<int> failAt;  // the operation (counted from 0, as lint shows it) made to fail
  std::string agentVersion = "99.0.0";  // what the sandbox's agent core reports
  std::string program;       // platform-kestrane; empty: found beside this tool
  std::string agentCoreSim;  // agent-core-sim; empty: found beside this tool
  bool keep = false;         // leave the sandbox for a closer look
  std::string keysDir;       // trusted public keys; when set the sandbox requires signatures
};

// What the tool reports of a run.
struct TryOutcome {
  bool succeeded = false;  // the package's status row ended in a success status
};

// Lays out the sandbox below $TMPDIR, queues the package as the agent core does, runs the
// installer and prints to `out` the files added, changed and removed below the agent root, a
// key-level diff of each JSON file that changed, the service actions in order, the package's
// status row and whether a rollback ran. Nothing outside the sandbox is written, and the
// sandbox's services are stopped at the end. Fails when the package cannot be read, the
// operation to fail does not exist, or the sandbox or the programs cannot be set up.
Result<TryOutcome> TryPackage(const TryOptions& options, std::ostream& out);

// Whether a service that a manifest names gets a stand-in script in the sandbox: only names of
// letters, digits, ".", "_", "@" and "-" not starting with "." or "-", so that no name can
// reach outside the script folder or into the script's text, and short enough to name a file.
bool StandInServiceName(std::string_view name);

}  // namespace kestrane::pack
