// Small POSIX file helpers shared by the writers.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::log {

// Writes all of `bytes` to `fd`, continuing after partial writes and interrupted calls.
Error WriteAll(int fd, std::string_view bytes);

// Creates `dir` and its missing parents with `mode` (less the umask). An existing directory is
// fine; an existing non-directory is an error.
Error MakeDirectories(const std::string& dir, mode_t mode);

}  // namespace kestrane::log
