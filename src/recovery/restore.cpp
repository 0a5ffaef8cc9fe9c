/*
 * Undoes a package's recorded effects in four passes: service actions, newly created files, backup
 * copies and renames. service replays each entry of Services in reverse through the manifest's
 * Service operator; newFiles deletes the paths in NewFiles; backup and renameFile move the NewName
 * of every Backups or Renames record back to its OldName. No pass stops on a failure: each logs it
 * and returns it in a list, and restoreImpl folds all the lists, in pass order, into one error
 * through combineErrors.
 */
#include "recovery/restore.h"

#include <memory>

#include "common/log/log.h"
#include "files/file_ops.h"
#include "operators/select/select.h"
#include "recovery/restore_point/restore_point.h"

namespace kestrane::recovery {
namespace {

// The action that undoes a recorded service action.
std::string ReverseAction(std::string_view action) {
  // Only "Stop" and "Start" are swapped; any other action gives "unknown", which is passed to the
  // Service operator as it is.
  if (action == "Stop") return "Start";
  if (action == "Start") return "Stop";
  return "unknown";
}

// Runs the Service operation that sets `name` to `action`.
Error RunServiceAction(std::string_view context, const std::string& base, const manifest::PackageManifest& manifest,
                       const std::string& manifestPath, store::PackageInstallationStatus& status,
                       const std::string& name, const std::string& action) {
  manifest::Operation operation;
  operation.Type = "Service";
  operation.Name = name;
  operation.Action = action;
  // The operator is chosen by the manifest's version, so the service is set back the way that
  // manifest version handles services.
  std::unique_ptr<operators::Operator> op =
      operators::GetOperator(manifest.ManifestVersion, "Service", std::move(operation), manifestPath, &status);
  if (op == nullptr) return Errorf("no operator for services");
  return op->Process(context, base).err;
}

// Renames every record's NewName back to its OldName; `failure` words the error of a record
// and `code` its log line.
std::vector<Error> MoveBack(std::string_view context, const std::vector<BackupFile>& records,
                            std::string_view failure, std::string_view code) {
  std::vector<Error> failures;
  for (const BackupFile& record : records) {
    log::Get().Info(context, "Restore: File move from %s to %s", record.NewName, record.OldName);
    Error err = files::RenameFile(context, record.NewName, record.OldName);
    if (!err) continue;
    // failure is a format string that takes NewName, OldName and the error, in that order.
    failures.push_back(Errorf(failure, record.NewName, record.OldName, err));
    log::Get().Error(context, code, "%s: File move from %s to %s : Error : %v", code, record.NewName, record.OldName,
                     err);
  }
  return failures;
}

}  // namespace

std::vector<Error> service(std::string_view context, const std::string& base,
                           const manifest::PackageManifest& manifest, const std::string& manifestPath,
                           const store::PackageInstallationStatus& status) {
  std::vector<Error> failures;
  // Reverse order undoes the last action first: a recorded Stop followed by Start is undone by
  // Stop, then Start.
  for (auto record = Services.rbegin(); record != Services.rend(); ++record) {
    const std::string reverse = ReverseAction(record->Action);
    log::Get().Info(context, "Restore: Service %s to %s", record->Name, reverse);
    // RunServiceAction needs a status it can modify, and status is const here, so each call gets a
    // fresh copy.
    store::PackageInstallationStatus copy = status;
    Error err = RunServiceAction(context, base, manifest, manifestPath, copy, record->Name, reverse);
    if (!err) continue;
    failures.push_back(Errorf("%s : Failed to restore %s service and Action %s, Error : %+v", "KSRestoreError",
                              record->Name, reverse, err));
    log::Get().Error(context, "KSRestoreError", "%s: Error in restoring service %s to %s, %v", "KSRestoreError",
                     record->Name, reverse, err);
  }
  return failures;
}

std::vector<Error> newFiles(std::string_view context) {
  std::vector<Error> failures;
  for (const std::string& path : NewFiles) {
    log::Get().Info(context, "File deleted %s", path);
    Error err = files::RemoveFile(context, path);
    if (!err) continue;
    failures.push_back(Errorf("Restore Fail: Unable to delete %s : Error : %v", path, err));
    // A failed deletion is logged at Info level, unlike the other passes, which log failures as
    // errors.
    log::Get().Info(context, "Restore: Unable to delete %s : Error : %v", path, err);
  }
  return failures;
}

std::vector<Error> backup(std::string_view context) {
  return MoveBack(context, Backups, "Restore Fail: File move from %s to %s : Error : %v", "KSRestoreMoveFileError");
}

std::vector<Error> renameFile(std::string_view context) {
  return MoveBack(context, Renames, "RESTORE Fail: File move from %s to %s : Error : %v", "KSRestoreRenameFileError");
}

Error combineErrors(const std::vector<Error>& errors, Error kept) {
  for (const Error& err : errors) {
    // The first error becomes kept as it is; each later one wraps kept and itself. With no earlier
    // error, {a, b} gives a, then one error holding a and b.
    kept = kept ? Errorf("%s: %+v \n\n %+v", "KSRestoreError", kept, err) : err;
  }
  return kept;
}

Error restoreImpl(std::string_view context, const std::string& base, const manifest::PackageManifest& manifest,
                  const std::string& manifestPath, const store::PackageInstallationStatus& status) {
  log::Get().Info(context, "Restore : Restore package %s", manifest.Name);
  // Services are set back before any file is touched, and deletions come before backups and
  // renames move files back.
  Error kept;
  kept = combineErrors(service(context, base, manifest, manifestPath, status), kept);
  kept = combineErrors(newFiles(context), kept);
  kept = combineErrors(backup(context), kept);
  kept = combineErrors(renameFile(context), kept);
  return kept;
}

}  // namespace kestrane::recovery
