#include "common/clock/retry.h"

namespace kestrane::clock {

Error Retry(std::span<const Duration> waits, const std::function<Error()>& attempt) {
  Error err;
  for (const Duration wait : waits) {
    Sleep(wait);
    err = attempt();
    if (!err) return nullptr;
  }
  return err;
}

}  // namespace kestrane::clock
