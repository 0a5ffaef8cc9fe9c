// Folders: making them with their parents, listing them, and removing whole trees without ever
// following a link out of them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/os/fd.h"

namespace kestrane::os {

// Creates `path` and its missing parents with `mode` (before the umask). An existing directory
// is no error, an existing non-directory is ("mkdir PATH: not a directory"); a directory that
// another process makes meanwhile is fine.
Error MakeDirectories(const std::string& path, mode_t mode = 0777);

// The entry names of `path` without "." and "..", in byte order. Errors name the step:
// "open PATH: ...", "readdirent PATH: ...".
Result<std::vector<std::string>> ListDirectory(const std::string& path);

// The same for a directory already open as `dir` (taken over and closed); `path` is for
// messages.
Result<std::vector<std::string>> ListOpenDirectory(Fd dir, const std::string& path);

// Removes `path` and, for a directory, everything in it. A symbolic link is removed, never
// followed, at any depth. A path that does not exist is no error. Goes on after a failure and
// returns the first one.
Error RemoveTree(const std::string& path);

}  // namespace kestrane::os
