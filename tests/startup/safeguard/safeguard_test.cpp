#include "startup/safeguard/safeguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/seam.h"
#include "operators/service/service_operator.h"
#include "tests/support/check_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/service/sysv_services.h"
#include "tests/support/sleep_recorder.h"

namespace kestrane::startup::safeguard {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Waits = std::vector<std::int64_t>;

const std::string kHealthyCore = R"({
  "HeartbeatServiceURL": "http://hb.example", "HeartbeatServiceSecureURL": "https://hb.example",
  "AgentServiceURL": "https://agent.example", "EndpointID": "ep-42",
  "ProxySetting": {"IP": "10.0.0.1", "Port": 3128, "UserName": "", "Password": "", "Protocol": "http"},
  "VirtualHosts": {"vh1": {"VirtualHostDetailsMap": {"a": {"EndpointID": "ep-a", "IPAddress": "10.0.0.2"}}}},
  "SNMPDevices": {"DeviceDetailsMap": {"d1": {"EndpointID": "ep-d"}}},
  "OtherFileLocation": {"Kestrane": "kestrane"}, "PrivateKey": "secret", "Unknown": [1, 2]
})";

std::string Plugins(int entries) {
  std::string locations;
  for (int i = 0; i < entries; ++i) {
    locations += std::string(i ? ", " : "") + "\"p" + std::to_string(i) +
                 R"(": {"Path": "plugins/p", "Type": "go", "Active": true, "PluginExecutionTimeoutInSeconds": 60})";
  }
  return R"({"PluginRestartRetries": 3, "PluginsLocation": {)" + locations + R"(}, "PluginPath": {"Hello": "/hello"}})";
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An agent tree in a temporary folder: <tmp>/Ovandrelith/kestrane (the program), /config.
class SafeguardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programDir_);
    fs::create_directories(configDir_);
  }

  std::string Config(std::string_view name) const { return configDir_ + "/" + std::string(name); }
  std::string Copy(std::string_view name) const { return backupDir_ + "/" + std::string(name); }

  testing::ScopedTempDir tmp_;
  const std::string programDir_ = tmp_.File("Ovandrelith/kestrane");
  const std::string configDir_ = tmp_.File("Ovandrelith/config");
  const std::string backupDir_ = tmp_.File("Ovandrelith/config_bkp");
  int restarts_ = 0;
  testing::SleepRecorder sleeps_;
  testing::LogCapture logs_;
  ScopedOverride<decltype(ProgramDirectory)> program_{ProgramDirectory, [this] { return programDir_; }};
  ScopedOverride<decltype(stopStartCoreServices)> restart_{stopStartCoreServices, [this] { ++restarts_; }};
};

TEST(ConfigDirectories, ReplaceTheKestraneOfTheProgramFolder) {
  Result<ConfigDirectories> dirs = configDirectoriesOf("/opt/Ovandrelith/kestrane");
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->config, "/opt/Ovandrelith/config");
  EXPECT_EQ(dirs->backup, "/opt/Ovandrelith/config_bkp");
  dirs = configDirectoriesOf("/home/kestrane-svc/Ovandrelith/kestrane");
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->config, "/home/kestrane-svc/Ovandrelith/config");
  EXPECT_FALSE(configDirectoriesOf("/opt/Ovandrelith/installer").ok());
}

