// One instance at a time: the lock that keeps a second run of the program waiting while one runs.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::startup {

// The lock file, in the program's directory.
inline constexpr std::string_view kInstanceLockFile = "platform-kestrane.lock";

// Two runs at once would process the same packages and restore points, so a second instance
// waits here until the first has ended. The lock belongs to the open file, which stays open for
// the life of the process: it is released when the process ends however it ends, and started
// programs never inherit it. A lock that cannot be made or taken is logged, and the run goes on
// without it.
void WaitForOtherInstances(const std::string& programDir);

}  // namespace kestrane::startup
