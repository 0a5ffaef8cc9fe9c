// Where a call was written: the file and line that a log line names.
#pragma once

namespace kestrane::log {

// The file and line of a call site, as std::source_location gives them. The standard type is
// missing where the compiler lacks the builtin its library needs (clang 14 with libstdc++ 12,
// which builds the fuzz targets), while the builtins for file and line are in both g++ and
// clang. Taken as a defaulted argument, current() names the caller's call site.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }

  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}

  const char* file_ = "";
  unsigned line_ = 0;
};

}  // namespace kestrane::log
