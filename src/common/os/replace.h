// Replacing a file by renaming a new one over it: which file a path finally names, and what the
// new file takes over from the one it replaces.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/errors/error.h"

namespace kestrane::os {

// The file that the system reaches for `path`: every symbolic link on the way followed (a
// relative link text counts from the link's own folder), and "." and ".." taken after the
// links before them, as the kernel takes them; lexical cleaning alone may name another file.
// The last element need not exist: a dangling link leads to the file it names (written
// through, creating its target), and a folder that does not exist is taken as written. A file
// replaced there leaves the links in place.
//
// Returns `path` itself when it reaches the same file read lexically, so that messages keep
// naming what the caller gave; otherwise an absolute path. Errors: "lstat PATH: ...",
// "readlink PATH: ...", "open PATH: too many levels of symbolic links", and "open PATH: ..."
// for a folder on the way that cannot be searched.
//
//   FinalTarget("cfg/a.json")       "cfg/a.json" when no link takes part
//   FinalTarget("cfg/a.json")       "/srv/real/a.json" when cfg/a.json -> /srv/real/a.json
//   FinalTarget("cfg/link/../a")    "/srv/a" when cfg/link -> /srv/x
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
