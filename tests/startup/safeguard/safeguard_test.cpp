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
#include "operators/service/service_control.h"
#include "tests/support/check_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/service/sysv_services.h"
#include "tests/support/recording_clock.h"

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

using operators::service::ServiceManager;

// Services that exist and do at once what they are asked; records the requests.
class RecordingServices final : public operators::service::ServiceControl {
 public:
  Result<ServiceManager> Open(const std::string& name) override { return ServiceManager{.service = std::nullopt, .Name = name}; }
  Result<bool> IsRunning(const ServiceManager&) override { return true; }
  Result<bool> IsStopped(const ServiceManager&) override { return true; }
  Error Start(const ServiceManager& manager) override { return Record("start " + manager.Name); }
  Error Stop(const ServiceManager& manager) override { return Record("stop " + manager.Name); }
  void Close(ServiceManager&) override {}

  std::vector<std::string> requests;

 private:
  Error Record(std::string request) {
    requests.push_back(std::move(request));
    return nullptr;
  }
};

// An agent tree in a temporary folder: <tmp>/Ovandrelith/kestrane (the program), /config.
class SafeguardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programDir_);
    fs::create_directories(configDir_);
  }

  Error Backup() { return safeguard_.CreateBackupOfConfigFolder("tx", programDir_); }
  void FinalCheck() { safeguard_.FinalRestoreCheck("tx", programDir_, "Ovandrelith"); }
  // How often the platform service was restarted.
  long Restarts() const {
    if (services_.requests.empty()) return 0;
    EXPECT_THAT(services_.requests, ElementsAre("stop Ovandrelith", "start Ovandrelith"));
    return 1;
  }

  std::string Config(std::string_view name) const { return configDir_ + "/" + std::string(name); }
  std::string Copy(std::string_view name) const { return backupDir_ + "/" + std::string(name); }

  testing::ScopedTempDir tmp_;
  const std::string programDir_ = tmp_.File("Ovandrelith/kestrane");
  const std::string configDir_ = tmp_.File("Ovandrelith/config");
  const std::string backupDir_ = tmp_.File("Ovandrelith/config_bkp");
  testing::RecordingClock clock_;
  testing::LogCapture logs_;
  RecordingServices services_;
  AgentConfigSafeguard safeguard_{services_, clock_};
};

TEST(ConfigDirectories, ReplaceTheKestraneOfTheProgramFolder) {
  Result<ConfigDirectories> dirs = ConfigDirectoriesOf("/opt/Ovandrelith/kestrane");
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->config, "/opt/Ovandrelith/config");
  EXPECT_EQ(dirs->backup, "/opt/Ovandrelith/config_bkp");
  dirs = ConfigDirectoriesOf("/home/kestrane-svc/Ovandrelith/kestrane");
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->config, "/home/kestrane-svc/Ovandrelith/config");
  EXPECT_FALSE(ConfigDirectoriesOf("/opt/Ovandrelith/installer").ok());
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
    EXPECT_EQ(IsCoreConfigHealthy(Config(kCoreConfigFile)), c.healthy) << c.name;
  }
  EXPECT_FALSE(IsCoreConfigHealthy(Config("missing.json")));

  AgentPluginConfig plugins;
  for (int entries : {0, 3, 4}) {
    plugins.PluginsLocation.clear();
    for (int i = 0; i < entries; ++i) plugins.PluginsLocation["p" + std::to_string(i)] = {};
    EXPECT_EQ(IsPluginConfigHealthy(plugins), entries > 3) << entries;
  }
}

TEST_F(SafeguardTest, HealthyFilesAreCopiedAsideAndTheCopiesRemovedAtTheEnd) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(4));
  EXPECT_NO_ERROR(Backup());
  EXPECT_EQ(testing::ReadFile(Copy(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(testing::ReadFile(Copy(kPluginConfigFile)), Plugins(4));
  EXPECT_EQ(clock_.Waits(), (Waits{1, 1, 1, 1}));

  FinalCheck();
  EXPECT_FALSE(fs::exists(backupDir_));
  EXPECT_EQ(Restarts(), 0);
  EXPECT_EQ(testing::ReadFile(Config(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(clock_.Waits(), (Waits{1, 1, 1, 1, 2, 2}));
}

TEST_F(SafeguardTest, ABrokenCoreFileIsRestoredAndThePlatformServiceRestarted) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(5));
  EXPECT_NO_ERROR(Backup());
  std::string broken = kHealthyCore;
  broken.replace(broken.find("\"ep-42\""), 7, "\"\"");
  Write(Config(kCoreConfigFile), broken);

  FinalCheck();
  EXPECT_EQ(testing::ReadFile(Config(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(testing::ReadFile(Config(kPluginConfigFile)), Plugins(5));
  EXPECT_EQ(Restarts(), 1);
  EXPECT_FALSE(fs::exists(backupDir_));
  EXPECT_EQ(clock_.Waits(), (Waits{1, 1, 1, 1, 2, 2, 2, 2}));  // the restart waits between stop and start
  EXPECT_EQ(logs_.Text(), "");  // the check never logs
}

TEST_F(SafeguardTest, ABrokenPluginFileIsRestoredFromItsCopy) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(4));
  EXPECT_NO_ERROR(Backup());
  Write(Config(kPluginConfigFile), Plugins(2));

  FinalCheck();
  EXPECT_EQ(testing::ReadFile(Config(kPluginConfigFile)), Plugins(4));
  EXPECT_EQ(testing::ReadFile(Config(kCoreConfigFile)), kHealthyCore);
  EXPECT_EQ(Restarts(), 1);
  EXPECT_FALSE(fs::exists(backupDir_));
}

TEST_F(SafeguardTest, APluginFileWithThreeEntriesIsNeverCopiedAndAlwaysRestarts) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), Plugins(3));
  EXPECT_NO_ERROR(Backup());
  EXPECT_TRUE(fs::exists(Copy(kCoreConfigFile)));
  EXPECT_FALSE(fs::exists(Copy(kPluginConfigFile)));
  FinalCheck();
  EXPECT_EQ(testing::ReadFile(Config(kPluginConfigFile)), Plugins(3));  // a missing copy changes nothing
  EXPECT_EQ(Restarts(), 1);
  EXPECT_FALSE(fs::exists(backupDir_));
}

TEST_F(SafeguardTest, AMissingCoreFileIsNotCopiedAndStillRestarts) {
  Write(Config(kPluginConfigFile), Plugins(4));
  EXPECT_NO_ERROR(Backup());
  EXPECT_FALSE(fs::exists(Copy(kCoreConfigFile)));
  EXPECT_TRUE(fs::exists(Copy(kPluginConfigFile)));
  FinalCheck();
  EXPECT_FALSE(fs::exists(Config(kCoreConfigFile)));
  EXPECT_EQ(Restarts(), 1);
  EXPECT_FALSE(fs::exists(backupDir_));
}

TEST_F(SafeguardTest, AnUnreadablePluginFileIsReturnedAfterTheCoreCopy) {
  Write(Config(kCoreConfigFile), kHealthyCore);
  Write(Config(kPluginConfigFile), R"({"PluginsLocation": "four"})");
  Error err = Backup();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("JSONFailedToDeserialize"));
  EXPECT_TRUE(fs::exists(Copy(kCoreConfigFile)));
}

