/*
 * Serialises runs through an advisory flock on one file in the program's directory: a run takes it
 * exclusively and blocks, while an observer probes it with a non-blocking shared lock.
 */
#include "startup/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "common/log/log.h"
#include "common/os/fd.h"
#include "files/path.h"
#include "common/os/error.h"

namespace kestrane::startup {
namespace {

constexpr std::string_view kInstanceContext = "single-ton instance";

}  // namespace

os::Fd WaitForOtherInstances(const std::string& programDir) {
  log::Log& logger = log::Get();
  const std::string path = files::JoinPath(programDir, kInstanceLockFile);
  // Created with mode 0600 when absent, so the first run makes the file that later runs and
  // observers open.
  os::Fd handle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!handle.valid()) {
    logger.Error(kInstanceContext, "KSInstanceLockError",
                 "Unable to create the mutex handle %s, Error: %s; running without it", path,
                 os::ErrnoText(errno));
    return handle;
  }
  logger.Info(kInstanceContext, "Created required mutex handle");
  // A signal interrupting the wait retries it; any other failure returns an empty Fd in place of
  // the handle, so the lock is not held.
  while (::flock(handle.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    logger.Error(kInstanceContext, "KSInstanceLockError",
                 "Unable to take the mutex handle %s, Error: %s; running without it", path,
                 os::ErrnoText(errno));
    return os::Fd();
  }
  logger.Info(kInstanceContext, "Got the required mutex handle to proceed");
  return handle;
}

Result<bool> InstanceLockHeld(const std::string& programDir) {
  const std::string path = files::JoinPath(programDir, kInstanceLockFile);
  const os::Fd handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle.valid()) {
    if (errno == ENOENT) return false;
    return Errorf("cannot open %s: %s", path, os::ErrnoText(errno));
  }
  for (;;) {
    // Two observers probing at once both get shared locks, so they never report each other as a
    // holder.
    if (::flock(handle.get(), LOCK_SH | LOCK_NB) == 0) {
      ::flock(handle.get(), LOCK_UN);
      return false;
    }
    if (errno == EWOULDBLOCK) return true;
    if (errno != EINTR) return Errorf("cannot ask for the lock of %s: %s", path, os::ErrnoText(errno));
  }
}

}  // namespace kestrane::startup
