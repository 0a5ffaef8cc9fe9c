// Running a program to its end with its output captured and its run time limited: the one
// runner of the program's children, from a version query to a package's installer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/process/child.h"
#include "common/process/launcher.h"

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

// Which bytes of a stream are kept when it writes more than RunOptions::maxOutput.
enum class Keep {
  kHead,  // the first ones (a tool's answer)
  kTail,  // the last ones (an installer's last words before it failed)
};

// What ends a run.
enum class End {
  // Both output streams at their end and the child reaped: all that was written is there. A
  // process the child started with the output inherited holds the run until it ends too (or
  // until the time limit kills the group).
  kOutputClosed,
  // The child's exit. What it has written by then is read (up to a mebibyte more); a stream
  // that a process it started still holds is then read to its end, and dropped, by a drain
  // that outlives this program, so that such a process is neither blocked by a full pipe nor
  // killed by a closed one. Pipes only.
  kExit,
};

// What becomes of a child at the time limit, or when its talk fails.
enum class AtLimit {
  kKillGroup,     // SIGKILL to its whole process group: the child leads a group of its own
  kKill,          // SIGKILL to the child alone, which stays in this program's group
  kLeaveRunning,  // it goes on running in this program's group; its waiter reaps it when it ends
};

// A conversation with the child (End::kExit): runs on a helper thread with this program's ends
// of the child's standard input and output, and `cancel`, a descriptor that polls as hung up
// once the run has stopped waiting for the talk. It must own what it uses: it may outlive the
// run. An error ends the run without waiting for the child's end.
using Talk = std::function<Error(int toStdin, int fromStdout, int cancel)>;

struct RunOptions {
  // At the limit the child is handled as `atLimit` says; absent: no limit; zero or less: the
  // limit has passed once the child has started. With a talk, the talk and the wait for the end
  // that follows each have this limit.
  std::optional<std::chrono::nanoseconds> timeLimit{};
  // Bytes kept of each of standard output and standard error; the rest is read and dropped.
  std::size_t maxOutput = 1 << 20;
  Keep keep = Keep::kHead;
  // After a kill at the limit (End::kOutputClosed), how long to wait for the child's end and its
  // partial output.
  std::chrono::nanoseconds killGrace = std::chrono::seconds(1);
  Capture capture = Capture::kPipes;
  End end = End::kOutputClosed;
  AtLimit atLimit = AtLimit::kKillGroup;
  // Standard input on a pipe that stays open, and empty, until the run returns: a child that
  // reads it to its end sees there when the run has ended. Otherwise /dev/null, unless the
  // command connects it.
  bool holdInput = false;
  // End::kExit: the child's standard input and output go to this talk instead; only standard
  // error is captured.
  Talk talk{};
};

// What a run produced.
struct Captured {
  std::string out;
  std::string err;
  ExitStatus status;  // how the child ended; nothing when it was left running
  bool truncated = false;    // output beyond maxOutput was dropped
  bool timedOut = false;     // the time limit passed
  bool leftRunning = false;  // the child was left running (AtLimit::kLeaveRunning)
  std::chrono::nanoseconds timeLimit{0};
  bool talked = false;  // the talk ended without error
  Error talkErr;        // why the talk failed
  Error killErr;  // why the kill at the limit or after a failed talk failed

  // No error when the child exited with status 0 within its limit; otherwise "exit status 2",
  // "signal: segmentation fault", "time limit of 1s exceeded: signal: killed" ("...: left
  // running" when it was) or the talk's error.
  Error Err() const;
};

// Starts `command` through `launcher` with its standard output and standard error captured as
// `options` say (standard input from /dev/null unless held or the command connects it
// otherwise), and collects them until the run ends (RunOptions::end). A waiter thread reaps the
// child, also one left running, and hands its end over; this thread waits for it up to the time
// limit, through `clock`. A child that somehow outlives the kill does not hold this call past the grace period:
// its waiter is left behind and its late result dropped. Helper threads that deliver after the
// run has returned are dropped and block nothing.
// Errors: only a failure to start (or to make the output file, or the waiter); how the child
// ended is in Captured.
Result<Captured> Run(Launcher& launcher, clock::Clock& clock, Command command, const RunOptions& options);

// Run through the operating system's own start, waiting on the system's clock.
Result<Captured> Run(Command command, const RunOptions& options);

}  // namespace kestrane::process
