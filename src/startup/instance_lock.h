// One instance at a time: the lock that keeps a second run of the program waiting while one runs.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/os/fd.h"

namespace kestrane::startup {

// The lock file, in the program's directory.
inline constexpr std::string_view kInstanceLockFile = "platform-kestrane.lock";

// Two runs at once would process the same packages and restore points, so a second instance
// waits here until the first has ended. The lock belongs to the open file that is returned: it
// is held while the caller keeps the file open, and released when the file is closed or the
// process ends however it ends; started programs never inherit it. A lock that cannot be made
// or taken is logged, and the run goes on without it (the file returned is then not open).
[[nodiscard]] os::Fd WaitForOtherInstances(const std::string& programDir);

// Whether a run holds the lock of the program in `programDir` now, asked without waiting and
// without creating the lock file (none means no run has started there). The question is a
// shared lock tried and dropped at once: a run that holds the lock is never delayed, and one
// that starts in that instant waits only as long. Fails when the lock file cannot be opened
// or asked, with the reason.
Result<bool> InstanceLockHeld(const std::string& programDir);

}  // namespace kestrane::startup
