// A retry rule as data: the waits before each attempt. {0s, 7s, 14s} reads "try at once, then
// 7 s later, then 14 s after that", and a test reads the same list back from the sleeps its
// clock records.
#pragma once

#include <functional>
#include <span>

#include "common/clock/clock.h"
#include "common/errors/error.h"

namespace kestrane::clock {

// Calls `attempt` after each wait of `waits` (through clock.Sleep) until one returns no error;
// returns the last attempt's error, or none when `waits` is empty.
Error Retry(Clock& clock, std::span<const Duration> waits, const std::function<Error()>& attempt);

// As above, waiting through clock::Sleep, for the callers that are not handed a Clock yet.
Error Retry(std::span<const Duration> waits, const std::function<Error()>& attempt);

}  // namespace kestrane::clock
