#include "files/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os/fd.h"
#include "common/os/error.h"

namespace kestrane::files {
namespace {

Error TooLarge(const std::string& path, std::size_t limit) {
  return Errorf("read %s: file is larger than %d bytes", path, limit);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a named pipe returns at once; the type check refuses it.
  os::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return os::NewPathError("open", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os::NewPathError("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return os::NewPathError("read", path, EISDIR);
  if (!S_ISREG(info.st_mode)) return Errorf("read %s: not a regular file", path);
  if (static_cast<std::uint64_t>(info.st_size) > limit) return TooLarge(path, limit);

  // The size is a hint only: a file may grow while it is read.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os::NewPathError("read", path, errno);
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return TooLarge(path, limit);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kestrane::files
