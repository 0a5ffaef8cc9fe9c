// Every "now" and every wait of the program goes through these two replaceable functions, so
// that a test can record the waits a rule prescribes instead of sleeping through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrane::clock {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// `seconds` as a Duration, clamped to the range a Duration holds: a configured wait of
// "forever" must stay a long wait, never wrap round to a negative one.
Duration Seconds(std::int64_t seconds);
// `minutes` as a Duration, clamped the same way.
Duration Minutes(std::int64_t minutes);

// Now() plus `limit`, clamped to the latest time a Time holds: a limit of "forever" is a
// deadline that never passes, never one that wrapped round into the past.
Time After(Duration limit);

Time nowImpl();
void sleepImpl(Duration duration);

inline std::function<Time()> Now = nowImpl;
inline std::function<void(Duration)> Sleep = sleepImpl;

}  // namespace kestrane::clock
