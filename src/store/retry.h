// The retry wrappers through which every database access of the program goes: each step is
// tried up to three times, after waits of 0, 7 and 14 seconds, so that a lock the agent core
// holds for a while, or a file it is replacing, does not fail the run.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "common/clock/retry.h"
#include "common/errors/error.h"
#include "store/sqlite_service.h"

namespace kestrane::store {

// The wait before each attempt.
inline constexpr std::array<clock::Duration, 3> kRetryWaits = {std::chrono::seconds(0), std::chrono::seconds(7),
                                                               std::chrono::seconds(14)};

// clock::Retry with kRetryWaits; each failed attempt but the last is logged at DEBUG with the
// wait before the next.
Error Retry(const std::function<Error()>& attempt);

Error SQLInit(store::Service& service);
Error SQLClose(store::Service& service);

template <records::Record R, class A>
Error SQLGetWhere(store::Service& service, int limit, std::string_view condition, const A& argument,
                  std::vector<R>* out) {
  return Retry([&] { return service.GetWhere(limit, condition, argument, out); });
}

template <records::Record R>
Error SQLSet(store::Service& service, const R& record) {
  return Retry([&] { return service.Set(record); });
}

template <records::Record R, class... A>
Error SQLGetWhereOrderByWithMultipleArgs(store::Service& service, int limit, std::string_view order,
                                         std::vector<R>* out, std::string_view condition, const A&... arguments) {
  return Retry([&] { return service.GetWhereOrderByWithMultipleArgs(limit, order, out, condition, arguments...); });
}

}  // namespace kestrane::store
