// Operating-system failures as error values, worded like "open /etc/x: permission denied", and
// the write loop that reports them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::files {

// A failed system call on a path. The reason is the system's text with a lower-case first
// letter, so messages read the same whichever call failed.
class PathError final : public ErrorObject {
 public:
  PathError(std::string op, std::string path, int number);
  std::string Text() const override;
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// Refuses a path that holds a NUL byte: the system reads a path only up to its first NUL, so
// such a path would act on another file than the one that was checked and logged. Every file
// utility calls it before it touches anything; callers that take paths from a manifest, a
// status row or a profile call it to refuse them early.
Error CheckPath(std::string_view path);

// "<op> <path>: <reason for number>".
Error NewPathError(std::string_view op, std::string path, int number);

// The errno that `error` carries, or 0 when it is not a PathError.
int ErrnoOf(const Error& error);

// Writes all `size` bytes at `data` to `fd`, continuing short and interrupted writes; a failure
// is "write <path>: <reason>".
Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path);

// The system's text for an errno with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int number);

}  // namespace kestrane::files
