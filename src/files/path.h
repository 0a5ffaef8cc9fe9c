// The file utilities speak of paths through the common lexical path helpers, and refuse the
// paths that the system would read as other paths.
#pragma once

#include <string_view>

#include "common/errors/error.h"
#include "common/path/path.h"

namespace kestrane::files {

using path::BaseName;
using path::CleanPath;
using path::DirName;
using path::IsWithin;
using path::JoinPath;

// Refuses a path that holds a NUL byte: the system reads a path only up to its first NUL, so
// such a path would act on another file than the one that was checked and logged. Every file
// utility calls it before it touches anything; callers that take paths from a manifest, a
// status row or a profile call it to refuse them early.
Error CheckPath(std::string_view path);

// The file that the system reaches for `path`, links followed as the kernel follows them
// (os::FinalTarget); a path that CheckPath refuses fails first.
Result<std::string> ResolvePath(const std::string& path);

}  // namespace kestrane::files
