/*
 * Builds durations and deadlines that saturate instead of overflowing, and provides the real-time
 * Clock behind the replaceable Now and Sleep slots.
 */
#include "common/clock/clock.h"

#include <thread>

#include "common/crash/crash_point.h"

namespace kestrane::clock {

namespace {

template <class Unit>
Duration Clamped(std::int64_t count) {
  // The largest count of Unit that a nanosecond Duration holds, for example 9,223,372,036 for
  // seconds; anything beyond that saturates.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<Unit>(Duration::max()).count();
  if (count > kLimit) return Duration::max();
  if (count < -kLimit) return Duration::min();
  return Unit(count);
}

}  // namespace

Duration Seconds(std::int64_t seconds) { return Clamped<std::chrono::seconds>(seconds); }

Duration Minutes(std::int64_t minutes) { return Clamped<std::chrono::minutes>(minutes); }

Time After(Time now, Duration limit) {
  Duration::rep sum = 0;
  // The sum can only overflow in the direction of limit's sign, and that sign picks the end to
  // clamp to.
  if (__builtin_add_overflow(now.time_since_epoch().count(), limit.count(), &sum))
    return limit > Duration::zero() ? Time::max() : Time::min();
  return Time(Duration(sum));
}

Time SystemClock::Now() { return std::chrono::system_clock::now(); }

void SystemClock::Sleep(Duration duration) {
#ifdef KESTRANE_CRASH_POINTS
  // The wait is shortened before the zero test, so in a test build it may drop to nothing.
  duration = crash::Shortened(duration);
#endif
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

bool SystemClock::WaitFor(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Duration limit,
                          const std::function<bool()>& done) {
  // Beyond a century the deadline could overflow the clock; that is no limit at all.
  if (limit >= std::chrono::hours(24 * 365 * 100)) {
    ready.wait(lock, done);
    return true;
  }
  return ready.wait_for(lock, limit, done);
}

// A SystemClock holds no state, so a temporary one per call is enough.
Time nowImpl() { return SystemClock().Now(); }

void sleepImpl(Duration duration) { SystemClock().Sleep(duration); }

}  // namespace kestrane::clock
