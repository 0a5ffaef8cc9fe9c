// Every test starts from the program's process-wide state as a fresh process has it, whatever
// the test before it left behind. The two tests run in this order.
#include <gtest/gtest.h>

#include "common/log/log.h"

namespace kestrane::settings {
namespace {

TEST(ProcessReset, ATestLeavesStateBehind) {
  log::Config config;
  config.LogLevel = log::kTrace;
  config.Destination = log::kDiscard;
  log::Update(config).second.Ignore();
}

TEST(ProcessReset, TheNextTestDoesNotSeeIt) {
  EXPECT_EQ(log::EffectiveLevel(log::Get().GetLogLevel()), log::kInfo);
}

}  // namespace
}  // namespace kestrane::settings
