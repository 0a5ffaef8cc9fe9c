// The steps of one package: read, validate, back up, run the operations, finalise, and the
// status writes and the guard around them all.
#include <cstdint>
#include <exception>
#include <utility>

#include "common/crash/crash_point.h"
#include "common/clock/clock.h"
#include "common/errors/caught.h"
#include "common/errors/codes.h"
#include "common/errors/exception.h"
#include "common/json/json_file.h"
#include "common/log/log.h"
#include "files/path.h"
#include "engine/processing.h"
#include "engine/validator.h"
#include "engine/restore.h"
#include "store/retry.h"
#include "store/session.h"
#include "store/sqlite_service.h"

namespace kestrane::engine {

Result<PackageManifest> ReadPackageManifest(const std::string& path) {
  PackageManifest manifest;
  // The reader fills a default-constructed manifest; on failure its coded error is returned as it
  // is, and whatever was partly filled is dropped.
  if (Error err = json::FactoryJSONImpl().GetDeserializerJSON().ReadFile(&manifest, path)) return err;
  return manifest;
}

Result<PackageManifest> DecodePackageManifest(std::string_view bytes) {
  PackageManifest manifest;
  // Uses the same deserializer as ReadPackageManifest, so a byte buffer and a file with the same
  // content give the same manifest or the same coded error.
  if (Error err = json::FactoryJSONImpl().GetDeserializerJSON().ReadString(&manifest, bytes)) return err;
  return manifest;
}

std::unique_ptr<Service> ProcessingSteps::GetManifestService(const std::string& manifestFile,
                                                             const std::string& manifestPath,
                                                             const store::PackageInstallationStatus& status,
                                                             recovery::Journal* journal,
                                                             files::FileSystem& fileSystem,
                                                             const files::ExtractedDigests* digests) {
  // The service keeps a reference to `*this`, so when this runs on a ProcessingStepsWrapper its
  // operations, rollback and trace go through the wrapper's overrides. The endpoint's OS is read
  // anew on each call.
  return std::make_unique<ManifestService>(manifestFile, manifestPath, status, ReadOSInfo(), journal, fileSystem,
                                           *this, digests);
}

Result<PackageManifest> ProgramProcessingSteps::ReadPackageManifest(const std::string& path) {
  // The `engine::` qualification is needed: unqualified, the name would find this member and call
  // it again without end.
  return engine::ReadPackageManifest(path);
}

Error ProgramProcessingSteps::Restore(files::FileSystem& fileSystem, operators::OperatorFactory& operators,
                                      std::string_view context, const settings::RunValues& run,
                                      const PackageManifest& manifest, const std::string& manifestPath,
                                      const store::PackageInstallationStatus& status,
                                      const recovery::Records& records, recovery::Records* owed) {
  // Forwards unchanged to the free Restore, which fills `owed` with what it could not undo.
  return engine::Restore(fileSystem, operators, context, run, manifest, manifestPath, status, records, owed);
}

void ProgramProcessingSteps::PrintConfigLogs(std::string_view label, std::string_view transactionID,
                                             const std::string& agentRoot) {
  engine::PrintConfigLogs(label, transactionID, agentRoot);
}

// Members are initialised in declaration order, and restorePoint_ gets the same file system and
// journal the service uses. Only the last element of `manifestFile` is kept, while `manifestPath`
// and `status` are moved in.
ManifestService::ManifestService(std::string manifestFile, std::string manifestPath,
                                 store::PackageInstallationStatus status, OS endpoint, recovery::Journal* journal,
                                 files::FileSystem& fileSystem, ProcessingSteps& steps,
                                 const files::ExtractedDigests* digests)
    : fileSystem_(fileSystem),
      steps_(steps),
      manifestFile_(files::BaseName(manifestFile)),
      manifestPath_(std::move(manifestPath)),
      status_(std::move(status)),
      endpoint_(std::move(endpoint)),
      restorePoint_(fileSystem, journal),
      digests_(digests) {}

// After a throw, `result` keeps its default empty error, so the caller sees success. The failure
// reaches the status row through recover.
Error ManifestService::Process(std::string_view transactionID, const settings::RunValues& run) {
  Error result;
  try {
    result = processSteps(transactionID, run);
  } catch (...) {
    // Both texts are taken inside the handler and passed to recover as plain strings.
    const std::string failure = errors::CaughtValue();
    const std::string stack = errors::CallStack();
    try {
      recover(transactionID, run, failure, stack);
    } catch (...) {
      // The recovery failed the same way: the status written so far stands, and the journal
      // stays for the next run to roll the package back.
      log::Get().Error(transactionID, "KSProcessRecoverError", "%s : Recovery of %s failed : Error : %v",
                       "KSProcessRecoverError", packageName(), errors::CaughtValue());
    }
  }
  // A package refused before its first operation changed nothing.
  if (!settled_ && !operationsStarted_) settled(transactionID, restorePoint_.Abandon(transactionID));
  return result;
}

// The steps run in a fixed order: read, validate, back up, operate, finalise. Every early return
// comes before operationsStarted_ is set, so Process abandons the restore point for them.
Error ManifestService::processSteps(std::string_view transactionID, const settings::RunValues& run) {
  log::Get().Info(transactionID, "Processing manifest : %s at path : %s", manifestFile_, manifestPath_);

  // manifestFile_ holds only a base name, so the manifest is always looked for directly inside the
  // package directory.
  Result<PackageManifest> read = steps_.ReadPackageManifest(files::JoinPath(manifestPath_, manifestFile_));
  if (!read.ok()) {
    // The deserializer's coded error picks the category and subcategory, so a missing file and
    // malformed JSON can be reported differently.
    const auto [category, sub] = json::DetermineJsonDeserializeErrors(read.error());
    Error err = errors::Categorized(category, sub, "KSManifestDeserializeError",
                                    "%s | %s | %s : Failed to deserialize package manifest %s; Err := %+v",
                                    manifestFile_, read.error());
    log::Get().Error(transactionID, "KSManifestDeserializeError", "%v", err);
    // failureStatus picks the install or the uninstall failure from the row's operation.
    updatePackageStatus(transactionID, "KSManifestDeserializeError", err, failureStatus());
    return err;
  }
  manifest_ = std::move(read).value();
  // From here packageName reports the manifest's name rather than the row's.
  manifestRead_ = true;

  if (Error invalid = ValidateManifest(transactionID, run.agentRoot, endpoint_, manifest_)) {
    Error err = errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational,
                                    "KSManifestValidationError",
                                    "%s | %s | %s : Validation failed for package manifest %s; Err := %+v",
                                    manifestFile_, invalid);
    log::Get().Error(transactionID, "KSManifestValidationError", "%v", err);
    // A manifest that fails validation gets kInvalid, not the install or uninstall failure status.
    updatePackageStatus(transactionID, "KSManifestValidationError", err, store::kInvalid);
    return err;
  }

