/*
 * Provides free-function versions of the service steps behind replaceable std::function globals,
 * plus retrying start and stop loops that call those globals, so replacing StartService,
 * StopService or a state query changes what the loops do. Each loop sleeps a growing back-off
 * before every request and judges success only by the queried state, never by the request's
 * result.
 */
#include "operators/service/service_manager.h"

#include <algorithm>
#include <chrono>

#include "common/clock/clock.h"
#include "common/log/log.h"

namespace kestrane::operators::service {
namespace {

using std::chrono::seconds;

// Exponential back-off without random spread: min × factor^k on the k-th use, capped at max.
class Backoff {
 public:
  // Returns the current delay and then triples it, capped at 900 s: successive calls give 1, 3, 9,
  // 27, 81, 243 and 729 s, then 900 s for every later call.
  seconds Next() {
    const seconds delay = current_;
    current_ = std::min(current_ * kFactor, kMax);
    return delay;
  }

 private:
  static constexpr seconds kMin{1};
  static constexpr seconds kMax{900};
  static constexpr int kFactor = 3;
  seconds current_ = kMin;
};

Result<service_control::State> QueryState(const ServiceManager& manager) {
  if (!manager.service) return Errorf("service manager for %s is closed", manager.Name);
  return manager.service->Status();
}

// Whether the state query succeeded with `wanted`; a failed query is logged and counts as no.
bool IsIn(std::string_view transactionID, const ServiceManager& manager,
          const std::function<Result<bool>(const ServiceManager&)>& query) {
  // The query arrives as a std::function so that callers can pass the replaceable IsServiceRunning
  // or IsServiceStopped global.
  const Result<bool> answer = query(manager);
  if (!answer.ok()) {
    log::Get().Debug(transactionID, "Unable to query the state of service %s, Error : %v", manager.Name,
                    answer.error());
    return false;
  }
  return *answer;
}

}  // namespace

Result<ServiceManager> newServiceManagerImpl(const std::string& name) {
  Result<service_control::Service> handle = service_control::Open(name);
  if (!handle.ok()) return Errorf("Failed to create service reference: %s error: %+v", name, handle.error());
  // A service the system does not know cannot answer for its state.
  if (!handle->Status().ok()) return Errorf("Unable to find %s Service", name);
  return ServiceManager{.service = std::move(*handle), .Name = name};
}

Result<bool> isServiceRunningImpl(const ServiceManager& manager) {
  const Result<service_control::State> state = QueryState(manager);
  if (!state.ok()) return state.error();
  return *state == service_control::State::kRunning;
}

Result<bool> isServiceStoppedImpl(const ServiceManager& manager) {
  const Result<service_control::State> state = QueryState(manager);
  if (!state.ok()) return state.error();
  return *state == service_control::State::kStopped;
}

Error startServiceImpl(const ServiceManager& manager) {
  if (!manager.service) return Errorf("service manager for %s is closed", manager.Name);
  return manager.service->Start();
}

Error stopServiceImpl(const ServiceManager& manager) {
  if (!manager.service) return Errorf("service manager for %s is closed", manager.Name);
  return manager.service->Stop();
}

void closeServiceManagerImpl(ServiceManager& manager) { manager.service.reset(); }

// The first request also waits, 1 s; with attempts of 3 the waits are 1, 3 and 9 s, 13 s in all
// before the error. An attempts value of zero or less makes no request and returns the exhausted
// error at once.
ActionResult startServiceWithRetryImpl(std::string_view transactionID, int attempts, const ServiceManager& manager) {
  Backoff backoff;
  for (int i = 1; i <= attempts; ++i) {
    const seconds delay = backoff.Next();
    log::Get().Info(transactionID, "Service - %v start attempt: after: %v", i, delay);
    clock::Sleep(delay);
    // Calls the StartService global rather than startServiceImpl, so a replacement is honoured.
    if (Error err = StartService(manager)) {
      // The request may fail and the service still come up: the state decides.
      log::Get().Error(transactionID, "KSServiceOperationStartError", "Failed to Start Service %s, Error : %+v",
                       manager.Name, err);
    }
    if (IsIn(transactionID, manager, IsServiceRunning)) {
      log::Get().Info(transactionID, "Successfully started service - %s, after %d attempt(s)", manager.Name, i);
      return {.done = true, .err = nullptr};
    }
  }
  return {.done = false,
          .err = Errorf("%s | %s | %s : Failed to Start Service %s after %d retry", "Internal", "ProcessRunning",
                        "KSServiceOperationStartError", manager.Name, attempts)};
}

ActionResult stopServiceWithRetryImpl(std::string_view transactionID, int attempts, const ServiceManager& manager) {
  Backoff backoff;
  // Checked once before any wait, so an already stopped service costs no delay; a failed query
  // falls through to the loop.
  if (IsIn(transactionID, manager, IsServiceStopped)) {
    log::Get().Info(transactionID, "Service - %s already stopped", manager.Name);
    return {.done = true, .err = nullptr};
  }
  for (int i = 1; i <= attempts; ++i) {
    const seconds delay = backoff.Next();
    log::Get().Info(transactionID, "Service - %v stop attempt: after: %v", i, delay);
    clock::Sleep(delay);
    // As in the start loop, a refused stop request is only logged; the state check that follows
    // decides.
    if (Error err = StopService(manager)) {
      log::Get().Error(transactionID, "KSServiceOperationStopError", "Failed to Stop Service %s, Error : %+v",
                       manager.Name, err);
    }
    if (IsIn(transactionID, manager, IsServiceStopped)) {
      log::Get().Info(transactionID, "Successfully stopped service - %s, after %d attempt(s)", manager.Name, i);
      return {.done = true, .err = nullptr};
    }
  }
  // Reached only when every attempt ended with the service not stopped or its state unknown; done
  // stays false.
  return {.done = false,
          .err = Errorf("%s | %s | %s : Failed to Stop Service %s after %d retry", "Internal", "ProcessRunning",
                        "KSServiceOperationStopError", manager.Name, attempts)};
}

}  // namespace kestrane::operators::service
