// Free space on a file system, and what the program always leaves of it: a full disk takes the
// agent down with it.
#pragma once

#include <cstdint>

#include "common/errors/error.h"

namespace kestrane::os {

// What writing a package's files (an extraction, a download) leaves free on the destination's
// file system at the least.
inline constexpr std::uint64_t kSpaceReserve = std::uint64_t{64} << 20;

// The bytes free for this program on the file system of the open file or folder `fd`.
Result<std::uint64_t> FreeSpace(int fd);

}  // namespace kestrane::os
