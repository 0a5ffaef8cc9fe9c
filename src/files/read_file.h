// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <string>

#include "common/errors/error.h"

namespace kestrane::files {

// The whole contents of the regular file at `path`. Fails with a os::PathError ("open <path>: no
// such file or directory", "read <path>: is a directory") when the system refuses, and with
// "read <path>: not a regular file" for a pipe, socket or device (a named pipe would wait for
// a writer forever). A file larger than `limit` bytes is refused ("read <path>: file is larger
// than <limit> bytes") before it is read, so that a runaway file cannot exhaust memory.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit);

}  // namespace kestrane::files
