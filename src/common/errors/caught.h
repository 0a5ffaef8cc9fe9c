// What the catch-all guards report about a failure that escaped: its text and where it came
// from.
#pragma once

#include <string>

namespace kestrane::errors {

// The text of the exception being handled: what() of a std::exception, a thrown string as it
// is, "unknown exception" for anything else.
// REQUIRES: called inside a catch handler.
std::string CaughtValue();

// The calling thread's stack, innermost frame first, in the printed frame form of coded errors.
std::string CallStack();

}  // namespace kestrane::errors
