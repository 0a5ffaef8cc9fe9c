#include "operators/service/service_operator.h"

#include <chrono>
#include <exception>

#include "common/clock/clock.h"
#include "common/errors/caught.h"
#include "common/log/log.h"
#include "operators/service/service_manager.h"
#include "settings/config.h"
#include "settings/run_values.h"

namespace kestrane::operators {
namespace {

constexpr std::int64_t kDefaultPauseSeconds = 30;
constexpr std::chrono::seconds kStopSettle{3};

using service::ActionResult;
using service::ServiceManager;

// Closes the manager however Process leaves.
class CloseOnExit {
 public:
  explicit CloseOnExit(ServiceManager& manager) : manager_(manager) {}
  ~CloseOnExit() { service::CloseServiceManager(manager_); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  ServiceManager& manager_;
};

// The first series often finds a service that is still shutting down on its own; the second,
// after it settled, is the one that counts.
ActionResult StopTwice(std::string_view transactionID, const ServiceManager& manager) {
  clock::Sleep(kStopSettle);
  service::StopServiceWithRetry(transactionID, kServiceAttempts, manager).err.Ignore();
  clock::Sleep(kStopSettle);
  clock::Sleep(kStopSettle);
  return service::StopServiceWithRetry(transactionID, kServiceAttempts, manager);
}

Outcome Perform(const model::Operation& operation, std::string_view transactionID) {
  std::int64_t pause = ServicePauseSeconds();
  if (pause < 1) pause = kDefaultPauseSeconds;
  const clock::Duration wait = clock::Seconds(pause);
  log::Get().Info(transactionID, "Pause Service operation for %d seconds",
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  clock::Sleep(wait);

  const std::string name = operation.BaseService ? PlatformServiceName() : operation.Name;
  Result<ServiceManager> manager = service::NewServiceManager(name);
  log::Get().Info(transactionID, "Performing Action %s on %s service.", operation.Action, name);
  if (!manager.ok()) {
    return {.rollback = true,
            .err = Errorf("%s | %s | %s : %v", "Internal", "Operational", "KSServiceManagerError", manager.error())};
  }
  CloseOnExit closer(*manager);

  ActionResult result;
  if (operation.Action == "Stop") {
    result = StopTwice(transactionID, *manager);
  } else if (operation.Action == "Start") {
    result = service::StartServiceWithRetry(transactionID, kServiceAttempts, *manager);
  } else {
    return {.rollback = true,
            .err = Errorf("%s | %s | %s : %s for %s Service", "Internal", "Operational", "KSServiceManagerError",
                          operation.Action, operation.Name)};
  }
  if (result.done) return {.rollback = false, .err = result.err};
  return {.rollback = operation.RestoreOnFailure, .err = result.err};
}

}  // namespace

std::int64_t servicePauseSecondsImpl() {
  return settings::Current().ServiceOpPauseTimeSeconds;
}

std::string platformServiceNameImpl() { return settings::platformServiceName; }

Outcome ServiceOperator::Process(std::string_view transactionID, const std::string&) {
  try {
    return Perform(Operation, transactionID);
  } catch (...) {
    // Nothing may unwind past an operator; a failure we cannot account for asks for rollback.
    const std::string failure = errors::CaughtValue();
    log::Get().Error(transactionID, "KSServiceManagerError", "Recovered Error : %v", failure);
    return {.rollback = true,
            .err = Errorf("%s | %s | %s : Recovered Error : %v", "Internal", "Operational", "KSServiceManagerError",
                          failure)};
  }
}

}  // namespace kestrane::operators
