// Reading a pipe to its end when the writers may outlive this program.
#pragma once

#include "common/errors/error.h"
#include "common/os/fd.h"

namespace kestrane::process {

// Hands `pipe`, the read end of a pipe that others still write to, to a process of its own that
// reads it to the end and drops what it reads ("cat", its output on /dev/null, in a process
// group of its own). So the writers, a program left running or one that a child started with its
// output inherited, are neither blocked by a full pipe nor killed by a closed one, also after
// this program has ended. The drain is reaped by a waiter thread while this program runs.
// On success `pipe` is closed here; on failure it is left as it was and the error says why.
Error DrainElsewhere(os::Fd& pipe);

}  // namespace kestrane::process
