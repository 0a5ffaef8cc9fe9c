// Starting child processes, as a seam: a test that must watch or stand in for the children a
// step starts (record their pids, start one and let it end before the step goes on) derives
// from LauncherWrapper and overrides Start.
#pragma once

#include <memory>

#include "common/errors/error.h"
#include "common/process/child.h"

namespace kestrane::process {

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Starts `command` as Child::Start does. Never returns a null child without an error.
  virtual Result<std::shared_ptr<Child>> Start(const Command& command) = 0;
};

// The operating system's own start (Child::Start).
class SpawnLauncher final : public Launcher {
 public:
  Result<std::shared_ptr<Child>> Start(const Command& command) override { return Child::Start(command); }
};

// Forwards every call to `target`, which must outlive it.
class LauncherWrapper : public Launcher {
 public:
  explicit LauncherWrapper(Launcher& target) : target_(target) {}

  Result<std::shared_ptr<Child>> Start(const Command& command) override { return target_.Start(command); }

 private:
  Launcher& target_;
};

}  // namespace kestrane::process
