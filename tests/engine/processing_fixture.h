// An agent tree in a temporary folder with a real status database laid out by the agent core,
// a package directory whose manifest.json each test writes, and a record of every status write
// as the database holds it right after the write.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/seam.h"
#include "engine/processing.h"
#include "engine/validator.h"
#include "operators/select.h"
#include "recovery/restore_point.h"
#include "settings/run_values.h"
#include "settings/version/reader.h"
#include "store/core_files.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/support/check_error.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_operators.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/sleep_recorder.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {

// A manifest named "pkg" with the given operations and extra top-level keys.
inline std::string Manifest(const std::string& operations, const std::string& extra = "") {
  return R"({"name": "pkg", "minimumAgentVersion": "1.0.0.0", )" + extra + R"("operations": [)" + operations +
         "]}";
}

// A package row as the database holds it.
struct Row {
  std::string status;
  std::string errorCode;
  std::string subErrorCode;
  std::string stackTrace;
  std::string installerLogs;
  std::string installationVariables;
};

// The database service of the program, with every update followed by a look at the package
// row, so that a test sees the sequence of statuses that reached the database.
class RecordingService final : public store::Service {
 public:
  RecordingService(std::unique_ptr<store::Service> inner, std::function<void(std::string_view)> afterUpdate)
      : inner_(std::move(inner)), afterUpdate_(std::move(afterUpdate)) {}

  Error Init() override { return inner_->Init(); }
  Error Close() override { return inner_->Close(); }
  Error Query(const Select& select, const std::function<Error(const store::Row&)>& onRow) override {
    return inner_->Query(select, onRow);
  }
  Error Update(std::string_view table, std::span<const Assignment> set, std::span<const Assignment> key) override {
    Error err = inner_->Update(table, set, key);
    if (!err) afterUpdate_(table);
    return err;
  }
  Error InTransaction(const std::function<Error()>& work) override { return inner_->InTransaction(work); }

 private:
  std::unique_ptr<store::Service> inner_;
  std::function<void(std::string_view)> afterUpdate_;
};

// An operator whose behaviour the test scripts.
class ScriptedOperator final : public operators::Operator {
 public:
  explicit ScriptedOperator(std::function<operators::Outcome()> script) : script_(std::move(script)) {}
  operators::Outcome Process(std::string_view, const settings::RunValues&) override { return script_(); }

 private:
  std::function<operators::Outcome()> script_;
};

// The operators of `target`, but for the operations that `scripted` makes an operator for.
class ScriptedOperators final : public operators::OperatorFactoryWrapper {
 public:
  using Scripted = std::function<std::unique_ptr<operators::Operator>(const model::Operation& operation,
                                                                      store::PackageInstallationStatus* status)>;

  ScriptedOperators(operators::OperatorFactory& target, Scripted scripted)
      : OperatorFactoryWrapper(target), scripted_(std::move(scripted)) {}

  std::unique_ptr<operators::Operator> NewOperator(std::string_view version, std::string_view type,
                                                   model::Operation operation, std::string path,
                                                   store::PackageInstallationStatus* status,
                                                   recovery::RestorePoint* restorePoint,
                                                   const files::ExtractedDigests* digests) override {
    if (std::unique_ptr<operators::Operator> made = scripted_(operation, status)) return made;
    return OperatorFactoryWrapper::NewOperator(version, type, std::move(operation), std::move(path), status,
                                               restorePoint, digests);
  }

 private:
  Scripted scripted_;
};

class ProcessingTest : public ::testing::Test {
 protected:
  static constexpr const char* kTransaction = "tx-42";

  void SetUp() override {
    std::filesystem::create_directories(root_ + "/config");
    std::filesystem::create_directories(packageDir_);
    Result<AgentCoreDB> opened = AgentCoreDB::Open(dbPath_);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    agent_.emplace(std::move(*opened));
    // One transaction: each commit waits for the disk, and the tests write many databases.
    ASSERT_NO_ERROR(agent_->Exec("BEGIN"));
    ASSERT_NO_ERROR(agent_->CreateSchema());
    ASSERT_NO_ERROR(agent_->Exec(
        "INSERT INTO package_installation_statuses (manifest_version, name, type, status, installer_path) "
        "VALUES ('7.1', 'pkg', 'agent', 'DOWNLOAD_SUCCESS', '/dl/pkg.zip')"));
    ASSERT_NO_ERROR(agent_->Exec("INSERT INTO kestrane_statuses (application_name, in_progress) VALUES ('Kestrane', 1)"));
    ASSERT_NO_ERROR(agent_->Exec("COMMIT"));
    record_.ManifestVersion = "7.1";
    record_.Name = "pkg";
    record_.Type = "agent";
    record_.Status = store::kDownloadSuccess;
    record_.InstallerPath = "/dl/pkg.zip";
    record_.Operation = "install";
    run_.agentRoot = root_;
  }

  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  void WriteManifest(const std::string& json) { WriteFile(packageDir_ + "/manifest.json", json); }

