// File-system operations that the rest of the program calls instead of the operating system.
// Each is a replaceable function object; callers always call through the variable so that a
// test (or a dry run) can substitute any one of them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::files {

// "DIRECTORY", "REGULAR", or empty for anything else (a device, pipe or socket).
using FileType = std::string;
inline constexpr std::string_view kDirectory = "DIRECTORY";
inline constexpr std::string_view kRegular = "REGULAR";

// The text that marks backup copies. Start-up sets it to "." + manifest version + ".BK" before
// any backup is taken; the clean-up matches on ".BK" alone.
inline constexpr std::string_view kDefaultBackupSuffix = ".BK";
inline std::string backupSuffix{kDefaultBackupSuffix};

// Copies the bytes of `source` to `destination`, creating it with the source's permission bits
// or truncating it when it exists (its bits then stay). Ownership and times are not copied.
// Errors carry the "FileSystem | FileNotFound|Diskfull | KSFileCopyError" categories; failed
// closes are logged and do not change the result.
Error copyFileImpl(std::string_view context, const std::string& source, const std::string& destination);
inline std::function<decltype(copyFileImpl)> CopyFile = copyFileImpl;

// Removes `path` and everything below it; symbolic links are removed, never followed. A path
// that does not exist is logged as an error and is no failure.
Error removeFileImpl(std::string_view context, const std::string& path);
inline std::function<decltype(removeFileImpl)> RemoveFile = removeFileImpl;

// Renames `from` to `to` (replacing `to` when it is a file).
Error renameFileImpl(std::string_view context, const std::string& from, const std::string& to);
inline std::function<decltype(renameFileImpl)> RenameFile = renameFileImpl;

// False only when the system reports that `path` does not exist; any other failure to read its
// status counts as existing. Follows symbolic links.
bool fileExistsImpl(const std::string& path);
inline std::function<decltype(fileExistsImpl)> FileExists = fileExistsImpl;

// Creates `path` and its missing parents with mode 0777 (before the umask). An existing
// directory is no error; an existing non-directory is.
Error createDirectoryImpl(const std::string& path);
inline std::function<decltype(createDirectoryImpl)> CreateDirectory = createDirectoryImpl;

// The type of `path`, following links. A status that cannot be read gives the error
// "KSCheckFileTypeError : <cause>".
Result<FileType> getFileTypeImpl(const std::string& path);
inline std::function<decltype(getFileTypeImpl)> GetFileType = getFileTypeImpl;

}  // namespace kestrane::files
