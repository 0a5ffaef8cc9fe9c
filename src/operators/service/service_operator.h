// The operator of manifest operations of type "Service": starts or stops a system service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "model/manifest.h"
#include "operators/operator.h"

namespace kestrane::operators {

// Attempts per start or stop series.
inline constexpr int kServiceAttempts = 9;

// The configured pause before every Service operation, in seconds (taken as 30 below 1);
// 30 before the configuration is loaded.
std::int64_t servicePauseSecondsImpl();
inline std::function<decltype(servicePauseSecondsImpl)> ServicePauseSeconds = servicePauseSecondsImpl;

// The agent platform's own service (the run value), acted on by operations with "baseService".
std::string platformServiceNameImpl();
inline std::function<decltype(platformServiceNameImpl)> PlatformServiceName = platformServiceNameImpl;

class ServiceOperator final : public Operator {
 public:
  ServiceOperator(model::Operation operation, std::string manifestPath)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)) {}

  // After the configured pause, starts or stops the service the operation names (the
  // platform's own with "baseService") and judges success by the state the service reaches.
  // A stop runs two retried series around fixed waits. A service that cannot be opened, or an
  // action other than "Start" or "Stop", asks for rollback; a service that never reaches the
  // state asks for it as the operation's "restoreOnFailure" says. Blocks the calling thread
  // for all waits; never throws.
  Outcome Process(std::string_view transactionID, const std::string& agentRoot) override;

  model::Operation Operation;
  std::string ManifestPath;  // the package directory; not needed for services
};

}  // namespace kestrane::operators
