// The core-file policy: a package that touches one of the agent core's own files raises the run
// flag, so that the agent core knows the program is changing its files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "model/manifest.h"

namespace kestrane::store {

// Raises the run flag (2) the first time in the process that an operation's Name or
// InstallationPath contains one of `coreFiles`, the name fragments of the agent core's own files
// (the configuration's CoreFileList). A failed write is returned and tried again by the next
// such operation.
Error markInProgressIfCoreFileImpl(std::string_view context, const model::Operation& operation,
                                   const std::vector<std::string>& coreFiles);
inline std::function<decltype(markInProgressIfCoreFileImpl)> markInProgressIfCoreFile = markInProgressIfCoreFileImpl;

// True once the run flag was raised in this process.
bool CoreFileMarked();

// Tests only: forgets that the run flag was raised.
void ResetCoreFileMarkedForTest();

}  // namespace kestrane::store
