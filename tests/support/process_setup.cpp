// Compiled into every test program: the process-wide settings that the program's own main
// makes before anything else runs, and one reset of the program's process-wide state before
// every test, so that no test sees what an earlier one left behind.
#include "tests/support/process_setup.h"

#include <gtest/gtest.h>

#include <csignal>

// Each module resets its own state, in the file that holds it. The resets are declared weak
// here: a test program that does not link a module holds none of its state, and the reset's
// address is then null. (Keeping each reset in the same source file as its state is what makes
// this hold: whenever the state is linked, so is its reset.)
namespace kestrane {
namespace log {
[[gnu::weak]] void ResetForTest();
}
namespace store {
[[gnu::weak]] void ResetCoreFileMarkedForTest();
}
}  // namespace kestrane

namespace {

// Writes to a child or a socket whose reader has gone fail with EPIPE instead of ending the
// test program, as they do in the installer.
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

class ResetBeforeEachTest : public ::testing::EmptyTestEventListener {
  // Runs before the test's fixture is made.
  void OnTestStart(const ::testing::TestInfo&) override { kestrane::testing::ResetProcessState(); }
};

const bool kResetInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
  return true;
}();

}  // namespace

namespace kestrane::testing {

void ResetProcessState() {
  for (void (*reset)() : {log::ResetForTest, store::ResetCoreFileMarkedForTest}) {
    if (reset != nullptr) reset();
  }
}

}  // namespace kestrane::testing
