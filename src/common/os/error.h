// Operating-system failures as error values, worded one way whichever call failed: the
// operation, the path when there is one, and the system's reason with a lower-case first letter
// ("open /etc/x.json: permission denied", "pipe: too many open files").
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::os {

// A failed system call, on a path or not.
class PathError final : public ErrorObject {
 public:
  PathError(std::string op, std::string path, int number);
  std::string Text() const override;
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;  // empty for a call without one
  int errno_;
};

// "<op> <path>: <reason for number>".
Error NewPathError(std::string_view op, std::string path, int number);

// "<op>: <reason for number>", for a call that names no path (pipe, poll, setenv).
Error NewSyscallError(std::string_view op, int number);

// The errno that `error` carries, or 0 when it is not a PathError.
int ErrnoOf(const Error& error);

// The system's text for an errno with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int number);

}  // namespace kestrane::os
