// `platform-kestrane Status`: the endpoint's own view of what was installed, what failed and
// why, read from the status database without changing anything and without delaying a run.
#pragma once

#include <ostream>
#include <string>

#include "common/clock/clock.h"

namespace kestrane::startup {

struct StatusOptions {
  std::string agentRoot;  // empty: the parent of the program's own directory
  std::string version;    // empty: the version in progress, else the one recorded last
  std::string package;    // empty: every package in a table; else this one in full
  bool json = false;      // one JSON document instead of text
};

// Exit statuses of the command.
inline constexpr int kStatusRead = 0;       // the database was read
inline constexpr int kStatusFailed = 1;     // the version shown has a failed package or profile
inline constexpr int kStatusUnreadable = 2;  // the database, the version or the package asked for cannot be read

// Prints the status of the agent tree (the program being `argv0`, as the installation run
// would find it) to `out`, or why it cannot to `err`, and returns the exit status. Never
// writes a file, never takes the instance lock, never logs.
int RunStatus(const StatusOptions& options, const std::string& argv0, clock::Clock& clock, std::ostream& out,
              std::ostream& err);

}  // namespace kestrane::startup
