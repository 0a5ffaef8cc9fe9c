/*
 * Builds the errors that system calls produce. A PathError keeps the operation, path and errno so
 * that ErrnoOf can recover the number, and CheckPath refuses a path with a NUL byte before it
 * reaches a C-string call.
 */
#include "files/os_error.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrane::files {

PathError::PathError(std::string op, std::string path, int number)
    : op_(std::move(op)), path_(std::move(path)), errno_(number) {}

// Text reads as "open /tmp/x: no such file or directory", the system message with its first letter
// lowered.
std::string PathError::Text() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

Error CheckPath(std::string_view path) {
  // An embedded NUL would cut the path short at c_str() and name a different file.
  if (path.find('\0') == std::string_view::npos) return nullptr;
  return Errorf("%s | %s | %s : Refusing the path %q, it holds a NUL byte", "Internal", "Operational",
                "KSInvalidPathError", path);
}

Error NewPathError(std::string_view op, std::string path, int number) {
  return Error(std::make_shared<PathError>(std::string(op), std::move(path), number));
}

int ErrnoOf(const Error& error) {
  const auto* path_error = error.As<PathError>();
  // Zero for any error that is not a PathError.
  return path_error ? path_error->Errno() : 0;
}

Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path, errno);
    }
    // A short write advances past what was written and loops for the rest; EINTR retries the same
    // chunk.
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return nullptr;
}

std::string ErrnoText(int number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  std::string text = strerror_r(number, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace kestrane::files
