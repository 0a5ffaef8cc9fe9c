/*
 * Implements ServiceControl on the system service manager by keeping the opened handle inside
 * ServiceManager. Open makes and probes the handle, the state queries and requests use it, and
 * Close empties it, after which every other call returns a closed-manager error.
 */
#include "operators/service/service_control.h"

namespace kestrane::operators::service {
namespace {

// Shared by both state queries so that a closed manager yields the same error as Start and Stop
// instead of dereferencing an empty optional.
Result<service_control::State> QueryState(const ServiceManager& manager) {
  if (!manager.service) return Errorf("service manager for %s is closed", manager.Name);
  return manager.service->Status();
}

Result<bool> IsIn(const ServiceManager& manager, service_control::State wanted) {
  const Result<service_control::State> state = QueryState(manager);
  if (!state.ok()) return state.error();
  // Any state other than the wanted one, such as a service still starting, answers false rather
  // than an error.
  return *state == wanted;
}

}  // namespace

Result<ServiceManager> SystemServiceControl::Open(const std::string& name) {
  Result<service_control::Service> handle = service_control::Open(name);
  if (!handle.ok()) return Errorf("Failed to create service reference: %s error: %+v", name, handle.error());
  // A service the system does not know cannot answer for its state.
  if (!handle->Status().ok()) return Errorf("Unable to find %s Service", name);
  return ServiceManager{.service = std::move(*handle), .Name = name};
}

Result<bool> SystemServiceControl::IsRunning(const ServiceManager& manager) {
  return IsIn(manager, service_control::State::kRunning);
}

Result<bool> SystemServiceControl::IsStopped(const ServiceManager& manager) {
  return IsIn(manager, service_control::State::kStopped);
}

Error SystemServiceControl::Start(const ServiceManager& manager) {
  if (!manager.service) return Errorf("service manager for %s is closed", manager.Name);
  return manager.service->Start();
}

Error SystemServiceControl::Stop(const ServiceManager& manager) {
  if (!manager.service) return Errorf("service manager for %s is closed", manager.Name);
  return manager.service->Stop();
}

// Resetting an already empty optional does nothing, so closing twice is harmless.
void SystemServiceControl::Close(ServiceManager& manager) { manager.service.reset(); }

}  // namespace kestrane::operators::service
