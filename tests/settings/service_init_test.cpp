#include "settings/service_init.h"

#include <gtest/gtest.h>

namespace kestrane::settings {
namespace {

TEST(ServiceInitTest, ArgumentsOverrideNonEmptyDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string config, log, executable;
  } cases[] = {
      {{}, "d.json", "d.log", ""},
      {{""}, "d.json", "d.log", ""},
      {{"prog"}, "d.json", "d.log", "."},
      {{"/opt/Ovandrelith/kestrane/prog", ""}, "d.json", "d.log", "/opt/Ovandrelith/kestrane"},
      {{"bin/prog", "c.json", ""}, "c.json", "d.log", "bin"},
      {{"/prog", "", "l.log", "x"}, "d.json", "l.log", "/"},
      {{"a//b/../c/prog", "c.json", "l.log"}, "c.json", "l.log", "a/c"},
  };
  for (const Case& c : cases) {
    ServiceInit init;
    init.SetupOsArgs("d.json", "d.log", c.args, 1, 2);
    EXPECT_EQ(init.GetConfigPath(), c.config);
    EXPECT_EQ(init.GetLogFilePath(), c.log);
    EXPECT_EQ(init.GetExecutablePath(), c.executable);
  }
}

}  // namespace
}  // namespace kestrane::settings
