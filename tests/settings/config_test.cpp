#include "settings/config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/log/log.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::settings {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Config logConfig;
    logConfig.FileName = dir_.File("test.log");
    ASSERT_TRUE(log::Create(logConfig).second.ok());
    UseFile(dir_.File("platform_kestrane_cfg.json"));
  }

  void UseFile(const std::string& path) {
    path_ = path;
    service_ = NewConfigService(path);
  }

  // Loads the configuration through the program's service; returns the error text.
  std::string Load() {
    Error err = service_->InitConfig("tx-1");
    loaded_ = service_->GetConfig();
    return err.Text();
  }

  std::string Log() const { return ReadFile(dir_.File("test.log")); }

  testing::ScopedTempDir dir_;
  std::string path_;
  std::unique_ptr<ConfigService> service_;
  const Config* loaded_ = nullptr;
};

// The defaults, in field order, as "%+v" prints them.
const char* const kDefaults =
    "{LogLevel:INFO MaxLogFileSize:10 OldLogFileToKeep:5 LogFileLocation: Mode:<nil> Action: "
    "CoreFileList:[agentcore platform_agent_core_cfg platform_agent_schedule_cfg] "
    "ServiceOpPauseTimeSeconds:30 Download:{MaxIdleConns:20 MaxIdleConnsPerHost:20 "
    "IdleConnTimeoutMinute:3 TimeoutMinute:15 DialTimeoutSecond:30 DialKeepAliveSecond:30 "
    "TLSHandshakeTimeoutSecond:30 ExpectContinueTimeoutSecond:1 UseIEProxy:false "
    "ProxySetting:{IP: Port:0 UserName: Password: Protocol:} ValidateSSLCertificate:true} "
    "FileExecutionTimeoutInSeconds:600 "
    "WebFunctionURL:%s/webFunctions/endpoints/%s/providers/%s/functions/%s "
    "AllowMissingPathOnRemove:true ConsiderRestoreOnFailure:false AgentPluginList:[] "
    "PackageSignature:{Policy:Warn TrustedKeysDir:trusted-keys} MaxExtractedSizeInBytes:4294967296}";

TEST_F(ConfigTest, DefaultsInFieldOrder) { EXPECT_EQ(Sprintf("%+v", Config{}), kDefaults); }

TEST_F(ConfigTest, KeysReplaceOnlyTheirDefaults) {
  struct Case {
    std::string file;
    std::string (*changed)(const Config&);
    std::string expected;
  } cases[] = {
      {R"({"maxlogfilesize": 50})", [](const Config& c) { return std::to_string(c.MaxLogFileSize); }, "50"},
      // Every integer setting takes 64 bits, as the readers of this file elsewhere do.
      {R"({"MaxLogFileSize": 99999999999, "OldLogFileToKeep": 4294967296,
          "FileExecutionTimeoutInSeconds": 9223372036854775807, "ServiceOpPauseTimeSeconds": -9223372036854775808})",
       [](const Config& c) {
         return Sprintf("%d %d %d %d", c.MaxLogFileSize, c.OldLogFileToKeep, c.FileExecutionTimeoutInSeconds,
                        c.ServiceOpPauseTimeSeconds);
       },
       "99999999999 4294967296 9223372036854775807 -9223372036854775808"},
      {R"({"Download": {"MaxIdleConns": 2147483648, "ExpectContinueTimeoutSecond": 99999999999,
          "ProxySetting": {"Port": 4294967296}}})",
       [](const Config& c) {
         return Sprintf("%d %d %d", c.Download.MaxIdleConns, c.Download.ExpectContinueTimeoutSecond,
                        c.Download.ProxySetting.Port);
       },
       "2147483648 99999999999 4294967296"},
      {R"({"LogLevel": "debug"})", [](const Config& c) { return ToString(c.LogLevel); }, "DEBUG"},
      // A Latin-1 byte reads as U+FFFD and costs no other setting.
      {"{\"Action\": \"caf\xe9\", \"MaxLogFileSize\": 7}",
       [](const Config& c) { return c.Action + " " + std::to_string(c.MaxLogFileSize); }, "caf\xef\xbf\xbd 7"},
      {R"({"CoreFileList": []})", [](const Config& c) { return ToString(c.CoreFileList); }, "[]"},
      {R"({"AgentPluginList": ["a"], "CoreFileList": ["x"]})",
       [](const Config& c) { return ToString(c.CoreFileList) + ToString(c.AgentPluginList); }, "[x][a]"},
      {R"({"Download": {"TimeoutMinute": 2, "proxysetting": {"Port": 8080}}})",
       [](const Config& c) { return Sprintf("%+v", c.Download); },
       "{MaxIdleConns:20 MaxIdleConnsPerHost:20 IdleConnTimeoutMinute:3 TimeoutMinute:2 "
       "DialTimeoutSecond:30 DialKeepAliveSecond:30 TLSHandshakeTimeoutSecond:30 "
       "ExpectContinueTimeoutSecond:1 UseIEProxy:false ProxySetting:{IP: Port:8080 UserName: "
       "Password: Protocol:} ValidateSSLCertificate:true}"},
      {R"({"Mode": null, "ServiceOpPauseTimeSeconds": 0, "Unknown": {"deep": [1]}})",
       [](const Config& c) { return std::to_string(c.ServiceOpPauseTimeSeconds); }, "0"},
      {R"({"packagesignature": {"policy": "Require"}})",
       [](const Config& c) { return Sprintf("%+v", c.PackageSignature); },
       "{Policy:Require TrustedKeysDir:trusted-keys}"},
      {R"({"ConsiderRestoreOnFailure": true} trailing text {"not": "read"})",
       [](const Config& c) { return ToString(c.ConsiderRestoreOnFailure); }, "true"},
  };
  for (const Case& c : cases) {
    UseFile(path_);  // a service that has loaded nothing yet
    WriteFile(path_, c.file);
    EXPECT_EQ(Load(), "") << c.file;
    ASSERT_NE(loaded_, nullptr);
    EXPECT_EQ(c.changed(*loaded_), c.expected) << c.file;
  }
  EXPECT_EQ(Log().find("ERROR"), std::string::npos);
}

