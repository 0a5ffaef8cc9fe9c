#include "operators/service/service_retry.h"

#include "common/clock/retry.h"
#include "common/log/log.h"

namespace kestrane::operators::service {
namespace {

// The state a series aims for, and the words its log lines and error use.
struct Goal {
  std::string_view verb;      // "start": the announcement of an attempt
  std::string_view action;    // "Start": the failures
  std::string_view reached;   // "started": the success
  std::string_view code;      // the error code of a failed request and of the exhausted series
  Error (ServiceControl::*request)(const ServiceManager&);
  Result<bool> (ServiceControl::*query)(const ServiceManager&);
};

constexpr Goal kStart{"start", "Start", "started", "KSServiceOperationStartError", &ServiceControl::Start,
                      &ServiceControl::IsRunning};
constexpr Goal kStop{"stop", "Stop", "stopped", "KSServiceOperationStopError", &ServiceControl::Stop,
                     &ServiceControl::IsStopped};

// Whether the service is in the goal's state; a failed query is logged and counts as no.
bool HasReached(ServiceControl& services, std::string_view transactionID, const ServiceManager& manager,
                const Goal& goal) {
  const Result<bool> answer = (services.*goal.query)(manager);
  if (!answer.ok()) {
    log::Get().Debug(transactionID, "Unable to query the state of service %s, Error : %v", manager.Name,
                     answer.error());
    return false;
  }
  return *answer;
}

ActionResult RunSeries(ServiceControl& services, clock::Clock& clock, std::string_view transactionID,
                       const ServiceManager& manager, const Goal& goal) {
  std::size_t attempt = 0;
  // Each attempt is announced before its wait, so that the log tells what a long wait is for.
  const auto announce = [&] {
    log::Get().Info(transactionID, "Service - %v %s attempt: after: %v", attempt + 1, goal.verb,
                    kSeriesWaits[attempt]);
  };
  announce();
  const Error err = clock::Retry(clock, kSeriesWaits, [&]() -> Error {
    ++attempt;
    if (Error refused = (services.*goal.request)(manager)) {
      // The request may fail and the service still reach the state: the state decides.
      log::Get().Error(transactionID, goal.code, "Failed to %s Service %s, Error : %+v", goal.action, manager.Name,
                       refused);
    }
    if (HasReached(services, transactionID, manager, goal)) {
      log::Get().Info(transactionID, "Successfully %s service - %s, after %d attempt(s)", goal.reached, manager.Name,
                      attempt);
      return nullptr;
    }
    if (attempt < kSeriesWaits.size()) announce();
    return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kProcessRunning, goal.code,
                               "%s | %s | %s : Failed to %s Service %s after %d retry", goal.action, manager.Name,
                               kSeriesWaits.size());
  });
  return {.done = !err, .err = err};
}

}  // namespace

ActionResult StartServiceWithRetry(ServiceControl& services, clock::Clock& clock, std::string_view transactionID,
                                   const ServiceManager& manager) {
  return RunSeries(services, clock, transactionID, manager, kStart);
}

ActionResult StopServiceWithRetry(ServiceControl& services, clock::Clock& clock, std::string_view transactionID,
                                  const ServiceManager& manager) {
  if (HasReached(services, transactionID, manager, kStop)) {
    log::Get().Info(transactionID, "Service - %s already stopped", manager.Name);
    return {.done = true, .err = nullptr};
  }
  return RunSeries(services, clock, transactionID, manager, kStop);
}

}  // namespace kestrane::operators::service
