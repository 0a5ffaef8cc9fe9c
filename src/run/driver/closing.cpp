/*
 * Runs arranged closing steps in reverse order when a ClosingSteps goes out of scope. Anything a
 * step throws is caught and logged with its message and call stack, so every remaining step still
 * runs.
 */
#include "run/driver/closing.h"

#include <execinfo.h>

#include <cstdint>
#include <exception>

#include "common/errors/exception.h"
#include "common/log/log.h"

namespace kestrane::run {

std::string CaughtFailure() {
  // Must be called inside a catch handler: the bare rethrow sorts the exception in flight into a
  // text, and any unknown type becomes "unknown failure".
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "";
  } catch (...) {
    return "unknown failure";
  }
}

std::string CallStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) errors::AppendFrame(out, reinterpret_cast<std::uintptr_t>(frames[i]));
  return out;
}

ClosingSteps::~ClosingSteps() {
  while (!steps_.empty()) {
    // Each step is moved out and popped before it runs, so a step that throws is never run again.
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (...) {
      try {
        log::Get().Error(context_, code_, "panic occured while closing the package run panic : %v, trace : %v",
                         CaughtFailure(), CallStack());
      } catch (...) {
        // Logging is the last resort; nothing may leave a destructor.
      }
    }
  }
}

}  // namespace kestrane::run
