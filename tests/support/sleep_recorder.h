// A stand-in for clock::Sleep that records the waits a rule prescribes instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/clock/clock.h"
#include "common/seam.h"

namespace kestrane::testing {

// Records the waits instead of sleeping through them; `onWait` may act on the world meanwhile.
class SleepRecorder {
 public:
  explicit SleepRecorder(std::function<void(clock::Duration)> onWait = nullptr)
      : onWait_(std::move(onWait)), guard_(clock::Sleep, [this](clock::Duration wait) {
          waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
          if (onWait_) onWait_(wait);
        }) {}

  // The waits so far, in whole seconds.
  const std::vector<std::int64_t>& Waits() const { return waits_; }

 private:
  std::vector<std::int64_t> waits_;
  std::function<void(clock::Duration)> onWait_;
  ScopedOverride<std::function<void(clock::Duration)>> guard_;
};

}  // namespace kestrane::testing
