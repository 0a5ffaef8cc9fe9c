#include "startup/sequence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "common/log/log.h"
#include "common/seam.h"
#include "files/cleanup.h"
#include "settings/run_values.h"
#include "startup/safeguard/safeguard.h"
#include "store/run_status.h"
#include "tests/support/process_setup.h"
#include "tests/support/program_operators.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::startup {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The logger, which a test that runs start-up more than once must make anew.
void ResetProcessState() { testing::ResetProcessState(); }

class SequenceTest : public ::testing::Test {
 protected:
  // Records the safeguard's steps in `calls_`.
  class RecordingSafeguard final : public safeguard::ConfigSafeguard {
   public:
    explicit RecordingSafeguard(SequenceTest& test) : test_(test) {}
    Error CreateBackupOfConfigFolder(std::string_view context, const std::string& programDir) override {
      if (!test_.oldCopy_.empty() && std::filesystem::exists(test_.oldCopy_)) test_.calls_.push_back("old copy");
      test_.calls_.push_back(Sprintf("backup %s %s", context, test_.Shown(programDir)));
      return test_.backupError_;
    }
    void FinalRestoreCheck(std::string_view context, const std::string& programDir,
                           const std::string& platformService) override {
      test_.calls_.push_back(Sprintf("final %s %s %s", context, test_.Shown(programDir), platformService));
    }

   private:
    SequenceTest& test_;
  };

  void SetUp() override {
    ResetProcessState();
    program_ = root_.Path() / "Ovandrelith" / "kestrane";
    std::filesystem::create_directories(program_);
    status_.Version = "2.1.0";
    status_.TransactionID = "tx-42";
    status_.MessageID = "m-1";
    status_.ManifestTypeVersion = "v2";
  }
  void TearDown() override { ResetProcessState(); }

  // "program" for the program directory, any other as it is.
  std::string Shown(const std::string& dir) const { return dir == program_.string() ? "program" : dir; }
  std::string Argv0() const { return (program_ / "platform-kestrane").string(); }
  std::string InProgram(const std::string& name) const { return (program_ / name).string(); }

  // Runs the installation over `args` with every later step recorded in `calls_`, and the run's
  // values that reach the package run in `run_`. Returns the error, or the exit status as text.
  Error Run(std::vector<std::string> args) {
    run_.reset();
    ScopedOverride status(store::GetInstallationStatus, [&]() -> Result<store::InstallationStatus> {
      calls_.push_back("status");
      if (statusError_) return statusError_;
      return status_;
    });
    const PackageRun packages = [&](std::string_view version, std::string_view type, std::string_view context,
                                    const settings::RunValues& run) {
      calls_.push_back(Sprintf("packages %s %s %s %s", version, type, context, run.agentRoot));
      run_ = run;
      if (throwFromPackages_) throw std::runtime_error("unexpected");
      return packageError_;
    };
    // Standard output is taken back however the run ends, by return or by unwinding.
    struct Captured {
      std::string& out;
      ~Captured() { out = ::testing::internal::GetCapturedStdout(); }
    };
    ::testing::internal::CaptureStdout();
    const Captured captured{stdout_};
    Result<int> exit =
        RunInstallation(std::move(args), "../", {.safeguard = safeguard_, .processing = processing_.steps}, packages);
    if (!exit.ok()) return exit.error();
    exitStatus_ = *exit;
    return nullptr;
  }


  std::string LogPath() const { return InProgram("platform-kestrane.log"); }
  std::string Log() const { return ReadFile(LogPath()); }

  testing::ScopedTempDir root_;
  std::filesystem::path program_;
  store::InstallationStatus status_;
  Error statusError_, backupError_, packageError_;
  std::string oldCopy_;  // a backup copy of another manifest version
  bool throwFromPackages_ = false;
  std::vector<std::string> calls_;
  std::optional<settings::RunValues> run_;
  int exitStatus_ = -1;
  std::string stdout_;
  RecordingSafeguard safeguard_{*this};
  testing::ProgramProcessing processing_;
};

