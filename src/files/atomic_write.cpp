#include "files/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/crash/crash_point.h"
#include "common/os/fd.h"
#include "common/os/error.h"
#include "common/os/replace.h"
#include "common/os/tree.h"
#include "files/path.h"

namespace kestrane::files {
namespace {

using os::Fd;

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

// Writes, flushes and closes the temporary file; the target is not touched yet.
Error FillTemporary(Fd& fd, std::string_view bytes, const std::string& target) {
  if (Error err = os::WriteAll(fd.get(), bytes, target)) return err;
  if (::fsync(fd.get()) != 0) return os::NewPathError("fsync", target, errno);
  // Some file systems report a failed write-back only at close.
  if (::close(fd.Release()) != 0) return os::NewPathError("close", target, errno);
  return nullptr;
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) {
  if (Error err = CheckPath(path)) return err;
  // The file the system reaches, not a lexical reading of the links: with a linked folder on
  // the way, that would be another file than the one a reader of `path` sees.
  Result<std::string> resolved = os::FinalTarget(path);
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

  Error err = exists ? os::TakeOverAttributes(fd.get(), existing, target) : nullptr;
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
  return os::FlushFolder(DirName(target));
}

}  // namespace kestrane::files
