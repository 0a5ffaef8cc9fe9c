// Waiting for another thread under a time limit that the program prescribes, through one
// replaceable function, so that a test decides when such a limit expires instead of sleeping
// through it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/clock/clock.h"

namespace kestrane::clock {

// Waits on `ready`, with `lock` held, until `done()` holds or `limit` has passed, and returns
// done(). A limit of zero or less only asks done(). A test replaces it to make the limit
// expire at once (return done() without waiting) or never (wait for done() alone).
bool waitForImpl(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Duration limit,
                 const std::function<bool()>& done);
inline std::function<decltype(waitForImpl)> WaitFor = waitForImpl;

}  // namespace kestrane::clock