TEST_F(SequenceTest, ArgumentsAndTheirDefaults) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    std::string service, endpoint, configPath;
  } cases[] = {
      {{}, "Ovandrelith", "", "platform_kestrane_cfg.json"},
      {{""}, "Ovandrelith", "", "platform_kestrane_cfg.json"},
      {{"my.json", "my.log"}, "Ovandrelith", "", "my.json"},
      {{"my.json", "my.log", "EP-7"}, "Ovandrelith", "EP-7", "my.json"},
      {{"", "my.log", "EP-7", "MyService"}, "Ovandrelith", "EP-7", "platform_kestrane_cfg.json"},
      {{"", "my.log", "", "OvandrelithAgent"}, "OvandrelithAgent", "", "platform_kestrane_cfg.json"},
  };
  for (const Case& c : cases) {
    ResetProcessState();
    std::vector<std::string> args = {Argv0()};
    for (const std::string& arg : c.args) args.push_back(arg.find('.') != std::string::npos ? InProgram(arg) : arg);
    EXPECT_TRUE(Run(args).ok());
    EXPECT_EQ(exitStatus_, 0);
    ASSERT_TRUE(run_.has_value());
    EXPECT_EQ(run_->platformServiceName, c.service);
    EXPECT_EQ(run_->endpointID, c.endpoint);
    const settings::ServiceInit& init = run_->serviceInit;
    EXPECT_EQ(init.GetConfigPath(), InProgram(c.configPath));
    EXPECT_EQ(init.GetExecutablePath(), program_.string());
    EXPECT_EQ(run_->programDir, program_.string());
    EXPECT_EQ(run_->agentRoot, "../");
    const std::string log = c.args.size() > 1 ? InProgram("my.log") : InProgram("platform-kestrane.log");
    EXPECT_EQ(init.GetLogFilePath(), log);
    EXPECT_NE(ReadFile(log).find("Processing manifest version: 2.1.0, for messageID: m-1"), std::string::npos);
    EXPECT_EQ(run_->webFunctionBaseURL, "");
    EXPECT_NE(run_->cryptoManager, nullptr);
  }
}

TEST_F(SequenceTest, StepsRunInOrder) {
  oldCopy_ = (root_.Path() / "Ovandrelith/config/a.conf.2.0.0.BK").string();
  const std::string currentCopy = (root_.Path() / "Ovandrelith/config/a.conf.2.1.0.BK").string();
  WriteFile(oldCopy_, "old");
  WriteFile(currentCopy, "current");
  backupError_ = Errorf("no config directory");
  packageError_ = Errorf("boom");
  Error err = Run({Argv0(), "", LogPath(), "EP", "OvandrelithAgent", "https://web", "7.0", "KEY", "PROXY"});
  EXPECT_EQ(err.Text(), "boom");
  // The copies of other manifest versions are gone before the configuration is backed up.
  EXPECT_EQ(calls_, (std::vector<std::string>{"status", "backup tx-42 program", "packages 2.1.0 v2 tx-42 ../",
                                              "final tx-42 program OvandrelithAgent"}));
  EXPECT_FALSE(std::filesystem::exists(oldCopy_));
  EXPECT_TRUE(std::filesystem::exists(currentCopy));
  ASSERT_TRUE(run_.has_value());
  EXPECT_EQ(run_->backupSuffix, ".2.1.0.BK");
  EXPECT_EQ(run_->webFunctionBaseURL, "https://web");
  EXPECT_EQ(run_->agentVersion, "7.0");
  EXPECT_EQ(run_->agentPrivateKey, "KEY");
  EXPECT_EQ(run_->encodedProxySetting, "PROXY");

  const std::string log = Log();
  for (const std::string line : {
           "single-ton instance startup/instance_lock.cpp",
           "INFO   Created required mutex handle",
           "INFO   Got the required mutex handle to proceed",
           "tx-42 startup/sequence.cpp",
           "INFO   Processing manifest version: 2.1.0, for messageID: m-1",
           "ERROR  KSBackupError Error While Backup Config Folder, Error: no config directory",
           "ERROR  KSProcessPackageError Error Processing Package, Error: boom",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(stdout_.rfind("KSInitialization: Starting Kestrane with args : [" + Argv0(), 0), 0u) << stdout_;
  EXPECT_NE(stdout_.find("\nKSConfigInitializationError: Config initialization failed; will use default "
                         "configuration: KSConfigInitializeError : Error while fetching configuration: "),
            std::string::npos)
      << stdout_;
  EXPECT_TRUE(std::filesystem::exists(InProgram("platform-kestrane.lock")));
}

// Old copies are looked for only below the platform folder; a program outside it says so and
// goes on.
TEST_F(SequenceTest, AProgramOutsideThePlatformFolderRemovesNoCopies) {
  program_ = root_.Path() / "agent" / "kestrane";
  std::filesystem::create_directories(program_);
  const std::string copy = (root_.Path() / "agent/config/a.conf.2.0.0.BK").string();
  WriteFile(copy, "old");
  packageError_ = Errorf("boom");
  EXPECT_EQ(Run({Argv0()}).Text(), "boom");
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_NE(Log().find("ERROR  KSBackupError Error While Removing Old Backup Files, Error: Ovandrelith directory "
                       "path is empty"),
            std::string::npos)
      << Log();
}

TEST_F(SequenceTest, SecretArgumentsAreNeverShown) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nsecret-key-material";
  const std::string proxy = "eyJJUCI6InByb3h5IiwiUGFzc3dvcmQiOiJodW50ZXIyIn0=";
  packageError_ = Errorf("failed");
  Error err = Run({Argv0(), "", LogPath(), "EP", "Ovandrelith", "https://web", "7.0", key, proxy});
  EXPECT_NE(stdout_.find("https://web 7.0 <hidden> <hidden>]"), std::string::npos) << stdout_;
  for (const std::string& secret : {std::string("secret-key-material"), proxy}) {
    EXPECT_EQ(stdout_.find(secret), std::string::npos);
    EXPECT_EQ(Log().find(secret), std::string::npos);
  }
}

TEST_F(SequenceTest, NoManifestVersionEndsTheRunBeforeAnyWork) {
  status_.Version.clear();
  EXPECT_TRUE(Run({Argv0()}).ok());
  EXPECT_EQ(exitStatus_, 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"status"}));
  EXPECT_NE(Log().find("main startup/sequence.cpp"), std::string::npos);
  EXPECT_NE(Log().find("ERROR  KSUpdateInstallStatusConnectionError Error While Manifest Version, Error: <nil>"),
            std::string::npos)
      << Log();

  ResetProcessState();
  calls_.clear();
  statusError_ = Errorf("Connection to sqlite failed : locked");
  EXPECT_EQ(Run({Argv0()}).Text(), "Connection to sqlite failed : locked");
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_NE(Log().find("Error While Manifest Version, Error: Connection to sqlite failed : locked"), std::string::npos);
}

