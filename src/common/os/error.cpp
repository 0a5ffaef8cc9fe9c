/*
 * Builds the os error values: PathError composes its text from the operation, path and errno, and
 * ErrnoOf gets the errno back from any Error that holds a PathError.
 */
#include "common/os/error.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace kestrane::os {

PathError::PathError(std::string op, std::string path, int number)
    : op_(std::move(op)), path_(std::move(path)), errno_(number) {}

std::string PathError::Text() const {
  // With an empty path, as from NewSyscallError, the text reads "pipe: too many open files" with
  // no doubled space.
  return path_.empty() ? op_ + ": " + ErrnoText(errno_) : op_ + " " + path_ + ": " + ErrnoText(errno_);
}

Error NewPathError(std::string_view op, std::string path, int number) {
  return Error(std::make_shared<PathError>(std::string(op), std::move(path), number));
}

Error NewSyscallError(std::string_view op, int number) { return NewPathError(op, "", number); }

int ErrnoOf(const Error& error) {
  const auto* path_error = error.As<PathError>();
  return path_error ? path_error->Errno() : 0;
}

std::string ErrnoText(int number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  std::string text = strerror_r(number, buffer, sizeof buffer);
  // Only the first byte is lowered, cast to unsigned char so tolower never sees a negative value.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace kestrane::os
