#include "common/clock/clock.h"

#include <thread>

#include "common/crash/crash_point.h"

namespace kestrane::clock {

namespace {

template <class Unit>
Duration Clamped(std::int64_t count) {
  constexpr std::int64_t kLimit = std::chrono::duration_cast<Unit>(Duration::max()).count();
  if (count > kLimit) return Duration::max();
  if (count < -kLimit) return Duration::min();
  return Unit(count);
}

}  // namespace

Duration Seconds(std::int64_t seconds) { return Clamped<std::chrono::seconds>(seconds); }

Duration Minutes(std::int64_t minutes) { return Clamped<std::chrono::minutes>(minutes); }

Time After(Duration limit) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(Now().time_since_epoch().count(), limit.count(), &sum))
    return limit > Duration::zero() ? Time::max() : Time::min();
  return Time(Duration(sum));
}

Time nowImpl() { return std::chrono::system_clock::now(); }

void sleepImpl(Duration duration) {
#ifdef KESTRANE_CRASH_POINTS
  duration = crash::Shortened(duration);
#endif
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace kestrane::clock
