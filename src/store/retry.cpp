#include "store/retry.h"

#include "common/log/log.h"

namespace kestrane::store {

Error Retry(const std::function<Error()>& attempt) {
  std::size_t tried = 0;
  return clock::Retry(kRetryWaits, [&]() -> Error {
    Error err = attempt();
    ++tried;
    // A lock the agent core holds shows here first: each failed attempt and the wait it costs.
    if (err && tried < kRetryWaits.size())
      log::Get().Debug("", "Status database attempt %d of %d failed, next in %v: %v", tried, kRetryWaits.size(),
                       kRetryWaits[tried], err);
    return err;
  });
}

Error SQLInit(store::Service& service) {
  return Retry([&] { return service.Init(); });
}

Error SQLClose(store::Service& service) {
  return Retry([&] { return service.Close(); });
}

}  // namespace kestrane::store
