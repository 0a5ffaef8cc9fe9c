#include "operators/select.h"

#include "operators/file/file_operator.h"
#include "operators/service/service_operator.h"
#include "settings/config.h"
#include "settings/run_values.h"

namespace kestrane::operators {
namespace {

// Stands in for an operator that this build does not contain.
class UnavailableOperator final : public Operator {
 public:
  UnavailableOperator(std::string kind, model::Operation operation)
      : kind_(std::move(kind)), operation_(std::move(operation)) {}

  Outcome Process(std::string_view, const settings::RunValues&) override {
    return {true, NotAvailable(errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational,
                                                   "KSConfigOperationError",
                                                   "%s | %s | %s : Configuration operator %s is not available in this build",
                                                   kind_))};
  }

 private:
  std::string kind_;
  model::Operation operation_;
};

// The system's own service control, held by the operator that uses it: operator selection is
// not handed one yet. A base class, so that it is made before the operator that refers to it.
struct SystemServices {
  service::SystemServiceControl services;
};

class SystemServiceOperator final : private SystemServices, public ServiceOperator {
 public:
  SystemServiceOperator(model::Operation operation, std::string manifestPath)
      : ServiceOperator(std::move(operation), std::move(manifestPath), services) {}
};

}  // namespace

Outcome DefaultOperator::Process(std::string_view, const settings::RunValues&) { return {}; }

std::unique_ptr<Operator> newConfigOperatorUnavailable(model::Operation operation, std::string,
                                                       store::PackageInstallationStatus*) {
  return std::make_unique<UnavailableOperator>("merge", std::move(operation));
}

std::unique_ptr<Operator> newJSONPatchOperatorUnavailable(model::Operation operation, std::string,
                                                          store::PackageInstallationStatus*) {
  return std::make_unique<UnavailableOperator>("JSON patch", std::move(operation));
}

std::unique_ptr<Operator> getOperatorImpl(std::string_view manifestVersion, std::string_view operationType,
                                          model::Operation operation, std::string manifestPath,
                                          store::PackageInstallationStatus* status,
                                          recovery::RestorePoint* restorePoint) {
  if (operationType == "File") {
    return std::make_unique<FileOperator>(std::move(operation), std::move(manifestPath), status, restorePoint);
  }
  if (operationType == "Service") {
    return std::make_unique<SystemServiceOperator>(std::move(operation), std::move(manifestPath));
  }
  if (operationType == "Configuration") {
    const bool patch = manifestVersion == "2.0";
    auto& factory = patch ? NewJSONPatchOperator : NewConfigOperator;
    if (std::unique_ptr<Operator> made = factory(operation, manifestPath, status)) return made;
    return std::make_unique<UnavailableOperator>(patch ? "JSON patch" : "merge", std::move(operation));
  }
  return std::make_unique<DefaultOperator>(std::move(operation), std::move(manifestPath), status);
}

}  // namespace kestrane::operators
