// Manifest processing: installs, updates or uninstalls one extracted package by following its
// "manifest.json", with a restore point, rollback on demand and a status row that records
// every change.
//
//   std::unique_ptr<engine::Service> service =
//       steps.GetManifestService("manifest.json", packageDir, record, &journal, fileSystem);
//   Error err = service->Process(transactionID, run);
//
// One service per package, used from the one thread that installs packages. It owns the
// package's restore point and hands it to the operators with the package's status record.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "engine/model_names.h"
#include "files/extracted_digests.h"
#include "operators/operator.h"
#include "operators/select.h"
#include "recovery/records.h"
#include "recovery/restore_point.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::engine {

// The text of the error by which a package asks to end the whole run after itself.
inline constexpr std::string_view kErrQuitInstallation = "ErrQuitInstallation";

// The status-record operation that selects "uninstallOperations".
inline constexpr std::string_view kUninstall = "uninstall";

// The package that can ask to end the run (with "stallInstallation"): this program itself.
inline constexpr std::string_view kSelfPackageName = "platform-kestrane";

// Reads the manifest at `path` with the JSON file reader. The reader's coded error comes back
// unchanged, so that DetermineJsonDeserializeErrors can classify it.
Result<PackageManifest> ReadPackageManifest(const std::string& path);

// Decodes manifest bytes as ReadPackageManifest decodes a file's.
Result<PackageManifest> DecodePackageManifest(std::string_view bytes);

// A manifest service: processes the package it was made for.
class Service {
 public:
  virtual ~Service() = default;

  // Processes the package. `transactionID` is the log context of the run, `run` the run's values
  // (installation paths are relative to its agent root). Returns an error when the manifest cannot be
  // read, fails validation or the restore point cannot be taken; the error "ErrQuitInstallation"
  // when the package asks to end the run; otherwise nothing, whatever its operations did: their
  // outcome is in the status row. Never throws.
  virtual Error Process(std::string_view transactionID, const settings::RunValues& run) = 0;
};

// The steps of manifest processing that a caller may stand in for, each on its own: the making
// of a package's manifest service, the operators, the manifest reader, the rollback and the
// configuration trace. The program entry makes the program's own (ProgramProcessingSteps,
// main/wiring.cpp) and hands it to the package run; a test derives from ProcessingStepsWrapper
// and overrides the step it watches. Used from the one thread that installs packages.
class ProcessingSteps {
 public:
  virtual ~ProcessingSteps() = default;

  // A new ManifestService for the package that processes with these steps, on the operating
  // system read from this endpoint's description; see ManifestService for the arguments.
  virtual std::unique_ptr<Service> GetManifestService(const std::string& manifestFile, const std::string& manifestPath,
                                                      const store::PackageInstallationStatus& status,
                                                      recovery::Journal* journal, files::FileSystem& fileSystem,
                                                      const files::ExtractedDigests* digests);

  // The operators that carry out the operations: a package's, its rollback's service actions
  // and the package run's own on the platform service.
  virtual operators::OperatorFactory& Operators() = 0;

  // ReadPackageManifest, above.
  virtual Result<PackageManifest> ReadPackageManifest(const std::string& path) = 0;

  // Restore (restore.h).
  virtual Error Restore(files::FileSystem& fileSystem, operators::OperatorFactory& operators,
                        std::string_view context, const settings::RunValues& run, const PackageManifest& manifest,
                        const std::string& manifestPath, const store::PackageInstallationStatus& status,
                        const recovery::Records& records, recovery::Records* owed) = 0;

  // PrintConfigLogs, below.
  virtual void PrintConfigLogs(std::string_view label, std::string_view transactionID,
                               const std::string& agentRoot) = 0;
};

// The program's own steps, with `operators`, which must outlive them.
class ProgramProcessingSteps final : public ProcessingSteps {
 public:
  explicit ProgramProcessingSteps(operators::OperatorFactory& operators) : operators_(operators) {}

  operators::OperatorFactory& Operators() override { return operators_; }
  Result<PackageManifest> ReadPackageManifest(const std::string& path) override;
  Error Restore(files::FileSystem& fileSystem, operators::OperatorFactory& operators, std::string_view context,
                const settings::RunValues& run, const PackageManifest& manifest, const std::string& manifestPath,
                const store::PackageInstallationStatus& status, const recovery::Records& records,
                recovery::Records* owed) override;
  void PrintConfigLogs(std::string_view label, std::string_view transactionID, const std::string& agentRoot) override;

 private:
  operators::OperatorFactory& operators_;
};

// Forwards every step but GetManifestService to `target`, which must outlive it; the manifest
// services it makes process with the wrapper's steps.
class ProcessingStepsWrapper : public ProcessingSteps {
 public:
  explicit ProcessingStepsWrapper(ProcessingSteps& target) : target_(target) {}

  operators::OperatorFactory& Operators() override { return target_.Operators(); }
  Result<PackageManifest> ReadPackageManifest(const std::string& path) override {
    return target_.ReadPackageManifest(path);
  }
  Error Restore(files::FileSystem& fileSystem, operators::OperatorFactory& operators, std::string_view context,
                const settings::RunValues& run, const PackageManifest& manifest, const std::string& manifestPath,
                const store::PackageInstallationStatus& status, const recovery::Records& records,
                recovery::Records* owed) override {
    return target_.Restore(fileSystem, operators, context, run, manifest, manifestPath, status, records, owed);
  }
  void PrintConfigLogs(std::string_view label, std::string_view transactionID, const std::string& agentRoot) override {
    target_.PrintConfigLogs(label, transactionID, agentRoot);
  }

