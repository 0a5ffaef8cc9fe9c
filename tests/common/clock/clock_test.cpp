/*
 * Checks the clock helpers that must saturate rather than overflow. After, Seconds and Minutes
 * clamp at the ends of Time and Duration. Retry waits before each attempt until one succeeds or
 * the waits run out. RecordingClock records waits and advances only by them. SystemClock::WaitFor
 * stops when its condition holds or its limit passes.
 */
#include "common/clock/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock/retry.h"
#include "tests/support/recording_clock.h"

namespace kestrane::clock {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ClockTest, AfterClampsAtTheEndsOfTime) {
  const Time now = Time(std::chrono::seconds(1796000000));
  EXPECT_EQ(After(now, Seconds(5)), now + 5s);
  EXPECT_EQ(After(now, Duration::max()), Time::max());
  // Adding Duration::min to a time before 1970 would overflow, so the result is clamped to
  // Time::min.
  EXPECT_EQ(After(Time(-std::chrono::seconds(1)), Duration::min()), Time::min());
  EXPECT_EQ(Seconds(INT64_MAX), Duration::max());
  EXPECT_EQ(Minutes(INT64_MIN), Duration::min());
}

TEST(ClockTest, RetryWaitsBeforeEachAttemptUntilOneSucceeds) {
  testing::RecordingClock clock;
  const std::vector<Duration> waits = {0s, 7s, 14s};
  int attempts = 0;
  // The first wait is 0s and the second attempt succeeds, so only 0s and 7s are recorded and no
  // error is returned.
  EXPECT_FALSE(Retry(clock, waits, [&]() -> Error { return ++attempts == 2 ? nullptr : Errorf("busy %d", attempts); }));
  EXPECT_EQ(attempts, 2);
  EXPECT_THAT(clock.Waits(), ElementsAre(0, 7));

  testing::RecordingClock exhausted;
  // When every attempt fails, the last attempt's error is returned after all three waits.
  EXPECT_EQ(Retry(exhausted, waits, [&]() -> Error { return Errorf("busy"); }).Text(), "busy");
  EXPECT_THAT(exhausted.Waits(), ElementsAre(0, 7, 14));
  // An empty wait list makes no attempt and returns no error.
  EXPECT_FALSE(Retry(exhausted, {}, [&]() -> Error { return Errorf("never asked"); }));
}

TEST(ClockTest, RecordingClockMovesOnlyByItsWaits) {
  testing::RecordingClock clock;
  const Time start = Time(std::chrono::seconds(1796000000));
  clock.SetNow(start);
  clock.Sleep(90s);
  // A negative sleep leaves the recorded time where it was.
  clock.Sleep(-3s);
  EXPECT_EQ(clock.Now(), start + 90s);
  clock.Sleep(Duration::max());  // "forever" ends at the end of time, not in the past
  EXPECT_EQ(clock.Now(), Time::max());
}

// A limit of a century or more is no limit: the wait ends when the condition holds, and
// never overflows into a deadline in the past.
TEST(ClockTest, SystemClockWaitsForTheConditionOrTheLimit) {
  SystemClock clock;
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::unique_lock<std::mutex> lock(mutex);
  // With the condition false, both a zero limit and a 1ms limit end in false.
  EXPECT_FALSE(clock.WaitFor(ready, lock, 0s, [&] { return done; }));
  EXPECT_FALSE(clock.WaitFor(ready, lock, 1ms, [&] { return done; }));

  // The worker can take `mutex` only while WaitFor releases the lock as it waits, so `done`
  // changes only during that wait.
  std::thread worker([&] {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
    ready.notify_all();
  });
  EXPECT_TRUE(clock.WaitFor(ready, lock, Duration::max(), [&] { return done; }));
  lock.unlock();
  worker.join();
}

}  // namespace
}  // namespace kestrane::clock
