// The actions of the File operator. Add and Rename are plain functions; Execute and Download,
// which tests stand in for, are replaceable function objects.
//
// Add and Rename live here, Execute in execute.h. Download and WebFunction (download_action.h)
// need the HTTP clients and the crypto manager: the program entry binds their slot
// (main/wiring.cpp); unbound, it fails with a clear error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "model/manifest.h"
#include "operators/file/execute.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::operators {

// Where an operation's `name` lies on the endpoint: `agentRoot`/InstallationPath/`name`.
std::string InstalledPath(const std::string& agentRoot, const model::Operation& operation, const std::string& name);

// Copies `manifestPath`/Name to InstalledPath(Name), creating the missing directories first.
// A Name that ends in a separator only creates the directory. Failures are
// "FileSystem | Diskfull | ..." texts.
Error AddAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation,
                const std::string& manifestPath);

// Renames InstalledPath(Name) to InstalledPath(NewFileName).
Error RenameAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation);

// Runs `manifestPath`/Name as an installer (execute.h) within the run's time limit. `status` is
// the package's record that manifest processing holds (null when there is none); the
// installer's variables are added to it.
inline std::function<decltype(executeActionImpl)> ExecuteAction = executeActionImpl;

// Downloads a file or calls a web function (actions "Download" and "WebFunction") for the run
// `run`. Unbound, the slot fails with "File action <action> is not available in this build".
Error downloadActionUnavailable(std::string_view transactionID, const settings::RunValues& run,
                                const model::Operation& operation);
inline std::function<decltype(downloadActionUnavailable)> DownloadAction = downloadActionUnavailable;

}  // namespace kestrane::operators
