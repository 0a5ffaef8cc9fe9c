/*
 * Wraps two POSIX calls: one writes a whole buffer despite short or interrupted writes, the other
 * creates a directory and its missing parents.
 */
#include "common/log/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/path/path.h"

namespace kestrane::log {

using path::DirName;


Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: %s", std::strerror(errno));
    }
    // A short write only drops the bytes written, and the loop sends the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Error MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return nullptr;
    return Errorf("mkdir %s: not a directory", dir);
  }
  const std::string parent = DirName(dir);
  // The recursion stops once DirName returns its input unchanged, as at the top of the path.
  if (parent != dir) {
    if (Error err = MakeDirectories(parent, mode)) return err;
  }
  // EEXIST is accepted, so a directory that appears after the stat above does not fail the call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Errorf("mkdir %s: %s", dir, std::strerror(errno));
  return nullptr;
}

}  // namespace kestrane::log
