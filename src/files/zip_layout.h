// Where the entries of a zip archive lie in its file, read from its central directory: the one
// thing about an archive that libzip does not tell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace kestrane::files {

// One entry of the central directory, in its order.
struct ZipEntryPlace {
  std::string name;
  std::uint64_t offset = 0;          // of its local header
  std::uint64_t compressedSize = 0;  // the bytes of its data
};

// The entries of the zip archive open at `fd` (read with pread, so the file position stays),
// zip64 archives included. Errors: a file whose end record or central directory cannot be found
// or is cut short.
Result<std::vector<ZipEntryPlace>> ReadZipLayout(int fd);

// Refuses entries whose data share bytes of the archive: a few kilobytes whose entries all point
// into one deflate stream inflate to gigabytes however each entry's size is checked. Each entry
// takes at least its local header (30 bytes) and its compressed data from its offset on.
Error CheckEntriesApart(const std::vector<ZipEntryPlace>& entries);

}  // namespace kestrane::files
