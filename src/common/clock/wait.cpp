#include "common/clock/wait.h"

namespace kestrane::clock {

bool waitForImpl(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Duration limit,
                 const std::function<bool()>& done) {
  // Beyond a century the deadline could overflow the clock; that is no limit at all.
  if (limit >= std::chrono::hours(24 * 365 * 100)) {
    ready.wait(lock, done);
    return true;
  }
  return ready.wait_for(lock, limit, done);
}

}  // namespace kestrane::clock
