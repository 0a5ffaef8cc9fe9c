// The package run against a real status database in a temporary folder, with the platform
// service, the agent core's socket and the profile pass replaced by recorders that write one
// event each to a shared list.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/seam.h"
#include "engine/processing.h"
#include "operators/select.h"
#include "run/driver.h"
#include "run/install.h"
#include "run/pipe/pipe.h"
#include "run/profile_installer.h"
#include "store/core_files.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/support/check_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_clock.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/sleep_recorder.h"

namespace kestrane::run {

using Events = std::vector<std::string>;

// The Service operator's stand-in: records its action; fails as long as `failures` says.
class RecordingServiceOperator final : public operators::Operator {
 public:
  RecordingServiceOperator(Events& events, std::map<std::string, int>& failures, model::Operation operation)
      : events_(events), failures_(failures), operation_(std::move(operation)) {}

  operators::Outcome Process(std::string_view, const settings::RunValues&) override {
    events_.push_back(operation_.Action + " " + operation_.Name);
    int& left = failures_[operation_.Action];
    if (left == 0) return {};
    --left;
    return {true, Errorf("service %s refused to %s", operation_.Name, operation_.Action)};
  }

 private:
  Events& events_;
  std::map<std::string, int>& failures_;
  model::Operation operation_;
};

// The operators of the run: every one a RecordingServiceOperator.
class RecordingServices final : public operators::OperatorFactory {
 public:
  RecordingServices(Events& events, std::map<std::string, int>& failures) : events_(events), failures_(failures) {}

  std::unique_ptr<operators::Operator> NewOperator(std::string_view, std::string_view, model::Operation operation,
                                                   std::string, store::PackageInstallationStatus*,
                                                   recovery::RestorePoint*, const files::ExtractedDigests*) override {
    return std::make_unique<RecordingServiceOperator>(events_, failures_, std::move(operation));
  }

 private:
  Events& events_;
  std::map<std::string, int>& failures_;
};

// The agent core's end of the done message.
class RecordingAgentCore final : public plugin::ProtocolClient {
 public:
  // `replyError`: what reading the reply fails with, if anything.
  RecordingAgentCore(Events& events, Error replyError) : events_(events), replyError_(std::move(replyError)) {}
  Error SendRequest(const plugin::Request& request) override {
    events_.push_back("done " + request.Path + " " + request.Body);
    return nullptr;
  }
  Error ReceiveResponse(plugin::Response& response) override {
    if (replyError_) return replyError_;
    response.Status = 200;
    return nullptr;
  }

 private:
  Events& events_;
  Error replyError_;
};

// The agent core's socket: hands out a RecordingAgentCore while `listens` holds.
class RecordingAgentCorePipe final : public pipe::AgentCorePipe {
 public:
  RecordingAgentCorePipe(Events& events, const bool& listens, const Error& replyError)
      : events_(events), listens_(listens), replyError_(replyError) {}
  Result<std::unique_ptr<plugin::ProtocolClient>> Dial(std::string_view) override {
    if (!listens_) return Errorf("dial unix /tmp/installerpipe: connect: no such file or directory");
    return std::unique_ptr<plugin::ProtocolClient>(std::make_unique<RecordingAgentCore>(events_, replyError_));
  }

 private:
  Events& events_;
  const bool& listens_;
  const Error& replyError_;
};

class RecordingProfileInstaller final : public ProfileInstaller {
 public:
  RecordingProfileInstaller(Events& events, size_t packages, Error result)
      : events_(events), packages_(packages), result_(std::move(result)) {}
  Error ProcessProfile(std::string_view) override {
    events_.push_back("profiles " + std::to_string(packages_));
    return result_;
  }

 private:
  Events& events_;
  size_t packages_;
  Error result_;
};

// The package run's steps as a test hands them in: each goes to the test's function when one is
// set, else to the program's own (the installation step; the profile stand-in).
class RecordingSteps final : public PackageRunSteps {
 public:
  std::function<Error(const PackageRecords& records)> install;
  std::function<std::unique_ptr<ProfileInstaller>(const PackageRecords& records)> profiles;

