// The operator of manifest operations of type "Configuration" in manifests of any format but
// "2.0": merges a delta file shipped in the package into a JSON configuration file of the
// endpoint, adding its settings ("Add") or taking them away ("Remove").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "model/manifest.h"
#include "operators/operator.h"
#include "store/records.h"

namespace kestrane::operators {

class ConfigOperator final : public Operator {
 public:
  // `status` is the package's record that manifest processing holds (only its Type is read);
  // it must outlive the operator. Null stands for a platform package.
  ConfigOperator(model::Operation operation, std::string manifestPath, store::PackageInstallationStatus* status)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)), Status(status) {}

  // Checks the delta file (package directory/"name") against "fileHash" and "fileHashType",
  // asking for rollback when that fails, then merges it into the run's agent root/"installationPath".
  // A failed merge leaves the target file unchanged and asks for rollback as the operation's
  // "restoreOnFailure" says (for a vendor package the configuration's
  // ConsiderRestoreOnFailure must agree); otherwise it is logged and tolerated.
  Outcome Process(std::string_view transactionID, const settings::RunValues& run) override;

  // Picks the mode by the action ("Add" or "Remove", exactly) and runs its MergeMaps.
  Error handleOperation(const std::string& agentRoot) const;

  model::Operation Operation;
  std::string ManifestPath;  // the package directory
  store::PackageInstallationStatus* Status;
};

constexpr auto FieldTable(const ConfigOperator*) {
  using records::Field;
  return records::Table("ConfigOperator", Field{"Operation", "Operation", &ConfigOperator::Operation},
                        Field{"ManifestPath", "ManifestPath", &ConfigOperator::ManifestPath},
                        Field{"Status", "Status", &ConfigOperator::Status});
}

}  // namespace kestrane::operators
