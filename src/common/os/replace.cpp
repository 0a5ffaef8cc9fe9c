#include "common/os/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/path/path.h"

namespace kestrane::os {
namespace {

// The kernel gives up on a path after this many links as well.
constexpr int kMaxLinkHops = 40;

// `path` split at its last separator, trailing separators left out: the folder as written
// ("." for none) and the last element.
std::pair<std::string, std::string> SplitLast(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The folder with every link in it resolved; its missing part taken as written.
Result<std::string> RealFolder(const std::string& folder, const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return NewPathError("open", path, error.value());
  const std::filesystem::path real = std::filesystem::weakly_canonical(absolute, error);
  if (error) return NewPathError("open", path, error.value());
  return path::CleanPath(real.string());
}

}  // namespace

Result<std::string> FinalTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    auto [folder, last] = SplitLast(current);
    std::string resolved;
    if (last.empty() || last == "." || last == "..") {
      // The path names a folder ("/", "x/.."), which has no last element of its own to follow.
      Result<std::string> real = RealFolder(current, path);
      if (!real.ok()) return real.error();
      resolved = *real;
    } else {
      Result<std::string> real = RealFolder(folder, path);
      if (!real.ok()) return real.error();
      resolved = path::JoinPath(*real, last);
      struct stat status {};
      if (::lstat(resolved.c_str(), &status) != 0) {
        if (errno != ENOENT) return NewPathError("lstat", path, errno);
      } else if (S_ISLNK(status.st_mode)) {
        std::string text(PATH_MAX, '\0');
        const ssize_t length = ::readlink(resolved.c_str(), text.data(), text.size());
        if (length < 0) return NewPathError("readlink", path, errno);
        text.resize(static_cast<size_t>(length));
        // Not cleaned: ".." in the link text is taken after the links before it.
        current = !text.empty() && text.front() == '/' ? text : *real + "/" + text;
        continue;
      }
    }
    std::error_code error;
    const std::string lexical = path::CleanPath(std::filesystem::absolute(path, error).string());
    return !error && lexical == resolved ? path : resolved;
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
