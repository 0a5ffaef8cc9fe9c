/*
 * Descriptor helpers: write and positioned-read loops that continue past short and interrupted
 * calls, the owning Fd with its two ways to close and its bounded reads, and close-on-exec pipes.
 * ReadAll calls AppendSome until a read returns zero, so a reader with a limit still drains the
 * source.
 */
#include "common/os/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os/error.h"

namespace kestrane::os {

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path, errno);
    }
    // A short write drops only the bytes already written, so the next pass sends the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

Error ReadFullAt(int fd, std::uint64_t offset, std::size_t size, std::string& into, const std::string& path) {
  into.resize(size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewPathError("read", path, errno);
    if (n == 0) return path.empty() ? NewError("read: unexpected EOF") : Errorf("read %s: unexpected EOF", path);
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

void Fd::Close() {
  if (fd_ < 0) return;
  // Linux releases the descriptor even when close reports EINTR; retrying could close a
  // descriptor another thread has just been given.
  ::close(fd_);
  fd_ = -1;
}

Error Fd::CloseChecked(const std::string& path) {
  // fd_ becomes -1 before close runs, so even when close fails a later Close or the destructor
  // does nothing.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? Error() : NewPathError("close", path, errno);
}

Result<bool> Fd::AppendSome(std::string& into, std::size_t limit, bool& truncated) const {
  char buffer[64 * 1024];
  ssize_t n;
  do {
    n = ::read(fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return NewSyscallError("read", errno);
  if (n == 0) return false;
  // With limit 10, 8 bytes held and 5 read, room is 2 and keep is 2, so truncated is set; a string
  // already past the limit gets room 0 instead of a wrapped value.
  const std::size_t room = limit - std::min(limit, into.size());
  const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
  into.append(buffer, keep);
  if (keep < static_cast<std::size_t>(n)) truncated = true;
  return true;
}

Result<std::string> Fd::ReadAll(std::size_t limit, bool* truncated) const {
  std::string out;
  bool dropped = false;
  for (;;) {
    Result<bool> more = AppendSome(out, limit, dropped);
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  if (truncated != nullptr) *truncated = dropped;
  return out;
}

Result<PipeEnds> MakePipe() {
  int fds[2];
  // pipe2 sets close-on-exec on both ends in the same call, so a program started from another
  // thread cannot inherit them in between.
  if (::pipe2(fds, O_CLOEXEC) != 0) return NewSyscallError("pipe", errno);
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace kestrane::os
