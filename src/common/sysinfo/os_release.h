// The operating system's display name and version, from the os-release description.
#pragma once

#include <string>

#include "common/errors/error.h"

namespace kestrane::sysinfo {

// What this program needs of the os-release description. A key the file does not hold is
// empty.
struct OSRelease {
  std::string PrettyName;  // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::string VersionID;   // VERSION_ID, e.g. "12"
};

// Parses the text of an os-release file: KEY=VALUE lines, "#" comments and blank lines;
// values may be wrapped in double or single quotes, and backslash escapes inside double
// quotes are undone. Never fails; unknown or malformed lines are skipped.
OSRelease ParseOSRelease(std::string_view text);

// Reads and parses the os-release file at `path`. Fails when the file cannot be read.
Result<OSRelease> ReadOSReleaseFile(const std::string& path);

// Reads the system's description: /etc/os-release, or /usr/lib/os-release when the former
// does not exist, as os-release(5) prescribes.
Result<OSRelease> ReadOSRelease();

}  // namespace kestrane::sysinfo
