// Every "now" and every wait of the program goes through a Clock that is handed in, so that a
// test can record the waits a rule prescribes, or decide when a limit expires, instead of
// sleeping through them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kestrane::clock {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// `seconds` as a Duration, clamped to the range a Duration holds: a configured wait of
// "forever" must stay a long wait, never wrap round to a negative one.
Duration Seconds(std::int64_t seconds);
// `minutes` as a Duration, clamped the same way.
Duration Minutes(std::int64_t minutes);

// The program's time. Implementations are safe to call from several threads at once.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current time.
  virtual Time Now() = 0;

  // Blocks the calling thread for `duration`; zero or less returns at once.
  virtual void Sleep(Duration duration) = 0;

  // Waits on `ready`, with `lock` held, until `done()` holds or `limit` has passed, and returns
  // done(). A limit of zero or less only asks done(). A test makes the limit expire at once
  // (return done() without waiting) or never (wait for done() alone).
  virtual bool WaitFor(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Duration limit,
                       const std::function<bool()>& done) = 0;
};

// The system's clock: real time, real sleeps, real waits.
class SystemClock final : public Clock {
 public:
  Time Now() override;
  void Sleep(Duration duration) override;
  bool WaitFor(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Duration limit,
               const std::function<bool()>& done) override;
};

// Forwards every call to `target`, which must outlive it: a test derives from it and
// overrides only the call it watches.
class ClockWrapper : public Clock {
 public:
  explicit ClockWrapper(Clock& target) : target_(target) {}

  Time Now() override { return target_.Now(); }
  void Sleep(Duration duration) override { target_.Sleep(duration); }
  bool WaitFor(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, Duration limit,
               const std::function<bool()>& done) override {
    return target_.WaitFor(ready, lock, limit, done);
  }

 private:
  Clock& target_;
};

// `now` plus `limit`, clamped to the range a Time holds: a limit of "forever" is a deadline
// that never passes, never one that wrapped round into the past.
Time After(Time now, Duration limit);

// The program's "now" and sleep for the callers that are not handed a Clock yet.
Time nowImpl();
void sleepImpl(Duration duration);

inline std::function<Time()> Now = nowImpl;
inline std::function<void(Duration)> Sleep = sleepImpl;

// Clock::Now() plus `limit`, clamped as After(now, limit) is.
inline Time After(Duration limit) { return After(Now(), limit); }

}  // namespace kestrane::clock
