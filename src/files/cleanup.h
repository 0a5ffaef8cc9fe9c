// Removal of the backup copies that earlier manifest versions left below the agent platform
// directory.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::files {

// When `directory` exists, removes every regular file below it whose name contains `extension`
// and whose full path contains "Ovandrelith". Links to directories are not followed and no
// directory is visited twice. Every failure is logged and skipped.
void DeleteFileWithSpecificExtension(std::string_view context, const std::string& directory,
                                     std::string_view extension);

// As DeleteFileWithSpecificExtension, but files whose name contains `version` are kept.
void DeleteManifestVersionSpecificBackup(std::string_view context, const std::string& directory,
                                         std::string_view extension, std::string_view version);

// Removes the ".BK" copies below the agent platform directory (the "Ovandrelith" directory
// above `programDirectory`, the program's own), keeping those whose name contains `version`
// when it is not empty. Fails only with "Ovandrelith directory path is empty" when there is no
// such directory.
Error ClearOldBackupFile(std::string_view context, std::string_view version, const std::string& programDirectory);

}  // namespace kestrane::files
