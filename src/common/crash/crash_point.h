// Named points where the crash harness (tests/crash) may kill the program, to prove that a run
// cut short at any of them is finished by the next run. Like assert(), they exist in builds
// without NDEBUG (the test build, build/check), where they do nothing unless the variables
// below are set; the release build defines NDEBUG and compiles each point to nothing, holding
// neither the points' names nor the code that reads the settings. A compile flag of their own
// would make the test build and the harness two trees that each compile every file.
//
// In a build with the points the program reads three environment variables once:
//   KESTRANE_CRASH_AT=N            raise SIGKILL on itself at the Nth point crossed (from 1);
//   KESTRANE_CRASH_TRACE=FILE      append a line "N name" for every point crossed;
//   KESTRANE_CRASH_WAIT_DIVISOR=D  make every wait of the clock D times shorter, so that the
//                                  harness's hundreds of runs do not sit out the prescribed
//                                  pauses of service operations and the done message.
#pragma once

#include <chrono>

#ifndef NDEBUG
#define KESTRANE_CRASH_POINTS 1
#endif

#ifdef KESTRANE_CRASH_POINTS
#define KESTRANE_CRASH_POINT(name) ::kestrane::crash::Cross(name)
#else
#define KESTRANE_CRASH_POINT(name) ((void)0)
#endif

namespace kestrane::crash {

#ifdef KESTRANE_CRASH_POINTS
// Counts one crossing of the point `name`, records it and dies there when it is the chosen one.
void Cross(const char* name);

// `wait` divided by KESTRANE_CRASH_WAIT_DIVISOR.
std::chrono::nanoseconds Shortened(std::chrono::nanoseconds wait);
#endif

}  // namespace kestrane::crash
