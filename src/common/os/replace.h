// Replacing a file by renaming a new one over it: which file a path finally names, and what the
// new file takes over from the one it replaces.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/errors/error.h"

namespace kestrane::os {

// Follows symbolic links from `path` to the file they finally name, which need not exist yet
// (a dangling link is written through, creating its target). Relative link texts count from
// the link's own folder, as the kernel reads them. A file replaced there leaves the links in
// place. Errors: "lstat PATH: ...", "readlink PATH: ...", "open PATH: too many levels of
// symbolic links".
Result<std::string> FinalTarget(const std::string& path);

// Gives the open file `fd` the permission bits and the owner of `target` (the stat of the file
// it will replace) exactly; the umask plays no part. A file that would change hands could lock
// out the component that reads it, so a failed chown is an error ("chown PATH: ..."), not a
// silent change of owner. `path` is for messages.
Error TakeOverAttributes(int fd, const struct stat& target, const std::string& path);

// Makes a rename in `folder` durable. File systems that cannot flush a folder say EINVAL; there
// is nothing more to do on them.
Error FlushFolder(const std::string& folder);

}  // namespace kestrane::os
