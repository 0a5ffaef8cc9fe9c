// An owned file descriptor: closed when the owner goes, movable, never copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"

namespace kestrane::process {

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

  // Writes all of `data`, retrying short writes and interruptions. A reader that has gone
  // yields an error (EPIPE), never a signal: Start ignores SIGPIPE for the program.
  Error WriteAll(std::string_view data) const;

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

}  // namespace kestrane::process
