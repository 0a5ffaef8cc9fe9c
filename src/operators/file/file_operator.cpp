/*
 * Runs one File operation for a run. Process first checks the package copy's checksum for an Add,
 * or for an Execute that carries a hash. It then runs the action on a copy of the operator through
 * performAction and perform, which handle Add, Remove and Rename here and pass Execute, Download
 * and WebFunction to the shared FileActions. A failure becomes an Outcome: a checksum failure
 * always asks for rollback, a failed action asks as WantsRestore decides, and an exception asks
 * for none. Add and Rename write their restore-point record before they change anything.
 */
#include "operators/file/file_operator.h"

#include <execinfo.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>

#include "common/errors/caught.h"
#include "common/errors/exception.h"
#include "common/log/log.h"
#include "files/file_checksum.h"
#include "files/file_ops.h"
#include "files/path.h"
#include "operators/file/actions.h"
#include "operators/known_actions.h"
#include "settings/config.h"
#include "settings/run_values.h"

namespace kestrane::operators {
namespace {

// The catch-all guards of the operator: logs what escaped and turns it into an error. Must be
// called inside a catch handler.
Error Recovered(std::string_view transactionID) {
  // The caught value and the stack are read once, so the log line and the returned error carry the
  // same text.
  const std::string value = errors::CaughtValue();
  const std::string stack = errors::CallStack();
  log::Get().Error(transactionID, "KSProcessPackageError", "%s : Recovered Error : %v - Stack Trace : %v",
                   "KSProcessPackageError", value, stack);
  return Errorf("Error : %v, StackTrace : %s", value, stack);
}

}  // namespace

Outcome FileOperator::Process(std::string_view transactionID, const settings::RunValues& run) {
  try {
    log::Get().Info(transactionID, "Starting processing file operator: %+v", Operation);
    // An installer that carries a checksum is verified before it runs, like a file it adds.
    if (Operation.Action == "Add" || (Operation.Action == "Execute" && !Operation.FileHash.empty())) {
      // The file checked is the package's copy under ManifestPath, not its installed place, so it
      // is checked before any Add or Execute touches the endpoint.
      const checksum::Validation check = files::ValidateFileChecksum(
          files::JoinPath(ManifestPath, Operation.Name), Operation.FileHash, Operation.FileHashType, Digests);
      // check.error means the checksum could not be computed at all, while check.valid false means
      // a mismatch; both ask for rollback.
      if (check.error) {
        return {true, errors::Categorized(errors::Category::kDownload, errors::SubCategory::kChecksumValidationFailed,
                                          "KSFileOperationChecksumError",
                                          "%s | %s | %s : Error while validating Checksum for operation: %+v, Error : %v",
                                          Operation, check.error)};
      }
      if (!check.valid) {
        return {true, errors::Categorized(errors::Category::kDownload, errors::SubCategory::kChecksumValidationFailed,
                                          "KSFileOperationChecksumError",
                                          "%s | %s | %s : Checksum invalid for file operation: %+v", Operation)};
      }
    }
    // The action runs on a copy, so member changes made during it do not stay in *this; the
    // pointers and actions_ still reach the same status, restore point, digests and actions.
    FileOperator copy = *this;
    Error err = copy.performAction(transactionID, run);
    if (!err) return {};
    const bool restore = WantsRestore(Operation, Status, run.config);
    return {restore, Errorf("%s : File operation failed. Error:- %v Operation: %+v", "KSFileOperationError", err,
                            Operation)};
  } catch (...) {
    // Unlike a failed action, an exception escaping here asks for no rollback.
    return {false, Recovered(transactionID)};
  }
}

Error FileOperator::performAction(std::string_view transactionID, const settings::RunValues& run) {
  try {
    // Because this catch turns an exception from an action into an ordinary error, Process sends
    // it down the WantsRestore path instead of its own no-rollback handler.
    return perform(transactionID, run);
  } catch (...) {
    return Recovered(transactionID);
  }
}

Error FileOperator::perform(std::string_view transactionID, const settings::RunValues& run) {
  const std::optional<FileAction> action = FindFileAction(Operation.Action);
  if (!action) {
    return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational, "KSFileOperationError",
                               "%s | %s | %s : Unsupported action : %s for File Operation", Operation.Action);
  }
  // Download and WebFunction share one handler, and DownloadAction separates them by the action's
  // name.
  switch (*action) {
    case FileAction::kAdd:
      return add(transactionID, run.agentRoot);
    case FileAction::kRemove:
      return remove(transactionID, run.agentRoot);
    case FileAction::kRename:
      return rename(transactionID, run);
    case FileAction::kExecute:
      return actions_.Execute(transactionID, Operation, ManifestPath, Status, run.config.FileExecutionTimeoutInSeconds);
    case FileAction::kDownload:
    case FileAction::kWebFunction:
      return actions_.Download(transactionID, run, Operation);
  }
  return nullptr;  // every action is handled above
}

Error FileOperator::add(std::string_view transactionID, const std::string& agentRoot) {
  // The path is recorded before AddAction runs; a failed record returns at once, so no file is
  // added that a rollback would not know about.
  if (RestorePoint != nullptr) {
    if (Error err = RestorePoint->AddingPath(InstalledPath(agentRoot, Operation, Operation.Name))) return err;
  }
  return AddAction(transactionID, agentRoot, Operation, ManifestPath);
}

// A Remove whose name and installation path are empty, or climb with "..", would take the
// whole agent with it; such a target is refused rather than removed.
Error FileOperator::remove(std::string_view transactionID, const std::string& agentRoot) {
  const std::string target = InstalledPath(agentRoot, Operation, Operation.Name);
  // Both sides are made absolute and lexically normal, so ".." segments and a relative agent root
  // are compared in one form.
  const std::string absoluteTarget = std::filesystem::absolute(target).lexically_normal().string();
  const std::string absoluteRoot = std::filesystem::absolute(agentRoot).lexically_normal().string();
  // The target is refused when the comparison finds the agent root lying within it, and then
  // nothing is deleted.
  if (files::IsWithin(files::CleanPath(absoluteTarget), files::CleanPath(absoluteRoot))) {
    return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational, "KSFileDeleteError",
                               "%s | %s | %s : Refusing to remove %s, it holds the agent root directory %s", target,
                               agentRoot);
  }
  return files::RemoveFile(transactionID, target);
}

Error FileOperator::rename(std::string_view transactionID, const settings::RunValues& run) {
  const std::string& agentRoot = run.agentRoot;
  const std::string source = InstalledPath(agentRoot, Operation, Operation.Name);
  // Without AssertSrcFileExist a missing source counts as done; with it, the missing source
  // reaches RenameAction and fails there.
  if (!Operation.AssertSrcFileExist && !files::FileExists(source)) {
    log::Get().Debug(transactionID, "Rename source %s does not exist, nothing to rename", source);
    return nullptr;
  }
  // Every rename is recorded, also one that asks for no undo: a rollback that deletes a folder
  // the package made must first bring back a file renamed into it.
  if (RestorePoint != nullptr) {
    const std::string destination = InstalledPath(agentRoot, Operation, Operation.NewFileName);
    // The undo wish travels as a flag with the record, and a record that cannot be written stops
    // the rename before it starts.
    if (Error err = RestorePoint->Renaming(source, destination, WantsRestore(Operation, Status, run.config))) return err;
  }
  return RenameAction(transactionID, agentRoot, Operation);
}

}  // namespace kestrane::operators
