// File-system operations that the rest of the program calls instead of the operating system.
// They are what LocalFileSystem does (file_system.h); code that a test must be able to make
// fail takes a FileSystem and calls through it instead.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::files {

// "DIRECTORY", "REGULAR", or empty for anything else (a device, pipe or socket).
using FileType = std::string;
inline constexpr std::string_view kDirectory = "DIRECTORY";
inline constexpr std::string_view kRegular = "REGULAR";

// Copies the bytes of `source` to `destination`, creating it with the source's permission bits
// or truncating it when it exists (its bits then stay). Ownership and times are not copied.
// Errors carry the "FileSystem | FileNotFound|Diskfull | KSFileCopyError" categories; failed
// closes are logged and do not change the result.
Error CopyFile(std::string_view context, const std::string& source, const std::string& destination);

// Removes `path` and everything below it; symbolic links are removed, never followed. A path
// that does not exist is logged as an error and is no failure.
Error RemoveFile(std::string_view context, const std::string& path);

// Renames `from` to `to` (replacing `to` when it is a file).
Error RenameFile(std::string_view context, const std::string& from, const std::string& to);

// False only when the system reports that `path` does not exist; any other failure to read its
// status counts as existing. Follows symbolic links.
bool FileExists(const std::string& path);

// Creates `path` and its missing parents with mode 0777 (before the umask). An existing
// directory is no error; an existing non-directory is.
Error CreateDirectory(const std::string& path);

// The type of `path`, following links. A status that cannot be read gives the error
// "KSCheckFileTypeError : <cause>".
Result<FileType> GetFileType(const std::string& path);

}  // namespace kestrane::files
