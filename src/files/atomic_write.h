// The one crash-safe way to replace a file's contents: a reader, a crash or a full disk at any
// moment sees either the old file or the new one, whole, never a truncated mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::files {

// Replaces the contents of `path` with `bytes`. The bytes go to a temporary file in the same
// folder, which is flushed to disk, given the target's permission bits and owner (or
// `createMode`, less the umask, when the target does not exist), renamed over the target; then
// the folder is flushed so that the rename itself survives a crash.
//
// A target reached through symbolic links is written where the system reaches it
// (ResolvePath), and the links stay. A target that exists but is not a regular file (a directory, a pipe, a device) is
// refused. On any failure before the rename the temporary file is removed and the target is
// untouched; the error names the target ("write /etc/x.json: no space left on device").
// A failure to flush the folder after the rename is reported too, although the new contents
// are then in place.
Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode);

}  // namespace kestrane::files
