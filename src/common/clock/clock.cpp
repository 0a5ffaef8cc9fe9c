#include "common/clock/clock.h"

#include <thread>

#include "common/crash/crash_point.h"

namespace kestrane::clock {

Duration Seconds(std::int64_t seconds) {
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds > kLimit) return Duration::max();
  if (seconds < -kLimit) return Duration::min();
  return std::chrono::seconds(seconds);
}

Time nowImpl() { return std::chrono::system_clock::now(); }

void sleepImpl(Duration duration) {
#ifdef KESTRANE_CRASH_POINTS
  duration = crash::Shortened(duration);
#endif
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace kestrane::clock
