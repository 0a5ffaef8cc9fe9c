// Real services for tests on a machine without a service manager: LSB init scripts in a
// temporary folder, each starting and stopping a real background process.
//
//   testing::SysVServices services;
//   services.Add("demo");
//   setenv("KESTRANE_INIT_DIR", services.InitDir().c_str(), 1);  // with KESTRANE_SERVICE_MANAGER=sysv
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {


// How a service's init script misbehaves.
enum class Behaviour {
  kNormal,             // start starts, stop stops, status tells the truth
  kStartRefused,       // start fails and starts nothing
  kStartFailsButRuns,  // start starts the process but exits with status 1
  kStopIgnored,        // stop exits 0 and stops nothing
  kStopRefused,        // stop fails and stops nothing
  kStopFailsButStops,  // stop stops the process but exits with status 1
  kStatusHangs,        // status never answers
};

class SysVServices {
 public:
  // The scripts and their state go to a new folder below `parent` (empty: /tmp).
  explicit SysVServices(const std::string& parent = "");
  // Stops every process the services left running.
  ~SysVServices();

  // The script folder, for KESTRANE_INIT_DIR.
  const std::string& InitDir() const { return initDir_; }

  // Installs the init script of a service; stopped until started.
  void Add(const std::string& name, Behaviour behaviour = Behaviour::kNormal);
  void SetBehaviour(const std::string& name, Behaviour behaviour);

  // Starts the service's process directly, not through its script.
  void StartNow(const std::string& name);
  // Whether the service's process is alive (a zombie counts as gone).
  bool IsRunning(const std::string& name) const;
  // The actions the script was called with, in order ("start", "status", ...).
  std::vector<std::string> Calls(const std::string& name) const;

 private:
  std::string StateFile(const std::string& name, const char* suffix) const;

  ScopedTempDir root_;
  std::string initDir_;
  std::string stateDir_;
  std::vector<std::string> names_;
};

// Whether the process `pid` exists and is not a zombie.
bool ProcessAlive(long pid);

}  // namespace kestrane::testing