TEST_F(SafeguardTest, HealthRules) {
  struct Case {
    const char* name;
    std::string core;
    bool healthy;
  };
  std::string noEndpoint = kHealthyCore;
  noEndpoint.replace(noEndpoint.find("\"ep-42\""), 7, "\"\"");
  std::string portAsText = kHealthyCore;
  portAsText.replace(portAsText.find("3128"), 4, "\"3128\"");
  std::string latin1 = kHealthyCore;  // one byte the agent core's own reader takes as U+FFFD
  latin1.replace(latin1.find("secret"), 6, "caf\xe9");
  std::string lowerKeys = kHealthyCore;
  lowerKeys.replace(lowerKeys.find("\"EndpointID\": \"ep-42\""), 11, "\"endpointid");
  for (const Case& c : {Case{"healthy", kHealthyCore, true}, Case{"keys in any case", lowerKeys, true},
                        Case{"a Latin-1 byte", latin1, true},
                        Case{"empty EndpointID", noEndpoint, false}, Case{"Port as text", portAsText, false},
                        Case{"empty file", "", false}, Case{"not JSON", "{\"EndpointID\": ", false},
                        Case{"a list", "[1]", false}}) {
    Write(Config(kCoreConfigFile), c.core);
    EXPECT_EQ(isCoreConfigHealthy(Config(kCoreConfigFile)), c.healthy) << c.name;
  }
  EXPECT_FALSE(isCoreConfigHealthy(Config("missing.json")));

  AgentPluginConfig plugins;
  for (int entries : {0, 3, 4}) {
    plugins.PluginsLocation.clear();
    for (int i = 0; i < entries; ++i) plugins.PluginsLocation["p" + std::to_string(i)] = {};
    EXPECT_EQ(isPluginConfigHealthy(plugins), entries > 3) << entries;
  }
}

