/*
 * Carries out a Service operation. Process turns the run values into ServiceSettings and calls
 * Perform inside a catch-all; Perform pauses, opens the service, runs the retried start or stop
 * series and maps the series result onto an Outcome. A scope guard closes the opened manager on
 * every path after a successful open.
 */
#include "operators/service/service_operator.h"

#include <chrono>

#include "common/clock/clock.h"
#include "common/errors/caught.h"
#include "common/log/log.h"
#include "operators/service/service_retry.h"

namespace kestrane::operators {
namespace {

// Used whenever the configured pause is below 1 second, including zero and negative values.
constexpr std::int64_t kDefaultPauseSeconds = 30;
// Fixed settle wait around the two stop series: 3 s before the first series, 6 s between them.
constexpr std::chrono::seconds kStopSettle{3};

using service::ActionResult;
using service::ServiceControl;
using service::ServiceManager;

// Closes the manager however Process leaves.
class CloseOnExit {
 public:
  CloseOnExit(ServiceControl& services, ServiceManager& manager) : services_(services), manager_(manager) {}
  // Runs on every return after a successful open, including the unknown-action return.
  ~CloseOnExit() { services_.Close(manager_); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  ServiceControl& services_;
  ServiceManager& manager_;
};

// The first series often finds a service that is still shutting down on its own; the second,
// after it settled, is the one that counts.
ActionResult StopTwice(ServiceControl& services, clock::Clock& clock, std::string_view transactionID,
                       const ServiceManager& manager) {
  clock.Sleep(kStopSettle);
  // The first series' outcome is discarded. If it did stop the service, the second series finds it
  // already stopped and returns done without a request.
  service::StopServiceWithRetry(services, clock, transactionID, manager).err.Ignore();
  clock.Sleep(kStopSettle);
  clock.Sleep(kStopSettle);
  return service::StopServiceWithRetry(services, clock, transactionID, manager);
}

}  // namespace

Outcome ServiceOperator::Perform(std::string_view transactionID, const ServiceSettings& settings) {
  // A configured 10 gives a 10 s pause; 0 or -5 gives 30 s. The pause comes before the open, so
  // even a service that cannot be opened costs the full wait.
  const std::int64_t pause = settings.pauseSeconds < 1 ? kDefaultPauseSeconds : settings.pauseSeconds;
  const clock::Duration wait = clock::Seconds(pause);
  log::Get().Info(transactionID, "Pause Service operation for %d seconds",
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  clock_.Sleep(wait);

  const std::string name = Operation.BaseService ? settings.platformService : Operation.Name;
  Result<ServiceManager> manager = services_.Open(name);
  log::Get().Info(transactionID, "Performing Action %s on %s service.", Operation.Action, name);
  if (!manager.ok()) {
    return {.rollback = true,
            .err = errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational,
                                       "KSServiceManagerError", "%s | %s | %s : %v", manager.error())};
  }
  CloseOnExit closer(services_, *manager);

  ActionResult result;
  // Actions compare case-sensitively, so "stop" reaches the unknown-action branch, and only after
  // the pause and the open.
  if (Operation.Action == "Stop") {
    result = StopTwice(services_, clock_, transactionID, *manager);
  } else if (Operation.Action == "Start") {
    result = service::StartServiceWithRetry(services_, clock_, transactionID, *manager);
  } else {
    return {.rollback = true,
            .err = errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational,
                                       "KSServiceManagerError", "%s | %s | %s : %s for %s Service", Operation.Action,
                                       Operation.Name)};
  }
  if (result.done) return {.rollback = false, .err = result.err};
  // A failed series asks for rollback only when the operation's own RestoreOnFailure is set.
  return {.rollback = Operation.RestoreOnFailure, .err = result.err};
}

Outcome ServiceOperator::Process(std::string_view transactionID, const settings::RunValues& run) {
  try {
    return Perform(transactionID, {.platformService = run.platformServiceName,
                                   .pauseSeconds = run.config.ServiceOpPauseTimeSeconds});
  } catch (...) {
    // Nothing may unwind past an operator; a failure we cannot account for asks for rollback.
    const std::string failure = errors::CaughtValue();
    log::Get().Error(transactionID, "KSServiceManagerError", "Recovered Error : %v", failure);
    return {.rollback = true,
            .err = errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational,
                                       "KSServiceManagerError", "%s | %s | %s : Recovered Error : %v", failure)};
  }
}

}  // namespace kestrane::operators
