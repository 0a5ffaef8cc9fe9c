// Every "now" and every wait of the program goes through these two replaceable functions, so
// that a test can record the waits a rule prescribes instead of sleeping through them.
#pragma once

#include <chrono>
#include <functional>

namespace kestrane::clock {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

Time nowImpl();
void sleepImpl(Duration duration);

inline std::function<Time()> Now = nowImpl;
inline std::function<void(Duration)> Sleep = sleepImpl;

}  // namespace kestrane::clock
