#include "files/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/crash/crash_point.h"
#include "common/os/fd.h"
#include "common/os/error.h"
#include "common/os/tree.h"
#include "files/path.h"

namespace kestrane::files {
namespace {

using os::Fd;

// The kernel gives up on a path after this many links as well.
constexpr int kMaxLinkHops = 40;

// Follows symbolic links from `path` to the file they finally name, which need not exist yet
// (a dangling link is written through, creating its target). Relative link texts count from
// the link's own folder, as the kernel reads them.
Result<std::string> FinalTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      if (errno == ENOENT) return current;
      return os::NewPathError("lstat", current, errno);
    }
    if (!S_ISLNK(status.st_mode)) return current;
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
    if (length < 0) return os::NewPathError("readlink", current, errno);
    text.resize(static_cast<std::size_t>(length));
    current = !text.empty() && text.front() == '/' ? CleanPath(text) : JoinPath(DirName(current), text);
  }
  return os::NewPathError("open", path, ELOOP);
}

// The temporary files of `target` are named ".<name>.tmp-" and 16 hexadecimal digits.
constexpr std::size_t kRandomDigits = 16;

std::string TemporaryPrefix(const std::string& target) { return "." + BaseName(target).substr(0, 200) + ".tmp-"; }

bool IsTemporaryOf(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kRandomDigits || !name.starts_with(prefix)) return false;
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Removes the temporary files of `target` that a write cut short (the program killed between
// writing one and renaming it) left beside it; once the target is whole again they hold nothing
// anyone needs. Only one instance of the program runs, so none of them is being written now.
void RemoveLeftTemporaries(const std::string& target) {
  const std::string folder = DirName(target);
  Result<std::vector<std::string>> names = os::ListDirectory(folder);
  if (!names.ok()) return;
  const std::string prefix = TemporaryPrefix(target);
  for (const std::string& name : *names) {
    if (IsTemporaryOf(name, prefix)) ::unlink(JoinPath(folder, name).c_str());
  }
}

// A fresh file beside `target` that no one else can have opened: a random name, created
// exclusively. The name starts with a dot so that folder scans for configuration files pass it.
Result<std::pair<std::string, Fd>> CreateTemporary(const std::string& target, mode_t mode) {
  const std::string prefix = JoinPath(DirName(target), TemporaryPrefix(target));
  int number = EEXIST;
  for (int attempt = 0; attempt < 16 && number == EEXIST; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<std::uint64_t>(::getpid()) << 20 | attempt;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    std::string name = prefix + suffix;
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.valid()) return std::pair{std::move(name), std::move(fd)};
    number = errno;
  }
  return os::NewPathError("open", target, number);
}

// Gives the temporary file the existing target's bits and owner, exactly (the umask played no
// part in the target's bits and must not trim them now).
Error TakeOverAttributes(int fd, const struct stat& target, const std::string& path) {
  if (::fchmod(fd, target.st_mode & 07777) != 0) return os::NewPathError("chmod", path, errno);
  struct stat created {};
  if (::fstat(fd, &created) != 0) return os::NewPathError("stat", path, errno);
  if (created.st_uid == target.st_uid && created.st_gid == target.st_gid) return nullptr;
  // A file that changed hands could lock out the component that reads it: refuse rather than
  // write it with another owner.
  if (::fchown(fd, target.st_uid, target.st_gid) != 0) return os::NewPathError("chown", path, errno);
  // chown clears set-user and set-group bits; put them back.
  if (::fchmod(fd, target.st_mode & 07777) != 0) return os::NewPathError("chmod", path, errno);
  return nullptr;
}

// Writes, flushes and closes the temporary file; the target is not touched yet.
Error FillTemporary(Fd& fd, std::string_view bytes, const std::string& target) {
  if (Error err = atomic_write_internal::WriteBytes(fd.get(), bytes, target)) return err;
  if (::fsync(fd.get()) != 0) return os::NewPathError("fsync", target, errno);
  // Some file systems report a failed write-back only at close.
  if (::close(fd.Release()) != 0) return os::NewPathError("close", target, errno);
  return nullptr;
}

// Makes the rename in `folder` durable. File systems that cannot flush a folder say EINVAL;
// there is nothing more to do on them.
Error FlushFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os::NewPathError("open", folder, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return os::NewPathError("fsync", folder, errno);
  return nullptr;
}

}  // namespace

namespace atomic_write_internal {

Error writeBytesImpl(int fd, std::string_view bytes, const std::string& path) {
  return os::WriteAll(fd, bytes, path);
}

}  // namespace atomic_write_internal

Error writeFileAtomicallyImpl(const std::string& path, std::string_view bytes, mode_t createMode) {
  if (Error err = CheckPath(path)) return err;
  Result<std::string> resolved = FinalTarget(path);
  if (!resolved.ok()) return resolved.error();
  const std::string& target = *resolved;

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return os::NewPathError("stat", target, errno);
  // Renaming over a directory fails anyway; over a pipe or a device it would silently put a
  // plain file in its place.
  if (exists && !S_ISREG(existing.st_mode)) return Errorf("write %s: not a regular file", target);

  // For an existing target the file starts private and gets the target's bits once it is ours.
  Result<std::pair<std::string, Fd>> created = CreateTemporary(target, exists ? 0600 : createMode);
  if (!created.ok()) return created.error();
  auto& [temporary, fd] = *created;

  Error err = exists ? TakeOverAttributes(fd.get(), existing, target) : nullptr;
  if (!err) err = FillTemporary(fd, bytes, target);
  KESTRANE_CRASH_POINT("atomic write: temporary file written");
  if (!err && ::rename(temporary.c_str(), target.c_str()) != 0) err = os::NewPathError("rename", target, errno);
  if (err) {
    fd.Close();
    ::unlink(temporary.c_str());
    return err;
  }
  KESTRANE_CRASH_POINT("atomic write: renamed into place");
  RemoveLeftTemporaries(target);
  return FlushFolder(DirName(target));
}

}  // namespace kestrane::files