  steps_.PrintConfigLogs("Before Backup Perform", transactionID, run.agentRoot);
  if (Error backup = restorePoint_.Create(transactionID, run.agentRoot, manifest_.Backup, run.backupSuffix)) {
    const Error text = Errorf("%s : Backup failed for package manifest %s; Error := %+v", "KSManifestBackupError",
                              manifest_.Name, backup);
    log::Get().Error(transactionID, "KSManifestBackupError", "%s", text);
    updatePackageStatus(transactionID, "KSManifestBackupError", text, failureStatus());
    // The caller gets the backup's own error, while the status row gets the wrapped text.
    return backup;
  }
  log::Get().Info(transactionID, "Successfully backed-up %+v files for Manifest Name : %s", manifest_.Backup,
                  manifest_.Name);
  steps_.PrintConfigLogs("After Backup Perform and Starting processOperation", transactionID, run.agentRoot);

  KESTRANE_CRASH_POINT("package: restore point taken");
  // Set just before the operations run. From here only finalize settles the journal, and Process
  // no longer abandons it.
  operationsStarted_ = true;
  operators::Outcome phase = processOperation(transactionID, run);
  // An operation error does not return early. Whether it is rolled back is left to phase.rollback
  // in finalize.
  if (phase.err) {
    const Error text = Errorf("%s : Failed to perform operation for package %s; Error : %+v",
                              "KSManifestOperationError", manifest_.Name, phase.err);
    log::Get().Error(transactionID, "", "%s", text);
    updatePackageStatus(transactionID, "KSManifestOperationError", text, store::kFailure);
  }
  log::Get().Info(transactionID, "Restore state %v for Manifest Name : %s", phase.rollback, manifest_.Name);
  steps_.PrintConfigLogs("After processOperation and Starting finalize", transactionID, run.agentRoot);

  KESTRANE_CRASH_POINT("package: before finalisation");
  finalize(transactionID, run, phase.rollback, phase.err);
  KESTRANE_CRASH_POINT("package: finalised");
  steps_.PrintConfigLogs("After finalize", transactionID, run.agentRoot);

  // Only this program's own package can end the run this way. It is checked after finalize, so its
  // status has been written and its journal settled first.
  if (manifest_.StallInstallation && manifest_.Name == kSelfPackageName) {
    return NewError(std::string(kErrQuitInstallation));
  }
  // Returned even when the operations failed, since their outcome is in the status row.
  return nullptr;
}

