#include "run/closing.h"

#include <exception>

#include "common/errors/caught.h"
#include "common/log/log.h"

namespace kestrane::run {

ClosingSteps::~ClosingSteps() {
  while (!steps_.empty()) {
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (...) {
      try {
        log::Get().Error(context_, code_, "panic occured while closing the package run panic : %v, trace : %v",
                         errors::CaughtValue(), errors::CallStack());
      } catch (...) {
        // Logging is the last resort; nothing may leave a destructor.
      }
    }
  }
}

}  // namespace kestrane::run
