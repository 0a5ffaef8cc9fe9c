#include "engine/restore.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "files/file_ops.h"
#include "files/path.h"
#include "operators/select.h"
#include "recovery/restore_point.h"

namespace kestrane::engine {
namespace {

// Whether anything is at `path`; a link counts, wherever it leads.
bool Present(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The action that undoes a recorded service action.
std::string ReverseAction(std::string_view action) {
  if (action == "Stop") return "Start";
  if (action == "Start") return "Stop";
  return "unknown";
}

// Runs the Service operation that sets `name` to `action`.
Error RunServiceAction(operators::OperatorFactory& operators, std::string_view context, const settings::RunValues& run,
                       const model::PackageManifest& manifest,
                       const std::string& manifestPath, store::PackageInstallationStatus& status,
                       const std::string& name, const std::string& action) {
  model::Operation operation;
  operation.Type = "Service";
  operation.Name = name;
  operation.Action = action;
  std::unique_ptr<operators::Operator> op =
      operators.NewOperator(manifest.ManifestVersion, "Service", std::move(operation), manifestPath, &status, nullptr,
                            nullptr);
  if (op == nullptr) return Errorf("no operator for services");
  return op->Process(context, run).err;
}

// Whether `path` lies inside a path that the changes created, and that their undo deletes.
bool InsideCreatedPath(const std::string& path, const std::vector<recovery::Change>& changes) {
  for (const recovery::Change& change : changes) {
    if (!change.IsRename() && files::IsWithin(change.Path, path)) return true;
  }
  return false;
}

// Moves a renamed file back, unless the rename is not there to undo.
Error UndoRename(files::FileSystem& fileSystem, std::string_view context, const recovery::Change& rename) {
  log::Get().Info(context, "Restore: File move from %s to %s", rename.RenamedTo, rename.Path);
  KESTRANE_CRASH_POINT("rollback: before a move back");
  if (!Present(rename.RenamedTo)) {
    log::Get().Info(context, "Restore: %s is not there, nothing to move back", rename.RenamedTo);
    return nullptr;
  }
  if (Present(rename.Path)) {
    // The rename never happened (its destination was there before), or something made its
    // source again: moving over it would destroy a file.
    log::Get().Info(context, "Restore: %s is there, %s is not moved over it", rename.Path, rename.RenamedTo);
    return nullptr;
  }
  Error err = fileSystem.RenameFile(context, rename.RenamedTo, rename.Path);
  if (!err) return nullptr;
  log::Get().Error(context, "KSRestoreRenameFileError", "%s: File move from %s to %s : Error : %v",
                   "KSRestoreRenameFileError", rename.RenamedTo, rename.Path, err);
  return Errorf("RESTORE Fail: File move from %s to %s : Error : %v", rename.RenamedTo, rename.Path, err);
}

// Deletes a path that the package created, with everything in it.
Error UndoCreation(files::FileSystem& fileSystem, std::string_view context, const std::string& path) {
  log::Get().Info(context, "File deleted %s", path);
  KESTRANE_CRASH_POINT("rollback: before a new file is deleted");
  if (!Present(path)) {
    log::Get().Info(context, "Restore: %s is not there, nothing to delete", path);
    return nullptr;
  }
  Error err = fileSystem.RemoveFile(context, path);
  if (!err) return nullptr;
  log::Get().Info(context, "Restore: Unable to delete %s : Error : %v", path, err);
  return Errorf("Restore Fail: Unable to delete %s : Error : %v", path, err);
}

// Moves a backup copy over the file it saved.
Error MoveCopyBack(files::FileSystem& fileSystem, std::string_view context, const recovery::BackupFile& backup) {
  log::Get().Info(context, "Restore: File move from %s to %s", backup.NewName, backup.OldName);
  KESTRANE_CRASH_POINT("rollback: before a move back");
  // A copy that a killed attempt had not finished writing.
  const std::string partial = backup.NewName + ".part";
  if (Present(partial)) fileSystem.RemoveFile(context, partial).Ignore();
  if (!Present(backup.NewName)) {
    log::Get().Info(context, "Restore: %s is not there, %s stays as it is", backup.NewName, backup.OldName);
    return nullptr;
  }
  Error err = fileSystem.RenameFile(context, backup.NewName, backup.OldName);
  if (!err) return nullptr;
  log::Get().Error(context, "KSRestoreMoveFileError", "%s: File move from %s to %s : Error : %v",
                   "KSRestoreMoveFileError", backup.NewName, backup.OldName, err);
  return Errorf("Restore Fail: File move from %s to %s : Error : %v", backup.NewName, backup.OldName, err);
}

}  // namespace

std::vector<Error> undoChanges(files::FileSystem& fileSystem, std::string_view context,
                               const std::vector<recovery::Change>& changes, std::vector<recovery::Change>& owed) {
  std::vector<Error> failures;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    if (change->IsRename() && !change->Undo && !InsideCreatedPath(change->RenamedTo, changes)) continue;
    Error err = change->IsRename() ? UndoRename(fileSystem, context, *change)
                                   : UndoCreation(fileSystem, context, change->Path);
    if (!err) continue;
    failures.push_back(err);
    owed.insert(owed.begin(), *change);
  }
  return failures;
}

std::vector<Error> restoreBackups(files::FileSystem& fileSystem, std::string_view context,
                                  const std::vector<recovery::BackupFile>& backups,
                                  std::vector<recovery::BackupFile>& owed) {
  std::vector<Error> failures;
  // Last first: a file saved by a dead attempt and again by this one gets the older copy last.
  for (auto backup = backups.rbegin(); backup != backups.rend(); ++backup) {
    if (recovery::IsOwnFile(backup->OldName)) {
      log::Get().Info(context, "Restore: Skipping %s: the program's own files are never moved back", backup->OldName);
      continue;
    }
    Error err = MoveCopyBack(fileSystem, context, *backup);
    if (!err) continue;
    failures.push_back(err);
    owed.insert(owed.begin(), *backup);
  }
  return failures;
}

std::vector<Error> restoreServices(operators::OperatorFactory& operators, std::string_view context,
                                   const settings::RunValues& run,
                                   const model::PackageManifest& manifest, const std::string& manifestPath,
                                   const store::PackageInstallationStatus& status,
                                   const std::vector<recovery::BackupServices>& services,
                                   std::vector<recovery::BackupServices>& owed) {
  std::vector<Error> failures;
  for (auto record = services.rbegin(); record != services.rend(); ++record) {
    const std::string reverse = ReverseAction(record->Action);
    log::Get().Info(context, "Restore: Service %s to %s", record->Name, reverse);
    store::PackageInstallationStatus copy = status;
    KESTRANE_CRASH_POINT("rollback: before a service is reversed");
    Error err = RunServiceAction(operators, context, run, manifest, manifestPath, copy, record->Name, reverse);
    if (!err) continue;
    failures.push_back(Errorf("%s : Failed to restore %s service and Action %s, Error : %+v", "KSRestoreError",
                              record->Name, reverse, err));
    log::Get().Error(context, "KSRestoreError", "%s: Error in restoring service %s to %s, %v", "KSRestoreError",
                     record->Name, reverse, err);
    owed.insert(owed.begin(), *record);
  }
  return failures;
}

Error combineErrors(const std::vector<Error>& errors, Error kept) {
  for (const Error& err : errors) {
    kept = kept ? Errorf("%s: %+v \n\n %+v", "KSRestoreError", kept, err) : err;
  }
  return kept;
}

Error Restore(files::FileSystem& fileSystem, operators::OperatorFactory& operators, std::string_view context,
              const settings::RunValues& run,
                  const model::PackageManifest& manifest, const std::string& manifestPath,
                  const store::PackageInstallationStatus& status,
                  const recovery::Records& records, recovery::Records* owed) {
  log::Get().Info(context, "Restore : Restore package %s", manifest.Name);
  recovery::Records left;
  Error kept;
  // The reverse of how things were done: a file renamed into a new folder comes back before
  // the folder goes, a new file renamed over a saved one frees the name before the copy moves
  // back, and the services start again only on the restored files.
  kept = combineErrors(undoChanges(fileSystem, context, records.changes, left.changes), kept);
  kept = combineErrors(restoreBackups(fileSystem, context, records.backups, left.backups), kept);
  kept = combineErrors(
      restoreServices(operators, context, run, manifest, manifestPath, status, records.services, left.services),
      kept);
  KESTRANE_CRASH_POINT("rollback: done");
  if (owed != nullptr) *owed = std::move(left);
  return kept;
}

}  // namespace kestrane::engine
