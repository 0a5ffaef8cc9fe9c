// Two facts of a run that live in the status database: which manifest version is to be
// installed, and the program's run flag, which tells the agent core when the program is busy
// changing the agent core's own files (2) and when the run is over (1).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "model/manifest.h"
#include "store/records.h"

namespace kestrane::store {

// Run-flag values.
inline constexpr std::int64_t kRunChangingCoreFiles = 2;
inline constexpr std::int64_t kRunComplete = 1;
// The run flag's row.
inline constexpr std::string_view kApplicationName = "Kestrane";

// The manifest version to install: the installation row in "INPROGRESS", the highest version
// when there are several, or an empty record (empty Version) when there is none. Errors:
// "Connection to sqlite failed : ..." and "Could not get packages to install. Err: ...".
Result<InstallationStatus> GetInstallationStatus();

// The choice among several in-progress rows: the highest version read as an integer with its
// dots removed, the earlier row on a tie. Versions that are not such integers are logged and
// passed over; when no version reads as 1 or more the result is an empty record.
InstallationStatus handleMoreThenOneActiveManifest(const std::vector<InstallationStatus>& records);

// Writes `value` to the run flag's row; the row missing is no error.
Error updateStatus(std::string_view context, std::int64_t value);

// Raises the run flag (2) the first time in the process that an operation's Name or
// InstallationPath contains one of the core-file fragments. A failed write is returned and
// tried again by the next such operation.
Error markInProgressIfCoreFileImpl(std::string_view context, const manifest::Operation& operation);
inline std::function<decltype(markInProgressIfCoreFileImpl)> markInProgressIfCoreFile = markInProgressIfCoreFileImpl;

// Lowers the run flag (1) at the end of the run; one more try after 2 seconds, then only a log
// entry.
void markRunCompleteImpl(std::string_view context);
inline std::function<decltype(markRunCompleteImpl)> markRunComplete = markRunCompleteImpl;

// The name fragments of the agent core's own files: the loaded configuration's CoreFileList,
// or its built-in default before the configuration is loaded.
std::vector<std::string> defaultCoreFileListImpl();
inline std::function<std::vector<std::string>()> CoreFileList = defaultCoreFileListImpl;

// True once the run flag was raised in this process.
bool CoreFileMarked();

// Tests only: forgets that the run flag was raised.
void ResetCoreFileMarkedForTest();

}  // namespace kestrane::store
