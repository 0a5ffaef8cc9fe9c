// Termination signals during a package run: hang-up, interrupt, quit and terminate must not end
// the program while it replaces the agent's files, so they are held back in every thread and
// taken, logged and dropped by one dedicated thread.
#pragma once

#include <string_view>

namespace kestrane::run {

// Blocks the four termination signals in the calling thread; threads it starts afterwards
// inherit the block. The program entry calls it first, before any other thread exists: a
// thread started earlier would still take the signals' default action and end the process.
// Child processes are started with an empty signal mask and are not affected.
void BlockTerminationSignals();

// Starts, once per process, the thread that takes the four signals, in its start-up mode: until
// the package run begins, a signal ends the program at once (exit status 128 + the signal's
// number) after the INFO line "Received <signal> before the installation started. Exiting".
// Nothing has been changed then, and a second instance waiting for the lock behind a stuck
// first one must remain easy to stop. Start-up calls it once the logger exists (the signals
// are blocked from the program's first line, so none is lost before).
void EndOnTerminationSignals();

// Switches the watcher (starting it first when needed) to its run mode: each signal is logged
// at INFO ("Received <signal>. Ignore since installation in progress") under the latest
// `context` and has no other effect; later calls only change the context. Blocks the signals
// in the calling thread too. The thread ends, and is joined, when the process ends normally. A
// watcher that cannot be set up is logged; the signals then stay blocked, still without
// effect.
void IgnoreTerminationSignals(std::string_view context);

}  // namespace kestrane::run
