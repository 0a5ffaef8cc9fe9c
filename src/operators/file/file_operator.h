// The operator of manifest operations of type "File": adds, removes and renames files of the
// endpoint, and hands Execute, Download and WebFunction to their actions.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "files/extracted_digests.h"
#include "model/manifest.h"
#include "operators/file/actions.h"
#include "operators/operator.h"
#include "recovery/restore_point.h"
#include "store/records.h"

namespace kestrane::operators {

class FileOperator final : public Operator {
 public:
  // Execute, Download and WebFunction go to `actions`. `status` is the package's record and
  // `restorePoint` its restore point, both held by manifest processing. All must outlive the
  // operator. A null status stands for an empty record (a platform package); without a restore
  // point nothing is recorded. `digests`, when there are any, are the extraction's digests of the
  // package's files: a checksum they hold is compared without reading the file again.
  FileOperator(model::Operation operation, std::string manifestPath, FileActions& actions,
               store::PackageInstallationStatus* status, recovery::RestorePoint* restorePoint = nullptr,
               const files::ExtractedDigests* digests = nullptr)
      : Operation(std::move(operation)),
        ManifestPath(std::move(manifestPath)),
        Status(status),
        RestorePoint(restorePoint),
        Digests(digests),
        actions_(actions) {}

  // Performs the operation for the run `run`, with installation paths under its agent root. An
  // Add, and an Execute with a "fileHash", first checks the checksum of its package file and
  // asks for rollback when it fails (the installer is then never started). A failed action asks
  // for rollback as the operation's "restoreOnFailure" says; for a vendor package the run's
  // configuration's ConsiderRestoreOnFailure must agree. Before an Add creates a path, and
  // before a Rename, the change is recorded in the restore point (a rename with whether it asks
  // to be undone on failure); an action whose record cannot be written is not carried out and
  // fails. Never throws: anything thrown inside is logged with a stack trace and returned as an
  // error.
  Outcome Process(std::string_view transactionID, const settings::RunValues& run) override;

  // Runs the action the operation names and returns its failure. Actions are matched exactly;
  // an unknown one is an "Unsupported action" error. Never throws.
  Error performAction(std::string_view transactionID, const settings::RunValues& run);

  model::Operation Operation;
  std::string ManifestPath;  // the package directory: holds manifest.json and the package files
  store::PackageInstallationStatus* Status;
  recovery::RestorePoint* RestorePoint;
  const files::ExtractedDigests* Digests;

 private:
  Error add(std::string_view transactionID, const std::string& agentRoot);
  Error perform(std::string_view transactionID, const settings::RunValues& run);
  Error remove(std::string_view transactionID, const std::string& agentRoot);
  Error rename(std::string_view transactionID, const settings::RunValues& run);

  FileActions& actions_;
};

}  // namespace kestrane::operators
