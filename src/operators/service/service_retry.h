// The retried start and stop of a service: one rule, a series of requests after growing waits,
// judged by the state the service reaches rather than by the requests' answers.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "operators/service/service_control.h"

namespace kestrane::operators::service {

// The wait before each request of a series: 1 s, then three times the last, at most 900 s.
inline constexpr std::array<clock::Duration, 9> kSeriesWaits = {
    std::chrono::seconds(1),   std::chrono::seconds(3),   std::chrono::seconds(9),
    std::chrono::seconds(27),  std::chrono::seconds(81),  std::chrono::seconds(243),
    std::chrono::seconds(729), std::chrono::seconds(900), std::chrono::seconds(900)};

// What a retried action reached: `done` when the service reached the wanted state, otherwise
// the error that exhausted the series.
struct [[nodiscard]] ActionResult {
  bool done = false;
  Error err;
};

// A series of start requests, each after its wait of kSeriesWaits (through `clock`), until
// the service runs. A failing request is logged and the state still checked; a failing state
// query counts as not running. Exhausted: "Internal | ProcessRunning |
// KSServiceOperationStartError : Failed to Start Service <name> after 9 retry".
ActionResult StartServiceWithRetry(ServiceControl& services, clock::Clock& clock, std::string_view transactionID,
                                   const ServiceManager& manager);

// As StartServiceWithRetry for a stop, but returns at once, without a request, when the
// service is stopped already (a failing state query counts as not stopped).
ActionResult StopServiceWithRetry(ServiceControl& services, clock::Clock& clock, std::string_view transactionID,
                                  const ServiceManager& manager);

}  // namespace kestrane::operators::service
