/*
 * Opens directories below a root one path element at a time, creating missing ones, and caches the
 * descriptor of the last directory reached so that repeated calls for it cost nothing.
 */
#include "files/directory_walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os/error.h"
#include "files/path.h"

namespace kestrane::files {

Error LinkRefused(const std::string& path) { return Errorf("%s is a symbolic link; not followed", path); }

Result<int> DirectoryWalker::Open(const std::string& relative) {
  // The root goes back as it is; its descriptor is the caller's and is never cached or closed
  // here.
  if (relative.empty()) return root_;
  if (cached_fd_ >= 0 && relative == cached_) return cached_fd_;
  Forget();
  int current = root_;
  for (std::size_t start = 0; start < relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string element = relative.substr(start, end - start);
    Result<int> next = OpenElement(current, element, JoinPath(root_path_, relative.substr(0, end)));
    // Each intermediate descriptor is closed once its child has been opened or has failed, but the
    // caller's root never is.
    if (current != root_) ::close(current);
    if (!next.ok()) return next.error();
    current = *next;
    // For "a/b", the first pass opens "a" from the root, the second opens "b" from "a", and start
    // then becomes 4, past the end.
    start = end + 1;
  }
  cached_ = relative;
  cached_fd_ = current;
  return current;
}

Result<int> DirectoryWalker::OpenElement(int parent, const std::string& element, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, element.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, element.c_str(), 0777) != 0 && errno != EEXIST) return os::NewPathError("mkdir", path, errno);
    fd = ::openat(parent, element.c_str(), kFlags);
  }
  if (fd >= 0) return fd;
  const int number = errno;
  struct stat status {};
  // O_NOFOLLOW gives ELOOP for a link; the fstatat check also catches a link that was reported
  // with another errno.
  if (number == ELOOP ||
      (::fstatat(parent, element.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))) {
    return LinkRefused(path);
  }
  return os::NewPathError(number == ENOTDIR ? "mkdir" : "open", path, number);
}

void DirectoryWalker::Forget() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = -1;
  cached_.clear();
}

}  // namespace kestrane::files
