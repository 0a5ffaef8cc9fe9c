#include "store/retry.h"

#include "common/clock/clock.h"

namespace kestrane::store {

Error Retry(const std::function<Error()>& attempt) {
  Error err;
  for (const auto wait : kRetryWaits) {
    clock::Sleep(wait);
    err = attempt();
    if (!err) return nullptr;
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