 private:
  ProcessingSteps& target_;
};

class ManifestService final : public Service {
 public:
  // `manifestFile` names the manifest inside `manifestPath`, the package directory (only its
  // last element is used); `status` is the package's row as the package run read it;
  // `endpoint` is this endpoint's operating system, which the package's filters match. The
  // restore point writes to `journal` (which must outlive the service) and starts with what it
  // carried over; without one it is held in memory only. Processing settles the journal after
  // the package's last status write: committed, or rolled back with nothing owed (either way
  // it may go), or rewritten to hold what a failed rollback could not undo. Backups and the
  // rollback work on `fileSystem`; the operations, the rollback and the configuration trace go
  // through `steps`. Both must outlive the service. `digests` (may be null; must outlive the
  // service) holds what the extraction learnt of the package's files.
  ManifestService(std::string manifestFile, std::string manifestPath, store::PackageInstallationStatus status,
                  OS endpoint, recovery::Journal* journal, files::FileSystem& fileSystem, ProcessingSteps& steps,
                  const files::ExtractedDigests* digests = nullptr);

  Error Process(std::string_view transactionID, const settings::RunValues& run) override;

  // The package's status record as processing keeps it; later status writes carry what is
  // changed here (the installer log of a vendor package, for one).
  store::PackageInstallationStatus& Status() { return status_; }
  const std::string& ManifestFile() const { return manifestFile_; }
  const std::string& ManifestPath() const { return manifestPath_; }

  // Whether the record makes this a vendor package, and an uninstall.
  bool IsVendor() const { return status_.Type == store::kVendorPackageType; }
  bool IsUninstall() const { return status_.Operation == kUninstall; }

 private:
  Error processSteps(std::string_view transactionID, const settings::RunValues& run);
  void recover(std::string_view transactionID, const settings::RunValues& run, const std::string& failure,
               const std::string& stack);

  operators::Outcome processOperation(std::string_view transactionID, const settings::RunValues& run);
  operators::Outcome processVendorOperation(std::string_view transactionID, const settings::RunValues& run,
                                            const std::vector<Operation>& operations);
  Error processOperationInnerFunc(std::string_view transactionID, const settings::RunValues& run,
                                  const Operation& operation);

  // What becomes of an operation once its templates are filled and its filters applied.
  enum class Step { kRun, kSkip, kStop };
  // Fills the templates of `operation`, applies its operating-system filters and does the
  // bookkeeping. kStop (a template failure with `rollbackWish`) sets `*failure`.
  Step prepare(std::string_view transactionID, const settings::RunValues& run, Operation& operation, bool rollbackWish,
               Error* failure);
  operators::Outcome runOperator(std::string_view transactionID, const settings::RunValues& run,
                                 const Operation& operation);
  void recordOperatorError(std::string_view transactionID, const Operation& operation, const Error& err);
  void finalize(std::string_view transactionID, const settings::RunValues& run, bool rollback,
                const Error& operationError);
  void updatePackageStatus(std::string_view transactionID, std::string_view errorCode, const Error& message,
                           std::string_view status);

  std::string_view failureStatus() const;
  std::string_view successStatus() const;
  // The package's name for messages: the manifest's, or the row's before the manifest is read.
  const std::string& packageName() const;

  // Notes that the journal is settled; `err` is the failure to settle it, which is logged.
  void settled(std::string_view transactionID, const Error& err);

  files::FileSystem& fileSystem_;
  ProcessingSteps& steps_;
  std::string manifestFile_;
  std::string manifestPath_;
  store::PackageInstallationStatus status_;
  const OS endpoint_;
  recovery::RestorePoint restorePoint_;
  const files::ExtractedDigests* digests_;
  bool operationsStarted_ = false;
  bool settled_ = false;
  PackageManifest manifest_;
  bool manifestRead_ = false;
};

// Renders, in place, each field that the operation's "templateFields" names (by its field
// name, "InstallationPath") with the JSON object in the environment variable it maps to (see
// common/template for the language). The first failure ends the step, fields rendered before
// keeping their new text: "ErrTemplateNotSupported <field>" for a name that is no field,
// "ErrTemplateInvalid ..." for a template that does not parse, "ErrTemplateInvalidSource ..."
// for a variable that is unset or holds no JSON object, "ErrTemplateExecuteFailed ..." when
// rendering fails, "ErrTemplateUnsafePath ..." for a rendered InstallationPath, Name or
// NewFileName that is absolute, holds a ".." element or a NUL byte (the values come from
// outside the package), "ErrTemplatePanic ..." for a field that is not a text or anything
// unexpected. Processing passes a working copy, so the manifest itself is never changed.
Error RenderTemplateFields(Operation& operation);

// After an Execute operation of a vendor package (and only then), copies the installer log
// that the manifest names (installer_logs.h) into the service's status record, where the next
// status write takes it to the database. Failures are only logged.
void PopulateVendorInstallerLogs(std::string_view transactionID, ManifestService& service,
                                 const Operation& operation);

// Logs, under `label`, every entry of the agent's configuration folder (`agentRoot`/config)
// in name order with its size and MD5 checksum: a trace of what a package changed there.
// Only logs; never fails.
void PrintConfigLogs(std::string_view label, std::string_view transactionID, const std::string& agentRoot);

}  // namespace kestrane::engine