void ManifestService::recover(std::string_view transactionID, const settings::RunValues& run,
                                   const std::string& failure, const std::string& stack) {
  const std::string& name = packageName();
  const Error text = Errorf("%s : Restoring last backup %s, Error : %v ", "KSProcessRecoverError", name, failure);
  // This status is written before the rollback, so it stands even if finalize throws in turn.
  updatePackageStatus(transactionID, "KSProcessRecoverError", text, store::kRestoreFailure);
  log::Get().Error(transactionID, "KSProcessRecoverError", "%s : Manifest Process Panic : %s : Error : %v",
                   "KSProcessRecoverError", name, failure);
  log::Get().Info(transactionID, "Invoking Recovery For : %s", name);
  // Rollback is forced whatever the operations asked. If the throw came before the manifest was
  // read, manifest_ is still default-constructed.
  finalize(transactionID, run, true, Errorf("Recovered Error : %v - Stack Trace : %s", failure, stack));
}

void ManifestService::finalize(std::string_view transactionID, const settings::RunValues& run, bool rollback,
                                    const Error& operationError) {
  // There are three outcomes. A rollback restores from the records and then settles. An error
  // without a rollback commits the changes. Success destroys the restore point.
  if (rollback) {
    recovery::Records owed;
    // `owed` receives the records the restore could not undo, and Settle keeps them in the journal
    // for a later run.
    const Error restore = steps_.Restore(fileSystem_, steps_.Operators(), transactionID, run, manifest_,
                                         manifestPath_, status_, restorePoint_.records(), &owed);
    if (restore) {
      updatePackageStatus(transactionID, "KSFinalizeRestoreError",
                          Errorf("%s : %+v, Recovery Error : %+v", "KSFinalizeRestoreError", restore,
                                 operationError),
                          store::kRestoreFailure);
    }
    // With a restore failure this writes a second status row after kRestoreFailure, and the
    // message carries both errors.
    if (operationError) {
      const Error text =
          restore ? Errorf("%s : Manifest Error %+v : Restore Error : %+v", "KSManifestProcessError",
                           operationError.Text(), restore.Text())
                  : Errorf("%s : Error : %+v ", "KSManifestProcessError", operationError.Text());
      updatePackageStatus(transactionID, "KSManifestProcessError", text, failureStatus());
    }
    settled(transactionID, restorePoint_.Settle(transactionID, owed));
    return;
  }
  if (operationError) {
    // The failure asks for no rollback: what the package changed stands.
    const Error commit = restorePoint_.Commit(transactionID);
    updatePackageStatus(transactionID, "KSManifestProcessError",
                        Errorf("%s : Error : %+v ", "KSManifestProcessError", operationError.Text()),
                        failureStatus());
    settled(transactionID, commit);
    return;
  }
  // Even when Destroy fails, the status is success. The failure text becomes both the error code
  // and the message, and settled gets nullptr.
  const Error destroy = restorePoint_.Destroy(transactionID);
  updatePackageStatus(transactionID, destroy ? destroy.Text() : std::string(),
                      destroy ? Errorf("%+v", destroy) : Error(), successStatus());
  settled(transactionID, nullptr);
}

void ManifestService::settled(std::string_view transactionID, const Error& err) {
  // Set before the error check, so a failed settle still counts as settled, and Process does not
  // abandon afterwards.
  settled_ = true;
  if (err) {
    log::Get().Error(transactionID, "KSJournalError", "%s : %s : Error : %v", "KSJournalError", packageName(), err);
  }
}

void ManifestService::updatePackageStatus(std::string_view transactionID, std::string_view errorCode,
                                          const Error& message, std::string_view status) {
  // WriteStatusRow calls back once for each step that fails. Each failure is only logged under
  // `errorCode`, and nothing is returned to the caller.
  store::WriteStatusRow(status_, message, status, [&](store::StatusWriteStep step, const Error& err) {
    switch (step) {
      case store::StatusWriteStep::kOpen:
        log::Get().Error(transactionID, errorCode, "%s : Connection to sqlite failed. %v\n", errorCode, err);
        return;
      case store::StatusWriteStep::kWrite:
        log::Get().Error(transactionID, errorCode, "%s : Package status updation failed. %v\n", errorCode, err);
        return;
      case store::StatusWriteStep::kClose:
        log::Get().Error(transactionID, errorCode, "%s : Failed to close DB connection. %v\n", errorCode, err);
        return;
    }
  });
}

std::string_view ManifestService::failureStatus() const {
  return IsUninstall() ? store::kUninstallFailure : store::kInstallFailure;
}

std::string_view ManifestService::successStatus() const {
  return IsUninstall() ? store::kUninstallSuccess : store::kInstallSuccess;
}

const std::string& ManifestService::packageName() const {
  // Before the manifest is read, the row's name is the only one available, for example in a
  // deserialize error.
  return manifestRead_ ? manifest_.Name : status_.Name;
}

}  // namespace kestrane::engine
