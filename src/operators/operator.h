// The interface every operator implements: one manifest operation, performed once.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::operators {

// What an operator reports: `rollback` asks manifest processing to roll the whole package
// back; an error without it is a failure that does not call for rollback.
struct [[nodiscard]] Outcome {
  bool rollback = false;
  Error err;
};

class Operator {
 public:
  virtual ~Operator() = default;
  // Performs the operation. `transactionID` is the log context; `agentRoot` is the agent root
  // directory against which installation paths resolve.
  virtual Outcome Process(std::string_view transactionID, const std::string& agentRoot) = 0;
};

}  // namespace kestrane::operators
