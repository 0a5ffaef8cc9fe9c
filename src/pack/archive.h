// Writing package archives that are the same bytes whenever their content is the same.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace kestrane::pack {

// One file of an archive: its content comes from `content` when set, else from the file at
// `source`.
struct ArchiveEntry {
  std::string name;    // the path inside the archive, "/"-separated, relative
  std::string source;  // a file on disk
  std::optional<std::string> content;
  mode_t mode = 0644;  // the permission bits kept in the archive
};

// Writes a zip archive of `entries` to `output`: entries in byte order of their names, every
// time stamp 1980-01-01 00:00, Unix permission bits kept, deflated. The same entries give the
// same bytes, whatever the files' times, the time zone or the order given. The archive
// appears whole or not at all: it is written beside `output` and renamed into place.
Error WriteReproducibleZip(std::vector<ArchiveEntry> entries, const std::string& output);

}  // namespace kestrane::pack
