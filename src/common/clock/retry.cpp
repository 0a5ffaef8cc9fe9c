#include "common/clock/retry.h"

namespace kestrane::clock {
namespace {

// The system clock but for its sleeps, which go through the clock::Sleep slot.
class SleepSlotClock final : public ClockWrapper {
 public:
  SleepSlotClock() : ClockWrapper(system_) {}
  void Sleep(Duration duration) override { clock::Sleep(duration); }

 private:
  SystemClock system_;
};

}  // namespace

Error Retry(Clock& clock, std::span<const Duration> waits, const std::function<Error()>& attempt) {
  Error err;
  for (const Duration wait : waits) {
    clock.Sleep(wait);
    err = attempt();
    if (!err) return nullptr;
  }
  return err;
}

Error Retry(std::span<const Duration> waits, const std::function<Error()>& attempt) {
  SleepSlotClock clock;
  return Retry(clock, waits, attempt);
}

}  // namespace kestrane::clock
