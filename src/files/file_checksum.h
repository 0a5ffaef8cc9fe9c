// Checksums and sizes of files on disk, for package files and installer-log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/checksum/checksum.h"
#include "files/extracted_digests.h"

namespace kestrane::files {

// Whether the file at `path` has the checksum `expected` under the type named `type_name`
// (empty means "MD5"; a name that is not MD5, SHA1 or SHA256 means no checksum, so the file is
// valid). An empty `expected` is valid without the file being touched. Errors carry the
// "KSChecksumValidationError" code with their categories. A SHA-256 digest that `extracted`
// still holds for the file is compared without reading the file.
checksum::Validation ValidateFileChecksum(const std::string& path, std::string_view expected,
                                          std::string_view type_name, const ExtractedDigests* extracted = nullptr);

// The lower-case hexadecimal MD5 digest of the file, or empty (after logging why) when it
// cannot be had.
std::string FileChecksum(std::string_view transaction_id, const std::string& path);

// The file's size in bytes from its metadata, or 0 (after logging why) when it cannot be read.
std::int64_t FileSize(std::string_view transaction_id, const std::string& path);

}  // namespace kestrane::files
