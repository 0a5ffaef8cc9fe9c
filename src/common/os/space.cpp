/*
 * Free space is the blocks open to unprivileged users times the fragment size.
 */
#include "common/os/space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "common/os/error.h"

namespace kestrane::os {

Result<std::uint64_t> FreeSpace(int fd) {
  struct statvfs status {};
  if (::fstatvfs(fd, &status) != 0) return Errorf("statvfs: %s", ErrnoText(errno));
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

}  // namespace kestrane::os
