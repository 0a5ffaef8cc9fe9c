// Control of the system's services through whichever service manager the endpoint uses:
// systemd (systemctl), upstart (initctl) or SysV init (LSB init scripts).
//
//   Result<service_control::Service> svc = service_control::Open("cron");
//   Result<service_control::State> state = svc->Status();
//
// The manager is found by probing the system: /run/systemd/system means systemd, an upstart
// initctl means upstart, anything else SysV. Two environment variables override the probe:
// KESTRANE_SERVICE_MANAGER ("systemd", "upstart" or "sysv") forces a manager, and
// KESTRANE_INIT_DIR points the SysV manager at another script folder than /etc/init.d.
//
// Every tool and script runs as its own process with an argument vector, never through a
// shell, and under a time limit: a hung script is killed, never waited for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::service_control {

enum class Manager { kSystemd, kUpstart, kSysV };

// "systemd", "upstart" or "sysv".
std::string_view ManagerName(Manager manager);

// A service's state; kUnknown for anything between running and stopped (starting, stopping).
enum class State { kRunning, kStopped, kUnknown };

struct TimeLimits {
  std::chrono::nanoseconds query = std::chrono::seconds(30);   // a state query
  std::chrono::nanoseconds action = std::chrono::seconds(90);  // a start or stop
};

// A handle for one named service. Cheap to copy; holds no system resource.
class Service {
 public:
  const std::string& Name() const { return name_; }
  Manager GetManager() const { return manager_; }

  // Asks the manager for the service's state. Fails when the service is not installed, the
  // tool or script cannot run or overruns its limit, or its answer cannot be read.
  Result<State> Status() const;

  // Asks the manager to start or stop the service; fails when the request fails. Success of
  // the request does not prove the new state: ask Status.
  Error Start() const;
  Error Stop() const;

  // Replaces the time limits of later calls.
  void SetTimeLimits(const TimeLimits& limits) { limits_ = limits; }

 private:
  friend Result<Service> Open(const std::string& name);
  Service(Manager manager, std::string name, std::string tool)
      : manager_(manager), name_(std::move(name)), tool_(std::move(tool)) {}

  Error Act(std::string_view verb) const;

  Manager manager_;
  std::string name_;
  std::string tool_;  // systemctl or initctl as found, or the service's init script
  TimeLimits limits_;
};

// A handle for the named service. Fails when the name is refused (see CheckServiceName), when
// the service manager cannot be determined, or when its tool or script folder is missing.
// Does not check that the service exists: Status does.
Result<Service> Open(const std::string& name);

// Refuses a name that is empty, holds a "/" or a control character, or starts with "-" or
// ".": such a name could make an init-script path point outside the script folder, or be
// read as an option by the manager's tool.
Error CheckServiceName(std::string_view name);

// The service manager of this system, or the one KESTRANE_SERVICE_MANAGER forces. Fails on an
// unknown forced name.
Result<Manager> DetectManager();

}  // namespace kestrane::service_control
