// A clock for tests: it records the waits a rule prescribes instead of sleeping through them,
// and its time moves only by those waits (or when the test sets it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock/clock.h"

namespace kestrane::testing {

// Sleep records the wait, moves Now() on by it and then calls `onWait`, which may act on the
// world meanwhile. WaitFor waits for real: a test that decides when a limit expires overrides
// it. Safe to use from several threads.
class RecordingClock : public clock::ClockWrapper {
 public:
  explicit RecordingClock(std::function<void(clock::Duration)> onWait = nullptr)
      : ClockWrapper(system_), onWait_(std::move(onWait)) {}

  clock::Time Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  void Sleep(clock::Duration wait) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waits_.push_back(wait);
      // A wait of "forever" leaves the clock at the end of time rather than wrapping round.
      if (wait > clock::Duration::zero()) now_ = clock::After(now_, wait);
    }
    if (onWait_) onWait_(wait);
  }

  // Calls `onWait` after each later wait, in place of the one given at construction.
  void OnEachWait(std::function<void(clock::Duration)> onWait) { onWait_ = std::move(onWait); }

  void SetNow(clock::Time now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
  }

  // The waits so far, in whole seconds.
  std::vector<std::int64_t> Waits() const {
    std::vector<std::int64_t> seconds;
    for (const clock::Duration wait : Durations())
      seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    return seconds;
  }

  // The waits so far, as they were asked for.
  std::vector<clock::Duration> Durations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  clock::SystemClock system_;
  std::function<void(clock::Duration)> onWait_;
  mutable std::mutex mutex_;
  clock::Time now_ = std::chrono::system_clock::now();
  std::vector<clock::Duration> waits_;
};

}  // namespace kestrane::testing
