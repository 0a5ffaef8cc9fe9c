// Running a program to its end with its output captured and its run time limited.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/errors/error.h"
#include "common/process/child.h"

namespace kestrane::process {

// Where a run's output goes while the child runs.
enum class Capture {
  kPipes,  // standard output and standard error on pipes of their own
  // Both streams, interleaved, to a temporary file, which `out` then holds. For init scripts:
  // their daemon commonly keeps the script's output open, so a pipe would last as long as the
  // daemon, and the daemon would later meet a closed pipe; with a file the run is over when the
  // script exits.
  kFile,
};

struct RunLimits {
  // The child (with its whole process group) is killed when it runs longer; zero: no limit.
  std::chrono::nanoseconds timeLimit{0};
  // Bytes kept of each of standard output and standard error; the rest is read and dropped.
  std::size_t maxOutput = 1 << 20;
  // After a kill at the limit, how long to wait for the child's end and its partial output.
  std::chrono::nanoseconds killGrace = std::chrono::seconds(1);
  Capture capture = Capture::kPipes;
};

// What a run produced.
struct Captured {
  std::string out;
  std::string err;
  ExitStatus status;
  bool truncated = false;  // output beyond maxOutput was dropped
  bool timedOut = false;   // killed at the time limit
  std::chrono::nanoseconds timeLimit{0};

  // No error when the child exited with status 0 within its limit; otherwise "exit status 2",
  // "signal: segmentation fault" or "time limit of 1s exceeded: signal: killed".
  Error Err() const;
};

// Starts `command` with its standard output and standard error captured as `limits` says
// (standard input from /dev/null unless the command connects it otherwise), in a process group
// of its own, and collects them until the child ends. A waiter thread reads and reaps the child and
// hands its result over; this thread waits for it up to the time limit and at the limit kills
// the group. A child that somehow outlives the kill does not hold this call past the grace
// period: its waiter is left behind and its late result dropped.
// Errors: only a failure to start (or to make the output file); how the child ended is in
// Captured.
Result<Captured> Run(Command command, const RunLimits& limits);

}  // namespace kestrane::process
