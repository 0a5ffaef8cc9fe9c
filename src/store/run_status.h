// Two facts of a run that live in the status database: which manifest version is to be
// installed, and the program's run flag, which tells the agent core when the program is busy
// changing the agent core's own files (2, see store/core_files.h) and when the run is over (1).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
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
Result<InstallationStatus> getInstallationStatusImpl();
inline std::function<decltype(getInstallationStatusImpl)> GetInstallationStatus = getInstallationStatusImpl;

// The choice among several in-progress rows: the highest version read as an integer with its
// dots removed, the earlier row on a tie. Versions that are not such integers are logged and
// passed over; when no version reads as 1 or more the result is an empty record.
InstallationStatus ChooseActiveManifest(const std::vector<InstallationStatus>& records);

// Called with a row whose version is not a number, and the reason.
using NotANumberReport = std::function<void(const InstallationStatus& record, const Error& reason)>;

// The manifest version to install among the in-progress rows `inProgress`: none gives an empty
// record, one is taken as it is, and among several ChooseActiveManifest's choice,
// each version that is not a number going to `onNotANumber` instead of the log.
InstallationStatus ActiveManifest(const std::vector<InstallationStatus>& inProgress,
                                  const NotANumberReport& onNotANumber);

// Writes `value` to the run flag's row; the row missing is no error.
Error updateStatus(std::string_view context, std::int64_t value);

// Lowers the run flag (1) at the end of the run; one more try after 2 seconds, then only a log
// entry.
void markRunCompleteImpl(std::string_view context);
inline std::function<decltype(markRunCompleteImpl)> markRunComplete = markRunCompleteImpl;

}  // namespace kestrane::store
