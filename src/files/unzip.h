// Extraction of a package archive (a zip file) into a directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "files/extracted_digests.h"
#include "files/file_system.h"

struct zip;  // libzip's archive handle (zip_t)

namespace kestrane::files {

// Extracts every entry of the zip archive at `archive` into `destination`, creating the
// destination (one level only) when it is missing. Stored and deflated entries, zip64 archives
// and permission bits recorded by Unix and macOS archivers are supported (set-user-ID and
// set-group-ID bits are dropped). An archive that is not a regular file, whose entries share
// bytes of the archive, or whose entries' declared sizes exceed `maxExtractedSize` (the
// configuration's MaxExtractedSizeInBytes; zero or less means settings::kDefaultMaxExtractedSize)
// or the free space less os::kSpaceReserve, is refused before anything is
// written, and an entry that inflates past its declared size fails. Entries are streamed to disk in
// archive order; the first failure stops the extraction and entries already written stay.
// Nothing is ever written outside the destination: an entry whose name leads out of it is
// refused, and no symbolic link found inside the destination is followed. `fileSystem` tells
// the free space. With `digests`, the SHA-256 digest of every file written is taken from the
// bytes as they are written (on a second thread) and recorded there.
Error Unzip(FileSystem& fileSystem, std::string_view context, const std::string& archive,
            const std::string& destination, std::int64_t maxExtractedSize, ExtractedDigests* digests = nullptr);

// The names of the archive's entries in archive order, as the archive records them (a name may
// come more than once). Reads the central directory only.
Result<std::vector<std::string>> ArchiveEntryNames(const std::string& archive);

// The folder a package archive is extracted into, and the extension it was cut from.
struct PackageDirectory {
  std::string dir;  // the archive path without its extension
  std::string ext;  // from the last "." of the last path element on; empty when there is none
};

// The package directory of an archive path: "/dl/pkg.v2.zip" gives "/dl/pkg.v2" and ".zip"; a
// path whose last element has no "." is its own package directory.
PackageDirectory packageDirectoryOf(std::string_view archive);

// Extracts every entry of the open archive into the existing directory `destination`, as
// Unzip describes. The archive stays open.
Error processUnzip(FileSystem& fileSystem, std::string_view context, zip* archive, const std::string& destination,
                   std::int64_t maxExtractedSize,
                   ExtractedDigests* digests = nullptr);

}  // namespace kestrane::files