  // Processes the package of the fixture's record with `steps`: the program's own, with the
  // scripted operators, unless a test stands in for one.
  Error Run() { return Run(steps_); }
  Error Run(engine::ProcessingSteps& steps) {
    engine::ManifestService service("manifest.json", packageDir_, record_,
                                    model::OS{"Ubuntu 22.04.4 LTS", "linux", "22.04"}, journal_, fileSystem_, steps);
    return service.Process(kTransaction, run_);
  }

  Row Read() {
    Result<std::vector<std::vector<std::string>>> rows = agent_->Rows(
        "SELECT status, error_code, sub_error_code, stack_trace, installer_logs, installation_variables "
        "FROM package_installation_statuses WHERE name = 'pkg'");
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    if (!rows.ok() || rows->size() != 1) return {};
    const std::vector<std::string>& r = rows->front();
    return Row{r[0], r[1], r[2], r[3], r[4], r[5]};
  }

  // The statuses written so far, in order.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> statuses;
    for (const Row& row : writes_) statuses.push_back(row.status);
    return statuses;
  }

  // Lets operations named `name` run `script` instead of their real operator (also when the
  // restore runs them). While a script runs, packageStatus_ is the record its operator was
  // given.
  void Script(const std::string& name, std::function<operators::Outcome()> script) { scripts_[name] = std::move(script); }

  std::string Logs() const { return logs_.Text(); }

  ScopedTempDir tmp_;
  const std::string root_ = tmp_.File("Ovandrelith/root");
  const std::string packageDir_ = tmp_.File("Ovandrelith/downloads/pkg");
  const std::string dbPath_ = tmp_.File("agent_packages_status.db");
  std::optional<AgentCoreDB> agent_;
  store::PackageInstallationStatus record_;
  recovery::Journal* journal_ = nullptr;  // the journal of the runs, none by default
  files::LocalFileSystem fileSystem_;
  std::vector<Row> writes_;
  int flagWrites_ = 0;
  std::vector<std::string> ran_;  // scripted operations in the order their operators ran
  store::PackageInstallationStatus* packageStatus_ = nullptr;
  std::map<std::string, std::function<operators::Outcome()>> scripts_;
  testing::LogCapture logs_;
  settings::RunValues run_;  // the run's values: the agent root and the configuration of the test

  SleepRecorder sleeps_;
  ScopedOverride<decltype(store::NewStatusDBService)> database_{
      store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> {
        auto real = std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{dbPath_}),
                                                     std::chrono::milliseconds(100));
        return std::make_unique<RecordingService>(std::move(real), [this](std::string_view table) {
          if (table == "package_installation_statuses") writes_.push_back(Read());
          if (table == "kestrane_statuses") ++flagWrites_;
        });
      }};
  ScopedOverride<decltype(settings::version::GetExecutableVersion)> agentVersion_{
      settings::version::GetExecutableVersion, [](std::string_view, const std::string&) { return Result<std::string>("2.5.0.0"); }};
  ProgramOperators program_;
  ScriptedOperators operators_{
      program_.operators,
      [this](const model::Operation& operation,
             store::PackageInstallationStatus* status) -> std::unique_ptr<operators::Operator> {
        auto script = scripts_.find(operation.Name);
        if (script == scripts_.end()) return nullptr;
        return std::make_unique<ScriptedOperator>([this, name = operation.Name + ":" + operation.Action,
                                                   run = script->second, status] {
          ran_.push_back(name);
          packageStatus_ = status;
          return run();
        });
      }};
  engine::ProgramProcessingSteps steps_{operators_};
};

}  // namespace kestrane::testing
