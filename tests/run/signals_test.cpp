#include "run/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/run/driver_fixture.h"

namespace kestrane::run {
namespace {

// The signals are held back before any thread of this test program exists, as the program
// entry does it.
const bool kSignalsBlocked = [] {
  BlockTerminationSignals();
  return true;
}();

// Whether one line of `logs` holds the context `context` and the text `text`.
bool Logged(const std::string& logs, const std::string& context, const std::string& text) {
  size_t start = 0;
  while (start < logs.size()) {
    size_t end = logs.find('\n', start);
    if (end == std::string::npos) end = logs.size();
    const std::string line = logs.substr(start, end - start);
    if (line.find(" " + context + " ") != std::string::npos && line.find(text) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// Waits (in real time: the watcher is another thread) until a line holds `context` and `text`.
bool WaitForLog(const log::BufferWriter& logs, const std::string& context, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Logged(logs.Text(), context, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(DriverTest, TerminationSignalsDuringARunAreLoggedAndIgnored) {
  ASSERT_TRUE(kSignalsBlocked);
  AddPackage("tool", "tool");
  steps_.install = [this](const PackageRecords&) {
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::kill(::getpid(), number);
    EXPECT_TRUE(WaitForLog(logs_.Buffer(), "tx-run", "Received quit."));
    events_.push_back("installed");
    return Error();
  };
  EXPECT_NO_ERROR(Run());
  EXPECT_THAT(events_, ::testing::Contains("installed"));
  for (const char* name : {"terminated", "interrupt", "hangup", "quit"}) {
    EXPECT_TRUE(Logged(Logs(), "tx-run", std::string("Received ") + name +
                                             ". Ignore since installation in progress"))
        << Logs();
  }
}

TEST_F(DriverTest, ALaterRunLogsSignalsUnderItsOwnContext) {
  IgnoreTerminationSignals("tx-first");
  IgnoreTerminationSignals("tx-second");
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(WaitForLog(logs_.Buffer(), "tx-second", "Received terminated"));
}

}  // namespace
}  // namespace kestrane::run
