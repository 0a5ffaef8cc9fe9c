// The interface every operator implements: one manifest operation, performed once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"
#include "model/manifest.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::operators {

// What an operator reports: `rollback` asks manifest processing to roll the whole package
// back; an error without it is a failure that does not call for rollback.
struct [[nodiscard]] Outcome {
  bool rollback = false;
  Error err;
};

// Whether a failed operation asks for its package's rollback: the operation must want it, and
// a vendor package rolls back only when the configuration `config` lets vendor packages roll back.
inline bool WantsRestore(const model::Operation& operation, const store::PackageInstallationStatus* status,
                         const settings::Config& config) {
  const bool vendor = status != nullptr && status->Type == store::kVendorPackageType;
  return operation.RestoreOnFailure && (!vendor || config.ConsiderRestoreOnFailure);
}

class Operator {
 public:
  virtual ~Operator() = default;
  // Performs the operation. `transactionID` is the log context; `run` holds the run's values,
  // among them the agent root directory against which installation paths resolve.
  virtual Outcome Process(std::string_view transactionID, const settings::RunValues& run) = 0;
};

}  // namespace kestrane::operators
