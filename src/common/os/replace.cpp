#include "common/os/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/path/path.h"

namespace kestrane::os {
namespace {

// The kernel gives up on a path after this many links as well.
constexpr int kMaxLinkHops = 40;

}  // namespace

Result<std::string> FinalTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      if (errno == ENOENT) return current;
      return NewPathError("lstat", current, errno);
    }
    if (!S_ISLNK(status.st_mode)) return current;
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
    if (length < 0) return NewPathError("readlink", current, errno);
    text.resize(static_cast<std::size_t>(length));
    current = !text.empty() && text.front() == '/' ? path::CleanPath(text)
                                                   : path::JoinPath(path::DirName(current), text);
  }
  return NewPathError("open", path, ELOOP);
}

Error TakeOverAttributes(int fd, const struct stat& target, const std::string& path) {
  if (::fchmod(fd, target.st_mode & 07777) != 0) return NewPathError("chmod", path, errno);
  struct stat created {};
  if (::fstat(fd, &created) != 0) return NewPathError("stat", path, errno);
  if (created.st_uid == target.st_uid && created.st_gid == target.st_gid) return nullptr;
  if (::fchown(fd, target.st_uid, target.st_gid) != 0) return NewPathError("chown", path, errno);
  // chown clears set-user and set-group bits; put them back.
  if (::fchmod(fd, target.st_mode & 07777) != 0) return NewPathError("chmod", path, errno);
  return nullptr;
}

Error FlushFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return NewPathError("open", folder, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return NewPathError("fsync", folder, errno);
  return nullptr;
}

}  // namespace kestrane::os
