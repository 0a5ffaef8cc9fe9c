/*
 * Answers the status command: finds the agent tree, checks whether an installation run holds the
 * instance lock, reads the status snapshot of a manifest version and prints it as JSON, as one
 * package's text or as a table. A failure to locate, read or find the named package goes to the
 * error stream and ends in kStatusUnreadable; otherwise the exit status is kStatusFailed or
 * kStatusRead by whether the snapshot counts as failed.
 */
#include "startup/status_command.h"

#include <algorithm>
#include <filesystem>

#include "files/path.h"
#include "startup/instance_lock.h"
#include "startup/sequence.h"
#include "status/report.h"
#include "status/snapshot.h"
#include "store/sqlite_service.h"

namespace kestrane::startup {
namespace {

// The program's folder in an agent tree.
constexpr std::string_view kProgramFolder = "kestrane";

struct Places {
  std::string agentRoot;
  std::string programDir;  // where the instance lock lies
};

// The agent tree that --agent-root names, else the one the installation run would use: the
// parent of the program's own directory.
Result<Places> Locate(const StatusOptions& options, const std::string& argv0) {
  // --agent-root wins; a relative one is made absolute against the current directory, and the lock
  // is looked for in its kestrane folder.
  if (!options.agentRoot.empty()) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::absolute(options.agentRoot, ec);
    if (ec) return Errorf("%s: %s", options.agentRoot, ec.message());
    const std::string agentRoot = files::CleanPath(root.string());
    return Places{agentRoot, files::JoinPath(agentRoot, kProgramFolder)};
  }
  Result<std::string> programDir = ProgramDirectory(argv0);
  if (!programDir.ok()) return programDir.error();
  // The agent root is the program directory joined with "..", its parent, as the installation run
  // places it.
  return Places{files::JoinPath(*programDir, ".."), *programDir};
}

status::RunCheck CheckRun(const std::string& programDir) {
  Result<bool> held = InstanceLockHeld(programDir);
  // A lock that cannot be probed leaves the run state unknown, with the error's text, instead of
  // failing the command.
  if (!held.ok()) return {std::nullopt, held.error().Text()};
  return {*held, ""};
}

}  // namespace

int RunStatus(const StatusOptions& options, const std::string& argv0, clock::Clock& clock, std::ostream& out,
              std::ostream& err) {
  Result<Places> places = Locate(options, argv0);
  if (!places.ok()) {
    err << Sprintf("Status: cannot find the agent tree: %v", places.error()) << std::endl;
    return kStatusUnreadable;
  }
  const status::RunCheck run = CheckRun(places->programDir);
  Result<status::Snapshot> snapshot =
      status::ReadSnapshot(clock, store::StatusDBPath(places->agentRoot), options.version);
  if (!snapshot.ok()) {
    err << "Status: " << snapshot.error().Text() << std::endl;
    return kStatusUnreadable;
  }
  const auto& packages = snapshot->packages;
  const auto package = std::find_if(packages.begin(), packages.end(),
                                    [&](const auto& row) { return row.record.Name == options.package; });
  // With no package named the search result is unused, so only a named package missing from the
  // snapshot fails here; past this check *package is valid whenever a package is named.
  if (!options.package.empty() && package == packages.end()) {
    err << Sprintf("Status: no package %q in manifest version %q", options.package, snapshot->version) << std::endl;
    return kStatusUnreadable;
  }
  if (options.json) {
    out << status::JsonText(*snapshot, run, options.package);
  } else if (!options.package.empty()) {
    out << status::PackageText(*snapshot, run, *package);
  } else {
    out << status::TableText(*snapshot, run);
  }
  out.flush();
  // Failed decides the exit status even though the report has already been printed.
  return status::Failed(*snapshot) ? kStatusFailed : kStatusRead;
}

}  // namespace kestrane::startup
