// The operator of manifest operations of type "File": adds, removes and renames files of the
// endpoint, and hands Execute, Download and WebFunction to their actions.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "model/manifest.h"
#include "operators/operator.h"
#include "store/records.h"

namespace kestrane::operators {

class FileOperator final : public Operator {
 public:
  // `status` is the package's record that manifest processing holds; it must outlive the
  // operator. Null stands for an empty record (a platform package).
  FileOperator(model::Operation operation, std::string manifestPath, store::PackageInstallationStatus* status)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)), Status(status) {}

  // Performs the operation with installation paths under `agentRoot`. An Add, and an Execute
  // with a "fileHash", first checks the checksum of its package file and asks for rollback when
  // it fails (the installer is then never started). A failed action asks for
  // rollback as the operation's "restoreOnFailure" says; for a vendor package the
  // configuration's ConsiderRestoreOnFailure must agree. Files that an Add creates are recorded
  // in the restore point's NewFiles, renames that should be undone on failure in Renames.
  // Never throws: anything thrown inside is logged with a stack trace and returned as an error.
  Outcome Process(std::string_view transactionID, const std::string& agentRoot) override;

  // Runs the action the operation names and returns its failure. Actions are matched exactly;
  // an unknown one is an "Unsupported action" error. Never throws.
  Error performAction(std::string_view transactionID, const std::string& agentRoot);

  model::Operation Operation;
  std::string ManifestPath;  // the package directory: holds manifest.json and the package files
  store::PackageInstallationStatus* Status;

 private:
  Error perform(std::string_view transactionID, const std::string& agentRoot);
  Error remove(std::string_view transactionID, const std::string& agentRoot);
  Error rename(std::string_view transactionID, const std::string& agentRoot);
};

}  // namespace kestrane::operators
