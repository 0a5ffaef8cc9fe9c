// Operator selection: the operator that carries out one manifest operation.
//
// Manifest processing, its rollback and the package run are handed an OperatorFactory; the
// program entry makes the program's own (ProgramOperators, main/wiring.cpp), and a test derives
// from OperatorFactoryWrapper to stand in for the operators it watches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "files/extracted_digests.h"
#include "model/manifest.h"
#include "operators/file/actions.h"
#include "operators/operator.h"
#include "operators/service/service_control.h"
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

class OperatorFactory {
 public:
  virtual ~OperatorFactory() = default;

  // The operator for `operation`, of type `operationType` in a manifest of `manifestVersion`.
  // `manifestPath` is its package directory; the package's status record and restore point
  // (either may be null) must outlive the operator, and so must `digests`, the extraction's
  // digests of the package's files (may be null), for the File operator's checks. Never null.
  // Callers pass the operation's own type and the manifest's "manifest_version"; the package
  // run passes "1.0", an empty package directory, an empty status and no restore point.
  virtual std::unique_ptr<Operator> NewOperator(std::string_view manifestVersion, std::string_view operationType,
                                                model::Operation operation, std::string manifestPath,
                                                store::PackageInstallationStatus* status,
                                                recovery::RestorePoint* restorePoint,
                                                const files::ExtractedDigests* digests) = 0;
};

// The program's operators, chosen by the exact (case-sensitive) operation type: "File" (its
// installers and downloads through `fileActions`), "Service" (on `services`), "Configuration"
// (JSON patch when the manifest version is exactly "2.0", merge otherwise); any other type
// gets a DefaultOperator. Services wait through `clock`. All three must outlive the factory
// and its operators.
class ProgramOperators final : public OperatorFactory {
 public:
  ProgramOperators(FileActions& fileActions, service::ServiceControl& services, clock::Clock& clock)
      : fileActions_(fileActions), services_(services), clock_(clock) {}

  std::unique_ptr<Operator> NewOperator(std::string_view manifestVersion, std::string_view operationType,
                                        model::Operation operation, std::string manifestPath,
                                        store::PackageInstallationStatus* status,
                                        recovery::RestorePoint* restorePoint,
                                        const files::ExtractedDigests* digests) override;

 private:
  FileActions& fileActions_;
  service::ServiceControl& services_;
  clock::Clock& clock_;
};

// Forwards every call to `target`, which must outlive it.
class OperatorFactoryWrapper : public OperatorFactory {
 public:
  explicit OperatorFactoryWrapper(OperatorFactory& target) : target_(target) {}

  std::unique_ptr<Operator> NewOperator(std::string_view manifestVersion, std::string_view operationType,
                                        model::Operation operation, std::string manifestPath,
                                        store::PackageInstallationStatus* status,
                                        recovery::RestorePoint* restorePoint,
                                        const files::ExtractedDigests* digests) override {
    return target_.NewOperator(manifestVersion, operationType, std::move(operation), std::move(manifestPath), status,
                               restorePoint, digests);
  }

 private:
  OperatorFactory& target_;
};

}  // namespace kestrane::operators
