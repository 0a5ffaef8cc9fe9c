// The reset of the program's process-wide state that runs before every test (process_setup.cpp),
// for a test that runs the program's start-up more than once.
#pragma once

namespace kestrane::testing {

// Resets every module's process-wide state that this test program links.
void ResetProcessState();

}  // namespace kestrane::testing