  Error InstallPackages(const PackageRecords& records, std::string_view context, const settings::RunValues& run,
                        engine::ProcessingSteps& processing) override {
    return install ? install(records) : PackageRunSteps::InstallPackages(records, context, run, processing);
  }
  std::unique_ptr<ProfileInstaller> NewProfileInstaller(const std::string& version, const settings::RunValues& run,
                                                        const PackageRecords& records) override {
    return profiles ? profiles(records) : PackageRunSteps::NewProfileInstaller(version, run, records);
  }
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Create(dbPath_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    agent_.emplace(std::move(db).value());
    ASSERT_NO_ERROR(agent_->Insert(store::KestraneStatus{"Kestrane", 2}));
    run_.agentRoot = root_;
    // Group installs and the profile pass are recorded.
    steps_.install = [this](const PackageRecords& records) -> Error {
      std::string names;
      for (const auto& record : records) names += (names.empty() ? "" : ",") + record.Name;
      events_.push_back("install " + names);
      auto result = installResults_.find(records.front().Name);
      return result == installResults_.end() ? Error() : result->second;
    };
    steps_.profiles = [this](const PackageRecords& records) {
      return std::unique_ptr<ProfileInstaller>(
          std::make_unique<RecordingProfileInstaller>(events_, records.size(), profileResult_));
    };
  }

  // A package row of manifest version 1.0, ready to install.
  void AddPackage(const std::string& name, const std::string& type, std::string_view status = store::kDownloadSuccess,
                  const std::string& operation = "install", const std::string& version = "1.0") {
    store::PackageInstallationStatus row;
    row.ManifestVersion = version;
    row.Name = name;
    row.Type = type;
    row.Status = store::Status(status);
    row.Operation = operation;
    row.InstallerPath = tmp_.File(name + ".zip");
    ASSERT_NO_ERROR(agent_->Insert(row));
  }

  Error Run(std::string_view manifestType = "v1") {
    return ProcessPackage("1.0", manifestType, "tx-run", run_, steps_, agentCore_, *processing_, clock_);
  }

  std::string Logs() const { return logs_.Text(); }

  // The run's prescribed waits, without the zero waits before each first attempt.
  std::vector<std::int64_t> NonZeroWaits() const { return NonZero(clock_.Waits()); }
  // The same for the status database's retries.
  std::vector<std::int64_t> NonZeroDatabaseWaits() const { return NonZero(databaseSleeps_.Waits()); }

  static std::vector<std::int64_t> NonZero(const std::vector<std::int64_t>& all) {
    std::vector<std::int64_t> waits;
    for (std::int64_t wait : all)
      if (wait != 0) waits.push_back(wait);
    return waits;
  }

  testing::ScopedTempDir tmp_;
  const std::string root_ = tmp_.File("root");
  settings::RunValues run_;
  RecordingSteps steps_;
  const std::string dbPath_ = tmp_.File("agent_packages_status.db");
  std::optional<testing::AgentCoreDB> agent_;
  Events events_;
  std::map<std::string, int> serviceFailures_;           // action -> failures left
  std::map<std::string, Error> installResults_;          // first package of a group -> its result
  Error profileResult_;
  bool agentCoreListens_ = true;
  Error agentCoreReplyError_;  // the agent core's reply to the done message cannot be read
  RecordingAgentCorePipe agentCore_{events_, agentCoreListens_, agentCoreReplyError_};
  RecordingServices services_{events_, serviceFailures_};
  engine::ProgramProcessingSteps programSteps_{services_};
  engine::ProcessingSteps* processing_ = &programSteps_;  // the processing the run is handed
  testing::LogCapture logs_;
  testing::RecordingClock clock_;
  testing::SleepRecorder databaseSleeps_;

  ScopedOverride<decltype(store::NewStatusDBService)> database_{
      store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> {
        return std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{dbPath_}),
                                                std::chrono::milliseconds(100));
      }};
  ScopedOverride<decltype(store::markRunComplete)> runFlag_{store::markRunComplete, [this](std::string_view context) {
                                                               events_.push_back("markRunComplete");
                                                               store::markRunCompleteImpl(context);
                                                             }};
};

}  // namespace kestrane::run
