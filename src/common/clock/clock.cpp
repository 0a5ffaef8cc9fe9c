#include "common/clock/clock.h"

#include <thread>

namespace kestrane::clock {

Time nowImpl() { return std::chrono::system_clock::now(); }

void sleepImpl(Duration duration) {
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace kestrane::clock
