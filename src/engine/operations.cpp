// The operation phase: each operation of the package through its operator, the platform way
// (carry on after a failure) or the vendor way (stop at the first one).
#include <memory>

#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "engine/processing.h"
#include "engine/validator.h"
#include "operators/select.h"
#include "store/core_files.h"
#include "store/run_status.h"

namespace kestrane::engine {
namespace {

// False, after saying why, when the operation's own filters exclude this endpoint.
bool RunsOnThisEndpoint(std::string_view transactionID, const OS& endpoint, const Operation& operation) {
  // An endpoint listed in UnsupportedOS excludes the operation; this runs before the
  // supported-only check, so an endpoint in both lists is reported as unsupported.
  if (ValidateOperatingSystem(endpoint, operation.UnsupportedOS)) {
    log::Get().Info(transactionID, "Operation: %s -> %s not supported on %v", operation.Name, operation.Action,
                    operation.UnsupportedOS);
    return false;
  }
  // An empty SupportedOnlyForOS means no restriction; otherwise a true result from
  // ValidateOnlyOnOS means the endpoint lies outside the list and the operation is skipped.
  if (!operation.SupportedOnlyForOS.empty() && ValidateOnlyOnOS(endpoint, operation.SupportedOnlyForOS)) {
    log::Get().Info(transactionID, "Operation: %s -> %s is supported only for %v", operation.Name, operation.Action,
                    operation.SupportedOnlyForOS);
    return false;
  }
  return true;
}

void LogRestoring(std::string_view transactionID, const Operation& operation) {
  log::Get().Error(transactionID, "KSManifestRestoreError", "Restoring Operation : %s -> %s. Details: %+v",
                   operation.Name, operation.Action, operation);
}

}  // namespace

operators::Outcome ManifestService::processOperation(std::string_view transactionID,
                                                          const settings::RunValues& run) {
  // An uninstall walks UninstallOperations instead of Operations; both paths below take the chosen
  // list in manifest order.
  const std::vector<Operation>& operations = IsUninstall() ? manifest_.UninstallOperations : manifest_.Operations;
  log::Get().Info(transactionID, "KSOperationsCount : %d for package %s", operations.size(), manifest_.Name);
  // Vendor packages take the path that stops at the first failure; the loop below carries on after
  // a failed operator and stops only for a rollback or a kStop from prepare.
  if (IsVendor()) return processVendorOperation(transactionID, run, operations);

  for (const Operation& listed : operations) {
    // A copy, because prepare renders template fields into the operation it is given, and the
    // manifest's own list must stay as written.
    Operation operation = listed;
    Error failure;
    // The platform path follows the operation's own RestoreOnFailure flag; a kStop returns
    // rollback true with the error prepare stored in failure.
    const Step step = prepare(transactionID, run, operation, operation.RestoreOnFailure, &failure);
    if (step == Step::kStop) return {true, failure};
    if (step == Step::kSkip) continue;

    operators::Outcome outcome = runOperator(transactionID, run, operation);
    // An operator error is recorded in the package status but ends the loop only if the operator
    // also asked for a rollback.
    if (outcome.err) recordOperatorError(transactionID, operation, outcome.err);
    if (outcome.rollback) {
      LogRestoring(transactionID, operation);
      return outcome;
    }
  }
  return processVendorOperation(transactionID, run, {});
}

operators::Outcome ManifestService::processVendorOperation(std::string_view transactionID,
                                                                const settings::RunValues& run,
                                                                const std::vector<Operation>& operations) {
  // For vendor packages an operation's RestoreOnFailure counts only when the configuration's
  // ConsiderRestoreOnFailure is set too; with it false, a template failure skips the operation
  // instead of rolling back.
  const bool considerRestore = run.config.ConsiderRestoreOnFailure;
  log::Get().Info(transactionID, "KSOperationsCount : %d for package %s", operations.size(), manifest_.Name);

  for (const Operation& listed : operations) {
    Operation operation = listed;
    Error failure;
    const Step step = prepare(transactionID, run, operation, operation.RestoreOnFailure && considerRestore, &failure);
    if (step == Step::kStop) return {true, failure};
    if (step == Step::kSkip) continue;

    operators::Outcome outcome = runOperator(transactionID, run, operation);
    if (outcome.err) {
      log::Get().Error(transactionID, "KSManifestProcessOperatorError",
                       "Operation error : %s -> %s. Details: %+v \n Error : %+v", operation.Name, operation.Action,
                       operation, outcome.err);
      recordOperatorError(transactionID, operation, outcome.err);
    }
    if (outcome.rollback) {
      LogRestoring(transactionID, operation);
      return outcome;
    }
    // A vendor installer that failed leaves nothing worth running after it.
    if (outcome.err) return {false, outcome.err};
  }
  // No rollback and no error, which is also what an empty list yields.
  return {};
}

ManifestService::Step ManifestService::prepare(std::string_view transactionID,
                                                         const settings::RunValues& run, Operation& operation,
                                                         bool rollbackWish, Error* failure) {
  log::Get().Info(transactionID, "KSOperation: %s -> %s", operation.Name, operation.Action);
  // Template rendering is tried before any filter; without a rollback wish the operation is
  // skipped and the next one runs, and with one the caller gets kStop and failure is set.
  if (Error err = RenderTemplateFields(operation)) {
    log::Get().Error(transactionID, "KSManifestRestoreError", "Template Operation Failed: %+v", err);
    if (!rollbackWish) return Step::kSkip;
    log::Get().Error(transactionID, "KSManifestRestoreError", "Restoring Operation: %+v. err: %+v", operation, err);
    *failure = err;
    return Step::kStop;
  }
  // The OS filters are checked only after rendering succeeds, and a skip here leaves failure
  // untouched.
  if (!RunsOnThisEndpoint(transactionID, endpoint_, operation)) return Step::kSkip;
  // This runs before the operator; its error stops the whole package as a rollback even when the
  // operation did not ask for one.
  if (Error err = processOperationInnerFunc(transactionID, run, operation)) {
    // A service action that a rollback would not know of is not made.
    log::Get().Error(transactionID, "KSManifestRestoreError", "Restoring Operation: %+v. err: %+v", operation, err);
    *failure = err;
    return Step::kStop;
  }
  return Step::kRun;
}

Error ManifestService::processOperationInnerFunc(std::string_view transactionID, const settings::RunValues& run,
                                                      const Operation& operation) {
  if (operation.Type == "Service") {
    // A rollback must reverse the service that was acted on, which for the platform's own
    // service is not the operation's name.
    const std::string name = operation.BaseService ? run.platformServiceName : operation.Name;
    // The action is journalled in the restore point before the operator acts, so a later rollback
    // knows which service to reverse.
    if (Error err = restorePoint_.ActingOnService(name, operation.Action)) {
      return Errorf("%s : Unable to record the service action %s -> %s : Error : %v", "KSJournalError", name,
                    operation.Action, err);
    }
    return nullptr;
  }
  if (operation.Type != "File" && operation.Type != "Configuration") return nullptr;
  // A failed core-file check marks the package status as failed but still returns null, so the
  // operation goes on to run.
  if (Error err = store::markInProgressIfCoreFile(transactionID, operation, run.config.CoreFileList)) {
    updatePackageStatus(transactionID, "KSManifestCoreFileUpdateError",
                        Errorf("%s : Unable to check core file update, Error - %v", "KSManifestCoreFileUpdateError",
                               err),
                        store::kFailure);
  }
  return nullptr;
}

operators::Outcome ManifestService::runOperator(std::string_view transactionID, const settings::RunValues& run,
                                                     const Operation& operation) {
  KESTRANE_CRASH_POINT("operation: before the operator");
  std::unique_ptr<operators::Operator> op =
      steps_.Operators().NewOperator(manifest_.ManifestVersion, operation.Type, operation, manifestPath_, &status_,
                                     &restorePoint_, digests_);
  // An operation type with no operator yields an error without a rollback: the platform path
  // records it and moves on, while the vendor path stops there.
  operators::Outcome outcome =
      op != nullptr ? op->Process(transactionID, run)
                    : operators::Outcome{false, Errorf("no operator for operation type %q", operation.Type)};
  KESTRANE_CRASH_POINT("operation: after the operator");
  // Called after every operator, failed or not; it returns at once except for a vendor Execute,
  // whose installer log explains a failure.
  PopulateVendorInstallerLogs(transactionID, *this, operation);
  return outcome;
}

void ManifestService::recordOperatorError(std::string_view transactionID, const Operation& operation,
                                          const Error& err) {
  updatePackageStatus(transactionID, "KSManifestProcessOperatorError",
                      Errorf("%s : Operation failed: %s -> %s . Details: %+v \n Error : %+v",
                             "KSManifestProcessOperatorError", operation.Name, operation.Action, operation, err),
                      store::kFailure);
}

}  // namespace kestrane::engine
