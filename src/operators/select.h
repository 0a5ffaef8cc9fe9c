// Operator selection: the operator that carries out one manifest operation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "model/manifest.h"
#include "operators/operator.h"
#include "recovery/restore_point.h"
#include "store/records.h"

namespace kestrane::operators {

// The operator of every operation type that the program does not know: does nothing.
class DefaultOperator final : public Operator {
 public:
  DefaultOperator(model::Operation operation, std::string manifestPath, store::PackageInstallationStatus* status)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)), Status(status) {}

  // Succeeds without effect: no rollback, no error.
  Outcome Process(std::string_view transactionID, const settings::RunValues& run) override;

  model::Operation Operation;
  std::string ManifestPath;
  store::PackageInstallationStatus* Status;
};

// The factories of the two Configuration operators: merge for manifests of any format but
// "2.0", JSON patch for "2.0". Each takes the operation, its package directory and the
// package's status record (may be null; must outlive the operator). The program entry binds
// them (main/wiring.cpp); unbound, each makes an operator that fails with "Configuration operator <kind> is not available in this build" (a
// NotAvailable error) and always asks for rollback.
std::unique_ptr<Operator> newConfigOperatorUnavailable(model::Operation operation, std::string manifestPath,
                                                       store::PackageInstallationStatus* status);
inline std::function<decltype(newConfigOperatorUnavailable)> NewConfigOperator = newConfigOperatorUnavailable;
std::unique_ptr<Operator> newJSONPatchOperatorUnavailable(model::Operation operation, std::string manifestPath,
                                                          store::PackageInstallationStatus* status);
inline std::function<decltype(newJSONPatchOperatorUnavailable)> NewJSONPatchOperator =
    newJSONPatchOperatorUnavailable;

// The operator for an operation, chosen by the exact (case-sensitive) operation type:
// "File", "Service", "Configuration" (JSON patch when `manifestVersion` is exactly "2.0",
// merge otherwise); any other type gets a DefaultOperator. Never null. Callers pass the
// operation's own type and the manifest's "manifest_version", and the package's status record
// and restore point (either may be null; both must outlive the operator); the package run
// driver passes "1.0", an empty package directory, an empty status and no restore point.
std::unique_ptr<Operator> getOperatorImpl(std::string_view manifestVersion, std::string_view operationType,
                                          model::Operation operation, std::string manifestPath,
                                          store::PackageInstallationStatus* status,
                                          recovery::RestorePoint* restorePoint);
inline std::function<decltype(getOperatorImpl)> GetOperator = getOperatorImpl;

}  // namespace kestrane::operators