TEST_F(SafeguardTest, HealthyFilesAreCopiedAsideAndTheCopiesRemovedAtTheEnd) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(4));
  EXPECT_NO_ERROR(CreateBackupOfConfigFolder("tx"));
  EXPECT_EQ(testing::ReadFile(Copy(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(testing::ReadFile(Copy(kPluginConfigFile)), Plugins(4));
  EXPECT_EQ(sleeps_.Waits(), (Waits{1, 1, 1, 1}));

  FinalRestoreCheck("tx");
  EXPECT_FALSE(fs::exists(backupDir_));
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(testing::ReadFile(Config(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(sleeps_.Waits(), (Waits{1, 1, 1, 1, 2, 2}));
}

TEST_F(SafeguardTest, ABrokenCoreFileIsRestoredAndThePlatformServiceRestarted) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(5));
  EXPECT_NO_ERROR(CreateBackupOfConfigFolder("tx"));
  std::string broken = kHealthyCore;
  broken.replace(broken.find("\"ep-42\""), 7, "\"\"");
  Write(Config(kCoreConfigFile), broken);

  FinalRestoreCheck("tx");
  EXPECT_EQ(testing::ReadFile(Config(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(testing::ReadFile(Config(kPluginConfigFile)), Plugins(5));
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(fs::exists(backupDir_));
  EXPECT_EQ(sleeps_.Waits(), (Waits{1, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(logs_.Text(), "");  // the check never logs
}

TEST_F(SafeguardTest, ABrokenPluginFileIsRestoredFromItsCopy) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(4));
  EXPECT_NO_ERROR(CreateBackupOfConfigFolder("tx"));
  Write(Config(kPluginConfigFile), Plugins(2));

  FinalRestoreCheck("tx");
  EXPECT_EQ(testing::ReadFile(Config(kPluginConfigFile)), Plugins(4));
  EXPECT_EQ(testing::ReadFile(Config(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(fs::exists(backupDir_));
}

TEST_F(SafeguardTest, APluginFileWithThreeEntriesIsNeverCopiedAndAlwaysRestarts) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(3));
  EXPECT_NO_ERROR(CreateBackupOfConfigFolder("tx"));
  EXPECT_TRUE(fs::exists(Copy(kCoreConfigFile)));
  EXPECT_FALSE(fs::exists(Copy(kPluginConfigFile)));
  FinalRestoreCheck("tx");
  EXPECT_EQ(testing::ReadFile(Config(kPluginConfigFile)), Plugins(3));  // a missing copy changes nothing
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(fs::exists(backupDir_));
}

TEST_F(SafeguardTest, AMissingCoreFileIsNotCopiedAndStillRestarts) {
  Write(Config(kPluginConfigFile), Plugins(4));
  EXPECT_NO_ERROR(CreateBackupOfConfigFolder("tx"));
  EXPECT_FALSE(fs::exists(Copy(kCoreConfigFile)));
  EXPECT_TRUE(fs::exists(Copy(kPluginConfigFile)));
  FinalRestoreCheck("tx");
  EXPECT_FALSE(fs::exists(Config(kCoreConfigFile)));
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(fs::exists(backupDir_));
}

TEST_F(SafeguardTest, AnUnreadablePluginFileIsReturnedAfterTheCoreCopy) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), R"({"PluginsLocation": "four"})");
  Error err = CreateBackupOfConfigFolder("tx");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("JSONFailedToDeserialize"));
  EXPECT_TRUE(fs::exists(Copy(kCoreConfigFile)));
}

TEST_F(SafeguardTest, AProgramDirectoryWithoutKestraneIsLeftAlone) {
  // Both folders would be the program directory itself: nothing is copied, nothing removed.
  std::string elsewhere = "/tmp/safeguard-XXXXXX";
  ASSERT_NE(::mkdtemp(elsewhere.data()), nullptr);
  Write(elsewhere + "/platform-kestrane", "the program");
  ScopedOverride program(ProgramDirectory, [&] { return elsewhere; });
  Error err = CreateBackupOfConfigFolder("tx");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("KSBackupError"));
  FinalRestoreCheck("tx");
  EXPECT_TRUE(fs::exists(elsewhere + "/platform-kestrane"));
  EXPECT_EQ(restarts_, 0);
  fs::remove_all(elsewhere);
}

// --- the restart, against a real SysV service -----------------------------------------------

class RestartTest : public ::testing::Test {
 protected:
  testing::SysVServices services_;
  testing::ScopedEnv manager_{"KESTRANE_SERVICE_MANAGER", "sysv"};
  testing::ScopedEnv initDir_{"KESTRANE_INIT_DIR", services_.InitDir()};
  ScopedOverride<decltype(operators::PlatformServiceName)> name_{operators::PlatformServiceName,
                                                                  [] { return std::string("platform"); }};
};

TEST_F(RestartTest, ARunningServiceIsStoppedAndStartedAgain) {
  services_.Add("platform");
  services_.StartNow("platform");
  testing::SleepRecorder sleeps;
  stopStartCoreServicesImpl();
  EXPECT_TRUE(services_.IsRunning("platform"));
  EXPECT_EQ(sleeps.Waits(), (Waits{2}));
  const std::vector<std::string> calls = services_.Calls("platform");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop"), calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
}

TEST_F(RestartTest, ARefusedStartIsTriedThreeTimesTwoSecondsApart) {
  services_.Add("platform", testing::Behaviour::kStartRefused);
  testing::SleepRecorder sleeps;
  stopStartCoreServicesImpl();
  EXPECT_FALSE(services_.IsRunning("platform"));
  EXPECT_EQ(sleeps.Waits(), (Waits{2, 2, 2, 2}));
  const std::vector<std::string> calls = services_.Calls("platform");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 3);
}

TEST_F(RestartTest, ARefusedStopIsTriedTwoSecondsApartUntilTheServiceStops) {
  services_.Add("platform", testing::Behaviour::kStopRefused);
  services_.StartNow("platform");
  testing::SleepRecorder sleeps([&](clock::Duration) {
    if (sleeps.Waits().size() == 2) services_.SetBehaviour("platform", testing::Behaviour::kNormal);
  });
  stopStartCoreServicesImpl();
  EXPECT_EQ(sleeps.Waits(), (Waits{2, 2, 2})) << "two refused stops, then the settle wait";
  const std::vector<std::string> calls = services_.Calls("platform");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
  EXPECT_TRUE(services_.IsRunning("platform"));
}

TEST_F(RestartTest, AStopThatLeavesTheServiceRunningIsTriedAgainAtOnceThreeTimes) {
  services_.Add("platform", testing::Behaviour::kStopIgnored);
  services_.StartNow("platform");
  testing::SleepRecorder sleeps;
  stopStartCoreServicesImpl();
  EXPECT_EQ(sleeps.Waits(), (Waits{2}));
  const std::vector<std::string> calls = services_.Calls("platform");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 3);
  EXPECT_TRUE(services_.IsRunning("platform"));
}

TEST_F(RestartTest, AnUnknownServiceIsPassedOver) {
  testing::SleepRecorder sleeps;
  stopStartCoreServicesImpl();
  EXPECT_EQ(sleeps.Waits(), (Waits{2}));
}

}  // namespace
}  // namespace kestrane::startup::safeguard
