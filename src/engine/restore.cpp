#include "engine/restore.h"

#include <memory>
#include <vector>

#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "files/file_ops.h"
#include "operators/select.h"
#include "recovery/restore_point.h"

namespace kestrane::engine {
namespace {

// The action that undoes a recorded service action.
std::string ReverseAction(std::string_view action) {
  if (action == "Stop") return "Start";
  if (action == "Start") return "Stop";
  return "unknown";
}

// Runs the Service operation that sets `name` to `action`.
Error RunServiceAction(std::string_view context, const std::string& base, const model::PackageManifest& manifest,
                       const std::string& manifestPath, store::PackageInstallationStatus& status,
                       const std::string& name, const std::string& action) {
  model::Operation operation;
  operation.Type = "Service";
  operation.Name = name;
  operation.Action = action;
  std::unique_ptr<operators::Operator> op =
      operators::GetOperator(manifest.ManifestVersion, "Service", std::move(operation), manifestPath, &status);
  if (op == nullptr) return Errorf("no operator for services");
  return op->Process(context, base).err;
}

// Renames every record's NewName back to its OldName, in the order given; `failure` words the
// error of a record and `code` its log line.
template <class Records>
std::vector<Error> MoveBack(std::string_view context, const Records& records, std::string_view failure,
                            std::string_view code) {
  std::vector<Error> failures;
  for (const recovery::BackupFile& record : records) {
    log::Get().Info(context, "Restore: File move from %s to %s", record.NewName, record.OldName);
    KESTRANE_CRASH_POINT("rollback: before a move back");
    Error err = files::RenameFile(context, record.NewName, record.OldName);
    if (!err) continue;
    failures.push_back(Errorf(failure, record.NewName, record.OldName, err));
    log::Get().Error(context, code, "%s: File move from %s to %s : Error : %v", code, record.NewName, record.OldName,
                     err);
  }
  return failures;
}

}  // namespace

std::vector<Error> restoreServices(std::string_view context, const std::string& base,
                                   const model::PackageManifest& manifest, const std::string& manifestPath,
                                   const store::PackageInstallationStatus& status) {
  std::vector<Error> failures;
  for (auto record = recovery::Services.rbegin(); record != recovery::Services.rend(); ++record) {
    const std::string reverse = ReverseAction(record->Action);
    log::Get().Info(context, "Restore: Service %s to %s", record->Name, reverse);
    store::PackageInstallationStatus copy = status;
    KESTRANE_CRASH_POINT("rollback: before a service is reversed");
    Error err = RunServiceAction(context, base, manifest, manifestPath, copy, record->Name, reverse);
    if (!err) continue;
    failures.push_back(Errorf("%s : Failed to restore %s service and Action %s, Error : %+v", "KSRestoreError",
                              record->Name, reverse, err));
    log::Get().Error(context, "KSRestoreError", "%s: Error in restoring service %s to %s, %v", "KSRestoreError",
                     record->Name, reverse, err);
  }
  return failures;
}

std::vector<Error> removeNewFiles(std::string_view context) {
  std::vector<Error> failures;
  for (const std::string& path : recovery::NewFiles) {
    log::Get().Info(context, "File deleted %s", path);
    KESTRANE_CRASH_POINT("rollback: before a new file is deleted");
    Error err = files::RemoveFile(context, path);
    if (!err) continue;
    failures.push_back(Errorf("Restore Fail: Unable to delete %s : Error : %v", path, err));
    log::Get().Info(context, "Restore: Unable to delete %s : Error : %v", path, err);
  }
  return failures;
}

std::vector<Error> restoreBackups(std::string_view context) {
  std::vector<recovery::BackupFile> records;
  for (const recovery::BackupFile& record : recovery::Backups) {
    if (!recovery::IsOwnFile(record.OldName)) {
      records.push_back(record);
      continue;
    }
    log::Get().Info(context, "Restore: Skipping %s: the program's own files are never moved back", record.OldName);
  }
  return MoveBack(context, records, "Restore Fail: File move from %s to %s : Error : %v", "KSRestoreMoveFileError");
}

std::vector<Error> undoRenames(std::string_view context) {
  // Last first: a file renamed twice goes back through the name it had in between.
  const std::vector<recovery::BackupFile> lastFirst(recovery::Renames.rbegin(), recovery::Renames.rend());
  return MoveBack(context, lastFirst,
                  "RESTORE Fail: File move from %s to %s : Error : %v",
                  "KSRestoreRenameFileError");
}

Error combineErrors(const std::vector<Error>& errors, Error kept) {
  for (const Error& err : errors) {
    kept = kept ? Errorf("%s: %+v \n\n %+v", "KSRestoreError", kept, err) : err;
  }
  return kept;
}

Error restoreImpl(std::string_view context, const std::string& base, const model::PackageManifest& manifest,
                  const std::string& manifestPath, const store::PackageInstallationStatus& status) {
  log::Get().Info(context, "Restore : Restore package %s", manifest.Name);
  Error kept;
  // The reverse of how things were done: a file renamed into a new folder comes back before
  // the folder goes, a new file renamed over a saved one frees the name before the copy moves
  // back, and the services start again only on the restored files.
  kept = combineErrors(undoRenames(context), kept);
  kept = combineErrors(removeNewFiles(context), kept);
  kept = combineErrors(restoreBackups(context), kept);
  kept = combineErrors(restoreServices(context, base, manifest, manifestPath, status), kept);
  KESTRANE_CRASH_POINT("rollback: done");
  return kept;
}

}  // namespace kestrane::engine