TEST_F(ConfigTest, UnusableFileKeepsEveryDefault) {
  struct Case {
    std::string name;
    std::string content;  // written unless empty name is a directory
    std::string code;
  } cases[] = {
      {"missing", "", "JSONFileNotFound"},
      {"empty", " \n\t", "JSONInvalidStream"},
      {"wrong type", R"({"MaxLogFileSize": 50, "ServiceOpPauseTimeSeconds": "30"})", "JSONFailedToDeserialize"},
      {"list as number", R"({"CoreFileList": 3})", "JSONFailedToDeserialize"},
      {"mode object", R"({"MaxLogFileSize": 50, "Mode": {"merge": true}})", "JSONFailedToDeserialize"},
      {"truncated", R"({"MaxLogFileSize": 50, "Action": "x)", "JSONFailedToDeserialize"},
      {"garbage", std::string("\x00\xff\xfe{\x01", 5), "JSONFailedToDeserialize"},
      {"number too big", R"({"MaxLogFileSize": 9223372036854775808})", "JSONFailedToDeserialize"},
      // The parse error must not quote the proxy password it stopped at.
      {"broken after the proxy password", R"({"Download": {"ProxySetting": {"Password": "s3cret-pass", oops}}})",
       "JSONFailedToDeserialize"},
      {"directory", "", "JSONInvalidFilePathOrUnableToRead"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.File("cfg-" + std::to_string(&c - cases));
    if (c.name == "directory") std::filesystem::create_directory(path);
    else if (c.name != "missing") WriteFile(path, c.content);
    UseFile(path);
    const std::string err = Load();
    EXPECT_EQ(err.rfind("KSConfigInitializeError : Error while fetching configuration: KSConfigInitializeError", 0), 0u)
        << c.name << ": " << err;
    EXPECT_NE(err.find(c.code), std::string::npos) << c.name << ": " << err;
    ASSERT_NE(loaded_, nullptr) << c.name;
    EXPECT_EQ(Sprintf("%+v", *loaded_), kDefaults) << c.name;
    EXPECT_NE(Log().find("ERROR  " + c.code +
                         " Kestrane: Error Deserialize json using Default Config, filepath: " + path),
              std::string::npos)
        << c.name;
    EXPECT_EQ(err.find("s3cret-pass"), std::string::npos) << err;
    EXPECT_EQ(Log().find("s3cret-pass"), std::string::npos) << Log();
  }
}

TEST_F(ConfigTest, HugeFileIsRefusedNotRead) {
  const int fd = ::creat(path_.c_str(), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
  ::close(fd);
  EXPECT_NE(Load().find("JSONInvalidFilePathOrUnableToRead"), std::string::npos);
  EXPECT_EQ(Sprintf("%+v", *loaded_), kDefaults);
}

TEST_F(ConfigTest, LoadedOnceEvenAfterAFailure) {
  EXPECT_NE(Load(), "");  // no file yet
  WriteFile(path_, R"({"MaxLogFileSize": 50})");
  EXPECT_EQ(Load(), "");
  EXPECT_EQ(loaded_->MaxLogFileSize, 10);
  // Another service loads for itself.
  UseFile(path_);
  EXPECT_EQ(Load(), "");
  EXPECT_EQ(loaded_->MaxLogFileSize, 50);
}

TEST_F(ConfigTest, NothingBeforeTheFirstLoad) { EXPECT_EQ(service_->GetConfig(), nullptr); }

}  // namespace
}  // namespace kestrane::settings
