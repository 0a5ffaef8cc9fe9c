/*
 * Runs one Configuration operation. The delta file's checksum is checked first, then the mode
 * named by the action merges it into the target, and a failed merge either asks for rollback or is
 * logged and tolerated.
 */
#include "operators/config/config_operator.h"

#include "common/log/log.h"
#include "files/path.h"
#include "operators/config/config_checksum.h"
#include "operators/config/merge.h"

namespace kestrane::operators {

Outcome ConfigOperator::Process(std::string_view transactionID, const settings::RunValues& run) {
  log::Get().Info(transactionID, "Starting processing conf operator: %+v", *this);
  // A bad or unreadable checksum asks for rollback whatever restoreOnFailure says, before the
  // target is touched.
  if (Error invalid = CheckConfigChecksum(*this)) return {true, invalid};
  const Error err = handleOperation(run.agentRoot);
  if (!err) return {};
  if (WantsRestore(Operation, Status, run.config)) {
    return {true, Errorf("%s : Config operation failed. Error:- %v Operation: %+v", "KSConfigOperationError", err,
                         *this)};
  }
  log::Get().Error(transactionID, "KSConfigOperationError", "%s : Config operation failed. Error:- %v Operation: %+v",
                   "KSConfigOperationError", err, *this);
  // An empty outcome, as on success, lets the run go on.
  return {};
}

Error ConfigOperator::handleOperation(const std::string& agentRoot) const {
  // Built on the first call and shared by every later call; below, only which one to use is
  // chosen.
  static const ModeAdd add;
  static const ModeLess less;
  const IMergeMode* mode = nullptr;
  if (Operation.Action == kModeAdd) mode = &add;
  else if (Operation.Action == kModeRemove) mode = &less;
  else return Errorf("%s : Unsupported Action : %s", "KSConfigOperationError", Operation.Action);
  // Delta first, then target: ManifestPath/Name is merged into agentRoot/InstallationPath.
  return mode->MergeMaps(files::JoinPath(ManifestPath, Operation.Name),
                         files::JoinPath(agentRoot, Operation.InstallationPath));
}

}  // namespace kestrane::operators
