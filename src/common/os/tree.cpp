#include "common/os/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/os/error.h"
#include "common/path/path.h"

namespace kestrane::os {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes `name` below `dirfd`, descending only through descriptors opened with O_NOFOLLOW, so
// a link swapped in anywhere along the way is unlinked rather than walked.
Error RemoveAt(int dirfd, const char* name, const std::string& path) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return nullptr;
  const int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM) return NewPathError("unlinkat", path, unlink_errno);
  Fd dir(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // Not a directory after all: the unlink failure was the real one.
    return errno == ENOTDIR || errno == ELOOP ? NewPathError("unlinkat", path, unlink_errno)
                                              : NewPathError("open", path, errno);
  }
  const int fd = dir.get();
  // The listing closes its own duplicate; this descriptor stays open for the removals below.
  Result<std::vector<std::string>> names = ListOpenDirectory(Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), path);
  if (!names.ok()) return names.error();
  Error first;
  for (const std::string& child : *names) {
    Error err = RemoveAt(fd, child.c_str(), path + "/" + child);
    if (err && !first) first = err;
  }
  dir.Close();
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
    first = NewPathError("unlinkat", path, errno);
  return first;
}

}  // namespace

Error MakeDirectories(const std::string& path, mode_t mode) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    return S_ISDIR(status.st_mode) ? nullptr : NewPathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = path::DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MakeDirectories(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) == 0) return nullptr;
  const int number = errno;
  // Someone else may have made it meanwhile; only a directory will do.
  if (IsDirectory(path)) return nullptr;
  return NewPathError("mkdir", path, number);
}

Result<std::vector<std::string>> ListOpenDirectory(Fd dir, const std::string& path) {
  if (!dir.valid()) return NewPathError("open", path, errno);
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return NewPathError("fdopendir", path, errno);
  dir.Release();  // the stream owns it now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int number = errno;
  ::closedir(stream);
  if (number != 0) return NewPathError("readdirent", path, number);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  return ListOpenDirectory(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path);
}

Error RemoveTree(const std::string& path) { return RemoveAt(AT_FDCWD, path.c_str(), path); }

}  // namespace kestrane::os
