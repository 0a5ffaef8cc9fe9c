#include "store/retry.h"

#include "common/clock/clock.h"
#include "common/log/log.h"

namespace kestrane::store {

Error Retry(const std::function<Error()>& attempt) {
  Error err;
  for (std::size_t i = 0; i < kRetryWaits.size(); ++i) {
    clock::Sleep(kRetryWaits[i]);
    err = attempt();
    if (!err) return nullptr;
    // A lock the agent core holds shows here first: each failed attempt and the wait it costs.
    if (i + 1 < kRetryWaits.size())
      log::Get().Debug("", "Status database attempt %d of %d failed, next in %v: %v", i + 1, kRetryWaits.size(),
                       kRetryWaits[i + 1], err);
  }
  return err;
}

Error SQLInit(store::Service& service) {
  return Retry([&] { return service.Init(); });
}

Error SQLClose(store::Service& service) {
  return Retry([&] { return service.Close(); });
}

}  // namespace kestrane::store
