// The operator of manifest operations of type "Service": starts or stops a system service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "model/manifest.h"
#include "operators/operator.h"
#include "operators/service/service_control.h"

namespace kestrane::operators {

// What a Service operation takes from the run.
struct ServiceSettings {
  std::string platformService;    // the agent platform's own service, acted on with "baseService"
  std::int64_t pauseSeconds = 0;  // the configured pause before every operation; 30 below 1
};

class ServiceOperator : public Operator {
 public:
  // `services` and `clock` must outlive the operator.
  ServiceOperator(model::Operation operation, std::string manifestPath, service::ServiceControl& services,
                  clock::Clock& clock)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)), services_(services), clock_(clock) {}

  // After the run's configured pause (ServiceOpPauseTimeSeconds), starts or stops the service
  // the operation names (the run's platform service with "baseService") and judges success by
  // the state the service reaches.
  // A stop runs two retried series around fixed waits. A service that cannot be opened, or an
  // action other than "Start" or "Stop", asks for rollback; a service that never reaches the
  // state asks for it as the operation's "restoreOnFailure" says. Blocks the calling thread
  // for all waits (through `clock`); never throws.
  Outcome Process(std::string_view transactionID, const settings::RunValues& run) override;

  model::Operation Operation;
  std::string ManifestPath;  // the package directory; not needed for services

 private:
  Outcome Perform(std::string_view transactionID, const ServiceSettings& settings);

  service::ServiceControl& services_;
  clock::Clock& clock_;
};

}  // namespace kestrane::operators
