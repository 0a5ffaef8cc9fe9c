// Extraction of a package archive (a zip file) into a directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

struct zip;  // libzip's archive handle (zip_t)

namespace kestrane::files {

// Extracts every entry of the zip archive at `archive` into `destination`, creating the
// destination (one level only) when it is missing. Stored and deflated entries, zip64 archives
// and permission bits recorded by Unix archivers are supported. Entries are streamed to disk in
// archive order; the first failure stops the extraction and entries already written stay.
// Nothing is ever written outside the destination: an entry whose name leads out of it is
// refused, and no symbolic link found inside the destination is followed.
Error unzipImpl(std::string_view context, const std::string& archive, const std::string& destination);
inline std::function<decltype(unzipImpl)> Unzip = unzipImpl;

// Extracts every entry of the open archive into the existing directory `destination`, as
// Unzip describes. The archive stays open.
Error processUnzip(std::string_view context, zip* archive, const std::string& destination);

}  // namespace kestrane::files
