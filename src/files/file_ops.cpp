#include "files/file_ops.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/os/tree.h"
#include "files/path.h"

namespace kestrane::files {
namespace {

constexpr std::size_t kCopyChunk = 256 * 1024;
constexpr mode_t kFallbackCopyMode = 0766;

// Copies what is left of `in` to `out` through a buffer.
Error CopyThroughBuffer(int in, int out, const std::string& source, const std::string& destination) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return nullptr;
    if (got < 0) {
      if (errno == EINTR) continue;
      return os::NewPathError("read", source, errno);
    }
    if (Error err = os::WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)), destination))
      return err;
  }
}

// A failed kernel copy moved nothing. The destination being full is final; anything else (a
// copy across file systems, a file kind the kernel copy does not take, a source that cannot be
// read) is left to the next way, which reports the precise read or write failure.
bool DestinationFull(int number) { return number == ENOSPC || number == EDQUOT || number == EFBIG; }

// Copies from the current offset of `in` to that of `out`, in the kernel where it can. Some
// special files report an end to the kernel copy that is not theirs, so a buffered pass always
// finishes the job (it costs one read at a real end of file).
Error CopyBytes(int in, int out, const std::string& source, const std::string& destination) {
  constexpr std::size_t kStep = std::size_t{1} << 30;
  for (bool kernel_copy = true; kernel_copy;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kStep, 0);
    if (copied > 0 || (copied < 0 && errno == EINTR)) continue;
    if (copied == 0) return CopyThroughBuffer(in, out, source, destination);
    if (DestinationFull(errno)) return os::NewPathError("write", destination, errno);
    kernel_copy = false;
  }
  for (;;) {
    const ssize_t sent = ::sendfile(out, in, nullptr, kStep);
    if (sent > 0 || (sent < 0 && errno == EINTR)) continue;
    if (sent < 0 && DestinationFull(errno)) return os::NewPathError("write", destination, errno);
    return CopyThroughBuffer(in, out, source, destination);
  }
}

}  // namespace

Error CopyFile(std::string_view context, const std::string& source, const std::string& destination) {
  if (Error err = CheckPath(source)) return err;
  if (Error err = CheckPath(destination)) return err;
  // O_NONBLOCK only for the open: a named pipe without a writer must not hang the program.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound, "KSFileCopyError",
                               "%s | %s | %s : Unable to open source file %s, Error : %v", source,
                               os::NewPathError("open", source, errno));
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  struct stat source_status {};
  const bool have_status = ::fstat(in, &source_status) == 0;
  const mode_t mode = have_status ? (source_status.st_mode & 07777) : kFallbackCopyMode;

  // Opening a file onto itself with truncation would destroy it; it already holds its bytes.
  struct stat destination_status {};
  if (have_status && ::stat(destination.c_str(), &destination_status) == 0 &&
      destination_status.st_dev == source_status.st_dev && destination_status.st_ino == source_status.st_ino) {
    ::close(in);
    return nullptr;
  }

  const int out = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Error cause = os::NewPathError("open", destination, errno);
    ::close(in);
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound, "KSFileCopyError",
                               "%s | %s | %s : Unable to open destination file %s, Error : %v", destination, cause);
  }
  KESTRANE_CRASH_POINT("copy: destination truncated");
  Error result;
  if (Error cause = CopyBytes(in, out, source, destination)) {
    result = errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "KSFileCopyError",
                                 "%s | %s | %s : Unable to copy file. Source : %s  to Destination : %s, Error : %v",
                                 source, destination, cause);
  }
  KESTRANE_CRASH_POINT("copy: bytes written");
  if (::close(out) != 0) {
    log::Get().Error(context, "KSFileCloseError", "%s : Unable to close destination file %s, Error : %v",
                     "KSFileCopyError", destination, os::NewPathError("close", destination, errno));
  }
  if (::close(in) != 0) {
    log::Get().Error(context, "KSFileCloseError", "%s : Unable to close source file %s, Error : %v",
                     "KSFileCopyError", source, os::NewPathError("close", source, errno));
  }
  return result;
}

Error RemoveFile(std::string_view context, const std::string& path) {
  if (Error err = CheckPath(path)) return err;
  log::Get().Info(context, "Removing %s File", path);
  // lstat: a link whose target has gone still exists and is removed.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
    log::Get().Error(context, "KSFileDeleteError", " : file %s does not exist", path);
    return nullptr;
  }
  return os::RemoveTree(path);
}

Error RenameFile(std::string_view context, const std::string& from, const std::string& to) {
  if (Error err = CheckPath(from)) return err;
  if (Error err = CheckPath(to)) return err;
  log::Get().Info(context, "Renaming File %s to %s File", from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return os::NewPathError("rename", from + " " + to, errno);
  return nullptr;
}

bool FileExists(const std::string& path) {
  // No file can have a name with a NUL byte in it.
  if (CheckPath(path)) return false;
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

Error CreateDirectory(const std::string& path) {
  if (Error err = CheckPath(path)) return err;
  return os::MakeDirectories(path, 0777);
}

Result<FileType> GetFileType(const std::string& path) {
  if (Error err = CheckPath(path)) return Errorf("%s : %v", "KSCheckFileTypeError", err);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return Errorf("%s : %v", "KSCheckFileTypeError", os::NewPathError("stat", path, errno));
  if (S_ISDIR(status.st_mode)) return FileType(kDirectory);
  if (S_ISREG(status.st_mode)) return FileType(kRegular);
  return FileType();
}

}  // namespace kestrane::files
