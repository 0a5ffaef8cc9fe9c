/*
 * Raises the run flag at most once per process when an operation touches one of the core files, by
 * writing kRunChangingCoreFiles through updateStatus. A file-level flag, set only after a
 * successful write, makes later calls return without touching the database.
 */
#include "store/core_files.h"

#include "common/log/log.h"
#include "store/run_status.h"

namespace kestrane::store {
namespace {

// Set after the first successful write of the busy mark; never cleared during a run.
bool coreFileMarked = false;

}  // namespace

Error markInProgressIfCoreFileImpl(std::string_view context, const model::Operation& operation,
                                   const std::vector<std::string>& coreFiles) {
  if (coreFileMarked) return nullptr;
  bool touchesCoreFile = false;
  for (const std::string& fragment : coreFiles) {
    // A plain substring match on either field; an empty fragment matches every operation.
    if (operation.Name.find(fragment) != std::string::npos ||
        operation.InstallationPath.find(fragment) != std::string::npos) {
      touchesCoreFile = true;
      break;
    }
  }
  if (!touchesCoreFile) return nullptr;
  log::Get().Info(context, "Updating status in sqlite -> Inprogress");
  if (Error err = updateStatus(context, kRunChangingCoreFiles))
    return Errorf("%s : %v", "KSProcessIfCoreFileUpdateError", err);
  // Set only after the write succeeds, so a failed write is tried again on the next matching
  // operation.
  coreFileMarked = true;
  return nullptr;
}

bool CoreFileMarked() { return coreFileMarked; }

void ResetCoreFileMarkedForTest() { coreFileMarked = false; }

}  // namespace kestrane::store
