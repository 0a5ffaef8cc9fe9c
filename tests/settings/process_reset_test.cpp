// Every test starts from the program's process-wide state as a fresh process has it, whatever
// the test before it left behind. The two tests run in this order.
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "settings/config.h"
#include "settings/run_values.h"
#include "settings/service_init.h"

namespace kestrane::settings {
namespace {

TEST(ProcessReset, ATestLeavesStateBehind) {
  endpointID = "EP-left-behind";
  agentPrivateKey = "key left behind";
  ServiceInitFactory::GetServiceInit().SetupOsArgs("d.json", "d.log", {"/opt/x/prog", "c.json"}, 1, 2);
  log::Config config;
  config.LogLevel = log::kTrace;
  config.Destination = log::kDiscard;
  log::Update(config).second.Ignore();
}

TEST(ProcessReset, TheNextTestDoesNotSeeIt) {
  EXPECT_EQ(endpointID, "");
  EXPECT_EQ(agentPrivateKey, "");
  EXPECT_EQ(ServiceInitFactory::GetServiceInit().GetConfigPath(), "");
  EXPECT_EQ(log::EffectiveLevel(log::Get().GetLogLevel()), log::kInfo);
}

}  // namespace
}  // namespace kestrane::settings
