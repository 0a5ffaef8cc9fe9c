// The error codes that real failures of file operations leave in a package's status row: each
// failure is made by the code that makes it in a run (a copy onto a full disk, a download
// through a refusing proxy, a checksum that does not match) and stamped on a row as a status
// write does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/process/launcher.h"
#include "operators/file/actions.h"
#include "operators/file/download_action.h"
#include "operators/file/file_operator.h"
#include "settings/run_values.h"
#include "store/session.h"
#include "tests/files/support.h"
#include "tests/operators/file/operation.h"
#include "tests/support/http/test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_config.h"

namespace kestrane::operators {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

class FailureCodesTest : public ::testing::Test {
 protected:
  // root_ and package_ are built from dir_, which is declared before them and so already exists;
  // both directories are made before any case runs.
  FailureCodesTest() : root_(dir_ / "agent"), package_(dir_ / "package") {
    testing::TlsMaterial::Trusted();
    fs::create_directories(root_);
    fs::create_directories(package_);
    run_.endpointID = "EP-1";
    // Every case starts from an empty configuration; the proxy case loads its own and puts this
    // one back before it returns.
    UseConfig("{}");
  }

  // Loads a program configuration file with `json` as the run's configuration.
  void UseConfig(const std::string& json) { run_.config = testing::LoadProgramConfig(dir_ / "cfg.json", json); }

  // The run's values with the agent root `root`.
  settings::RunValues At(const std::string& root) const {
    // A copy taken at call time, so it carries whatever configuration UseConfig last loaded; the
    // proxy case relies on this by loading its proxy before it calls At.
    settings::RunValues run = run_;
    run.agentRoot = root;
    return run;
  }

  static model::Operation Op(std::string action, std::string name, std::string installationPath = "") {
    return testing::FileOperation(std::move(action), std::move(name), std::move(installationPath));
  }

  Error Run(const model::Operation& op, const std::string& root) {
    // No restore point is handed in and the outcome's rollback flag is dropped, because only the
    // error matters for the codes.
    return FileOperator(op, package_, actions_, &status_, nullptr).Process("tx", At(root)).err;
  }

  testing::TempDir dir_;
  std::string root_;
  std::string package_;
  settings::RunValues run_;
  store::PackageInstallationStatus status_;
  process::SpawnLauncher launcher_;
  clock::SystemClock clock_;
  ProgramFileActions actions_{launcher_, clock_};
  testing::TestServer server_;
  testing::LogCapture logs_{log::kTrace};
};

// The row's ErrorCode, SubErrorCode and StackTrace after a write of `status` for `failure`.
store::PackageInstallationStatus Stamped(const Error& failure, std::string_view status) {
  store::PackageInstallationStatus row;
  store::StampStatus(row, failure, status);
  return row;
}

TEST_F(FailureCodesTest, RealFailuresGiveTheirRowsCodes) {
  // Not empty, so the Add of "full" into "dev" under the root "/" has bytes to write to /dev/full,
  // which refuses them with no space left on device.
  WriteFile(package_ + "/full", "more than nothing");
  WriteFile(package_ + "/tool", "hello");
  // Answers 407, the HTTP status for proxy authentication required, straight to the client without
  // any proxy in between.
  server_.Handle("/denied", [](const testing::Received&) { return testing::Answer{407, "no"}; });
  testing::RawServer proxy(testing::RawServer::Mode::kRefusingProxy, 407);

  // Each failure is produced lazily inside the loop, in table order, so a case that changes the
  // configuration does it under its own trace.
  struct Case {
    const char* name;
    std::function<Error()> fail;
    const char* status;
    const char* code;
    const char* sub;
  } cases[] = {
      // The copy's "Diskfull", beneath the Add action's and the operator's wrapping.
      {"disk full on a copy, wrapped twice", [&] { return Run(Op("Add", "full", "dev"), "/"); }, "FAILURE",
       "Err_Kestrane_FileSystem", "Err_Kestrane_Diskfull"},
      {"checksum mismatch", [&] {
         model::Operation add = Op("Add", "tool");
         // An MD5-sized expected hash that the case expects the "hello" content not to match, so
         // the Add fails validation and is coded under Download even though the file comes from
         // the package.
         add.FileHash = std::string(32, '0');
         add.FileHashType = "MD5";
         return Run(add, root_);
       },
       "FAILURE", "Err_Kestrane_Download", "Err_Kestrane_ChecksumValidationFailed"},
      {"server refuses as a proxy would",
       [&] {
         // No proxy is configured here; the 407 from the server alone is enough for the Proxy sub
         // code.
         model::Operation download = Op("Download", "x");
         download.URL = server_.URL("/denied");
         return DownloadFile("tx", At(root_), download);
       },
       "FAILURE", "Err_Kestrane_Network", "Err_Kestrane_Proxy"},
      {"no connection", [&] {
         model::Operation download = Op("Download", "x");
         // The case expects nothing to accept on this port. Its failure is coded Connection, while
         // the same target reached through the refusing proxy below is coded Proxy.
         download.URL = "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x";
         return DownloadFile("tx", At(root_), download);
       },
       "RESTORE_FAILURE", "Err_Kestrane_Network", "Err_Kestrane_Connection"},
      {"refusing proxy, then no direct connection", [&] {
         UseConfig(Sprintf(R"({"Download":{"ProxySetting":{"IP":"127.0.0.1","Port":%d,"Protocol":"http"}}})",
                           proxy.Port()));
         model::Operation download = Op("Download", "x");
         download.URL = "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x";
         Error err = DownloadFile("tx", At(root_), download);
         // Restores the empty configuration so the later cases do not download through the proxy.
         UseConfig("{}");
         return err;
       },
       "FAILURE", "Err_Kestrane_Network", "Err_Kestrane_Proxy"},
      {"unsupported action", [&] { return Run(Op("Teleport", "x"), root_); }, "INVALID", "Err_Kestrane_Internal",
       "Err_Kestrane_Operational"},
      {"no category: the database's own text", [] { return NewError("database is locked"); }, "FAILURE",
       "Err_Kestrane_Internal", "Err_Kestrane_Operational"},
      {"no category: a text from outside that names one",
       [] { return NewError("Recovered Error : FileSystem | AccessDenied | thrown by a library"); },
       "RESTORE_FAILURE", "Err_Kestrane_FileSystem", "Err_Kestrane_AccessDenied"},
      {"install failure whatever the cause", [&] { return Run(Op("Add", "full", "dev"), "/"); }, "INSTALL_FAILURE",
       "Err_Kestrane_Internal", "Err_Kestrane_InstallFailure"},
      {"success", [] { return Error(); }, "INSTALL_SUCCESS", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error failure = c.fail();
    const store::PackageInstallationStatus row = Stamped(failure, c.status);
    EXPECT_EQ(row.ErrorCode, c.code) << failure.Text();
    EXPECT_EQ(row.SubErrorCode, c.sub) << failure.Text();
    // The whole failure text, wrapping included, goes to StackTrace, while ErrorCode and
    // SubErrorCode hold only the two categories.
    EXPECT_EQ(row.StackTrace, failure.Text());
    // The status written is read back unchanged. The same disk-full error stamped as
    // INSTALL_FAILURE gets Internal and InstallFailure instead of its own codes, while the
    // RESTORE_FAILURE cases keep the failure's codes.
    EXPECT_EQ(std::string(row.Status.Text()), c.status);
  }
}

}  // namespace
}  // namespace kestrane::operators
