// Steps that must run when a scope ends, whichever way it ends: by return or by a failure
// that unwinds it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::run {

// Runs the steps arranged on it when it goes out of scope, the last arranged first. A step
// that throws is logged at ERROR with `code` under `context` and the next step still runs, so
// no failure ever leaves the destructor.
class ClosingSteps {
 public:
  ClosingSteps(std::string context, std::string code) : context_(std::move(context)), code_(std::move(code)) {}
  ~ClosingSteps();
  ClosingSteps(const ClosingSteps&) = delete;
  ClosingSteps& operator=(const ClosingSteps&) = delete;

  // Adds a step that runs before every step arranged earlier.
  void Arrange(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::string context_;
  std::string code_;
  std::vector<std::function<void()>> steps_;
};

}  // namespace kestrane::run
