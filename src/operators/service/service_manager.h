// The service-manager wrapper and the retrying start and stop actions that every caller of a
// system service goes through: the Service operator, the package run's platform-service stop
// and start, and the agent configuration safeguard.
//
// Every step is a replaceable function object. All waits go through clock::Sleep.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/service_control/service_control.h"

namespace kestrane::operators::service {

// One service of the system's service manager.
struct ServiceManager {
  std::optional<service_control::Service> service;  // the handle; empty once closed
  std::string Name;
};

// Opens the named service and checks that the system knows it. Errors: "Failed to create
// service reference: <name> error: <cause>" when no handle can be made (refused name, no
// usable service manager); "Unable to find <name> Service" when its state cannot be queried.
Result<ServiceManager> newServiceManagerImpl(const std::string& name);
inline std::function<decltype(newServiceManagerImpl)> NewServiceManager = newServiceManagerImpl;

// Whether the service runs (is stopped); the query's error when it cannot be asked.
Result<bool> isServiceRunningImpl(const ServiceManager& manager);
inline std::function<decltype(isServiceRunningImpl)> IsServiceRunning = isServiceRunningImpl;
Result<bool> isServiceStoppedImpl(const ServiceManager& manager);
inline std::function<decltype(isServiceStoppedImpl)> IsServiceStopped = isServiceStoppedImpl;

// Asks the service manager to start (stop) the service; the request's error. The request's
// success does not prove the state: ask IsServiceRunning (IsServiceStopped).
Error startServiceImpl(const ServiceManager& manager);
inline std::function<decltype(startServiceImpl)> StartService = startServiceImpl;
Error stopServiceImpl(const ServiceManager& manager);
inline std::function<decltype(stopServiceImpl)> StopService = stopServiceImpl;

// Forgets the handle; later requests through the manager fail. Never fails.
void closeServiceManagerImpl(ServiceManager& manager);
inline std::function<decltype(closeServiceManagerImpl)> CloseServiceManager = closeServiceManagerImpl;

// What a retried action reached: `done` when the service reached the wanted state, otherwise
// the error that exhausted the attempts.
struct [[nodiscard]] ActionResult {
  bool done = false;
  Error err;
};

// Up to `attempts` start requests, each after a back-off delay (1 s, then three times the
// last, at most 900 s), until IsServiceRunning says so. A failing request is logged and the
// state still checked. Exhausted: "Internal | ProcessRunning | KSServiceOperationStartError :
// Failed to Start Service <name> after <attempts> retry".
ActionResult startServiceWithRetryImpl(std::string_view transactionID, int attempts, const ServiceManager& manager);
inline std::function<decltype(startServiceWithRetryImpl)> StartServiceWithRetry = startServiceWithRetryImpl;

// As StartServiceWithRetry for a stop, but returns at once, without a request, when the
// service is stopped already (a failing state query counts as not stopped).
ActionResult stopServiceWithRetryImpl(std::string_view transactionID, int attempts, const ServiceManager& manager);
inline std::function<decltype(stopServiceWithRetryImpl)> StopServiceWithRetry = stopServiceWithRetryImpl;

}  // namespace kestrane::operators::service
