// Service control: the system's services as every caller sees them (the Service operator, the
// package run's platform-service stop and start, the agent configuration safeguard).
//
// ServiceControl is the seam; SystemServiceControl works on the endpoint's own service
// manager (common/service_control). A test derives from ServiceControlWrapper, which forwards
// every call to a target, and overrides only the call it wants to fail or record.
#pragma once

#include <optional>
#include <string>

#include "common/errors/error.h"
#include "common/service_control/service_control.h"

namespace kestrane::operators::service {

// One service of the system's service manager, as opened by ServiceControl::Open.
struct ServiceManager {
  std::optional<service_control::Service> service;  // the handle; empty once closed
  std::string Name;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // Opens the named service and checks that the system knows it. Errors: "Failed to create
  // service reference: <name> error: <cause>" when no handle can be made (refused name, no
  // usable service manager); "Unable to find <name> Service" when its state cannot be queried.
  virtual Result<ServiceManager> Open(const std::string& name) = 0;

  // Whether the service runs (is stopped); the query's error when it cannot be asked.
  virtual Result<bool> IsRunning(const ServiceManager& manager) = 0;
  virtual Result<bool> IsStopped(const ServiceManager& manager) = 0;

  // Asks the service manager to start (stop) the service; the request's error. The request's
  // success does not prove the state: ask IsRunning (IsStopped).
  virtual Error Start(const ServiceManager& manager) = 0;
  virtual Error Stop(const ServiceManager& manager) = 0;

  // Forgets the handle; later requests through the manager fail. Never fails.
  virtual void Close(ServiceManager& manager) = 0;
};

// The endpoint's services, through systemd, upstart or SysV init as the system uses. Holds no
// state: one object serves the whole run, from any thread.
class SystemServiceControl final : public ServiceControl {
 public:
  Result<ServiceManager> Open(const std::string& name) override;
  Result<bool> IsRunning(const ServiceManager& manager) override;
  Result<bool> IsStopped(const ServiceManager& manager) override;
  Error Start(const ServiceManager& manager) override;
  Error Stop(const ServiceManager& manager) override;
  void Close(ServiceManager& manager) override;
};

// Forwards every call to `target`, which must outlive it.
class ServiceControlWrapper : public ServiceControl {
 public:
  explicit ServiceControlWrapper(ServiceControl& target) : target_(target) {}

  Result<ServiceManager> Open(const std::string& name) override { return target_.Open(name); }
  Result<bool> IsRunning(const ServiceManager& manager) override { return target_.IsRunning(manager); }
  Result<bool> IsStopped(const ServiceManager& manager) override { return target_.IsStopped(manager); }
  Error Start(const ServiceManager& manager) override { return target_.Start(manager); }
  Error Stop(const ServiceManager& manager) override { return target_.Stop(manager); }
  void Close(ServiceManager& manager) override { target_.Close(manager); }

 private:
  ServiceControl& target_;
};

}  // namespace kestrane::operators::service
