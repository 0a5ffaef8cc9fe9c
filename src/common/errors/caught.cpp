/*
 * Turns the exception currently being handled into text by rethrowing it and matching its type,
 * and captures the calling thread's return addresses, at most 64, with backtrace.
 */
#include "common/errors/caught.h"

#include <execinfo.h>

#include <cstdint>
#include <exception>

#include "common/errors/exception.h"

namespace kestrane::errors {

std::string CaughtValue() {
  try {
    // Rethrows the active exception; outside a handler this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "";
  } catch (...) {
    return "unknown exception";
  }
}

__attribute__((noinline)) std::string CallStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) AppendFrame(out, reinterpret_cast<std::uintptr_t>(frames[i]));
  return out;
}

}  // namespace kestrane::errors
