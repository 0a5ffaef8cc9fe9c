/*
 * The default for the WaitFor slot: a real wait through a temporary SystemClock.
 */
#include "common/clock/wait.h"

namespace kestrane::clock {

bool waitForImpl(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Duration limit,
                 const std::function<bool()>& done) {
  return SystemClock().WaitFor(ready, lock, limit, done);
}

}  // namespace kestrane::clock
