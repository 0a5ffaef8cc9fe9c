// Removal of the backup copies that earlier manifest versions left below the agent platform
// directory, and the lookup of that directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::files {

// The nearest directory named `name` at or above the parent directory of `path`, found by
// walking the elements of that parent from the last to the first; empty when none matches or
// `path` is empty. Purely lexical: "/opt/Ovandrelith/kestrane" and "Ovandrelith" give
// "/opt/Ovandrelith".
std::string GetDirectoryPath(std::string_view path, std::string_view name);

// The directory of the program path the process was started with (start-up's ServiceInit),
// made absolute; before start-up records it, the directory that holds the running program
// (resolved through /proc/self/exe). Empty when neither can be read.
std::string executableDirectoryImpl();
inline std::function<decltype(executableDirectoryImpl)> ExecutableDirectory = executableDirectoryImpl;

// When `directory` exists, removes every regular file below it whose name contains `extension`
// and whose full path contains "Ovandrelith". Links to directories are not followed and no
// directory is visited twice. Every failure is logged and skipped.
void DeleteFileWithSpecificExtension(std::string_view context, const std::string& directory,
                                     std::string_view extension);

// As DeleteFileWithSpecificExtension, but files whose name contains `version` are kept.
void DeleteManifestVersionSpecificBackup(std::string_view context, const std::string& directory,
                                         std::string_view extension, std::string_view version);

// Removes the ".BK" copies below the agent platform directory (the "Ovandrelith" directory
// above the program's), keeping those whose name contains `version` when it is not empty.
// Fails only with "Ovandrelith directory path is empty" when there is no such directory.
Error clearOldBackupFileImpl(std::string_view context, std::string_view version);
inline std::function<decltype(clearOldBackupFileImpl)> ClearOldBackupFile = clearOldBackupFileImpl;

}  // namespace kestrane::files