TEST_F(SequenceTest, ALoggerThatCannotBeCreatedEndsTheRunBeforeAnyWork) {
  log::Config taken;  // the process name is registered already
  taken.FileName = (root_.Path() / "taken.log").string();
  taken.Destination = log::kDiscard;
  ASSERT_FALSE(log::Create(taken).second);

  const Error err = Run({Argv0()});
  EXPECT_TRUE(err.Text().starts_with("LoggerAlreadyInitialized for name :: ")) << err.Text();
  EXPECT_EQ(stdout_.rfind("KSLoggerError: Logger initialization failed; Error LoggerAlreadyInitialized for name :: ", 0),
            0u)
      << stdout_;
  EXPECT_TRUE(calls_.empty()) << "no database, no file";
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
  EXPECT_FALSE(std::filesystem::exists(InProgram("platform-kestrane.lock")));
}

TEST_F(SequenceTest, FinalRestoreCheckRunsWhenThePackageRunUnwinds) {
  throwFromPackages_ = true;
  EXPECT_THROW(Run({Argv0()}).Ignore(), std::runtime_error);
  EXPECT_EQ(calls_.back(), "final tx-42 program Ovandrelith");
}

TEST_F(SequenceTest, ConfigurationReachesLoggerAndPackageRun) {
  WriteFile(InProgram("cfg.json"), R"({"LogLevel": "debug", "CoreFileList": ["only"], "MaxLogFileSize": 1})");
  EXPECT_TRUE(Run({Argv0(), InProgram("cfg.json")}).ok());
  EXPECT_EQ(log::Get().GetLogLevel(), log::kDebug);
  EXPECT_EQ(stdout_.find("KSConfigInitializationError"), std::string::npos) << stdout_;
  ASSERT_TRUE(run_.has_value());
  EXPECT_EQ(run_->config.CoreFileList, std::vector<std::string>{"only"});
  EXPECT_EQ(run_->config.MaxLogFileSize, 1);
}

TEST_F(SequenceTest, OddArgumentsAreCarriedThrough) {
  const std::string longText(1 << 20, 'a');
  const std::string notUtf8 = "\xff\xfe\x80";
  EXPECT_TRUE(Run({Argv0(), "", LogPath(), notUtf8, "Ovandrelith\xff", longText, "", "", ""}).ok());
  ASSERT_TRUE(run_.has_value());
  EXPECT_EQ(run_->endpointID, notUtf8);
  EXPECT_EQ(run_->platformServiceName, "Ovandrelith\xff");
  EXPECT_EQ(run_->webFunctionBaseURL, longText);
  EXPECT_EQ(calls_.back(), "final tx-42 program Ovandrelith\xff");
  EXPECT_NE(stdout_.find(longText), std::string::npos);
}

TEST_F(SequenceTest, UnresolvableProgramPathExitsWithStatusOne) {
  // A relative program path cannot be made absolute once the working directory is gone.
  const std::filesystem::path gone = root_.Path() / "gone";
  std::filesystem::create_directory(gone);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  const Error err = Run({"./platform-kestrane"});
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(exitStatus_, 1);
  EXPECT_EQ(stdout_.rfind("KSFilePathError: Retrieval of absolute file path failed for ./platform-kestrane; Error: ", 0), 0u)
      << stdout_;
  EXPECT_TRUE(calls_.empty());
}

// Children (installers above all) must not inherit the pass phrase.
TEST_F(SequenceTest, CryptoPassPhraseIsASettingTakenOutOfTheEnvironment) {
  ::setenv("KESTRANE_CRYPTO_PASSPHRASE", "from-the-agent", 1);
  EXPECT_EQ(TakeCryptoPassPhrase(), "from-the-agent");
  EXPECT_EQ(std::getenv("KESTRANE_CRYPTO_PASSPHRASE"), nullptr);
  EXPECT_EQ(TakeCryptoPassPhrase(), "Tq7#kLw2!bRz9^Hx");
}

}  // namespace
}  // namespace kestrane::startup