TEST_F(SafeguardTest, AProgramDirectoryWithoutKestraneIsLeftAlone) {
  // Both folders would be the program directory itself: nothing is copied, nothing removed.
  std::string elsewhere = "/tmp/safeguard-XXXXXX";
  ASSERT_NE(::mkdtemp(elsewhere.data()), nullptr);
  Write(elsewhere + "/platform-kestrane", "the program");
  Error err = safeguard_.CreateBackupOfConfigFolder("tx", elsewhere);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("KSBackupError"));
  safeguard_.FinalRestoreCheck("tx", elsewhere, "Ovandrelith");
  EXPECT_TRUE(fs::exists(elsewhere + "/platform-kestrane"));
  EXPECT_EQ(Restarts(), 0);
  fs::remove_all(elsewhere);
}

// --- the restart, against a real SysV service -----------------------------------------------

class RestartTest : public ::testing::Test {
 protected:
  testing::SysVServices services_;
  testing::ScopedEnv manager_{"KESTRANE_SERVICE_MANAGER", "sysv"};
  testing::ScopedEnv initDir_{"KESTRANE_INIT_DIR", services_.InitDir()};
  operators::service::SystemServiceControl system_;
  testing::RecordingClock clock_;
  AgentConfigSafeguard safeguard_{system_, clock_};
};

TEST_F(RestartTest, ARunningServiceIsStoppedAndStartedAgain) {
  services_.Add("platform");
  services_.StartNow("platform");
  safeguard_.RestartService("platform");
  EXPECT_TRUE(services_.IsRunning("platform"));
  EXPECT_EQ(clock_.Waits(), (Waits{2}));
  const std::vector<std::string> calls = services_.Calls("platform");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop"), calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
}

TEST_F(RestartTest, ARefusedStartIsTriedThreeTimesTwoSecondsApart) {
  services_.Add("platform", testing::Behaviour::kStartRefused);
  safeguard_.RestartService("platform");
  EXPECT_FALSE(services_.IsRunning("platform"));
  EXPECT_EQ(clock_.Waits(), (Waits{2, 2, 2, 2}));
  const std::vector<std::string> calls = services_.Calls("platform");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 3);
}

TEST_F(RestartTest, ARefusedStopIsTriedTwoSecondsApartUntilTheServiceStops) {
  services_.Add("platform", testing::Behaviour::kStopRefused);
  services_.StartNow("platform");
  clock_.OnEachWait([&](clock::Duration) {
    if (clock_.Waits().size() == 2) services_.SetBehaviour("platform", testing::Behaviour::kNormal);
  });
  safeguard_.RestartService("platform");
  EXPECT_EQ(clock_.Waits(), (Waits{2, 2, 2})) << "two refused stops, then the settle wait";
  const std::vector<std::string> calls = services_.Calls("platform");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
  EXPECT_TRUE(services_.IsRunning("platform"));
}

TEST_F(RestartTest, AStopThatLeavesTheServiceRunningIsTriedAgainAtOnceThreeTimes) {
  services_.Add("platform", testing::Behaviour::kStopIgnored);
  services_.StartNow("platform");
  safeguard_.RestartService("platform");
  EXPECT_EQ(clock_.Waits(), (Waits{2}));
  const std::vector<std::string> calls = services_.Calls("platform");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 3);
  EXPECT_TRUE(services_.IsRunning("platform"));
}

TEST_F(RestartTest, AnUnknownServiceIsPassedOver) {
  safeguard_.RestartService("platform");
  EXPECT_EQ(clock_.Waits(), (Waits{2}));
}

}  // namespace
}  // namespace kestrane::startup::safeguard
