// Descriptors: an owner that closes, the one loop that writes all bytes, reads, and pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"

namespace kestrane::os {

// Writes all of `bytes` to `fd`, continuing short and interrupted writes. A failure is
// "write <path>: <reason>", or "write: <reason>" when `path` is empty. A reader that has gone
// yields EPIPE, never a signal: the program ignores SIGPIPE.
Error WriteAll(int fd, std::string_view bytes, const std::string& path = "");

// Reads exactly `size` bytes at `offset` of `fd` into `into` (which then holds just them),
// leaving the file position alone and continuing short and interrupted reads. A failure is
// "read <path>: <reason>"; a file that ends sooner is "read <path>: unexpected EOF".
Error ReadFullAt(int fd, std::uint64_t offset, std::size_t size, std::string& into, const std::string& path = "");

// An owned file descriptor: closed when the owner goes, movable, never copied.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // Gives up ownership; the caller closes the descriptor.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor if one is held; later calls do nothing.
  void Close();
  // Closes now and reports a failure as "close <path>: <reason>" (a write that the kernel
  // could not finish may show only here).
  Error CloseChecked(const std::string& path);

  // os::WriteAll on this descriptor.
  Error WriteAll(std::string_view data, const std::string& path = "") const { return os::WriteAll(fd_, data, path); }

  // Appends what one read returns to `into`, keeping `into` at most `limit` bytes long; bytes
  // beyond it are dropped and set `truncated`. Returns false at end of file.
  Result<bool> AppendSome(std::string& into, std::size_t limit, bool& truncated) const;

  // Reads until end of file. At most `limit` bytes are kept; the rest is read and dropped so
  // that the writer never blocks. `truncated` (optional) tells whether anything was dropped.
  Result<std::string> ReadAll(std::size_t limit, bool* truncated = nullptr) const;

 private:
  int fd_ = -1;
};

// The two ends of a pipe, both close-on-exec.
struct PipeEnds {
  Fd read;
  Fd write;
};

// Makes a pipe whose ends are not inherited by started programs.
Result<PipeEnds> MakePipe();

}  // namespace kestrane::os
